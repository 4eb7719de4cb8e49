/* The message stores: in-flight window, acknowledgements, reconnection reset and resend, copies. */
#include <string.h>

#include "client_test_support.h"

namespace {

// The identifier goes high byte first: 300 becomes 0x01, 0x2C.
Bytes puback(uint16_t mid)
{
	return {0x40, 2, (uint8_t)(mid >> 8), (uint8_t)mid};
}

int count_publishes(const Bytes &out)
{
	/* Every packet here is a small PUBLISH "t" q1 with a one-byte payload: 8 bytes. */
	return (int)out.size() / 8;
}

} // namespace

TEST_F(ClientFixture, SendWindowOfOneReleasesOneMessagePerAck)
{
	attach();
	// Set before the first publish, so that only one message may be unacknowledged at a time.
	ASSERT_EQ(corvelane_max_inflight_messages_set(c, 1), 0);
	int mids[3];
	// All three calls succeed although the window has room for one; the other two are stored until
	// a slot opens.
	for(int &mid : mids) ASSERT_EQ(corvelane_publish(c, &mid, "t", 1, "x", 1, false), 0);
	EXPECT_EQ(count_publishes(sent()), 1);
	EXPECT_EQ(c->msgs_out.count, 3);
	EXPECT_EQ(c->msgs_out.inflight->state, corv_ms_wait_for_puback);
	// corv_ms_invalid marks a stored message that has not been sent and holds no slot.
	EXPECT_EQ(c->msgs_out.inflight->next->state, corv_ms_invalid);
	EXPECT_EQ(c->msgs_out.inflight->next->next->state, corv_ms_invalid);

	// The PUBACK removes the first message, and the freed slot sends the second one within the
	// same read.
	ASSERT_EQ(feed(puback((uint16_t)mids[0])), 0);
	EXPECT_EQ(count_publishes(sent()), 1);
	EXPECT_EQ(c->msgs_out.count, 2);
	// The order matters: the third message only goes out once the second is acknowledged, so its
	// own PUBACK has to come last.
	ASSERT_EQ(feed(puback((uint16_t)mids[1])), 0);
	ASSERT_EQ(feed(puback((uint16_t)mids[2])), 0);
	EXPECT_EQ(c->msgs_out.count, 0);
	EXPECT_EQ(c->msgs_out.inflight_quota, 1);
}

TEST_F(ClientFixture, PubackForQos2MessageIsRefusedAndKept)
{
	attach();
	int mid = 0;
	ASSERT_EQ(corvelane_publish(c, &mid, "t", 1, "x", 2, false), 0);
	// The last argument is the QoS that the acknowledgement belongs to. It must match the stored
	// message, otherwise a PUBACK would end a QoS 2 exchange halfway.
	EXPECT_EQ(message__delete(c, (uint16_t)mid, corv_md_out, 1), CORV_ERR_PROTOCOL);
	EXPECT_EQ(c->msgs_out.count, 1);
	EXPECT_EQ(message__delete(c, (uint16_t)(mid + 1), corv_md_out, 2), CORV_ERR_NOT_FOUND);
	EXPECT_EQ(message__out_update(c, (uint16_t)mid, corv_ms_wait_for_pubcomp, 1), CORV_ERR_PROTOCOL);
}

TEST_F(ClientFixture, ReconnectResetKeepsIncomingQos2AndResendsPubrel)
{
	attach();
	/* Incoming: a QoS 1 leftover and a QoS 2 awaiting PUBREL. */
	for(int qos : {1, 2}) {
		auto *m = (struct corvelane_msg_record *)corvelane_calloc(1, sizeof(struct corvelane_msg_record));
		m->msg.mid = 10 + qos;
		m->msg.qos = qos;
		// Both records get the same state, so QoS alone decides which one survives the reset.
		m->state = corv_ms_wait_for_pubrel;
		// The queue is changed with its mutex held; the lock ends with each pass of the loop.
		CORV_CLIENT_LOCK(lock, c->msgs_in.mutex);
		ASSERT_EQ(message__queue(c, m, corv_md_in), 0);
	}
	/* Outgoing QoS 2 that reached PUBREC, and a QoS 1 in flight. */
	int mid2 = 0, mid1 = 0;
	// Published first so that it heads the in-flight list, which the state checks below walk in
	// order.
	ASSERT_EQ(corvelane_publish(c, &mid2, "t", 1, "x", 2, false), 0);
	ASSERT_EQ(corvelane_publish(c, &mid1, "t", 1, "y", 1, false), 0);
	// Puts the message where a received PUBREC would, without feeding a packet.
	ASSERT_EQ(message__out_update(c, (uint16_t)mid2, corv_ms_wait_for_pubcomp, 2), 0);
	// Throws away the first transmissions, so the later read holds only what is resent.
	sent();

	message__reconnect_reset(c, false);
	EXPECT_EQ(c->msgs_in.count, 1);
	ASSERT_NE(c->msgs_in.inflight, nullptr);
	EXPECT_EQ(c->msgs_in.inflight->msg.qos, 2);
	// The quota is rebuilt from what is kept: 20 less the one incoming QoS 2 message. The two
	// outgoing messages leave 18 in the same way.
	EXPECT_EQ(c->msgs_in.inflight_quota, 19);
	EXPECT_EQ(c->msgs_out.inflight->state, corv_ms_resend_pubrel);
	EXPECT_EQ(c->msgs_out.inflight->next->state, corv_ms_send_qos1);
	EXPECT_EQ(c->msgs_out.inflight_quota, 18);

	// The reset leaves messages in resend states; this call acts on them and writes the packets.
	message__retry_check(c);
	Bytes out = sent();
	/* PUBREL for the QoS 2 message and the QoS 1 PUBLISH again with dup. The incoming QoS 2 message
	 * waits for the server's PUBREL (or a resent PUBLISH, answered with PUBREC). */
	Bytes expected = {0x62, 2, 0, (uint8_t)mid2, 0x3A, 6, 0, 1, 't', 0, (uint8_t)mid1, 'y'};
	EXPECT_EQ(out, expected);
}

