// Typed readers of JSON object members with the optional/default rule all JSON-reading code shares,
// and emitters that write 64-bit integers exactly (never through a double).
#ifndef CORV_JSON_COMMON_H
#define CORV_JSON_COMMON_H

#include <stdbool.h>
#include <stdint.h>

#include <cjson/cJSON.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Member readers. Names are matched without regard to case. With optional true the out value first
 * takes the default and a missing member gives 0; with optional false a missing member gives
 * CORV_ERR_INVAL. A member of the wrong type gives CORV_ERR_INVAL. */
int json_get_bool(const cJSON *json, const char *name, bool *value, bool optional, bool default_value);
/* cJSON's integer view of the number (saturated to the 32-bit range). */
int json_get_int(const cJSON *json, const char *name, int *value, bool optional, int default_value);
/* The number with its fraction dropped; a number outside the signed 64-bit range (or not finite)
 * gives CORV_ERR_INVAL. */
int json_get_int64(const cJSON *json, const char *name, int64_t *value, bool optional, int64_t default_value);
/* Pointer to the member's text, owned by the JSON object (never copied); NULL when missing and
 * optional. There is no default. */
int json_get_string(const cJSON *json, const char *name, const char **value, bool optional);

/* Add `value` as a raw number member, written with all its digits. The added item, or NULL. */
cJSON *cJSON_AddIntToObject(cJSON *const object, const char *const name, int64_t value);
cJSON *cJSON_AddUIntToObject(cJSON *const object, const char *const name, uint64_t value);

#ifdef __cplusplus
}
#endif

#endif
