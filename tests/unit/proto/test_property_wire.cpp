/* Property blocks: reading with per-packet validation, and writing. */
#include "property_common.h"
#include "proto_test_support.h"

using PropertyWireTest = ProtoTest;

// Runs property__read_all over one raw property block per row and compares the return code and the
// number of nodes. Rows differ in command as well as bytes, because whether an identifier is
// accepted depends on the packet that carries it: the will delay is accepted in a will, while a
// topic alias is refused in a connect.
TEST_F(PropertyWireTest, ReadBlocks)
{
	struct Case {
		const char *name;
		int command;
		Bytes block;
		int rc;
		size_t count; /* nodes on success */
	};
	// The first byte of a block is its length, counting only the bytes after it. In the message
	// expiry row, 0x05 covers identifier 0x02 and the four value bytes 00 00 0E 10. Shortening the
	// length to 0x03 makes the property run past its block, and dropping the last two bytes makes
	// it run past the body; both are malformed. A well-formed property with a bad value or in the
	// wrong packet gives the protocol error instead.
	const Case cases[] = {
		{"empty", CMD_PUBLISH, {0x00}, 0, 0},
		{"message expiry", CMD_PUBLISH, {0x05, 0x02, 0x00, 0x00, 0x0E, 0x10}, 0, 1},
		{"payload format above 1", CMD_PUBLISH, {0x02, 0x01, 0x05}, CORV_ERR_PROTOCOL, 0},
		{"not valid in publish", CMD_PUBLISH, {0x02, 0x2A, 0x01}, CORV_ERR_PROTOCOL, 0},
		{"unknown identifier", CMD_PUBLISH, {0x02, 0x7F, 0x00}, CORV_ERR_MALFORMED_PACKET, 0},
		{"property past block length", CMD_PUBLISH, {0x03, 0x02, 0x00, 0x00, 0x0E, 0x10}, CORV_ERR_MALFORMED_PACKET, 0},
		{"property past body", CMD_PUBLISH, {0x05, 0x02, 0x00, 0x00}, CORV_ERR_MALFORMED_PACKET, 0},
		{"block length past body", CMD_PUBLISH, {0x0A, 0x01, 0x00}, CORV_ERR_MALFORMED_PACKET, 0},
		{"bad block length", CMD_PUBLISH, {0x80, 0x00}, CORV_ERR_MALFORMED_PACKET, 0},
		{"two content types", CMD_PUBLISH, {0x08, 0x03, 0x00, 0x01, 'a', 0x03, 0x00, 0x01, 'b'},
		 CORV_ERR_DUPLICATE_PROPERTY, 0},
		{"two user properties", CMD_PUBLISH,
		 {0x0E, 0x26, 0x00, 0x01, 'a', 0x00, 0x01, '1', 0x26, 0x00, 0x01, 'b', 0x00, 0x01, '2'}, 0, 2},
		{"bad utf8 in user property value", CMD_PUBLISH, {0x07, 0x26, 0x00, 0x01, 'a', 0x00, 0x01, 0x01},
		 CORV_ERR_MALFORMED_UTF8, 0},
		{"bad utf8 in string", CMD_PUBLISH, {0x04, 0x03, 0x00, 0x01, 0xFF}, CORV_ERR_MALFORMED_UTF8, 0},
		{"correlation data is binary", CMD_PUBLISH, {0x05, 0x09, 0x00, 0x02, 0x00, 0xFF}, 0, 1},
		{"subscription identifier varint", CMD_SUBSCRIBE, {0x03, 0x0B, 0x80, 0x01}, 0, 1},
		{"will delay in will", CMD_WILL, {0x05, 0x18, 0x00, 0x00, 0x00, 0x0A}, 0, 1},
		{"topic alias in connect", CMD_CONNECT, {0x03, 0x23, 0x00, 0x01}, CORV_ERR_PROTOCOL, 0},
		{"topic alias 0", CMD_PUBLISH, {0x03, 0x23, 0x00, 0x00}, CORV_ERR_PROTOCOL, 0},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Bytes body = c.block;
		corvelane__packet_in in = packet_over(body);
		// Starts as a non-null junk pointer so that the null check after a failure shows
		// property__read_all cleared it. The empty block needs this too, since the counting loop
		// would otherwise follow the junk address.
		corvelane_property *props = (corvelane_property *)0x1;
		// Fatal on a mismatch, because the loop and the free below rely on props having been set
		// by the call.
		ASSERT_EQ(property__read_all(c.command, &in, &props), c.rc);
		size_t n = 0;
		for(const corvelane_property *p = props; p; p = p->next) n++;
		EXPECT_EQ(n, c.count);
		if(c.rc) {
			EXPECT_EQ(props, nullptr);
		}
		corvelane_property_free_all(&props);
	}
}

