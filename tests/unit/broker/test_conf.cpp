/* Configuration parser: file syntax, listener blocks, error reporting, command line, include
 * directories and reload. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "broker_internal.h"

namespace {

// Gives each test a fresh configuration and a temporary directory. The global db.config points at
// the fixture's config while a test runs and is put back afterwards.
class ConfTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// mkdtemp replaces the X characters in place, so this must be a writable array and not a
		// pointer to a literal.
		char tmpl[] = "/tmp/corv_conf_XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		saved_db_config = db.config;
		db.config = &config;
		config__init(&config);
	}
	void TearDown() override
	{
		// Runs while db.config still points at this config; the saved pointer returns only
		// afterwards.
		config__cleanup(&config);
		db.config = saved_db_config;
		std::string cmd = "rm -rf '" + dir + "'";
		ASSERT_EQ(system(cmd.c_str()), 0);
	}
	// Replaces a file that already exists, which the reload test relies on. A name may contain a
	// subdirectory, but that has to exist already. The temporary stream closes at the end of its
	// statement, so the text is on disk before the path is returned.
	std::string write(const std::string &name, const std::string &text)
	{
		std::string path = dir + "/" + name;
		std::ofstream(path) << text;
		return path;
	}
	/* Parses `text` as the file given with -c; returns the result and the captured stderr. */
	int parse(const std::string &text, std::string *err = nullptr, std::vector<std::string> extra = {})
	{
		std::string path = write("broker.conf", text);
		std::vector<std::string> args = {"corvelane", "-c", path};
		args.insert(args.end(), extra.begin(), extra.end());
		std::vector<char *> argv;
		// The pointers refer to the strings inside args, so args must be complete by now: growing
		// it later could move the strings and leave argv dangling.
		for(auto &a : args) {
			argv.push_back(a.data());
		}
		// The capture ends before the function returns, because gtest allows only one stderr
		// capture at a time.
		testing::internal::CaptureStderr();
		int rc = config__parse_args(&config, (int)argv.size(), argv.data());
		std::string captured = testing::internal::GetCapturedStderr();
		if(err) {
			*err = captured;
		}
		return rc;
	}

	std::string dir;
	struct broker_config config;
	struct broker_config *saved_db_config = nullptr;
};

TEST_F(ConfTest, DefaultsLetOrdinaryClientsThrough)
{
	EXPECT_EQ(config.max_keepalive, 0); // no limit: keepalive 0 is ordinary MQTT
	EXPECT_EQ(config.max_client_connections, -1);
	EXPECT_TRUE(config.retain_available);
	EXPECT_EQ(config.packet_size_limit, 0u);
	// Room for every CONNECT field at its largest (eleven 65,535-byte strings or binaries and their
	// lengths), but not for the protocol maximum that an unauthenticated peer could make us hold.
	EXPECT_GE(config.connect_packet_limit, 11u * 65537u + 64u);
	// The two bounds are 720,971 bytes and 268,435,455, the largest remaining length MQTT can
	// express.
	EXPECT_LT(config.connect_packet_limit, 268435455u);
	// -1 means not set, which differs from the 0 and 1 that an explicit false and true give.
	EXPECT_EQ(config.global_security_options.allow_anonymous, -1);
	EXPECT_STREQ(config.run_as_user, "corvelane");
}

