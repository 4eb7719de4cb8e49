/* Built-in security files: the password, ACL and PSK file parsers with their bad lines, ACL rule
 * matching and precedence, the PSK lookup, and the built-in records' registration. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "broker_internal.h"
#include "plugin_host.h"
#include "security_default.h"

namespace {

/* A private directory for the files of one test. */
class TempDir {
public:
	TempDir()
	{
		// mkdtemp overwrites the X characters in place, so the template has to be a writable array
		// and not a pointer to a literal.
		char tmpl[] = "/tmp/corv-secfiles-XXXXXX";
		path_ = mkdtemp(tmpl);
	}
	// rmdir removes only an empty directory, so the files go first. A name written twice is listed
	// twice; the second unlink then fails without effect.
	~TempDir()
	{
		for(const std::string &f : files_) {
			unlink(f.c_str());
		}
		rmdir(path_.c_str());
	}
	// Creates or replaces a file and returns its full path. The stream is a temporary that closes
	// at the end of its statement, so the content is on disk before chmod and before the caller
	// parses it. Replacing under the same name keeps earlier paths valid, which the reload test
	// relies on.
	std::string write(const std::string &name, const std::string &content)
	{
		std::string p = path_ + "/" + name;
		unlink(p.c_str());
		std::ofstream(p, std::ios::binary) << content;
		chmod(p.c_str(), 0600);
		files_.push_back(p);
		return p;
	}
	std::string missing() const { return path_ + "/does-not-exist"; }

private:
	std::string path_;
	std::vector<std::string> files_;
};

// Builds a real PBKDF2 entry for the password file. The low iteration count keeps the tests quick,
// and the encoded text is copied into the returned string before cleanup releases pw.
std::string hash_of(const char *password)
{
	struct corvelane_pw *pw = nullptr;
	EXPECT_EQ(corvelane_pw_new(&pw, CORV_PW_SHA512_PBKDF2), 0);
	corvelane_pw_set_param(pw, CORV_PW_PARAM_ITERATIONS, 100);
	EXPECT_EQ(corvelane_pw_hash_encoded(pw, password), 0);
	std::string out = corvelane_pw_get_encoded(pw);
	corvelane_pw_cleanup(pw);
	return out;
}

int count_users(const struct password_file_data &data)
{
	return (int)HASH_COUNT(data.unpwd);
}

/* ---- Password file ------------------------------------------------------------------------------ */

class PasswordFile : public ::testing::Test {
protected:
	TempDir dir;
	// Must start zeroed: the first load() runs cleanup and free on it before anything has been
	// parsed.
	struct password_file_data data {};
	std::string hash = hash_of("right");

	// Empties the table and drops the old path before parsing, so the rows of a test do not add
	// up. The path stays in data because the parser, and later the reload, read the file name from
	// there.
	int load(const std::string &content)
	{
		password_file__cleanup(&data);
		free(data.password_file);
		data.password_file = strdup(dir.write("pw", content).c_str());
		return password_file__parse(&data);
	}

	// A negative password_len means the length of the C string. An explicit length lets a test
	// pass bytes beyond a zero byte, or fewer bytes than the string holds. A null password is sent
	// with length 0.
	int check(const char *username, const char *password, int password_len = -1)
	{
		struct corvelane_event_basic_auth ed {};
		ed.username = const_cast<char *>(username);
		ed.password = const_cast<char *>(password);
		ed.password_len = password ? (uint16_t)(password_len >= 0 ? password_len : (int)strlen(password)) : 0;
		return password_file__check(CORV_EVENT_BASIC_AUTH, &ed, &data);
	}

	void TearDown() override
	{
		password_file__cleanup(&data);
		free(data.password_file);
	}
};

