/* PROXY protocol v1 and v2 headers read from a socket pair standing in for the load balancer. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "broker_internal.h"
#include "proxy.h"
#include "websockets.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Plays both ends of a connection: peer writes what a load balancer would send, and ctx is the
// broker side that parses it. Both are built anew by reset(), so a table row starts with an unread
// socket and a known address.
class ProxyFixture : public ::testing::Test {
protected:
	struct corvelane *ctx = nullptr;
	int peer = -1;
	// Not touched by reset(), so listener settings made before a reset still apply to the new
	// connection.
	struct listener listener_rec {};

	void SetUp() override { reset(corv_t_proxy_v1); }
	void TearDown() override
	{
		release();
		if(peer >= 0) close(peer);
	}
	void release()
	{
		if(!ctx) return;
		// The cleanup functions work on fields of the context, so they have to run before it is
		// freed.
		proxy__context_cleanup(ctx);
		http__context_cleanup(ctx);
		if(ctx->ssl) SSL_free(ctx->ssl);
		if(ctx->sock >= 0) close(ctx->sock);
		corvelane_free(ctx->address);
		corvelane_free(ctx->username);
		corvelane_free(ctx);
		// Makes a second release() do nothing, which matters because both reset() and TearDown
		// call it.
		ctx = nullptr;
	}
	void reset(uint8_t transport)
	{
		release();
		if(peer >= 0) close(peer);
		// Zeroed memory, so the proxy buffer and string pointers start as null and can be cleaned
		// up even if no header was ever read.
		ctx = (struct corvelane *)corvelane_calloc(1, sizeof(struct corvelane));
		ASSERT_NE(ctx, nullptr);
		ctx->item_kind = CORV_ITEM_KIND_CONTEXT;
		int sv[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
		// Only the broker side is non-blocking. With a partial header in the socket the reader has
		// to return and wait for more; a blocking read would hang the test.
		fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
		ctx->sock = sv[0];
		peer = sv[1];
		ctx->address = corvelane_strdup("10.0.0.1");
		ctx->remote_port = 40000;
		ctx->listener = &listener_rec;
		ctx->transport = transport;
	}
	// The headers are small enough to fit the socket buffer, so the write completes although
	// nobody is reading yet.
	void send_peer(const Bytes &b) const { ASSERT_EQ(write(peer, b.data(), b.size()), (ssize_t)b.size()); }
	void send_peer(const std::string &s) const { send_peer(Bytes(s.begin(), s.end())); }
	// A dropped address is null, and the placeholder lets tables compare that case as a string
	// too.
	std::string address() const { return ctx->address ? ctx->address : "<none>"; }
	/* The next byte on the connection: what the MQTT reader would see. */
	int next_byte() const
	{
		uint8_t b;
		return read(ctx->sock, &b, 1) == 1 ? b : -1;
	}
};

