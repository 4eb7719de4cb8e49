// MQTT v5 property lists: building, searching, copying, sizing and validating them per packet type.
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "corvelane.h"
#include "property_common.h"

namespace {

// Packet-type bits for the validity table; WILL stands for the will properties of a CONNECT.
enum : uint32_t {
	P_CONNECT = 1U << 1,
	P_CONNACK = 1U << 2,
	P_PUBLISH = 1U << 3,
	P_PUBACK = 1U << 4,
	P_PUBREC = 1U << 5,
	P_PUBREL = 1U << 6,
	P_PUBCOMP = 1U << 7,
	P_SUBSCRIBE = 1U << 8,
	P_SUBACK = 1U << 9,
	P_UNSUBSCRIBE = 1U << 10,
	P_UNSUBACK = 1U << 11,
	P_PINGREQ = 1U << 12,
	P_PINGRESP = 1U << 13,
	P_DISCONNECT = 1U << 14,
	P_AUTH = 1U << 15,
	P_WILL = 1U << 16,
	P_ALL = 0x1FFFEU,
};

struct property_info {
	int identifier;
	const char *name;
	int type;
	uint32_t valid_in;
};

constexpr property_info property_table[] = {
	{MQTT_PROP_PAYLOAD_FORMAT_INDICATOR, "payload-format-indicator", MQTT_PROP_TYPE_BYTE, P_PUBLISH | P_WILL},
	{MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, "message-expiry-interval", MQTT_PROP_TYPE_INT32, P_PUBLISH | P_WILL},
	{MQTT_PROP_CONTENT_TYPE, "content-type", MQTT_PROP_TYPE_STRING, P_PUBLISH | P_WILL},
	{MQTT_PROP_RESPONSE_TOPIC, "response-topic", MQTT_PROP_TYPE_STRING, P_PUBLISH | P_WILL},
	{MQTT_PROP_CORRELATION_DATA, "correlation-data", MQTT_PROP_TYPE_BINARY, P_PUBLISH | P_WILL},
	{MQTT_PROP_SUBSCRIPTION_IDENTIFIER, "subscription-identifier", MQTT_PROP_TYPE_VARINT, P_PUBLISH | P_SUBSCRIBE},
	{MQTT_PROP_SESSION_EXPIRY_INTERVAL, "session-expiry-interval", MQTT_PROP_TYPE_INT32,
	 P_CONNECT | P_CONNACK | P_DISCONNECT},
	{MQTT_PROP_ASSIGNED_CLIENT_IDENTIFIER, "assigned-client-identifier", MQTT_PROP_TYPE_STRING, P_CONNACK},
	{MQTT_PROP_SERVER_KEEP_ALIVE, "server-keep-alive", MQTT_PROP_TYPE_INT16, P_CONNACK},
	{MQTT_PROP_AUTHENTICATION_METHOD, "authentication-method", MQTT_PROP_TYPE_STRING,
	 P_CONNECT | P_CONNACK | P_AUTH},
	{MQTT_PROP_AUTHENTICATION_DATA, "authentication-data", MQTT_PROP_TYPE_BINARY, P_CONNECT | P_CONNACK | P_AUTH},
	{MQTT_PROP_REQUEST_PROBLEM_INFORMATION, "request-problem-information", MQTT_PROP_TYPE_BYTE, P_CONNECT},
	{MQTT_PROP_WILL_DELAY_INTERVAL, "will-delay-interval", MQTT_PROP_TYPE_INT32, P_WILL},
	{MQTT_PROP_REQUEST_RESPONSE_INFORMATION, "request-response-information", MQTT_PROP_TYPE_BYTE, P_CONNECT},
	{MQTT_PROP_RESPONSE_INFORMATION, "response-information", MQTT_PROP_TYPE_STRING, P_CONNACK},
	{MQTT_PROP_SERVER_REFERENCE, "server-reference", MQTT_PROP_TYPE_STRING, P_CONNACK | P_DISCONNECT},
	{MQTT_PROP_REASON_STRING, "reason-string", MQTT_PROP_TYPE_STRING,
	 P_ALL & ~(P_CONNECT | P_PUBLISH | P_SUBSCRIBE | P_UNSUBSCRIBE | P_WILL)},
	{MQTT_PROP_RECEIVE_MAXIMUM, "receive-maximum", MQTT_PROP_TYPE_INT16, P_CONNECT | P_CONNACK},
	{MQTT_PROP_TOPIC_ALIAS_MAXIMUM, "topic-alias-maximum", MQTT_PROP_TYPE_INT16, P_CONNECT | P_CONNACK},
	{MQTT_PROP_TOPIC_ALIAS, "topic-alias", MQTT_PROP_TYPE_INT16, P_PUBLISH},
	{MQTT_PROP_MAXIMUM_QOS, "maximum-qos", MQTT_PROP_TYPE_BYTE, P_CONNACK},
	{MQTT_PROP_RETAIN_AVAILABLE, "retain-available", MQTT_PROP_TYPE_BYTE, P_CONNACK},
	{MQTT_PROP_USER_PROPERTY, "user-property", MQTT_PROP_TYPE_STRING_PAIR, P_ALL},
	{MQTT_PROP_MAXIMUM_PACKET_SIZE, "maximum-packet-size", MQTT_PROP_TYPE_INT32, P_CONNECT | P_CONNACK},
	{MQTT_PROP_WILDCARD_SUB_AVAILABLE, "wildcard-subscription-available", MQTT_PROP_TYPE_BYTE, P_CONNACK},
	{MQTT_PROP_SUBSCRIPTION_ID_AVAILABLE, "subscription-identifier-available", MQTT_PROP_TYPE_BYTE, P_CONNACK},
	{MQTT_PROP_SHARED_SUB_AVAILABLE, "shared-subscription-available", MQTT_PROP_TYPE_BYTE, P_CONNACK},
};

// Longest string or binary that a 16-bit length prefix can describe.
constexpr size_t max_string_len = 65535;
constexpr uint32_t max_varint_value = 268435455;

const property_info *find_info(int identifier)
{
	for (const auto &info : property_table) {
		if (info.identifier == identifier) {
			return &info;
		}
	}
	return nullptr;
}

// Table bit of a packet type (upper nibble of the command byte, or CMD_WILL); 0 when unknown.
uint32_t command_bit(int command)
{
	if (command == CMD_WILL) {
		return P_WILL;
	}
	if (command < 0 || command > 0xFF) {
		return 0;
	}
	// Callers may hand over the whole command byte; its flag bits do not change the type.
	int nibble = (command >> 4) & 0x0F;
	return nibble == 0 ? 0 : (1U << nibble);
}

bool is_type(int identifier, int type)
{
	const property_info *info = find_info(identifier);
	return info && info->type == type;
}

void append(mqtt5__property **proplist, mqtt5__property *prop)
{
	mqtt5__property **tail = proplist;
	while (*tail) {
		tail = &(*tail)->next;
	}
	*tail = prop;
}

mqtt5__property *new_node(int identifier, int type)
{
	auto *prop = static_cast<mqtt5__property *>(corvelane_calloc(1, sizeof(mqtt5__property)));
	if (prop) {
		prop->identifier = identifier;
		prop->property_type = static_cast<uint8_t>(type);
	}
	return prop;
}

// Copies `len` bytes into a new NUL-terminated block; a length of 0 gives no block. False on
// allocation failure.
bool copy_block(mqtt__string &dst, const void *src, size_t len)
{
	dst.v = nullptr;
	dst.len = 0;
	if (len == 0) {
		return true;
	}
	dst.v = static_cast<char *>(corvelane_malloc(len + 1));
	if (dst.v == nullptr) {
		return false;
	}
	memcpy(dst.v, src, len);
	dst.v[len] = '\0';
	dst.len = static_cast<uint16_t>(len);
	return true;
}

// Length check and UTF-8 check of an optional string that will be stored with a 16-bit length.
int check_string(const char *str, size_t *len_out)
{
	size_t len = str ? strlen(str) : 0;
	if (len > max_string_len) {
		return CORV_ERR_INVAL;
	}
	if (len > 0) {
		int rc = corvelane_validate_utf8(str, static_cast<int>(len));
		if (rc != CORV_ERR_SUCCESS) {
			return rc;
		}
	}
	*len_out = len;
	return CORV_ERR_SUCCESS;
}

// Finds the first node carrying `identifier`, or the second one when skip_first is set.
const mqtt5__property *get_property(const mqtt5__property *proplist, int identifier, bool skip_first)
{
	bool is_first = true;
	for (const mqtt5__property *p = proplist; p; p = p->next) {
		if (p->identifier == identifier) {
			if (!is_first || !skip_first) {
				return p;
			}
			is_first = false;
		}
	}
	return nullptr;
}

// As get_property, but only when the identifier and the node hold values of `type`.
const mqtt5__property *get_typed(const mqtt5__property *proplist, int identifier, int type, bool skip_first)
{
	const mqtt5__property *p = get_property(proplist, identifier, skip_first);
	if (p == nullptr || !is_type(identifier, type) || p->property_type != type) {
		return nullptr;
	}
	return p;
}

void free_node_values(mqtt5__property *prop)
{
	switch (prop->property_type) {
	case MQTT_PROP_TYPE_BINARY:
		corvelane_free(prop->value.bin.v);
		break;
	case MQTT_PROP_TYPE_STRING:
		corvelane_free(prop->value.s.v);
		break;
	case MQTT_PROP_TYPE_STRING_PAIR:
		corvelane_free(prop->name.v);
		corvelane_free(prop->value.s.v);
		break;
	default:
		break;
	}
}

// Copy of a string half for copy_all: a value stored as NULL becomes an empty allocated string.
bool copy_string_allocated(mqtt__string &dst, const mqtt__string &src)
{
	dst.len = src.len;
	dst.v = static_cast<char *>(corvelane_malloc(size_t(src.len) + 1));
	if (dst.v == nullptr) {
		dst.len = 0;
		return false;
	}
	if (src.len > 0 && src.v) {
		memcpy(dst.v, src.v, src.len);
	} else {
		dst.len = 0;
	}
	dst.v[dst.len] = '\0';
	return true;
}

bool is_boolean_property(int identifier)
{
	switch (identifier) {
	case MQTT_PROP_PAYLOAD_FORMAT_INDICATOR:
	case MQTT_PROP_REQUEST_PROBLEM_INFORMATION:
	case MQTT_PROP_REQUEST_RESPONSE_INFORMATION:
	case MQTT_PROP_MAXIMUM_QOS:
	case MQTT_PROP_RETAIN_AVAILABLE:
	case MQTT_PROP_WILDCARD_SUB_AVAILABLE:
	case MQTT_PROP_SUBSCRIPTION_ID_AVAILABLE:
	case MQTT_PROP_SHARED_SUB_AVAILABLE:
		return true;
	default:
		return false;
	}
}

// Value rules that hold whatever packet the property is in; 0 or CORV_ERR_PROTOCOL.
int check_value(const mqtt5__property *p)
{
	if (is_boolean_property(p->identifier)) {
		return p->value.i8 > 1 ? CORV_ERR_PROTOCOL : CORV_ERR_SUCCESS;
	}
	switch (p->identifier) {
	case MQTT_PROP_RESPONSE_TOPIC:
		if (p->value.s.v == nullptr || corvelane_pub_topic_check(p->value.s.v) != CORV_ERR_SUCCESS) {
			return CORV_ERR_PROTOCOL;
		}
		return CORV_ERR_SUCCESS;
	case MQTT_PROP_RECEIVE_MAXIMUM:
	case MQTT_PROP_TOPIC_ALIAS:
		return p->value.i16 == 0 ? CORV_ERR_PROTOCOL : CORV_ERR_SUCCESS;
	case MQTT_PROP_MAXIMUM_PACKET_SIZE:
		return p->value.i32 == 0 ? CORV_ERR_PROTOCOL : CORV_ERR_SUCCESS;
	default:
		return CORV_ERR_SUCCESS;
	}
}

} // namespace