TEST_F(PasswordFile, ParsesGoodAndBadFiles)
{
	struct row {
		const char *name;
		std::string content;
		int rc;
		int users; /* entries in the table afterwards */
	};
	const std::string h = hash;
	// Both over-long rows carry a field of 65536 characters, one more than a 16-bit length can
	// hold: the username directly, the password as "$" plus 65535 digits. A bad line ends the load
	// with an error, but users read before it stay in the table, so a row can expect rc 3 and one
	// user.
	const std::vector<row> rows = {
		{"empty file", "", 0, 0},
		{"comments, blank lines and lines without colon are skipped", "# alice:x\n\njust-a-name\nalice:" + h + "\n", 0,
		 1},
		{"blanks around name and hash", "  alice \t:  " + h + "  \n", 0, 1},
		{"third field ignored", "alice:" + h + ":whatever\n", 0, 1},
		{"last line without newline", "alice:" + h, 0, 1},
		{"two users", "alice:" + h + "\nbob:" + h + "\n", 0, 2},
		{"long line grows the buffer", std::string(1000, 'u') + ":" + h + "\n", 0, 1},
		{"name followed by colon only", "alice:\n", 3, 0},
		{"empty username", " :" + h + "\n", 3, 0},
		{"duplicate user keeps the first", "alice:" + h + "\nalice:" + h + "\n", 3, 1},
		{"entries before a bad line stay", "alice:" + h + "\nbob:not-a-hash\n", 3, 1},
		{"unknown hash form", "alice:$5$abc$def\n", 3, 0},
		{"argon2id cannot be checked", "alice:$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA\n", 3, 0},
		{"username too long", std::string(65536, 'u') + ":" + h + "\n", 3, 0},
		{"password field too long", "alice:$" + std::string(65535, '7') + "\n", 3, 0},
	};
	for(const row &r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(load(r.content), r.rc);
		EXPECT_EQ(count_users(data), r.users);
	}
}

TEST_F(PasswordFile, MissingFileIsUnopenable)
{
	// Sets the path directly because load() would create the file. TearDown frees the copy.
	data.password_file = strdup(dir.missing().c_str());
	EXPECT_EQ(password_file__parse(&data), CORV_ERR_UNKNOWN);
}

TEST_F(PasswordFile, ChecksCredentials)
{
	ASSERT_EQ(load("  alice : " + hash + "\n"), 0);
	EXPECT_EQ(check(nullptr, "right"), CORV_ERR_PLUGIN_IGNORE) << "anonymous clients meet the anonymous rule";
	EXPECT_EQ(check("alice", "right"), 0);
	EXPECT_EQ(check("alice", "wrong"), CORV_ERR_AUTH);
	EXPECT_EQ(check("alice", "righ"), CORV_ERR_AUTH);
	EXPECT_EQ(check("alice", nullptr), CORV_ERR_AUTH);
	EXPECT_EQ(check("nobody", "right"), CORV_ERR_AUTH);
	/* A zero byte must not cut the password short into one that matches. */
	EXPECT_EQ(check("alice", "right\0tail", 10), CORV_ERR_AUTH);
	/* Only password_len bytes count. */
	EXPECT_EQ(check("alice", "rightXX", 5), 0);

	// An empty file loads without error, yet the answer is a refusal and not "ignore": a
	// configured file without users must not open the broker.
	ASSERT_EQ(load(""), 0);
	EXPECT_EQ(check("alice", "right"), CORV_ERR_AUTH) << "an empty table refuses every user";
}

TEST_F(PasswordFile, ReloadSeesTheNewFile)
{
	ASSERT_EQ(load("alice:" + hash + "\n"), 0);
	// Writes to the same path that data.password_file still names. The reload has to forget alice
	// as well as learn bob; merging into the old table would leave alice able to log in.
	dir.write("pw", "bob:" + hash + "\n");
	ASSERT_EQ(password_file__reload(&data), 0);
	EXPECT_EQ(check("alice", "right"), CORV_ERR_AUTH);
	EXPECT_EQ(check("bob", "right"), 0);
}

/* ---- ACL file ----------------------------------------------------------------------------------- */

const char *acl_text = "# rules for clients without username\n"
					   "topic read public/#\n"
					   "topic deny public/secret\n"
					   "\n"
					   "user alice\n"
					   "topic readwrite alice/#\n"
					   "topic read public/#\n"
					   "topic deny alice/private/#\n"
					   "topic write out\n"
					   "user sys\n"
					   "topic read $SYS/#\n"
					   "user everything\n"
					   "topic #\n"
					   "pattern read dev/%c/#\n"
					   "pattern write users/%u/out\n"
					   "pattern deny dev/%c/locked\n";