TEST_F(ProxyFixture, Version1Lines)
{
	struct Case {
		const char *name;
		std::string line;
		int rc;
		const char *address;
		uint16_t port;
	};
	// Ports must lie in 1 to 65535 on both sides, so 0 and 65536 fail. A refused line leaves
	// address and port as they were. The last two rows are padded past 108 bytes (131 and 121)
	// because a shorter line without CR LF just counts as incomplete and would return 0.
	const std::vector<Case> cases = {
		{"TCP4", "PROXY TCP4 192.0.2.1 192.0.2.2 5000 1883\r\n", 0, "192.0.2.1", 5000},
		{"TCP6", "PROXY TCP6 2001:db8::1 2001:db8::2 65535 1883\r\n", 0, "2001:db8::1", 65535},
		{"runs of spaces", "PROXY TCP4 192.0.2.1  192.0.2.2   1 1883\r\n", 0, "192.0.2.1", 1},
		{"unknown keeps the address", "PROXY UNKNOWN whatever\r\n", 0, "10.0.0.1", 40000},
		{"port 0", "PROXY TCP4 192.0.2.1 192.0.2.2 0 1883\r\n", CORV_ERR_INVAL, "10.0.0.1", 40000},
		{"port 65536", "PROXY TCP4 192.0.2.1 192.0.2.2 65536 1883\r\n", CORV_ERR_INVAL, "10.0.0.1", 40000},
		{"destination port 0", "PROXY TCP4 192.0.2.1 192.0.2.2 5000 0\r\n", CORV_ERR_INVAL, "10.0.0.1", 40000},
		{"fifth field", "PROXY TCP4 192.0.2.1 192.0.2.2 5000 1883 x\r\n", CORV_ERR_INVAL, "10.0.0.1", 40000},
		{"missing field", "PROXY TCP4 192.0.2.1 192.0.2.2 5000\r\n", CORV_ERR_INVAL, "10.0.0.1", 40000},
		{"IPv6 address on TCP4", "PROXY TCP4 ::1 192.0.2.2 5000 1883\r\n", CORV_ERR_INVAL, "10.0.0.1", 40000},
		{"bad destination", "PROXY TCP4 192.0.2.1 999.0.2.2 5000 1883\r\n", CORV_ERR_INVAL, "10.0.0.1", 40000},
		{"other protocol", "PROXY UDP4 192.0.2.1 192.0.2.2 5000 1883\r\n", CORV_ERR_INVAL, "10.0.0.1", 40000},
		{"not PROXY", "GET / HTTP/1.1\r\n", CORV_ERR_INVAL, "10.0.0.1", 40000},
		{"no CR LF within 108 bytes", "PROXY TCP4 " + std::string(120, '1'), CORV_ERR_INVAL, "10.0.0.1", 40000},
		{"bare LF", "PROXY TCP4 192.0.2.1 192.0.2.2 5000 1883\n" + std::string(80, 'x'), CORV_ERR_INVAL, "10.0.0.1",
		 40000},
	};
	for(const auto &c : cases) {
		SCOPED_TRACE(c.name);
		reset(corv_t_proxy_v1);
		send_peer(c.line);
		// 0x10 is the first byte of an MQTT CONNECT. It must stay in the socket for the next
		// reader.
		send_peer(std::string("\x10"));
		EXPECT_EQ(proxy_v1__read(ctx), c.rc);
		EXPECT_EQ(address(), c.address);
		EXPECT_EQ(ctx->remote_port, c.port);
		// The line buffer has to be gone on success and on failure alike.
		EXPECT_EQ(ctx->proxy.buffer, nullptr);
		if(c.rc == 0) {
			EXPECT_EQ(ctx->transport, corv_t_tcp);
			EXPECT_EQ(next_byte(), 0x10); /* nothing behind the line was consumed */
		}
	}
}

TEST_F(ProxyFixture, Version1SplitLineAndLostConnection)
{
	send_peer(std::string("PROXY TCP4 192.0.2.1 19"));
	// 0 also means that more data is needed. The unchanged transport is what tells this case from
	// a finished header.
	EXPECT_EQ(proxy_v1__read(ctx), 0);
	EXPECT_EQ(ctx->transport, corv_t_proxy_v1);
	send_peer(std::string("2.0.2.2 5000 1883\r\n"));
	EXPECT_EQ(proxy_v1__read(ctx), 0);
	EXPECT_EQ(address(), "192.0.2.1");

	reset(corv_t_proxy_v1);
	send_peer(std::string("PROXY TCP4 "));
	// Closes the sending direction only, so the reader first gets the partial line and then end of
	// file.
	shutdown(peer, SHUT_WR);
	EXPECT_EQ(proxy_v1__read(ctx), CORV_ERR_CONN_LOST);
	EXPECT_EQ(ctx->proxy.buffer, nullptr);
}

TEST_F(ProxyFixture, Version1OnWebSocketListenerLeadsToUpgrade)
{
	// The listener kind decides what follows the header: HTTP for the upgrade here, plain MQTT
	// over TCP otherwise.
	listener_rec.kind = corv_lk_websockets;
	send_peer(std::string("PROXY TCP4 192.0.2.1 192.0.2.2 5000 80\r\n"));
	EXPECT_EQ(proxy_v1__read(ctx), 0);
	EXPECT_EQ(ctx->transport, corv_t_http);
}

