/* Packet builders: the exact bytes each one writes per protocol version, and their side effects
 * (quotas, ping time, topic aliases, identifiers). */
#include <cstring>
#include <functional>
#include <string>

#include "proto_test_support.h"
#include "send_corv.h"

namespace {

// Gives tests that follow one connection through several sends a shared conn. The table tests
// create a TestConn per row instead, so quotas, aliases and identifiers from one row cannot affect
// the next.
class SendTest : public ProtoTest {
protected:
	TestConn conn;
	corvelane *ctx() { return conn.ctx; }
};

// Adds neither a length prefix nor a terminator; expected packets spell out the two length bytes
// themselves.
Bytes str_bytes(const std::string &s)
{
	return Bytes(s.begin(), s.end());
}

Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for(const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
	return out;
}

/* A property list with one reason string "r". */
corvelane_property *reason_string_props()
{
	corvelane_property *props = nullptr;
	// Aborts rather than using ASSERT_EQ, because fatal gtest assertions only work in functions
	// returning void. The caller owns the returned list.
	if(corvelane_property_add_string(&props, MQTT_PROP_REASON_STRING, "r")) abort();
	return props;
}

} // namespace

// Each row names a builder call and the complete packet expected on the socket, fixed header
// included.
TEST_F(SendTest, AcknowledgementBytesPerVersion)
{
	corvelane_property *props = reason_string_props();
	// Length 4, identifier 0x1F, string length 00 01, then the character.
	const Bytes props_block{0x04, 0x1F, 0x00, 0x01, 'r'};
	struct Case {
		const char *name;
		int protocol;
		std::function<int(corvelane *)> build;
		Bytes want;
	};
	// On v5 the reason byte is left out when it is 0 and there are no properties, but has to
	// appear before a property block even when it is 0. So a puback is 2 bytes of identifier, or 2
	// + 1 + 5 = 8 with props. Older versions carry neither, whatever the caller passes. In the dup
	// row, CMD_PUBREL | 2 is 0x62 and the dup bit 0x08 makes it 0x6A.
	const Case cases[] = {
		{"puback v5 success", 5, [](corvelane *c) { return send__puback(c, 5, 0, nullptr); }, {0x40, 0x02, 0x00, 0x05}},
		{"puback v5 reason", 5, [](corvelane *c) { return send__puback(c, 5, 0x10, nullptr); },
		 {0x40, 0x03, 0x00, 0x05, 0x10}},
		{"puback v5 properties", 5, [props](corvelane *c) { return send__puback(c, 5, 0, props); },
		 cat({{0x40, 0x08, 0x00, 0x05, 0x00}, props_block})},
		{"puback v311 drops reason", 4, [props](corvelane *c) { return send__puback(c, 5, 0x10, props); },
		 {0x40, 0x02, 0x00, 0x05}},
		{"pubrec v5 reason", 5, [](corvelane *c) { return send__pubrec(c, 0x1234, 0x87, nullptr); },
		 {0x50, 0x03, 0x12, 0x34, 0x87}},
		{"pubrec v311", 4, [](corvelane *c) { return send__pubrec(c, 0x1234, 0x87, nullptr); },
		 {0x50, 0x02, 0x12, 0x34}},
		{"pubrel v5", 5, [](corvelane *c) { return send__pubrel(c, 7, nullptr); }, {0x62, 0x02, 0x00, 0x07}},
		{"pubrel v5 properties", 5, [props](corvelane *c) { return send__pubrel(c, 7, props); },
		 cat({{0x62, 0x08, 0x00, 0x07, 0x00}, props_block})},
		{"pubrel v31", 3, [](corvelane *c) { return send__pubrel(c, 7, nullptr); }, {0x62, 0x02, 0x00, 0x07}},
		{"pubcomp v311", 4, [](corvelane *c) { return send__pubcomp(c, 0xFFFF, nullptr); }, {0x70, 0x02, 0xFF, 0xFF}},
		{"command with mid dup", 4, [](corvelane *c) { return send__command_with_mid(c, CMD_PUBREL | 2, 9, true, 0, nullptr); },
		 {0x6A, 0x02, 0x00, 0x09}},
		{"pingreq", 4, [](corvelane *c) { return send__pingreq(c); }, {0xC0, 0x00}},
		{"pingresp", 5, [](corvelane *c) { return send__pingresp(c); }, {0xD0, 0x00}},
		{"disconnect v311 ignores reason", 4, [](corvelane *c) { return send__disconnect(c, 0x8E, nullptr); },
		 {0xE0, 0x00}},
		{"disconnect v5 success", 5, [](corvelane *c) { return send__disconnect(c, 0, nullptr); }, {0xE0, 0x00}},
		{"disconnect v5 reason", 5, [](corvelane *c) { return send__disconnect(c, 0x8E, nullptr); },
		 {0xE0, 0x01, 0x8E}},
		{"disconnect v5 properties", 5, [props](corvelane *c) { return send__disconnect(c, 0, props); },
		 cat({{0xE0, 0x06, 0x00}, props_block})},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestConn t;
		t.ctx->protocol = c.protocol;
		ASSERT_EQ(c.build(t.ctx), CORV_ERR_SUCCESS);
		EXPECT_EQ(t.received(), c.want);
	}
	// Several rows captured this same pointer and the builders leave it with the caller, so it can
	// only be freed after the loop.
	corvelane_property_free_all(&props);
}