// Gives each test its own ACL file and rule set. As with the password fixture, data starts zeroed
// so that the first load() can clean up, and the path is released apart from the parsed rules.
class AclFile : public ::testing::Test {
protected:
	TempDir dir;
	struct acl_file_data data {};

	int load(const std::string &content)
	{
		acl_file__cleanup(&data);
		free(data.acl_file);
		data.acl_file = strdup(dir.write("acl", content).c_str());
		return acl_file__parse(&data);
	}

	// Asks the file check directly with a client built on the stack, which carries only an id and
	// a username. Either may be null, so a row can stand for an anonymous client or one without an
	// id.
	int check(const char *id, const char *username, const char *topic, int access)
	{
		struct corvelane client {};
		client.id = const_cast<char *>(id);
		client.username = const_cast<char *>(username);
		struct corvelane_event_acl_check ed {};
		ed.client = &client;
		ed.topic = topic;
		ed.access = access;
		return acl_file__check(CORV_EVENT_ACL_CHECK, &ed, &data);
	}

	void TearDown() override
	{
		acl_file__cleanup(&data);
		free(data.acl_file);
	}
};

TEST_F(AclFile, ParsesGoodAndBadLines)
{
	struct row {
		const char *content;
		int rc;
	};
	// Wildcards are checked while parsing: # must be the last level and + must fill a whole level,
	// so a/#/b and a+ fail the load. A line with no access word is accepted, an unknown word is
	// not. Indentation before a keyword is allowed.
	const std::vector<row> rows = {
		{acl_text, 0},
		{"", 0},
		{"   \n# only a comment\n", 0},
		{"topic read a/b   \t\n", 0},
		{"topic a/+/c\n", 0},
		{"pattern read no/substitution\n", 0}, /* kept, with a warning */
		{"user alice\n  topic read indented\n", 0},
		{"bogus a/b\n", 3},
		{"topics read a\n", 3},
		{"user\n", 3},
		{"user    \n", 3},
		{"topic\n", 3},
		{"pattern   \n", 3},
		{"topic sometimes a/b\n", 3},
		{"topic read a/#/b\n", 3},
		{"topic read a+\n", 3},
		{"topic read a/b\nuser\ntopic read c\n", 3},
	};
	for(const row &r : rows) {
		SCOPED_TRACE(r.content);
		EXPECT_EQ(load(r.content), r.rc);
	}
}

TEST_F(AclFile, OpenAndPathRules)
{
	EXPECT_EQ(acl_file__parse(nullptr), CORV_ERR_INVAL);
	// No path at all is a valid setup: parsing succeeds and the check gives no opinion. A
	// configured path that cannot be opened is an error instead.
	EXPECT_EQ(acl_file__parse(&data), 0) << "no path configured";
	EXPECT_EQ(check("c", nullptr, "a", CORV_ACL_READ), CORV_ERR_PLUGIN_IGNORE) << "no ACL data: no opinion";
	data.acl_file = strdup(dir.missing().c_str());
	EXPECT_EQ(acl_file__parse(&data), CORV_ERR_UNKNOWN);
}

