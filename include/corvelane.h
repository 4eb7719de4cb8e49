/* Corvelane client API and the common functions shared by the broker, the client library and plugins.
 * Plain C; every function here is exported by libcorvelane, and the common ones also by the broker. */
#ifndef CORVELANE_H
#define CORVELANE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "mqtt_protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

#define libcorv_EXPORT __attribute__((visibility("default")))

#define LIBCORVELANE_VERSION_MAJOR 2
#define LIBCORVELANE_VERSION_MINOR 0
#define LIBCORVELANE_VERSION_REVISION 0
#define LIBCORVELANE_VERSION_NUMBER                                                                          \
	(LIBCORVELANE_VERSION_MAJOR * 1000000 + LIBCORVELANE_VERSION_MINOR * 1000 + LIBCORVELANE_VERSION_REVISION)

/* Log priorities (bit values; several may be combined in a mask). */
#define CORV_LOG_NONE 0
#define CORV_LOG_INFO (1 << 0)
#define CORV_LOG_NOTICE (1 << 1)
#define CORV_LOG_WARNING (1 << 2)
#define CORV_LOG_ERR (1 << 3)
#define CORV_LOG_DEBUG (1 << 4)
#define CORV_LOG_SUBSCRIBE (1 << 5)
#define CORV_LOG_UNSUBSCRIBE (1 << 6)
#define CORV_LOG_WEBSOCKETS (1 << 7)
#define CORV_LOG_INTERNAL 0x80000000U
#define CORV_LOG_ALL 0xFFFFFFFFU

/* Result codes of every fallible operation. 0 is success; values of 128 and above are MQTT v5
 * reason codes passed through unchanged; negative values are statuses that are not failures. */
enum corv_err_t {
	CORV_ERR_QUOTA_EXCEEDED = -6,
	CORV_ERR_AUTH_DELAYED = -5,
	CORV_ERR_AUTH_CONTINUE = -4,
	CORV_ERR_NO_SUBSCRIBERS = -3,
	CORV_ERR_SUB_EXISTS = -2,
	CORV_ERR_CONN_PENDING = -1,
	CORV_ERR_SUCCESS = 0,
	CORV_ERR_NOMEM = 1,
	CORV_ERR_PROTOCOL = 2,
	CORV_ERR_INVAL = 3,
	CORV_ERR_NO_CONN = 4,
	CORV_ERR_CONN_REFUSED = 5,
	CORV_ERR_NOT_FOUND = 6,
	CORV_ERR_CONN_LOST = 7,
	CORV_ERR_TLS = 8,
	CORV_ERR_PAYLOAD_SIZE = 9,
	CORV_ERR_NOT_SUPPORTED = 10,
	CORV_ERR_AUTH = 11,
	CORV_ERR_ACL_DENIED = 12,
	CORV_ERR_UNKNOWN = 13,
	CORV_ERR_ERRNO = 14,
	CORV_ERR_EAI = 15,
	CORV_ERR_PROXY = 16,
	CORV_ERR_PLUGIN_DEFER = 17,
	CORV_ERR_MALFORMED_UTF8 = 18,
	CORV_ERR_KEEPALIVE = 19,
	CORV_ERR_LOOKUP = 20,
	CORV_ERR_MALFORMED_PACKET = 21,
	CORV_ERR_DUPLICATE_PROPERTY = 22,
	CORV_ERR_TLS_HANDSHAKE = 23,
	CORV_ERR_QOS_NOT_SUPPORTED = 24,
	CORV_ERR_OVERSIZE_PACKET = 25,
	CORV_ERR_OCSP = 26,
	CORV_ERR_TIMEOUT = 27,
	CORV_ERR_ALREADY_EXISTS = 31,
	CORV_ERR_PLUGIN_IGNORE = 32,
	CORV_ERR_HTTP_BAD_ORIGIN = 33,
};

/* The connection object: the client handle of the client library (opaque to callers). */
struct corvelane;
typedef struct mqtt5__property corvelane_property;

/* The message handed to message callbacks. */
struct corvelane_message {
	int mid;
	char *topic;
	void *payload;
	int payloadlen;
	int qos;
	bool retain;
};

/* ===================================================================================================
 * Common: allocation. Thin wrappers over the C allocator; memory obtained through them may be
 * freed by any other deliverable (broker, client library, plugins).
 * =================================================================================================== */

