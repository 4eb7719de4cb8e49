// The ACL check: role order, ACL priority, wildcard subscriptions, literal and pattern tables, the
// anonymous group and the default flags.
#include "dynsec_test.h"

using namespace dynsec_test;

namespace {

// Tests access decisions through the plugin's real callback. Each test loads a JSON configuration
// into the fixture's fresh state and then asks about single accesses, each with its own temporary
// connection. Three answers matter: success, denied, and defer, which is the result when neither
// an ACL nor a default flag settles the question. load() has to come before check(), as the
// fixture starts with an unloaded state.
class AclCheck : public StateFixture {
protected:
	void load(const char *json)
	{
		cJSON *tree = cJSON_Parse(json);
		ASSERT_NE(tree, nullptr) << json;
		ASSERT_EQ(zirozu__config_from_json(state, tree), 0);
		// The tree is gone before any check runs, so the checks depend only on what the state took
		// over from it.
		cJSON_Delete(tree);
	}

	int check(const char *username, int access, const char *topic, const char *clientid = "cid")
	{
		// A null username makes a connection without one. The connection exists for this call only
		// and is not added to the broker's list.
		corvelane conn = make_connection(clientid, username);
		corvelane_event_acl_check ed{};
		ed.client = &conn;
		ed.topic = topic;
		ed.access = access;
		return zirozu__acl_check_callback(CORV_EVENT_ACL_CHECK, &ed, state);
	}
};

// Both clients hold the same two roles with opposite priorities, and both ACLs have priority 1, so
// only the role order can explain a different result.
constexpr const char *two_roles = R"({
	"defaultACLAccess": {"publishClientSend": false},
	"roles": [
		{"rolename": "A", "acls": [{"acltype": "publishClientSend", "topic": "a/#", "priority": 1, "allow": false}]},
		{"rolename": "B", "acls": [{"acltype": "publishClientSend", "topic": "a/b", "priority": 1, "allow": true}]}
	],
	"clients": [
		{"username": "high-a", "roles": [{"rolename": "A", "priority": 5}, {"rolename": "B", "priority": 1}]},
		{"username": "high-b", "roles": [{"rolename": "A", "priority": 0}, {"rolename": "B", "priority": 5}]}
	]})";

TEST_F(AclCheck, RolePriorityDecidesBeforeAclPriority)
{
	load(two_roles);
	// Role A (5) is searched before B (1), and its a/# denies a/b before B's exact allow is
	// reached.
	EXPECT_EQ(check("high-a", CORV_ACL_WRITE, "a/b"), CORV_ERR_ACL_DENIED);
	EXPECT_EQ(check("high-b", CORV_ACL_WRITE, "a/b"), CORV_ERR_SUCCESS);
	// B comes first but has no ACL for a/c, so the search moves on to A, where a/# denies.
	EXPECT_EQ(check("high-b", CORV_ACL_WRITE, "a/c"), CORV_ERR_ACL_DENIED);
	// No ACL matches and the default flag is false: deferred.
	EXPECT_EQ(check("high-b", CORV_ACL_WRITE, "z"), CORV_ERR_PLUGIN_DEFER);
}

TEST_F(AclCheck, OwnRolesComeBeforeGroupRolesAndGroupsInOrder)
{
	load(R"({
		"roles": [
			{"rolename": "deny", "acls": [{"acltype": "publishClientReceive", "topic": "#", "allow": false}]},
			{"rolename": "allow", "acls": [{"acltype": "publishClientReceive", "topic": "x/#", "allow": true}]}
		],
		"clients": [{"username": "u", "roles": [{"rolename": "allow"}]}, {"username": "v"}],
		"groups": [
			{"groupname": "g1", "roles": [{"rolename": "deny"}], "clients": [{"username": "u"}, {"username": "v", "priority": 1}]},
			{"groupname": "g2", "roles": [{"rolename": "allow"}], "clients": [{"username": "v", "priority": 2}]}
		]})");
	// The client's own role allows x/1 before the deny on # from g1 is looked at.
	EXPECT_EQ(check("u", CORV_ACL_READ, "x/1"), CORV_ERR_SUCCESS);
	EXPECT_EQ(check("u", CORV_ACL_READ, "y"), CORV_ERR_ACL_DENIED);
	// v is in g2 with the higher priority, so g2's roles come first.
	EXPECT_EQ(check("v", CORV_ACL_READ, "x/1"), CORV_ERR_SUCCESS);
	// g2 only covers x/#, so y falls through to g1 and its deny on #.
	EXPECT_EQ(check("v", CORV_ACL_READ, "y"), CORV_ERR_ACL_DENIED);
}

