/* Packet identifiers, state, quotas, keepalive, hex keys, topic aliases and wills. */
#include <cstring>

#include "proto_test_support.h"

using UtilTest = ProtoTest;

TEST_F(UtilTest, MidWrapsPastZero)
{
	TestConn t;
	EXPECT_EQ(corvelane__mid_generate(t.ctx), 1);
	// Set just below the top of the 16-bit range: 65535 is still handed out, and the call after it
	// skips 0, which is not a valid packet identifier, and returns 1.
	t.ctx->last_mid = 65534;
	EXPECT_EQ(corvelane__mid_generate(t.ctx), 65535);
	EXPECT_EQ(corvelane__mid_generate(t.ctx), 1);
	EXPECT_EQ(t.ctx->last_packet_id, 1); /* the client name of the same field */
}

TEST_F(UtilTest, ClientStateAndDisconnectRequest)
{
	TestConn t;
	// Starts from a state other than the target, so the check below depends on the setter having
	// stored the new value.
	t.ctx->state = corv_cs_disused;
	EXPECT_EQ(corvelane__set_state(t.ctx, corv_cs_active), 0);
	EXPECT_EQ(corvelane__get_state(t.ctx), corv_cs_active); /* the client sets it unconditionally */
	EXPECT_FALSE(corvelane__get_request_disconnect(t.ctx));
	corvelane__set_request_disconnect(t.ctx, true);
	EXPECT_TRUE(corvelane__get_request_disconnect(t.ctx));
}

TEST_F(UtilTest, QuotasStayWithinBounds)
{
	TestConn t;
	t.ctx->msgs_out.inflight_maximum = 20;
	t.ctx->msgs_out.inflight_quota = 20;
	// The quota already equals its maximum, so this increment has to leave it at 20.
	util__increment_send_quota(t.ctx);
	EXPECT_EQ(t.ctx->msgs_out.inflight_quota, 20);
	util__decrement_send_quota(t.ctx);
	EXPECT_EQ(t.ctx->msgs_out.inflight_quota, 19);

	t.ctx->msgs_in.inflight_maximum = 0;
	t.ctx->msgs_in.inflight_quota = 0;
	util__increment_receive_quota(t.ctx);
	EXPECT_EQ(t.ctx->msgs_in.inflight_quota, 0); /* maximum 0 keeps it at 0 */
	// Also tests the lower bound: a decrement at 0 must not go negative.
	util__decrement_receive_quota(t.ctx);
	EXPECT_EQ(t.ctx->msgs_in.inflight_quota, 0);
	// Once the maximum is raised above the quota, the same increment that was ignored before takes
	// effect.
	t.ctx->msgs_in.inflight_maximum = 2;
	util__increment_receive_quota(t.ctx);
	EXPECT_EQ(t.ctx->msgs_in.inflight_quota, 1);
}

// Walks one connection through three stages: not due, due with a ping sent, and ping unanswered.
// Both passes end with a closed socket and a single callback, and differ only in the code
// reported: CORV_ERR_KEEPALIVE, or 0 when a disconnect was already under way.
TEST_F(UtilTest, KeepalivePingsThenCloses)
{
	for(bool asked_to_disconnect : {false, true}) {
		SCOPED_TRACE(asked_to_disconnect);
		// The callback record is global, so without a reset the second pass would also count the
		// callback of the first.
		g_hooks.reset();
		TestConn t;
		time_t now = corvelane_time();
		t.ctx->keepalive = 60;
		t.ctx->state = corv_cs_active;
		t.ctx->last_msg_in = now;
		t.ctx->next_send_due = now + 60;
		EXPECT_EQ(corvelane__check_keepalive(t.ctx), 0);
		EXPECT_TRUE(t.received().empty()); /* not due yet */

		// Exactly one keepalive period of silence is enough to be due. The check then moves both
		// timers forward, and the comparisons use "at least" because the clock may tick between
		// now and the call.
		t.ctx->last_msg_in = now - 60;
		EXPECT_EQ(corvelane__check_keepalive(t.ctx), 0);
		EXPECT_GE(t.ctx->last_msg_in, now);
		EXPECT_GE(t.ctx->next_send_due, now + 60);
		EXPECT_TRUE(net__is_connected(t.ctx));

		/* No answer within the next period. */
		t.ctx->ping_sent = now - 60;
		// With a ping outstanding, another full period of silence closes the connection instead of
		// sending a second ping.
		t.ctx->last_msg_in = now - 60;
		if(asked_to_disconnect) t.ctx->state = corv_cs_disconnecting;
		int expected = asked_to_disconnect ? 0 : CORV_ERR_KEEPALIVE;
		EXPECT_EQ(corvelane__check_keepalive(t.ctx), expected);
		EXPECT_FALSE(net__is_connected(t.ctx));
		ASSERT_EQ(g_hooks.disconnect_callbacks.size(), 1u);
		EXPECT_EQ(g_hooks.disconnect_callbacks[0], expected);
	}
}

