/* Acknowledgement and ping handlers (client build) over a fake message store: decoding, state and
 * flag checks, reason codes, and what each answers. */
#include <cstring>
#include <string>

#include "client_seams.h"
#include "proto_test_support.h"
#include "read_handle.h"

namespace {

/* What the handlers asked of the message store and the callbacks. */
struct FakeStore {
	// One request as a handler made it. Only "update" carries a real state. The delete and remove
	// fakes store -1 there, so a stray read of the field cannot pass for a message state.
	struct Call {
		std::string op;
		int mid;
		int direction;
		int qos;
		int state;
	};
	std::vector<Call> calls;
	// Shared by the three store fakes, so a case sets one outcome whichever function the handler
	// picks. Assigning FakeStore{} puts it back to success, which is why tests set it after the
	// reset and not before.
	int result = CORV_ERR_SUCCESS; /* returned by delete/remove/update */
	// Flat pairs, two entries per callback: {5, 0} is a single call with mid 5 and reason 0, not
	// two calls.
	std::vector<int> published;	   /* on_publish: mid, reason, ... */
	std::vector<std::string> messages;
	// -1 lies outside the 16-bit identifier range, so finding it after a handler ran proves that
	// the callback was not reached.
	int sub_mid = -1;
	std::vector<int> sub_codes;
	int unsub_mid = -1;
	std::vector<int> unsub_codes;
	int releases = 0;
};
FakeStore g_store;

} // namespace

/* Fakes of the client library's message store and callbacks (replace the weak stand-ins). */
int message__delete(struct corvelane *, uint16_t mid, int direction, int qos)
{
	g_store.calls.push_back({"delete", mid, direction, qos, -1});
	return g_store.result;
}

// Mirrors a store that gives the message away. The fake keeps no pointer to the record, so it
// belongs to the caller, and both record and topic come from the library's own allocator to match
// the library's free.
int message__remove(struct corvelane *, uint16_t mid, int direction, struct corvelane_msg_record **message, int qos)
{
	g_store.calls.push_back({"remove", mid, direction, qos, -1});
	*message = nullptr;
	// With a failure set, the caller gets the code and a null record. The PUBREL case for an
	// unknown identifier takes this path and must deliver nothing.
	if(g_store.result) return g_store.result;
	auto *rec = static_cast<corvelane_msg_record *>(corvelane_calloc(1, sizeof(corvelane_msg_record)));
	rec->msg.mid = mid;
	rec->msg.topic = corvelane_strdup("t/q2");
	// Fixed at 2 whatever qos was asked for, because PUBREL belongs to the QoS 2 flow. Fields not
	// set here stay zero from the calloc, so the message has no payload.
	rec->msg.qos = 2;
	*message = rec;
	return 0;
}

int message__out_update(struct corvelane *, uint16_t mid, int state, int qos)
{
	// This function takes no direction argument. The outgoing direction is filled in so that the
	// entry has the same shape as those of delete and remove.
	g_store.calls.push_back({"update", mid, corv_md_out, qos, state});
	return g_store.result;
}

int message__release_to_inflight(struct corvelane *, int)
{
	// Only counts the request. Nothing is sent, so bytes seen on the connection come from the
	// handler's own answer.
	g_store.releases++;
	return 0;
}

void callback__on_publish(struct corvelane *, int mid, int reason_code, const corvelane_property *)
{
	g_store.published.push_back(mid);
	g_store.published.push_back(reason_code);
}

void callback__on_message(struct corvelane *, const struct corvelane_message *message, const corvelane_property *)
{
	// Copies the topic into a std::string, so the check after the handler returns does not depend
	// on how long the record lives.
	g_store.messages.emplace_back(message->topic);
}

void callback__on_subscribe(struct corvelane *, int mid, int qos_count, const int *granted_qos,
							const corvelane_property *)
{
	g_store.sub_mid = mid;
	// Copies the array, since the pointer is only known to be good during the callback. A failed
	// packet leaves the vector empty, which the SUBACK table uses as its sign that nothing was
	// delivered.
	g_store.sub_codes.assign(granted_qos, granted_qos + qos_count);
}