// A receive slot is held from an incoming message until its exchange is over. Checks which
// outgoing acknowledgements give it back.
TEST_F(SendTest, ReceiveQuotaReturnedWhereTheFlowEnds)
{
	struct Case {
		const char *name;
		int protocol;
		std::function<int(corvelane *)> build;
		int quota_after; /* starting from 5 of 10 */
	};
	// Puback and pubcomp finish their exchanges, so 5 becomes 6. A pubrec normally leads on to
	// pubrel and keeps the slot, but with reason 0x80 on v5 it ends the exchange. On v3.1.1 the
	// reason is not sent, the peer still continues, and the quota stays at 5.
	const Case cases[] = {
		{"puback", 5, [](corvelane *c) { return send__puback(c, 1, 0, nullptr); }, 6},
		{"pubcomp", 4, [](corvelane *c) { return send__pubcomp(c, 1, nullptr); }, 6},
		{"pubrec success", 5, [](corvelane *c) { return send__pubrec(c, 1, 0, nullptr); }, 5},
		{"pubrec refused v5", 5, [](corvelane *c) { return send__pubrec(c, 1, 0x80, nullptr); }, 6},
		{"pubrec refused v311", 4, [](corvelane *c) { return send__pubrec(c, 1, 0x80, nullptr); }, 5},
		{"pubrel", 5, [](corvelane *c) { return send__pubrel(c, 1, nullptr); }, 5},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestConn t;
		t.ctx->protocol = c.protocol;
		// Starting at 5 with a maximum of 10 leaves room for the count to rise, so an unchanged
		// value means no slot was returned rather than a clipped increment.
		t.ctx->msgs_in.inflight_maximum = 10;
		t.ctx->msgs_in.inflight_quota = 5;
		ASSERT_EQ(c.build(t.ctx), CORV_ERR_SUCCESS);
		EXPECT_EQ(t.ctx->msgs_in.inflight_quota, c.quota_after);
	}
}

TEST_F(SendTest, PingreqRecordsPingTime)
{
	// Cleared first, so a non-zero value afterwards can only come from the send.
	ctx()->ping_sent = 0;
	ASSERT_EQ(send__pingreq(ctx()), CORV_ERR_SUCCESS);
	EXPECT_NE(ctx()->ping_sent, 0);
}

TEST_F(SendTest, ClosedSocketIsReported)
{
	close(ctx()->sock);
	// The descriptor number is dropped along with the socket, since a closed number may be handed
	// out again by the system.
	ctx()->sock = -1;
	EXPECT_EQ(send__publish(ctx(), 1, "a", 0, nullptr, 1, false, false, 0, nullptr, 0), CORV_ERR_NO_CONN);
	/* Other builders queue and report the failed write. */
	EXPECT_EQ(send__puback(ctx(), 1, 0, nullptr), CORV_ERR_NO_CONN);
}

