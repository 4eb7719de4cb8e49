/* WebSocket transport: frame header layout of outgoing packets, the frame reader and the HTTP
 * upgrade, each over a socket pair standing in for the client. */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "broker_internal.h"
#include "proto_hooks.h"
#include "websockets.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Plays the listener side of a WebSocket connection: net__read_ws reads from ctx->sock what a test
// wrote into peer, and the replies are read back from peer. Both ends are non-blocking, so a
// missing byte shows up as EAGAIN and not as a hang.
class WsFixture : public ::testing::Test {
protected:
	struct corvelane *ctx = nullptr;
	int peer = -1;
	struct listener listener_rec {};
	struct broker_config *saved_config = nullptr;

	void SetUp() override
	{
		saved_config = db.config;
		// These tests run without any configuration; one that needs a setting points db.config to
		// its own struct.
		db.config = nullptr;
		ctx = (struct corvelane *)corvelane_calloc(1, sizeof(struct corvelane));
		ASSERT_NE(ctx, nullptr);
		ctx->item_kind = CORV_ITEM_KIND_CONTEXT;
		int sv[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
		fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
		fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
		ctx->sock = sv[0];
		peer = sv[1];
		ctx->listener = &listener_rec;
		ws__context_init(ctx);
	}
	void TearDown() override
	{
		// The helpers that release buffers hanging on the context run before the context itself is
		// freed.
		http__context_cleanup(ctx);
		packet__cleanup_all(ctx);
		if(ctx->sock >= 0) close(ctx->sock);
		if(peer >= 0) close(peer);
		corvelane_free(ctx->address);
		corvelane_free(ctx);
		db.config = saved_config;
	}

	// The peer end is non-blocking and a short write fails the assertion, so the data has to fit
	// into the socket buffer in one go.
	void send_peer(const Bytes &b) const { ASSERT_EQ(write(peer, b.data(), b.size()), (ssize_t)b.size()); }
	void send_peer(const std::string &s) const { send_peer(Bytes(s.begin(), s.end())); }
	Bytes received() const
	{
		Bytes out;
		uint8_t buf[4096];
		ssize_t n;
		while((n = read(peer, buf, sizeof(buf))) > 0) out.insert(out.end(), buf, buf + n);
		return out;
	}
	/* Calls the reader until it gives data, an error other than EAGAIN, or nothing is left. */
	ssize_t read_ws(Bytes &out, size_t count = 4096, int *err = nullptr)
	{
		// count must not exceed this buffer's 4096 bytes.
		uint8_t buf[4096];
		// The limit turns a reader that makes no progress into a failed test instead of an endless
		// loop.
		for(int i = 0; i < 64; i++) {
			// Cleared so that an EAGAIN left from an earlier call is not mistaken for the result
			// of this one.
			errno = 0;
			ssize_t n = net__read_ws(ctx, buf, count);
			if(n > 0) {
				out.insert(out.end(), buf, buf + n);
				return n;
			}
			if(n == 0 || errno != EAGAIN) {
				if(err) *err = errno;
				return n;
			}
			/* EAGAIN with nothing more on the socket: done (at end of stream, read on to see it). */
			uint8_t probe;
			// MSG_PEEK leaves the byte for the reader. At end of stream recv returns 0, which is
			// not below 0, so the loop calls the reader once more.
			if(recv(ctx->sock, &probe, 1, MSG_PEEK) < 0) {
				if(err) *err = EAGAIN;
				return -1;
			}
		}
		return -1;
	}
};

/* A client frame: FIN + opcode, masked with `key` unless it is empty. */
Bytes frame(uint8_t first, const Bytes &payload, const Bytes &key = {1, 2, 3, 4}, int force_len = -1)
{
	Bytes f{first};
	// force_len lets the header announce a length with no payload behind it, so a huge frame can
	// be tested without sending one.
	uint64_t len = force_len >= 0 ? (uint64_t)force_len : payload.size();
	uint8_t mask = key.empty() ? 0 : 0x80;
	// Up to 125 the length fits in the second byte. Up to 65535 the byte is 126 and two bytes
	// follow, so 300 is written as 126, 0x01, 0x2C. Above that it is 127 with eight bytes, highest
	// first.
	if(len <= 125) {
		f.push_back(mask | (uint8_t)len);
	} else if(len <= 65535) {
		f.push_back(mask | 126);
		f.push_back((uint8_t)(len >> 8));
		f.push_back((uint8_t)len);
	} else {
		f.push_back(mask | 127);
		for(int i = 7; i >= 0; i--) f.push_back((uint8_t)(len >> (8 * i)));
	}
	f.insert(f.end(), key.begin(), key.end());
	// Masking is an XOR with key byte i % 4, so a key that is not empty needs four bytes.
	for(size_t i = 0; i < payload.size(); i++) f.push_back(payload[i] ^ (key.empty() ? 0 : key[i % 4]));
	return f;
}

// The argument is a std::string, so a literal passed here ends at its first zero byte.
Bytes bytes(const std::string &s)
{
	return Bytes(s.begin(), s.end());
}

Bytes cat(Bytes a, const Bytes &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// Builds a packet with 16 free bytes in front of the MQTT data. The largest frame header, 2 + 8 +
// 4 bytes, fits there without moving the data. packet_length includes the free bytes, and the data
// counts up modulo 256 so that a shifted or wrongly masked byte is noticed. The caller frees the
// packet.
struct corvelane__packet *packet_of(size_t mqtt_len)
{
	auto *p = (struct corvelane__packet *)corvelane_calloc(1, sizeof(struct corvelane__packet) + 16 + mqtt_len);
	p->packet_length = (uint32_t)(16 + mqtt_len);
	for(size_t i = 0; i < mqtt_len; i++) p->payload[16 + i] = (uint8_t)i;
	return p;
}

TEST_F(WsFixture, OutgoingFrameHeaders)
{
	struct Case {
		size_t len;
		uint32_t pos;
		Bytes header;
	};
	// The header ends right before the data at offset 16, so pos is 16 minus its size: 2 bytes
	// give 14, 4 give 12 and 10 give 6. The lengths sit on both sides of each change of encoding.
	const std::vector<Case> cases = {
		{0, 14, {0x82, 0}},
		{125, 14, {0x82, 125}},
		{126, 12, {0x82, 126, 0, 126}},
		{65535, 12, {0x82, 126, 0xFF, 0xFF}},
		{65536, 6, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
	};
	for(const auto &c : cases) {
		SCOPED_TRACE(c.len);
		struct corvelane__packet *p = packet_of(c.len);
		ws__prepare_packet(ctx, p);
		EXPECT_EQ(p->pos, c.pos);
		// Header plus data, without the unused bytes in front.
		EXPECT_EQ(p->to_process, p->packet_length - c.pos);
		EXPECT_EQ(Bytes(&p->payload[p->pos], &p->payload[16]), c.header);
		corvelane_free(p);
	}
}

TEST_F(WsFixture, OutgoingMaskedFrames)
{
	// Puts this side in the client role, whose frames must be masked.
	ctx->wsd.mask_outgoing = 1;
	for(size_t len : {3u, 300u, 70000u}) {
		SCOPED_TRACE(len);
		struct corvelane__packet *p = packet_of(len);
		ws__prepare_packet(ctx, p);
		// Four key bytes are added to the header: 6 bytes give 10, 8 give 8 and 14 give 2.
		uint32_t expect_pos = len <= 125 ? 10 : len <= 65535 ? 8 : 2;
		ASSERT_EQ(p->pos, expect_pos);
		EXPECT_EQ(p->payload[p->pos], 0x82);
		EXPECT_TRUE(p->payload[p->pos + 1] & 0x80);
		// The key is the last part of the header, so it is at 12 to 15 for all three sizes. It is
		// read from the packet because the test does not know it beforehand.
		const uint8_t *key = &p->payload[12];
		for(size_t i = 0; i < len; i++) {
			ASSERT_EQ((uint8_t)(p->payload[16 + i] ^ key[i % 4]), (uint8_t)i);
		}
		corvelane_free(p);
	}
}

TEST_F(WsFixture, ReadsMaskedAndUnmaskedData)
{
	send_peer(frame(0x82, bytes("hello")));
	Bytes out;
	EXPECT_EQ(read_ws(out), 5);
	/* Only a server's frames come unmasked: read them where this side is the client. */
	ctx->wsd.mask_outgoing = 1;
	send_peer(frame(0x82, bytes("world"), {}));
	EXPECT_EQ(read_ws(out), 5);
	EXPECT_EQ(out, bytes("helloworld"));
}

TEST_F(WsFixture, DataFrameLargerThanTheReadIsReturnedInPieces)
{
	Bytes payload(300);
	for(size_t i = 0; i < payload.size(); i++) payload[i] = (uint8_t)(i * 7);
	send_peer(frame(0x02, payload)); /* no FIN: fragments are fine for a byte stream */
	send_peer(frame(0x80, bytes("!"))); /* continuation */
	Bytes out;
	// A read stops at the end of a frame: of 300 bytes the first call takes 100, the second asks
	// for 1000 and gets the remaining 200, and the "!" of the next frame needs a call of its own.
	EXPECT_EQ(read_ws(out, 100), 100);
	EXPECT_EQ(read_ws(out, 1000), 200);
	EXPECT_EQ(read_ws(out, 1000), 1);
	payload.push_back('!');
	EXPECT_EQ(out, payload);
}

TEST_F(WsFixture, PingIsAnsweredWithPongAndStreamContinues)
{
	send_peer(frame(0x89, bytes("abc")));
	send_peer(frame(0x82, bytes("mqtt")));
	Bytes out;
	EXPECT_EQ(read_ws(out), 4);
	EXPECT_EQ(out, bytes("mqtt"));
	// The pong carries the ping's body, and its second byte is a bare 3 without the mask bit,
	// because a server sends unmasked.
	EXPECT_EQ(received(), (Bytes{0x8A, 3, 'a', 'b', 'c'}));
}

TEST_F(WsFixture, EmptyPingGetsEmptyPong)
{
	send_peer(frame(0x89, {}));
	Bytes out;
	int err = 0;
	// A control frame gives the caller no data, and a return of 0 would mean the end of the
	// stream, so the result is -1 with EAGAIN.
	EXPECT_EQ(read_ws(out, 4096, &err), -1);
	EXPECT_EQ(err, EAGAIN);
	EXPECT_EQ(received(), (Bytes{0x8A, 0}));
}

TEST_F(WsFixture, PongIsDiscardedAndCloseEndsTheStream)
{
	struct Case {
		const char *name;
		Bytes close_body;
		unsigned reply;
	};
	// The status is two bytes, highest first: 03 E8 is 1000 and 0F A0 is 4000. A CLOSE without a
	// status is answered with 1000.
	const std::vector<Case> cases = {
		{"status 1000", bytes("\x03\xe8"), 1000},
		{"status 4000 with a reason", bytes("\x0f\xa0ok"), 4000},
		{"no status", {}, 1000},
	};
	for(const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// The CLOSE of the previous case ended its stream, so the reader's state is set up afresh.
		ws__context_init(ctx);
		send_peer(frame(0x8A, bytes("xyz")));
		send_peer(frame(0x82, bytes("A")));
		send_peer(frame(0x88, c.close_body));
		send_peer(frame(0x82, bytes("B"))); /* after the CLOSE: never read */
		Bytes out;
		EXPECT_EQ(read_ws(out), 1);
		// A CLOSE looks like an ordinary end of stream to the caller.
		EXPECT_EQ(read_ws(out), 0);
		EXPECT_EQ(out, bytes("A"));
		/* The answering CLOSE is the caller's to send. */
		EXPECT_EQ(ctx->wsd.close_reply, c.reply);
		EXPECT_TRUE(received().empty());
		uint8_t junk[4096];
		// Removes the unread "B" frame straight from the socket; otherwise the next case would
		// start with it.
		while(read(ctx->sock, junk, sizeof(junk)) > 0) {
		}
	}
}

TEST_F(WsFixture, FramingErrors)
{
	struct Case {
		const char *name;
		Bytes wire;
		uint8_t close_status;
	};
	// In the first byte 0x80 is FIN, 0x40 to 0x10 are the RSV bits and the low four bits are the
	// opcode, so 0xC2 is a binary frame with RSV1. The oversized row announces 268435456 bytes,
	// one more than the largest MQTT remaining length.
	const std::vector<Case> cases = {
		{"text frame", frame(0x81, bytes("hi")), WS_CLOSE_UNSUPPORTED_DATA},
		{"RSV1 set", frame(0xC2, bytes("hi")), WS_CLOSE_PROTOCOL_ERROR},
		{"RSV3 set", frame(0x92, bytes("hi")), WS_CLOSE_PROTOCOL_ERROR},
		{"reserved opcode", frame(0x83, bytes("hi")), WS_CLOSE_PROTOCOL_ERROR},
		{"ping of 126 bytes", frame(0x89, Bytes(126, 'p')), WS_CLOSE_PROTOCOL_ERROR},
		{"pong of 126 bytes", frame(0x8A, Bytes(126, 'p')), WS_CLOSE_PROTOCOL_ERROR},
		{"close of 1 byte", frame(0x88, bytes("x")), WS_CLOSE_PROTOCOL_ERROR},
		{"ping without FIN", frame(0x09, bytes("x")), WS_CLOSE_PROTOCOL_ERROR},
		{"data frame above the MQTT limit", frame(0x82, {}, {1, 2, 3, 4}, 268435456), WS_CLOSE_MESSAGE_TOO_BIG},
		{"unmasked client frame", frame(0x82, bytes("hi"), {}), WS_CLOSE_PROTOCOL_ERROR},
		{"continuation with no message", frame(0x80, bytes("hi")), WS_CLOSE_PROTOCOL_ERROR},
		{"binary inside a fragmented message", cat(frame(0x02, bytes("h")), frame(0x82, bytes("i"))),
		 WS_CLOSE_PROTOCOL_ERROR},
		{"close with reserved status 1005", frame(0x88, bytes("\x03\xed")), WS_CLOSE_PROTOCOL_ERROR},
		{"close with a reason not UTF-8", frame(0x88, bytes("\x03\xe8\xff")), WS_CLOSE_PROTOCOL_ERROR},
	};
	for(const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ws__context_init(ctx);
		received();
		send_peer(c.wire);
		Bytes out;
		int err = 0;
		ssize_t n;
		// The fragmented case delivers its valid "h" first, so reading goes on until the error
		// comes.
		while((n = read_ws(out, 4096, &err)) > 0) { /* data before the fault */
		}
		EXPECT_EQ(n, -1);
		// All these faults share one errno; close_status is what separates them.
		EXPECT_EQ(err, EPROTO);
		EXPECT_EQ(ctx->wsd.close_status, c.close_status);
		/* Drain what the reader left so the next case starts clean. */
		uint8_t junk[4096];
		while(read(ctx->sock, junk, sizeof(junk)) > 0) {
		}
	}
}

TEST_F(WsFixture, HeaderSplitAcrossReads)
{
	// 1000 bytes need the two-byte length form, which makes the header 8 bytes long with the key.
	Bytes payload(1000, 'z');
	Bytes wire = frame(0x82, payload, {9, 8, 7, 6});
	Bytes out;
	/* Byte by byte through the header (2 + 2 length + 4 key bytes), then the payload at once. */
	for(size_t i = 0; i < 8; i++) {
		send_peer(Bytes{wire[i]});
		errno = 0;
		uint8_t buf[16];
		// Calls the reader directly, once per byte. The context has to keep the partial header
		// between calls, since nothing is handed back.
		EXPECT_EQ(net__read_ws(ctx, buf, sizeof(buf)), -1) << i;
		EXPECT_EQ(errno, EAGAIN) << i;
	}
	send_peer(Bytes(wire.begin() + 8, wire.end()));
	// The payload may arrive in several reads, so the loop goes on until all of it is there.
	while(out.size() < payload.size()) {
		ASSERT_GT(read_ws(out), 0);
	}
	EXPECT_EQ(out, payload);
}

TEST_F(WsFixture, EndOfStreamInsideAControlFrameIsReported)
{
	Bytes wire = frame(0x89, bytes("abcdef"));
	// Cuts off the last three of six payload bytes, so the reader is still waiting for the rest of
	// the ping when the stream ends.
	wire.resize(wire.size() - 3);
	send_peer(wire);
	// Closes just the sending direction, so the reader sees end of stream while peer stays open.
	shutdown(peer, SHUT_WR);
	Bytes out;
	/* Not EAGAIN: that would leave a dead connection spinning on its readable socket. */
	EXPECT_EQ(read_ws(out), 0);
}

TEST(WsAcceptKey, Rfc6455Example)
{
	char *accept = nullptr;
	const char key[] = "dGhlIHNhbXBsZSBub25jZQ==";
	// strlen leaves out the terminating zero, which must not go into the hash. The result is
	// allocated and freed by the caller.
	ASSERT_EQ(ws__create_accept_key(key, strlen(key), &accept), 0);
	EXPECT_STREQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
	corvelane_free(accept);
}

/* ---- HTTP upgrade ------------------------------------------------------------------------------ */

class HttpUpgrade : public WsFixture {
protected:
	std::vector<char *> origins;
	void SetUp() override
	{
		WsFixture::SetUp();
		// Runs after the base set-up, which had prepared the context for WebSocket frames, and
		// takes it back to the HTTP stage.
		http__context_init(ctx);
		ctx->state = corv_cs_new;
	}
	void TearDown() override
	{
		for(char *o : origins) free(o);
		WsFixture::TearDown();
	}
	void allow_origins(std::initializer_list<const char *> list)
	{
		for(const char *o : list) origins.push_back(strdup(o));
		// The listener borrows the vector's storage. Adding an origin may move it, so pointer and
		// count are set again after the additions.
		listener_rec.http_origins = origins.data();
		listener_rec.http_origin_count = (int)origins.size();
	}
};

// Builds a valid upgrade request. An empty proto or version leaves that header out, and extra must
// consist of whole lines ending in CRLF. The mixed case of "WebSocket" and the list in Connection
// check that the values are not compared as plain strings.
std::string request(const std::string &extra, const std::string &proto = "mqtt", const std::string &version = "13")
{
	std::string r = "GET /mqtt HTTP/1.1\r\nHost: x\r\nUpgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n"
					"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
	if(!version.empty()) r += "Sec-WebSocket-Version: " + version + "\r\n";
	if(!proto.empty()) r += "Sec-WebSocket-Protocol: " + proto + "\r\n";
	return r + extra + "\r\n";
}

TEST_F(HttpUpgrade, CompleteRequestIsAnswered)
{
	send_peer(request(""));
	EXPECT_EQ(http__read(ctx), 0);
	EXPECT_EQ(ctx->transport, corv_t_ws);
	Bytes reply = received();
	std::string text(reply.begin(), reply.end());
	EXPECT_EQ(text, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
					"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n");
	// The request has been handled, so its buffer is gone before the first frame is read.
	EXPECT_EQ(ctx->http_header_buffer, nullptr);
	/* From now on packets are framed. */
	send_peer(frame(0x82, Bytes{0xC0, 0x00}));
	Bytes out;
	EXPECT_EQ(read_ws(out), 2);
}

TEST_F(HttpUpgrade, RequestInSeveralReads)
{
	std::string r = request("", "mqttv3.1");
	// The first cut comes right after the request line and the second, at 60, just behind
	// "Connection:", so one piece ends between lines and the next inside one.
	send_peer(r.substr(0, 20));
	EXPECT_EQ(http__read(ctx), 0);
	// A return of 0 covers both "done" and "more needed"; the transport tells which.
	EXPECT_EQ(ctx->transport, corv_t_http);
	send_peer(r.substr(20, 40));
	EXPECT_EQ(http__read(ctx), 0);
	EXPECT_TRUE(received().empty());
	send_peer(r.substr(60));
	EXPECT_EQ(http__read(ctx), 0);
	EXPECT_EQ(ctx->transport, corv_t_ws);
	Bytes reply = received();
	EXPECT_NE(std::string(reply.begin(), reply.end()).find("Sec-WebSocket-Protocol: mqttv3.1\r\n"), std::string::npos);
}

TEST_F(HttpUpgrade, Refusals)
{
	struct Case {
		const char *name;
		std::string wire;
		int rc;
	};
	// Starting from a good request, the rows mostly break one thing at a time. "mqt" and "GE"
	// would pass if a comparison stopped at the shorter string.
	const std::vector<Case> cases = {
		{"version 8", request("", "mqtt", "8"), CORV_ERR_NOT_SUPPORTED},
		{"no protocol", request("", ""), CORV_ERR_UNKNOWN},
		{"other protocol", request("", "chat"), CORV_ERR_UNKNOWN},
		{"protocol prefix", request("", "mqt"), CORV_ERR_UNKNOWN},
		{"POST", "POST / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", CORV_ERR_UNKNOWN},
		{"method prefix", "GE / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", CORV_ERR_UNKNOWN},
		{"no headers", "GET / HTTP/1.1\r\n\r\n", CORV_ERR_UNKNOWN},
		{"no key", "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n",
		 CORV_ERR_UNKNOWN},
		{"no upgrade in Connection",
		 "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: close\r\nSec-WebSocket-Key: a\r\n"
		 "Sec-WebSocket-Protocol: mqtt\r\n\r\n",
		 CORV_ERR_UNKNOWN},
		{"malformed", "GET / HTTP/3.0\r\n\r\n", CORV_ERR_UNKNOWN},
		{"frame bytes behind the request", request("") + "\x82\x00", CORV_ERR_MALFORMED_PACKET},
	};
	for(const auto &c : cases) {
		SCOPED_TRACE(c.name);
		http__context_init(ctx);
		send_peer(c.wire);
		EXPECT_EQ(http__read(ctx), c.rc);
		EXPECT_EQ(ctx->transport, corv_t_http);
		// For these refusals http__read sends nothing to the peer; the return code is the whole
		// result.
		EXPECT_TRUE(received().empty());
		http__context_cleanup(ctx);
	}
}

TEST_F(HttpUpgrade, Origins)
{
	allow_origins({"https://good.example", "http://other.example"});
	struct Case {
		const char *origin;
		int rc;
	};
	// The origin must equal a configured one exactly, including its case, so a shorter, longer or
	// upper-case form is refused.
	const std::vector<Case> cases = {
		{"https://good.example", 0},
		{"http://other.example", 0},
		{"https://evil.example", CORV_ERR_HTTP_BAD_ORIGIN},
		{"https://good", CORV_ERR_HTTP_BAD_ORIGIN},				 /* a prefix of an allowed one */
		{"https://good.example.evil", CORV_ERR_HTTP_BAD_ORIGIN}, /* an allowed one as prefix */
		{"HTTPS://GOOD.EXAMPLE", CORV_ERR_HTTP_BAD_ORIGIN},
	};
	for(const auto &c : cases) {
		SCOPED_TRACE(c.origin);
		// An accepted origin switches the context to WebSocket, so it is brought back to the HTTP
		// stage for each case.
		http__context_init(ctx);
		send_peer(request(std::string("Origin: ") + c.origin + "\r\n"));
		EXPECT_EQ(http__read(ctx), c.rc);
		// Empties the peer end, so a reply to an accepted request does not stay for the next case.
		received();
		packet__cleanup_all(ctx);
		http__context_cleanup(ctx);
	}
}

TEST_F(HttpUpgrade, AnyOriginWithoutConfiguredOrigins)
{
	// No origin list is set on the listener, and then the Origin header is not checked.
	send_peer(request("Origin: https://anything\r\n"));
	EXPECT_EQ(http__read(ctx), 0);
	EXPECT_EQ(ctx->transport, corv_t_ws);
}

TEST_F(HttpUpgrade, OversizedRequest)
{
	struct broker_config cfg {};
	// The padding alone is longer than the 256 bytes allowed here, so the end of the request
	// cannot fit.
	cfg.ws_header_buffer_size = 256;
	db.config = &cfg;
	std::string r = request("X-Pad: " + std::string(400, 'p') + "\r\n");
	int rc = 0;
	size_t sent = 0;
	/* Sent in pieces: the reader stops once its buffer is full. */
	while(rc == 0 && sent < r.size()) {
		size_t n = std::min<size_t>(100, r.size() - sent);
		send_peer(r.substr(sent, n));
		sent += n;
		rc = http__read(ctx);
		// With pieces of 100 bytes the third no longer fits in 256. One read can fill the buffer
		// and the next finds it full, hence the second call.
		if(rc == 0) rc = http__read(ctx);
	}
	EXPECT_EQ(rc, CORV_ERR_OVERSIZE_PACKET);
	// cfg is local, so the global pointer must not keep pointing to it.
	db.config = nullptr;
}

TEST_F(HttpUpgrade, PeerGoneAndNoSocket)
{
	shutdown(peer, SHUT_WR);
	EXPECT_EQ(http__read(ctx), CORV_ERR_CONN_LOST);
	EXPECT_EQ(http__read(nullptr), CORV_ERR_INVAL);
	int s = ctx->sock;
	// The descriptor is put aside to imitate a context without a socket, and restored so that
	// TearDown closes it.
	ctx->sock = -1;
	EXPECT_EQ(http__read(ctx), CORV_ERR_NO_CONN);
	ctx->sock = s;
}

} // namespace
