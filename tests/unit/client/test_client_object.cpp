/* Client object lifecycle, defaults and the network-thread calls' argument rules. */
#include <errno.h>

#include <openssl/ssl.h>

#include <atomic>
#include <string>

#include "client_test_support.h"

TEST(ClientObject, CreationRules)
{
	// Cleared before each call so that a value left by an earlier failure cannot satisfy the
	// check.
	errno = 0;
	// A null id is refused here because the second argument is false; the next test passes null
	// with true and gets a client. An empty string is refused even with true.
	EXPECT_EQ(corvelane_new(nullptr, false, nullptr), nullptr);
	EXPECT_EQ(errno, EINVAL);
	errno = 0;
	EXPECT_EQ(corvelane_new("", true, nullptr), nullptr);
	EXPECT_EQ(errno, EINVAL);
	// An arbitrary marker: finding it unchanged shows that the UTF-8 failure leaves errno alone.
	// The byte 0xff never occurs in valid UTF-8.
	errno = 1234;
	EXPECT_EQ(corvelane_new("bad\xff", true, nullptr), nullptr);
	EXPECT_EQ(errno, 1234); /* neither EINVAL nor ENOMEM */
}

TEST(ClientObject, DefaultsAndUserData)
{
	struct corvelane *c = corvelane_new(nullptr, true, nullptr);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(corvelane_userdata(c), c); /* no user data given: the object itself */
	EXPECT_EQ(c->broker_port, 1883);
	EXPECT_EQ(c->keepalive, 60);
	EXPECT_EQ(c->protocol, PROTOCOL_VERSION_v311);
	EXPECT_EQ(c->msgs_in.inflight_maximum, 20);
	EXPECT_EQ(c->msgs_out.inflight_maximum, 20);
	EXPECT_EQ(c->msgs_out.inflight_quota, 20);
	EXPECT_FALSE(corvelane_want_write(c));
	EXPECT_EQ(corvelane_socket(c), -1);
	// The wake descriptor exists from creation, before there is a socket.
	EXPECT_GE(c->wake_read_fd, 0);
	corvelane_destroy(c);

	// Only the address of marker is used, to show that the caller's pointer comes back as given.
	int marker = 0;
	c = corvelane_new("id", false, &marker);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(corvelane_userdata(c), &marker);
	corvelane_destroy(c);
	corvelane_destroy(nullptr);
	EXPECT_EQ(corvelane_socket(nullptr), -1);
	EXPECT_FALSE(corvelane_want_write(nullptr));
}

TEST(ClientObject, ReinitialiseClearsCallbacksAndMessages)
{
	struct corvelane *c = corvelane_new("one", true, nullptr);
	ASSERT_NE(c, nullptr);
	corvelane_message_callback_set(c, [](struct corvelane *, void *, const struct corvelane_message *) {});
	EXPECT_EQ(corvelane_publish(c, nullptr, "a/b", 1, "x", 1, false), CORV_ERR_SUCCESS); /* kept for later */
	EXPECT_EQ(c->msgs_out.count, 1);
	// A null id with false is refused as in corvelane_new, and the object stays usable for the
	// next call.
	EXPECT_EQ(corvelane_reinitialise(c, nullptr, false, nullptr), CORV_ERR_INVAL);
	// Reuses the same object: the callback and the stored message from the first life must be
	// gone, and the id replaced.
	EXPECT_EQ(corvelane_reinitialise(c, "two", false, nullptr), CORV_ERR_SUCCESS);
	EXPECT_EQ(c->on_message, nullptr);
	EXPECT_EQ(c->msgs_out.count, 0);
	EXPECT_STREQ(c->client_id, "two");
	EXPECT_EQ(corvelane_reinitialise(nullptr, "x", true, nullptr), CORV_ERR_INVAL);
	corvelane_destroy(c);
}

TEST(ClientLibrary, InitCountingAndVersion)
{
	EXPECT_EQ(corvelane_lib_init(), 0);
	EXPECT_EQ(corvelane_lib_init(), 0);
	EXPECT_EQ(corvelane_lib_cleanup(), 0);
	EXPECT_EQ(corvelane_lib_cleanup(), 0);
	// One cleanup more than there were inits: the count must not drop below zero, and the extra
	// call still reports success.
	EXPECT_EQ(corvelane_lib_cleanup(), 0); /* nothing left to release */
	// The version is packed as major * 1000000 + minor * 1000 + revision, so 2.1.0 gives 2001000.
	// Null outputs are accepted.
	EXPECT_EQ(corvelane_lib_version(nullptr, nullptr, nullptr), 2001000);
	// The revision starts at -1 because the expected value is 0, and a zero start would hide an
	// output that was never written.
	int major = 0, minor = 0, revision = -1;
	corvelane_lib_version(&major, &minor, &revision);
	EXPECT_EQ(major * 1000000 + minor * 1000 + revision, 2001000);
}

