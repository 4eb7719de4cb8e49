/* The shared WebSocket frame code as the client library uses it: masked outgoing frames read back
 * by the frame reader, the length forms at their edges, input arriving in pieces, and the control
 * frames a server sends to a client. */
#include <errno.h>

#include <set>

#include "proto_test_support.h"
#include "ws_frame.h"

namespace {

/* A packet whose MQTT bytes (behind the 16 reserved ones) are `len` bytes of a counting pattern. */
corvelane__packet *packet_of(size_t len)
{
	auto *p = static_cast<corvelane__packet *>(calloc(1, sizeof(corvelane__packet) + CORV_WS_FRAME_RESERVE + len));
	p->packet_length = (uint32_t)(CORV_WS_FRAME_RESERVE + len);
	for(size_t i = 0; i < len; i++) p->payload[CORV_WS_FRAME_RESERVE + i] = (uint8_t)(i * 7 + 1);
	return p;
}

Bytes pattern(size_t len)
{
	Bytes b(len);
	for(size_t i = 0; i < len; i++) b[i] = (uint8_t)(i * 7 + 1);
	return b;
}

/* The frame bytes ws__prepare_packet left in the packet. */
Bytes frame_bytes(const corvelane__packet *p)
{
	return Bytes(p->payload + p->pos, p->payload + p->pos + p->to_process);
}

class WsFrameTest : public ProtoTest {
protected:
	TestConn writer; /* the client: masks what it sends */
	TestConn reader; /* the other end's frame reader */

	void SetUp() override
	{
		ProtoTest::SetUp();
		writer.ctx->transport = corv_t_ws;
		ws__frame_state_init(writer.ctx, 1);
		reader.ctx->transport = corv_t_ws;
		ws__frame_state_init(reader.ctx, 0);
	}
	void TearDown() override
	{
		ws__frame_state_init(writer.ctx, 0);
		ws__frame_state_init(reader.ctx, 0);
	}

