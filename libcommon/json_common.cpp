// JSON member readers, exact integer emitters, and property lists rendered as JSON.
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include <cjson/cJSON.h>

#include "corvelane.h"
#include "json_common.h"

namespace
{

// Reads typed members out of JSON objects and builds JSON from integers and MQTT property lists.
// The four readers share one lookup that separates a missing member from one of the wrong type,
// and each then converts the item it found. The property renderer walks the list and adds one
// object per property to an array held by a smart pointer, so a failure part way frees everything
// built so far.
struct json_deleter {
	void operator()(cJSON *json) const { cJSON_Delete(json); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;

// Adds the property-specific members; false when any addition fails.
bool add_property_members(cJSON *obj, const corvelane_property *prop)
{
	switch (corvelane_property_identifier(prop)) {
	case MQTT_PROP_PAYLOAD_FORMAT_INDICATOR:
		return cJSON_AddNumberToObject(obj, "value", corvelane_property_byte_value(prop)) != nullptr;
	case MQTT_PROP_CONTENT_TYPE:
	case MQTT_PROP_RESPONSE_TOPIC:
	case MQTT_PROP_REASON_STRING: {
		const char *str = corvelane_property_string_value(prop);
		// A missing value becomes an empty string, and passing the length means the copy does not
		// look for a terminator.
		std::string value(str ? str : "", str ? corvelane_property_string_value_length(prop) : 0);
		return cJSON_AddStringToObject(obj, "value", value.c_str()) != nullptr;
	}
	case MQTT_PROP_CORRELATION_DATA: {
		const auto *bytes = static_cast<const unsigned char *>(corvelane_property_binary_value(prop));
		uint16_t len = bytes ? corvelane_property_binary_value_length(prop) : 0;
		std::string hex;
		// Binary data is written as two upper-case hex digits per byte, so the bytes 0x01 0xAB
		// give "01AB".
		hex.reserve(static_cast<size_t>(len) * 2);
		for (uint16_t i = 0; i < len; i++) {
			char digits[3];
			snprintf(digits, sizeof(digits), "%02X", bytes[i]);
			hex += digits;
		}
		return cJSON_AddStringToObject(obj, "value", hex.c_str()) != nullptr;
	}
	case MQTT_PROP_USER_PROPERTY: {
		const char *name = corvelane_property_string_name(prop);
		const char *str = corvelane_property_string_value(prop);
		std::string n(name ? name : "", name ? corvelane_property_string_name_length(prop) : 0);
		std::string v(str ? str : "", str ? corvelane_property_string_value_length(prop) : 0);
		return cJSON_AddStringToObject(obj, "name", n.c_str()) != nullptr &&
		       cJSON_AddStringToObject(obj, "value", v.c_str()) != nullptr;
	}
	default:
		// Other properties are not an error; their object just carries the identifier.
		return true;
	}
}

// The member `name` of `json` when it passes `is_type`: CORV_ERR_SUCCESS with *item set, or with *item
// NULL when it is missing and optional; CORV_ERR_INVAL for an invalid lookup, a missing required member
// or a member of another type.
int typed_member(const cJSON *json, const char *name, bool optional, cJSON_bool (*is_type)(const cJSON *),
                 cJSON **item)
{
	*item = nullptr;
	if (json == nullptr || name == nullptr) {
		return CORV_ERR_INVAL;
	}
	cJSON *found = cJSON_GetObjectItem(json, name);
	if (found == nullptr) {
		return optional ? CORV_ERR_SUCCESS : CORV_ERR_INVAL;
	}
	// A JSON null is a present member of another type, so it is refused even when the member is
	// optional.
	if (!is_type(found)) {
		return CORV_ERR_INVAL;
	}
	*item = found;
	return CORV_ERR_SUCCESS;
}

} // namespace

extern "C" {

// With optional set, the default is stored before the lookup, so *value is defined even when a
// wrong type gives CORV_ERR_INVAL. Without it, *value is left untouched on failure.
int json_get_bool(const cJSON *json, const char *name, bool *value, bool optional, bool default_value)
{
	if (value == nullptr) {
		return CORV_ERR_INVAL;
	}
	if (optional) {
		*value = default_value;
	}
	cJSON *item;
	int rc = typed_member(json, name, optional, cJSON_IsBool, &item);
	// The item decides, not rc: a missing optional member also returns success, and then the
	// default must stay.
	if (item != nullptr) {
		*value = cJSON_IsTrue(item);
	}
	return rc;
}

int json_get_int(const cJSON *json, const char *name, int *value, bool optional, int default_value)
{
	if (value == nullptr) {
		return CORV_ERR_INVAL;
	}
	if (optional) {
		*value = default_value;
	}
	cJSON *item;
	int rc = typed_member(json, name, optional, cJSON_IsNumber, &item);
	// valueint has already dropped the fraction, so 2.9 is read as 2.
	if (item != nullptr) {
		*value = item->valueint;
	}
	return rc;
}

int json_get_int64(const cJSON *json, const char *name, int64_t *value, bool optional, int64_t default_value)
{
	if (value == nullptr) {
		return CORV_ERR_INVAL;
	}
	if (optional) {
		*value = default_value;
	}
	cJSON *item;
	int rc = typed_member(json, name, optional, cJSON_IsNumber, &item);
	if (item == nullptr) {
		return rc;
	}
	// Converting an out-of-range double is undefined behaviour, and the number comes from outside
	// input: refuse it. -2^63 is exact as a double; 2^63 is the first value that does not fit.
	double number = item->valuedouble;
	// Written as a negated range test so that NaN, for which both comparisons are false, is
	// refused as well.
	if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0)) {
		return CORV_ERR_INVAL;
	}
	*value = static_cast<int64_t>(number);
	return CORV_ERR_SUCCESS;
}

int json_get_string(const cJSON *json, const char *name, const char **value, bool optional)
{
	if (value == nullptr) {
		return CORV_ERR_INVAL;
	}
	*value = nullptr;
	// *value was cleared above, so a null after success tells the caller that the optional member
	// is missing.
	cJSON *item;
	int rc = typed_member(json, name, optional, cJSON_IsString, &item);
	if (item != nullptr) {
		*value = item->valuestring ? item->valuestring : "";
	}
	return rc;
}

// Written as raw text because cJSON keeps numbers as doubles, which are exact only up to 2^53:
// 9007199254740993 would come out as 9007199254740992.
cJSON *cJSON_AddIntToObject(cJSON *const object, const char *const name, int64_t value)
{
	char buf[30];
	snprintf(buf, sizeof(buf), "%lld", static_cast<long long>(value));
	return cJSON_AddRawToObject(object, name, buf);
}

cJSON *cJSON_AddUIntToObject(cJSON *const object, const char *const name, uint64_t value)
{
	// The largest value, 18446744073709551615, has 20 digits, so 30 bytes leave room for the NUL.
	char buf[30];
	snprintf(buf, sizeof(buf), "%llu", static_cast<unsigned long long>(value));
	return cJSON_AddRawToObject(object, name, buf);
}

// Returns an array in list order that the caller must free with cJSON_Delete. Null stands for an
// empty list as well as for a failure.
cJSON *corvelane_properties_to_json(const corvelane_property *properties)
{
	if (properties == nullptr) {
		return nullptr;
	}
	json_ptr array(cJSON_CreateArray());
	if (!array) {
		return nullptr;
	}
	for (const corvelane_property *prop = properties; prop; prop = corvelane_property_next(prop)) {
		cJSON *obj = cJSON_CreateObject();
		if (obj == nullptr) {
			return nullptr;
		}
		// The object joins the array before it is filled, so the returns below free it along with
		// the array.
		cJSON_AddItemToArray(array.get(), obj);
		const char *id_name = corvelane_property_identifier_to_string(corvelane_property_identifier(prop));
		if (cJSON_AddStringToObject(obj, "identifier", id_name ? id_name : "") == nullptr ||
		    !add_property_members(obj, prop)) {
			return nullptr;
		}
	}
	// Ownership passes to the caller; without release the deleter would free the array on return.
	return array.release();
}
}
