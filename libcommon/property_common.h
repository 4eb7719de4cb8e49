/* In-memory form of an MQTT v5 property list node. Internal: the protocol layer reads and writes
 * nodes directly; everyone else goes through the corvelane_property_* functions. */
#ifndef CORVELANE_PROPERTY_COMMON_H
#define CORVELANE_PROPERTY_COMMON_H

#include <stdint.h>

#include "corvelane.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A counted byte block owned by its node. Strings are also NUL-terminated (len excludes the NUL);
 * an empty string or binary is v == NULL, len == 0. */
struct mqtt__string {
	char *v;
	uint16_t len;
};

struct mqtt5__property {
	struct mqtt5__property *next;
	union {
		uint8_t i8;               /* MQTT_PROP_TYPE_BYTE */
		uint16_t i16;             /* MQTT_PROP_TYPE_INT16 */
		uint32_t i32;             /* MQTT_PROP_TYPE_INT32 */
		uint32_t varint;          /* MQTT_PROP_TYPE_VARINT */
		struct mqtt__string bin;  /* MQTT_PROP_TYPE_BINARY */
		struct mqtt__string s;    /* MQTT_PROP_TYPE_STRING, and the value of a STRING_PAIR */
	} value;
	struct mqtt__string name;     /* MQTT_PROP_TYPE_STRING_PAIR only */
	int32_t identifier;           /* MQTT_PROP_* */
	uint8_t property_type;        /* MQTT_PROP_TYPE_* */
};

/* Value type of a known identifier (MQTT_PROP_TYPE_*), or 0 for an identifier valid nowhere. */
int property__identifier_type(int identifier);

#ifdef __cplusplus
}
#endif

#endif