void callback__on_unsubscribe(struct corvelane *, int mid, int count, const int *reason_codes,
							  const corvelane_property *)
{
	g_store.unsub_mid = mid;
	// A count of 0 gives an empty vector, the same as no call at all. The UNSUBACK test therefore
	// compares unsub_mid as well to tell the two apart.
	g_store.unsub_codes.assign(reason_codes, reason_codes + count);
}

namespace {

// Substring search over every line captured so far, not just the newest. A loop that checks
// messages has to clear log_lines per case, or a line from an earlier case could satisfy a later
// one.
bool log_has(const std::string &needle)
{
	for(const auto &l : g_hooks.log_lines) {
		if(l.find(needle) != std::string::npos) return true;
	}
	return false;
}

class HandleAckTest : public ProtoTest {
protected:
	// The store is a global and outlives a single test, so it is reset here. A quota of 5 under a
	// maximum of 10 leaves room both ways: a returned unit shows as 6, an untouched quota as 5.
	void SetUp() override
	{
		ProtoTest::SetUp();
		g_store = FakeStore{};
		conn.ctx->state = corv_cs_active;
		conn.ctx->protocol = PROTOCOL_VERSION_v5;
		conn.ctx->msgs_out.inflight_maximum = 10;
		conn.ctx->msgs_out.inflight_quota = 5;
	}

	/* Loads a whole packet (command byte, remaining length < 128, body) into in_packet. */
	void load(const Bytes &wire)
	{
		corvelane__packet_in &in = conn.ctx->in_packet;
		// Cases reuse one context, so the body of the previous packet is released before the
		// struct is overwritten; the other way round its pointer would be lost.
		corvelane_free(in.payload);
		in = corvelane__packet_in{};
		in.command = wire[0];
		// Taken from the wire as a single byte, not computed from the vector. Each table row must
		// keep this byte equal to the number of bytes that follow it.
		in.remaining_length = wire[1];
		// A packet without a body, such as {0xC0, 0x00}, keeps a null payload and a remaining
		// length of 0.
		if(wire.size() > 2) {
			// Sized to the body exactly, with no spare bytes behind it, and allocated by the
			// library to match the corvelane_free above.
			in.payload = static_cast<uint8_t *>(corvelane_malloc(wire.size() - 2));
			memcpy(in.payload, wire.data() + 2, wire.size() - 2);
		}
	}

	// received() returns what the handler wrote to the peer. The table loops compare it with one
	// answer per case, so bytes already returned must not show up again in the next case.
	TestConn conn;
};

} // namespace

