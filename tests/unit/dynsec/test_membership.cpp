// Order of role, group and client lists, and of ACL tables: the ACL check visits them in this order,
// so the order is part of the access rules.
#include "dynsec_test.h"

using namespace dynsec_test;

namespace {

std::vector<std::string> role_order(zirozu_rolelist *list)
{
	std::vector<std::string> names;
	for(auto *r = list; r; r = static_cast<zirozu_rolelist *>(r->hh.next)) {
		names.push_back(r->rolename + std::string(":") + std::to_string(r->priority));
	}
	return names;
}

class Membership : public StateFixture {
protected:
	void SetUp() override
	{
		StateFixture::SetUp();
		for(const char *name : {"a", "b", "c"}) {
			ASSERT_EQ(error_of(std::string(R"({"command":"createRole","rolename":")") + name + "\"}"), "");
		}
		ASSERT_EQ(error_of(R"({"command":"createClient","username":"u"})"), "");
	}
};

TEST_F(Membership, RolesOrderByPriorityThenName)
{
	ASSERT_EQ(error_of(R"({"command":"addClientRole","username":"u","rolename":"b","priority":5})"), "");
	ASSERT_EQ(error_of(R"({"command":"addClientRole","username":"u","rolename":"a","priority":5})"), "");
	ASSERT_EQ(error_of(R"({"command":"addClientRole","username":"u","rolename":"c","priority":10})"), "");
	zirozu_client_entry *u = zirozu_clients__find(state, "u");
	EXPECT_EQ(role_order(u->rolelist), (std::vector<std::string>{"c:10", "a:5", "b:5"}));
	// Both sides of the relation carry the same priority.
	zirozu_role_entry *c = zirozu_roles__find(state, "c");
	ASSERT_NE(c->clientlist, nullptr);
	EXPECT_EQ(c->clientlist->priority, 10);
}

TEST_F(Membership, NoPriorityOrdersAsMinusOneAndIsOmittedFromJson)
{
	ASSERT_EQ(error_of(R"({"command":"addClientRole","username":"u","rolename":"a"})"), "");
	ASSERT_EQ(error_of(R"({"command":"addClientRole","username":"u","rolename":"b","priority":0})"), "");
	zirozu_client_entry *u = zirozu_clients__find(state, "u");
	EXPECT_EQ(role_order(u->rolelist), (std::vector<std::string>{"b:0", "a:-1"}));
	cJSON *j = zirozu_rolelist__all_to_json(u->rolelist);
	char *text = cJSON_PrintUnformatted(j);
	EXPECT_STREQ(text, R"([{"rolename":"b","priority":0},{"rolename":"a"}])");
	cJSON_free(text);
	cJSON_Delete(j);
}

TEST_F(Membership, CommandPrioritiesHaveNoLowerLimitButAnUpperOne)
{
	ASSERT_EQ(error_of(R"({"command":"modifyClient","username":"u","roles":[
		{"rolename":"a","priority":-500000},{"rolename":"b","priority":7},{"rolename":"c","priority":900000}]})"),
			  "");
	zirozu_client_entry *u = zirozu_clients__find(state, "u");
	EXPECT_EQ(role_order(u->rolelist), (std::vector<std::string>{"c:100000", "b:7", "a:-500000"}));
}

TEST_F(Membership, SameRoleTwiceIsRefusedAndKeepsOneEntry)
{
	zirozu_client_entry *u = zirozu_clients__find(state, "u");
	zirozu_role_entry *a = zirozu_roles__find(state, "a");
	EXPECT_EQ(zirozu_rolelist__client_add(u, a, 1), CORV_ERR_SUCCESS);
	EXPECT_EQ(zirozu_rolelist__client_add(u, a, 2), CORV_ERR_ALREADY_EXISTS);
	EXPECT_EQ(HASH_CNT(hh, u->rolelist), 1u);
	EXPECT_EQ(HASH_CNT(hh, a->clientlist), 1u);
	EXPECT_EQ(error_of(R"({"command":"addClientRole","username":"u","rolename":"a"})"), "Internal error");
}