TEST_F(UtilTest, KeepaliveOffOrClosedDoesNothing)
{
	TestConn t;
	// Makes the connection look idle since the epoch, so only the disabled keepalive can hold back
	// a ping or a close.
	t.ctx->last_msg_in = 0;
	t.ctx->state = corv_cs_active;
	EXPECT_EQ(corvelane__check_keepalive(t.ctx), 0); /* keepalive 0 */
	EXPECT_TRUE(net__is_connected(t.ctx));
	EXPECT_TRUE(g_hooks.disconnect_callbacks.empty());
}

// The return value is the number of bytes produced, and 0 stands for a refusal.
TEST_F(UtilTest, Hex2Bin)
{
	struct Case {
		const char *hex;
		int room;
		int rc;
		Bytes out;
	};
	// Leading zeros count as data: "0abc" gives 0A BC and returns 2, and "0000ff" gives three
	// bytes. Output that does not fit is refused whole, not cut short, so "0000ff" with room for 2
	// returns 0.
	const Case cases[] = {
		{"0000ff", 3, 3, {0x00, 0x00, 0xFF}},
		{"00", 1, 1, {0x00}},
		{"0abc", 8, 2, {0x0A, 0xBC}},
		/* Two digits per byte, as the broker reads them: an odd count is refused. */
		{"abc", 8, 0, {}},
		{"0", 8, 0, {}},
		{"00ff0", 8, 0, {}},
		{"0a00", 2, 2, {0x0A, 0x00}},
		{"DEADbeef", 4, 4, {0xDE, 0xAD, 0xBE, 0xEF}},
		{"", 8, 0, {}},
		{"zz", 8, 0, {}},
		{"0000ff", 2, 0, {}},
		{"0000", 1, 0, {}},
		/* Not all hex: refused instead of yielding the shorter key "ab". */
		{"abzz", 8, 0, {}},
		{"ab cd", 8, 0, {}},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.hex);
		unsigned char bin[8] = {};
		// Fatal because the next line uses the expected count as the length of the slice.
		ASSERT_EQ(corvelane__hex2bin(c.hex, bin, c.room), c.rc);
		EXPECT_EQ(Bytes(bin, bin + c.rc), c.out);
	}
}

// Unlike corvelane__hex2bin, this returns 0 on success and allocates the result, which the caller
// frees. The input must be exactly 40 digits, for 20 bytes.
TEST_F(UtilTest, Hex2BinSha1)
{
	unsigned char *bin = nullptr;
	const char *forty = "00112233445566778899aabbccddeeff00112233";
	ASSERT_EQ(corvelane__hex2bin_sha1(forty, &bin), 0);
	EXPECT_EQ(bin[0], 0x00);
	EXPECT_EQ(bin[19], 0x33);
	corvelane_free(bin);

	// Nulled after the free, so the last check can show that neither refusal stored a pointer.
	bin = nullptr;
	EXPECT_EQ(corvelane__hex2bin_sha1("1122334455667788990aabbccddeeff0011223", &bin), CORV_ERR_INVAL); /* 38 */
	EXPECT_EQ(corvelane__hex2bin_sha1("00112233445566778899aabbccddeeff0011223344", &bin), CORV_ERR_INVAL);
	EXPECT_EQ(bin, nullptr);
}

using AliasTest = ProtoTest;