TEST_F(AclCheck, SubscribeWildcardsLiteralAndPattern)
{
	load(R"({
		"roles": [
			{"rolename": "nowild", "allowwildcardsubs": false,
			 "acls": [{"acltype": "subscribePattern", "topic": "a/#", "allow": true}]},
			{"rolename": "lit", "acls": [{"acltype": "subscribeLiteral", "topic": "a/+", "allow": true},
										 {"acltype": "unsubscribeLiteral", "topic": "u/+", "allow": false},
										 {"acltype": "unsubscribePattern", "topic": "u/#", "allow": true}]}
		],
		"clients": [{"username": "n", "roles": [{"rolename": "nowild"}]},
					{"username": "l", "roles": [{"rolename": "lit"}]}]})");
	// The role's own ACL would allow a/#, but allowwildcardsubs false refuses a filter with a
	// wildcard first. A + counts as well, as the next check shows.
	EXPECT_EQ(check("n", CORV_ACL_SUBSCRIBE, "a/#"), CORV_ERR_ACL_DENIED);
	EXPECT_EQ(check("n", CORV_ACL_SUBSCRIBE, "a/+/c"), CORV_ERR_ACL_DENIED);
	EXPECT_EQ(check("n", CORV_ACL_SUBSCRIBE, "a/b"), CORV_ERR_SUCCESS);
	EXPECT_EQ(check("l", CORV_ACL_SUBSCRIBE, "a/+"), CORV_ERR_SUCCESS);
	// Literal means byte equality: a/b is no literal match of a/+.
	EXPECT_EQ(check("l", CORV_ACL_SUBSCRIBE, "a/b"), CORV_ERR_PLUGIN_DEFER);
	// Unsubscribe: the literal table first, without the wildcard rule.
	EXPECT_EQ(check("l", CORV_ACL_UNSUBSCRIBE, "u/+"), CORV_ERR_ACL_DENIED);
	// u/x is not byte-equal to the literal u/+, so the pattern table is tried next and u/# allows
	// it.
	EXPECT_EQ(check("l", CORV_ACL_UNSUBSCRIBE, "u/x"), CORV_ERR_SUCCESS);
}

TEST_F(AclCheck, UnknownUsernameDefersEvenWithOpenDefaults)
{
	load(R"({"defaultACLAccess": {"publishClientSend": true, "publishClientReceive": true,
			"subscribe": true, "unsubscribe": true}, "clients": [{"username": "known"}]})");
	// A username that is not configured defers before the defaults are consulted, whereas a
	// connection with no username does get them.
	EXPECT_EQ(check("stranger", CORV_ACL_WRITE, "x"), CORV_ERR_PLUGIN_DEFER);
	EXPECT_EQ(check("known", CORV_ACL_WRITE, "x"), CORV_ERR_SUCCESS);
	EXPECT_EQ(check(nullptr, CORV_ACL_WRITE, "x"), CORV_ERR_SUCCESS);
	// The defaults never open the control topics, nor anything starting with "$CONTROL".
	EXPECT_EQ(check(nullptr, CORV_ACL_WRITE, "$CONTROL/dynamic-security/v1"), CORV_ERR_PLUGIN_DEFER);
	EXPECT_EQ(check(nullptr, CORV_ACL_WRITE, "$CONTROLX"), CORV_ERR_PLUGIN_DEFER);
	EXPECT_EQ(check("known", CORV_ACL_SUBSCRIBE, "$CONTROL/#"), CORV_ERR_PLUGIN_DEFER);
	// An access value the plugin does not know.
	EXPECT_EQ(check("known", 16, "x"), CORV_ERR_PLUGIN_DEFER);
	// The access is compared as a whole value, not bit by bit, so two flags combined match no
	// known access.
	EXPECT_EQ(check("known", CORV_ACL_WRITE | CORV_ACL_READ, "x"), CORV_ERR_PLUGIN_DEFER);
}