// The username picks the list: none uses the rules before the first user line, a name uses only
// its own section. Patterns are then tried for either kind of client. A matching deny beats a
// grant wherever it stands, so public/secret is refused although public/# grants it, and a topic
// that nothing grants is refused too.
TEST_F(AclFile, RulesDecideAccess)
{
	ASSERT_EQ(load(acl_text), 0);
	struct row {
		const char *id;
		const char *username;
		const char *topic;
		int access;
		int expected;
	};
	const int R = CORV_ACL_READ, W = CORV_ACL_WRITE;
	const int OK = 0, NO = CORV_ERR_ACL_DENIED;
	const std::vector<row> rows = {
		/* anonymous list, then patterns */
		{"d1", nullptr, "public/news", R, OK},
		{"d1", nullptr, "public/news", W, NO},
		{"d1", nullptr, "public/secret", R, NO},
		{"d1", nullptr, "dev/d1/temp", R, OK},
		{"d1", nullptr, "dev/d2/temp", R, NO},
		{"d1", nullptr, "dev/d1/locked", R, NO}, /* deny pattern precedes the earlier grant */
		{"d1", nullptr, "users/x/out", W, NO},	 /* %u patterns skip clients without username */
		/* a user section */
		{"a1", "alice", "alice/notes", W, OK},
		{"a1", "alice", "alice/notes", R, OK},
		{"a1", "alice", "alice/private/key", R, NO}, /* deny written after the grant still wins */
		{"a1", "alice", "public/news", R, OK},
		{"a1", "alice", "public/news", W, NO},
		{"a1", "alice", "out", W, OK},
		{"a1", "alice", "out", R, NO},
		{"a1", "alice", "bob/notes", R, NO},
		{"a1", "alice", "users/alice/out", W, OK},
		/* a username without section: patterns only, not the anonymous rules */
		{"z1", "zed", "public/news", R, NO},
		{"z1", "zed", "dev/z1/temp", R, OK},
		{"z1", "zed", "users/zed/out", W, OK},
		{"z1", "zed", "users/zed/out", R, NO},
		{"z1", "zed", "users/alice/out", W, NO},
		/* $ topics: a bare # does not reach them, a $SYS filter does */
		{"e1", "everything", "a/b", R, OK},
		{"e1", "everything", "$SYS/broker/uptime", R, NO},
		{"s1", "sys", "$SYS/broker/uptime", R, OK},
		/* dangerous names and missing ids never reach the patterns */
		{"d1", "ze+d", "dev/d1/temp", R, NO},
		{"d#", nullptr, "dev/d#/temp", R, NO},
		{nullptr, "zed", "users/zed/out", W, NO},
		/* subscribe and unsubscribe always pass the file */
		{"d1", nullptr, "anything/#", CORV_ACL_SUBSCRIBE, OK},
		{"d1", "zed", "anything/#", CORV_ACL_UNSUBSCRIBE, OK},
	};
	for(const row &r : rows) {
		// A null username is replaced by text first, since building a std::string from a null
		// pointer is undefined.
		SCOPED_TRACE(std::string(r.username ? r.username : "(anonymous)") + " " + r.topic + " access " +
					 std::to_string(r.access));
		EXPECT_EQ(check(r.id, r.username, r.topic, r.access), r.expected);
	}
}

TEST_F(AclFile, UserRulesOnlyDenyTheRest)
{
	// One user section is enough to make the file decide for others as well: the anonymous client
	// matches no rule and is denied, where an unconfigured file would have answered "ignore".
	ASSERT_EQ(load("user alice\ntopic read a\n"), 0);
	EXPECT_EQ(check("c", "alice", "a", CORV_ACL_READ), 0);
	EXPECT_EQ(check("c", "alice", "b", CORV_ACL_READ), CORV_ERR_ACL_DENIED);
	EXPECT_EQ(check("c", nullptr, "a", CORV_ACL_READ), CORV_ERR_ACL_DENIED);
}

TEST_F(AclFile, PatternPerClientSubtree)
{
	// For client c1 the pattern becomes clients/c1/#, which also matches clients/c1 itself. The
	// read grant gives no write access below the same subtree.
	ASSERT_EQ(load("pattern read clients/%c/#\n"), 0);
	EXPECT_EQ(check("c1", nullptr, "clients/c1/a/b", CORV_ACL_READ), 0);
	EXPECT_EQ(check("c1", nullptr, "clients/c1", CORV_ACL_READ), 0);
	EXPECT_EQ(check("c1", nullptr, "clients/c2/a", CORV_ACL_READ), CORV_ERR_ACL_DENIED);
	EXPECT_EQ(check("c1", nullptr, "clients/c1/a", CORV_ACL_WRITE), CORV_ERR_ACL_DENIED);
}

/* ---- PSK file ----------------------------------------------------------------------------------- */