// Covers the publish layout: topic, identifier for QoS 1 and 2, property block on v5, then
// payload.
TEST_F(SendTest, PublishBytesPerVersion)
{
	corvelane_property *props = nullptr;
	ASSERT_EQ(corvelane_property_add_byte(&props, MQTT_PROP_PAYLOAD_FORMAT_INDICATOR, 1), 0);
	struct Case {
		const char *name;
		int protocol;
		uint16_t mid;
		uint8_t qos;
		bool retain, dup;
		uint32_t subscription_id;
		const corvelane_property *props;
		uint32_t expiry;
		Bytes want;
	};
	const Bytes topic = cat({{0x00, 0x03}, str_bytes("a/b")});
	const Bytes payload = str_bytes("hi");
	// In the first byte, dup adds 0x08, QoS is shifted left by one and retain adds 0x01, so QoS 2
	// with both flags is 0x30 + 8 + 4 + 1 = 0x3D. The v5 expiry row has 5 topic bytes, 6 property
	// bytes and 2 payload bytes, which makes 0x0D. In the combined row the property block holds 2
	// + 5 + 3 = 10 bytes, and subscription id 300 is the varint AC 02 (44 with the continuation
	// bit, then 2 * 128).
	const Case cases[] = {
		{"v311 qos0 carries no mid", 4, 9, 0, false, false, 0, nullptr, 0, cat({{0x30, 0x07}, topic, payload})},
		{"v311 qos1", 4, 9, 1, false, false, 0, nullptr, 0, cat({{0x32, 0x09}, topic, {0x00, 0x09}, payload})},
		{"v311 qos2 retain dup", 4, 9, 2, true, true, 0, nullptr, 0, cat({{0x3D, 0x09}, topic, {0x00, 0x09}, payload})},
		{"v5 no properties", 5, 9, 1, false, false, 0, nullptr, 0, cat({{0x32, 0x0A}, topic, {0x00, 0x09, 0x00}, payload})},
		{"v5 expiry 0 not sent", 5, 1, 0, false, false, 0, nullptr, 0, cat({{0x30, 0x08}, topic, {0x00}, payload})},
		{"v5 expiry max not sent", 5, 1, 0, false, false, 0, nullptr, UINT32_MAX, cat({{0x30, 0x08}, topic, {0x00}, payload})},
		{"v5 expiry", 5, 1, 0, false, false, 0, nullptr, 3600,
		 cat({{0x30, 0x0D}, topic, {0x05, 0x02, 0x00, 0x00, 0x0E, 0x10}, payload})},
		{"v5 message properties, expiry, subscription id in order", 5, 1, 0, false, false, 300, props, 10,
		 cat({{0x30, 0x12}, topic, {0x0A, 0x01, 0x01, 0x02, 0x00, 0x00, 0x00, 0x0A, 0x0B, 0xAC, 0x02}, payload})},
		{"v311 ignores properties", 4, 1, 0, false, false, 7, props, 10, cat({{0x30, 0x07}, topic, payload})},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestConn t;
		t.ctx->protocol = c.protocol;
		ASSERT_EQ(send__publish(t.ctx, c.mid, "a/b", 2, "hi", c.qos, c.retain, c.dup, c.subscription_id, c.props, c.expiry),
				  CORV_ERR_SUCCESS);
		EXPECT_EQ(t.received(), c.want);
	}
	// Freed once here, as the rows only borrow the list.
	corvelane_property_free_all(&props);
}

TEST_F(SendTest, PublishEmptyPayloadAndEmptyTopic)
{
	// Calls send__real_publish directly with an explicit topic. An empty topic is still written as
	// a zero length, which is the form a publish takes when an alias stands in for the topic.
	ASSERT_EQ(send__real_publish(ctx(), 0, "t", 0, nullptr, 0, false, false, 0, nullptr, 0), 0);
	EXPECT_EQ(conn.received(), Bytes({0x30, 0x03, 0x00, 0x01, 't'}));
	// The earlier received() call has already taken the first packet, so the next comparison sees
	// only this one.
	ASSERT_EQ(send__real_publish(ctx(), 0, "", 1, "x", 0, false, false, 0, nullptr, 0), 0);
	EXPECT_EQ(conn.received(), Bytes({0x30, 0x03, 0x00, 0x00, 'x'}));
}

