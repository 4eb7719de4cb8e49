// Base64 vectors, JSON member readers and exact integer emitters, property lists as JSON.
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "corvelane.h"
#include "json_common.h"

namespace
{

struct json_deleter {
	void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;

struct b64_case {
	std::string bytes;
	const char *text;
};

const b64_case b64_cases[] = {
    {"a", "YQ=="},
    {"ab", "YWI="},
    {"abc", "YWJj"},
    {"abcd", "YWJjZA=="},
    {"abcde", "YWJjZGU="},
    {"abcdef", "YWJjZGVm"},
    {"abcdefg", "YWJjZGVmZw=="},
    {std::string("\x00", 1), "AA=="},
    {std::string("\x00\x01", 2), "AAE="},
    {std::string("\x00\x01\x02", 3), "AAEC"},
    {std::string("\x00\x01\x02\x03", 4), "AAECAw=="},
    {std::string("\x00\x01\x02\x03\x04", 5), "AAECAwQ="},
    {std::string("\x00\x01\x02\x03\x04\x05", 6), "AAECAwQF"},
    {std::string("\x00\x01\x02\x03\x04\x05\x06", 7), "AAECAwQFBg=="},
    {"\xff\xfe\xfd", "//79"},
};

TEST(Base64, EncodeVectors)
{
	for (const auto &c : b64_cases) {
		char *text = nullptr;
		ASSERT_EQ(corvelane_base64_encode(reinterpret_cast<const unsigned char *>(c.bytes.data()),
		                                  static_cast<uint32_t>(c.bytes.size()), &text),
		          0);
		EXPECT_STREQ(text, c.text);
		corvelane_free(text);
	}
	char *text = nullptr;
	ASSERT_EQ(corvelane_base64_encode(reinterpret_cast<const unsigned char *>(""), 0, &text), 0);
	EXPECT_STREQ(text, "");
	corvelane_free(text);
}

TEST(Base64, DecodeVectors)
{
	for (const auto &c : b64_cases) {
		unsigned char *bytes = nullptr;
		uint32_t len = 0;
		ASSERT_EQ(corvelane_base64_decode(c.text, &bytes, &len), 0) << c.text;
		EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes), len), c.bytes) << c.text;
		corvelane_free(bytes);
	}
}

TEST(Base64, DecodeRefusesBadText)
{
	for (const char *bad : {"abc", "", "!!!!", "="}) {
		unsigned char *bytes = reinterpret_cast<unsigned char *>(1);
		uint32_t len = 99;
		EXPECT_EQ(corvelane_base64_decode(bad, &bytes, &len), 1) << bad;
		EXPECT_EQ(bytes, nullptr) << bad;
		EXPECT_EQ(len, 0u) << bad;
	}
}

TEST(Base64, LongBlockIsOneLine)
{
	unsigned char block[64];
	for (int i = 0; i < 64; i++) {
		block[i] = static_cast<unsigned char>(i * 7);
	}
	char *text = nullptr;
	ASSERT_EQ(corvelane_base64_encode(block, sizeof(block), &text), 0);
	EXPECT_EQ(strlen(text), 88u);
	EXPECT_EQ(strchr(text, '\n'), nullptr);
	unsigned char *back = nullptr;
	uint32_t len = 0;
	ASSERT_EQ(corvelane_base64_decode(text, &back, &len), 0);
	ASSERT_EQ(len, 64u);
	EXPECT_EQ(memcmp(back, block, 64), 0);
	corvelane_free(text);
	corvelane_free(back);
}

json_ptr parse(const char *text)
{
	json_ptr j(cJSON_Parse(text));
	EXPECT_TRUE(j) << text;
	return j;
}

TEST(JsonGet, IntOptionalAndDefaults)
{
	auto j = parse(R"({"num": 42, "str": "x", "flag": true})");
	int v = 0;
	EXPECT_EQ(json_get_int(j.get(), "missing", &v, true, 7), 0);
	EXPECT_EQ(v, 7);
	EXPECT_EQ(json_get_int(j.get(), "missing", &v, false, 7), CORV_ERR_INVAL);
	EXPECT_EQ(json_get_int(j.get(), "str", &v, true, 7), CORV_ERR_INVAL);
	EXPECT_EQ(json_get_int(j.get(), "str", &v, false, 7), CORV_ERR_INVAL);
	EXPECT_EQ(json_get_int(j.get(), "NUM", &v, false, 7), 0);
	EXPECT_EQ(v, 42);
	EXPECT_EQ(json_get_int(j.get(), "flag", &v, false, 0), CORV_ERR_INVAL);
}

TEST(JsonGet, Bool)
{
	auto j = parse(R"({"yes": true, "no": false, "num": 1})");
	bool b = false;
	EXPECT_EQ(json_get_bool(j.get(), "yes", &b, false, false), 0);
	EXPECT_TRUE(b);
	EXPECT_EQ(json_get_bool(j.get(), "no", &b, false, true), 0);
	EXPECT_FALSE(b);
	EXPECT_EQ(json_get_bool(j.get(), "missing", &b, true, true), 0);
	EXPECT_TRUE(b);
	EXPECT_EQ(json_get_bool(j.get(), "missing", &b, false, true), CORV_ERR_INVAL);
	EXPECT_EQ(json_get_bool(j.get(), "num", &b, true, false), CORV_ERR_INVAL);
}