// Outgoing aliases are numbered from 1 in order of use, up to the limit given by the peer.
TEST_F(AliasTest, LocalToRemoteUpToTheLimit)
{
	TestConn t;
	t.ctx->alias_max_broker = 2;
	// A value no call here should return, so reading 1 afterwards means it was written. A refused
	// add sets it to 0.
	uint16_t alias = 99;
	ASSERT_EQ(alias__add_l2r(t.ctx, "a", &alias), 0);
	EXPECT_EQ(alias, 1);
	ASSERT_EQ(alias__add_l2r(t.ctx, "b", &alias), 0);
	EXPECT_EQ(alias, 2);
	EXPECT_EQ(alias__add_l2r(t.ctx, "c", &alias), CORV_ERR_INVAL);
	EXPECT_EQ(alias, 0);
	EXPECT_EQ(alias__find_by_topic(t.ctx, ALIAS_DIR_L2R, "a", &alias), 0);
	EXPECT_EQ(alias, 1);
	EXPECT_EQ(alias__find_by_topic(t.ctx, ALIAS_DIR_L2R, "c", &alias), CORV_ERR_INVAL);
	// The two directions are looked up separately: "a" is known for sending but not for receiving.
	EXPECT_EQ(alias__find_by_topic(t.ctx, ALIAS_DIR_R2L, "a", &alias), CORV_ERR_INVAL);

	char *topic = nullptr;
	ASSERT_EQ(alias__find_by_alias(t.ctx, ALIAS_DIR_L2R, 2, &topic), 0);
	EXPECT_STREQ(topic, "b");
	// The lookup hands out a string that the caller must free; the connection's own entry stays in
	// place.
	corvelane_free(topic);

	TestConn none;
	EXPECT_EQ(alias__add_l2r(none.ctx, "a", &alias), CORV_ERR_INVAL); /* limit 0: never */
	EXPECT_EQ(none.ctx->out_alias_count, 0);
}

TEST_F(AliasTest, RemoteToLocalReplacesAndLookupsSkipMissingTopics)
{
	TestConn t;
	ASSERT_EQ(alias__add_r2l(t.ctx, "x", 3), 0);
	// The peer may point an alias at another topic. The entry for 3 is overwritten, so the count
	// stays at 1 and lookups return "y".
	ASSERT_EQ(alias__add_r2l(t.ctx, "y", 3), 0);
	EXPECT_EQ(t.ctx->in_alias_count, 1);
	char *topic = nullptr;
	ASSERT_EQ(alias__find_by_alias(t.ctx, ALIAS_DIR_R2L, 3, &topic), 0);
	EXPECT_STREQ(topic, "y");
	corvelane_free(topic);
	EXPECT_EQ(alias__find_by_alias(t.ctx, ALIAS_DIR_R2L, 4, &topic), CORV_ERR_INVAL);

	/* An entry left without a topic (failed copy) matches nothing. */
	ASSERT_EQ(alias__add_r2l(t.ctx, "z", 5), 0);
	// Index 1 is the entry just added for alias 5, after the single entry for alias 3. Its topic
	// is freed before being nulled so the string does not leak.
	corvelane_free(t.ctx->in_aliases[1].topic);
	t.ctx->in_aliases[1].topic = nullptr;
	EXPECT_EQ(alias__find_by_alias(t.ctx, ALIAS_DIR_R2L, 5, &topic), CORV_ERR_INVAL);
	uint16_t alias;
	EXPECT_EQ(alias__find_by_topic(t.ctx, ALIAS_DIR_R2L, "z", &alias), CORV_ERR_INVAL);

	alias__free_all(t.ctx);
	EXPECT_EQ(t.ctx->in_alias_count, 0);
	EXPECT_EQ(t.ctx->in_aliases, nullptr);
}

using WillTest = ProtoTest;