// One handler serves both packet types, and the type string decides which reason codes are valid
// and which QoS the store is asked for. Rejected packets must fail before message__delete is
// reached, so a bad packet cannot end a flow.
TEST_F(HandleAckTest, PubackAndPubcompDecoding)
{
	struct Case {
		const char *name;
		const char *type;
		int protocol;
		int state;
		Bytes wire;
		int rc;
		const char *log;   /* expected line, or nullptr */
		bool store_called; /* message__delete reached */
	};
	// Reason codes depend on the type: 0x10 passes for PUBACK and fails for PUBCOMP, 0x92 the
	// reverse. In the reason string row, the property length 0x04 covers 0x1F, the two length
	// bytes and 'r'. The truncated row promises 4 property bytes and holds 1. Before v5 the body
	// is the identifier alone, so a third byte is malformed.
	const Case cases[] = {
		{"v5 success", "PUBACK", 5, corv_cs_active, {0x40, 0x02, 0x00, 0x05}, 0,
		 "Received PUBACK from null (Mid: 5, RC:0)", true},
		{"v5 no matching subscribers", "PUBACK", 5, corv_cs_active, {0x40, 0x03, 0x00, 0x05, 0x10}, 0, nullptr, true},
		{"v5 reason string", "PUBACK", 5, corv_cs_active, {0x40, 0x08, 0x00, 0x05, 0x00, 0x04, 0x1F, 0x00, 0x01, 'r'}, 0,
		 nullptr, true},
		{"v5 PUBACK with PUBCOMP reason", "PUBACK", 5, corv_cs_active, {0x40, 0x03, 0x00, 0x05, 0x92}, CORV_ERR_PROTOCOL,
		 "Protocol error from null: PUBACK with reason code = 146.", false},
		{"v5 PUBCOMP not found reason", "PUBCOMP", 5, corv_cs_active, {0x70, 0x03, 0x00, 0x05, 0x92}, 0, nullptr, true},
		{"v5 PUBCOMP with PUBACK reason", "PUBCOMP", 5, corv_cs_active, {0x70, 0x03, 0x00, 0x05, 0x10},
		 CORV_ERR_PROTOCOL, nullptr, false},
		{"v5 property not allowed", "PUBACK", 5, corv_cs_active, {0x40, 0x07, 0x00, 0x05, 0x00, 0x03, 0x23, 0x00, 0x01},
		 CORV_ERR_PROTOCOL, nullptr, false},
		{"v5 truncated property block", "PUBACK", 5, corv_cs_active, {0x40, 0x05, 0x00, 0x05, 0x00, 0x04, 0x1F},
		 CORV_ERR_MALFORMED_PACKET, nullptr, false},
		{"v311 flags", "PUBACK", 4, corv_cs_active, {0x42, 0x02, 0x00, 0x05}, CORV_ERR_MALFORMED_PACKET, nullptr, false},
		{"v311 reason byte is trailing junk", "PUBACK", 4, corv_cs_active, {0x40, 0x03, 0x00, 0x05, 0x00},
		 CORV_ERR_MALFORMED_PACKET, nullptr, false},
		{"v311 short", "PUBCOMP", 4, corv_cs_active, {0x70, 0x01, 0x00}, CORV_ERR_MALFORMED_PACKET, nullptr, false},
		{"mid 0", "PUBACK", 4, corv_cs_active, {0x40, 0x02, 0x00, 0x00}, CORV_ERR_PROTOCOL,
		 "Protocol error from null: PUBACK with mid = 0.", false},
		{"before active", "PUBCOMP", 5, corv_cs_new, {0x70, 0x02, 0x00, 0x05}, CORV_ERR_PROTOCOL,
		 "Protocol error from null: PUBCOMP before session is active.", false},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		g_store = FakeStore{};
		// Must be cleared per case because log_has looks at all captured lines.
		g_hooks.log_lines.clear();
		conn.ctx->protocol = c.protocol;
		conn.ctx->state = c.state;
		load(c.wire);
		EXPECT_EQ(handle__pubackcomp(conn.ctx, c.type), c.rc);
		if(c.log) {
			EXPECT_TRUE(log_has(c.log));
		}
		// Compares presence with expectation in both directions, so a rejected packet that still
		// touches the store fails too. It also guards the calls[0] reads below, which run only for
		// rows that expect a call.
		EXPECT_EQ(!g_store.calls.empty(), c.store_called);
		if(c.store_called) {
			EXPECT_EQ(g_store.calls[0].op, "delete");
			EXPECT_EQ(g_store.calls[0].mid, 5);
			EXPECT_EQ(g_store.calls[0].direction, corv_md_out);
			// strcmp returns 0 on a match, so PUBACK gives 1 and PUBCOMP gives 2, the QoS level
			// whose flow each packet completes.
			EXPECT_EQ(g_store.calls[0].qos, strcmp(c.type, "PUBACK") ? 2 : 1);
		}
	}
}

// A completed QoS 1 flow has three effects: the quota goes from 5 to 6, on_publish gets the pair
// mid 5 and reason 0, and the store is asked once to move waiting messages into the freed slot.
TEST_F(HandleAckTest, PubackReturnsQuotaAndReleasesWaitingMessages)
{
	load({0x40, 0x02, 0x00, 0x05});
	ASSERT_EQ(handle__pubackcomp(conn.ctx, "PUBACK"), 0);
	EXPECT_EQ(conn.ctx->msgs_out.inflight_quota, 6);
	EXPECT_EQ(g_store.published, std::vector<int>({5, 0}));
	EXPECT_EQ(g_store.releases, 1);
}

