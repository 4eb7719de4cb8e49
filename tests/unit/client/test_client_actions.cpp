/* Publish, subscribe and unsubscribe argument rules and what goes on the wire. */
#include <string>

#include "client_test_support.h"

namespace {

// One row of the refusal table. The row's protocol and server_max_qos are written into the client
// before the call, the other inputs are passed as arguments, and expected is the return code.
struct PublishCase {
	const char *name;
	int protocol;
	const char *topic;
	// Only the claimed length: the data passed with it is the one-byte "x" in every row, so an
	// oversized length has to be refused before the payload is read.
	int payloadlen;
	int qos;
	bool with_props;
	uint8_t server_max_qos;
	int expected;
};

} // namespace

TEST_F(ClientFixture, PublishRefusals)
{
	// Each row breaks one rule and keeps the rest valid, so the code names the rule that fired.
	// 268435456 is one more than the largest remaining length MQTT can encode, and \xc3 opens a
	// two-byte UTF-8 sequence that the string then ends.
	const PublishCase cases[] = {
		{"qos 3", 4, "a/b", 1, 3, false, 2, CORV_ERR_INVAL},
		{"qos -1", 5, "a/b", 1, -1, false, 2, CORV_ERR_INVAL},
		{"v311 with properties", 4, "a/b", 1, 0, true, 2, CORV_ERR_NOT_SUPPORTED},
		{"v311 qos above server maximum", 4, "a/b", 1, 2, false, 1, CORV_ERR_QOS_NOT_SUPPORTED},
		{"v5 qos above server maximum", 5, "a/b", 1, 2, false, 1, CORV_ERR_QOS_NOT_SUPPORTED},
		{"wildcard +", 4, "a/+", 1, 0, false, 2, CORV_ERR_INVAL},
		{"wildcard #", 5, "a/#", 1, 1, false, 2, CORV_ERR_INVAL},
		{"empty topic v311", 4, "", 1, 0, false, 2, CORV_ERR_INVAL},
		{"empty topic v5 without alias", 5, "", 1, 0, false, 2, CORV_ERR_INVAL},
		{"null topic", 4, nullptr, 1, 0, false, 2, CORV_ERR_INVAL},
		{"payload too large", 4, "a/b", 268435456, 0, false, 2, CORV_ERR_PAYLOAD_SIZE},
		{"invalid utf-8", 4, "a/\xc3", 1, 0, false, 2, CORV_ERR_MALFORMED_UTF8},
	};
	// One connection serves the whole table. It comes before the loop because attach() sets the
	// protocol too and would overwrite the row's value.
	attach();
	for(const auto &tc : cases) {
		SCOPED_TRACE(tc.name);
		c->protocol = tc.protocol;
		c->server_max_qos = tc.server_max_qos;
		corvelane_property *props = nullptr;
		if(tc.with_props) corvelane_property_add_string(&props, MQTT_PROP_CONTENT_TYPE, "text/plain");
		uint16_t mid_before = c->last_mid;
		EXPECT_EQ(corvelane_publish_v5(c, nullptr, tc.topic, tc.payloadlen, "x", tc.qos, false, props), tc.expected);
		EXPECT_EQ(c->last_mid, mid_before) << "a refused publish must not use an identifier";
		corvelane_property_free_all(&props);
	}
	// Checked once after the loop, since sent() waits for 50 ms of silence before it returns.
	EXPECT_EQ(c->msgs_out.count, 0);
	EXPECT_TRUE(sent().empty());
}

TEST_F(ClientFixture, Qos0PublishAdvancesIdentifierAndRetainNeedsServerSupport)
{
	attach();
	// A server without retain support does not make the first publish fail; the flag is dropped
	// and the header is 0x30, not 0x31.
	c->retain_available = false;
	int mid1 = 0, mid2 = 0;
	ASSERT_EQ(corvelane_publish(c, &mid1, "t", 2, "hi", 0, true), 0);
	ASSERT_EQ(corvelane_publish(c, &mid2, "t", 2, "hi", 0, false), 0);
	// A QoS 0 packet carries no identifier on the wire, yet each accepted publish still uses one
	// up and reports it.
	EXPECT_EQ(mid2, mid1 + 1);
	Bytes expected = {0x30, 5, 0, 1, 't', 'h', 'i'}; /* retain bit off */
	expected.insert(expected.end(), expected.begin(), expected.end());
	EXPECT_EQ(sent(), expected);
}

TEST_F(ClientFixture, V5PublishWithTopicAliasAndNoTopic)
{
	attach(PROTOCOL_VERSION_v5);
	corvelane_property *props = nullptr;
	corvelane_property_add_int16(&props, MQTT_PROP_TOPIC_ALIAS, 4);
	int mid = 0;
	ASSERT_EQ(corvelane_publish_v5(c, &mid, "", 1, "p", 1, false, props), 0);
	corvelane_property_free_all(&props);
	ASSERT_NE(c->msgs_out.inflight, nullptr);
	// The empty topic is stored as a null pointer, although it goes out as a zero-length string.
	EXPECT_EQ(c->msgs_out.inflight->msg.topic, nullptr);
	/* PUBLISH q1: empty topic, mid, properties {35: 4}, payload. */
	Bytes expected = {0x32, 9, 0, 0, 0, (uint8_t)mid, 3, 35, 0, 4, 'p'};
	// The length 9 is 2 for the empty topic, 2 for the identifier, 1 for the property length, 3
	// for the alias and 1 for the payload.
	EXPECT_EQ(sent(), expected);
}