class PskFile : public ::testing::Test {
protected:
	TempDir dir;
	struct broker_config config {};
	struct credential_entry *table = nullptr;

	void SetUp() override { db.config = &config; }
	void TearDown() override
	{
		psk__cleanup(&table);
		psk__cleanup(&config.global_security_options.psk_id);
		free(config.global_security_options.psk_file);
		db.config = nullptr;
	}

	// The parser fills the table it is handed, so the table is emptied first to keep each row's
	// entry count its own.
	int load(const std::string &content)
	{
		psk__cleanup(&table);
		return psk__file_parse(&table, dir.write("psk", content).c_str());
	}

	// Returns the stored key text, or a marker that is not hexadecimal and so cannot be mistaken
	// for a key.
	std::string key_of(const char *identity)
	{
		struct credential_entry *e = nullptr;
		HASH_FIND(hh, table, identity, strlen(identity), e);
		return e ? e->password : "(none)";
	}
};

TEST_F(PskFile, ParsesKeys)
{
	struct row {
		const char *name;
		std::string content;
		int rc;
		int entries;
	};
	// Two hexadecimal digits make one byte, so an odd count is refused. The longest accepted key
	// is 1024 digits, or 512 bytes; 1026 digits would be 513 bytes and fail.
	const std::vector<row> rows = {
		{"mixed-case hexadecimal", "id1: 0123abcdEF \n", 0, 1},
		/* A bad line ends the load there: what came before it is all the table holds. */
		{"odd number of digits", "id1:ab\nid2:abc\n", 3, 1},
		{"one digit", "id1:a\n", 3, 0},
		{"longest key TLS carries", "id1:" + std::string(1024, 'f') + "\n", 0, 1},
		{"longer than TLS carries", "id1:" + std::string(1026, 'f') + "\n", 3, 0},
		{"comments and lines without ':' skipped", "# c:d\nnocolon\nid1:ab\n", 0, 1},
		{"empty identity", "id1:ab\n :abcd\n", 3, 1},
		{"empty key", "id1:ab\nid2:\n", 3, 1},
		{"duplicate identity", "id1:ab\nid1:cd\n", 3, 1},
		{"second colon", "id1:ab:cd\n", 3, 0},
		{"hexadecimal prefix", "id1:0xab\n", 3, 0},
		{"not hexadecimal", "id1:ab\nid2:xyz\n", 3, 1},
	};
	for(const row &r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(load(r.content), r.rc);
		EXPECT_EQ((int)HASH_COUNT(table), r.entries);
	}
	ASSERT_EQ(load("id1: ab \nid2:cd\n"), 0);
	EXPECT_EQ(key_of("id1"), "ab");
	EXPECT_EQ(psk__file_parse(&table, dir.missing().c_str()), CORV_ERR_UNKNOWN);
}

TEST_F(PskFile, LookupAnswers)
{
	// The size matters below: "00ff" fits with its terminator, while the 100-digit key stored as
	// "long" does not.
	char key[64];
	struct corvelane client {};
	EXPECT_EQ(corvelane_psk_key_get_default(&client, "hint", "id1", key, sizeof(key)), CORV_ERR_PLUGIN_IGNORE)
		<< "no PSK file configured";

	struct security_settings *g = &config.global_security_options;
	g->psk_file = strdup(dir.write("psk", "id1:00ff\nlong:" + std::string(100, 'a') + "\n").c_str());
	ASSERT_EQ(psk__file_parse(&g->psk_id, g->psk_file), 0);

	EXPECT_EQ(corvelane_psk_key_get_default(&client, "hint", "id1", key, sizeof(key)), 0);
	EXPECT_STREQ(key, "00ff");
	EXPECT_EQ(corvelane_psk_key_get_default(&client, "hint", "nobody", key, sizeof(key)), CORV_ERR_AUTH);
	// id1 is known at this point, so these refusals come from the null arguments alone and not
	// from a failed lookup.
	EXPECT_EQ(corvelane_psk_key_get_default(&client, nullptr, "id1", key, sizeof(key)), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_psk_key_get_default(&client, "hint", nullptr, key, sizeof(key)), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_psk_key_get_default(&client, "hint", "id1", nullptr, sizeof(key)), CORV_ERR_INVAL);
	/* A key that does not fit is refused rather than cut into a different key. */
	EXPECT_EQ(corvelane_psk_key_get_default(&client, "hint", "long", key, sizeof(key)), CORV_ERR_AUTH);

	// The client is zeroed and has no listener, so in this mode there is no set to search, and the
	// lookup must not fall back to the global one that knows id1.
	config.listener_scoped_security = true;
	EXPECT_EQ(corvelane_psk_key_get_default(&client, "hint", "id1", key, sizeof(key)), CORV_ERR_INVAL)
		<< "scoped mode needs the client's listener";
}

