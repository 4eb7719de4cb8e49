// The administration commands: the error texts of each refusal, what a command changes, what it
// leaves unchanged when refused, and whom it kicks.
#include "dynsec_test.h"

using namespace dynsec_test;

namespace {

// Sends administration commands as JSON and compares the error text, the resulting state, the log
// and the kicks. SetUp gives each test two roles, one group and one client, created through the
// same command path. Because a refused command must leave change_index alone, that counter serves
// as the sign that something was changed. Kicks are only queued by a command; they reach the kicks
// vector when zirozu_kicklist__kick runs, so tests that look at them have to call it first.
class Commands : public StateFixture {
protected:
	void SetUp() override
	{
		// The base SetUp has to run first because it creates the state and the admin connection
		// that error_of() uses.
		StateFixture::SetUp();
		ASSERT_EQ(error_of(R"({"command":"createRole","rolename":"r1"})"), "");
		ASSERT_EQ(error_of(R"({"command":"createRole","rolename":"r2"})"), "");
		ASSERT_EQ(error_of(R"({"command":"createGroup","groupname":"g1"})"), "");
		ASSERT_EQ(error_of(R"({"command":"createClient","username":"u1","password":"p"})"), "");
		// Leaves each test with only the kicks it causes itself.
		kicks.clear();
	}