// The steps share one connection and must stay in this order, since each expects the aliases
// recorded by those before it.
TEST_F(SendTest, TopicAliasesAssignedThenReused)
{
	ctx()->protocol = 5;
	// The peer accepts two aliases, so the third distinct topic has to go out in full with an
	// empty property block.
	ctx()->alias_max_broker = 2;
	const Bytes alias1{0x03, 0x23, 0x00, 0x01};
	const Bytes alias2{0x03, 0x23, 0x00, 0x02};
	struct Step {
		const char *topic;
		Bytes want;
	};
	// A new alias costs 2 + 1 topic bytes, 4 property bytes and 1 payload byte, 8 in all. Reusing
	// it drops the topic character, giving 7. Reaching the limit does not evict anything, as the
	// last step still finds "b" under alias 2.
	const Step steps[] = {
		{"a", cat({{0x30, 0x08, 0x00, 0x01, 'a'}, alias1, {'p'}})},   /* new alias, topic sent */
		{"a", cat({{0x30, 0x07, 0x00, 0x00}, alias1, {'p'}})},        /* known alias, topic empty */
		{"b", cat({{0x30, 0x08, 0x00, 0x01, 'b'}, alias2, {'p'}})},   /* second alias */
		{"c", Bytes({0x30, 0x05, 0x00, 0x01, 'c', 0x00, 'p'})},       /* limit reached: no alias */
		{"b", cat({{0x30, 0x07, 0x00, 0x00}, alias2, {'p'}})},
	};
	for(const Step &s : steps) {
		SCOPED_TRACE(s.topic);
		ASSERT_EQ(send__publish(ctx(), 0, s.topic, 1, "p", 0, false, false, 0, nullptr, 0), 0);
		EXPECT_EQ(conn.received(), s.want);
	}
}

TEST_F(SendTest, NoAliasesWithoutPeerAllowance)
{
	ctx()->protocol = 5;
	ctx()->alias_max_broker = 0;
	// Sends twice because an alias wrongly recorded by the first publish would show up as an empty
	// topic in the second.
	for(int i = 0; i < 2; i++) {
		ASSERT_EQ(send__publish(ctx(), 0, "a", 0, nullptr, 0, false, false, 0, nullptr, 0), 0);
		EXPECT_EQ(conn.received(), Bytes({0x30, 0x04, 0x00, 0x01, 'a', 0x00}));
	}
	EXPECT_EQ(ctx()->out_alias_count, 0);
}

TEST_F(SendTest, OversizePublishIsDroppedWithoutTakingAnAlias)
{
	ctx()->protocol = 5;
	ctx()->alias_max_broker = 5;
	// The 20-byte payload alone is over this limit, while the empty publish further down takes 2 +
	// 9 = 11 bytes and fits.
	ctx()->maximum_packet_size = 12;
	std::string big(20, 'x');
	EXPECT_EQ(send__publish(ctx(), 0, "a/b", (uint32_t)big.size(), big.data(), 0, false, false, 0, nullptr, 0),
			  CORV_ERR_OVERSIZE_PACKET);
	EXPECT_TRUE(conn.received().empty());
	/* The peer never saw the topic, so no alias may have been recorded for it. */
	EXPECT_EQ(ctx()->out_alias_count, 0);
	// Gets alias 1 and carries the full topic, which shows the dropped publish did not use up a
	// number.
	ASSERT_EQ(send__publish(ctx(), 0, "a/b", 0, nullptr, 0, false, false, 0, nullptr, 0), 0);
	EXPECT_EQ(conn.received(), Bytes({0x30, 0x09, 0x00, 0x03, 'a', '/', 'b', 0x03, 0x23, 0x00, 0x01}));
}