TEST_F(ClientFixture, WindowShrinkBeyondQuotaMarksMessagesWaiting)
{
	attach();
	for(int i = 0; i < 3; i++) ASSERT_EQ(corvelane_publish(c, nullptr, "t", 1, "x", 1, false), 0);
	// Written straight to the field after three messages went out under the old limit, so the
	// reset is what has to apply the smaller window.
	c->msgs_out.inflight_maximum = 1;
	message__reconnect_reset(c, true);
	EXPECT_EQ(c->msgs_out.inflight->state, corv_ms_wait_for_puback); /* quota only: state kept */
	EXPECT_EQ(c->msgs_out.inflight->next->state, corv_ms_invalid);
	EXPECT_EQ(c->msgs_out.inflight->next->next->state, corv_ms_invalid);
	// The first message takes the single slot, which leaves 1 - 1 = 0 for the other two.
	EXPECT_EQ(c->msgs_out.inflight_quota, 0);
}

TEST_F(ClientFixture, IncomingQos2DeliveredOnceOnPubrel)
{
	attach();
	// Static because a lambda passed as a plain function pointer cannot capture locals. It is
	// zeroed separately so that a repeated run in the same process starts from 0.
	static int delivered;
	delivered = 0;
	corvelane_message_callback_set(c, [](struct corvelane *, void *, const struct corvelane_message *m) {
		delivered++;
		EXPECT_EQ(std::string((const char *)m->payload, m->payloadlen), "hi");
	});
	Bytes pub = {0x34, 7, 0, 1, 't', 0, 9, 'h', 'i'};
	ASSERT_EQ(feed(pub), 0);
	pub[0] |= 0x08; /* resent with dup */
	ASSERT_EQ(feed(pub), 0);
	EXPECT_EQ(delivered, 0);
	// The repeat has the same identifier 9, so it is matched to the stored message and not queued
	// twice.
	EXPECT_EQ(c->msgs_in.count, 1);
	ASSERT_EQ(feed({0x62, 2, 0, 9}), 0);
	EXPECT_EQ(delivered, 1);
	// One PUBREC for each PUBLISH, the repeat included, then the PUBCOMP that answers the PUBREL.
	Bytes expected = {0x50, 2, 0, 9, 0x50, 2, 0, 9, 0x70, 2, 0, 9};
	EXPECT_EQ(sent(), expected);
	EXPECT_EQ(c->msgs_in.count, 0);
	EXPECT_EQ(c->msgs_in.inflight_quota, 20);
}

TEST_F(ClientFixture, PublishBeforeActiveSessionIsAProtocolError)
{
	attach(PROTOCOL_VERSION_v311, corv_cs_new);
	// The packet itself is well formed, so the session state is the only ground for refusing it.
	EXPECT_EQ(feed({0x30, 4, 0, 1, 't', 'x'}), CORV_ERR_PROTOCOL);
}

TEST(ClientMessage, CopyAndFree)
{
	struct corvelane_message src = {};
	src.mid = 3;
	src.topic = (char *)"a/b";
	src.qos = 1;
	src.retain = true;
	struct corvelane_message dst;
	// Filling with 0xAA exposes a field the copy leaves unset; zeroed memory would pass the null
	// payload check by accident.
	memset(&dst, 0xAA, sizeof(dst));
	ASSERT_EQ(corvelane_message_copy(&dst, &src), 0);
	EXPECT_EQ(dst.payload, nullptr);
	EXPECT_EQ(dst.payloadlen, 0);
	EXPECT_STREQ(dst.topic, "a/b");
	EXPECT_TRUE(dst.retain);
	corvelane_message_free_contents(&dst);
	EXPECT_EQ(dst.topic, nullptr);

	src.payload = (void *)"hello";
	src.payloadlen = 5;
	ASSERT_EQ(corvelane_message_copy(&dst, &src), 0);
	ASSERT_NE(dst.payload, nullptr);
	EXPECT_EQ(memcmp(dst.payload, "hello", 6), 0); /* NUL after the 5 bytes */
	corvelane_message_free_contents(&dst);

	EXPECT_EQ(corvelane_message_copy(nullptr, &src), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_message_copy(&dst, nullptr), CORV_ERR_INVAL);
	// Allocated with the library's allocator because corvelane_message_free releases the struct as
	// well as its contents.
	auto *heap = (struct corvelane_message *)corvelane_calloc(1, sizeof(struct corvelane_message));
	corvelane_message_copy(heap, &src);
	corvelane_message_free(&heap);
	corvelane_message_free(nullptr);
}