	// Goes up with each successful change: the four creations in SetUp leave it at 4, as the
	// getDetails test shows.
	int64_t change_index() const { return state->change_index; }
};

// One command and the exact error text expected in its response.
struct error_case {
	const char *json;
	const char *error;
};

// The cases share one state, which works because a refused command leaves it as it was. Creations
// that are meant to fail use the unused name "n", so a leftover entry can be found at the end.
TEST_F(Commands, RefusalsGiveTheirTexts)
{
	const error_case cases[] = {
		{R"({"command":"noSuchCommand"})", "Unknown command"},
		// Clients.
		{R"({"command":"createClient"})", "Invalid/missing username"},
		{R"({"command":"createClient","username":5})", "Invalid/missing username"},
		{R"({"command":"createClient","username":""})", "Empty username"},
		{R"({"command":"createClient","username":"\u0001"})", "Username contains a control character"},
		{R"({"command":"createClient","username":"n","password":1})", "Invalid/missing password"},
		{R"({"command":"createClient","username":"n","clientid":[]})", "Invalid/missing client id"},
		{R"({"command":"createClient","username":"n","textname":{}})", "Invalid/missing textname"},
		{R"({"command":"createClient","username":"n","textdescription":true})", "Invalid/missing textdescription"},
		{R"({"command":"createClient","username":"u1"})", "Client already exists"},
		{R"({"command":"createClient","username":"n","roles":[{"rolename":"nope"}]})", "Role not found"},
		{R"({"command":"createClient","username":"n","roles":{}})", "'roles' not an array or missing/invalid rolename"},
		{R"({"command":"createClient","username":"n","groups":[{"groupname":"nope"}]})", "Group not found"},
		{R"({"command":"deleteClient","username":"nope"})", "Client not found"},
		{R"({"command":"disableClient"})", "Invalid/missing username"},
		{R"({"command":"enableClient","username":"nope"})", "Client not found"},
		{R"({"command":"setClientId","username":"u1","clientid":3})", "Invalid/missing client ID"},
		{R"({"command":"setClientId","username":"nope","clientid":"c"})", "Client not found"},
		{R"({"command":"setClientPassword","username":"u1"})", "Invalid/missing password"},
		{R"({"command":"setClientPassword","username":"u1","password":""})", "Empty password is not allowed"},
		{R"({"command":"setClientPassword","username":"nope","password":"x"})", "Client not found"},
		{R"({"command":"modifyClient","username":"nope"})", "Client not found"},
		{R"({"command":"modifyClient","username":"u1","roles":[{"rolename":"nope"}]})", "Role not found"},
		{R"({"command":"modifyClient","username":"u1","roles":[{}]})", "'roles' not an array or missing/invalid rolename"},
		{R"({"command":"modifyClient","username":"u1","groups":[{"groupname":1}]})",
		 "'groups' contains an object with an invalid 'groupname'"},
		{R"({"command":"modifyClient","username":"u1","groups":[{"groupname":"nope"}]})",
		 "'groups' contains an object with a 'groupname' that does not exist"},
		{R"({"command":"getClient","username":"nope"})", "Client not found"},
		{R"({"command":"addClientRole","username":"u1"})", "Invalid/missing rolename"},
		{R"({"command":"addClientRole","username":"nope","rolename":"r1"})", "Client not found"},
		{R"({"command":"addClientRole","username":"u1","rolename":"nope"})", "Role not found"},
		{R"({"command":"removeClientRole","username":"u1","rolename":"nope"})", "Role not found"},
		// Groups.
		{R"({"command":"createGroup"})", "Invalid/missing groupname"},
		{R"({"command":"createGroup","groupname":""})", "Empty groupname"},
		{R"({"command":"createGroup","groupname":"g1"})", "Group already exists"},
		{R"({"command":"createGroup","groupname":"n","textname":1})", "Invalid/missing textname"},
		{R"({"command":"createGroup","groupname":"n","roles":[{"rolename":"nope"}]})", "Role not found"},
		{R"({"command":"createGroup","groupname":"n","roles":5})", "'roles' not an array or missing/invalid rolename"},
		{R"({"command":"createGroup","groupname":"n","roles":[{}]})", "'roles' not an array or missing/invalid rolename"},
		{R"({"command":"deleteGroup","groupname":"nope"})", "Group not found"},
		{R"({"command":"addGroupClient","groupname":"g1"})", "Invalid/missing username"},
		{R"({"command":"addGroupClient","username":"u1"})", "Invalid/missing groupname"},
		{R"({"command":"addGroupClient","username":"nope","groupname":"g1"})", "Client not found"},
		{R"({"command":"addGroupClient","username":"u1","groupname":"nope"})", "Group not found"},
		{R"({"command":"removeGroupClient","username":"u1","groupname":"nope"})", "Group not found"},
		{R"({"command":"addGroupRole","groupname":"nope","rolename":"r1"})", "Group not found"},
		{R"({"command":"addGroupRole","groupname":"g1","rolename":"nope"})", "Role not found"},
		{R"({"command":"removeGroupRole","groupname":"g1"})", "Invalid/missing rolename"},
		{R"({"command":"modifyGroup","groupname":"nope"})", "Group not found"},
		{R"({"command":"modifyGroup","groupname":"g1","clients":[{"username":false}]})",
		 "'clients' contains an object with an invalid 'username'"},
		{R"({"command":"modifyGroup","groupname":"g1","clients":[{"username":"nope"}]})",
		 "'clients' contains an object with a 'username' that does not exist"},
		{R"({"command":"getGroup","groupname":"nope"})", "Group not found"},
		{R"({"command":"setAnonymousGroup","groupname":"nope"})", "Group not found"},
		// Roles.
		{R"({"command":"createRole"})", "Invalid/missing rolename"},
		{R"({"command":"createRole","rolename":""})", "Empty rolename"},
		{R"({"command":"createRole","rolename":"r1"})", "Role already exists"},
		{R"({"command":"createRole","rolename":"n","allowwildcardsubs":"yes"})", "Invalid allowwildcardsubs"},
		{R"({"command":"deleteRole","rolename":"nope"})", "Role not found"},
		{R"({"command":"addRoleACL","rolename":"nope","acltype":"subscribePattern","topic":"a"})", "Role not found"},
		{R"({"command":"addRoleACL","rolename":"r1","topic":"a"})", "Invalid/missing acltype"},
		{R"({"command":"addRoleACL","rolename":"r1","acltype":"publish","topic":"a"})", "Unknown acltype"},
		{R"({"command":"addRoleACL","rolename":"r1","acltype":"subscribePattern"})", "Invalid/missing topic"},
		{R"({"command":"addRoleACL","rolename":"r1","acltype":"subscribePattern","topic":"\u0001"})",
		 "Topic contains a control character"},
		{R"({"command":"addRoleACL","rolename":"r1","acltype":"subscribePattern","topic":"a/#/b"})", "Invalid ACL topic"},
		{R"({"command":"removeRoleACL","rolename":"r1","acltype":"subscribePattern","topic":"a"})", "ACL not found"},
		{R"({"command":"modifyRole","rolename":"nope"})", "Role does not exist"},
		{R"({"command":"getRole","rolename":"nope"})", "Role not found"},
		// Default access.
		{R"({"command":"setDefaultACLAccess"})", "Missing/invalid actions array"},
		{R"({"command":"setDefaultACLAccess","acls":{}})", "Missing/invalid actions array"},
	};
	for(const auto &c : cases) {
		// Read again for each case, so a command that wrongly saves is reported under its own
		// JSON.
		int64_t before = change_index();
		EXPECT_EQ(error_of(c.json), c.error) << c.json;
		EXPECT_EQ(change_index(), before) << "refused command saved: " << c.json;
	}
	// Nothing was created by the refused commands.
	EXPECT_EQ(zirozu_clients__find(state, "n"), nullptr);
	// "n" was also tried as a group and a role name, so each table is searched for it.
	EXPECT_EQ(zirozu_groups__find(state, "n"), nullptr);
	EXPECT_EQ(zirozu_roles__find(state, "n"), nullptr);
}

TEST_F(Commands, ResponseCarriesNameAndCorrelationData)
{
	cJSON *j_command = cJSON_Parse(R"({"command":"getDetails"})");
	cJSON *j_responses = cJSON_CreateArray();
	// Built by hand because run() passes no correlation data. The members are filled by position:
	// client, response array, command, correlation data, command name.
	control_command cmd{&admin, j_responses, j_command, "corr-1", "getDetails"};
	zirozu__handle_command(&cmd, state);
	char *text = cJSON_PrintUnformatted(j_responses);
	// The comparison is on the printed text, so the order of the members counts too.
	EXPECT_STREQ(text, R"([{"command":"getDetails","data":{"clientCount":1,"groupCount":1,"roleCount":2,)"
					   R"("changeIndex":4},"correlationData":"corr-1"}])");
	// The printed text is a separate allocation and is released with cJSON_free, not with the
	// tree.
	cJSON_free(text);
	cJSON_Delete(j_responses);
	cJSON_Delete(j_command);
}

// A lookup of an unknown name is a normal answer, not a failure of the handler (in particular not
// out of memory).
TEST_F(Commands, GetOfUnknownNameIsNotAFailure)
{
	struct get_case {
		const char *json;
		// The handlers are called directly because their return code is what is tested, and run()
		// does not pass one on.
		int (*handler)(zirozu_plugin_state *, control_command *);
		const char *error;
	};
	const get_case cases[] = {
		{R"({"command":"getClient","username":"nope"})", zirozu_clients__process_get, "Client not found"},
		{R"({"command":"getGroup","groupname":"nope"})", zirozu_groups__process_get, "Group not found"},
		{R"({"command":"getRole","rolename":"nope"})", zirozu_roles__process_get, "Role not found"},
	};
	for(const auto &c : cases) {
		cJSON *j_command = cJSON_Parse(c.json);
		cJSON *j_responses = cJSON_CreateArray();
		control_command cmd{&admin, j_responses, j_command, nullptr,
							cJSON_GetObjectItem(j_command, "command")->valuestring};
		// The handler reports success while the "error" member of the response carries the
		// refusal.
		EXPECT_EQ(c.handler(state, &cmd), CORV_ERR_SUCCESS) << c.json;
		cJSON *error = cJSON_GetObjectItem(cJSON_GetArrayItem(j_responses, 0), "error");
		// The type is checked first, so a missing "error" fails the test instead of dereferencing
		// null.
		EXPECT_TRUE(cJSON_IsString(error) && std::string(error->valuestring) == c.error) << c.json;
		cJSON_Delete(j_responses);
		cJSON_Delete(j_command);
	}
}

TEST_F(Commands, CreateClientWithUnknownGroupLeavesNoTrace)
{
	// The role and the first group are valid and only the second group is unknown, so anything
	// attached before the failure would still show up in r1 or g1.
	EXPECT_EQ(error_of(R"({"command":"createClient","username":"n","roles":[{"rolename":"r1"}],
		"groups":[{"groupname":"g1"},{"groupname":"nope"}]})"),
			  "Group not found");
	EXPECT_EQ(zirozu_clients__find(state, "n"), nullptr);
	// Membership is recorded on the group's and the role's side too, so a missing client entry
	// alone would not prove a clean refusal.
	EXPECT_EQ(zirozu_groups__find(state, "g1")->clientlist, nullptr);
	EXPECT_EQ(zirozu_roles__find(state, "r1")->clientlist, nullptr);
}

TEST_F(Commands, PasswordsEmptyOnCreateAndModify)
{
	ASSERT_EQ(error_of(R"({"command":"createClient","username":"e","password":""})"), "");
	// The pointer is used across the following commands, which change the client's entry in place.
	zirozu_client_entry *e = zirozu_clients__find(state, "e");
	// corvelane_pw_verify returns 0 on a match. An empty password given at creation is really set,
	// so "" verifies.
	EXPECT_EQ(corvelane_pw_verify(e->pw, ""), 0);
	ASSERT_EQ(error_of(R"({"command":"setClientPassword","username":"e","password":"new"})"), "");
	EXPECT_EQ(corvelane_pw_verify(e->pw, "new"), 0);
	ASSERT_EQ(error_of(R"({"command":"modifyClient","username":"e","password":""})"), "");
	// modifyClient accepts an empty password but ignores it, so "new" still matches.
	// setClientPassword refuses one with an error instead.
	EXPECT_EQ(corvelane_pw_verify(e->pw, "new"), 0);
	ASSERT_EQ(error_of(R"({"command":"modifyClient","username":"e","password":"newer"})"), "");
	EXPECT_EQ(corvelane_pw_verify(e->pw, "newer"), 0);
	// Passwords never reach the log.
	for(const auto &line : logs) {
		EXPECT_EQ(line.find("newer"), std::string::npos) << line;
	}
	EXPECT_TRUE(logged("createClient | username=e | password=*****"));
	// The mask does not follow the password's length: the three characters of "new" are logged as
	// six stars. The prefix holds the id and username of the fixture's admin connection.
	EXPECT_TRUE(logged("zirozu: admin-id/admin | setClientPassword | username=e | password=******"));
}

TEST_F(Commands, ListingPagesByCountAndOffset)
{
	// Together with u1 from SetUp this gives five clients, u1 to u5, which are listed in that
	// order.
	for(const char *name : {"u2", "u3", "u4", "u5"}) {
		ASSERT_EQ(error_of(std::string(R"({"command":"createClient","username":")") + name + "\"}"), "");
	}
	// An offset of 3 skips u1 to u3 and a count of 2 takes the rest. A count of 0 gives an empty
	// page, -1 means no limit, a count of the wrong type is treated as absent, and an offset past
	// the end gives an empty list.
	const struct {
		const char *options;
		const char *clients;
	} cases[] = {
		{R"("count":2,"offset":3)", R"(["u4","u5"])"},
		{R"("count":0)", R"([])"},
		{R"("offset":10)", R"([])"},
		{R"("count":-1,"offset":1)", R"(["u2","u3","u4","u5"])"},
		{R"("count":"x")", R"(["u1","u2","u3","u4","u5"])"},
	};
	for(const auto &c : cases) {
		cJSON *r = run(std::string(R"({"command":"listClients",)") + c.options + "}");
		cJSON *data = cJSON_GetObjectItem(r, "data");
		// totalCount is the number of clients that exist, not the size of the page, so it stays 5
		// even when the list is empty.
		EXPECT_EQ(cJSON_GetObjectItem(data, "totalCount")->valueint, 5) << c.options;
		char *text = cJSON_PrintUnformatted(cJSON_GetObjectItem(data, "clients"));
		EXPECT_STREQ(text, c.clients) << c.options;
		cJSON_free(text);
	}
}

TEST_F(Commands, VerboseRecordsAndConnections)
{
	corvelane c1 = make_connection("one", "u1", "10.0.0.1");
	corvelane c2 = make_connection("two", "u1", "10.0.0.2");
	// Belongs to another username and must not appear among u1's connections.
	corvelane other = make_connection("three", "u9", "10.0.0.3");
	// The list holds addresses of local variables, which have to stay in scope while commands look
	// connections up.
	connections = {&c1, &c2, &other};
	// The priority of a client's role is stored as given, here -200000. Priorities set through a
	// group are limited to 100000 either way, as the group rules test shows.
	ASSERT_EQ(error_of(R"({"command":"addClientRole","username":"u1","rolename":"r1","priority":-200000})"), "");
	ASSERT_EQ(error_of(R"({"command":"addGroupClient","username":"u1","groupname":"g1","priority":4})"), "");
	cJSON *r = run(R"({"command":"getClient","username":"u1"})");
	char *text = cJSON_PrintUnformatted(cJSON_GetObjectItem(r, "data"));
	EXPECT_STREQ(text, R"({"client":{"username":"u1","roles":[{"rolename":"r1","priority":-200000}],)"
					   R"("groups":[{"groupname":"g1","priority":4}],)"
					   R"("connections":[{"address":"10.0.0.1"},{"address":"10.0.0.2"}]}})");
	cJSON_free(text);

	// With a client id only that connection counts.
	ASSERT_EQ(error_of(R"({"command":"setClientId","username":"u1","clientid":"two"})"), "");
	r = run(R"({"command":"getClient","username":"u1"})");
	cJSON *conns = cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(r, "data"), "client"), "connections");
	// Fatal on purpose: the next line reads element 0 and needs it to exist.
	ASSERT_EQ(cJSON_GetArraySize(conns), 1);
	EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(conns, 0), "address")->valuestring, "10.0.0.2");

	r = run(R"({"command":"getGroup","groupname":"g1"})");
	text = cJSON_PrintUnformatted(cJSON_GetObjectItem(r, "data"));
	// The group's record names its members without their priority, although u1 was added with 4.
	// The priority appears in the client's record.
	EXPECT_STREQ(text, R"({"group":{"groupname":"g1","clients":[{"username":"u1"}],"roles":[]}})");
	cJSON_free(text);

	r = run(R"({"command":"listRoles","verbose":true,"count":1})");
	text = cJSON_PrintUnformatted(cJSON_GetObjectItem(r, "data"));
	// The count of 1 leaves r2 off the page while totalCount still says 2. With verbose set, the
	// entries are full objects instead of bare names.
	EXPECT_STREQ(text, R"({"totalCount":2,"roles":[{"rolename":"r1","allowwildcardsubs":true,"acls":[]}]})");
	cJSON_free(text);
}

