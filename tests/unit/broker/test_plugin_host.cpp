/* Plugin host: callback registry, the combining rules of the security dispatchers, message event
 * ownership and persistence event marks, driven with fake callbacks on fake clients. */
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "broker_internal.h"
#include "database.h"
#include "plugin_host.h"

namespace {

/* One fake callback: answers `result`, may act on the event record first. */
struct fake_cb {
	// By default the fake answers 0, which the dispatchers take as a final yes for checks and as
	// success for plain events.
	int result = 0;
	// Runs before the answer is returned and gets the raw event record, so the lambda has to cast
	// it to the struct that belongs to the event it was registered for.
	std::function<void(void *)> action;
	// Counts every entry, which lets a test tell a callback that was skipped from one that ran and
	// was overruled.
	int calls = 0;
};

// The one function behind all registrations in these tests; userdata picks the fake that answers.
// Since the registry refuses the same function twice for one identifier and event, fakes sharing
// an event need separate identifiers.
int fake_callback(int, void *event_data, void *userdata)
{
	auto *f = static_cast<fake_cb *>(userdata);
	f->calls++;
	if(f->action) {
		f->action(event_data);
	}
	return f->result;
}

// Wires a client to a listener with its own settings and points the global db at a local config,
// so the dispatchers find both a global and a listener callback list without a running broker.
// Tests register through add(), then call a dispatcher and look at the result and the call counts.
class PluginHost : public ::testing::Test {
protected:
	struct broker_config config {};
	struct security_settings listener_set {};
	struct listener listener {};
	struct corvelane client {};
	// Held through unique_ptr because the host is given raw addresses: growing the vector moves
	// the owners, not the objects they own.
	std::vector<std::unique_ptr<struct corvelane_plugin_identifier>> ids;
	std::vector<std::unique_ptr<fake_cb>> cbs;
	char client_id[8] = "client";

	void SetUp() override
	{
		db.config = &config;
		// -1 means not set. On a listener it lets the global value decide, and when both are -1 an
		// anonymous client is refused, as the authentication table below shows.
		config.global_security_options.allow_anonymous = -1;
		listener_set.allow_anonymous = -1;
		listener.security_options = &listener_set;
		listener.port = 1883;
		config.listeners = &listener;
		config.listener_count = 1;
		client.id = client_id;
		client.listener = &listener;
		// No descriptor stands behind the client, and 0 would name a real one.
		client.sock = -1;
	}

	void TearDown() override
	{
		// Callbacks are unregistered while the identifiers and both settings structs still exist,
		// because the lists being unlinked hang off those settings. The option array came from
		// calloc, so it goes back through free, before the identifier that points to it is
		// destroyed.
		for(auto &id : ids) {
			plugin__callback_unregister_all(id.get());
			free(id->security_options);
		}
		ids.clear();
		// The fakes go last: until the callbacks are unregistered, the lists still hold their
		// addresses as userdata.
		cbs.clear();
		// db is global and outlives the fixture. A stale config pointer, or the shutdown flag that
		// the persistence test sets, would carry over into the next test.
		db.config = nullptr;
		db.shutdown = false;
	}

	/* Fresh fixture between the rows of a table. */
	void reset()
	{
		// TearDown has to come before the assignments below. Clearing the settings first would
		// drop the list heads while callbacks are still linked to them. Pointers returned earlier
		// by add() and make_id() are dangling after this call.
		TearDown();
		config = {};
		listener_set = {};
		listener = {};
		client = {};
		SetUp();
	}

	// Builds an identifier attached to one settings struct, or to none when set is null. The
	// fixture keeps ownership, so the returned pointer is good until TearDown or reset().
	struct corvelane_plugin_identifier *make_id(struct security_settings *set)
	{
		auto id = std::make_unique<struct corvelane_plugin_identifier>();
		memset(id.get(), 0, sizeof(*id));
		if(set) {
			// A one-element array that TearDown releases with free, hence calloc and not new.
			id->security_options =
				static_cast<struct security_settings **>(calloc(1, sizeof(struct security_settings *)));
			id->security_options[0] = set;
			id->security_option_count = 1;
		}
		ids.push_back(std::move(id));
		return ids.back().get();
	}

	/* Registers a fake callback for `event` answering `result` in `set`. */
	fake_cb *add(struct security_settings *set, int event, int result, std::function<void(void *)> action = {})
	{
		auto cb = std::make_unique<fake_cb>();
		cb->result = result;
		cb->action = std::move(action);
		// A new identifier for each call lets several fakes share one event in one list, where a
		// shared identifier would get CORV_ERR_ALREADY_EXISTS from the second call on.
		EXPECT_EQ(corvelane_callback_register(make_id(set), event, fake_callback, nullptr, cb.get()), 0);
		// Moving the unique_ptr leaves the fake where it is on the heap, so the userdata pointer
		// registered above stays valid.
		cbs.push_back(std::move(cb));
		return cbs.back().get();
	}