TEST_F(ConfTest, GlobalAndListenerSettings)
{
	ASSERT_EQ(parse("# comment\n"
					"\n"
					"  max_keepalive 60\n"
					"log_timestamp_format %Y-%m-%d %H:%M:%S\n"
					"log_type error\n"
					"log_type debug\n"
					"listener 1884 127.0.0.1\n"
					"max_qos 1\n"
					"mount_point tenant/\n"
					"protocol websockets\n"
					"http_origin https://a.example\n"
					"listener 0 /tmp/corv.sock\n"
					"queued_message_limit 5\n"),
			  0);
	EXPECT_EQ(config.max_keepalive, 60);
	// The value runs to the end of the line, so the space inside the format is kept.
	EXPECT_STREQ(config.log_timestamp_format, "%Y-%m-%d %H:%M:%S");
	// Repeated log_type lines add up instead of replacing each other.
	EXPECT_EQ(config.log_type, (unsigned)(CORV_LOG_ERR | CORV_LOG_DEBUG));
	EXPECT_EQ(config.queued_message_limit, 5); /* a global setting after a listener block */
	ASSERT_EQ(config.listener_count, 2);
	EXPECT_FALSE(config.local_only_mode);
	const struct listener &l0 = config.listeners[0];
	EXPECT_EQ(l0.port, 1884);
	EXPECT_STREQ(l0.host, "127.0.0.1");
	EXPECT_EQ(l0.max_qos, 1);
	EXPECT_STREQ(l0.mount_point, "tenant/");
	EXPECT_EQ(l0.kind, corv_lk_websockets);
	ASSERT_EQ(l0.http_origin_count, 1);
	EXPECT_STREQ(l0.http_origins[0], "https://a.example");
	EXPECT_EQ(l0.max_connections, -1);
	EXPECT_EQ(l0.max_topic_alias, 10);
	const struct listener &l1 = config.listeners[1];
	// Port 0 together with a path makes a Unix socket listener.
	EXPECT_EQ(l1.port, 0);
	EXPECT_STREQ(l1.unix_socket_path, "/tmp/corv.sock");
	// The websockets line belonged to the first block, so the second listener starts again from
	// the default.
	EXPECT_EQ(l1.kind, corv_lk_mqtt);
	/* Every listener gets a generated-id prefix. */
	EXPECT_STREQ(l1.security_options->auto_id_prefix, "auto-");
	ASSERT_NE(db.config_file, nullptr);
}

TEST_F(ConfTest, SecuritySettingsFollowTheScope)
{
	ASSERT_EQ(parse("allow_anonymous false\n"
					"listener 1884\n"
					"allow_anonymous true\n"
					"auto_id_prefix gen-\n"),
			  0);
	/* Unscoped: a security line inside a listener block is global. */
	EXPECT_EQ(config.global_security_options.allow_anonymous, 1);
	// The id prefix goes to the listener even without scoping, unlike allow_anonymous, where the
	// later line simply overrode the earlier global one.
	EXPECT_STREQ(config.listeners[0].security_options->auto_id_prefix, "gen-");
	EXPECT_EQ(config.listeners[0].security_options->auto_id_prefix_len, 4);
}

TEST_F(ConfTest, ScopedSecurityGoesToTheListener)
{
	// The scoping line has to stand before the first listener; after one it is refused, as the
	// table of broken files shows.
	ASSERT_EQ(parse("listener_scoped_security true\n"
					"allow_anonymous false\n"
					"listener 1884\n"
					"allow_anonymous true\n"
					"password_file /etc/pw\n"),
			  0);
	EXPECT_EQ(config.global_security_options.allow_anonymous, 0);
	EXPECT_EQ(config.listeners[0].security_options->allow_anonymous, 1);
	EXPECT_STREQ(config.listeners[0].security_options->password_file, "/etc/pw");
	EXPECT_EQ(config.global_security_options.password_file, nullptr);
}

struct bad_case {
	const char *text;
	const char *setting; /* named in the error line */
	int line;
};