/* New block of `size` bytes, or NULL. */
libcorv_EXPORT void *corvelane_malloc(size_t size);
/* Zero-filled block of nmemb*size bytes, or NULL (also when the product overflows). */
libcorv_EXPORT void *corvelane_calloc(size_t nmemb, size_t size);
/* Resized block or NULL, with the C allocator's semantics. */
libcorv_EXPORT void *corvelane_realloc(void *ptr, size_t size);
/* Releases a block; NULL is allowed. */
libcorv_EXPORT void corvelane_free(void *ptr);
/* Copy of a NUL-terminated text, or NULL. */
libcorv_EXPORT char *corvelane_strdup(const char *s);
/* Copy of at most n bytes of s followed by a NUL, or NULL. */
libcorv_EXPORT char *corvelane_strndup(const char *s, size_t n);
/* Memory accounting is not kept: the limit is ignored and the usage queries report 0. */
libcorv_EXPORT void corvelane_memory_set_limit(size_t lim);
libcorv_EXPORT unsigned long corvelane_memory_used(void);
libcorv_EXPORT unsigned long corvelane_max_memory_used(void);

/* ===================================================================================================
 * Common: clocks, random bytes, variable byte integers.
 * =================================================================================================== */

/* Selects the monotonic clock for corvelane_time (the default). */
libcorv_EXPORT void corvelane_time_init(void);
/* Monotonic seconds, or -1 when the clock cannot be read. */
libcorv_EXPORT time_t corvelane_time(void);
/* Wall-clock seconds and nanoseconds. */
libcorv_EXPORT void corvelane_time_ns(time_t *s, long *ns);
/* Sign tells the order: > 0 when (s1, ns1) is later than (s2, ns2). */
libcorv_EXPORT int64_t corvelane_time_cmp(time_t s1, long ns1, time_t s2, long ns2);
/* Fills `count` bytes from the cryptographic generator; 0, or CORV_ERR_UNKNOWN on failure. */
libcorv_EXPORT int corvelane_getrandom(void *bytes, int count);
/* Bytes the MQTT variable byte integer encoding of `value` takes; 5 means it cannot be encoded. */
libcorv_EXPORT unsigned int corvelane_varint_bytes(uint32_t value);

/* ===================================================================================================
 * Common: result, reason and CONNACK texts. None of the returned texts may be freed.
 * =================================================================================================== */

/* Text of a corv_err_t result code (or of an MQTT v5 reason code >= 128). */
libcorv_EXPORT const char *corvelane_strerror(int corv_errno);
/* Text of an MQTT v5 reason code; "Unknown reason" for any other value. */
libcorv_EXPORT const char *corvelane_reason_string(int reason_code);
/* Text of an MQTT 3.1.1 CONNACK return code. */
libcorv_EXPORT const char *corvelane_connack_string(int connack_code);
/* Command value of a packet-type name ("publish", "will", ...; any case); 0 or CORV_ERR_INVAL. */
libcorv_EXPORT int corvelane_string_to_command(const char *str, int *cmd);

/* ===================================================================================================
 * Common: MQTT v5 property lists. A list is the pointer to its first node (NULL when empty); whoever
 * holds the head owns the list and frees it with corvelane_property_free_all.
 * =================================================================================================== */

/* Append one property; 0, CORV_ERR_INVAL (bad head or identifier of another type), CORV_ERR_NOMEM,
 * CORV_ERR_MALFORMED_UTF8 (strings), or CORV_ERR_INVAL for a string longer than 65,535 bytes. */
libcorv_EXPORT int corvelane_property_add_byte(corvelane_property **proplist, int identifier, uint8_t value);
libcorv_EXPORT int corvelane_property_add_int16(corvelane_property **proplist, int identifier, uint16_t value);
libcorv_EXPORT int corvelane_property_add_int32(corvelane_property **proplist, int identifier, uint32_t value);
libcorv_EXPORT int corvelane_property_add_varint(corvelane_property **proplist, int identifier, uint32_t value);
libcorv_EXPORT int corvelane_property_add_binary(corvelane_property **proplist, int identifier,
												 const void *value, uint16_t len);
libcorv_EXPORT int corvelane_property_add_string(corvelane_property **proplist, int identifier,
												 const char *value);
libcorv_EXPORT int corvelane_property_add_string_pair(corvelane_property **proplist, int identifier,
													  const char *name, const char *value);

/* Find the first node with `identifier` (the second, with skip_first, to enumerate repeats by
 * restarting from the node last returned). Returns the node or NULL; copies belong to the caller. */