// Checks both the validation and who owns the property list afterwards: the will on success, the
// caller on any failure.
TEST_F(WillTest, SetValidatesInput)
{
	struct Case {
		const char *name;
		const char *topic;
		int payloadlen;
		const void *payload;
		int protocol;
		bool with_delay_property;
		bool with_alias_property;
		int rc;
	};
	// The two bad-length rows pass a one-byte payload, so the length has to be rejected before any
	// copying. 65536 is one above the largest length a two-byte field can carry. Properties need
	// v5, and even there each must be one allowed in a will, so the topic alias is refused.
	const Case cases[] = {
		{"plain", "a/b", 3, "abc", PROTOCOL_VERSION_v311, false, false, 0},
		{"empty payload", "a/b", 0, nullptr, PROTOCOL_VERSION_v311, false, false, 0},
		{"no topic", nullptr, 0, nullptr, PROTOCOL_VERSION_v311, false, false, CORV_ERR_INVAL},
		{"payload too long", "a/b", 65536, "x", PROTOCOL_VERSION_v311, false, false, CORV_ERR_PAYLOAD_SIZE},
		{"negative length", "a/b", -1, "x", PROTOCOL_VERSION_v311, false, false, CORV_ERR_PAYLOAD_SIZE},
		{"length without payload", "a/b", 2, nullptr, PROTOCOL_VERSION_v311, false, false, CORV_ERR_INVAL},
		{"wildcard topic", "a/+", 0, nullptr, PROTOCOL_VERSION_v311, false, false, CORV_ERR_INVAL},
		{"bad utf8 topic", "a/\xC0\xAF", 0, nullptr, PROTOCOL_VERSION_v311, false, false, CORV_ERR_MALFORMED_UTF8},
		{"properties on 3.1.1", "a/b", 0, nullptr, PROTOCOL_VERSION_v311, true, false, CORV_ERR_NOT_SUPPORTED},
		{"will delay on v5", "a/b", 0, nullptr, PROTOCOL_VERSION_v5, true, false, 0},
		{"topic alias on v5", "a/b", 0, nullptr, PROTOCOL_VERSION_v5, false, true, CORV_ERR_PROTOCOL},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestConn t;
		t.ctx->protocol = c.protocol;
		corvelane_property *props = nullptr;
		if(c.with_delay_property) corvelane_property_add_int32(&props, MQTT_PROP_WILL_DELAY_INTERVAL, 10);
		if(c.with_alias_property) corvelane_property_add_int16(&props, MQTT_PROP_TOPIC_ALIAS, 1);
		EXPECT_EQ(will__set(t.ctx, c.topic, c.payloadlen, c.payload, 1, true, props), c.rc);
		if(c.rc == 0) {
			ASSERT_NE(t.ctx->will, nullptr);
			EXPECT_STREQ(t.ctx->will->msg.topic, c.topic);
			EXPECT_EQ(t.ctx->will->msg.payloadlen, c.payloadlen);
			EXPECT_EQ(t.ctx->will->msg.qos, 1);
			EXPECT_TRUE(t.ctx->will->msg.retain);
			// Compares pointers, not contents: the list is adopted without copying, and freeing
			// props here as well would free it twice.
			EXPECT_EQ(t.ctx->will->properties, props); /* taken over */
			if(c.payloadlen) {
				EXPECT_EQ(memcmp(t.ctx->will->msg.payload, c.payload, (size_t)c.payloadlen), 0);
			}
		} else {
			EXPECT_EQ(t.ctx->will, nullptr);
			corvelane_property_free_all(&props); /* still the caller's */
		}
	}
}

TEST_F(WillTest, FailedReplacementKeepsThePreviousWill)
{
	TestConn t;
	ASSERT_EQ(will__set(t.ctx, "first", 1, "1", 0, false, nullptr), 0);
	// Set directly on the connection so that the later checks can tell replacing a will from
	// clearing it.
	t.ctx->will_delay_interval = 30;
	// Validation has to finish before the old will is released, otherwise a rejected topic would
	// leave the connection with no will.
	EXPECT_EQ(will__set(t.ctx, "bad/#", 0, nullptr, 0, false, nullptr), CORV_ERR_INVAL);
	ASSERT_NE(t.ctx->will, nullptr);
	EXPECT_STREQ(t.ctx->will->msg.topic, "first");

	ASSERT_EQ(will__set(t.ctx, "second", 0, nullptr, 2, false, nullptr), 0);
	EXPECT_STREQ(t.ctx->will->msg.topic, "second");
	EXPECT_EQ(t.ctx->will_delay_interval, 30u); /* replacing keeps the delay */

	// Clearing, in contrast to replacing, also resets the delay to 0, and repeating it is not an
	// error.
	EXPECT_EQ(will__clear(t.ctx), 0);
	EXPECT_EQ(t.ctx->will, nullptr);
	EXPECT_EQ(t.ctx->will_delay_interval, 0u);
	EXPECT_EQ(will__clear(t.ctx), 0); /* nothing to clear */
}