/* ---- Version 2 -------------------------------------------------------------------------------- */

const Bytes sig = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// Network byte order, high byte first: 12 becomes 00 0C. Values above 65535 would lose their upper
// bits.
void put16(Bytes &b, size_t v)
{
	b.push_back((uint8_t)(v >> 8));
	b.push_back((uint8_t)v);
}

// One type byte, a two-byte length and the value, with the length covering the value alone: type
// 0x04 with "xx" gives 04 00 02 78 78.
Bytes tlv(uint8_t type, const Bytes &value)
{
	Bytes b{type};
	put16(b, value.size());
	b.insert(b.end(), value.begin(), value.end());
	return b;
}

Bytes text(const std::string &s)
{
	return Bytes(s.begin(), s.end());
}

// The value starts with a flag byte and a four-byte verify result, and nested TLVs follow inside
// it. Without any the length is 5, the least the reader accepts.
Bytes ssl_tlv(uint8_t client, uint32_t verify, const Bytes &subs)
{
	Bytes v{client, (uint8_t)(verify >> 24), (uint8_t)(verify >> 16), (uint8_t)(verify >> 8), (uint8_t)verify};
	v.insert(v.end(), subs.begin(), subs.end());
	return tlv(0x20, v);
}

Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for(const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
	return out;
}

/* IPv4 192.0.2.1:5000 -> 192.0.2.2:1883 */
const Bytes ipv4_block = {192, 0, 2, 1, 192, 0, 2, 2, 0x13, 0x88, 0x07, 0x5B};

Bytes header(uint8_t ver_cmd, uint8_t fam, const Bytes &body, int force_len = -1)
{
	Bytes h = sig;
	h.push_back(ver_cmd);
	h.push_back(fam);
	put16(h, force_len >= 0 ? (size_t)force_len : body.size());
	h.insert(h.end(), body.begin(), body.end());
	return h;
}