TEST_F(ConfTest, BrokenFilesNameFileLineAndSetting)
{
	// Several rows sit right at a limit: 65536 is one too many for a keepalive, and QoS 3 is one
	// above the highest. Others are valid only elsewhere: max_qos needs an open listener block,
	// and "listener 0" needs a socket path.
	const bad_case cases[] = {
		{"max_keepalive 60\nno_such_setting 1\n", "no_such_setting", 2},
		{"retain_available maybe\n", "retain_available", 1},
		{"max_keepalive 65536\n", "max_keepalive", 1},
		{"max_keepalive -1\n", "max_keepalive", 1},
		{"max_keepalive 12abc\n", "max_keepalive", 1},
		{"\n\npid_file\n", "pid_file", 3},
		{"max_qos 1\n", "max_qos", 1},
		{"listener 1884\nprotocol smtp\n", "protocol", 2},
		{"listener 70000\n", "listener", 1},
		{"listener 0\n", "listener", 1},
		{"listener 1884\nmax_qos 3\n", "max_qos", 2},
		{"log_dest carrier-pigeon\n", "log_dest", 1},
		{"log_type everything\n", "log_type", 1},
		{"include_dir /nonexistent/corv\n", "include_dir", 1},
		{"plugin_opt_x 1\n", "plugin_opt_x", 1},
		{"listener 1884\nlistener_scoped_security true\n", "listener_scoped_security", 2},
	};
	for(const auto &c : cases) {
		SCOPED_TRACE(c.text);
		// Each case starts from a clean configuration, so nothing taken from the previous broken
		// file can affect the next.
		config__cleanup(&config);
		config__init(&config);
		db.config = &config;
		std::string err;
		EXPECT_EQ(parse(c.text, &err), CORV_ERR_INVAL);
		EXPECT_NE(err.find("Error: "), std::string::npos) << err;
		EXPECT_NE(err.find(std::string("'") + c.setting + "'"), std::string::npos) << err;
		EXPECT_NE(err.find("broker.conf line " + std::to_string(c.line)), std::string::npos) << err;
	}
}

TEST_F(ConfTest, CommandLine)
{
	// Help returns 13, which is neither success nor the error code of a bad argument.
	struct {
		std::vector<std::string> args;
		int rc;
	} cases[] = {
		{{"-h"}, 13},
		{{"--help"}, 13},
		{{"-p"}, CORV_ERR_INVAL},
		{{"-p", "0"}, CORV_ERR_INVAL},
		{{"-p", "65536"}, CORV_ERR_INVAL},
		{{"-p", "18x"}, CORV_ERR_INVAL},
		{{"-c"}, CORV_ERR_INVAL},
		{{"-c", "/nonexistent/corvelane.conf"}, CORV_ERR_INVAL},
		{{"--frobnicate"}, CORV_ERR_INVAL},
		{{"-t", "-v", "-d"}, 0},
	};
	for(auto &c : cases) {
		config__cleanup(&config);
		config__init(&config);
		db.config = &config;
		std::vector<std::string> args = {"corvelane"};
		args.insert(args.end(), c.args.begin(), c.args.end());
		std::vector<char *> argv;
		for(auto &a : args) {
			argv.push_back(a.data());
		}
		// Both streams are captured and dropped, to keep usage and error text out of the test
		// output.
		testing::internal::CaptureStdout();
		testing::internal::CaptureStderr();
		EXPECT_EQ(config__parse_args(&config, (int)argv.size(), argv.data()), c.rc) << args[1];
		testing::internal::GetCapturedStdout();
		testing::internal::GetCapturedStderr();
	}
	// The checks from here on read what the last case, "-t -v -d", left behind, so that row must
	// stay last.
	EXPECT_TRUE(config.test_configuration_only);
	EXPECT_TRUE(config.verbose);
	EXPECT_TRUE(config.run_as_daemon);
	EXPECT_TRUE(config.local_only_mode); /* no file, no listener */
	EXPECT_EQ(db.config_file, nullptr);
}

