/* Packet buffers, the out-queue and the non-blocking reader over a socket pair. */
#include <cstring>

#include "proto_test_support.h"

namespace {

/* CONNECT with a 12-byte body (contents do not matter to the reader). */
const Bytes kConnect{0x10, 0x0C, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x3C, 0x00, 0x00};
// Two bytes and no body, which makes it the smallest complete packet and a handy follower in the
// streams below.
const Bytes kPingreq{0xC0, 0x00};

// whole_size counts the header too, so tests can aim at a limit exactly. 100 gives a length of 98
// in one byte; 10000 gives 9997, written as 0x8D 0x4E, since 13 + 78 * 128 = 9997. Two length
// bytes reach up to 16383, which bounds the sizes this can build. The body is filler, as the
// reader does not parse it.
Bytes publish_of_size(size_t whole_size)
{
	/* 0x30, 2-byte remaining length when large, body of 'p'. */
	size_t rl = whole_size - 2;
	Bytes out{0x30};
	if(rl > 127) {
		rl = whole_size - 3;
		out.push_back((uint8_t)(0x80 | (rl & 0x7F)));
		out.push_back((uint8_t)(rl >> 7));
	} else {
		out.push_back((uint8_t)rl);
	}
	out.resize(whole_size, 'p');
	return out;
}

class PacketReadTest : public ProtoTest {
protected:
	TestConn conn;
};

} // namespace

// The reader must keep a half-read header or body in the context between calls and return 0 while
// it waits for more. The second packet shows that this state is cleared in between.
TEST_F(PacketReadTest, AssemblesPacketsFedByteByByte)
{
	Bytes stream = kConnect;
	stream.insert(stream.end(), kPingreq.begin(), kPingreq.end());
	for(uint8_t b : stream) {
		conn.send_bytes({b});
		ASSERT_EQ(packet__read(conn.ctx), 0);
	}
	ASSERT_EQ(g_hooks.dispatched.size(), 2u);
	EXPECT_EQ(g_hooks.dispatched[0].command, 0x10);
	// The first two bytes, command and length, are not part of the body passed on.
	EXPECT_EQ(g_hooks.dispatched[0].body, Bytes(kConnect.begin() + 2, kConnect.end()));
	EXPECT_EQ(g_hooks.dispatched[1].command, 0xC0);
	EXPECT_TRUE(g_hooks.dispatched[1].body.empty());
	EXPECT_EQ(conn.ctx->in_packet.command, 0); /* nothing left in progress */
}

// A single call has to work through all the packets it has taken from the socket. Bytes already
// read ahead no longer make the socket readable, so a packet left there could wait unnoticed.
TEST_F(PacketReadTest, DispatchesEveryPacketOfOneRead)
{
	Bytes stream = kConnect;
	for(int i = 0; i < 3; i++) stream.insert(stream.end(), kPingreq.begin(), kPingreq.end());
	conn.send_bytes(stream);
	ASSERT_EQ(packet__read(conn.ctx), 0);
	ASSERT_EQ(g_hooks.dispatched.size(), 4u);
	EXPECT_EQ(g_hooks.dispatched[3].command, 0xC0);
}

TEST_F(PacketReadTest, BodyLargerThanTheReadAheadArrivesInPieces)
{
	Bytes big = publish_of_size(10000);
	// Pieces start at 0, 3001, 6002 and 9003, and the last holds 997 bytes. The step matches no
	// packet boundary, and only the last call may dispatch.
	for(size_t i = 0; i < big.size(); i += 3001) {
		conn.send_bytes(Bytes(big.begin() + i, big.begin() + std::min(big.size(), i + 3001)));
		ASSERT_EQ(packet__read(conn.ctx), 0);
	}
	ASSERT_EQ(g_hooks.dispatched.size(), 1u);
	EXPECT_EQ(g_hooks.dispatched[0].body.size(), 10000u - 3);
	EXPECT_EQ(g_hooks.dispatched[0].body, Bytes(big.begin() + 3, big.end()));
}