TEST_F(HandleAckTest, PubackForUnknownOrMismatchedIdentifier)
{
	// An identifier the store does not know is only worth a warning: the handler returns 0 and the
	// connection goes on, but on_publish is not called because no message was completed.
	g_store.result = CORV_ERR_NOT_FOUND;
	load({0x40, 0x02, 0x00, 0x09});
	EXPECT_EQ(handle__pubackcomp(conn.ctx, "PUBACK"), 0);
	EXPECT_TRUE(log_has("Warning: Received PUBACK from null for an unknown packet identifier 9."));
	EXPECT_EQ(conn.ctx->msgs_out.inflight_quota, 6); /* the unit comes back even so */
	EXPECT_TRUE(g_store.published.empty());

	g_store = FakeStore{};
	// Unlike "not found", this store result is passed on to the caller as an error.
	g_store.result = CORV_ERR_PROTOCOL; /* the identifier belongs to a QoS 2 message */
	load({0x40, 0x02, 0x00, 0x09});
	EXPECT_EQ(handle__pubackcomp(conn.ctx, "PUBACK"), CORV_ERR_PROTOCOL);
	EXPECT_TRUE(g_store.published.empty());
}

// PUBREC is the middle of the QoS 2 flow. On success the stored message moves on to wait for
// PUBCOMP and a PUBREL goes out; the quota unit stays taken, since only the end of the flow
// returns it.
TEST_F(HandleAckTest, Pubrec)
{
	struct Case {
		const char *name;
		int protocol;
		Bytes wire;
		int store_result;
		int rc;
		const char *store_op; /* nullptr: store not reached */
		Bytes answer;
		int quota_after; /* from 5 */
	};
	// The low four bits of a PUBREL command byte are fixed at 0010, hence 0x62 and not 0x60.
	const Bytes pubrel{0x62, 0x02, 0x00, 0x07};
	// Reason 0x87 is a refusal: the message is deleted, no PUBREL is sent and the quota rises from
	// 5 to 6. An unknown identifier still gets a PUBREL, so the peer can finish its side. A QoS
	// mismatch reaches the store, but is not answered.
	const Case cases[] = {
		{"accepted", 5, {0x50, 0x02, 0x00, 0x07}, 0, 0, "update", pubrel, 5},
		{"unknown identifier still answered", 4, {0x50, 0x02, 0x00, 0x07}, CORV_ERR_NOT_FOUND, 0, "update", pubrel, 5},
		{"refused by the peer ends the flow", 5, {0x50, 0x03, 0x00, 0x07, 0x87}, 0, 0, "delete", {}, 6},
		{"reason not allowed", 5, {0x50, 0x03, 0x00, 0x07, 0x92}, 0, CORV_ERR_PROTOCOL, nullptr, {}, 5},
		{"flags", 5, {0x52, 0x02, 0x00, 0x07}, 0, CORV_ERR_MALFORMED_PACKET, nullptr, {}, 5},
		{"mid 0", 5, {0x50, 0x02, 0x00, 0x00}, 0, CORV_ERR_PROTOCOL, nullptr, {}, 5},
		{"trailing bytes v311", 4, {0x50, 0x03, 0x00, 0x07, 0x00}, 0, CORV_ERR_MALFORMED_PACKET, nullptr, {}, 5},
		{"QoS mismatch", 5, {0x50, 0x02, 0x00, 0x07}, CORV_ERR_PROTOCOL, CORV_ERR_PROTOCOL, "update", {}, 5},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		g_store = FakeStore{};
		g_store.result = c.store_result;
		conn.ctx->protocol = c.protocol;
		// Set again per case, because the refused row leaves 6 behind and quota_after counts from
		// 5.
		conn.ctx->msgs_out.inflight_quota = 5;
		load(c.wire);
		EXPECT_EQ(handle__pubrec(conn.ctx), c.rc);
		if(c.store_op) {
			// Stops the test here if the count is wrong, since the lines below index calls[0].
			ASSERT_EQ(g_store.calls.size(), 1u);
			EXPECT_EQ(g_store.calls[0].op, c.store_op);
			EXPECT_EQ(g_store.calls[0].qos, 2);
			// Only an update has a state to compare; the entry for a delete holds -1.
			if(!strcmp(c.store_op, "update")) {
				EXPECT_EQ(g_store.calls[0].state, corv_ms_wait_for_pubcomp);
			}
		} else {
			EXPECT_TRUE(g_store.calls.empty());
		}
		// An empty answer in the table means that nothing at all may have been written to the
		// peer.
		EXPECT_EQ(conn.received(), c.answer);
		EXPECT_EQ(conn.ctx->msgs_out.inflight_quota, c.quota_after);
	}
}