libcorv_EXPORT const corvelane_property *corvelane_property_read_byte(const corvelane_property *proplist,
																	  int identifier, uint8_t *value,
																	  bool skip_first);
libcorv_EXPORT const corvelane_property *corvelane_property_read_int16(const corvelane_property *proplist,
																	   int identifier, uint16_t *value,
																	   bool skip_first);
libcorv_EXPORT const corvelane_property *corvelane_property_read_int32(const corvelane_property *proplist,
																	   int identifier, uint32_t *value,
																	   bool skip_first);
libcorv_EXPORT const corvelane_property *corvelane_property_read_varint(const corvelane_property *proplist,
																		int identifier, uint32_t *value,
																		bool skip_first);
libcorv_EXPORT const corvelane_property *corvelane_property_read_binary(const corvelane_property *proplist,
																		int identifier, void **value,
																		uint16_t *len, bool skip_first);
libcorv_EXPORT const corvelane_property *corvelane_property_read_string(const corvelane_property *proplist,
																		int identifier, char **value,
																		bool skip_first);
libcorv_EXPORT const corvelane_property *
corvelane_property_read_string_pair(const corvelane_property *proplist, int identifier, char **name,
									char **value, bool skip_first);

/* Free one node (and set the pointer to NULL) / the whole list (and set the head to NULL). */
libcorv_EXPORT void corvelane_property_free(corvelane_property **property);
libcorv_EXPORT void corvelane_property_free_all(corvelane_property **property);
/* Unlink `property` from the list without freeing it; CORV_ERR_INVAL or CORV_ERR_NOT_FOUND. */
libcorv_EXPORT int corvelane_property_remove(corvelane_property **proplist, corvelane_property *property);
/* Deep copy in order; a NULL source leaves *dest untouched. */
libcorv_EXPORT int corvelane_property_copy_all(corvelane_property **dest, const corvelane_property *src);

/* Node accessors: 0 or NULL for a NULL node or a node of another type. */
libcorv_EXPORT int corvelane_property_identifier(const corvelane_property *property);
libcorv_EXPORT int corvelane_property_type(const corvelane_property *property);
libcorv_EXPORT corvelane_property *corvelane_property_next(const corvelane_property *proplist);
libcorv_EXPORT uint8_t corvelane_property_byte_value(const corvelane_property *property);
libcorv_EXPORT uint16_t corvelane_property_int16_value(const corvelane_property *property);
libcorv_EXPORT uint32_t corvelane_property_int32_value(const corvelane_property *property);
libcorv_EXPORT uint32_t corvelane_property_varint_value(const corvelane_property *property);
libcorv_EXPORT const void *corvelane_property_binary_value(const corvelane_property *property);
libcorv_EXPORT uint16_t corvelane_property_binary_value_length(const corvelane_property *property);
libcorv_EXPORT const char *corvelane_property_string_value(const corvelane_property *property);
libcorv_EXPORT uint16_t corvelane_property_string_value_length(const corvelane_property *property);
libcorv_EXPORT const char *corvelane_property_string_name(const corvelane_property *property);
libcorv_EXPORT uint16_t corvelane_property_string_name_length(const corvelane_property *property);

/* Property names ("topic-alias", ...; any case) and identifiers. */
libcorv_EXPORT const char *corvelane_property_identifier_to_string(int identifier);
libcorv_EXPORT int corvelane_string_to_property_info(const char *propname, int *identifier, int *type);

/* Wire size of one node / a list / the whole block with its length prefix. */
libcorv_EXPORT unsigned int corvelane_property_get_length(const corvelane_property *property);
libcorv_EXPORT unsigned int corvelane_property_get_length_all(const corvelane_property *property);
libcorv_EXPORT unsigned int corvelane_property_get_remaining_length(const corvelane_property *props);

/* 0 when `identifier` is allowed in packet type `command`, else CORV_ERR_PROTOCOL. */
libcorv_EXPORT int corvelane_property_check_command(int command, int identifier);
/* Validates a whole list for one packet type: values, placement and duplicates. */
libcorv_EXPORT int corvelane_property_check_all(int command, const corvelane_property *properties);

/* ===================================================================================================
 * Common: topics, UTF-8, password hashing, files, Base64 and JSON helpers are declared below by
 * their modules.
 * =================================================================================================== */

/* @@COMMON-MORE@@ */

/* ===================================================================================================
 * Client library API.
 * =================================================================================================== */

/* @@CLIENT-API@@ */

#ifdef __cplusplus
}
#endif

#endif