TEST_F(Commands, KicksFollowRightsChanges)
{
	// Arranges several ways to be affected by r1: u1 holds it directly, while u2 and connections
	// without a username get it through g1.
	ASSERT_EQ(error_of(R"({"command":"createClient","username":"u2"})"), "");
	ASSERT_EQ(error_of(R"({"command":"addGroupClient","username":"u2","groupname":"g1"})"), "");
	ASSERT_EQ(error_of(R"({"command":"setAnonymousGroup","groupname":"g1"})"), "");
	ASSERT_EQ(error_of(R"({"command":"addGroupRole","groupname":"g1","rolename":"r1"})"), "");
	ASSERT_EQ(error_of(R"({"command":"addClientRole","username":"u1","rolename":"r1"})"), "");
	// Flushes what the preparation queued, so the first case starts from an empty kick list.
	zirozu_kicklist__kick(state);
	kicks.clear();

	const struct {
		const char *json;
		std::vector<std::string> kicked;
	} cases[] = {
		{R"({"command":"enableClient","username":"u1"})", {}},
		{R"({"command":"disableClient","username":"u1"})", {"u1"}},
		{R"({"command":"getClient","username":"u1"})", {}},
		{R"({"command":"modifyRole","rolename":"r1","textname":"x"})", {}},
		{R"({"command":"modifyRole","rolename":"r1","allowwildcardsubs":true})", {}},
		{R"({"command":"modifyRole","rolename":"r1","allowwildcardsubs":false})", {"u1", "<none>", "u2"}},
		{R"({"command":"addRoleACL","rolename":"r1","acltype":"SUBSCRIBEPATTERN","topic":"a/#"})", {"u1", "<none>", "u2"}},
		{R"({"command":"addGroupClient","username":"nope","groupname":"g1"})", {"nope"}},
		{R"({"command":"addGroupClient","username":"u2","groupname":"g1"})", {"u2"}},
		{R"({"command":"removeGroupClient","username":"u1","groupname":"g1"})", {"u1"}},
		// No member any more: still a success, and still a kick.
		{R"({"command":"removeGroupClient","username":"u1","groupname":"g1"})", {"u1"}},
		{R"({"command":"deleteClient","username":"nope"})", {}},
		{R"({"command":"setDefaultACLAccess","acls":[{"acltype":"subscribe","allow":true}]})", {}},
		{R"({"command":"modifyGroup","groupname":"g1","clients":[]})", {"<none>", "u2", "<none>"}},
		{R"({"command":"deleteRole","rolename":"r1"})", {"u1", "<none>"}},
	};
	for(const auto &c : cases) {
		run(c.json);
		// The command only queues; this call carries the kicks out and must leave the queue empty,
		// which is checked below.
		zirozu_kicklist__kick(state);
		EXPECT_EQ(kicks, c.kicked) << c.json;
		EXPECT_EQ(state->kicklist, nullptr);
		kicks.clear();
	}
	// The ACL type is accepted in any letter case here and logged as it was sent. Priority and
	// allow were left out of the command and show their defaults, 0 and false.
	EXPECT_TRUE(logged("addRoleACL | rolename=r1 | acltype=SUBSCRIBEPATTERN | topic=a/# | priority=0 | allow=false"));
	// The setDefaultACLAccess case changed this flag even though it kicked nobody.
	EXPECT_TRUE(state->default_access.subscribe);
}

TEST_F(Commands, ModifyClientRefusedChangesNothing)
{
	// Gives u1 a text name, a role and a group, so that the refused command has something to
	// overwrite.
	ASSERT_EQ(error_of(R"({"command":"modifyClient","username":"u1","textname":"t","roles":[{"rolename":"r1"}],
		"groups":[{"groupname":"g1"}]})"),
			  "");
	int64_t before = change_index();
	// Text name, client id and role are each acceptable and only the group is unknown. Unless
	// everything is checked before the first change, one of the earlier members would already have
	// been applied.
	EXPECT_EQ(error_of(R"({"command":"modifyClient","username":"u1","textname":"changed","clientid":"c",
		"roles":[{"rolename":"r2"}],"groups":[{"groupname":"nope"}]})"),
			  "'groups' contains an object with a 'groupname' that does not exist");
	zirozu_client_entry *u = zirozu_clients__find(state, "u1");
	EXPECT_STREQ(u->text_name, "t");
	// The client id "c" from the refused command was not taken over; u1 never had one.
	EXPECT_EQ(u->clientid, nullptr);
	EXPECT_STREQ(u->rolelist->rolename, "r1");
	// HASH_CNT is uthash's count of entries, 0 for a null head. One entry means g1 was neither
	// removed nor duplicated.
	EXPECT_EQ(HASH_CNT(hh, u->grouplist), 1u);
	EXPECT_EQ(change_index(), before);

	// An empty "groups" array leaves every group.
	ASSERT_EQ(error_of(R"({"command":"modifyClient","username":"u1","groups":[]})"), "");
	// Both directions are checked because the client lists its groups and the group lists its
	// clients, and the two must agree.
	EXPECT_EQ(u->grouplist, nullptr);
	EXPECT_EQ(zirozu_groups__find(state, "g1")->clientlist, nullptr);
}