TEST_F(ClientFixture, ThreadCallRules)
{
	EXPECT_EQ(corvelane_loop_stop(c, false), CORV_ERR_INVAL); /* no thread */
	// Declares that the caller has its own thread for the loop. This has to be switched off again
	// before corvelane_loop_start can succeed.
	EXPECT_EQ(corvelane_threaded_set(c, true), 0);
	EXPECT_EQ(corvelane_loop_start(c), CORV_ERR_INVAL); /* the caller runs the loop */
	EXPECT_EQ(corvelane_threaded_set(c, false), 0);
	ASSERT_EQ(corvelane_loop_start(c), 0);
	EXPECT_EQ(corvelane_loop_start(c), CORV_ERR_INVAL);
	/* The thread waits for a connect call; stopping must still end it. */
	EXPECT_EQ(corvelane_loop_stop(c, false), 0);
	// The first stop forgets the thread, so a second one is refused just as it was before any
	// start.
	EXPECT_EQ(corvelane_loop_stop(c, false), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_loop_start(nullptr), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_threaded_set(nullptr, true), CORV_ERR_INVAL);
}

TEST_F(ClientFixture, DestroyJoinsARunningThread)
{
	attach();
	ASSERT_EQ(corvelane_loop_start(c), 0);
	corvelane_destroy(c); /* must not hang or leave the thread using freed memory */
	// TearDown() destroys c as well; a null pointer is accepted there, a stale one would be freed
	// twice.
	c = nullptr;
}

namespace {
// Global because the log callback is a plain function. Assigning to a std::string copies the text,
// so it can be checked after the callback returns.
std::string g_last_log;
void keep_log(struct corvelane *, void *, int, const char *str)
{
	g_last_log = str;
}
} // namespace

TEST_F(ClientFixture, LogLinesAreCutToFormatLengthPlus500)
{
	// Without a log callback the line is dropped and the call still reports success.
	EXPECT_EQ(log__printf(c, CORV_LOG_INFO, "no callback %d", 1), 0);
	corvelane_log_callback_set(c, keep_log);
	std::string big(2000, 'x');
	log__printf(c, CORV_LOG_INFO, "head %s", big.c_str());
	// The format is 7 characters long, so the line is cut to 7 + 500 - 1 = 506: "head " followed
	// by 501 of the 2000 x characters.
	EXPECT_EQ(g_last_log.size(), strlen("head %s") + 500 - 1);
	EXPECT_EQ(g_last_log.substr(0, 6), "head x");
}

TEST_F(ClientFixture, ConnectArgumentRules)
{
	EXPECT_EQ(corvelane_connect(c, nullptr, 1883, 60), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_connect(c, "127.0.0.1", -1, 60), CORV_ERR_INVAL);
	// A keepalive of 4 is too short, and 65536 does not fit the 16-bit field in CONNECT.
	EXPECT_EQ(corvelane_connect(c, "127.0.0.1", 1883, 4), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_connect(c, "127.0.0.1", 1883, 65536), CORV_ERR_INVAL);
	corvelane_property *props = nullptr;
	corvelane_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, 10);
	// The client still has its default protocol v3.1.1, which has no properties.
	EXPECT_EQ(corvelane_connect_bind_v5(c, "127.0.0.1", 1883, 60, nullptr, props), CORV_ERR_NOT_SUPPORTED);
	corvelane_property_free_all(&props);
	EXPECT_EQ(corvelane_reconnect(c), CORV_ERR_INVAL); /* never connected */
	EXPECT_EQ(corvelane_disconnect(c), CORV_ERR_NO_CONN);
}