	struct security_settings *global() { return &config.global_security_options; }
};

/* ---- Registry ------------------------------------------------------------------------------- */

TEST_F(PluginHost, RegistryResults)
{
	fake_cb cb;
	auto *id = make_id(global());
	EXPECT_EQ(corvelane_callback_register(id, CORV_EVENT_ACL_CHECK, fake_callback, nullptr, &cb), 0);
	// Same identifier, event and function as the line before. The refusal must also leave the list
	// alone, which the node count below checks.
	EXPECT_EQ(corvelane_callback_register(id, CORV_EVENT_ACL_CHECK, fake_callback, nullptr, &cb),
			  CORV_ERR_ALREADY_EXISTS);
	int nodes = 0;
	for(auto *n = global()->plugin_callbacks.acl_check; n; n = n->next) {
		nodes++;
	}
	EXPECT_EQ(nodes, 1);
	// Neither 0 nor 31 is an event the registry knows, and both are turned down with a different
	// code from the null function or missing settings below.
	EXPECT_EQ(corvelane_callback_register(id, 0, fake_callback, nullptr, &cb), CORV_ERR_NOT_SUPPORTED);
	EXPECT_EQ(corvelane_callback_register(id, 31, fake_callback, nullptr, &cb), CORV_ERR_NOT_SUPPORTED);
	EXPECT_EQ(corvelane_callback_register(id, CORV_EVENT_TICK, nullptr, nullptr, &cb), CORV_ERR_INVAL);
	// The tick registration above failed, so there is nothing to remove and the answer is not
	// found.
	EXPECT_EQ(corvelane_callback_unregister(id, CORV_EVENT_TICK, fake_callback, nullptr), CORV_ERR_NOT_FOUND);
	EXPECT_EQ(corvelane_callback_unregister(id, CORV_EVENT_ACL_CHECK, fake_callback, nullptr), 0);
	// Removing the only node has to put the list head back to null, or the next dispatch would
	// walk a freed node.
	EXPECT_EQ(global()->plugin_callbacks.acl_check, nullptr);

	// An identifier without settings has no list to hang a callback on, so even a valid event and
	// function are refused.
	auto *unattached = make_id(nullptr);
	EXPECT_EQ(corvelane_callback_register(unattached, CORV_EVENT_TICK, fake_callback, nullptr, &cb), CORV_ERR_INVAL);

	// With persistence switched on in the config, the persistence events are refused. An ordinary
	// event such as message-out still registers through the same identifier, so the refusal
	// belongs to the event and not to the plugin.
	config.persistence = true;
	EXPECT_EQ(corvelane_callback_register(id, CORV_EVENT_PERSIST_CLIENT_ADD, fake_callback, nullptr, &cb),
			  CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_callback_register(id, CORV_EVENT_PERSIST_WILL_DELETE, fake_callback, nullptr, &cb),
			  CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_callback_register(id, CORV_EVENT_MESSAGE_OUT, fake_callback, nullptr, &cb), 0);
}

TEST_F(PluginHost, EventNames)
{
	EXPECT_STREQ(plugin__event_name(CORV_EVENT_CLIENT_OFFLINE), "connect");
	EXPECT_STREQ(plugin__event_name(CORV_EVENT_PERSIST_WILL_DELETE), "persist-will-delete");
	// Unknown numbers give an empty string and not null, so the result can be used as a string
	// unchecked.
	EXPECT_STREQ(plugin__event_name(0), "");
	EXPECT_STREQ(plugin__event_name(31), "");
	// A known event can still have no list in the settings, so callers must be ready for a null
	// base.
	EXPECT_EQ(plugin__get_callback_base(global(), CORV_EVENT_CONTROL), nullptr);
}

// The walk has to fetch the next node before it makes the call, since the callback frees the node
// it is running from. The first connect reaches both fakes and the second only the remaining one,
// which gives counts of 1 and 2.
TEST_F(PluginHost, CallbackMayUnregisterItselfDuringDispatch)
{
	auto *id = make_id(global());
	fake_cb self;
	// Captures the identifier by reference, which holds because both dispatches happen inside this
	// test body.
	self.action = [&](void *) { corvelane_callback_unregister(id, CORV_EVENT_CONNECT, fake_callback, nullptr); };
	ASSERT_EQ(corvelane_callback_register(id, CORV_EVENT_CONNECT, fake_callback, nullptr, &self), 0);
	fake_cb *after = add(global(), CORV_EVENT_CONNECT, 0);
	plugin__handle_connect(&client);
	plugin__handle_connect(&client);
	EXPECT_EQ(self.calls, 1);
	EXPECT_EQ(after->calls, 2);
}

/* ---- ACL combining rules -------------------------------------------------------------------- */

struct acl_row {
	const char *name;
	// Answers in registration order, which is also the order of the calls. In these rows 17 is a
	// deferral and 32 an ignore.
	std::vector<int> global_results;
	std::vector<int> listener_results;
	// When false the client has no listener at all, which differs from a listener without
	// callbacks.
	bool has_listener;
	// Copied to listener_scoped_security. It matters for a client without a listener: with no
	// callbacks, unscoped gives 0 and scoped gives a denial.
	bool scoped;
	int expected;
};

TEST_F(PluginHost, AclCombiningTable)
{
	// Within a list the first answer that is neither defer nor ignore ends the check; otherwise
	// the last one counts, so {17, 32} ends as ignore and gives 0 while {32, 17} ends as defer and
	// is denied. A global defer is remembered: a listener ignore does not lift it, but a listener
	// 0 does.
	const acl_row rows[] = {
		{"no callbacks, unscoped", {}, {}, true, false, 0},
		{"no callbacks, no listener, unscoped", {}, {}, false, false, 0},
		{"no callbacks, no listener, scoped", {}, {}, false, true, CORV_ERR_ACL_DENIED},
		{"global defers alone", {17}, {}, true, false, CORV_ERR_ACL_DENIED},
		{"global ignores alone", {32}, {}, true, false, 0},
		{"global ignores, listener defers", {32}, {17}, true, true, CORV_ERR_ACL_DENIED},
		{"both ignore", {32}, {32}, true, true, 0},
		{"global defers, listener ignores", {17}, {32}, true, true, CORV_ERR_ACL_DENIED},
		{"global defers, listener allows", {17}, {0}, true, true, 0},
		{"defer then allow in one list", {17, 0}, {}, true, false, 0},
		{"last callback counts: ignore after defer", {17, 32}, {}, true, false, 0},
		{"last callback counts: defer after ignore", {32, 17}, {}, true, false, CORV_ERR_ACL_DENIED},
		{"first final result wins", {12, 0}, {}, true, false, CORV_ERR_ACL_DENIED},
		{"other final result is returned", {CORV_ERR_UNKNOWN}, {0}, true, true, CORV_ERR_UNKNOWN},
		{"global allows before listener denies", {0}, {12}, true, true, 0},
		{"global defers, no listener", {17}, {}, false, false, CORV_ERR_ACL_DENIED},
	};
	for(const auto &row : rows) {
		SCOPED_TRACE(row.name);
		// Callbacks from the row before would otherwise still be in the lists and take part in the
		// decision.
		reset();
		config.listener_scoped_security = row.scoped;
		// Has to follow reset(), because SetUp attaches the listener again.
		if(!row.has_listener) {
			client.listener = nullptr;
		}
		for(int r : row.global_results) {
			add(global(), CORV_EVENT_ACL_CHECK, r);
		}
		for(int r : row.listener_results) {
			add(&listener_set, CORV_EVENT_ACL_CHECK, r);
		}
		EXPECT_EQ(corvelane_acl_check(&client, "a/b", 0, nullptr, 0, false, nullptr, CORV_ACL_WRITE), row.expected);
	}
}

struct pre_rule_row {
	const char *topic;
	int access;
	int plugin_result;
	int expected;
	// Needed besides the result because a denial by a callback and one by the built-in rules carry
	// the same code.
	bool plugin_asked;
};

TEST_F(PluginHost, AclSysAndSharePreRules)
{
	// Writing below $SYS is refused before any callback runs, except for a bridge state topic with
	// exactly one level in the middle: connection/bridge1/state passes and connection/a/b/state
	// does not. $share topics get through only for subscribe and unsubscribe. The $SYS/# row has
	// the callback itself deny, to show that subscribing is left to it.
	const pre_rule_row rows[] = {
		{"$SYS/broker/uptime", CORV_ACL_WRITE, 0, CORV_ERR_ACL_DENIED, false},
		{"$SYS/broker/connection/bridge1/state", CORV_ACL_WRITE, 0, 0, true},
		{"$SYS/broker/connection/a/b/state", CORV_ACL_WRITE, 0, CORV_ERR_ACL_DENIED, false},
		{"$SYS/#", CORV_ACL_SUBSCRIBE, 12, CORV_ERR_ACL_DENIED, true},
		{"$SYS/broker/uptime", CORV_ACL_READ, 0, 0, true},
		{"$share/g/a", CORV_ACL_WRITE, 0, CORV_ERR_ACL_DENIED, false},
		{"$share/g/a", CORV_ACL_READ, 0, CORV_ERR_ACL_DENIED, false},
		{"$share/g/a", CORV_ACL_SUBSCRIBE, 0, 0, true},
		{"$share/g/a", CORV_ACL_UNSUBSCRIBE, 0, 0, true},
		{"$other/x", CORV_ACL_WRITE, 0, 0, true},
	};
	for(const auto &row : rows) {
		SCOPED_TRACE(std::string(row.topic) + " access " + std::to_string(row.access));
		reset();
		fake_cb *cb = add(global(), CORV_EVENT_ACL_CHECK, row.plugin_result);
		EXPECT_EQ(corvelane_acl_check(&client, row.topic, 0, nullptr, 0, false, nullptr, row.access), row.expected);
		// Only whether the callback ran matters here, so the count is reduced to a yes or no.
		EXPECT_EQ(cb->calls > 0, row.plugin_asked);
	}
}

TEST_F(PluginHost, AclClientIdentityRules)
{
	// This fake denies, so the check right below shows that an empty client id does not slip past
	// the callbacks.
	add(global(), CORV_EVENT_ACL_CHECK, CORV_ERR_ACL_DENIED);
	char empty[1] = "";
	client.id = empty;
	EXPECT_EQ(corvelane_acl_check(&client, "a", 0, nullptr, 0, false, nullptr, CORV_ACL_WRITE), CORV_ERR_ACL_DENIED);
	// Removes the denying callback. An unscoped check without callbacks answers 0 for a normal
	// client, so the next denial can only come from the null id.
	reset();
	client.id = nullptr;
	EXPECT_EQ(corvelane_acl_check(&client, "a", 0, nullptr, 0, false, nullptr, CORV_ACL_WRITE), CORV_ERR_ACL_DENIED);

	/* Claiming to be a bridge in CONNECT does not bypass ACLs; only an outgoing bridge does. */
	client.id = client_id;
	client.is_bridge = true;
	// With is_bridge set the callback must still be asked; its count of 1 proves that the flag
	// alone skips nothing.
	fake_cb *deny = add(global(), CORV_EVENT_ACL_CHECK, CORV_ERR_ACL_DENIED);
	EXPECT_EQ(corvelane_acl_check(&client, "a", 0, nullptr, 0, false, nullptr, CORV_ACL_WRITE), CORV_ERR_ACL_DENIED);
	EXPECT_EQ(deny->calls, 1);
	// Serves only as a non-null marker. It points at a local variable and not at real bridge
	// settings, so the check may test the pointer but must not read through it.
	client.bridge = reinterpret_cast<struct bridge_settings *>(&deny);
	EXPECT_EQ(corvelane_acl_check(&client, "a", 0, nullptr, 0, false, nullptr, CORV_ACL_WRITE), 0);
	client.bridge = nullptr;
}

TEST_F(PluginHost, AclRecordCarriesTheMessage)
{
	add(global(), CORV_EVENT_ACL_CHECK, 0, [](void *data) {
		auto *ed = static_cast<struct corvelane_event_acl_check *>(data);
		EXPECT_STREQ(ed->topic, "t/1");
		EXPECT_EQ(ed->payloadlen, 3u);
		// Compared by length, since the record describes the payload by payloadlen and not by a
		// terminator.
		EXPECT_EQ(memcmp(ed->payload, "abc", 3), 0);
		EXPECT_EQ(ed->qos, 1);
		EXPECT_TRUE(ed->retain);
		EXPECT_EQ(ed->access, CORV_ACL_WRITE);
	});
	EXPECT_EQ(corvelane_acl_check(&client, "t/1", 3, "abc", 1, true, nullptr, CORV_ACL_WRITE), 0);
}

/* ---- Basic authentication ------------------------------------------------------------------- */

struct auth_row {
	const char *name;
	std::vector<int> global_results;
	std::vector<int> listener_results;
	// Decides what a deferral means: with a username it refuses, without one it falls through to
	// the anonymous rule.
	bool username;
	// 1 allows, 0 forbids and -1 leaves the choice to the global value.
	int8_t listener_anon;
	int8_t global_anon;
	bool scoped;
	bool has_listener;
	int expected;
};

TEST_F(PluginHost, BasicAuthCombiningTable)
{
	// The anonymous rule reads the listener value first and uses the global one only when the
	// listener has -1 and security is unscoped. So -1 with global 1 gives 0 unscoped and
	// CORV_ERR_AUTH scoped, and listener 0 beats global 1. Final callback answers win over the
	// rule both ways: 11 refuses although anonymous is allowed, and 0 admits although it is
	// forbidden.
	const auth_row rows[] = {
		{"no callbacks, global anonymous, unscoped", {}, {}, false, -1, 1, false, true, 0},
		{"no callbacks, global anonymous, scoped", {}, {}, false, -1, 1, true, true, CORV_ERR_AUTH},
		{"listener anonymous", {}, {}, false, 1, -1, true, true, 0},
		{"listener forbids, global allows", {}, {}, false, 0, 1, false, true, CORV_ERR_AUTH},
		{"nothing set", {}, {}, false, -1, -1, false, true, CORV_ERR_AUTH},
		{"deferral with a username refuses", {17}, {}, true, 1, 1, false, true, CORV_ERR_AUTH},
		{"deferral without username meets the anonymous rule", {17}, {}, false, 1, -1, false, true, 0},
		{"all ignore with username: anonymous rule", {32}, {32}, true, -1, 1, false, true, 0},
		{"refusal is final even with anonymous", {11}, {}, false, 1, 1, false, true, CORV_ERR_AUTH},
		{"allow is final without anonymous", {0}, {}, true, 0, 0, false, true, 0},
		{"delayed passes through", {CORV_ERR_AUTH_DELAYED}, {}, true, -1, -1, false, true, CORV_ERR_AUTH_DELAYED},
		{"listener decides after global ignores", {32}, {0}, true, 0, 0, true, true, 0},
		{"no listener refuses", {32}, {}, false, 1, 1, false, false, CORV_ERR_AUTH},
	};
	char user[] = "user";
	for(const auto &row : rows) {
		SCOPED_TRACE(row.name);
		reset();
		config.listener_scoped_security = row.scoped;
		// Set after reset(), because SetUp writes -1 into both anonymous settings.
		listener_set.allow_anonymous = row.listener_anon;
		global()->allow_anonymous = row.global_anon;
		client.username = row.username ? user : nullptr;
		if(!row.has_listener) {
			client.listener = nullptr;
		}
		for(int r : row.global_results) {
			add(global(), CORV_EVENT_BASIC_AUTH, r);
		}
		for(int r : row.listener_results) {
			add(&listener_set, CORV_EVENT_BASIC_AUTH, r);
		}
		EXPECT_EQ(corvelane_basic_auth(&client), row.expected);
	}
	// The name points into a local array, so it is detached before that array goes out of scope.
	client.username = nullptr;
}

/* ---- Extended authentication and PSK -------------------------------------------------------- */

TEST_F(PluginHost, ExtendedAuthTakesTheDecidingPluginsData)
{
	char method[] = "SCRAM";
	void *out = nullptr;
	uint16_t out_len = 0;
	// Without an authentication method the request itself is invalid. With a method but no
	// callback, as in the next call, it is merely not supported.
	EXPECT_EQ(corvelane_security_auth_start(&client, false, nullptr, 0, &out, &out_len), CORV_ERR_INVAL);
	client.auth_method = method;
	EXPECT_EQ(corvelane_security_auth_start(&client, false, nullptr, 0, &out, &out_len), CORV_ERR_NOT_SUPPORTED);

	/* A deferring callback's data is dropped (not leaked); the deciding one's is handed over. */
	add(global(), CORV_EVENT_AUTH_START, CORV_ERR_PLUGIN_DEFER, [](void *data) {
		auto *ed = static_cast<struct corvelane_event_extended_auth *>(data);
		// Allocated with the library's own function because the host takes over data_out and frees
		// it when this answer does not decide.
		ed->data_out = corvelane_strdup("ignored");
		ed->data_out_len = 7;
	});
	add(&listener_set, CORV_EVENT_AUTH_START, CORV_ERR_AUTH_CONTINUE, [](void *data) {
		auto *ed = static_cast<struct corvelane_event_extended_auth *>(data);
		EXPECT_STREQ(ed->auth_method, "SCRAM");
		EXPECT_EQ(ed->data_in_len, 2);
		ed->data_out = corvelane_strdup("chal");
		ed->data_out_len = 4;
	});
	// The global callback defers, so the listener one decides, and both its code and its four
	// bytes reach the caller.
	EXPECT_EQ(corvelane_security_auth_start(&client, true, "hi", 2, &out, &out_len), CORV_ERR_AUTH_CONTINUE);
	ASSERT_NE(out, nullptr);
	EXPECT_EQ(out_len, 4);
	EXPECT_EQ(memcmp(out, "chal", 4), 0);
	// The data of the deciding callback now belongs to the caller, who must release it.
	corvelane_free(out);
	// Continue has its own callback list. The start callbacks registered above do not count for
	// it, hence not supported.
	EXPECT_EQ(corvelane_security_auth_continue(&client, nullptr, 0, &out, &out_len), CORV_ERR_NOT_SUPPORTED);
	client.auth_method = nullptr;
}

TEST_F(PluginHost, PskCombining)
{
	char key[64] = "";
	/* No callbacks and no PSK file: 0 with an untouched (empty) key. */
	EXPECT_EQ(corvelane_psk_key_get(&client, "hint", "id", key, sizeof(key)), 0);
	EXPECT_STREQ(key, "");

	add(global(), CORV_EVENT_PSK_KEY, 0, [](void *data) {
		auto *ed = static_cast<struct corvelane_event_psk_key *>(data);
		// The callback writes straight into the caller's buffer, so max_key_len has to bound the
		// write.
		snprintf(ed->key, (size_t)ed->max_key_len, "%s", "abcd");
	});
	EXPECT_EQ(corvelane_psk_key_get(&client, "hint", "id", key, sizeof(key)), 0);
	EXPECT_STREQ(key, "abcd");

	reset();
	/* A global deferral with no PSK file (the file lookup ignores) refuses. */
	add(global(), CORV_EVENT_PSK_KEY, CORV_ERR_PLUGIN_DEFER);
	// The same empty file lookup gave 0 when nobody had deferred; the remembered deferral turns it
	// into a refusal.
	EXPECT_EQ(corvelane_psk_key_get(&client, "hint", "id", key, sizeof(key)), CORV_ERR_AUTH);

	reset();
	/* Global callbacks that all ignore answer 0 with no key (the TLS layer then refuses); the
	 * listener is not asked. */
	key[0] = '\0';
	add(global(), CORV_EVENT_PSK_KEY, CORV_ERR_PLUGIN_IGNORE);
	fake_cb *listener_cb = add(&listener_set, CORV_EVENT_PSK_KEY, CORV_ERR_AUTH);
	EXPECT_EQ(corvelane_psk_key_get(&client, "hint", "id", key, sizeof(key)), 0);
	EXPECT_STREQ(key, "");
	EXPECT_EQ(listener_cb->calls, 0);

	reset();
	/* With no global callbacks the listener decides; its deferral goes to the file lookup. */
	add(&listener_set, CORV_EVENT_PSK_KEY, CORV_ERR_AUTH);
	// A final answer from the listener is returned as it is, without the file lookup.
	EXPECT_EQ(corvelane_psk_key_get(&client, "hint", "id", key, sizeof(key)), CORV_ERR_AUTH);
	reset();
	add(&listener_set, CORV_EVENT_PSK_KEY, CORV_ERR_PLUGIN_DEFER);
	EXPECT_EQ(corvelane_psk_key_get(&client, "hint", "id", key, sizeof(key)), CORV_ERR_AUTH);
}

/* ---- Message events ------------------------------------------------------------------------- */

struct owned_msg {
	// Strings and properties are heap allocated because the host frees what a callback replaces.
	// The destructor releases whatever the message holds at the end, replacements included, so an
	// object of this type must not be copied.
	struct base_msg msg {};
	owned_msg(const char *topic, const char *payload)
	{
		msg.topic = corvelane_strdup(topic);
		msg.payload = corvelane_strdup(payload);
		// Leaves out the terminator: "data" has a length of 4.
		msg.payloadlen = (uint32_t)strlen(payload);
		msg.qos = 1;
	}
	~owned_msg()
	{
		corvelane_free(msg.topic);
		corvelane_free(msg.payload);
		corvelane_property_free_all(&msg.properties);
	}
};

// Makes an action that replaces the topic. It keeps only the pointer, so the argument has to
// outlive the callback, as string literals do. The old topic is not freed here, because the host
// does that when it adopts the new one.
auto set_topic(const char *topic)
{
	return [topic](void *data) {
		static_cast<struct corvelane_event_message *>(data)->topic = corvelane_strdup(topic);
	};
}

TEST_F(PluginHost, MessageInReplacementsAreOwnedAndFreed)
{
	/* Both replace the topic: the message's own topic and the first replacement are freed (ASan
	 * reports a leak or double free otherwise). */
	add(global(), CORV_EVENT_MESSAGE_IN, 0, set_topic("first"));
	add(&listener_set, CORV_EVENT_MESSAGE_IN, 0, [](void *data) {
		auto *ed = static_cast<struct corvelane_event_message *>(data);
		// Each callback sees what the one before it put in place, across the step from the global
		// to the listener list.
		EXPECT_STREQ(ed->topic, "first");
		ed->topic = corvelane_strdup("second");
		ed->qos = 0;		/* not adopted on message-in */
		ed->retain = true; /* adopted */
		// Added to a list that may be empty; the message takes over the result and its destructor
		// frees it.
		corvelane_property_add_string(&ed->properties, MQTT_PROP_CONTENT_TYPE, "text/plain");
	});
	owned_msg m("orig", "data");
	EXPECT_EQ(plugin__handle_message_in(&client, &m.msg), 0);
	EXPECT_STREQ(m.msg.topic, "second");
	EXPECT_EQ(m.msg.qos, 1);
	EXPECT_TRUE(m.msg.retain);
	EXPECT_NE(m.msg.properties, nullptr);
}

// Changes are adopted callback by callback. The first one succeeds, so its topic stays; the second
// refuses, so its topic is freed unused and the walk ends before the listener list.
TEST_F(PluginHost, MessageInRefusalStopsAndDropsItsOwnChanges)
{
	add(global(), CORV_EVENT_MESSAGE_IN, 0, set_topic("kept"));
	add(global(), CORV_EVENT_MESSAGE_IN, CORV_ERR_QUOTA_EXCEEDED, set_topic("dropped"));
	fake_cb *listener_cb = add(&listener_set, CORV_EVENT_MESSAGE_IN, 0);
	owned_msg m("orig", "data");
	EXPECT_EQ(plugin__handle_message_in(&client, &m.msg), CORV_ERR_QUOTA_EXCEEDED);
	EXPECT_STREQ(m.msg.topic, "kept");
	EXPECT_EQ(listener_cb->calls, 0);
}

TEST_F(PluginHost, MessageOutWorksOnACopy)
{
	add(global(), CORV_EVENT_MESSAGE_OUT, 0, [](void *data) {
		auto *ed = static_cast<struct corvelane_event_message *>(data);
		ed->payload = corvelane_strdup("replaced");
		ed->payloadlen = 8;
	});
	// Replaces a payload that is already a replacement. The first one must be freed here, because
	// neither the copy nor the stored message refers to it any longer.
	add(global(), CORV_EVENT_MESSAGE_OUT, 0, [](void *data) {
		auto *ed = static_cast<struct corvelane_event_message *>(data);
		ed->payload = corvelane_strdup("again");
		ed->payloadlen = 5;
		ed->qos = 3; /* out of range: ignored */
	});
	// The refusal discards its own topic only. The payload adopted from the callback before it
	// stays in the copy.
	add(global(), CORV_EVENT_MESSAGE_OUT, CORV_ERR_ACL_DENIED, set_topic("late"));
	owned_msg stored("t", "orig");
	// A shallow copy: topic and payload are the same pointers that the stored message owns, so the
	// dispatcher must not free them when it swaps in new ones.
	struct base_msg copy = stored.msg;
	EXPECT_EQ(plugin__handle_message_out(&client, &copy), CORV_ERR_ACL_DENIED);
	EXPECT_STREQ(static_cast<char *>(stored.msg.payload), "orig");
	EXPECT_EQ(copy.payloadlen, 5u);
	EXPECT_EQ(memcmp(copy.payload, "again", 5), 0);
	// Compares pointers on purpose: the topic must still be the shared one, not an equal
	// duplicate.
	EXPECT_EQ(copy.topic, stored.msg.topic);
	EXPECT_EQ(copy.qos, 1);
	// Frees the replacement payload and points the copy back at the stored one, which leaves the
	// stored message as the only owner.
	plugin__message_out_free(&copy, &stored.msg);
	EXPECT_EQ(copy.payload, stored.msg.payload);
}

TEST_F(PluginHost, MessageOutQosStaysConsistentWithThePacketId)
{
	owned_msg stored("t", "p");
	// A QoS 0 publish carries no packet id and QoS 1 and 2 need one, so a change may not cross
	// that line: 1 to 2 and 2 to 1 are adopted, while 1 to 0 and 0 to 1 keep the old value. 7 is
	// outside the range and is ignored.
	const struct {
		uint8_t from, to, expected;
	} rows[] = {{1, 2, 2}, {2, 1, 1}, {1, 0, 1}, {0, 1, 0}, {2, 7, 2}};
	for(const auto &row : rows) {
		reset();
		// Copied to a local so that the callback can hold it by value.
		uint8_t to = row.to;
		add(global(), CORV_EVENT_MESSAGE_OUT, 0,
			[to](void *data) { static_cast<struct corvelane_event_message *>(data)->qos = to; });
		struct base_msg copy = stored.msg;
		copy.qos = row.from;
		EXPECT_EQ(plugin__handle_message_out(&client, &copy), 0);
		EXPECT_EQ(copy.qos, row.expected) << int(row.from) << "->" << int(row.to);
	}
}

/* ---- Subscribe ------------------------------------------------------------------------------ */

TEST_F(PluginHost, SubscribeAdoptsFilterAndWritesBackOptions)
{
	add(global(), CORV_EVENT_SUBSCRIBE, 0, [](void *data) {
		auto *ed = static_cast<struct corvelane_event_subscribe *>(data);
		// Assigned without freeing the old filter; the host releases that one when it adopts the
		// new one.
		ed->data.topic_filter = corvelane_strdup("new/filter");
	});
	add(&listener_set, CORV_EVENT_SUBSCRIBE, CORV_ERR_ACL_DENIED, [](void *data) {
		auto *ed = static_cast<struct corvelane_event_subscribe *>(data);
		EXPECT_STREQ(ed->data.topic_filter, "new/filter");
		// Options are written back even though this callback refuses, whereas its filter is thrown
		// away. That is why the test ends with options 2 but with the filter from the first
		// callback.
		ed->data.options = 2;
		ed->data.topic_filter = corvelane_strdup("not/adopted");
	});
	struct corvelane_subscription sub {};
	// On the heap because the dispatcher frees it once a callback supplies another filter.
	sub.topic_filter = corvelane_strdup("old");
	sub.options = 1;
	EXPECT_EQ(plugin__handle_subscribe(&client, &sub), CORV_ERR_ACL_DENIED);
	EXPECT_STREQ(sub.topic_filter, "new/filter");
	EXPECT_EQ(sub.options, 2);
	corvelane_free(sub.topic_filter);
}

/* ---- Tick, disconnect, reload --------------------------------------------------------------- */

TEST_F(PluginHost, TickHonoursTheRequestedDelay)
{
	fake_cb *every = add(global(), CORV_EVENT_TICK, 0);
	// Asks for 2.5 seconds of rest. The second tick follows at once, so this callback is skipped
	// while the one without a delay runs both times.
	fake_cb *delayed = add(&listener_set, CORV_EVENT_TICK, 0, [](void *data) {
		auto *ed = static_cast<struct corvelane_event_tick *>(data);
		ed->delay_s = 2;
		ed->delay_ms = 500;
	});
	plugin__handle_tick();
	plugin__handle_tick();
	EXPECT_EQ(every->calls, 2);
	EXPECT_EQ(delayed->calls, 1);
	auto *node = listener_set.plugin_callbacks.tick;
	ASSERT_NE(node, nullptr);
	time_t now_s;
	long now_ns;
	corvelane_time_ns(&now_s, &now_ns);
	// The next tick must lie more than 2 seconds after a time read once the dispatches are done.
	// With 2500 ms requested that leaves about 500 ms of slack, and it would fail if the
	// millisecond part were lost.
	EXPECT_GT(corvelane_time_cmp(node->next_tick_s, node->next_tick_ns, now_s + 2, now_ns), 0);
}

TEST_F(PluginHost, DisconnectNeedsAClientId)
{
	fake_cb *g = add(global(), CORV_EVENT_DISCONNECT, 0, [](void *data) {
		EXPECT_EQ(static_cast<struct corvelane_event_disconnect *>(data)->reason, 7);
	});
	fake_cb *offline = add(&listener_set, CORV_EVENT_CLIENT_OFFLINE, 0);
	plugin__handle_disconnect(&client, 7);
	plugin__handle_client_offline(&client, 7);
	// Without an id no disconnect event is sent, so the global count stays at 1 after the second
	// call.
	client.id = nullptr;
	plugin__handle_disconnect(&client, 7);
	EXPECT_EQ(g->calls, 1);
	EXPECT_EQ(offline->calls, 1);
}

TEST_F(PluginHost, ReloadStopsAtTheFirstError)
{
	add(global(), CORV_EVENT_RELOAD, 0);
	// The global callback answers 0, so the walk goes on to the listener, whose error becomes the
	// result of the reload.
	add(&listener_set, CORV_EVENT_RELOAD, CORV_ERR_UNKNOWN);
	EXPECT_EQ(plugin__handle_reload(), CORV_ERR_UNKNOWN);
}

/* ---- Persistence events --------------------------------------------------------------------- */

TEST_F(PluginHost, PersistenceMarksKeepEventsBalanced)
{
	std::vector<int> seen;
	// The event number is captured by value because the parameter ends with this call, and the
	// vector by reference because all the fakes append to the same one.
	auto note = [&](int event) { return [&seen, event](void *) { seen.push_back(event); }; };
	for(int ev : {CORV_EVENT_PERSIST_BASE_MSG_ADD, CORV_EVENT_PERSIST_BASE_MSG_DELETE, CORV_EVENT_PERSIST_CLIENT_ADD,
				  CORV_EVENT_PERSIST_CLIENT_DELETE, CORV_EVENT_PERSIST_WILL_DELETE, CORV_EVENT_PERSIST_CLIENT_MSG_ADD}) {
		add(global(), ev, 0, note(ev));
	}
	/* Listener lists are never consulted for persistence events. */
	fake_cb *listener_cb = add(&listener_set, CORV_EVENT_PERSIST_CLIENT_ADD, 0);

	owned_msg m("t", "p");
	plugin_persist__handle_base_msg_delete(&m.msg); /* never announced: nothing */
	// Sets the mark that the later delete depends on. The second add finds it set and stays
	// silent, so the two adds and one delete give one event each.
	plugin_persist__handle_base_msg_add(&m.msg);
	plugin_persist__handle_base_msg_add(&m.msg); /* once only */
	plugin_persist__handle_base_msg_delete(&m.msg);
	EXPECT_EQ(seen, (std::vector<int>{CORV_EVENT_PERSIST_BASE_MSG_ADD, CORV_EVENT_PERSIST_BASE_MSG_DELETE}));

	seen.clear();
	// A session that outlives the connection is worth persisting; with 0 the client would end at
	// the disconnect.
	client.session_expiry_interval = 60;
	plugin_persist__handle_client_add(&client);
	plugin_persist__handle_client_add(&client);
	EXPECT_TRUE(client.is_persisted);
	// Only the will is dropped while the expiry is 60. The client keeps its mark, so its own
	// delete event is still due and comes further down.
	plugin_persist__handle_client_delete(&client); /* session outlives the disconnect */
	EXPECT_EQ(seen, (std::vector<int>{CORV_EVENT_PERSIST_CLIENT_ADD, CORV_EVENT_PERSIST_WILL_DELETE}));
	EXPECT_EQ(listener_cb->calls, 0);

	seen.clear();
	struct client_msg cmsg {};
	cmsg.base_msg = &m.msg;
	cmsg.qos = 0;
	// Leaves no trace, because QoS 0 messages are skipped until persist_qos0 is set. The one entry
	// expected below is from the second call.
	plugin_persist__handle_client_msg_add(&client, &cmsg);
	config.persist_qos0 = true;
	plugin_persist__handle_client_msg_add(&client, &cmsg);
	EXPECT_EQ(seen, (std::vector<int>{CORV_EVENT_PERSIST_CLIENT_MSG_ADD}));

	seen.clear();
	// Now the session ends with the connection: the will goes first, then the client, and the mark
	// is cleared so that a later add would be announced again.
	client.session_expiry_interval = 0;
	plugin_persist__handle_client_delete(&client);
	EXPECT_EQ(seen, (std::vector<int>{CORV_EVENT_PERSIST_WILL_DELETE, CORV_EVENT_PERSIST_CLIENT_DELETE}));
	EXPECT_FALSE(client.is_persisted);

	seen.clear();
	db.shutdown = true;
	// Cleared by hand so that the shutdown flag is the only thing left that can hold the add event
	// back.
	m.msg.announced = false;
	plugin_persist__handle_base_msg_add(&m.msg);
	plugin_persist__handle_client_add(&client);
	EXPECT_TRUE(seen.empty());
	EXPECT_FALSE(m.msg.announced);
	client.is_persisted = false;
}

/* ---- Broker API without a running broker ---------------------------------------------------- */

TEST_F(PluginHost, PublishArgumentChecksLeaveThePayloadWithTheCaller)
{
	void *payload = corvelane_strdup("x");
	// Each call has one bad argument: QoS 3, no topic, a negative length, a length without a
	// payload, a wildcard in the topic, and a byte that cannot occur in UTF-8. None of them may
	// free the payload, or the single free below would be a second one.
	EXPECT_EQ(corvelane_broker_publish(nullptr, "t", 1, payload, 3, false, nullptr), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_broker_publish(nullptr, nullptr, 1, payload, 0, false, nullptr), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_broker_publish(nullptr, "t", -1, payload, 0, false, nullptr), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_broker_publish(nullptr, "t", 1, nullptr, 0, false, nullptr), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_broker_publish(nullptr, "a/+", 1, payload, 0, false, nullptr), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_broker_publish(nullptr, "bad\xff", 1, payload, 0, false, nullptr), CORV_ERR_INVAL);
	corvelane_free(payload);

	EXPECT_EQ(corvelane_broker_publish_copy("c1", "t/1", 3, "abc", 1, true, nullptr), 0);
	// No client id and no payload are fine as long as the length is 0; a null payload with length
	// 1 was refused above.
	EXPECT_EQ(corvelane_broker_publish_copy(nullptr, "t/2", 0, nullptr, 0, false, nullptr), 0);
	// Publishing only queues here, and the entries must keep the order of the calls: t/1 before
	// t/2.
	auto *q = static_cast<struct plugin_publish_entry *>(db.plugin_publish_queue);
	ASSERT_NE(q, nullptr);
	EXPECT_STREQ(q->topic, "t/1");
	EXPECT_STREQ(q->clientid, "c1");
	ASSERT_NE(q->next, nullptr);
	EXPECT_STREQ(q->next->topic, "t/2");
	// Nothing drains the queue in this test, and db outlives it, so the entries would leak into
	// the tests that follow.
	plugin__free_publish_queue();
	EXPECT_EQ(db.plugin_publish_queue, nullptr);
}

TEST_F(PluginHost, NodeIdAndAccessorsOfNoClient)
{
	// The node id fills the top 10 bits of a 64-bit value: 1023 is the largest that fits, and the
	// shift by 54 leaves the lower 54 bits free. 1024 would need an eleventh bit.
	EXPECT_EQ(corvelane_broker_node_id_set(1023), 0);
	EXPECT_EQ(db.node_id_shifted, 1023ULL << 54);
	EXPECT_EQ(corvelane_broker_node_id_set(1024), CORV_ERR_INVAL);
	// Puts the shared db back to 0, so that other tests do not see the node id used here.
	EXPECT_EQ(corvelane_broker_node_id_set(0), 0);
	db.last_db_id = 0;

	EXPECT_EQ(corvelane_client_keepalive(nullptr), -1);
	EXPECT_TRUE(corvelane_client_clean_session(nullptr));
	EXPECT_EQ(corvelane_client_protocol_version(nullptr), 0);
	client.protocol = 3;
	EXPECT_EQ(corvelane_client_protocol_version(&client), 3);
	// A number that is not a known protocol is reported as 0, the same answer a null client gets.
	client.protocol = 9;
	EXPECT_EQ(corvelane_client_protocol_version(&client), 0);
	EXPECT_EQ(corvelane_client_port(&client), 1883);
	EXPECT_EQ(corvelane_client(""), nullptr);

	auto *id = make_id(global());
	// The name is required and the version optional; a missing version is stored as null.
	EXPECT_EQ(corvelane_plugin_set_info(id, nullptr, "1"), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_plugin_set_info(id, "p", nullptr), 0);
	EXPECT_STREQ(id->plugin_name, "p");
	EXPECT_EQ(id->plugin_version, nullptr);
	// TearDown frees only the option array and the identifier, so the duplicated name has to be
	// released here.
	corvelane_free(id->plugin_name);
}

TEST_F(PluginHost, OldInterfacePreCheck)
{
	struct corvelane_plugin_identifier id {};
	// Which requests are settled with 0 depends on the interface version: version 3 does it for
	// unsubscribe and defers subscribe, while version 2 does it for subscribe as well and defers
	// write.
	id.version = 3;
	EXPECT_EQ(acl__pre_check(&id, &client, CORV_ACL_UNSUBSCRIBE), 0);
	EXPECT_EQ(acl__pre_check(&id, &client, CORV_ACL_SUBSCRIBE), CORV_ERR_PLUGIN_DEFER);
	id.version = 2;
	EXPECT_EQ(acl__pre_check(&id, &client, CORV_ACL_SUBSCRIBE), 0);
	EXPECT_EQ(acl__pre_check(&id, &client, CORV_ACL_WRITE), CORV_ERR_PLUGIN_DEFER);
	// With this set, an id or username holding a topic separator or wildcard is denied, because in
	// an access pattern it could match more than one level. Here "a/b" trips on the id and "u+" on
	// the username.
	id.deny_wildcard_identities = true;
	char dangerous[] = "a/b";
	client.id = dangerous;
	EXPECT_EQ(acl__pre_check(&id, &client, CORV_ACL_UNSUBSCRIBE), CORV_ERR_ACL_DENIED);
	// Back to a plain id, so that the next denial can only come from the username.
	client.id = client_id;
	char user[] = "u+";
	client.username = user;
	EXPECT_EQ(acl__pre_check(&id, &client, CORV_ACL_READ), CORV_ERR_ACL_DENIED);
	client.username = nullptr;
}

} // namespace