// PUBREL lets go of a held incoming QoS 2 message: message__remove hands over the record,
// on_message delivers it and a PUBCOMP answers. Delivery and answer are checked apart, since an
// unknown identifier gets the second without the first.
TEST_F(HandleAckTest, Pubrel)
{
	struct Case {
		const char *name;
		int protocol;
		Bytes wire;
		int store_result;
		int rc;
		bool released;
		Bytes answer;
	};
	const Bytes pubcomp{0x70, 0x02, 0x00, 0x05};
	// The flag check depends on the version: 0x60 is refused for protocol 4 and accepted for 3.
	// Reason 0x92 is valid in a PUBREL and does not stop delivery, as the fake store still returns
	// a record.
	const Case cases[] = {
		{"v311 releases and answers", 4, {0x62, 0x02, 0x00, 0x05}, 0, 0, true, pubcomp},
		{"unknown identifier still answered", 4, {0x62, 0x02, 0x00, 0x05}, CORV_ERR_NOT_FOUND, 0, false, pubcomp},
		{"v311 reserved flags clear", 4, {0x60, 0x02, 0x00, 0x05}, 0, CORV_ERR_PROTOCOL, false, {}},
		{"v31 reserved flags not checked", 3, {0x60, 0x02, 0x00, 0x05}, 0, 0, true, pubcomp},
		{"v5 not found reason", 5, {0x62, 0x03, 0x00, 0x05, 0x92}, 0, 0, true, pubcomp},
		{"v5 reason not allowed", 5, {0x62, 0x03, 0x00, 0x05, 0x10}, 0, CORV_ERR_PROTOCOL, false, {}},
		{"v5 bad property", 5, {0x62, 0x06, 0x00, 0x05, 0x00, 0x02, 0x01, 0x01}, 0, CORV_ERR_PROTOCOL, false, {}},
		{"mid 0", 5, {0x62, 0x02, 0x00, 0x00}, 0, CORV_ERR_PROTOCOL, false, {}},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		g_store = FakeStore{};
		g_hooks.log_lines.clear();
		g_store.result = c.store_result;
		conn.ctx->protocol = c.protocol;
		load(c.wire);
		EXPECT_EQ(handle__pubrel(conn.ctx), c.rc);
		EXPECT_EQ(g_store.messages.size(), c.released ? 1u : 0u);
		EXPECT_EQ(conn.received(), c.answer);
	}
	// The table checks only return codes, so the flag message gets its own run on a cleared log.
	// The 60 in the text is the command byte in hex.
	g_hooks.log_lines.clear();
	conn.ctx->protocol = 4;
	load({0x60, 0x02, 0x00, 0x05});
	handle__pubrel(conn.ctx);
	EXPECT_TRUE(log_has("Protocol error from null: PUBREL with non-zero reserved flags (60)."));
}

TEST_F(HandleAckTest, SubackDeliversGrantedQos)
{
	struct Case {
		const char *name;
		int protocol;
		Bytes wire;
		int rc;
		std::vector<int> codes;
	};
	// In the v5 row, property length 4 covers 0x1F, 0x00, 0x01 and 'r', which leaves 0x02 as the
	// only code. The v311 row has no property block, so codes start right after the identifier,
	// and 0x80 is handed on unchanged. A SUBACK without codes is a protocol error.
	const Case cases[] = {
		{"v311", 4, {0x90, 0x04, 0x00, 0x03, 0x01, 0x80}, 0, {1, 0x80}},
		{"v5 with properties", 5, {0x90, 0x08, 0x00, 0x03, 0x04, 0x1F, 0x00, 0x01, 'r', 0x02}, 0, {2}},
		{"no codes", 4, {0x90, 0x02, 0x00, 0x03}, CORV_ERR_PROTOCOL, {}},
		{"mid 0", 4, {0x90, 0x03, 0x00, 0x00, 0x01}, CORV_ERR_PROTOCOL, {}},
		{"flags", 4, {0x92, 0x03, 0x00, 0x03, 0x01}, CORV_ERR_MALFORMED_PACKET, {}},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		g_store = FakeStore{};
		conn.ctx->protocol = c.protocol;
		load(c.wire);
		EXPECT_EQ(handle__suback(conn.ctx), c.rc);
		EXPECT_EQ(g_store.sub_codes, c.codes);
		// The identifier is compared on success only; for the failing rows the empty code list
		// above already shows that nothing was delivered.
		if(c.rc == 0) {
			EXPECT_EQ(g_store.sub_mid, 3);
		}
	}
}