TEST_F(ClientFixture, SubscribeRules)
{
	char *one[] = {(char *)"a/#"};
	char *with_empty[] = {(char *)"a", (char *)""};
	// Must run before attach(), while the client still has no socket.
	EXPECT_EQ(corvelane_subscribe(c, nullptr, "a/b", 0), CORV_ERR_NO_CONN);
	attach();
	EXPECT_EQ(corvelane_subscribe_multiple(c, nullptr, 0, one, 0, 0, nullptr), CORV_ERR_INVAL);
	// One empty filter refuses the whole call, even though "a" is valid.
	EXPECT_EQ(corvelane_subscribe_multiple(c, nullptr, 2, with_empty, 0, 0, nullptr), CORV_ERR_INVAL);
	// In the MQTT 5 options byte, 0x30 is retain handling 3, which is not a defined value, and
	// 0x40 is a reserved bit.
	EXPECT_EQ(corvelane_subscribe_v5(c, nullptr, "a/b", 0, 0x30, nullptr), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_subscribe_v5(c, nullptr, "a/b", 0, 0x40, nullptr), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_subscribe(c, nullptr, "a/#/b", 0), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_subscribe(c, nullptr, "a/b", 3), CORV_ERR_INVAL);
	corvelane_property *props = nullptr;
	corvelane_property_add_varint(&props, MQTT_PROP_SUBSCRIPTION_IDENTIFIER, 1);
	// The connection is still v3.1.1, which has no properties, so both calls refuse the same list.
	EXPECT_EQ(corvelane_subscribe_v5(c, nullptr, "a/b", 0, 0, props), CORV_ERR_NOT_SUPPORTED);
	EXPECT_EQ(corvelane_unsubscribe_v5(c, nullptr, "a/b", props), CORV_ERR_NOT_SUPPORTED);
	corvelane_property_free_all(&props);
	EXPECT_EQ(corvelane_unsubscribe_multiple(c, nullptr, 0, one, nullptr), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_unsubscribe(c, nullptr, ""), CORV_ERR_INVAL);
	EXPECT_TRUE(sent().empty());
}

TEST_F(ClientFixture, NoLocalIsSentForV5Only)
{
	for(int protocol : {PROTOCOL_VERSION_v311, PROTOCOL_VERSION_v5}) {
		SCOPED_TRACE(protocol);
		attach(protocol);
		int mid = 0;
		ASSERT_EQ(corvelane_subscribe_v5(c, &mid, "t", 1, MQTT_SUB_OPT_NO_LOCAL, nullptr), 0);
		Bytes out = sent();
		ASSERT_FALSE(out.empty());
		// The options byte ends a SUBSCRIBE with one filter: QoS 1 plus the no-local bit 0x04
		// gives 0x05, and v3.1.1 sends the QoS alone.
		EXPECT_EQ(out.back(), protocol == PROTOCOL_VERSION_v5 ? 0x05 : 0x01);
		// The next attach() overwrites both descriptors, so both ends are closed first. Setting
		// peer to -1 keeps TearDown() from closing it again.
		close(peer);
		peer = -1;
		net__socket_close(c);
	}
}

TEST_F(ClientFixture, ServerMaximumPacketSizeRefusesLargePublish)
{
	attach(PROTOCOL_VERSION_v5);
	c->server_max_packet_size = 20;
	std::string payload(30, 'x');
	// With 30 bytes of payload the packet takes 36 bytes: 2 of header, 3 of topic, 1 of property
	// length and the payload. The 5-byte payload below makes 11, which fits in 20.
	EXPECT_EQ(corvelane_publish(c, nullptr, "t", (int)payload.size(), payload.data(), 0, false),
			  CORV_ERR_OVERSIZE_PACKET);
	EXPECT_EQ(corvelane_publish(c, nullptr, "t", 5, "small", 0, false), 0);
}

TEST_F(ClientFixture, ExtAuthContinue)
{
	attach(PROTOCOL_VERSION_v311);
	EXPECT_EQ(corvelane_ext_auth_continue(c, "M", 0, nullptr, nullptr), CORV_ERR_PROTOCOL);
	c->protocol = PROTOCOL_VERSION_v5;
	EXPECT_EQ(corvelane_ext_auth_continue(c, nullptr, 0, nullptr, nullptr), CORV_ERR_PROTOCOL);
	/* Data with length 0: only the method goes out. */
	ASSERT_EQ(corvelane_ext_auth_continue(c, "M", 0, "ignored", nullptr), 0);
	Bytes expected = {0xF0, 6, 0x18, 4, 21, 0, 1, 'M'};
	EXPECT_EQ(sent(), expected);
	ASSERT_EQ(corvelane_ext_auth_continue(c, "M", 2, "ab", nullptr), 0);
	// Property length 9 is 4 for the method (id 21) and 5 for the data (id 22). Adding the reason
	// code and the length byte itself gives 11.
	Bytes with_data = {0xF0, 11, 0x18, 9, 21, 0, 1, 'M', 22, 0, 2, 'a', 'b'};
	EXPECT_EQ(sent(), with_data);
}