// Checks the decoded contents, where the table test above looks only at codes and counts.
TEST_F(PropertyWireTest, ReadValuesAndOrder)
{
	Bytes body{0x05, 0x02, 0x00, 0x00, 0x0E, 0x10};
	corvelane__packet_in in = packet_over(body);
	corvelane_property *props = nullptr;
	ASSERT_EQ(property__read_all(CMD_PUBLISH, &in, &props), 0);
	uint32_t expiry = 0;
	EXPECT_NE(corvelane_property_read_int32(props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &expiry, false), nullptr);
	// Big-endian 00 00 0E 10 is 14 * 256 + 16 = 3600.
	EXPECT_EQ(expiry, 3600u);
	// The length byte and the five property bytes are all consumed, so a caller can go on reading
	// at in.pos, here 6.
	EXPECT_EQ(in.pos, body.size());
	corvelane_property_free_all(&props);

	Bytes pairs{0x0E, 0x26, 0x00, 0x01, 'a', 0x00, 0x01, '1', 0x26, 0x00, 0x01, 'b', 0x00, 0x01, '2'};
	in = packet_over(pairs);
	ASSERT_EQ(property__read_all(CMD_PUBLISH, &in, &props), 0);
	// Both nodes are asserted before they are dereferenced. Wire order must survive in the list:
	// a=1 first, then b=2.
	ASSERT_NE(props, nullptr);
	ASSERT_NE(props->next, nullptr);
	EXPECT_STREQ(props->name.v, "a");
	EXPECT_STREQ(props->value.s.v, "1");
	EXPECT_STREQ(props->next->name.v, "b");
	EXPECT_STREQ(props->next->value.s.v, "2");
	corvelane_property_free_all(&props);
}

// Writes a list with its length prefix, compares the bytes, then parses them again as a publish
// block.
TEST_F(PropertyWireTest, WriteWithLength)
{
	corvelane_property *props = nullptr;
	ASSERT_EQ(corvelane_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "k", "v"), 0);
	ASSERT_EQ(corvelane_property_add_int16(&props, MQTT_PROP_TOPIC_ALIAS, 1), 0);

	corvelane__packet *p = nullptr;
	// The size used here has to include the length prefix. The user property takes 1 + 2 + 1 + 2 +
	// 1 = 7 bytes and the alias 1 + 2 = 3, so the prefix is 0x0A and the total is 11 bytes.
	ASSERT_EQ(packet__alloc(&p, 0x30, corvelane_property_get_remaining_length(props)), 0);
	ASSERT_EQ(property__write_all(p, props, true), 0);
	// Position and length meeting exactly means the size calculation and the writer agree; a
	// difference would leave unwritten bytes at the end or overrun the packet.
	EXPECT_EQ(p->pos, p->packet_length);
	// The written properties start 18 bytes into the payload buffer, so the slice to packet_length
	// holds them alone.
	Bytes body(p->payload + 18, p->payload + p->packet_length);
	EXPECT_EQ(body, (Bytes{0x0A, 0x26, 0x00, 0x01, 0x6B, 0x00, 0x01, 0x76, 0x23, 0x00, 0x01}));

	/* Reading it back gives the same list. */
	corvelane__packet_in in = packet_over(body);
	corvelane_property *back = nullptr;
	ASSERT_EQ(property__read_all(CMD_PUBLISH, &in, &back), 0);
	uint16_t alias = 0;
	EXPECT_NE(corvelane_property_read_int16(back, MQTT_PROP_TOPIC_ALIAS, &alias, false), nullptr);
	EXPECT_EQ(alias, 1);
	// The parsed list is separate from the one that was written, so each is freed on its own.
	corvelane_property_free_all(&back);
	packet__free(p);
	corvelane_property_free_all(&props);
}