TEST_F(HandleAckTest, UnsubackReasonCodes)
{
	struct Case {
		const char *name;
		int protocol;
		int state;
		Bytes wire;
		int rc;
		int mid;
		std::vector<int> codes;
	};
	// A v311 body ends after the identifier, so the callback runs with mid 7 and no codes. The v5
	// row reads property length 0 and then the codes 0x00 and 0x11. The truncated row claims 5
	// property bytes and holds 1. Failing rows expect mid -1, meaning no callback.
	const Case cases[] = {
		{"v311 has no reason codes", 4, corv_cs_active, {0xB0, 0x02, 0x00, 0x07}, 0, 7, {}},
		{"v5 two reason codes", 5, corv_cs_active, {0xB0, 0x05, 0x00, 0x07, 0x00, 0x00, 0x11}, 0, 7, {0x00, 0x11}},
		{"mid 0", 4, corv_cs_active, {0xB0, 0x02, 0x00, 0x00}, CORV_ERR_PROTOCOL, -1, {}},
		{"flags", 4, corv_cs_active, {0xB2, 0x02, 0x00, 0x07}, CORV_ERR_MALFORMED_PACKET, -1, {}},
		{"before active", 4, corv_cs_new, {0xB0, 0x02, 0x00, 0x07}, CORV_ERR_PROTOCOL, -1, {}},
		{"v5 truncated properties", 5, corv_cs_active, {0xB0, 0x04, 0x00, 0x07, 0x05, 0x1F}, CORV_ERR_MALFORMED_PACKET,
		 -1, {}},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		g_store = FakeStore{};
		conn.ctx->protocol = c.protocol;
		// Needed in each pass: the "before active" row leaves the state at new, and the row after
		// it expects to get past the state check.
		conn.ctx->state = c.state;
		load(c.wire);
		EXPECT_EQ(handle__unsuback(conn.ctx), c.rc);
		EXPECT_EQ(g_store.unsub_mid, c.mid);
		EXPECT_EQ(g_store.unsub_codes, c.codes);
	}
}

TEST_F(HandleAckTest, Pings)
{
	load({0xC0, 0x00});
	EXPECT_EQ(handle__pingreq(conn.ctx), 0);
	// Also drains the answer, so the empty check near the end covers everything sent after this
	// point, the malformed pings included.
	EXPECT_EQ(conn.received(), Bytes({0xD0, 0x00}));

	load({0xC0, 0x01, 0x00});
	EXPECT_EQ(handle__pingreq(conn.ctx), CORV_ERR_MALFORMED_PACKET);
	// The length is right here; the set low bit in the command byte is what gets it refused.
	load({0xC1, 0x00});
	EXPECT_EQ(handle__pingreq(conn.ctx), CORV_ERR_MALFORMED_PACKET);

	// Any non-zero value does. A PINGRESP must put it back to 0, which marks that no ping is
	// outstanding.
	conn.ctx->ping_sent = 1234;
	load({0xD0, 0x00});
	EXPECT_EQ(handle__pingresp(conn.ctx), 0);
	EXPECT_EQ(conn.ctx->ping_sent, 0);
	load({0xD0, 0x01, 0x00});
	EXPECT_EQ(handle__pingresp(conn.ctx), CORV_ERR_MALFORMED_PACKET);

	// Comes last because both ping handlers refuse packets from here on.
	conn.ctx->state = corv_cs_new;
	load({0xC0, 0x00});
	EXPECT_EQ(handle__pingreq(conn.ctx), CORV_ERR_PROTOCOL);
	EXPECT_TRUE(log_has("Protocol error from null: PINGREQ before session is active."));
	EXPECT_TRUE(conn.received().empty());
	load({0xD0, 0x00});
	EXPECT_EQ(handle__pingresp(conn.ctx), CORV_ERR_PROTOCOL);
}
