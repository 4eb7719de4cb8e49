/* Message store and client queues: store ids, registration, limits, QoS state transitions, resume,
 * expiry, access re-check and duplicate suppression. */
#include "msgflow_fixture.h"

namespace {

using StoreTest = MsgflowTest;
using QueueTest = MsgflowTest;

// An id is one 64-bit number with the node id in the top 10 bits, seconds in the next 31 and a
// sub-second count in the low 23. Comparing ids therefore compares creation times as long as the
// node is the same.
TEST_F(StoreTest, StoreIdsStrictlyIncrease)
{
	uint64_t a = db__new_msg_id();
	uint64_t b = db__new_msg_id();
	EXPECT_GT(b, a);
	/* Same 128 ns slot or a clock that stepped back: exactly one more than the last id. */
	db.last_db_id = b + (1ULL << 40);
	EXPECT_EQ(db__new_msg_id(), b + (1ULL << 40) + 1);

	// The previous step left the last id 2^40 ahead, which is 2^17 seconds or about 36 hours.
	// Without this reset that future id could still decide the next one, and the seconds read
	// below would not match the clock.
	db.last_db_id = 0;
	db.node_id_shifted = 5ULL << 54;
	uint64_t c = db__new_msg_id();
	EXPECT_EQ(c >> 54, 5u);
	time_t now = time(nullptr);
	// Shifting by 23 drops the sub-second part and the 31-bit mask removes the node bits that
	// start at bit 54. The tolerance of 2 below absorbs a second boundary crossed between making
	// the id and reading the clock.
	uint64_t secs = (c >> 23) & 0x7FFFFFFF;
	EXPECT_NEAR(static_cast<double>(secs), static_cast<double>(now - 1637168273), 2.0);
}

TEST_F(StoreTest, RegistrationCountersExpiryAndDuplicates)
{
	base_msg *m = make_msg("t", "abc", 1, false, 0);
	EXPECT_EQ(m->expiry_time, 0);
	EXPECT_STREQ(m->source_id, "");
	EXPECT_EQ(db.msg_store_count, 1);
	EXPECT_EQ(db.msg_store_bytes, 3u);

	// An interval of UINT32_MAX means no expiry and is stored as 0, the same as no interval at
	// all. An ordinary interval becomes an absolute time based on db.now_real_s.
	base_msg *never = make_msg("t", "x", 1, false, UINT32_MAX);
	EXPECT_EQ(never->expiry_time, 0);
	base_msg *soon = make_msg("t", "x", 1, false, 60);
	EXPECT_EQ(soon->expiry_time, db.now_real_s + 60);

	auto *dup = static_cast<base_msg *>(corvelane_calloc(1, sizeof(base_msg)));
	dup->store_id = m->store_id;
	dup->payloadlen = 0;
	EXPECT_EQ(db__message_store(nullptr, dup, nullptr, corv_origin_client), CORV_ERR_ALREADY_EXISTS);
	// The refused duplicate changes neither counter: three messages of 3 + 1 + 1 = 5 payload bytes
	// remain.
	EXPECT_EQ(db.msg_store_count, 3);
	EXPECT_EQ(db.msg_store_bytes, 5u);

	/* Compaction removes unreferenced messages only. */
	db__msg_store_ref_inc(m);
	db__msg_store_compact();
	EXPECT_EQ(db.msg_store_count, 1);
	EXPECT_EQ(db__msg_store_find_by_id(m->store_id), m);
	// Dropping the last reference frees the message at once, without waiting for a compaction, and
	// clears the caller's pointer so it cannot be used again.
	db__msg_store_ref_dec(&m);
	EXPECT_EQ(m, nullptr);
	EXPECT_EQ(db.msg_store_count, 0);
}

TEST_F(StoreTest, EasyQueue)
{
	corvelane *c = client("c");
	ASSERT_EQ(subscribe(c, "$SYS/#", 1), 0);
	// With retained messages switched off the publish still succeeds, but the retain flag is taken
	// off the message and nothing enters the retained set. Delivery to the subscriber is
	// unaffected.
	config.retain_available = false;
	EXPECT_EQ(db__messages_easy_queue(nullptr, "$SYS/broker/x", 1, 2, "hi", 1, 0, nullptr), 0);
	EXPECT_EQ(db.retained_count, 0);
	ASSERT_EQ(queued(c), 1);
	base_msg *m = c->msgs_out.queued->base_msg;
	EXPECT_FALSE(m->retain);
	EXPECT_EQ(m->origin, corv_origin_broker);
	// Comparing as a C string relies on the store keeping a terminating NUL behind the two payload
	// bytes.
	EXPECT_STREQ(static_cast<char *>(m->payload), "hi");

	config.retain_available = true;
	EXPECT_EQ(db__messages_easy_queue(nullptr, "$SYS/broker/y", 1, 1, "r", 1, 0, nullptr), 0);
	EXPECT_EQ(db.retained_count, 1);
	/* Nobody subscribed and not retained: freed before the call returns. */
	int stored = db.msg_store_count;
	EXPECT_EQ(db__messages_easy_queue(nullptr, "none", 0, 0, nullptr, 0, 0, nullptr), CORV_ERR_NO_SUBSCRIBERS);
	EXPECT_EQ(db.msg_store_count, stored);
	EXPECT_EQ(db__messages_easy_queue(nullptr, nullptr, 0, 0, nullptr, 0, 0, nullptr), CORV_ERR_INVAL);
}

TEST_F(QueueTest, OfflineQueueingAndLimits)
{
	corvelane *c = client("off");
	base_msg *m0 = make_msg("t", "q0", 0);
	base_msg *m1 = make_msg("t", "q1", 1);
	// A disconnected client gets no QoS 0 message unless qos0_queueing is on. The refusal shows as
	// CORV_ERR_PROTOCOL and leaves the queue empty, while the QoS 1 message that follows is kept.
	EXPECT_EQ(db__message_insert_outgoing(c, 0, 0, 0, false, m0, 0, false, true), CORV_ERR_PROTOCOL);
	EXPECT_EQ(db__message_insert_outgoing(c, 0, 1, 1, false, m1, 0, false, true), 0);
	EXPECT_EQ(queued(c), 1);

	config.qos0_queueing = true;
	config.queued_message_limit = 2;
	EXPECT_EQ(db__message_insert_outgoing(c, 0, 0, 0, false, m0, 0, false, true), 0);
	EXPECT_EQ(db__message_insert_outgoing(c, 0, 0, 0, false, m0, 0, false, true), 0);
	/* Queued QoS 0 entries do not count against the limit. */
	EXPECT_EQ(db__message_insert_outgoing(c, 0, 2, 1, false, m1, 0, false, true), 0);
	EXPECT_EQ(c->msgs_out.queued_count12, 2);
	EXPECT_FALSE(c->is_dropping);
	// Two QoS 1 entries already fill the limit of 2, so this one is refused and the client is
	// marked as dropping. The four entries left are two of QoS 0 and two of QoS 1.
	EXPECT_EQ(db__message_insert_outgoing(c, 0, 3, 1, false, m1, 0, false, true), CORV_ERR_PROTOCOL);
	EXPECT_TRUE(c->is_dropping);
	EXPECT_EQ(queued(c), 4);
	EXPECT_EQ(c->msgs_out.queued_bytes, 2 + 2 + 2 + 2);
	// The refused insert took no reference on m1. One leaked here would keep the message in the
	// store after its queue entries are gone.
	EXPECT_EQ(m1->ref_count, 2);
}

// A maximum of 0 means no window at all, not a closed one. All 30 messages must go out although
// the quota also reads 0, so code that tests the quota has to look at the maximum first.
TEST_F(QueueTest, EveryLimitZeroGoesInFlight)
{
	corvelane *c = client("on", PROTOCOL_VERSION_v5, true);
	c->msgs_out.inflight_maximum = 0;
	c->msgs_out.inflight_quota = 0;
	base_msg *m = make_msg("t", "x", 1);
	for(uint16_t mid = 1; mid <= 30; mid++) {
		EXPECT_EQ(db__message_insert_outgoing(c, 0, mid, 1, false, m, 0, true, true), 0);
	}
	EXPECT_EQ(inflight(c), 30);
	EXPECT_EQ(queued(c), 0);
	EXPECT_EQ(c->msgs_out.inflight->state, corv_ms_wait_for_puback);
}

TEST_F(QueueTest, ReceiveMaximumWindowAndAcks)
{
	corvelane *c = client("on", PROTOCOL_VERSION_v5, true);
	c->msgs_out.inflight_maximum = 2;
	c->msgs_out.inflight_quota = 2;
	base_msg *m = make_msg("t", "x", 1);
	EXPECT_EQ(db__message_insert_outgoing(c, 0, 1, 1, false, m, 0, true, true), 0);
	EXPECT_EQ(db__message_insert_outgoing(c, 0, 2, 1, false, m, 0, true, true), 0);
	// A full window is not an error: the insert returns 0 and the message waits in the queue until
	// an acknowledgement makes room.
	EXPECT_EQ(db__message_insert_outgoing(c, 0, 3, 1, false, m, 0, true, true), 0); /* write result */
	EXPECT_EQ(inflight(c), 2);
	EXPECT_EQ(queued(c), 1);
	EXPECT_EQ(c->msgs_out.inflight_quota, 0);
	EXPECT_EQ(c->msgs_out.inflight->state, corv_ms_wait_for_puback);
	// The stored entry carries dup once it has been written, so a later resend of it is marked as
	// a repeat.
	EXPECT_TRUE(c->msgs_out.inflight->dup);
	EXPECT_EQ(c->msgs_out.queued->state, corv_ms_queued);

	/* PUBACK for mid 1, as the acknowledgement handler drives it. */
	util__increment_send_quota(c);
	// The quota has to be raised before the delete, because the delete itself moves queued
	// messages into the free slot. The expected state passed here is not the entry's own
	// wait_for_puback, and for QoS 1 the delete succeeds all the same.
	EXPECT_EQ(db__message_delete_outgoing(c, 1, corv_ms_wait_for_pubcomp, 1), 0);
	EXPECT_EQ(inflight(c), 2);
	EXPECT_EQ(queued(c), 0);
	// In a utlist list the head's prev pointer is the tail, so this is the entry promoted last.
	// The acknowledgement raised the quota from 0 to 1 and the promotion of mid 3 used it up
	// again.
	EXPECT_EQ(c->msgs_out.inflight->prev->mid, 3);
	EXPECT_EQ(c->msgs_out.inflight->prev->state, corv_ms_wait_for_puback);
	EXPECT_EQ(c->msgs_out.inflight_quota, 0);

	/* A PUBACK with the wrong QoS is a protocol error and keeps the entry. */
	EXPECT_EQ(db__message_delete_outgoing(c, 2, corv_ms_wait_for_pubcomp, 2), CORV_ERR_PROTOCOL);
	EXPECT_EQ(inflight(c), 2);
}

TEST_F(QueueTest, Qos2OutgoingStates)
{
	corvelane *c = client("on", PROTOCOL_VERSION_v5, true);
	base_msg *m = make_msg("t", "x", 2);
	ASSERT_EQ(db__message_insert_outgoing(c, 0, 7, 2, false, m, 0, true, true), 0);
	client_msg *e = c->msgs_out.inflight;
	EXPECT_EQ(e->state, corv_ms_wait_for_pubrec);
	// The QoS is checked before the state is touched. A call with the wrong one must leave the
	// entry waiting for PUBREC, or the correct call on the next line would have nothing valid to
	// advance.
	EXPECT_EQ(db__message_update_outgoing(c, 7, corv_ms_wait_for_pubcomp, 1, true), CORV_ERR_PROTOCOL);
	EXPECT_EQ(db__message_update_outgoing(c, 7, corv_ms_wait_for_pubcomp, 2, true), 0);
	EXPECT_EQ(e->state, corv_ms_wait_for_pubcomp);
	EXPECT_EQ(db__message_update_outgoing(c, 8, corv_ms_wait_for_pubcomp, 2, true), CORV_ERR_NOT_FOUND);
	/* A failing PUBREC (expects state 5) for an entry already at 9 is a state mismatch. */
	EXPECT_EQ(db__message_delete_outgoing(c, 7, corv_ms_wait_for_pubrec, 2), CORV_ERR_PROTOCOL);
	EXPECT_EQ(inflight(c), 1);
	EXPECT_EQ(db__message_delete_outgoing(c, 7, corv_ms_wait_for_pubcomp, 2), 0);
	EXPECT_EQ(inflight(c), 0);
}

// The entries are linked in by hand, which bypasses the insert functions and leaves the counters
// at their old values. The reset has to rebuild them from the lists: three outgoing entries
// counted, and a quota of 10 - 3 = 7.
TEST_F(QueueTest, ReconnectResetTurnsStatesForResend)
{
	corvelane *c = client("s");
	c->msgs_out.inflight_maximum = 10;
	base_msg *m1 = make_msg("t", "a", 1);
	base_msg *m2 = make_msg("t", "b", 2);
	struct {
		uint16_t mid;
		uint8_t qos;
		uint8_t state;
		uint8_t want;
	} entries[] = {
		{1, 1, corv_ms_wait_for_puback, corv_ms_send_qos1},
		{2, 2, corv_ms_wait_for_pubrec, corv_ms_send_qos2},
		{3, 2, corv_ms_wait_for_pubcomp, corv_ms_resend_pubrel},
	};
	for(const auto &en : entries) {
		auto *e = static_cast<client_msg *>(corvelane_calloc(1, sizeof(client_msg)));
		e->base_msg = en.qos == 1 ? m1 : m2;
		// Each list entry owns one reference to its message. Without it, removing the entry would
		// release a reference that was never taken.
		db__msg_store_ref_inc(e->base_msg);
		e->mid = en.mid;
		e->qos = en.qos;
		e->state = en.state;
		e->direction = corv_md_out;
		DL_APPEND(c->msgs_out.inflight, e);
	}
	/* An incoming QoS 1 entry is dropped on resume; a QoS 2 one stays with dup cleared. */
	base_msg *in1 = make_msg("t", "i", 1);
	base_msg *in2 = make_msg("t", "j", 2);
	for(base_msg *b : {in1, in2}) {
		auto *e = static_cast<client_msg *>(corvelane_calloc(1, sizeof(client_msg)));
		e->base_msg = b;
		db__msg_store_ref_inc(b);
		e->qos = b->qos;
		e->dup = true;
		e->state = corv_ms_wait_for_pubrel;
		DL_APPEND(c->msgs_in.inflight, e);
	}

	EXPECT_EQ(db__message_reconnect_reset(c), 0);
	int i = 0;
	client_msg *e;
	DL_FOREACH(c->msgs_out.inflight, e)
	{
		// The order of the list must survive the reset, since messages are resent in that order. A
		// QoS 2 message already past PUBREC resumes with PUBREL and is not published a second
		// time.
		EXPECT_EQ(e->state, entries[i].want) << i;
		i++;
	}
	EXPECT_EQ(c->msgs_out.inflight_count, 3);
	EXPECT_EQ(c->msgs_out.inflight_quota, 7);
	ASSERT_NE(c->msgs_in.inflight, nullptr);
	EXPECT_EQ(c->msgs_in.inflight->next, nullptr);
	EXPECT_EQ(c->msgs_in.inflight->base_msg, in2);
	EXPECT_FALSE(c->msgs_in.inflight->dup);
	EXPECT_EQ(c->msgs_in.inflight_count, 1);
}

// Denies delivery to a client but allows every other kind of access, so that a hook using it
// affects the re-check of stored messages and not publishing or subscribing.
int deny_all_reads(int, void *data, void *)
{
	return static_cast<corvelane_event_acl_check *>(data)->access == CORV_ACL_READ ? CORV_ERR_ACL_DENIED : 0;
}

TEST_F(QueueTest, AclRecheckGivesSendQuotaBack)
{
	corvelane *c = client("on", PROTOCOL_VERSION_v5, true);
	c->msgs_out.inflight_maximum = 3;
	c->msgs_out.inflight_quota = 3;
	base_msg *m = make_msg("t", "x", 1);
	ASSERT_EQ(db__message_insert_outgoing(c, 0, 1, 1, false, m, 0, true, true), 0);
	ASSERT_EQ(db__message_insert_outgoing(c, 0, 2, 1, false, m, 0, true, true), 0);
	EXPECT_EQ(c->msgs_out.inflight_quota, 1);

	AclHook hook(deny_all_reads);
	// Both entries were written and still await a PUBACK. Each one removed here must return its
	// slot, taking the quota from 1 back to 3, or the client's window would shrink for the rest of
	// the connection.
	db__check_acl_of_all_messages(c);
	EXPECT_EQ(inflight(c), 0);
	EXPECT_EQ(c->msgs_out.inflight_count12, 0);
	EXPECT_EQ(c->msgs_out.inflight_quota, 3); /* the whole window is back */
}

TEST_F(QueueTest, ExpiredEntryInTheMiddleIsSkipped)
{
	corvelane *c = client("on", PROTOCOL_VERSION_v5, true);
	c->state = corv_cs_new; /* fill the list without writing */
	base_msg *ok1 = make_msg("t", "a", 1);
	base_msg *old = make_msg("t", "b", 1, false, 5);
	base_msg *ok2 = make_msg("t", "c", 1);
	ASSERT_EQ(db__message_insert_outgoing(c, 0, 1, 1, false, ok1, 0, false, true), 0);
	ASSERT_EQ(db__message_insert_outgoing(c, 0, 2, 1, false, old, 0, false, true), 0);
	ASSERT_EQ(db__message_insert_outgoing(c, 0, 3, 1, false, ok2, 0, false, true), 0);
	// Sampled after all three inserts have taken their slots, so the only change expected later is
	// the one slot given back by the expired entry.
	int quota = c->msgs_out.inflight_quota;
	// The middle message lives 5 seconds, so moving the broker clock on by 10 expires it. The walk
	// over the list removes that entry and must still go on to write mid 3.
	db.now_real_s += 10;
	c->state = corv_cs_active;
	EXPECT_EQ(db__message_write_inflight_out_all(c), 0);
	EXPECT_EQ(inflight(c), 2);
	EXPECT_EQ(c->msgs_out.inflight->state, corv_ms_wait_for_puback);
	EXPECT_EQ(c->msgs_out.inflight->next->mid, 3);
	EXPECT_EQ(c->msgs_out.inflight->next->state, corv_ms_wait_for_puback);
	EXPECT_EQ(c->msgs_out.inflight_quota, quota + 1);
}

TEST_F(QueueTest, OversizeQos1IsDroppedAndWindowKept)
{
	corvelane *c = client("small", PROTOCOL_VERSION_v5, true);
	c->maximum_packet_size = 20;
	c->msgs_out.inflight_maximum = 1;
	c->msgs_out.inflight_quota = 1;
	base_msg *big = make_msg("t", "this payload is far too large for the client", 1);
	base_msg *fits = make_msg("t", "ok", 1);
	// The 44-byte payload alone exceeds the client's limit of 20 bytes. The insert still reports
	// success, because dropping the message is the proper outcome and not a failure of the caller.
	EXPECT_EQ(db__message_insert_outgoing(c, 0, 1, 1, false, big, 0, true, true), 0);
	EXPECT_EQ(inflight(c), 0);
	EXPECT_EQ(c->msgs_out.inflight_quota, 1);
	// With a window of one, this message would end up in the queue if the dropped one had kept its
	// slot.
	EXPECT_EQ(db__message_insert_outgoing(c, 0, 2, 1, false, fits, 0, true, true), 0);
	EXPECT_EQ(inflight(c), 1);
	EXPECT_EQ(c->msgs_out.inflight->state, corv_ms_wait_for_puback);
}

TEST_F(QueueTest, DuplicateSuppressionByProtocol)
{
	corvelane *v4 = client("v4", PROTOCOL_VERSION_v311);
	corvelane *v5 = client("v5", PROTOCOL_VERSION_v5);
	for(corvelane *c : {v4, v5}) {
		ASSERT_EQ(subscribe(c, "a/+", 1), 0);
		ASSERT_EQ(subscribe(c, "a/#", 1), 0);
	}
	// The topic matches both a/+ and a/#. The v3.1.1 client gets one copy and the v5 client one
	// for each subscription. With duplicate_delivery on, the second publish adds two for v4,
	// making 1 + 2 = 3.
	EXPECT_EQ(publish("a/b", "x"), 0);
	EXPECT_EQ(queued(v4), 1);
	EXPECT_EQ(queued(v5), 2);
	config.duplicate_delivery = true;
	EXPECT_EQ(publish("a/b", "y"), 0);
	EXPECT_EQ(queued(v4), 3);
}

TEST_F(QueueTest, IncomingQos2StoreFindReleaseAndRemove)
{
	corvelane *pub = client("pub");
	corvelane *sub = client("sub");
	ASSERT_EQ(subscribe(sub, "in/#", 2), 0);
	base_msg *m = make_msg("in/x", "v", 2);
	// The publisher's own packet id is the key for finding, releasing and removing an incoming
	// message, so it must be set before the insert.
	m->source_mid = 42;
	ASSERT_EQ(db__message_insert_incoming(pub, 0, m, true), 0);
	client_msg *found = nullptr;
	EXPECT_EQ(db__message_store_find(pub, 42, &found), 0);
	EXPECT_EQ(found->base_msg, m);
	EXPECT_EQ(db__message_store_find(pub, 43, &found), 1);
	EXPECT_EQ(queued(sub), 0); /* nothing delivered before PUBREL */

	EXPECT_EQ(db__message_release_incoming(pub, 42), 0);
	EXPECT_EQ(queued(sub), 1);
	EXPECT_EQ(pub->msgs_in.inflight, nullptr);
	// A repeated PUBREL finds no entry, which is what keeps a QoS 2 message from being delivered
	// twice.
	EXPECT_EQ(db__message_release_incoming(pub, 42), CORV_ERR_NOT_FOUND);

	base_msg *m2 = make_msg("in/y", "w", 2);
	m2->source_mid = 9;
	ASSERT_EQ(db__message_insert_incoming(pub, 0, m2, true), 0);
	EXPECT_EQ(db__message_remove_incoming(pub, 9), 0);
	EXPECT_EQ(db__message_remove_incoming(pub, 9), CORV_ERR_NOT_FOUND);
}

} // namespace