TEST_F(ProxyFixture, Version2Headers)
{
	// Two 16-byte addresses and two ports make 36 bytes. The source port sits at offset 32, where
	// 04 D2 is 1234.
	Bytes ipv6_block(36, 0);
	ipv6_block[0] = 0x20;
	ipv6_block[1] = 0x01;
	ipv6_block[2] = 0x0d;
	ipv6_block[3] = 0xb8;
	ipv6_block[15] = 1;
	ipv6_block[32] = 0x04;
	ipv6_block[33] = 0xD2;
	// Two path fields of 108 bytes each. The zeros behind the 16 characters end the path.
	Bytes unix_block(216, 0);
	memcpy(unix_block.data(), "/run/client.sock", 16);
	Bytes bad_sig = header(0x21, 0x11, ipv4_block);
	// Flips a single bit in the middle of the signature; the rest of the header stays valid.
	bad_sig[5] ^= 1;

	struct Case {
		const char *name;
		Bytes wire;
		int rc;
		const char *address;
		uint16_t port;
	};
	const std::vector<Case> cases = {
		{"IPv4", header(0x21, 0x11, ipv4_block), 0, "192.0.2.1", 5000},
		{"IPv6", header(0x21, 0x21, ipv6_block), 0, "2001:db8::1", 1234},
		{"Unix", header(0x21, 0x31, unix_block), 0, "/run/client.sock", 0},
		{"unknown TLV skipped", header(0x21, 0x11, cat({ipv4_block, tlv(0x04, text("xx"))})), 0, "192.0.2.1", 5000},
		{"wrong signature byte", bad_sig, CORV_ERR_INVAL, "10.0.0.1", 40000},
		{"version 1", header(0x11, 0x11, ipv4_block), CORV_ERR_INVAL, "10.0.0.1", 40000},
		{"command 2", header(0x22, 0x11, ipv4_block), CORV_ERR_INVAL, "10.0.0.1", 40000},
		{"family 0x12", header(0x21, 0x12, ipv4_block), CORV_ERR_NOMEM, "10.0.0.1", 40000},
		{"PROXY with family 0", header(0x21, 0x00, ipv4_block), CORV_ERR_NOMEM, "10.0.0.1", 40000},
		{"LOCAL without addresses", header(0x20, 0x00, {}), CORV_ERR_PROXY, "<none>", 0},
		{"LOCAL with a block", header(0x20, 0x00, ipv4_block), CORV_ERR_PROXY, "<none>", 0},
		{"length 0 on PROXY", header(0x21, 0x11, {}), CORV_ERR_PROTOCOL, "10.0.0.1", 40000},
		{"IPv4 block too short", header(0x21, 0x11, Bytes(ipv4_block.begin(), ipv4_block.end() - 1)), CORV_ERR_INVAL,
		 "10.0.0.1", 40000},
		{"IPv6 block too short", header(0x21, 0x21, Bytes(20, 0)), CORV_ERR_INVAL, "10.0.0.1", 40000},
		{"Unix block too short", header(0x21, 0x31, Bytes(100, 'a')), CORV_ERR_INVAL, "10.0.0.1", 40000},
		{"length above 500", header(0x21, 0x11, Bytes(501, 0)), CORV_ERR_INVAL, "10.0.0.1", 40000},
		{"TLV past the end", header(0x21, 0x11, cat({ipv4_block, Bytes{0x04, 0x00, 0x05, 'a'}})), CORV_ERR_PROXY,
		 "192.0.2.1", 5000},
		{"TLV header cut", header(0x21, 0x11, cat({ipv4_block, Bytes{0x04, 0x00}})), CORV_ERR_PROXY, "192.0.2.1", 5000},
		{"SSL TLV too short", header(0x21, 0x11, cat({ipv4_block, tlv(0x20, {1, 0, 0})})), CORV_ERR_PROXY,
		 "192.0.2.1", 5000},
		{"SSL sub-TLV past its end",
		 header(0x21, 0x11, cat({ipv4_block, ssl_tlv(0x01, 0, Bytes{0x23, 0x00, 0x09, 'A'})})), CORV_ERR_PROXY,
		 "192.0.2.1", 5000},
		{"cipher not UTF-8", header(0x21, 0x11, cat({ipv4_block, ssl_tlv(0x01, 0, tlv(0x23, Bytes{0xC3, 0x28}))})),
		 CORV_ERR_PROXY, "192.0.2.1", 5000},
	};
	for(const auto &c : cases) {
		SCOPED_TRACE(c.name);
		reset(corv_t_proxy_v2);
		send_peer(c.wire);
		send_peer(Bytes{0x10});
		EXPECT_EQ(proxy_v2__read(ctx), c.rc);
		EXPECT_EQ(address(), c.address);
		EXPECT_EQ(ctx->remote_port, c.port);
		EXPECT_EQ(ctx->proxy.buffer, nullptr);
		EXPECT_EQ(ctx->proxy.cipher, nullptr);
		if(c.rc == 0) {
			EXPECT_EQ(ctx->transport, corv_t_tcp);
			EXPECT_EQ(next_byte(), 0x10);
		}
	}
}

TEST_F(ProxyFixture, Version2InPieces)
{
	Bytes wire = header(0x21, 0x11, cat({ipv4_block, ssl_tlv(0x07, 0, tlv(0x21, text("TLSv1.3")))}));
	reset(corv_t_proxy_v2);
	/* Part of the fixed header, the rest of it plus half the block, then the rest. */
	const size_t cuts[] = {10, 22, wire.size()};
	size_t at = 0;
	for(size_t cut : cuts) {
		send_peer(Bytes(wire.begin() + (long)at, wire.begin() + (long)cut));
		at = cut;
		// Each piece returns 0, finished or not, so the reader has to keep its position in the
		// context between calls.
		EXPECT_EQ(proxy_v2__read(ctx), 0);
	}
	EXPECT_EQ(address(), "192.0.2.1");
	EXPECT_EQ(ctx->remote_port, 5000);
	EXPECT_EQ(ctx->transport, corv_t_tcp);

	reset(corv_t_proxy_v2);
	// The full fixed header and 4 bytes of the block, enough to have the block buffer in use when
	// the connection ends.
	send_peer(Bytes(wire.begin(), wire.begin() + 20));
	EXPECT_EQ(proxy_v2__read(ctx), 0);
	shutdown(peer, SHUT_WR);
	EXPECT_EQ(proxy_v2__read(ctx), CORV_ERR_CONN_LOST);
	EXPECT_EQ(ctx->proxy.buffer, nullptr);
}