TEST_F(PacketReadTest, FirstPacketMustBeConnect)
{
	// Switches on the check of the first packet, which the other tests leave off so that they can
	// start with any type.
	g_hooks.first_packet_rule = true;
	conn.ctx->address = (char *)"192.0.2.7";
	conn.ctx->remote_port = 5000;
	conn.send_bytes({0x20, 0x02, 0x00, 0x00});
	EXPECT_EQ(packet__read(conn.ctx), CORV_ERR_PROTOCOL);
	ASSERT_EQ(g_hooks.log_lines.size(), 1u);
	// With an address set, the message names address and port; the 20 in brackets is the command
	// byte in hex.
	EXPECT_EQ(g_hooks.log_lines[0], "Protocol error from 192.0.2.7:5000: First packet not CONNECT (20).");
	EXPECT_TRUE(g_hooks.dispatched.empty());
	// Points at a literal, so it is taken out again before the context is torn down.
	conn.ctx->address = nullptr;
}

TEST_F(PacketReadTest, FirstPacketConnectProceeds)
{
	g_hooks.first_packet_rule = true;
	conn.send_bytes(kConnect);
	EXPECT_EQ(packet__read(conn.ctx), 0);
	EXPECT_EQ(g_hooks.dispatched.size(), 1u);
}

TEST_F(PacketReadTest, ReservedPacketTypeIsAProtocolError)
{
	for(int protocol : {PROTOCOL_VERSION_v311, PROTOCOL_VERSION_v5}) {
		SCOPED_TRACE(protocol);
		// A fresh connection per version, because the first error ends the use of the old one.
		TestConn c;
		c.ctx->state = corv_cs_active;
		c.ctx->protocol = protocol;
		c.send_bytes({0x00, 0x00});
		EXPECT_EQ(packet__read(c.ctx), CORV_ERR_PROTOCOL);
		Bytes sent = c.received();
		if(protocol == PROTOCOL_VERSION_v5) {
			/* DISCONNECT with Protocol Error. */
			ASSERT_GE(sent.size(), 3u);
			// Byte 1 is the remaining length and is left unchecked; byte 2 is the reason code. In
			// 3.1.1 only the client may send DISCONNECT, so nothing goes out there.
			EXPECT_EQ(sent[0], 0xE0);
			EXPECT_EQ(sent[2], 0x82);
		} else {
			EXPECT_TRUE(sent.empty());
		}
	}
}