/* ---- Built-in records --------------------------------------------------------------------------- */

int count_nodes(const struct plugin_callback *list)
{
	int n = 0;
	for(; list; list = list->next) {
		n++;
	}
	return n;
}

// Serves as a marker: the test compares a node's cb with this address to tell the plugin's
// registration from the built-in one.
int first_answer(int, void *, void *)
{
	return CORV_ERR_PLUGIN_IGNORE;
}

// Sets up a broker with a global security set and two listeners, each pointing at its own set.
// Listeners and sets are members, so the pointers in config hold for the whole test. Tests fill in
// file paths, run init and look at where callbacks and loaded data ended up.
class BuiltinSecurity : public ::testing::Test {
protected:
	TempDir dir;
	struct broker_config config {};
	struct listener listeners[2] {};
	struct security_settings sets[2] {};

	void SetUp() override
	{
		db.config = &config;
		config.global_security_options.allow_anonymous = -1;
		for(int i = 0; i < 2; i++) {
			sets[i].allow_anonymous = -1;
			listeners[i].security_options = &sets[i];
		}
		config.listeners = listeners;
		config.listener_count = 2;
	}
	void TearDown() override
	{
		// Runs while db.config is still set, because the call takes no argument and reaches the
		// security sets through it. The file paths were allocated by the tests, so they are freed
		// here afterwards.
		corvelane_security_cleanup_default();
		for(struct security_settings *s : {&config.global_security_options, &sets[0], &sets[1]}) {
			free(s->password_file);
			free(s->acl_file);
			free(s->psk_file);
		}
		db.config = nullptr;
	}
};

TEST_F(BuiltinSecurity, UnscopedRegistersOnTheGlobalSetAfterPlugins)
{
	struct security_settings *g = &config.global_security_options;
	g->password_file = strdup(dir.write("pw", "alice:" + hash_of("right") + "\n").c_str());
	g->acl_file = strdup(dir.write("acl", "topic read a\n").c_str());

	/* A plugin registered first keeps its place before the built-in callback. */
	struct corvelane_plugin_identifier plugin {};
	// Ties the plugin to the global set, so that the registration below lands in the same callback
	// list as the built-in check.
	ASSERT_EQ(config__plugin_add_secopt(&plugin, g), 0);
	ASSERT_EQ(corvelane_callback_register(&plugin, CORV_EVENT_BASIC_AUTH, first_answer, nullptr, nullptr), 0);

	ASSERT_EQ(corvelane_security_init_default(), 0);
	ASSERT_NE(g->pid, nullptr);
	EXPECT_STREQ(g->pid->plugin_name, "builtin-security");
	// One node from the plugin and one built in. The order counts: the built-in node has to come
	// second, so that the plugin is asked first.
	ASSERT_EQ(count_nodes(g->plugin_callbacks.basic_auth), 2);
	EXPECT_EQ(g->plugin_callbacks.basic_auth->cb, first_answer);
	EXPECT_EQ(g->plugin_callbacks.basic_auth->next->identifier, g->pid);
	EXPECT_EQ(count_nodes(g->plugin_callbacks.acl_check), 1);
	EXPECT_EQ(sets[0].pid, nullptr) << "listener sets carry no callbacks in unscoped mode";

	EXPECT_EQ(corvelane_security_cleanup_default(), 0);
	EXPECT_EQ(g->pid, nullptr);
	EXPECT_EQ(count_nodes(g->plugin_callbacks.basic_auth), 1) << "only the plugin's registration is left";
	EXPECT_EQ(g->password_file_data.unpwd, nullptr);
	EXPECT_EQ(corvelane_security_cleanup_default(), 0) << "a second cleanup has nothing to do";

	// The plugin lives on the stack, so its callback must leave the list before the test returns.
	// The array that config__plugin_add_secopt attached to it is released here as well.
	plugin__callback_unregister_all(&plugin);
	free(plugin.security_options);
}