TEST_F(ProxyFixture, Version2TlsFactsAndIdentity)
{
	const Bytes cn = tlv(0x22, text("alice"));
	struct Case {
		const char *name;
		bool require_tls;
		bool require_cert;
		bool identity;
		Bytes tlvs;
		int rc;
		const char *username;
	};
	// A required certificate needs both the certificate flag and a verify result of 0: 0x05 with 0
	// passes, while 0x01 with 0 and 0x05 with 1 are refused. The common name becomes the username
	// only if the listener asks for it. A second name is refused, and so is an embedded zero byte,
	// which would cut the C string to "a".
	const std::vector<Case> cases = {
		{"verified certificate", false, true, false, ssl_tlv(0x05, 0, {}), 0, nullptr},
		{"TLS without certificate", false, true, false, ssl_tlv(0x01, 0, {}), CORV_ERR_PROXY, nullptr},
		{"certificate not verified", false, true, false, ssl_tlv(0x05, 1, {}), CORV_ERR_PROXY, nullptr},
		{"no SSL TLV, TLS required", true, false, false, {}, CORV_ERR_PROXY, nullptr},
		{"SSL TLV, TLS required", true, false, false, ssl_tlv(0x01, 0, {}), 0, nullptr},
		{"common name as identity", false, false, true, ssl_tlv(0x05, 0, cn), 0, "alice"},
		{"common name ignored without identity_from_proxy", false, false, false, ssl_tlv(0x05, 0, cn), 0, nullptr},
		{"two common names", false, false, true, ssl_tlv(0x05, 0, cat({cn, cn})), CORV_ERR_PROXY, nullptr},
		{"common name not UTF-8", false, false, true, ssl_tlv(0x05, 0, tlv(0x22, Bytes{'a', 0x00, 'b'})),
		 CORV_ERR_PROXY, nullptr},
		{"cipher and version", false, false, false,
		 ssl_tlv(0x01, 0, cat({tlv(0x21, text("TLSv1.3")), tlv(0x23, text("TLS_AES_128_GCM_SHA256"))})), 0, nullptr},
	};
	for(const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// The listener survives reset(), so every row assigns all three settings; a value left
		// from the row before would change the outcome.
		listener_rec.proxy_require_tls = c.require_tls;
		listener_rec.require_client_certificate = c.require_cert;
		listener_rec.identity_from_proxy = c.identity;
		reset(corv_t_proxy_v2);
		send_peer(header(0x21, 0x11, cat({ipv4_block, c.tlvs})));
		EXPECT_EQ(proxy_v2__read(ctx), c.rc);
		if(c.username) {
			ASSERT_NE(ctx->username, nullptr);
			EXPECT_STREQ(ctx->username, c.username);
		} else if(c.rc == 0) {
			EXPECT_EQ(ctx->username, nullptr);
		}
		// The TLS strings are gone after the read in accepted and refused rows alike.
		EXPECT_EQ(ctx->proxy.cipher, nullptr);
		EXPECT_EQ(ctx->proxy.tls_version, nullptr);
	}
}

TEST_F(ProxyFixture, Version2OnWebSocketListenerLeadsToUpgrade)
{
	listener_rec.kind = corv_lk_websockets;
	reset(corv_t_proxy_v2);
	send_peer(header(0x21, 0x11, ipv4_block));
	EXPECT_EQ(proxy_v2__read(ctx), 0);
	EXPECT_EQ(ctx->transport, corv_t_http);
}

} // namespace
