/*
 * Drives the MQTT 5 property code from two sides: a table of identifiers, names, types and
 * permitted commands is compared with the lookup and placement functions, and small linked lists
 * are built with the adders, then read, copied, measured, unlinked and checked. Lists keep
 * insertion order, which is why tests can walk them by next and expect a given node at each step.
 * PropList owns whatever is still linked when a test ends. Unlinked nodes and the strings or
 * buffers filled in by the read functions belong to the test, which has to free them itself.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "corvelane.h"
#include "property_common.h"

namespace {

// Frees the list at the end of a test so early ASSERT returns do not leak.
struct PropList {
	// Null means an empty list. The adders receive the address of this pointer, so the first
	// successful add can replace it.
	corvelane_property *head = nullptr;
	// Also runs after a test has freed the list itself, as DeepCopyInOrder does. That works only
	// because the free call takes the address of head and can reset it.
	~PropList() { corvelane_property_free_all(&head); }
	// Makes "&list" yield the address of head instead of the address of the wrapper, so a PropList
	// can be passed straight to functions that modify the list. Code that needs the wrapper's own
	// address has to use std::addressof.
	corvelane_property **operator&() { return &head; }
	// Lets a PropList stand in for the const head pointer that the read, copy and check functions
	// take. An empty list converts to null.
	operator const corvelane_property *() const { return head; }
};

// CMD_WILL is listed beside the packet types because will properties travel inside CONNECT but
// follow their own placement rules: will-delay-interval is allowed under CMD_WILL and refused
// under CMD_CONNECT.
constexpr int all_commands[] = {CMD_CONNECT, CMD_CONNACK, CMD_PUBLISH, CMD_PUBACK, CMD_PUBREC,
								CMD_PUBREL, CMD_PUBCOMP, CMD_SUBSCRIBE, CMD_SUBACK, CMD_UNSUBSCRIBE,
								CMD_UNSUBACK, CMD_PINGREQ, CMD_PINGRESP, CMD_DISCONNECT, CMD_AUTH,
								CMD_WILL};

// One expected table entry. The name is compared in both directions, identifier to name and back,
// and the type decides which single adder must accept the identifier.
struct PropertyRow {
	int identifier;
	const char *name;
	int type;
	std::vector<int> valid_in;
};

// Where each property may appear; every command not listed must be refused.
const std::vector<int> reason_string_cmds = {CMD_CONNACK, CMD_PUBACK,  CMD_PUBREC,  CMD_PUBREL,
											 CMD_PUBCOMP, CMD_SUBACK,  CMD_UNSUBACK, CMD_PINGREQ,
											 CMD_PINGRESP, CMD_DISCONNECT, CMD_AUTH};
// Both command vectors must be defined before property_rows. Objects in one source file are
// initialised in order of definition, and the rows copy these vectors; placed later, they would be
// copied before being constructed.
const std::vector<int> every_cmd(std::begin(all_commands), std::end(all_commands));

// Numbers absent from the sequence, such as 10, 20 or 27, are not assigned to a property and are
// covered by UnknownIdentifiersAreValidNowhere. A new property needs a row here and must leave
// that list if it is named there.
const PropertyRow property_rows[] = {
	{1, "payload-format-indicator", MQTT_PROP_TYPE_BYTE, {CMD_PUBLISH, CMD_WILL}},
	{2, "message-expiry-interval", MQTT_PROP_TYPE_INT32, {CMD_PUBLISH, CMD_WILL}},
	{3, "content-type", MQTT_PROP_TYPE_STRING, {CMD_PUBLISH, CMD_WILL}},
	{8, "response-topic", MQTT_PROP_TYPE_STRING, {CMD_PUBLISH, CMD_WILL}},
	{9, "correlation-data", MQTT_PROP_TYPE_BINARY, {CMD_PUBLISH, CMD_WILL}},
	{11, "subscription-identifier", MQTT_PROP_TYPE_VARINT, {CMD_PUBLISH, CMD_SUBSCRIBE}},
	{17, "session-expiry-interval", MQTT_PROP_TYPE_INT32, {CMD_CONNECT, CMD_CONNACK, CMD_DISCONNECT}},
	{18, "assigned-client-identifier", MQTT_PROP_TYPE_STRING, {CMD_CONNACK}},
	{19, "server-keep-alive", MQTT_PROP_TYPE_INT16, {CMD_CONNACK}},
	{21, "authentication-method", MQTT_PROP_TYPE_STRING, {CMD_CONNECT, CMD_CONNACK, CMD_AUTH}},
	{22, "authentication-data", MQTT_PROP_TYPE_BINARY, {CMD_CONNECT, CMD_CONNACK, CMD_AUTH}},
	{23, "request-problem-information", MQTT_PROP_TYPE_BYTE, {CMD_CONNECT}},
	{24, "will-delay-interval", MQTT_PROP_TYPE_INT32, {CMD_WILL}},
	{25, "request-response-information", MQTT_PROP_TYPE_BYTE, {CMD_CONNECT}},
	{26, "response-information", MQTT_PROP_TYPE_STRING, {CMD_CONNACK}},
	{28, "server-reference", MQTT_PROP_TYPE_STRING, {CMD_CONNACK, CMD_DISCONNECT}},
	{31, "reason-string", MQTT_PROP_TYPE_STRING, reason_string_cmds},
	{33, "receive-maximum", MQTT_PROP_TYPE_INT16, {CMD_CONNECT, CMD_CONNACK}},
	{34, "topic-alias-maximum", MQTT_PROP_TYPE_INT16, {CMD_CONNECT, CMD_CONNACK}},
	{35, "topic-alias", MQTT_PROP_TYPE_INT16, {CMD_PUBLISH}},
	{36, "maximum-qos", MQTT_PROP_TYPE_BYTE, {CMD_CONNACK}},
	{37, "retain-available", MQTT_PROP_TYPE_BYTE, {CMD_CONNACK}},
	{38, "user-property", MQTT_PROP_TYPE_STRING_PAIR, every_cmd},
	{39, "maximum-packet-size", MQTT_PROP_TYPE_INT32, {CMD_CONNECT, CMD_CONNACK}},
	{40, "wildcard-subscription-available", MQTT_PROP_TYPE_BYTE, {CMD_CONNACK}},
	{41, "subscription-identifier-available", MQTT_PROP_TYPE_BYTE, {CMD_CONNACK}},
	{42, "shared-subscription-available", MQTT_PROP_TYPE_BYTE, {CMD_CONNACK}},
};

bool listed(const std::vector<int> &cmds, int cmd)
{
	for (int c : cmds) {
		if (c == cmd) {
			return true;
		}
	}
	return false;
}

// Adds one property of the identifier's own type with a value that passes the value checks.
int add_valid(corvelane_property **list, int identifier, int type)
{
	// Switches on the type alone, so a caller can pass a type that does not belong to the
	// identifier and watch the adder refuse it. The values suit the strictest property of each
	// type: 1 fits byte properties limited to 0 and 1, 10 is non-zero as topic-alias and
	// maximum-packet-size require, and "a/b" is a non-empty topic without wildcards.
	switch (type) {
	case MQTT_PROP_TYPE_BYTE:
		return corvelane_property_add_byte(list, identifier, 1);
	case MQTT_PROP_TYPE_INT16:
		return corvelane_property_add_int16(list, identifier, 10);
	case MQTT_PROP_TYPE_INT32:
		return corvelane_property_add_int32(list, identifier, 10);
	case MQTT_PROP_TYPE_VARINT:
		return corvelane_property_add_varint(list, identifier, 10);
	case MQTT_PROP_TYPE_BINARY:
		return corvelane_property_add_binary(list, identifier, "xy", 2);
	case MQTT_PROP_TYPE_STRING:
		return corvelane_property_add_string(list, identifier, "a/b");
	case MQTT_PROP_TYPE_STRING_PAIR:
		return corvelane_property_add_string_pair(list, identifier, "k", "v");
	}
	return -1;
}

} // namespace

TEST(PropertyTable, CheckCommandForEveryIdentifierAndPacketType)
{
	for (const auto &row : property_rows) {
		for (int cmd : all_commands) {
			// Crosses 27 rows with 16 commands, 432 pairs, so a placement that is wrongly allowed
			// is caught as surely as one wrongly refused.
			int want = listed(row.valid_in, cmd) ? CORV_ERR_SUCCESS : CORV_ERR_PROTOCOL;
			EXPECT_EQ(corvelane_property_check_command(cmd, row.identifier), want)
				<< "identifier " << row.identifier << " in command 0x" << std::hex << cmd;
		}
	}
}

TEST(PropertyTable, UnknownIdentifiersAreValidNowhere)
{
	// Takes gaps between assigned numbers and values around them: 0 and 43 lie just outside the
	// range 1 to 42, 0x7F is far above it, and -1 covers a negative argument.
	for (int id : {0, 4, 5, 7, 10, 12, 16, 20, 27, 29, 30, 32, 43, 0x7F, -1}) {
		for (int cmd : all_commands) {
			EXPECT_EQ(corvelane_property_check_command(cmd, id), CORV_ERR_PROTOCOL) << id;
		}
		EXPECT_EQ(corvelane_property_identifier_to_string(id), nullptr) << id;
	}
	// Identifier 38 is allowed under each listed command, so here the refusal has to come from the
	// unknown command value.
	EXPECT_EQ(corvelane_property_check_command(0x00, 38), CORV_ERR_PROTOCOL);
	EXPECT_EQ(corvelane_property_check_command(0x200, 38), CORV_ERR_PROTOCOL);
}

TEST(PropertyTable, NamesTypesAndAddersAgree)
{
	for (const auto &row : property_rows) {
		EXPECT_STREQ(corvelane_property_identifier_to_string(row.identifier), row.name);
		int id = 0, type = 0;
		ASSERT_EQ(corvelane_string_to_property_info(row.name, &id, &type), CORV_ERR_SUCCESS) << row.name;
		EXPECT_EQ(id, row.identifier);
		EXPECT_EQ(type, row.type) << row.name;

		// Each adder accepts exactly the identifiers of its own type.
		PropList list;
		// Counting up by one needs the type constants to be consecutive, because add_valid has
		// cases only for the seven named types and returns -1 for anything else.
		for (int t = MQTT_PROP_TYPE_BYTE; t <= MQTT_PROP_TYPE_STRING_PAIR; t++) {
			int want = (t == row.type) ? CORV_ERR_SUCCESS : CORV_ERR_INVAL;
			EXPECT_EQ(add_valid(&list, row.identifier, t), want) << row.name << " as type " << t;
		}
		// Of seven attempts exactly one was accepted. A single node proves that the six refused
		// adders left the list untouched.
		ASSERT_NE(list.head, nullptr);
		EXPECT_EQ(list.head->next, nullptr);
		EXPECT_EQ(corvelane_property_type(list.head), row.type);
		EXPECT_EQ(corvelane_property_identifier(list.head), row.identifier);
		// A single, valid property passes the whole-list check wherever it is allowed.
		for (int cmd : row.valid_in) {
			EXPECT_EQ(corvelane_property_check_all(cmd, list), CORV_ERR_SUCCESS) << row.name;
		}
	}
}

TEST(PropertyInfo, NamesCompareWithoutCase)
{
	// "topic-alias" is also the beginning of "topic-alias-maximum", so the lookup has to settle on
	// the shorter entry and not on the longer one that shares its start.
	for (const char *name : {"topic-alias", "TOPIC-ALIAS", "Topic-Alias", "tOpIc-aLiAs"}) {
		int id = 0, type = 0;
		EXPECT_EQ(corvelane_string_to_property_info(name, &id, &type), CORV_ERR_SUCCESS) << name;
		EXPECT_EQ(id, MQTT_PROP_TOPIC_ALIAS);
		EXPECT_EQ(type, MQTT_PROP_TYPE_INT16);
	}
	int id = 0, type = 0;
	EXPECT_EQ(corvelane_string_to_property_info(nullptr, &id, &type), CORV_ERR_INVAL);
	// One character short, then one too many. The second text is also a prefix of
	// "topic-alias-maximum", so comparing only the length of the input would wrongly match it.
	EXPECT_EQ(corvelane_string_to_property_info("topic-alia", &id, &type), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_string_to_property_info("topic-alias-", &id, &type), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_string_to_property_info("", &id, &type), CORV_ERR_INVAL);
}

TEST(PropertyAdd, Refusals)
{
	PropList list;
	EXPECT_EQ(corvelane_property_add_byte(nullptr, 1, 0), CORV_ERR_INVAL);
	// Identifier 17 takes a 32-bit value; the 16-bit adder refuses it instead of widening the
	// number.
	EXPECT_EQ(corvelane_property_add_int16(&list, 17, 1), CORV_ERR_INVAL);
	// A variable byte integer has at most four bytes with seven value bits each, so the largest
	// value is 128^4 - 1 = 268435455. This line tries one more than that and the next line the
	// limit itself.
	EXPECT_EQ(corvelane_property_add_varint(&list, 11, 268435456), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_property_add_varint(&list, 11, 268435455), CORV_ERR_SUCCESS);
	// Null data is refused only together with a non-zero length; null with length 0 is a legal
	// empty value in later tests.
	EXPECT_EQ(corvelane_property_add_binary(&list, 9, nullptr, 3), CORV_ERR_INVAL);
	// Invalid UTF-8 is reported before the identifier is looked at.
	EXPECT_EQ(corvelane_property_add_string(&list, 0, "bad\x01"), CORV_ERR_MALFORMED_UTF8);
	EXPECT_EQ(corvelane_property_add_string(&list, 0, "good"), CORV_ERR_INVAL);
	// The two halves of a pair are checked separately: here the value is malformed, on the next
	// line the name.
	EXPECT_EQ(corvelane_property_add_string_pair(&list, 38, "k", "\xC0\xAF"), CORV_ERR_MALFORMED_UTF8);
	EXPECT_EQ(corvelane_property_add_string_pair(&list, 38, "\xED\xA0\x80", "v"), CORV_ERR_MALFORMED_UTF8);
	EXPECT_EQ(corvelane_property_add_string_pair(&list, 3, "k", "v"), CORV_ERR_INVAL);
	// Only the varint survived.
	ASSERT_NE(list.head, nullptr);
	EXPECT_EQ(list.head->next, nullptr);
}

TEST(PropertyAdd, StringsLongerThanASixteenBitLengthAreRefused)
{
	// 65,536 bytes still pass the UTF-8 check, but cannot be written with a 16-bit length.
	const std::string fits(65535, 'a');
	const std::string too_long(65536, 'a');
	// Cut to sixteen bits, 65536 would become 0 and 70000 would become 4464. The second size
	// matters because a shortened length of 4464 would look like a normal string.
	const std::string far_too_long(70000, 'a');
	struct {
		const std::string *name;
		const std::string *value;
		int want;
	} pair_cases[] = {
		{&fits, &fits, CORV_ERR_SUCCESS},
		{&too_long, &fits, CORV_ERR_INVAL},
		{&fits, &too_long, CORV_ERR_INVAL},
		{&far_too_long, &fits, CORV_ERR_INVAL},
	};
	// The 65535 limit applies to each half and not to their sum, since name and value carry a
	// length field each. That is why the first row, with 131070 bytes of text, is accepted.
	for (const auto &c : pair_cases) {
		PropList list;
		EXPECT_EQ(corvelane_property_add_string_pair(&list, 38, c.name->c_str(), c.value->c_str()), c.want)
			<< c.name->size() << "/" << c.value->size();
	}
	for (const auto *s : {&fits, &too_long, &far_too_long}) {
		PropList list;
		int want = s->size() <= 65535 ? CORV_ERR_SUCCESS : CORV_ERR_INVAL;
		EXPECT_EQ(corvelane_property_add_string(&list, MQTT_PROP_CONTENT_TYPE, s->c_str()), want) << s->size();
		if (want == CORV_ERR_SUCCESS) {
			ASSERT_NE(list.head, nullptr);
			EXPECT_EQ(corvelane_property_string_value_length(list.head), 65535);
			// One identifier byte and two length bytes come before the text, which gives the 3.
			EXPECT_EQ(corvelane_property_get_length(list.head), 65535U + 3);
		} else {
			EXPECT_EQ(list.head, nullptr);
		}
	}
}

TEST(PropertyAdd, EmptyValuesAreStoredAsNull)
{
	PropList list;
	ASSERT_EQ(corvelane_property_add_string(&list, MQTT_PROP_CONTENT_TYPE, nullptr), CORV_ERR_SUCCESS);
	ASSERT_EQ(corvelane_property_add_string(&list, MQTT_PROP_REASON_STRING, ""), CORV_ERR_SUCCESS);
	// A length of 0 decides here, although the data pointer is not null.
	ASSERT_EQ(corvelane_property_add_binary(&list, MQTT_PROP_CORRELATION_DATA, "x", 0), CORV_ERR_SUCCESS);
	ASSERT_EQ(corvelane_property_add_string_pair(&list, 38, nullptr, "v"), CORV_ERR_SUCCESS);
	const corvelane_property *p = list.head;
	// Three passes cover the null string, the empty string and the zero-length binary value. The
	// loop then leaves p on the string pair, which is checked by itself because only its name is
	// empty.
	for (int i = 0; i < 3; i++, p = corvelane_property_next(p)) {
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(p->value.s.v, nullptr);
		EXPECT_EQ(p->value.s.len, 0);
	}
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(corvelane_property_string_name(p), nullptr);
	EXPECT_STREQ(corvelane_property_string_value(p), "v");
	EXPECT_EQ(corvelane_property_string_value_length(p), 1);
	EXPECT_EQ(corvelane_property_next(p), nullptr);
}

TEST(PropertyAdd, AppendsInOrderAndStoresNulTerminatedCopies)
{
	PropList list;
	// A writable array instead of a literal, because the test changes it after adding to show that
	// the stored text does not follow.
	char text[] = "text/plain";
	ASSERT_EQ(corvelane_property_add_string(&list, MQTT_PROP_CONTENT_TYPE, text), CORV_ERR_SUCCESS);
	ASSERT_EQ(corvelane_property_add_int32(&list, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, 3600), CORV_ERR_SUCCESS);
	// The data begins with a zero byte, so its size can only come from the length argument;
	// measuring it as a C string would give 0.
	ASSERT_EQ(corvelane_property_add_binary(&list, MQTT_PROP_CORRELATION_DATA, "\x00\x01\x02", 3), CORV_ERR_SUCCESS);
	text[0] = 'X'; // the list holds its own copy

	const corvelane_property *p = list.head;
	EXPECT_EQ(corvelane_property_identifier(p), MQTT_PROP_CONTENT_TYPE);
	EXPECT_STREQ(corvelane_property_string_value(p), "text/plain");
	EXPECT_EQ(corvelane_property_string_value_length(p), 10);
	p = corvelane_property_next(p);
	EXPECT_EQ(corvelane_property_int32_value(p), 3600U);
	// 3600 is 14 * 256 + 16, so an accessor that merely narrowed the stored number would return
	// 16. The expected 0 shows that the node's type is looked at first.
	EXPECT_EQ(corvelane_property_byte_value(p), 0); // wrong accessor for the type
	p = corvelane_property_next(p);
	ASSERT_EQ(corvelane_property_binary_value_length(p), 3);
	EXPECT_EQ(memcmp(corvelane_property_binary_value(p), "\x00\x01\x02", 3), 0);
	EXPECT_EQ(corvelane_property_string_value(p), nullptr);
	EXPECT_EQ(corvelane_property_next(p), nullptr);
}

TEST(PropertyAccessors, NullNodeGivesZero)
{
	// Zero, or null for pointers, is the answer for a null node, so code that walks a list may
	// query the position after the last node. A zero by itself therefore does not tell an absent
	// property from one whose value is 0.
	EXPECT_EQ(corvelane_property_identifier(nullptr), 0);
	EXPECT_EQ(corvelane_property_type(nullptr), 0);
	EXPECT_EQ(corvelane_property_next(nullptr), nullptr);
	EXPECT_EQ(corvelane_property_int16_value(nullptr), 0);
	EXPECT_EQ(corvelane_property_varint_value(nullptr), 0U);
	EXPECT_EQ(corvelane_property_binary_value(nullptr), nullptr);
	EXPECT_EQ(corvelane_property_string_name_length(nullptr), 0);
	EXPECT_EQ(corvelane_property_get_length(nullptr), 0U);
}

TEST(PropertyRead, ScalarsAndTypeMismatch)
{
	PropList list;
	ASSERT_EQ(corvelane_property_add_byte(&list, MQTT_PROP_PAYLOAD_FORMAT_INDICATOR, 1), CORV_ERR_SUCCESS);
	ASSERT_EQ(corvelane_property_add_int16(&list, MQTT_PROP_TOPIC_ALIAS, 7), CORV_ERR_SUCCESS);
	ASSERT_EQ(corvelane_property_add_varint(&list, MQTT_PROP_SUBSCRIPTION_IDENTIFIER, 300), CORV_ERR_SUCCESS);
	ASSERT_EQ(corvelane_property_add_int32(&list, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, 99), CORV_ERR_SUCCESS);

	uint8_t b = 0;
	uint16_t i16 = 0;
	uint32_t i32 = 0, v = 0;
	// The return value is the matching node itself, which lets a caller continue a search from
	// that point.
	EXPECT_EQ(corvelane_property_read_byte(list, 1, &b, false), list.head);
	EXPECT_EQ(b, 1);
	EXPECT_NE(corvelane_property_read_int16(list, 35, &i16, false), nullptr);
	EXPECT_EQ(i16, 7);
	EXPECT_NE(corvelane_property_read_varint(list, 11, &v, false), nullptr);
	EXPECT_EQ(v, 300U);
	EXPECT_NE(corvelane_property_read_int32(list, 2, &i32, false), nullptr);
	EXPECT_EQ(i32, 99U);
	// A NULL output still finds the node.
	EXPECT_NE(corvelane_property_read_int32(list, 2, nullptr, false), nullptr);
	// The identifier is of another type than the reader's: no match.
	EXPECT_EQ(corvelane_property_read_int32(list, 35, &i32, false), nullptr);
	// Identifier 11 is in the list with the value 300, but as a varint. The byte reader reports no
	// match instead of a shortened number.
	EXPECT_EQ(corvelane_property_read_byte(list, 11, &b, false), nullptr);
	// Absent, or only one present and skip_first set.
	EXPECT_EQ(corvelane_property_read_int16(list, 33, &i16, false), nullptr);
	EXPECT_EQ(corvelane_property_read_byte(list, 1, &b, true), nullptr);
	EXPECT_EQ(corvelane_property_read_byte(nullptr, 1, &b, false), nullptr);
}

TEST(PropertyRead, StringPairsEnumerateWithSkipFirst)
{
	PropList list;
	ASSERT_EQ(corvelane_property_add_string_pair(&list, 38, "a", "1"), CORV_ERR_SUCCESS);
	// Placed between the pairs so that the enumeration has to pass over a node with another
	// identifier.
	ASSERT_EQ(corvelane_property_add_string(&list, MQTT_PROP_CONTENT_TYPE, "x"), CORV_ERR_SUCCESS);
	ASSERT_EQ(corvelane_property_add_string_pair(&list, 38, "b", "2"), CORV_ERR_SUCCESS);
	ASSERT_EQ(corvelane_property_add_string_pair(&list, 38, "c", "3"), CORV_ERR_SUCCESS);

	std::vector<std::string> seen;
	char *name = nullptr, *value = nullptr;
	// The first search must be able to return the head, hence false. Each later search starts at
	// the node just found and passes true; with false it would return that same node again and the
	// loop would not end.
	const corvelane_property *p = corvelane_property_read_string_pair(list, 38, &name, &value, false);
	while (p) {
		ASSERT_NE(name, nullptr);
		ASSERT_NE(value, nullptr);
		seen.push_back(std::string(name) + "=" + value);
		// Both strings are copies owned by the caller and must be freed before the next call
		// overwrites the pointers.
		corvelane_free(name);
		corvelane_free(value);
		p = corvelane_property_read_string_pair(p, 38, &name, &value, true);
	}
	// The last search finds nothing and clears both outputs, so the pointers freed in the final
	// pass are not left dangling.
	EXPECT_EQ(name, nullptr);
	EXPECT_EQ(value, nullptr);
	EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "b=2", "c=3"}));
}

TEST(PropertyRead, StringAndBinaryCopies)
{
	PropList list;
	ASSERT_EQ(corvelane_property_add_string(&list, MQTT_PROP_CONTENT_TYPE, "json"), CORV_ERR_SUCCESS);
	ASSERT_EQ(corvelane_property_add_string(&list, MQTT_PROP_REASON_STRING, ""), CORV_ERR_SUCCESS);
	ASSERT_EQ(corvelane_property_add_binary(&list, MQTT_PROP_CORRELATION_DATA, "ab", 2), CORV_ERR_SUCCESS);
	ASSERT_EQ(corvelane_property_add_binary(&list, MQTT_PROP_AUTHENTICATION_DATA, nullptr, 0), CORV_ERR_SUCCESS);

	char *s = nullptr;
	ASSERT_NE(corvelane_property_read_string(list, 3, &s, false), nullptr);
	EXPECT_STREQ(s, "json");
	corvelane_free(s);
	// A non-null marker that is never dereferenced. Finding null afterwards proves that the reader
	// wrote the output, which a variable starting at null could not show.
	s = reinterpret_cast<char *>(1);
	// The property is present but empty: the node is returned while the text is null. Callers have
	// to use the return value, not the text, to decide whether the property exists.
	ASSERT_NE(corvelane_property_read_string(list, 31, &s, false), nullptr);
	EXPECT_EQ(s, nullptr);

	void *bin = nullptr;
	uint16_t len = 0;
	ASSERT_NE(corvelane_property_read_binary(list, 9, &bin, &len, false), nullptr);
	ASSERT_EQ(len, 2);
	EXPECT_EQ(memcmp(bin, "ab\0", 3), 0); // the copy carries a terminating zero
	corvelane_free(bin);

	bin = reinterpret_cast<void *>(1);
	// Starts at 99 for the same reason, so the 0 below must have been written by the call.
	len = 99;
	ASSERT_NE(corvelane_property_read_binary(list, 22, &bin, &len, false), nullptr);
	EXPECT_EQ(bin, nullptr);
	EXPECT_EQ(len, 0);

	// Both outputs or neither.
	EXPECT_EQ(corvelane_property_read_binary(list, 9, &bin, nullptr, false), nullptr);
	EXPECT_EQ(corvelane_property_read_binary(list, 9, nullptr, &len, false), nullptr);
	EXPECT_NE(corvelane_property_read_binary(list, 9, nullptr, nullptr, false), nullptr);
	// Not found: the output is cleared.
	bin = reinterpret_cast<void *>(1);
	// The list starts with a content type and holds one property 9 further on, yet nothing is
	// found. So skip_first passes over the first matching node, not over the first node of the
	// list.
	EXPECT_EQ(corvelane_property_read_binary(list, 9, &bin, &len, true), nullptr);
	EXPECT_EQ(bin, nullptr);
}

TEST(PropertyRemove, UnlinksWithoutFreeing)
{
	PropList list;
	// Three nodes share one identifier, so a removal that searched by identifier would take out
	// the wrong one; only the node's address tells them apart. The adder accepts such repeats, as
	// duplicates are judged in corvelane_property_check_all.
	for (uint16_t v : {1, 2, 3}) {
		ASSERT_EQ(corvelane_property_add_int16(&list, MQTT_PROP_TOPIC_ALIAS, v), CORV_ERR_SUCCESS);
	}
	// Saved before anything is unlinked, because the list no longer leads to a node once it has
	// been removed.
	corvelane_property *first = list.head;
	corvelane_property *middle = first->next;
	corvelane_property *last = middle->next;

	EXPECT_EQ(corvelane_property_remove(nullptr, middle), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_property_remove(&list, nullptr), CORV_ERR_INVAL);

	ASSERT_EQ(corvelane_property_remove(&list, middle), CORV_ERR_SUCCESS);
	// The removed node's link is cleared as well. Otherwise freeing or walking it later could
	// reach nodes that still belong to the list.
	EXPECT_EQ(middle->next, nullptr);
	EXPECT_EQ(first->next, last);
	// The node is no longer linked but still allocated, so the pointer is valid to pass and the
	// search simply does not find it.
	EXPECT_EQ(corvelane_property_remove(&list, middle), CORV_ERR_NOT_FOUND);

	// Taking out the first node has to move head itself, which is why the function receives the
	// address of the head pointer.
	ASSERT_EQ(corvelane_property_remove(&list, first), CORV_ERR_SUCCESS);
	EXPECT_EQ(list.head, last);
	ASSERT_EQ(corvelane_property_remove(&list, last), CORV_ERR_SUCCESS);
	EXPECT_EQ(list.head, nullptr);

	// The list is empty by now, so the PropList destructor would not reach these three nodes and
	// they would leak. Each free call takes the address of the pointer and resets it to null.
	corvelane_property_free(&first);
	corvelane_property_free(&middle);
	corvelane_property_free(&last);
	EXPECT_EQ(first, nullptr);
}

TEST(PropertyCopy, DeepCopyInOrder)
{
	PropList src;
	// One node of each of the seven types, so each kind of value passes through the copy.
	ASSERT_EQ(corvelane_property_add_byte(&src, MQTT_PROP_PAYLOAD_FORMAT_INDICATOR, 1), CORV_ERR_SUCCESS);
	ASSERT_EQ(corvelane_property_add_int16(&src, MQTT_PROP_TOPIC_ALIAS, 5), CORV_ERR_SUCCESS);
	ASSERT_EQ(corvelane_property_add_int32(&src, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, 60), CORV_ERR_SUCCESS);
	ASSERT_EQ(corvelane_property_add_varint(&src, MQTT_PROP_SUBSCRIPTION_IDENTIFIER, 20000), CORV_ERR_SUCCESS);
	ASSERT_EQ(corvelane_property_add_binary(&src, MQTT_PROP_CORRELATION_DATA, "cd", 2), CORV_ERR_SUCCESS);
	ASSERT_EQ(corvelane_property_add_string(&src, MQTT_PROP_CONTENT_TYPE, "ct"), CORV_ERR_SUCCESS);
	ASSERT_EQ(corvelane_property_add_string_pair(&src, 38, "n", "v"), CORV_ERR_SUCCESS);

	PropList dst;
	ASSERT_EQ(corvelane_property_copy_all(&dst, src), CORV_ERR_SUCCESS);
	const corvelane_property *a = src.head;
	const corvelane_property *b = dst.head;
	// Stops at the end of the shorter list. Only the two null checks after the loop prove that
	// both lists have the same number of nodes.
	for (; a && b; a = a->next, b = b->next) {
		EXPECT_EQ(a->identifier, b->identifier);
		EXPECT_EQ(a->property_type, b->property_type);
		EXPECT_EQ(corvelane_property_get_length(a), corvelane_property_get_length(b));
	}
	EXPECT_EQ(a, nullptr);
	EXPECT_EQ(b, nullptr);
	// Copies, not shared pointers: freeing the source must leave the copy readable (ASan checks).
	corvelane_property_free_all(&src);
	char *n = nullptr, *v = nullptr;
	ASSERT_NE(corvelane_property_read_string_pair(dst, 38, &n, &v, false), nullptr);
	EXPECT_STREQ(n, "n");
	EXPECT_STREQ(v, "v");
	corvelane_free(n);
	corvelane_free(v);
	uint32_t sid = 0;
	// 20000 is above 16383, the largest value that two varint bytes can hold, so this value takes
	// three bytes on the wire.
	EXPECT_NE(corvelane_property_read_varint(dst, 11, &sid, false), nullptr);
	EXPECT_EQ(sid, 20000U);
}

TEST(PropertyCopy, EdgeCases)
{
	// A NULL source leaves the destination alone.
	PropList dst;
	ASSERT_EQ(corvelane_property_add_int16(&dst, MQTT_PROP_TOPIC_ALIAS, 1), CORV_ERR_SUCCESS);
	corvelane_property *before = dst.head;
	EXPECT_EQ(corvelane_property_copy_all(&dst, nullptr), CORV_ERR_SUCCESS);
	EXPECT_EQ(dst.head, before);

	PropList src;
	ASSERT_EQ(corvelane_property_add_string(&src, MQTT_PROP_CONTENT_TYPE, nullptr), CORV_ERR_SUCCESS);
	ASSERT_EQ(corvelane_property_add_string_pair(&src, 38, nullptr, nullptr), CORV_ERR_SUCCESS);
	// A null destination is an error only when there is something to copy, and this source has two
	// nodes.
	EXPECT_EQ(corvelane_property_copy_all(nullptr, src), CORV_ERR_INVAL);

	// Strings stored as NULL come back as empty allocated strings.
	PropList copy;
	ASSERT_EQ(corvelane_property_copy_all(&copy, src), CORV_ERR_SUCCESS);
	ASSERT_NE(copy.head, nullptr);
	// A copy does not preserve the difference between null and empty text. The length of 0 holds
	// for both forms and is the dependable test for an empty value.
	EXPECT_STREQ(corvelane_property_string_value(copy.head), "");
	EXPECT_EQ(corvelane_property_string_value_length(copy.head), 0);
	const corvelane_property *pair = corvelane_property_next(copy.head);
	ASSERT_NE(pair, nullptr);
	EXPECT_STREQ(corvelane_property_string_name(pair), "");
	EXPECT_STREQ(corvelane_property_string_value(pair), "");

	// A node of an unknown type fails the copy and leaves nothing behind.
	auto *bogus = static_cast<mqtt5__property *>(corvelane_calloc(1, sizeof(mqtt5__property)));
	ASSERT_NE(bogus, nullptr);
	bogus->identifier = MQTT_PROP_TOPIC_ALIAS;
	// Type 0 belongs to none of the property types, so the copy cannot tell which value to
	// duplicate.
	bogus->property_type = 0;
	// The source has two nodes, so this becomes the third, and the zeroed allocation ends the list
	// after it. From here on src owns the node and frees it with the others.
	src.head->next->next = bogus;
	PropList failed;
	// The first two nodes can be copied, so the failure comes late. Whatever was built up to then
	// has to be released, because the destination stays null and gives the caller nothing to free.
	EXPECT_EQ(corvelane_property_copy_all(&failed, src), CORV_ERR_INVAL);
	EXPECT_EQ(failed.head, nullptr);
}

TEST(PropertyLength, WireSizes)
{
	struct {
		const char *what;
		// A plain function pointer is enough because the lambdas capture nothing.
		int (*add)(corvelane_property **);
		// One identifier byte plus the encoded value. Binary data and strings add a two-byte
		// length each: 1 + 2 + 4 = 7 for "abcd", and 1 + 2 + 1 + 2 + 1 = 7 for the pair "k" and
		// "v". An empty pair still needs both length fields, 1 + 2 + 2 = 5. A varint grows from
		// one byte to two between 127 and 128.
		unsigned int length;
	} cases[] = {
		{"byte", [](corvelane_property **l) { return corvelane_property_add_byte(l, 1, 0); }, 2},
		{"int16", [](corvelane_property **l) { return corvelane_property_add_int16(l, 35, 1); }, 3},
		{"int32", [](corvelane_property **l) { return corvelane_property_add_int32(l, 2, 1); }, 5},
		{"varint 127", [](corvelane_property **l) { return corvelane_property_add_varint(l, 11, 127); }, 2},
		{"varint 128", [](corvelane_property **l) { return corvelane_property_add_varint(l, 11, 128); }, 3},
		{"varint max", [](corvelane_property **l) { return corvelane_property_add_varint(l, 11, 268435455); }, 5},
		{"binary 4", [](corvelane_property **l) { return corvelane_property_add_binary(l, 9, "abcd", 4); }, 7},
		{"binary empty", [](corvelane_property **l) { return corvelane_property_add_binary(l, 9, nullptr, 0); }, 3},
		{"string 3", [](corvelane_property **l) { return corvelane_property_add_string(l, 3, "abc"); }, 6},
		{"pair 1+1", [](corvelane_property **l) { return corvelane_property_add_string_pair(l, 38, "k", "v"); }, 7},
		{"pair empty", [](corvelane_property **l) { return corvelane_property_add_string_pair(l, 38, nullptr, nullptr); }, 5},
	};
	for (const auto &c : cases) {
		PropList list;
		ASSERT_EQ(c.add(&list), CORV_ERR_SUCCESS) << c.what;
		EXPECT_EQ(corvelane_property_get_length(list.head), c.length) << c.what;
	}

	// A varint that cannot be encoded counts nothing.
	PropList big;
	ASSERT_EQ(corvelane_property_add_varint(&big, 11, 1), CORV_ERR_SUCCESS);
	// Written straight into the node, because the adder refuses this value. The expected length is
	// 0, so not even the identifier byte is counted.
	big.head->value.varint = 268435456;
	EXPECT_EQ(corvelane_property_get_length(big.head), 0U);
}

TEST(PropertyLength, WholeBlock)
{
	EXPECT_EQ(corvelane_property_get_length_all(nullptr), 0U);
	// An empty property block still occupies one byte on the wire, the length prefix holding 0.
	EXPECT_EQ(corvelane_property_get_remaining_length(nullptr), 1U);

	PropList one;
	ASSERT_EQ(corvelane_property_add_string_pair(&one, 38, "k", "v"), CORV_ERR_SUCCESS);
	// Seven bytes for the property and one for the length prefix.
	EXPECT_EQ(corvelane_property_get_remaining_length(one), 8U);

	// 19 user properties of 7 bytes: 133 bytes, whose length prefix needs two bytes.
	PropList many;
	// Eighteen pairs would come to 126 bytes and still fit a one-byte prefix; the nineteenth
	// crosses the limit of 127.
	for (int i = 0; i < 19; i++) {
		ASSERT_EQ(corvelane_property_add_string_pair(&many, 38, "k", "v"), CORV_ERR_SUCCESS);
	}
	EXPECT_EQ(corvelane_property_get_length_all(many), 133U);
	EXPECT_EQ(corvelane_property_get_remaining_length(many), 135U);
}

TEST(PropertyCheckAll, ListRules)
{
	using Builder = void (*)(corvelane_property **);
	struct {
		const char *what;
		int command;
		// Results of the adders are ignored inside the builders. If an adder refused a value such
		// as payload format 2, the list would stay empty, pass as in the first row, and the case
		// would fail; so these rows also show that adders leave value ranges to the later check.
		Builder build;
		int want;
	} cases[] = {
		{"empty list", CMD_PUBLISH, [](corvelane_property **) {}, CORV_ERR_SUCCESS},
		{"two user properties", CMD_PUBLISH,
		 [](corvelane_property **l) {
			 // User properties may repeat, even under the same name.
			 corvelane_property_add_string_pair(l, 38, "a", "1");
			 corvelane_property_add_string_pair(l, 38, "a", "2");
		 },
		 CORV_ERR_SUCCESS},
		{"two content types", CMD_PUBLISH,
		 [](corvelane_property **l) {
			 // The repeated content types are separated by another property, so comparing
			 // neighbouring nodes would not find them.
			 corvelane_property_add_string(l, 3, "a");
			 corvelane_property_add_string_pair(l, 38, "a", "1");
			 corvelane_property_add_string(l, 3, "b");
		 },
		 CORV_ERR_DUPLICATE_PROPERTY},
		{"two subscription identifiers in PUBLISH", CMD_PUBLISH,
		 [](corvelane_property **l) {
			 // MQTT allows several subscription identifiers in a PUBLISH, since one message can
			 // match more than one subscription. The same two nodes are a duplicate in the
			 // SUBSCRIBE row below.
			 corvelane_property_add_varint(l, 11, 1);
			 corvelane_property_add_varint(l, 11, 7);
		 },
		 CORV_ERR_SUCCESS},
		{"two subscription identifiers in SUBSCRIBE", CMD_SUBSCRIBE,
		 [](corvelane_property **l) {
			 corvelane_property_add_varint(l, 11, 1);
			 corvelane_property_add_varint(l, 11, 7);
		 },
		 CORV_ERR_DUPLICATE_PROPERTY},
		{"payload format 2", CMD_PUBLISH, [](corvelane_property **l) { corvelane_property_add_byte(l, 1, 2); },
		 CORV_ERR_PROTOCOL},
		{"maximum qos 2", CMD_CONNACK, [](corvelane_property **l) { corvelane_property_add_byte(l, 36, 2); },
		 CORV_ERR_PROTOCOL},
		{"request problem info 0", CMD_CONNECT, [](corvelane_property **l) { corvelane_property_add_byte(l, 23, 0); },
		 CORV_ERR_SUCCESS},
		{"topic alias 0", CMD_PUBLISH, [](corvelane_property **l) { corvelane_property_add_int16(l, 35, 0); },
		 CORV_ERR_PROTOCOL},
		{"topic alias in CONNECT", CMD_CONNECT, [](corvelane_property **l) { corvelane_property_add_int16(l, 35, 1); },
		 CORV_ERR_PROTOCOL},
		{"receive maximum 0", CMD_CONNECT, [](corvelane_property **l) { corvelane_property_add_int16(l, 33, 0); },
		 CORV_ERR_PROTOCOL},
		{"topic alias maximum 0", CMD_CONNECT,
		 [](corvelane_property **l) { corvelane_property_add_int16(l, 34, 0); }, CORV_ERR_SUCCESS},
		{"maximum packet size 0", CMD_CONNECT,
		 [](corvelane_property **l) { corvelane_property_add_int32(l, 39, 0); }, CORV_ERR_PROTOCOL},
		{"will delay in will", CMD_WILL, [](corvelane_property **l) { corvelane_property_add_int32(l, 24, 5); },
		 CORV_ERR_SUCCESS},
		{"reason string in will", CMD_WILL,
		 [](corvelane_property **l) { corvelane_property_add_string(l, 31, "why"); }, CORV_ERR_PROTOCOL},
		{"response topic valid", CMD_PUBLISH,
		 [](corvelane_property **l) { corvelane_property_add_string(l, 8, "reply/to"); }, CORV_ERR_SUCCESS},
		{"response topic with wildcard", CMD_PUBLISH,
		 [](corvelane_property **l) { corvelane_property_add_string(l, 8, "reply/+"); }, CORV_ERR_PROTOCOL},
		{"response topic empty", CMD_WILL, [](corvelane_property **l) { corvelane_property_add_string(l, 8, ""); },
		 CORV_ERR_PROTOCOL},
		// Value checks come before placement: a bad value in the wrong packet reports the value.
		{"bad value in wrong packet", CMD_PUBLISH,
		 [](corvelane_property **l) { corvelane_property_add_byte(l, 36, 5); }, CORV_ERR_PROTOCOL},
		// The first offending node decides: placement before a later duplicate.
		{"duplicate found before a later misplaced node", CMD_PUBLISH,
		 [](corvelane_property **l) {
			 // The first node is valid in itself, but its duplicate is found further along the
			 // list before the second node, which is misplaced in PUBLISH, gets its turn.
			 corvelane_property_add_int32(l, 2, 1);
			 corvelane_property_add_int32(l, 17, 1);
			 corvelane_property_add_int32(l, 2, 1);
		 },
		 CORV_ERR_DUPLICATE_PROPERTY},
		{"misplaced first", CMD_PUBLISH,
		 [](corvelane_property **l) {
			 // The same three nodes in another order give another error: the misplaced one now
			 // comes first and is reported before the duplicates are compared.
			 corvelane_property_add_int32(l, 17, 1);
			 corvelane_property_add_int32(l, 2, 1);
			 corvelane_property_add_int32(l, 2, 1);
		 },
		 CORV_ERR_PROTOCOL},
	};
	for (const auto &c : cases) {
		PropList list;
		c.build(&list);
		// For the first row the list converts to a null pointer, which counts as valid.
		EXPECT_EQ(corvelane_property_check_all(c.command, list), c.want) << c.what;
	}
}