TEST_F(PacketReadTest, RemainingLengthTakesAtMostFourBytes)
{
	// The fourth byte still has its top bit set, and that alone makes the length invalid, whatever
	// the fifth byte holds.
	conn.send_bytes({0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
	EXPECT_EQ(packet__read(conn.ctx), CORV_ERR_MALFORMED_PACKET);
}

TEST_F(PacketReadTest, LargestRemainingLengthIsDecodedThenRefusedByTheLimit)
{
	g_hooks.limits.packet_size_limit = 1000;
	// Only the header is sent. The refusal must come from the announced length, without waiting
	// for a body or reserving memory for it.
	conn.send_bytes({0x30, 0xFF, 0xFF, 0xFF, 0x7F});
	EXPECT_EQ(packet__read(conn.ctx), CORV_ERR_OVERSIZE_PACKET);
	EXPECT_EQ(conn.ctx->in_packet.remaining_length, 268435455u);
	EXPECT_EQ(conn.ctx->in_packet.payload, nullptr); /* refused before allocating */
}

TEST_F(PacketReadTest, FixedSizePacketsWithWrongLength)
{
	struct Case {
		const char *name;
		int protocol;
		Bytes in;
		int rc;
	};
	// For 3.1.1 the length of these types is fixed, so the reader refuses them before a handler
	// sees them. In v5 PUBACK and DISCONNECT may carry a reason code, so the same types pass with
	// a longer body, while the pings stay empty in both.
	const Case cases[] = {
		{"pingreq with body", PROTOCOL_VERSION_v311, {0xC0, 0x01, 0x00}, CORV_ERR_MALFORMED_PACKET},
		{"pingresp with body", PROTOCOL_VERSION_v5, {0xD0, 0x01, 0x00}, CORV_ERR_MALFORMED_PACKET},
		{"3.1.1 puback of 3", PROTOCOL_VERSION_v311, {0x40, 0x03, 0x00, 0x01, 0x00}, CORV_ERR_MALFORMED_PACKET},
		{"3.1.1 unsuback of 3", PROTOCOL_VERSION_v311, {0xB0, 0x03, 0x00, 0x01, 0x00}, CORV_ERR_MALFORMED_PACKET},
		{"3.1.1 disconnect with body", PROTOCOL_VERSION_v311, {0xE0, 0x01, 0x00}, CORV_ERR_MALFORMED_PACKET},
		{"3.1.1 disconnect", PROTOCOL_VERSION_v311, {0xE0, 0x00}, 0},
		{"3.1.1 puback", PROTOCOL_VERSION_v311, {0x40, 0x02, 0x00, 0x01}, 0},
		{"v5 puback with reason", PROTOCOL_VERSION_v5, {0x40, 0x03, 0x00, 0x01, 0x10}, 0},
		{"v5 disconnect with reason", PROTOCOL_VERSION_v5, {0xE0, 0x01, 0x04}, 0},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		g_hooks.reset();
		TestConn t;
		t.ctx->protocol = c.protocol;
		t.send_bytes(c.in);
		EXPECT_EQ(packet__read(t.ctx), c.rc);
		// A wrong length must also keep the packet from being dispatched, not just change the
		// return code.
		EXPECT_EQ(g_hooks.dispatched.size(), c.rc == 0 ? 1u : 0u);
	}
}

TEST_F(PacketReadTest, PerTypeLimitsApplyToV5Only)
{
	struct Case {
		const char *name;
		int protocol;
		Bytes in;
		int rc;
	};
	/* Limits of 4 bytes for acks/subscribe, 3 for auth and connect. */
	const Case cases[] = {
		{"v5 puback over ack limit", PROTOCOL_VERSION_v5, {0x40, 0x03, 0x00, 0x01, 0x10}, CORV_ERR_OVERSIZE_PACKET},
		{"v5 disconnect over ack limit", PROTOCOL_VERSION_v5, {0xE0, 0x03, 0x04, 0x00, 0x00}, CORV_ERR_OVERSIZE_PACKET},
		{"v5 subscribe over limit", PROTOCOL_VERSION_v5, {0x82, 0x03, 0x00, 0x01, 0x00}, CORV_ERR_OVERSIZE_PACKET},
		{"3.1.1 subscribe not limited", PROTOCOL_VERSION_v311, {0x82, 0x03, 0x00, 0x01, 0x00}, 0},
		{"auth limited in any version", PROTOCOL_VERSION_v311, {0xF0, 0x02, 0x00, 0x00}, CORV_ERR_OVERSIZE_PACKET},
		{"connect limited", 0, {0x10, 0x02, 0x00, 0x00}, CORV_ERR_OVERSIZE_PACKET},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Has to come before the limits are set, since the reset covers them too.
		g_hooks.reset();
		g_hooks.limits.ack_packet_limit = 4;
		g_hooks.limits.subscribe_packet_limit = 4;
		g_hooks.limits.auth_packet_limit = 3;
		g_hooks.limits.connect_packet_limit = 3;
		TestConn t;
		t.ctx->protocol = c.protocol;
		t.send_bytes(c.in);
		EXPECT_EQ(packet__read(t.ctx), c.rc);
		/* Per-type limits never send a DISCONNECT. */
		EXPECT_TRUE(t.received().empty());
	}
}

TEST_F(PacketReadTest, GeneralLimitSendsPacketTooLargeToV5Clients)
{
	for(int protocol : {PROTOCOL_VERSION_v311, PROTOCOL_VERSION_v5}) {
		SCOPED_TRACE(protocol);
		g_hooks.reset();
		g_hooks.limits.packet_size_limit = 100;
		TestConn t;
		t.ctx->protocol = protocol;
		// Exactly at the limit still passes; one byte more is refused.
		t.send_bytes(publish_of_size(100));
		EXPECT_EQ(packet__read(t.ctx), 0);
		t.send_bytes(publish_of_size(101));
		EXPECT_EQ(packet__read(t.ctx), CORV_ERR_OVERSIZE_PACKET);
		EXPECT_EQ(g_hooks.dispatched.size(), 1u);
		Bytes sent = t.received();
		if(protocol == PROTOCOL_VERSION_v5) {
			ASSERT_GE(sent.size(), 3u);
			EXPECT_EQ(sent[0], 0xE0);
			// The reason code for a packet that is too large, sent only to v5 for the same reason
			// as in the reserved type test.
			EXPECT_EQ(sent[2], 0x95);
		} else {
			EXPECT_TRUE(sent.empty());
		}
	}
}

TEST_F(PacketReadTest, PeerClosingIsConnectionLost)
{
	conn.send_bytes({0x30, 0x05, 0x00});
	EXPECT_EQ(packet__read(conn.ctx), 0); /* partial packet kept */
	close(conn.peer);
	// Marks the peer end as closed already, so that the descriptor is not closed a second time
	// later.
	conn.peer = -1;
	EXPECT_EQ(packet__read(conn.ctx), CORV_ERR_CONN_LOST);

	// The result is the same with no packet in progress: end of stream counts as a lost
	// connection, not as nothing to read.
	TestConn idle;
	close(idle.peer);
	idle.peer = -1;
	EXPECT_EQ(packet__read(idle.ctx), CORV_ERR_CONN_LOST);
}

TEST_F(PacketReadTest, NothingToReadIsNotAnError)
{
	// The socket does not block, so an empty one makes the read return at once with 0.
	EXPECT_EQ(packet__read(conn.ctx), 0);
	EXPECT_TRUE(g_hooks.dispatched.empty());
}

TEST_F(PacketReadTest, HandlerErrorIsReturnedAndTheBodyFreed)
{
	// Makes the fake dispatcher fail on the first packet.
	g_hooks.dispatch_result = CORV_ERR_PROTOCOL;
	Bytes two = kConnect;
	two.insert(two.end(), kPingreq.begin(), kPingreq.end());
	conn.send_bytes(two);
	EXPECT_EQ(packet__read(conn.ctx), CORV_ERR_PROTOCOL);
	EXPECT_EQ(g_hooks.dispatched.size(), 1u); /* the second packet is not dispatched */
	// Cleared even though the handler failed, so the caller has no body to free and the context
	// holds no half-finished packet.
	EXPECT_EQ(conn.ctx->in_packet.payload, nullptr);
	EXPECT_EQ(conn.ctx->in_packet.command, 0);
}

TEST_F(PacketReadTest, ClosedSocketAndMissingConnection)
{
	EXPECT_EQ(packet__read(nullptr), CORV_ERR_INVAL);
	// Both calls check for the missing descriptor first; -1 stands for no connection.
	close(conn.ctx->sock);
	conn.ctx->sock = -1;
	EXPECT_EQ(packet__read(conn.ctx), CORV_ERR_NO_CONN);
	EXPECT_EQ(packet__write(conn.ctx), CORV_ERR_NO_CONN);
}

using PacketAllocTest = ProtoTest;

TEST_F(PacketAllocTest, LayoutAndRemainingLength)
{
	struct Case {
		uint32_t rl;
		uint8_t count;
		Bytes length_bytes;
	};
	// 321 is 65 + 2 * 128, so its length bytes are 0xC1 and 0x02. With them packet_length is 321 +
	// 2 + 17 = 340 and the body starts at 19.
	const Case cases[] = {
		{0, 1, {0x00}},
		{127, 1, {0x7F}},
		{321, 2, {0xC1, 0x02}},
		{16384, 3, {0x80, 0x80, 0x01}},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.rl);
		corvelane__packet *p = nullptr;
		ASSERT_EQ(packet__alloc(&p, 0x32, c.rl), 0);
		EXPECT_EQ(p->remaining_count, c.count);
		EXPECT_EQ(p->remaining_length, c.rl);
		EXPECT_EQ(p->packet_length, c.rl + c.count + 17);
		// Allocation already writes command and length, so pos stands on the first body byte: 16
		// reserved bytes, one command byte, then the length bytes.
		EXPECT_EQ(p->pos, 17u + c.count);
		EXPECT_EQ(p->command, 0x32);
		EXPECT_EQ(p->payload[16], 0x32);
		EXPECT_EQ(Bytes(p->payload + 17, p->payload + 17 + c.count), c.length_bytes);
		packet__free(p);
	}
	corvelane__packet *p = nullptr;
	// One above the largest value four length bytes can hold; the output pointer stays null.
	EXPECT_EQ(packet__alloc(&p, 0x30, 268435456u), CORV_ERR_PAYLOAD_SIZE);
	EXPECT_EQ(p, nullptr);
}

TEST_F(PacketAllocTest, OversizeAgainstPeerMaximum)
{
	TestConn t;
	EXPECT_EQ(packet__check_oversize(t.ctx, 1000000), 0); /* no maximum announced */
	t.ctx->maximum_packet_size = 100;
	EXPECT_EQ(packet__check_oversize(t.ctx, 98), 0);		 /* 1 + 1 + 98 */
	// The argument is the remaining length, so 1 + 1 + 99 = 101 exceeds the maximum of 100.
	EXPECT_EQ(packet__check_oversize(t.ctx, 99), CORV_ERR_OVERSIZE_PACKET);
}

namespace {

// Builds a completely filled packet. The caller owns it until packet__queue takes it over. A
// failed allocation aborts, since a fatal assertion cannot be used in a function that returns a
// value.
corvelane__packet *make_packet(uint8_t command, const Bytes &body)
{
	corvelane__packet *p = nullptr;
	if(packet__alloc(&p, command, (uint32_t)body.size())) abort();
	packet__write_bytes(p, body.data(), (uint32_t)body.size());
	return p;
}

} // namespace

using PacketQueueTest = ProtoTest;

TEST_F(PacketQueueTest, QueuedPacketsAreWrittenInOrder)
{
	TestConn t;
	t.ctx->keepalive = 30;
	ASSERT_EQ(packet__queue(t.ctx, make_packet(0x30, {0x00, 0x01, 'a', 'x'})), 0);
	ASSERT_EQ(packet__queue(t.ctx, make_packet(0xC0, {})), 0);
	// Queueing on an active connection writes straight away, without a separate packet__write
	// call. The reserved bytes in front of the command are not sent.
	EXPECT_EQ(t.received(), (Bytes{0x30, 0x04, 0x00, 0x01, 'a', 'x', 0xC0, 0x00}));
	EXPECT_EQ(t.ctx->out_packet, nullptr);
	EXPECT_EQ(t.ctx->out_packet_last, nullptr);
	EXPECT_EQ(t.ctx->out_packet_count, 0);
	EXPECT_EQ(t.ctx->out_packet_bytes, 0u);
	// One second less than the keepalive of 30, so a clock tick between the write and this line
	// does no harm.
	EXPECT_GE(t.ctx->next_send_due, corvelane_time() + 29);
}

TEST_F(PacketQueueTest, OnlyPublishPacketsAreDroppedAtTheLimit)
{
	g_hooks.limits.queued_message_limit = 2;
	TestConn t;
	t.ctx->id = (char *)"client-1";
	t.ctx->state = corv_cs_connect_pending; /* nothing is written: the queue only grows */

	// Fills the queue exactly to its limit of 2.
	for(int i = 0; i < 2; i++) ASSERT_EQ(packet__queue(t.ctx, make_packet(0x30, {0x00, 0x01, 'a'})), 0);
	EXPECT_EQ(t.ctx->out_packet_count, 2);

	/* Third and fourth PUBLISH: dropped, one notice for the episode. */
	ASSERT_EQ(packet__queue(t.ctx, make_packet(0x30, {0x00, 0x01, 'a'})), 0);
	// A drop still returns 0, and the test keeps no pointer to the packet, so packet__queue has to
	// dispose of it.
	ASSERT_EQ(packet__queue(t.ctx, make_packet(0x30, {0x00, 0x01, 'a'})), 0);
	EXPECT_EQ(t.ctx->out_packet_count, 2);
	EXPECT_TRUE(t.ctx->is_dropping);
	ASSERT_EQ(g_hooks.log_lines.size(), 1u);
	EXPECT_EQ(g_hooks.log_lines[0], "Outgoing messages are being dropped for client client-1.");

	/* Acknowledgements and the like always go out. */
	ASSERT_EQ(packet__queue(t.ctx, make_packet(0x40, {0x00, 0x01})), 0);
	ASSERT_EQ(packet__queue(t.ctx, make_packet(0xD0, {})), 0);
	EXPECT_EQ(t.ctx->out_packet_count, 4);
	EXPECT_EQ(t.ctx->out_packet_last->command, 0xD0);

	t.ctx->state = corv_cs_active;
	EXPECT_EQ(packet__write(t.ctx), 0);
	// Two PUBLISH packets of 2 + 3 bytes, one PUBACK of 4 and one PINGRESP of 2 make 16; the
	// dropped ones add nothing.
	EXPECT_EQ(t.received().size(), 2u * 5 + 4 + 2);
	// The id is a literal, so it is detached before the context is cleaned up.
	t.ctx->id = nullptr;
}

TEST_F(PacketQueueTest, GetNextOutAndCleanupAll)
{
	TestConn t;
	t.ctx->state = corv_cs_connect_pending;
	ASSERT_EQ(packet__queue(t.ctx, make_packet(0xC0, {})), 0);
	ASSERT_EQ(packet__queue(t.ctx, make_packet(0xD0, {})), 0);
	// Kept because packet__get_next_out unlinks the head and returns the packet behind it. The old
	// head then belongs to the caller, who frees it.
	corvelane__packet *head = t.ctx->out_packet;
	corvelane__packet *next = packet__get_next_out(t.ctx);
	EXPECT_EQ(next->command, 0xD0);
	EXPECT_EQ(t.ctx->out_packet_count, 1);
	// The byte total counts the full packet_length of what is still queued, with the reserved
	// space included.
	EXPECT_EQ(t.ctx->out_packet_bytes, next->packet_length);
	packet__free(head);
	EXPECT_EQ(packet__get_next_out(t.ctx), nullptr);
	EXPECT_EQ(t.ctx->out_packet_last, nullptr);
	// Freed only after the second call has taken it off the queue, or the context would point at
	// released memory.
	packet__free(next);

	ASSERT_EQ(packet__queue(t.ctx, make_packet(0xC0, {})), 0);
	// Frees whatever is still queued, so unlike above the test has nothing to release.
	packet__cleanup_all(t.ctx);
	EXPECT_EQ(t.ctx->out_packet, nullptr);
	EXPECT_EQ(t.ctx->out_packet_count, 0);
	EXPECT_EQ(t.ctx->out_packet_bytes, 0u);
}

TEST_F(PacketQueueTest, WriteToAClosedPeerFails)
{
	TestConn t;
	close(t.peer);
	t.peer = -1;
	int rc = packet__queue(t.ctx, make_packet(0xC0, {}));
	// How the failed write is reported depends on the errno the system gives, so either code
	// counts as failure; the value is printed if neither matches.
	EXPECT_TRUE(rc == CORV_ERR_CONN_LOST || rc == CORV_ERR_ERRNO) << rc;
}