TEST_F(Commands, GroupRulesAnonymousAndPriorities)
{
	ASSERT_EQ(error_of(R"({"command":"setAnonymousGroup","groupname":"g1"})"), "");
	EXPECT_EQ(error_of(R"({"command":"deleteGroup","groupname":"g1"})"), "Deleting the anonymous group is forbidden");
	EXPECT_NE(zirozu_groups__find(state, "g1"), nullptr);
	cJSON *r = run(R"({"command":"getAnonymousGroup"})");
	EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(r, "data"), "group"), "groupname")->valuestring,
				 "g1");

	ASSERT_EQ(error_of(R"({"command":"addGroupRole","groupname":"g1","rolename":"r1","priority":500000})"), "");
	// 500000 is cut to the upper limit of 100000 instead of being refused.
	EXPECT_EQ(zirozu_groups__find(state, "g1")->rolelist->priority, 100000);
	// Adding the role again is an error and does not act as an update of the priority.
	EXPECT_EQ(error_of(R"({"command":"addGroupRole","groupname":"g1","rolename":"r1"})"), "Group is already in this role");
	ASSERT_EQ(error_of(R"({"command":"addGroupClient","username":"u1","groupname":"g1","priority":-500000})"), "");
	// The lower limit mirrors the upper one: -500000 becomes -100000.
	EXPECT_EQ(zirozu_clients__find(state, "u1")->grouplist->priority, -100000);
	EXPECT_EQ(error_of(R"({"command":"addGroupClient","username":"u1","groupname":"g1"})"),
			  "Client is already in this group");

	// A refused modifyGroup changes nothing and still logs.
	logs.clear();
	// The text name is valid and only the role is unknown, so the null text_name below shows that
	// the roles are checked before anything is stored.
	EXPECT_EQ(error_of(R"({"command":"modifyGroup","groupname":"g1","textname":"t","roles":[{"rolename":"nope"}]})"),
			  "Role not found");
	EXPECT_EQ(zirozu_groups__find(state, "g1")->text_name, nullptr);
	EXPECT_TRUE(logged("modifyGroup | groupname=g1"));

	ASSERT_EQ(error_of(R"({"command":"createGroup","groupname":"g2"})"), "");
	ASSERT_EQ(error_of(R"({"command":"deleteGroup","groupname":"g2"})"), "");
	EXPECT_EQ(zirozu_groups__find(state, "g2"), nullptr);
	// Deleting another group must not disturb which group is the anonymous one.
	r = run(R"({"command":"getAnonymousGroup"})");
	EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(r, "data"), "group"), "groupname")->valuestring,
				 "g1");
}