TEST_F(ConfTest, PortsOnTheCommandLine)
{
	ASSERT_EQ(parse("max_keepalive 30\n", nullptr, {"-p", "1885", "-p", "1886"}), 0);
	// Without a listener block, -p ports go into a list of their own and local-only mode stays on.
	EXPECT_TRUE(config.local_only_mode);
	ASSERT_EQ(config.command_line_port_count, 2);
	EXPECT_EQ(config.command_line_ports[1], 1886);

	config__cleanup(&config);
	config__init(&config);
	db.config = &config;
	/* With configured listeners a -p port is one more listener. */
	ASSERT_EQ(parse("listener 1884\n", nullptr, {"-p", "1885"}), 0);
	EXPECT_FALSE(config.local_only_mode);
	ASSERT_EQ(config.listener_count, 2);
	// The -p port follows the configured listener and has no host.
	EXPECT_EQ(config.listeners[1].port, 1885);
	EXPECT_EQ(config.listeners[1].host, nullptr);
}

TEST_F(ConfTest, IncludeDirReadsFilesInOrderAtGlobalLevel)
{
	std::string inc = dir + "/conf.d";
	ASSERT_EQ(mkdir(inc.c_str(), 0700), 0);
	write("conf.d/b.conf", "max_keepalive 20\nlistener 1890\n");
	write("conf.d/A.conf", "max_keepalive 10\nsys_interval_seconds 7\n");
	// Would fail as an unknown setting if it were read, so the successful parse proves that only
	// the .conf files are taken.
	write("conf.d/c.txt", "this is not read\n");
	ASSERT_EQ(parse("listener 1884\ninclude_dir " + inc + "\nmax_qos 1\n"), 0);
	// Both files set the keepalive and the last one read wins: 20 and not 10.
	EXPECT_EQ(config.max_keepalive, 20); /* b.conf after A.conf */
	EXPECT_EQ(config.sys_interval_seconds, 7);
	ASSERT_EQ(config.listener_count, 2);
	/* The main file's listener block continues after the include. */
	EXPECT_EQ(config.listeners[0].max_qos, 1);
	// The later "max_qos 1" went to port 1884, although 1890 was the last listener opened; that
	// one keeps the default of 2.
	EXPECT_EQ(config.listeners[1].max_qos, 2);
}

TEST_F(ConfTest, ErrorInIncludedFileNamesThatFile)
{
	std::string inc = dir + "/conf.d";
	ASSERT_EQ(mkdir(inc.c_str(), 0700), 0);
	write("conf.d/x.conf", "\nbogus 1\n");
	std::string err;
	EXPECT_EQ(parse("include_dir " + inc + "\n", &err), CORV_ERR_INVAL);
	EXPECT_NE(err.find("x.conf line 2"), std::string::npos) << err;
	EXPECT_NE(err.find("'bogus'"), std::string::npos) << err;
}

TEST_F(ConfTest, ReloadTakesNewLimitsButKeepsListeners)
{
	std::string path = write("reload.conf", "queued_message_limit 5\nlistener 1884\nmax_qos 1\n");
	// argv needs writable characters, so it gets its own copy of the path.
	std::string cpath = path;
	std::vector<char *> argv = {(char *)"corvelane", (char *)"-c", cpath.data()};
	ASSERT_EQ(config__parse_args(&config, 3, argv.data()), 0);
	// Rewrites the same file, since config__reload is given no path and reads the one from the
	// command line again.
	write("reload.conf", "queued_message_limit 9\nlistener 1999\nmax_qos 0\nlistener 2000\n");
	ASSERT_EQ(config__reload(&config), 0);
	EXPECT_EQ(config.queued_message_limit, 9);
	// The new ports 1999 and 2000 are ignored, and the running listener keeps its old max_qos as
	// well.
	ASSERT_EQ(config.listener_count, 1);
	EXPECT_EQ(config.listeners[0].port, 1884);
	EXPECT_EQ(config.listeners[0].max_qos, 1);

	/* A broken file on reload keeps the running configuration. */
	write("reload.conf", "queued_message_limit nine\n");
	testing::internal::CaptureStderr();
	EXPECT_NE(config__reload(&config), 0);
	testing::internal::GetCapturedStderr();
	// The value of the last good load stays, not the default.
	EXPECT_EQ(config.queued_message_limit, 9);
}

} // namespace