TEST_F(Membership, LoadFromJsonUnknownRoleGivesNotFoundAndEmptyList)
{
	cJSON *cmd = cJSON_Parse(R"({"roles":[{"rolename":"a"},{"rolename":"nope"}]})");
	zirozu_rolelist *list = reinterpret_cast<zirozu_rolelist *>(1);
	EXPECT_EQ(zirozu_rolelist__load_from_json(state, cmd, &list), CORV_ERR_NOT_FOUND);
	EXPECT_EQ(list, nullptr);
	cJSON_Delete(cmd);

	const struct {
		const char *json;
		int rc;
	} cases[] = {
		{R"({})", ZIROZU_ERR_NO_ROLES},
		{R"({"roles":{}})", CORV_ERR_INVAL},
		{R"({"roles":[{"priority":1}]})", CORV_ERR_INVAL},
		{R"({"roles":[3]})", CORV_ERR_INVAL},
		{R"({"ROLES":[{"RoleName":"a"},{"rolename":"a","priority":9}]})", CORV_ERR_SUCCESS},
	};
	for(const auto &c : cases) {
		cmd = cJSON_Parse(c.json);
		list = nullptr;
		EXPECT_EQ(zirozu_rolelist__load_from_json(state, cmd, &list), c.rc) << c.json;
		if(c.rc == CORV_ERR_SUCCESS) {
			// A role named twice keeps its first entry.
			EXPECT_EQ(role_order(list), (std::vector<std::string>{"a:-1"}));
		}
		zirozu_rolelist__cleanup(&list);
		cJSON_Delete(cmd);
	}
}

TEST_F(Membership, ClientJoiningGroupTwiceKeepsOneEntry)
{
	ASSERT_EQ(error_of(R"({"command":"createGroup","groupname":"g"})"), "");
	EXPECT_EQ(zirozu_groups__add_client(state, "u", "g", 3, false), CORV_ERR_SUCCESS);
	EXPECT_EQ(zirozu_groups__add_client(state, "u", "g", 4, false), CORV_ERR_ALREADY_EXISTS);
	zirozu_group_entry *g = zirozu_groups__find(state, "g");
	zirozu_client_entry *u = zirozu_clients__find(state, "u");
	EXPECT_EQ(HASH_CNT(hh, g->clientlist), 1u);
	EXPECT_EQ(HASH_CNT(hh, u->grouplist), 1u);
	EXPECT_EQ(u->grouplist->priority, 3);
	EXPECT_EQ(zirozu_clientlist__add(&g->clientlist, u, 9), CORV_ERR_SUCCESS);
	EXPECT_EQ(HASH_CNT(hh, g->clientlist), 1u);
	EXPECT_EQ(zirozu_groups__add_client(state, "x", "g", 0, false), ZIROZU_ERR_NO_CLIENT);
	EXPECT_EQ(zirozu_groups__add_client(state, "u", "x", 0, false), ZIROZU_ERR_NO_GROUP);
}

TEST_F(Membership, AclTableDescendingPriorityEqualOnesInInsertionOrder)
{
	for(const char *acl : {R"("topic":"first","priority":5)", R"("topic":"top","priority":10)",
						   R"("topic":"second","priority":5)"}) {
		ASSERT_EQ(error_of(std::string(R"({"command":"addRoleACL","rolename":"a","acltype":"publishClientSend",)") + acl
						   + "}"),
				  "");
	}
	std::vector<std::string> topics;
	for(auto *acl = zirozu_roles__find(state, "a")->acls[ZIROZU_ACL_PUBLISH_CLIENT_SEND]; acl;
		acl = static_cast<zirozu_acl *>(acl->hh.next)) {
		topics.push_back(acl->topic);
	}
	EXPECT_EQ(topics, (std::vector<std::string>{"top", "first", "second"}));
}

TEST_F(Membership, DeletingRecordsLeavesNoDanglingMembers)
{
	ASSERT_EQ(error_of(R"({"command":"createGroup","groupname":"g","roles":[{"rolename":"a"}]})"), "");
	ASSERT_EQ(error_of(R"({"command":"addGroupClient","groupname":"g","username":"u"})"), "");
	ASSERT_EQ(error_of(R"({"command":"addClientRole","username":"u","rolename":"a"})"), "");
	ASSERT_EQ(error_of(R"({"command":"deleteRole","rolename":"a"})"), "");
	EXPECT_EQ(zirozu_clients__find(state, "u")->rolelist, nullptr);
	EXPECT_EQ(zirozu_groups__find(state, "g")->rolelist, nullptr);
	ASSERT_EQ(error_of(R"({"command":"deleteClient","username":"u"})"), "");
	EXPECT_EQ(zirozu_groups__find(state, "g")->clientlist, nullptr);
}

} // namespace