TEST_F(Commands, RoleAclsAndModify)
{
	ASSERT_EQ(error_of(R"({"command":"addRoleACL","rolename":"r1","acltype":"publishClientSend","topic":"t","allow":true})"),
			  "");
	// The same type and topic collide even though "allow" differs, so an existing ACL is not
	// overwritten by adding it again.
	EXPECT_EQ(error_of(R"({"command":"addRoleACL","rolename":"r1","acltype":"publishClientSend","topic":"t"})"),
			  "ACL with this topic already exists");
	// Topics have to be unique only within one ACL type, so "t" can exist for sending and for
	// receiving.
	EXPECT_EQ(error_of(R"({"command":"addRoleACL","rolename":"r1","acltype":"publishClientReceive","topic":"t"})"), "");
	// Removal looks only in the table of the given type, so the "t" entries of other types do not
	// count.
	EXPECT_EQ(error_of(R"({"command":"removeRoleACL","rolename":"r1","acltype":"subscribeLiteral","topic":"t"})"),
			  "ACL not found");
	EXPECT_EQ(error_of(R"({"command":"removeRoleACL","rolename":"r1","acltype":"publishClientReceive","topic":"t"})"),
			  "");
	// createRole does not validate ACL topics.
	ASSERT_EQ(error_of(R"({"command":"createRole","rolename":"r3","allowwildcardsubs":false,
		"acls":[{"acltype":"subscribePattern","topic":"a/#/b"}]})"),
			  "");
	zirozu_role_entry *r3 = zirozu_roles__find(state, "r3");
	EXPECT_FALSE(r3->allow_wildcard_subs);
	// The ACLs are kept in one table per type, indexed by the type constant. addRoleACL refuses
	// the same topic with "Invalid ACL topic".
	EXPECT_NE(r3->acls[ZIROZU_ACL_SUBSCRIBE_PATTERN], nullptr);
	// An "acls" array replaces the existing ACLs, so an empty one removes them. r3 remains usable
	// because the role is changed in place.
	ASSERT_EQ(error_of(R"({"command":"modifyRole","rolename":"r3","acls":[]})"), "");
	EXPECT_EQ(r3->acls[ZIROZU_ACL_SUBSCRIBE_PATTERN], nullptr);
}

} // namespace

