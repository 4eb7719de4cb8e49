// The clients' option parser: what each option leaves in the record, for the cases whose effect
// does not show on the wire (URLs, proxy settings, option-file lines, property lists).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "client_shared.h"

namespace {

class Options : public ::testing::Test {
protected:
	corv_config cfg{};
	std::string dir;

	void SetUp() override
	{
		char tmpl[] = "/tmp/corv-client-opts-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		// No option file of whoever runs the tests.
		setenv("HOME", dir.c_str(), 1);
		unsetenv("XDG_CONFIG_HOME");
	}

	void TearDown() override
	{
		client_config_cleanup(&cfg);
		std::string cmd = "rm -rf '" + dir + "'";
		(void)!system(cmd.c_str());
	}

	int load(int kind, std::vector<std::string> args, std::string *err = nullptr)
	{
		client_config_cleanup(&cfg);
		std::vector<char *> argv;
		args.insert(args.begin(), "prog");
		for(auto &a : args) argv.push_back(a.data());
		argv.push_back(nullptr);
		testing::internal::CaptureStderr();
		int rc = client_config_load(&cfg, kind, (int)args.size(), argv.data());
		std::string text = testing::internal::GetCapturedStderr();
		if(err) *err = text;
		return rc;
	}

	std::string write_file(const std::string &name, const std::string &content)
	{
		std::string path = dir + "/" + name;
		std::ofstream(path) << content;
		return path;
	}
};

TEST_F(Options, DefaultsPerProgram)
{
	ASSERT_EQ(load(CLIENT_PUB, {"-t", "a", "-m", "x"}), 0);
	EXPECT_EQ(cfg.protocol_version, 4);
	EXPECT_EQ(cfg.keepalive, 60);
	EXPECT_EQ(cfg.port, -1);
	EXPECT_STREQ(cfg.host, "localhost");
	EXPECT_EQ(cfg.max_inflight, 20U);
	EXPECT_TRUE(cfg.clean_session);
	EXPECT_TRUE(cfg.eol);
	EXPECT_EQ(cfg.random_filter, 10000);
	EXPECT_EQ(cfg.msg_count, 0);

	ASSERT_EQ(load(CLIENT_RR, {"-t", "a", "-m", "x", "-e", "r"}), 0);
	EXPECT_EQ(cfg.protocol_version, 5);
	EXPECT_EQ(cfg.msg_count, 1);
	EXPECT_STREQ(cfg.response_topic, "r");
	EXPECT_EQ(cfg.connect_props, nullptr); // clean session: expiry 0, no property
}

TEST_F(Options, WssUrlSetsEverything)
{
	ASSERT_EQ(load(CLIENT_SUB, {"-L", "WSS://user:pass@broker.example:9001/a/b"}), 0);
	EXPECT_EQ(cfg.transport, CORV_T_WEBSOCKETS);
	EXPECT_TRUE(cfg.tls_use_os_certs);
	EXPECT_EQ(cfg.port, 9001);
	EXPECT_STREQ(cfg.username, "user");
	EXPECT_STREQ(cfg.password, "pass");
	EXPECT_STREQ(cfg.host, "broker.example");
	ASSERT_EQ(cfg.topic_count, 1);
	EXPECT_STREQ(cfg.topics[0], "a/b");

	ASSERT_EQ(load(CLIENT_PUB, {"-L", "mqtt://h/t/x", "-m", "m"}), 0);
	EXPECT_EQ(cfg.port, 1883);
	EXPECT_EQ(cfg.transport, CORV_T_TCP);
	EXPECT_FALSE(cfg.tls_use_os_certs);
	EXPECT_STREQ(cfg.topic, "t/x");
	EXPECT_EQ(cfg.username, nullptr);
}

TEST_F(Options, ProxyUrls)
{
	struct Case {
		const char *url;
		const char *host, *user, *password;
		int port;
	};
	const Case cases[] = {
		{"socks5h://us%40er:p%3Aw%3a%25@proxy:1081", "proxy", "us@er", "p:w:%", 1081},
		{"socks5h://[::1]:1081", "::1", nullptr, nullptr, 1081},
		{"socks5h://[fe80::1]", "fe80::1", nullptr, nullptr, 1080},
		{"socks5h://name@host", "host", "name", nullptr, 1080},
	};
	for(const auto &c : cases) {
		SCOPED_TRACE(c.url);
		ASSERT_EQ(load(CLIENT_SUB, {"-t", "a", "--proxy", c.url}), 0);
		EXPECT_STREQ(cfg.proxy_host, c.host);
		EXPECT_EQ(cfg.proxy_port, c.port);
		if(c.user) EXPECT_STREQ(cfg.proxy_username, c.user); else EXPECT_EQ(cfg.proxy_username, nullptr);
		if(c.password) EXPECT_STREQ(cfg.proxy_password, c.password); else EXPECT_EQ(cfg.proxy_password, nullptr);
	}
	const std::pair<const char *, const char *> bad[] = {
		{"socks5h://a:b:c@h", "Error: Username cannot contain ':'.\n"},
		{"socks5h://[::1][::2]", "Error: Duplicate IPv6 address.\n"},
		{"socks5h://:1080", "Error: Invalid proxy.\n"},
		{"socks5h://h:65536", "Error: Invalid proxy port 65536\n"},
		{"socks5h://us%41er@h", "Error: Invalid percent-encoding"},
		{"socks5h://us%4@h", "Error: Invalid percent-encoding"},
	};
	for(const auto &b : bad) {
		SCOPED_TRACE(b.first);
		std::string err;
		EXPECT_EQ(load(CLIENT_SUB, {"-t", "a", "--proxy", b.first}, &err), 1);
		EXPECT_EQ(err.rfind(b.second, 0), 0U) << err;
	}
}

TEST_F(Options, OptionFileLineKeepsTheWholeArgument)
{
	std::string path = write_file("opts", "# -h ignored\n-h two words\n\n-m  leading space\r\n-t a\n");
	ASSERT_EQ(load(CLIENT_PUB, {"-o", path}), 0);
	EXPECT_STREQ(cfg.host, "two words");
	EXPECT_STREQ(cfg.message, " leading space");
	EXPECT_EQ(cfg.msglen, 14);

	// The command line comes after the file and wins.
	ASSERT_EQ(load(CLIENT_PUB, {"-o", path, "-h", "other", "-t", "b"}), 0);
	EXPECT_STREQ(cfg.host, "other");
	EXPECT_STREQ(cfg.topic, "b");
}

TEST_F(Options, OptionFileByProgramAndEnvironment)
{
	ASSERT_EQ(mkdir((dir + "/.config").c_str(), 0700), 0);
	write_file(".config/corvelane_sub", "-t from/home\n");
	ASSERT_EQ(load(CLIENT_SUB, {}), 0);
	ASSERT_EQ(cfg.topic_count, 1);
	EXPECT_STREQ(cfg.topics[0], "from/home");

	ASSERT_EQ(mkdir((dir + "/xdg").c_str(), 0700), 0);
	write_file("xdg/corvelane_sub", "-t from/xdg\n");
	setenv("XDG_CONFIG_HOME", (dir + "/xdg").c_str(), 1);
	ASSERT_EQ(load(CLIENT_SUB, {}), 0);
	ASSERT_EQ(cfg.topic_count, 1);
	EXPECT_STREQ(cfg.topics[0], "from/xdg");
	unsetenv("XDG_CONFIG_HOME");

	// Another program's file is not read.
	std::string err;
	EXPECT_EQ(load(CLIENT_PUB, {}, &err), 0);
	EXPECT_EQ(cfg.topic, nullptr);
}

TEST_F(Options, SessionExpiry)
{
	ASSERT_EQ(load(CLIENT_SUB, {"-t", "a", "-x", "0"}), 0);
	EXPECT_EQ(cfg.protocol_version, 5);
	EXPECT_EQ(cfg.connect_props, nullptr);

	ASSERT_EQ(load(CLIENT_SUB, {"-t", "a", "-x", "0x10"}), 0);
	uint32_t value = 0;
	ASSERT_NE(corvelane_property_read_int32(cfg.connect_props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, &value, false),
			  nullptr);
	EXPECT_EQ(value, 16U);

	ASSERT_EQ(load(CLIENT_SUB, {"-t", "a", "-x", "-1", "-i", "id"}), 0);
	EXPECT_EQ(cfg.session_expiry_interval, 4294967295LL);

	// MQTT 5 without clean session and without -x: an infinite session, which needs an id.
	std::string err;
	EXPECT_EQ(load(CLIENT_SUB, {"-t", "a", "-V", "5", "-c"}, &err), 1);
	EXPECT_NE(err.find("infinite session expiry"), std::string::npos);
}

TEST_F(Options, NumbersAndFlags)
{
	ASSERT_EQ(load(CLIENT_SUB, {"-t", "a", "-k", "5", "--random-filter", "50", "-R", "--retain-as-published",
								"-C", "3", "-W", "2"}),
			  0);
	EXPECT_EQ(cfg.keepalive, 5);
	EXPECT_EQ(cfg.random_filter, 5000);
	EXPECT_EQ(cfg.sub_opts, MQTT_SUB_OPT_SEND_RETAIN_NEVER | MQTT_SUB_OPT_RETAIN_AS_PUBLISHED);
	EXPECT_EQ(cfg.msg_count, 3);
	EXPECT_EQ(cfg.timeout, 2);

	ASSERT_EQ(load(CLIENT_SUB, {"-t", "a", "--retain-handling", "never", "--retain-handling", "new"}), 0);
	EXPECT_EQ(cfg.sub_opts, MQTT_SUB_OPT_SEND_RETAIN_NEW);

	ASSERT_EQ(load(CLIENT_PUB, {"-t", "a", "-n", "--repeat", "3", "--repeat-delay", "1.25"}), 0);
	EXPECT_EQ(cfg.repeat_count, 3);
	EXPECT_EQ(cfg.repeat_delay.tv_sec, 1);
	EXPECT_EQ(cfg.repeat_delay.tv_usec, 250000);
	EXPECT_EQ(cfg.pub_mode, MSGMODE_NULL);

	ASSERT_EQ(load(CLIENT_PUB, {"-t", "a", "-m", "x", "--unix", "/run/b.sock"}), 0);
	EXPECT_STREQ(cfg.host, "/run/b.sock");
	EXPECT_EQ(cfg.port, 0);

	EXPECT_EQ(load(CLIENT_PUB, {"--help"}), CLIENT_CFG_HELP);
	EXPECT_EQ(load(CLIENT_PUB, {"--version"}), CLIENT_CFG_VERSION);
}

TEST_F(Options, PropertiesGoToTheirPacket)
{
	ASSERT_EQ(load(CLIENT_SUB, {"-t", "a", "-D", "connect", "receive-maximum", "7", "-D", "subscribe",
								"user-property", "k", "v", "-D", "disconnect", "reason-string", "bye", "-D", "will",
								"content-type", "t", "-D", "unsubscribe", "user-property", "u", "w"}),
			  0);
	EXPECT_EQ(cfg.protocol_version, 5);
	uint16_t rm = 0;
	EXPECT_NE(corvelane_property_read_int16(cfg.connect_props, MQTT_PROP_RECEIVE_MAXIMUM, &rm, false), nullptr);
	EXPECT_EQ(rm, 7);
	char *name = nullptr, *value = nullptr;
	ASSERT_NE(corvelane_property_read_string_pair(cfg.subscribe_props, MQTT_PROP_USER_PROPERTY, &name, &value, false),
			  nullptr);
	EXPECT_STREQ(name, "k");
	EXPECT_STREQ(value, "v");
	corvelane_free(name);
	corvelane_free(value);
	EXPECT_NE(cfg.disconnect_props, nullptr);
	EXPECT_NE(cfg.will_props, nullptr);
	EXPECT_NE(cfg.unsubscribe_props, nullptr);
	EXPECT_EQ(cfg.publish_props, nullptr);

	ASSERT_EQ(load(CLIENT_PUB, {"-t", "a", "-m", "x", "-D", "publish", "topic-alias", "3"}), 0);
	EXPECT_TRUE(cfg.topic_alias_used);
}

TEST_F(Options, FormatsAreCheckedWhenParsed)
{
	const char *good[] = {"%t %p", "%-10.3t", "%05m", "%.2:x", "%10.4 X", "\\t\\e\\0", "@H@@@N", "%j%J%%",
						  "%A%C%D%E%F%I%P%R%S%U%l%q%r"};
	for(const char *f : good) {
		SCOPED_TRACE(f);
		EXPECT_EQ(load(CLIENT_SUB, {"-t", "a", "-F", f}), 0);
		EXPECT_STREQ(cfg.format, f);
	}
	const std::pair<const char *, const char *> bad[] = {
		{"%", "Error: Incomplete format specifier.\n"},
		{"%10.", "Error: Incomplete format specifier.\n"},
		{"%y", "Error: Invalid format specifier 'y'.\n"},
		{"%d", "Error: Can't print float, missing __STDC_IEC_559__ standard support.\n"},
		{"\\", "Error: Incomplete escape specifier.\n"},
		{"\\x", "Error: Invalid escape specifier 'x'.\n"},
	};
	for(const auto &b : bad) {
		SCOPED_TRACE(b.first);
		std::string err;
		EXPECT_EQ(load(CLIENT_SUB, {"-t", "a", "-F", b.first}, &err), 1);
		EXPECT_EQ(err.rfind(b.second, 0), 0U) << err;
	}
}

TEST_F(Options, OptionsOfAnotherProgramAreUnknown)
{
	const std::pair<int, const char *> cases[] = {
		{CLIENT_PUB, "-v"}, {CLIENT_PUB, "-C"}, {CLIENT_PUB, "-F"}, {CLIENT_PUB, "-e"},
		{CLIENT_SUB, "-m"}, {CLIENT_SUB, "-r"}, {CLIENT_SUB, "-l"}, {CLIENT_SUB, "--latency"},
		{CLIENT_RR, "-C"}, {CLIENT_RR, "-l"}, {CLIENT_RR, "-T"}, {CLIENT_RR, "--repeat"},
	};
	for(const auto &c : cases) {
		SCOPED_TRACE(c.second);
		std::string err;
		EXPECT_EQ(load(c.first, {c.second, "1"}, &err), 1);
		EXPECT_EQ(err, std::string("Error: Unknown option '") + c.second + "'.\n");
	}
}

} // namespace