// Rows with a non-zero rc expect no bytes at all: a refused connect must not leave part of a
// packet on the socket.
TEST_F(SendTest, ConnectBytesPerVersion)
{
	struct Case {
		const char *name;
		int protocol;
		const char *id;
		const char *username;
		const char *password;
		bool clean;
		int rc;
		Bytes want;
	};
	// The minimal v3.1.1 packet is 6 bytes of protocol name, version, flags, 2 bytes of keepalive
	// and 4 of client id, 14 or 0x0E. In the flags, 0x02 is clean, 0x80 username and 0x40
	// password, so all three give 0xC2. A password without a username is refused on v3.1.1 but
	// allowed on v5, where the flags are just 0x40.
	const Case cases[] = {
		{"v311 minimal", 4, "id", nullptr, nullptr, true, 0,
		 cat({{0x10, 0x0E, 0x00, 0x04}, str_bytes("MQTT"), {0x04, 0x02, 0x00, 0x3C, 0x00, 0x02, 'i', 'd'}})},
		{"v311 no id", 4, nullptr, nullptr, nullptr, false, 0,
		 cat({{0x10, 0x0C, 0x00, 0x04}, str_bytes("MQTT"), {0x04, 0x00, 0x00, 0x3C, 0x00, 0x00}})},
		{"v31", 3, "id", nullptr, nullptr, true, 0,
		 cat({{0x10, 0x10, 0x00, 0x06}, str_bytes("MQIsdp"), {0x03, 0x02, 0x00, 0x3C, 0x00, 0x02, 'i', 'd'}})},
		{"v31 needs a client id", 3, nullptr, nullptr, nullptr, true, CORV_ERR_PROTOCOL, {}},
		{"v311 username and password", 4, "id", "u", "pw", true, 0,
		 cat({{0x10, 0x15, 0x00, 0x04}, str_bytes("MQTT"),
			  {0x04, 0xC2, 0x00, 0x3C, 0x00, 0x02, 'i', 'd', 0x00, 0x01, 'u', 0x00, 0x02, 'p', 'w'}})},
		{"v311 password without username", 4, "id", nullptr, "pw", true, CORV_ERR_INVAL, {}},
		{"v5 announces receive maximum", 5, "id", nullptr, nullptr, true, 0,
		 cat({{0x10, 0x12, 0x00, 0x04}, str_bytes("MQTT"),
			  {0x05, 0x02, 0x00, 0x3C, 0x03, 0x21, 0x00, 0x14, 0x00, 0x02, 'i', 'd'}})},
		{"v5 password without username", 5, "id", nullptr, "pw", false, 0,
		 cat({{0x10, 0x16, 0x00, 0x04}, str_bytes("MQTT"),
			  {0x05, 0x40, 0x00, 0x3C, 0x03, 0x21, 0x00, 0x14, 0x00, 0x02, 'i', 'd', 0x00, 0x02, 'p', 'w'}})},
		{"unknown version", 6, "id", nullptr, nullptr, true, CORV_ERR_INVAL, {}},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestConn t;
		t.ctx->protocol = c.protocol;
		// Becomes the receive maximum in the v5 rows: 20 is sent as property 0x21 with value 00
		// 14.
		t.ctx->msgs_in.inflight_maximum = 20;
		t.ctx->id = c.id ? strdup(c.id) : nullptr;
		t.ctx->username = c.username ? strdup(c.username) : nullptr;
		t.ctx->password = c.password ? strdup(c.password) : nullptr;
		// Not a fatal check, so the strings duplicated above are still freed when a row fails.
		EXPECT_EQ(send__connect(t.ctx, 60, c.clean, nullptr), c.rc);
		EXPECT_EQ(t.received(), c.want);
		if(c.rc == 0) {
			EXPECT_EQ(t.ctx->keepalive, 60);
		}
		free(t.ctx->id);
		free(t.ctx->username);
		free(t.ctx->password);
		// Cleared before t goes out of scope, so nothing that runs then can meet the freed
		// pointers.
		t.ctx->id = t.ctx->username = t.ctx->password = nullptr;
	}
}

TEST_F(SendTest, ConnectWithWillAndGivenReceiveMaximum)
{
	ctx()->protocol = 5;
	ctx()->msgs_in.inflight_maximum = 20;
	corvelane_property *will_props = nullptr;
	ASSERT_EQ(corvelane_property_add_int32(&will_props, MQTT_PROP_WILL_DELAY_INTERVAL, 5), 0);
	// A successful will__set takes over will_props, which is why only props is freed at the end.
	ASSERT_EQ(will__set(ctx(), "w", 1, "x", 1, true, will_props), 0);
	corvelane_property *props = nullptr;
	ASSERT_EQ(corvelane_property_add_int16(&props, MQTT_PROP_RECEIVE_MAXIMUM, 7), 0);

	ASSERT_EQ(send__connect(ctx(), 30, true, props), 0);
	// Flags 0x2E combine will retain 0x20, will QoS 1 as 0x08, will present 0x04 and clean 0x02.
	// The connect properties come before the empty client id, and the will's own block (05 18 00
	// 00 00 05) sits between the id and the will topic. The caller's value 7 is the only receive
	// maximum sent; the local 20 is not added as a second one.
	Bytes want = cat({{0x10, 0x1C, 0x00, 0x04}, str_bytes("MQTT"),
					  {0x05, 0x2E, 0x00, 0x1E, 0x03, 0x21, 0x00, 0x07, 0x00, 0x00, 0x05, 0x18, 0x00, 0x00, 0x00, 0x05,
					   0x00, 0x01, 'w', 0x00, 0x01, 'x'}});
	EXPECT_EQ(conn.received(), want);
	EXPECT_EQ(ctx()->msgs_in.inflight_maximum, 7); /* the caller's receive maximum becomes ours */
	corvelane_property_free_all(&props);
}