// Covers byte, int32, varint, binary and string values. The string pair and int16 are written in
// the test above.
TEST_F(PropertyWireTest, WriteEveryTypeWithoutLength)
{
	corvelane_property *props = nullptr;
	ASSERT_EQ(corvelane_property_add_byte(&props, MQTT_PROP_PAYLOAD_FORMAT_INDICATOR, 1), 0);
	ASSERT_EQ(corvelane_property_add_int32(&props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, 0x01020304), 0);
	// 200 needs two varint bytes: the low seven bits, 72, with the continuation bit give 0xC8, and
	// the remaining 1 follows as 0x01.
	ASSERT_EQ(corvelane_property_add_varint(&props, MQTT_PROP_SUBSCRIPTION_IDENTIFIER, 200), 0);
	const uint8_t data[] = {0x00, 0xFF};
	ASSERT_EQ(corvelane_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, data, 2), 0);
	ASSERT_EQ(corvelane_property_add_string(&props, MQTT_PROP_CONTENT_TYPE, "t"), 0);

	corvelane__packet *p = nullptr;
	// With no prefix to write, the packet is sized from the properties alone: 2 + 5 + 3 + 5 + 4 =
	// 19 bytes.
	ASSERT_EQ(packet__alloc(&p, 0x30, corvelane_property_get_length_all(props)), 0);
	ASSERT_EQ(property__write_all(p, props, false), 0);
	EXPECT_EQ(p->pos, p->packet_length);
	Bytes body(p->payload + 18, p->payload + p->packet_length);
	EXPECT_EQ(body, (Bytes{0x01, 0x01, 0x02, 0x01, 0x02, 0x03, 0x04, 0x0B, 0xC8, 0x01, 0x09, 0x00, 0x02, 0x00, 0xFF,
						   0x03, 0x00, 0x01, 't'}));
	packet__free(p);
	corvelane_property_free_all(&props);
}

TEST_F(PropertyWireTest, WriteRefusesUnknownTypeAndHugeVarint)
{
	// Built by hand on the stack with a valid identifier, so the type is the only thing to object
	// to. Zero initialisation leaves next null, which makes it a list of one, and it must not be
	// passed to corvelane_property_free_all.
	mqtt5__property bad{};
	bad.identifier = MQTT_PROP_CONTENT_TYPE;
	bad.property_type = 9;
	corvelane__packet *p = nullptr;
	// 16 bytes is more room than either property needs, so a refusal cannot come from lack of
	// space.
	ASSERT_EQ(packet__alloc(&p, 0x30, 16), 0);
	EXPECT_EQ(property__write_all(p, &bad, false), CORV_ERR_INVAL);

	mqtt5__property huge{};
	huge.identifier = MQTT_PROP_SUBSCRIPTION_IDENTIFIER;
	huge.property_type = MQTT_PROP_TYPE_VARINT;
	// One more than 268435455, the largest value that four varint bytes of seven bits each can
	// hold.
	huge.value.varint = 268435456u;
	EXPECT_EQ(property__write_all(p, &huge, false), CORV_ERR_MALFORMED_PACKET);
	packet__free(p);
}