TEST_F(AclCheck, AnonymousGroupServesOnlyConnectionsWithoutUsername)
{
	load(R"({
		"roles": [{"rolename": "r", "acls": [{"acltype": "publishClientSend", "topic": "pub/#", "allow": true}]}],
		"clients": [{"username": "u"}],
		"groups": [{"groupname": "anon", "roles": [{"rolename": "r"}]}],
		"anonymousGroup": "anon"})");
	EXPECT_EQ(check(nullptr, CORV_ACL_WRITE, "pub/x"), CORV_ERR_SUCCESS);
	// u has no role and does not inherit the anonymous group's, so no ACL matches and the check
	// defers.
	EXPECT_EQ(check("u", CORV_ACL_WRITE, "pub/x"), CORV_ERR_PLUGIN_DEFER);
}

TEST_F(AclCheck, PatternSubstitutions)
{
	load(R"({
		"roles": [{"rolename": "own", "acls": [
			{"acltype": "publishClientSend", "topic": "%u/#", "allow": true},
			{"acltype": "publishClientSend", "topic": "id/%c", "allow": true},
			{"acltype": "subscribePattern", "topic": "%u/#", "allow": true}]}],
		"clients": [{"username": "bob", "roles": [{"rolename": "own"}]},
					{"username": "alice", "roles": [{"rolename": "own"}]}]})");
	EXPECT_EQ(check("bob", CORV_ACL_WRITE, "bob/x"), CORV_ERR_SUCCESS);
	// For bob, %u/# becomes bob/#, which does not cover alice's topics.
	EXPECT_EQ(check("bob", CORV_ACL_WRITE, "alice/x"), CORV_ERR_PLUGIN_DEFER);
	// %c is replaced by the client id, here the helper's default "cid".
	EXPECT_EQ(check("bob", CORV_ACL_WRITE, "id/cid"), CORV_ERR_SUCCESS);
	EXPECT_EQ(check("bob", CORV_ACL_WRITE, "id/other"), CORV_ERR_PLUGIN_DEFER);
	// The requested filter bob/+ is itself matched against the ACL pattern bob/#.
	EXPECT_EQ(check("bob", CORV_ACL_SUBSCRIBE, "bob/+"), CORV_ERR_SUCCESS);
	EXPECT_EQ(check("bob", CORV_ACL_SUBSCRIBE, "alice/+"), CORV_ERR_PLUGIN_DEFER);
}

TEST_F(AclCheck, AclTopicThatCannotBeMatchedDenies)
{
	// Topics from the file are not validated; a misplaced # makes the matcher fail, which denies.
	load(R"({
		"defaultACLAccess": {"publishClientSend": true},
		"roles": [{"rolename": "bad", "acls": [{"acltype": "publishClientSend", "topic": "a/#/b", "allow": true}]}],
		"clients": [{"username": "u", "roles": [{"rolename": "bad"}]}]})");
	// The default would allow publishing, so a plain non-match would have succeeded. The denial
	// shows that a matcher failure ends the check.
	EXPECT_EQ(check("u", CORV_ACL_WRITE, "a/x/b"), CORV_ERR_ACL_DENIED);
}

} // namespace