TEST_F(BuiltinSecurity, ScopedLoadsEachListenersFiles)
{
	config.listener_scoped_security = true;
	// Each listener gets a different kind of file, so a callback or key that shows up on the wrong
	// set is noticed: basic_auth is expected once on the first set and not at all on the second.
	sets[0].password_file = strdup(dir.write("pw", "alice:" + hash_of("right") + "\n").c_str());
	sets[1].psk_file = strdup(dir.write("psk", "id:abcd\n").c_str());

	ASSERT_EQ(corvelane_security_init_default(), 0);
	EXPECT_EQ(config.global_security_options.pid, nullptr);
	ASSERT_NE(sets[0].pid, nullptr);
	ASSERT_NE(sets[1].pid, nullptr);
	EXPECT_EQ(sets[0].pid->listener, &listeners[0]);
	EXPECT_EQ(count_nodes(sets[0].plugin_callbacks.basic_auth), 1);
	EXPECT_EQ(count_nodes(sets[1].plugin_callbacks.basic_auth), 0);

	char key[16];
	struct corvelane client {};
	// The listener decides which set is searched. The second one holds the key; the first has no
	// PSK file, so the same identity gets "ignore" there.
	client.listener = &listeners[1];
	EXPECT_EQ(corvelane_psk_key_get_default(&client, "h", "id", key, sizeof(key)), 0);
	EXPECT_STREQ(key, "abcd");
	client.listener = &listeners[0];
	EXPECT_EQ(corvelane_psk_key_get_default(&client, "h", "id", key, sizeof(key)), CORV_ERR_PLUGIN_IGNORE);
}

TEST_F(BuiltinSecurity, BadFilesFailInitAndStayClosed)
{
	struct security_settings *g = &config.global_security_options;
	g->password_file = strdup(dir.missing().c_str());
	EXPECT_EQ(corvelane_security_init_default(), CORV_ERR_UNKNOWN);
	/* The check stays in place, so nobody logs in unchecked. */
	EXPECT_EQ(count_nodes(g->plugin_callbacks.basic_auth), 1);
	// Undoes the failed init before the next case. The password path is then cleared too, so that
	// the following init can fail only on the ACL file.
	corvelane_security_cleanup_default();

	free(g->password_file);
	g->password_file = nullptr;
	g->acl_file = strdup(dir.write("acl", "topic readwrite a/#\ntopic sometimes b\n").c_str());
	EXPECT_EQ(corvelane_security_init_default(), CORV_ERR_INVAL);
	/* The rules read before the bad line are dropped: everything is denied. */
	struct corvelane client {};
	client.id = const_cast<char *>("c");
	struct corvelane_event_acl_check ed {};
	ed.client = &client;
	// This topic matches the valid first rule, which would allow the write, so a denial shows that
	// the rule is no longer in force.
	ed.topic = "a/b";
	ed.access = CORV_ACL_WRITE;
	EXPECT_EQ(acl_file__check(CORV_EVENT_ACL_CHECK, &ed, &g->acl_file_data), CORV_ERR_ACL_DENIED);

	free(g->acl_file);
	g->acl_file = nullptr;
	corvelane_security_cleanup_default();
	g->psk_file = strdup(dir.write("psk", "id:nothex\n").c_str());
	EXPECT_EQ(corvelane_security_init_default(), CORV_ERR_INVAL);
	// The failed load must leave no entry behind in the set's key table.
	EXPECT_EQ(g->psk_id, nullptr);
}

} // namespace