	/* Feeds `frame` to the reader `step` bytes at a time, calling it after each piece, until `want`
	 * data bytes came out; every call without data must be a plain "try again". */
	Bytes feed(const Bytes &frame, size_t step, size_t want, size_t read_size = 70000)
	{
		Bytes out;
		std::vector<uint8_t> buf(read_size);
		size_t sent = 0;
		for(int guard = 0; (out.size() < want || sent < frame.size()) && guard < 1000000; guard++) {
			if(sent < frame.size()) {
				size_t n = std::min(step, frame.size() - sent);
				ssize_t w = write(reader.peer, frame.data() + sent, n);
				if(w > 0) sent += (size_t)w;
			}
			errno = 0;
			ssize_t n = net__read_ws(reader.ctx, buf.data(), buf.size());
			if(n > 0) {
				out.insert(out.end(), buf.begin(), buf.begin() + n);
			} else {
				EXPECT_EQ(n, -1);
				EXPECT_EQ(errno, EAGAIN);
				if(n != -1 || errno != EAGAIN) break;
			}
		}
		return out;
	}
};

TEST_F(WsFrameTest, MaskedFramesReadBackAtEachLengthForm)
{
	struct Case {
		size_t len;
		uint32_t pos;		  /* where the header starts */
		Bytes length_field; /* second header byte on */
	};
	const Case cases[] = {
		{0, 10, {0x80}},
		{125, 10, {0x80 | 125}},
		{126, 8, {0x80 | 126, 0x00, 126}},
		{65535, 8, {0x80 | 126, 0xFF, 0xFF}},
		{65536, 2, {0x80 | 127, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x00}},
	};
	std::set<uint32_t> keys;
	for(const Case &c : cases) {
		SCOPED_TRACE(c.len);
		corvelane__packet *p = packet_of(c.len);
		ws__prepare_packet(writer.ctx, p);
		EXPECT_EQ(p->pos, c.pos);
		EXPECT_EQ(p->to_process, p->packet_length - c.pos);
		Bytes frame = frame_bytes(p);
		free(p);
		ASSERT_GE(frame.size(), 1 + c.length_field.size() + 4);
		EXPECT_EQ(frame[0], 0x82);
		EXPECT_EQ(Bytes(frame.begin() + 1, frame.begin() + 1 + (long)c.length_field.size()), c.length_field);
		size_t at = 1 + c.length_field.size();
		keys.insert(uint32_t(frame[at]) << 24 | uint32_t(frame[at + 1]) << 16 | uint32_t(frame[at + 2]) << 8
					| frame[at + 3]);
		if(c.len >= 4) {
			/* Masked on the wire: the pattern is not there as it is. */
			Bytes body(frame.begin() + 5 + (long)c.length_field.size(), frame.end());
			EXPECT_NE(body, pattern(c.len));
		}
		EXPECT_EQ(feed(frame, 65536, c.len), pattern(c.len));
		EXPECT_EQ(reader.ctx->wsd.opcode, 255) << "the frame was not consumed completely";
	}
	EXPECT_GE(keys.size(), 4u) << "frames should not share one masking key";
}

TEST_F(WsFrameTest, InputInPiecesAndSmallReads)
{
	/* A 65,536-byte frame (8-byte length and key split across reads) one byte at a time would take
	 * long; 3-byte pieces still split every header field. */
	for(size_t len : {5, 126, 65536}) {
		SCOPED_TRACE(len);
		corvelane__packet *p = packet_of(len);
		ws__prepare_packet(writer.ctx, p);
		Bytes frame = frame_bytes(p);
		free(p);
		EXPECT_EQ(feed(frame, len == 5 ? 1 : 3, len), pattern(len));
		/* The reader never returns more than the caller asked for, nor past the frame's end. */
		p = packet_of(len);
		ws__prepare_packet(writer.ctx, p);
		frame = frame_bytes(p);
		free(p);
		EXPECT_EQ(feed(frame, 4096, len, 7), pattern(len));
	}
}

TEST_F(WsFrameTest, TwoFramesBackToBackAreTwoReads)
{
	corvelane__packet *a = packet_of(3);
	corvelane__packet *b = packet_of(130);
	ws__prepare_packet(writer.ctx, a);
	ws__prepare_packet(writer.ctx, b);
	Bytes both = frame_bytes(a);
	Bytes second = frame_bytes(b);
	both.insert(both.end(), second.begin(), second.end());
	free(a);
	free(b);
	reader.send_bytes(both);
	uint8_t buf[512];
	EXPECT_EQ(net__read_ws(reader.ctx, buf, sizeof(buf)), 3);
	Bytes rest = feed({}, 1, 130);
	EXPECT_EQ(rest, pattern(130));
}

/* What a server sends a client: PING gets a masked PONG with the same payload, CLOSE ends the
 * stream. A client's (masked) CLOSE ends the server's stream too, leaving the status to echo. */
TEST_F(WsFrameTest, ControlFramesFromTheServer)
{
	writer.send_bytes({0x89, 3, 'a', 'b', 'c'});
	uint8_t buf[64];
	errno = 0;
	EXPECT_EQ(net__read_ws(writer.ctx, buf, sizeof(buf)), -1);
	EXPECT_EQ(errno, EAGAIN);
	Bytes pong = writer.received();
	ASSERT_EQ(pong.size(), 2u + 4u + 3u);
	EXPECT_EQ(pong[0], 0x8A);
	EXPECT_EQ(pong[1], 0x80 | 3);
	Bytes body;
	for(size_t i = 0; i < 3; i++) body.push_back(pong[6 + i] ^ pong[2 + i % 4]);
	EXPECT_EQ(body, (Bytes{'a', 'b', 'c'}));

	for(const Bytes &close_frame : {Bytes{0x88, 0}, Bytes{0x88, 2, 0x03, 0xE9}}) {
		writer.send_bytes(close_frame);
		EXPECT_EQ(net__read_ws(writer.ctx, buf, sizeof(buf)), 0);
		/* The same frame as a client sends it, masked with a zero key. */
		Bytes masked{0x88, (uint8_t)(0x80 | close_frame[1]), 0, 0, 0, 0};
		masked.insert(masked.end(), close_frame.begin() + 2, close_frame.end());
		reader.ctx->wsd.close_reply = 0;
		reader.send_bytes(masked);
		EXPECT_EQ(net__read_ws(reader.ctx, buf, sizeof(buf)), 0);
		EXPECT_EQ(reader.ctx->wsd.close_reply, close_frame[1] ? 1001u : 1000u);
	}
}

TEST_F(WsFrameTest, ResetDropsAHalfReadPing)
{
	writer.send_bytes({0x89, 10, 'a', 'b'});
	uint8_t buf[16];
	EXPECT_EQ(net__read_ws(writer.ctx, buf, sizeof(buf)), -1);
	ASSERT_NE(writer.ctx->wsd.control_packet, nullptr);
	ws__frame_state_init(writer.ctx, 1);
	EXPECT_EQ(writer.ctx->wsd.control_packet, nullptr);
	EXPECT_EQ(writer.ctx->wsd.opcode, 255);
	EXPECT_EQ(writer.ctx->wsd.mask, 255);
	EXPECT_EQ(writer.ctx->wsd.mask_outgoing, 1);
}

} // namespace