TEST(JsonGet, Int64Range)
{
	auto j =
	    parse(R"({"big": 1e300, "neg": -1e300, "max_ok": 9223372036854774784, "too_big": 9223372036854775808,
		"min": -9223372036854775808, "frac": -12.75, "small": 5000000000})");
	const struct {
		const char *name;
		int rc;
		int64_t value;
	} cases[] = {
	    {"big", CORV_ERR_INVAL, 0},
	    {"neg", CORV_ERR_INVAL, 0},
	    {"too_big", CORV_ERR_INVAL, 0},
	    {"max_ok", 0, INT64_C(9223372036854774784)},
	    {"min", 0, INT64_MIN},
	    {"frac", 0, -12},
	    {"small", 0, INT64_C(5000000000)},
	};
	for (const auto &c : cases) {
		int64_t v = 0;
		EXPECT_EQ(json_get_int64(j.get(), c.name, &v, false, 0), c.rc) << c.name;
		if (c.rc == 0) {
			EXPECT_EQ(v, c.value) << c.name;
		}
	}
	// Not finite (only constructible in memory, never parsed).
	cJSON_AddItemToObject(j.get(), "inf", cJSON_CreateNumber(HUGE_VAL));
	cJSON_AddItemToObject(j.get(), "nan", cJSON_CreateNumber(NAN));
	int64_t v = 0;
	EXPECT_EQ(json_get_int64(j.get(), "inf", &v, false, 0), CORV_ERR_INVAL);
	EXPECT_EQ(json_get_int64(j.get(), "nan", &v, false, 0), CORV_ERR_INVAL);
	EXPECT_EQ(json_get_int64(j.get(), "missing", &v, true, -3), 0);
	EXPECT_EQ(v, -3);
}

TEST(JsonGet, String)
{
	auto j = parse(R"({"Name": "value", "num": 3, "empty": ""})");
	const char *s = "sentinel";
	EXPECT_EQ(json_get_string(j.get(), "name", &s, false), 0);
	EXPECT_STREQ(s, "value");
	s = "sentinel";
	EXPECT_EQ(json_get_string(j.get(), "empty", &s, false), 0);
	EXPECT_STREQ(s, "");
	s = "sentinel";
	EXPECT_EQ(json_get_string(j.get(), "missing", &s, true), 0);
	EXPECT_EQ(s, nullptr);
	EXPECT_EQ(json_get_string(j.get(), "missing", &s, false), CORV_ERR_INVAL);
	s = "sentinel";
	EXPECT_EQ(json_get_string(j.get(), "num", &s, true), CORV_ERR_INVAL);
	EXPECT_EQ(s, nullptr);
}

TEST(JsonEmit, ExactIntegers)
{
	json_ptr j(cJSON_CreateObject());
	ASSERT_NE(cJSON_AddIntToObject(j.get(), "min", INT64_MIN), nullptr);
	ASSERT_NE(cJSON_AddUIntToObject(j.get(), "max", UINT64_MAX), nullptr);
	ASSERT_NE(cJSON_AddIntToObject(j.get(), "zero", 0), nullptr);
	char *text = cJSON_PrintUnformatted(j.get());
	EXPECT_STREQ(text, R"({"min":-9223372036854775808,"max":18446744073709551615,"zero":0})");
	cJSON_free(text);
}

TEST(PropertiesJson, Rendering)
{
	EXPECT_EQ(corvelane_properties_to_json(nullptr), nullptr);

	corvelane_property *props = nullptr;
	const unsigned char corr[] = {0x01, 0xAB};
	ASSERT_EQ(corvelane_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, corr, 2), 0);
	ASSERT_EQ(corvelane_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "key", "val"), 0);
	ASSERT_EQ(corvelane_property_add_int32(&props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, 60), 0);
	ASSERT_EQ(corvelane_property_add_byte(&props, MQTT_PROP_PAYLOAD_FORMAT_INDICATOR, 1), 0);
	ASSERT_EQ(corvelane_property_add_string(&props, MQTT_PROP_CONTENT_TYPE, "text/plain"), 0);
	ASSERT_EQ(corvelane_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, corr, 0), 0);

	json_ptr array(corvelane_properties_to_json(props));
	ASSERT_TRUE(array);
	char *text = cJSON_PrintUnformatted(array.get());
	EXPECT_STREQ(text, R"([{"identifier":"correlation-data","value":"01AB"},)"
	                   R"({"identifier":"user-property","name":"key","value":"val"},)"
	                   R"({"identifier":"message-expiry-interval"},)"
	                   R"({"identifier":"payload-format-indicator","value":1},)"
	                   R"({"identifier":"content-type","value":"text/plain"},)"
	                   R"({"identifier":"correlation-data","value":""}])");
	cJSON_free(text);
	corvelane_property_free_all(&props);
}

} // namespace