TEST_F(SendTest, ConnectRefusesOversizedWillPayload)
{
	ctx()->protocol = 4;
	ASSERT_EQ(will__set(ctx(), "w", 10, "0123456789", 0, false, nullptr), 0);
	ctx()->will->msg.payloadlen = 70000; /* beyond what will__set accepts, as a record may hold */
	EXPECT_EQ(send__connect(ctx(), 30, true, nullptr), CORV_ERR_PAYLOAD_SIZE);
	// Restored so the length again matches the ten bytes the will really holds before anything
	// else uses the record.
	ctx()->will->msg.payloadlen = 10;
	EXPECT_TRUE(conn.received().empty());
}

TEST_F(SendTest, SubscribeAndUnsubscribeBytes)
{
	// Writable arrays, because the builders take non-const char pointers and a string literal does
	// not convert to one.
	char t1[] = "a/b";
	char t2[] = "c";
	char *topics[] = {t1, t2};
	struct Case {
		const char *name;
		int protocol;
		bool subscribe;
		Bytes want;
	};
	// The v3.1.1 subscribe has 2 identifier bytes, then 2 + 3 + 1 and 2 + 1 + 1 for the topics, 12
	// or 0x0C. Unsubscribe has no option byte per topic, which leaves 10. On v5 both grow by one
	// byte, the zero length of an empty property block after the identifier.
	const Case cases[] = {
		{"subscribe v311", 4, true,
		 cat({{0x82, 0x0C, 0x00, 0x01, 0x00, 0x03}, str_bytes("a/b"), {0x25, 0x00, 0x01, 'c', 0x25}})},
		{"subscribe v5", 5, true,
		 cat({{0x82, 0x0D, 0x00, 0x01, 0x00, 0x00, 0x03}, str_bytes("a/b"), {0x25, 0x00, 0x01, 'c', 0x25}})},
		{"unsubscribe v311", 4, false, cat({{0xA2, 0x0A, 0x00, 0x01, 0x00, 0x03}, str_bytes("a/b"), {0x00, 0x01, 'c'}})},
		{"unsubscribe v5", 5, false,
		 cat({{0xA2, 0x0B, 0x00, 0x01, 0x00, 0x00, 0x03}, str_bytes("a/b"), {0x00, 0x01, 'c'}})},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestConn t;
		t.ctx->protocol = c.protocol;
		int mid = 0;
		int rc = c.subscribe ? send__subscribe(t.ctx, &mid, 2, topics, 0x25, nullptr)
							 : send__unsubscribe(t.ctx, &mid, 2, topics, nullptr);
		ASSERT_EQ(rc, 0);
		EXPECT_EQ(mid, 1);
		EXPECT_EQ(t.received(), c.want);
	}
}

TEST_F(SendTest, SubscribeIdentifiersAdvanceAndLongTopicsAreRefused)
{
	char t1[] = "x";
	char *topics[] = {t1};
	int mid = 0;
	// The next identifier would overflow 16 bits. It wraps to 1 and not to 0, and unsubscribe then
	// draws 2 from the same counter.
	ctx()->last_mid = 65535;
	ASSERT_EQ(send__subscribe(ctx(), &mid, 1, topics, 1, nullptr), 0);
	EXPECT_EQ(mid, 1);
	ASSERT_EQ(send__unsubscribe(ctx(), &mid, 1, topics, nullptr), 0);
	EXPECT_EQ(mid, 2);
	// Discards the two packets just sent, so the emptiness check at the end covers only the
	// refused calls.
	conn.received();

	// One byte longer than a two-byte length field can express.
	std::string long_topic(65536, 't');
	char *long_topics[] = {long_topic.data()};
	EXPECT_EQ(send__subscribe(ctx(), &mid, 1, long_topics, 0, nullptr), CORV_ERR_INVAL);
	EXPECT_EQ(send__unsubscribe(ctx(), &mid, 1, long_topics, nullptr), CORV_ERR_INVAL);
	EXPECT_TRUE(conn.received().empty());
}