TEST_F(ClientFixture, OptionRules)
{
	// The options below act on one shared client, so the order counts: the protocol stays 5 until
	// corvelane_opts_set changes it to 3 for the password check.
	EXPECT_EQ(corvelane_int_option(c, CORV_OPT_PROTOCOL_VERSION, 5), 0);
	EXPECT_EQ(c->protocol, 5);
	EXPECT_EQ(corvelane_int_option(c, CORV_OPT_PROTOCOL_VERSION, 6), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_int_option(c, CORV_OPT_RECEIVE_MAXIMUM, 0), CORV_ERR_INVAL);
	// The setter changes the outgoing window only as far as checked here; the value lands in
	// msgs_out.
	EXPECT_EQ(corvelane_max_inflight_messages_set(c, 7), 0);
	EXPECT_EQ(c->msgs_out.inflight_maximum, 7);
	EXPECT_EQ(corvelane_int_option(c, CORV_OPT_TRANSPORT, CORV_T_WEBSOCKETS), 0);
	EXPECT_EQ(c->transport, corv_t_ws);
	EXPECT_EQ(corvelane_int_option(c, CORV_OPT_TRANSPORT, 3), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_int_option(c, CORV_OPT_TRANSPORT, CORV_T_TCP), 0);
	EXPECT_EQ(corvelane_int_option(c, 99, 1), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_string_option(c, CORV_OPT_TLS_KEYFORM, "der"), CORV_ERR_INVAL);
	// A SHA-1 digest is 40 hex digits, so four are refused although each digit is valid.
	EXPECT_EQ(corvelane_string_option(c, CORV_OPT_TLS_ENGINE_KPASS_SHA1, "abcd"), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_tls_set(c, "/nonexistent/ca.pem", nullptr, nullptr, nullptr, nullptr), CORV_ERR_INVAL);
	// "12zz" has an even length but is not hexadecimal, and the key must be.
	EXPECT_EQ(corvelane_tls_psk_set(c, "12zz", "id", nullptr), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_tls_opts_set(c, 1, "tlsv1.0", nullptr), CORV_ERR_INVAL);
	int v = 3;
	// This variant takes a pointer to the value, not the value itself.
	EXPECT_EQ(corvelane_opts_set(c, CORV_OPT_PROTOCOL_VERSION, &v), 0);
	EXPECT_EQ(c->protocol, 3);
	EXPECT_EQ(corvelane_username_pw_set(c, nullptr, "secret"), CORV_ERR_INVAL); /* 3.1: password needs a user */
	// A will is published to its topic, so wildcards are refused as in a publish. The next call
	// claims 3 payload bytes with a null pointer.
	EXPECT_EQ(corvelane_will_set(c, "will/#", 0, nullptr, 0, false), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_will_set(c, "will/t", 0, nullptr, 3, false), CORV_ERR_INVAL);
}

TEST(ClientObject, CallerTlsContextIsReferencedNotTaken)
{
	struct corvelane *c = corvelane_new("tls", true, nullptr);
	ASSERT_NE(c, nullptr);
	SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
	ASSERT_NE(ctx, nullptr);
	// The client takes its own reference to the context, so the test keeps its reference and must
	// still release it.
	EXPECT_EQ(corvelane_void_option(c, CORV_OPT_SSL_CTX, ctx), 0);
	EXPECT_EQ(corvelane_void_option(c, 42, ctx), CORV_ERR_INVAL);
	/* A context the library made before stays the library's: both are released, once each. */
	c->tls_ctx = SSL_CTX_new(TLS_client_method());
	// Drops the client's reference to ctx. If it took the caller's as well, SSL_new below would
	// work on freed memory.
	corvelane_destroy(c);
	/* Still ours to use and free. */
	SSL *ssl = SSL_new(ctx);
	EXPECT_NE(ssl, nullptr);
	SSL_free(ssl);
	SSL_CTX_free(ctx);
}

namespace {
// Atomic because the network thread increments it while the test thread reads it.
std::atomic<int> g_destroy_calls{0};
void destroy_in_callback(struct corvelane *corv, void *, const struct corvelane_message *)
{
	// Counted before the destroy call, so nothing follows it that could touch the client.
	g_destroy_calls++;
	corvelane_destroy(corv);
}
} // namespace

TEST_F(ClientFixture, DestroyFromOwnNetworkThreadCallback)
{
	attach();
	// Set before the thread starts, so that no message can arrive without the callback in place.
	corvelane_message_callback_set(c, destroy_in_callback);
	ASSERT_EQ(corvelane_loop_start(c), 0);
	/* Two messages in one read: the second must not reach the destroyed client's callback. */
	Bytes two = {0x30, 3, 0, 1, 't', 0x30, 3, 0, 1, 't'};
	ASSERT_EQ(write(peer, two.data(), two.size()), (ssize_t)two.size());
	c = nullptr; /* the network thread owns and frees it now */
	/* The thread frees the client, which closes its end of the socket pair. */
	uint8_t buf[64];
	// Reading drains whatever the client sent until end of file, which comes only when its socket
	// is closed. Each wait is limited to 5 seconds, so a client that is never freed fails the test
	// and does not hang it.
	while(true) {
		struct pollfd pfd = {peer, POLLIN, 0};
		ASSERT_GT(poll(&pfd, 1, 5000), 0) << "client was not freed";
		if(read(peer, buf, sizeof(buf)) <= 0) break;
	}
	// Exactly one call: a second would mean that the other message in the buffer was still
	// delivered after the destroy.
	EXPECT_EQ(g_destroy_calls.load(), 1);
	usleep(50 * 1000); /* let the detached thread finish returning */
}
