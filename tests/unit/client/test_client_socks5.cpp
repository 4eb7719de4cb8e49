/* SOCKS5 settings and the handshake's replies, with the proxy played by the test. */
#include <string>

#include "client_test_support.h"

TEST_F(ClientFixture, Socks5SetRules)
{
	std::string long_host(257, 'h');
	EXPECT_EQ(corvelane_socks5_set(c, long_host.c_str(), 1080, nullptr, nullptr), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_socks5_set(c, "proxy", 0, nullptr, nullptr), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_socks5_set(c, "proxy", 65536, nullptr, nullptr), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_socks5_set(nullptr, "proxy", 1080, nullptr, nullptr), CORV_ERR_INVAL);
	ASSERT_EQ(corvelane_socks5_set(c, "proxy", 1080, "user", "pw"), 0);
	std::string long_user(256, 'u');
	EXPECT_EQ(corvelane_socks5_set(c, "proxy2", 1081, long_user.c_str(), nullptr), CORV_ERR_INVAL);
	EXPECT_STREQ(c->proxy_host, "proxy2");
	EXPECT_EQ(c->proxy_username, nullptr);
	EXPECT_EQ(c->proxy_password, nullptr);
}

namespace {

struct ReplyCase {
	const char *name;
	int state;
	Bytes reply;
	int expected;
	int state_after;
};

} // namespace

TEST_F(ClientFixture, Socks5Replies)
{
	const ReplyCase cases[] = {
		{"method 0xFF", corv_cs_socks_greet_wait, {5, 0xFF}, CORV_ERR_AUTH, corv_cs_socks_greet_wait},
		{"method reply version 4", corv_cs_socks_greet_wait, {4, 0}, CORV_ERR_PROXY, corv_cs_socks_greet_wait},
		{"connect refused", corv_cs_socks_connect_wait, {5, 5, 0, 1, 0, 0, 0, 0, 0, 0}, CORV_ERR_NO_CONN,
		 corv_cs_socks_greet_out},
		{"connect unknown code", corv_cs_socks_connect_wait, {5, 9, 0, 1, 0, 0, 0, 0, 0, 0}, CORV_ERR_INVAL,
		 corv_cs_socks_greet_out},
		{"connect not allowed", corv_cs_socks_connect_wait, {5, 2, 0, 1, 0, 0, 0, 0, 0, 0}, CORV_ERR_AUTH,
		 corv_cs_socks_greet_out},
		{"bad address type", corv_cs_socks_connect_wait, {5, 0, 0, 7, 0}, CORV_ERR_PROTOCOL,
		 corv_cs_socks_connect_wait},
		{"auth refused", corv_cs_socks_auth_wait, {1, 1}, CORV_ERR_PROXY, corv_cs_socks_auth_wait},
		{"auth reply version 5", corv_cs_socks_auth_wait, {5, 0}, CORV_ERR_PROXY, corv_cs_socks_auth_wait},
	};
	for(const auto &tc : cases) {
		SCOPED_TRACE(tc.name);
		attach(PROTOCOL_VERSION_v311, tc.state);
		c->broker_host = corvelane_strdup("broker");
		uint32_t len = tc.state == corv_cs_socks_connect_wait ? 5 : 2;
		c->in_packet.payload = (uint8_t *)corvelane_malloc(len);
		c->in_packet.remaining_length = len;
		c->in_packet.to_process = len;
		c->in_packet.pos = 0;
		EXPECT_EQ(feed(tc.reply), tc.expected);
		EXPECT_EQ(corvelane__get_state(c), tc.state_after);
		corvelane_free(c->broker_host);
		c->broker_host = nullptr;
		packet__cleanup(&c->in_packet);
		close(peer);
		peer = -1;
		net__socket_close(c);
	}
}

TEST_F(ClientFixture, Socks5HandshakeToConnect)
{
	attach(PROTOCOL_VERSION_v311, corv_cs_socks_greet_out);
	ASSERT_EQ(corvelane_socks5_set(c, "proxy", 1080, "u", "p"), 0);
	c->broker_host = corvelane_strdup("::1");
	c->broker_port = 1883;
	ASSERT_EQ(socks5__send(c), 0);
	EXPECT_EQ(sent(), (Bytes{5, 2, 0, 2}));
	ASSERT_EQ(feed({5, 2}), 0);
	EXPECT_EQ(sent(), (Bytes{1, 1, 'u', 1, 'p'}));
	ASSERT_EQ(feed({1, 0}), 0);
	Bytes request = {5, 1, 0, 4};
	request.insert(request.end(), 15, 0);
	request.push_back(1);
	request.push_back(0x07);
	request.push_back(0x5B);
	EXPECT_EQ(sent(), request);
	/* A bound host name of 10 bytes: the whole 17-byte reply is consumed and the CONNACK that
	 * follows in the same read is left for the MQTT reader. */
	Bytes reply = {5, 0, 0, 3, 10};
	for(int i = 0; i < 10; i++) reply.push_back('n');
	reply.push_back(0);
	reply.push_back(0);
	ASSERT_EQ(feed(reply), 0);
	EXPECT_EQ(corvelane__get_state(c), corv_cs_new);
	Bytes connect = sent();
	ASSERT_FALSE(connect.empty());
	EXPECT_EQ(connect[0], 0x10);
	ASSERT_EQ(feed({0x20, 2, 0, 0}), 0);
	EXPECT_EQ(corvelane__get_state(c), corv_cs_active);
}

TEST_F(ClientFixture, Socks5ConnectAddressForms)
{
	struct {
		const char *host;
		uint8_t atype;
	} cases[] = {{"10.1.2.3", 1}, {"fe80::1", 4}, {"broker.example", 3}};
	for(const auto &tc : cases) {
		SCOPED_TRACE(tc.host);
		attach(PROTOCOL_VERSION_v311, corv_cs_socks_connect_out);
		c->broker_host = corvelane_strdup(tc.host);
		ASSERT_EQ(socks5__send(c), 0);
		Bytes out = sent();
		ASSERT_GE(out.size(), 5u);
		EXPECT_EQ(out[3], tc.atype);
		if(tc.atype == 3) {
			EXPECT_EQ(out[4], strlen(tc.host));
		}
		corvelane_free(c->broker_host);
		c->broker_host = nullptr;
		packet__cleanup(&c->in_packet);
		close(peer);
		peer = -1;
		net__socket_close(c);
	}
}