namespace {

// Every command with members of every wrong type answers exactly once and leaves a consistent state.
TEST_F(Commands, WrongMemberTypesNeverBreakAnything)
{
	// 32 command names are run once for each of the 10 values below, on one state that is never
	// reset, so later commands also meet whatever earlier ones left behind.
	const char *names[] = {"createClient", "deleteClient", "disableClient", "enableClient", "setClientId",
						   "setClientPassword", "modifyClient", "getClient", "listClients", "addClientRole",
						   "removeClientRole", "createGroup", "deleteGroup", "addGroupClient", "removeGroupClient",
						   "addGroupRole", "removeGroupRole", "modifyGroup", "listGroups", "getGroup",
						   "setAnonymousGroup", "getAnonymousGroup", "createRole", "deleteRole", "addRoleACL",
						   "removeRoleACL", "modifyRole", "getRole", "listRoles", "setDefaultACLAccess",
						   "getDefaultACLAccess", "getDetails"};
	const char *members[] = {"username", "password", "clientid", "textname", "textdescription", "roles",
							 "groups", "clients", "groupname", "rolename", "acltype", "topic", "priority",
							 "allow", "allowwildcardsubs", "acls", "verbose", "count", "offset"};
	// Covers null, numbers far outside the integer range, a boolean, empty and mixed containers,
	// and strings. The last value has the right type for the string members and names the client
	// from SetUp, so it gets past the type checks that stop the others.
	const char *values[] = {"null", "1.5e300", "-1e300", "true", "[]", "{}", "[null,1,\"x\",[],{}]",
							R"([{"rolename":7,"groupname":[],"username":{},"priority":"p","acltype":1,"topic":null}])",
							"\"\"", "\"u1\""};
	for(const char *value : values) {
		std::string body;
		for(const char *member : members) {
			// Each member starts with a comma because the text is appended after the "command"
			// member. Commands therefore also receive members they have no use for.
			body += std::string(",\"") + member + "\":" + value;
		}
		for(const char *name : names) {
			// run() itself checks that exactly one response was added.
			cJSON *r = run(std::string(R"({"command":")") + name + "\"" + body + "}");
			ASSERT_NE(r, nullptr);
			EXPECT_STREQ(cJSON_GetObjectItem(r, "command")->valuestring, name);
			// Carrying out the queued kicks after each command also exercises the kick list with
			// whatever names were accepted.
			zirozu_kicklist__kick(state);
		}
	}
	// Whatever survived still saves and loads back to the same document.
	cJSON *doc = zirozu__config_to_json(state);
	ASSERT_NE(doc, nullptr);
	// The second state gets the same path, but its content comes from the document in memory, not
	// from the file.
	zirozu_plugin_state *again = zirozu__state_new(config_path.c_str(), nullptr);
	ASSERT_EQ(zirozu__config_from_json(again, doc), 0);
	cJSON *doc2 = zirozu__config_to_json(again);
	// Saving, loading and saving again must give an equal document, so a value that is dropped or
	// altered on loading shows up here. The last argument makes the comparison of member names
	// case-sensitive.
	EXPECT_TRUE(cJSON_Compare(doc, doc2, true));
	cJSON_Delete(doc);
	cJSON_Delete(doc2);
	zirozu__state_free(again);
}

} // namespace