extern "C" {

int property__identifier_type(int identifier)
{
	const property_info *info = find_info(identifier);
	return info ? info->type : 0;
}

/* ---- adding ---------------------------------------------------------------------------------- */

int corvelane_property_add_byte(corvelane_property **proplist, int identifier, uint8_t value)
{
	if (proplist == nullptr || !is_type(identifier, MQTT_PROP_TYPE_BYTE)) {
		return CORV_ERR_INVAL;
	}
	mqtt5__property *prop = new_node(identifier, MQTT_PROP_TYPE_BYTE);
	if (prop == nullptr) {
		return CORV_ERR_NOMEM;
	}
	prop->value.i8 = value;
	append(proplist, prop);
	return CORV_ERR_SUCCESS;
}

int corvelane_property_add_int16(corvelane_property **proplist, int identifier, uint16_t value)
{
	if (proplist == nullptr || !is_type(identifier, MQTT_PROP_TYPE_INT16)) {
		return CORV_ERR_INVAL;
	}
	mqtt5__property *prop = new_node(identifier, MQTT_PROP_TYPE_INT16);
	if (prop == nullptr) {
		return CORV_ERR_NOMEM;
	}
	prop->value.i16 = value;
	append(proplist, prop);
	return CORV_ERR_SUCCESS;
}

int corvelane_property_add_int32(corvelane_property **proplist, int identifier, uint32_t value)
{
	if (proplist == nullptr || !is_type(identifier, MQTT_PROP_TYPE_INT32)) {
		return CORV_ERR_INVAL;
	}
	mqtt5__property *prop = new_node(identifier, MQTT_PROP_TYPE_INT32);
	if (prop == nullptr) {
		return CORV_ERR_NOMEM;
	}
	prop->value.i32 = value;
	append(proplist, prop);
	return CORV_ERR_SUCCESS;
}

int corvelane_property_add_varint(corvelane_property **proplist, int identifier, uint32_t value)
{
	if (proplist == nullptr || !is_type(identifier, MQTT_PROP_TYPE_VARINT) || value > max_varint_value) {
		return CORV_ERR_INVAL;
	}
	mqtt5__property *prop = new_node(identifier, MQTT_PROP_TYPE_VARINT);
	if (prop == nullptr) {
		return CORV_ERR_NOMEM;
	}
	prop->value.varint = value;
	append(proplist, prop);
	return CORV_ERR_SUCCESS;
}

int corvelane_property_add_binary(corvelane_property **proplist, int identifier, const void *value, uint16_t len)
{
	// A length without bytes behind it would be read from NULL.
	if (proplist == nullptr || !is_type(identifier, MQTT_PROP_TYPE_BINARY) || (value == nullptr && len > 0)) {
		return CORV_ERR_INVAL;
	}
	mqtt5__property *prop = new_node(identifier, MQTT_PROP_TYPE_BINARY);
	if (prop == nullptr) {
		return CORV_ERR_NOMEM;
	}
	if (!copy_block(prop->value.bin, value, len)) {
		corvelane_free(prop);
		return CORV_ERR_NOMEM;
	}
	append(proplist, prop);
	return CORV_ERR_SUCCESS;
}

int corvelane_property_add_string(corvelane_property **proplist, int identifier, const char *value)
{
	size_t len;
	int rc = check_string(value, &len);
	if (rc != CORV_ERR_SUCCESS) {
		return rc;
	}
	if (proplist == nullptr || !is_type(identifier, MQTT_PROP_TYPE_STRING)) {
		return CORV_ERR_INVAL;
	}
	mqtt5__property *prop = new_node(identifier, MQTT_PROP_TYPE_STRING);
	if (prop == nullptr) {
		return CORV_ERR_NOMEM;
	}
	if (!copy_block(prop->value.s, value, len)) {
		corvelane_free(prop);
		return CORV_ERR_NOMEM;
	}
	append(proplist, prop);
	return CORV_ERR_SUCCESS;
}

int corvelane_property_add_string_pair(corvelane_property **proplist, int identifier, const char *name,
									   const char *value)
{
	if (proplist == nullptr || identifier != MQTT_PROP_USER_PROPERTY) {
		return CORV_ERR_INVAL;
	}
	size_t name_len;
	size_t value_len;
	int rc = check_string(name, &name_len);
	if (rc == CORV_ERR_SUCCESS) {
		rc = check_string(value, &value_len);
	}
	if (rc != CORV_ERR_SUCCESS) {
		return rc;
	}
	mqtt5__property *prop = new_node(identifier, MQTT_PROP_TYPE_STRING_PAIR);
	if (prop == nullptr) {
		return CORV_ERR_NOMEM;
	}
	if (!copy_block(prop->name, name, name_len) || !copy_block(prop->value.s, value, value_len)) {
		corvelane_free(prop->name.v);
		corvelane_free(prop);
		return CORV_ERR_NOMEM;
	}
	append(proplist, prop);
	return CORV_ERR_SUCCESS;
}

/* ---- reading --------------------------------------------------------------------------------- */

const corvelane_property *corvelane_property_read_byte(const corvelane_property *proplist, int identifier,
													   uint8_t *value, bool skip_first)
{
	const mqtt5__property *p = get_typed(proplist, identifier, MQTT_PROP_TYPE_BYTE, skip_first);
	if (p && value) {
		*value = p->value.i8;
	}
	return p;
}

const corvelane_property *corvelane_property_read_int16(const corvelane_property *proplist, int identifier,
														uint16_t *value, bool skip_first)
{
	const mqtt5__property *p = get_typed(proplist, identifier, MQTT_PROP_TYPE_INT16, skip_first);
	if (p && value) {
		*value = p->value.i16;
	}
	return p;
}

const corvelane_property *corvelane_property_read_int32(const corvelane_property *proplist, int identifier,
														uint32_t *value, bool skip_first)
{
	const mqtt5__property *p = get_typed(proplist, identifier, MQTT_PROP_TYPE_INT32, skip_first);
	if (p && value) {
		*value = p->value.i32;
	}
	return p;
}

const corvelane_property *corvelane_property_read_varint(const corvelane_property *proplist, int identifier,
														 uint32_t *value, bool skip_first)
{
	const mqtt5__property *p = get_typed(proplist, identifier, MQTT_PROP_TYPE_VARINT, skip_first);
	if (p && value) {
		*value = p->value.varint;
	}
	return p;
}

const corvelane_property *corvelane_property_read_binary(const corvelane_property *proplist, int identifier,
														 void **value, uint16_t *len, bool skip_first)
{
	if ((value == nullptr) != (len == nullptr)) {
		return nullptr;
	}
	if (value) {
		*value = nullptr;
	}
	const mqtt5__property *p = get_typed(proplist, identifier, MQTT_PROP_TYPE_BINARY, skip_first);
	if (p == nullptr) {
		return nullptr;
	}
	if (value) {
		*len = p->value.bin.len;
		if (p->value.bin.len > 0 && p->value.bin.v) {
			// One spare zero byte so text-like binary can be used as a C string.
			char *copy = static_cast<char *>(corvelane_calloc(1, size_t(p->value.bin.len) + 1));
			if (copy == nullptr) {
				*len = 0;
				return nullptr;
			}
			memcpy(copy, p->value.bin.v, p->value.bin.len);
			*value = copy;
		} else {
			*len = 0;
		}
	}
	return p;
}

const corvelane_property *corvelane_property_read_string(const corvelane_property *proplist, int identifier,
														 char **value, bool skip_first)
{
	const mqtt5__property *p = get_typed(proplist, identifier, MQTT_PROP_TYPE_STRING, skip_first);
	if (p == nullptr) {
		return nullptr;
	}
	if (value) {
		*value = nullptr;
		if (p->value.s.len > 0 && p->value.s.v) {
			*value = corvelane_strndup(p->value.s.v, p->value.s.len);
			if (*value == nullptr) {
				return nullptr;
			}
		}
	}
	return p;
}

const corvelane_property *corvelane_property_read_string_pair(const corvelane_property *proplist,
															  int identifier, char **name, char **value,
															  bool skip_first)
{
	if (name) {
		*name = nullptr;
	}
	if (value) {
		*value = nullptr;
	}
	const mqtt5__property *p = get_typed(proplist, identifier, MQTT_PROP_TYPE_STRING_PAIR, skip_first);
	if (p == nullptr) {
		return nullptr;
	}
	if (name && p->name.len > 0 && p->name.v) {
		*name = corvelane_strndup(p->name.v, p->name.len);
		if (*name == nullptr) {
			return nullptr;
		}
	}
	if (value && p->value.s.len > 0 && p->value.s.v) {
		*value = corvelane_strndup(p->value.s.v, p->value.s.len);
		if (*value == nullptr) {
			if (name) {
				corvelane_free(*name);
				*name = nullptr;
			}
			return nullptr;
		}
	}
	return p;
}

/* ---- freeing, removing, copying -------------------------------------------------------------- */

void corvelane_property_free(corvelane_property **property)
{
	if (property == nullptr || *property == nullptr) {
		return;
	}
	free_node_values(*property);
	corvelane_free(*property);
	*property = nullptr;
}

void corvelane_property_free_all(corvelane_property **property)
{
	if (property == nullptr) {
		return;
	}
	mqtt5__property *p = *property;
	while (p) {
		mqtt5__property *next = p->next;
		corvelane_property_free(&p);
		p = next;
	}
	*property = nullptr;
}

int corvelane_property_remove(corvelane_property **proplist, corvelane_property *property)
{
	if (proplist == nullptr || property == nullptr) {
		return CORV_ERR_INVAL;
	}
	for (mqtt5__property **link = proplist; *link; link = &(*link)->next) {
		if (*link == property) {
			*link = property->next;
			property->next = nullptr;
			return CORV_ERR_SUCCESS;
		}
	}
	return CORV_ERR_NOT_FOUND;
}

int corvelane_property_copy_all(corvelane_property **dest, const corvelane_property *src)
{
	if (src == nullptr) {
		return CORV_ERR_SUCCESS;
	}
	if (dest == nullptr) {
		return CORV_ERR_INVAL;
	}
	*dest = nullptr;
	mqtt5__property **tail = dest;

	for (; src; src = src->next) {
		mqtt5__property *pnew = new_node(src->identifier, src->property_type);
		if (pnew == nullptr) {
			corvelane_property_free_all(dest);
			return CORV_ERR_NOMEM;
		}
		bool ok = true;
		switch (src->property_type) {
		case MQTT_PROP_TYPE_BYTE:
			pnew->value.i8 = src->value.i8;
			break;
		case MQTT_PROP_TYPE_INT16:
			pnew->value.i16 = src->value.i16;
			break;
		case MQTT_PROP_TYPE_INT32:
			pnew->value.i32 = src->value.i32;
			break;
		case MQTT_PROP_TYPE_VARINT:
			pnew->value.varint = src->value.varint;
			break;
		case MQTT_PROP_TYPE_BINARY:
			ok = copy_block(pnew->value.bin, src->value.bin.v, src->value.bin.v ? src->value.bin.len : 0);
			break;
		case MQTT_PROP_TYPE_STRING:
			ok = copy_string_allocated(pnew->value.s, src->value.s);
			break;
		case MQTT_PROP_TYPE_STRING_PAIR:
			ok = copy_string_allocated(pnew->name, src->name) && copy_string_allocated(pnew->value.s, src->value.s);
			break;
		default:
			corvelane_free(pnew);
			corvelane_property_free_all(dest);
			return CORV_ERR_INVAL;
		}
		if (!ok) {
			corvelane_property_free(&pnew);
			corvelane_property_free_all(dest);
			return CORV_ERR_NOMEM;
		}
		*tail = pnew;
		tail = &pnew->next;
	}
	return CORV_ERR_SUCCESS;
}

/* ---- node accessors -------------------------------------------------------------------------- */

int corvelane_property_identifier(const corvelane_property *property)
{
	return property ? property->identifier : 0;
}

int corvelane_property_type(const corvelane_property *property)
{
	return property ? property->property_type : 0;
}

corvelane_property *corvelane_property_next(const corvelane_property *proplist)
{
	return proplist ? proplist->next : nullptr;
}

uint8_t corvelane_property_byte_value(const corvelane_property *property)
{
	return (property && property->property_type == MQTT_PROP_TYPE_BYTE) ? property->value.i8 : 0;
}

uint16_t corvelane_property_int16_value(const corvelane_property *property)
{
	return (property && property->property_type == MQTT_PROP_TYPE_INT16) ? property->value.i16 : 0;
}

uint32_t corvelane_property_int32_value(const corvelane_property *property)
{
	return (property && property->property_type == MQTT_PROP_TYPE_INT32) ? property->value.i32 : 0;
}

uint32_t corvelane_property_varint_value(const corvelane_property *property)
{
	return (property && property->property_type == MQTT_PROP_TYPE_VARINT) ? property->value.varint : 0;
}

const void *corvelane_property_binary_value(const corvelane_property *property)
{
	return (property && property->property_type == MQTT_PROP_TYPE_BINARY) ? property->value.bin.v : nullptr;
}

uint16_t corvelane_property_binary_value_length(const corvelane_property *property)
{
	return (property && property->property_type == MQTT_PROP_TYPE_BINARY) ? property->value.bin.len : 0;
}

static bool has_string_value(const corvelane_property *property)
{
	return property
		&& (property->property_type == MQTT_PROP_TYPE_STRING || property->property_type == MQTT_PROP_TYPE_STRING_PAIR);
}

const char *corvelane_property_string_value(const corvelane_property *property)
{
	return has_string_value(property) ? property->value.s.v : nullptr;
}

uint16_t corvelane_property_string_value_length(const corvelane_property *property)
{
	return has_string_value(property) ? property->value.s.len : 0;
}

const char *corvelane_property_string_name(const corvelane_property *property)
{
	return (property && property->property_type == MQTT_PROP_TYPE_STRING_PAIR) ? property->name.v : nullptr;
}

uint16_t corvelane_property_string_name_length(const corvelane_property *property)
{
	return (property && property->property_type == MQTT_PROP_TYPE_STRING_PAIR) ? property->name.len : 0;
}

/* ---- names ----------------------------------------------------------------------------------- */

const char *corvelane_property_identifier_to_string(int identifier)
{
	const property_info *info = find_info(identifier);
	return info ? info->name : nullptr;
}

int corvelane_string_to_property_info(const char *propname, int *identifier, int *type)
{
	if (propname == nullptr) {
		return CORV_ERR_INVAL;
	}
	for (const auto &info : property_table) {
		if (strcasecmp(propname, info.name) == 0) {
			if (identifier) {
				*identifier = info.identifier;
			}
			if (type) {
				*type = info.type;
			}
			return CORV_ERR_SUCCESS;
		}
	}
	return CORV_ERR_INVAL;
}

/* ---- wire sizes ------------------------------------------------------------------------------ */

unsigned int corvelane_property_get_length(const corvelane_property *property)
{
	if (property == nullptr) {
		return 0;
	}
	switch (property->property_type) {
	case MQTT_PROP_TYPE_BYTE:
		return 2;
	case MQTT_PROP_TYPE_INT16:
		return 3;
	case MQTT_PROP_TYPE_INT32:
		return 5;
	case MQTT_PROP_TYPE_VARINT:
		if (property->value.varint > max_varint_value) {
			return 0;
		}
		return 1 + corvelane_varint_bytes(property->value.varint);
	case MQTT_PROP_TYPE_BINARY:
		return 3U + property->value.bin.len;
	case MQTT_PROP_TYPE_STRING:
		return 3U + property->value.s.len;
	case MQTT_PROP_TYPE_STRING_PAIR:
		return 5U + property->name.len + property->value.s.len;
	default:
		return 0;
	}
}

unsigned int corvelane_property_get_length_all(const corvelane_property *property)
{
	uint32_t len = 0;
	for (const mqtt5__property *p = property; p; p = p->next) {
		len += corvelane_property_get_length(p);
	}
	return len;
}

unsigned int corvelane_property_get_remaining_length(const corvelane_property *props)
{
	unsigned int proplen = corvelane_property_get_length_all(props);
	return proplen + corvelane_varint_bytes(proplen);
}

/* ---- validation ------------------------------------------------------------------------------ */

int corvelane_property_check_command(int command, int identifier)
{
	const property_info *info = find_info(identifier);
	uint32_t bit = command_bit(command);
	if (info == nullptr || bit == 0 || (info->valid_in & bit) == 0) {
		return CORV_ERR_PROTOCOL;
	}
	return CORV_ERR_SUCCESS;
}

int corvelane_property_check_all(int command, const corvelane_property *properties)
{
	for (const mqtt5__property *p = properties; p; p = p->next) {
		int rc = check_value(p);
		if (rc != CORV_ERR_SUCCESS) {
			return rc;
		}
		rc = corvelane_property_check_command(command, p->identifier);
		if (rc != CORV_ERR_SUCCESS) {
			return rc;
		}
		// A server's PUBLISH carries one subscription identifier per matching subscription.
		bool may_repeat = p->identifier == MQTT_PROP_USER_PROPERTY ||
						  (p->identifier == MQTT_PROP_SUBSCRIPTION_IDENTIFIER && (command & 0xF0) == CMD_PUBLISH);
		if (!may_repeat) {
			for (const mqtt5__property *later = p->next; later; later = later->next) {
				if (later->identifier == p->identifier) {
					return CORV_ERR_DUPLICATE_PROPERTY;
				}
			}
		}
	}
	return CORV_ERR_SUCCESS;
}
}
