// Reading and writing the configuration file: member names in any case, first occurrence wins,
// dropped references, priority limits, old password fields and the save/load round trip.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "dynsec_test.h"

using namespace dynsec_test;

namespace {

class Config : public StateFixture {
protected:
	int load(const char *json)
	{
		cJSON *tree = cJSON_Parse(json);
		EXPECT_NE(tree, nullptr) << json;
		int rc = zirozu__config_from_json(state, tree);
		cJSON_Delete(tree);
		return rc;
	}

	std::string saved_text()
	{
		cJSON *tree = zirozu__config_to_json(state);
		char *text = cJSON_PrintUnformatted(tree);
		std::string s = text;
		cJSON_free(text);
		cJSON_Delete(tree);
		return s;
	}
};

TEST_F(Config, MemberNamesInAnyCase)
{
	ASSERT_EQ(load(R"({"Roles": [{"RoleName": "r", "TextName": "T", "ACLs": [{"ACLType": "PUBLISHCLIENTSEND",
		"Topic": "t", "Priority": 3, "Allow": true}]}], "CLIENTS": [{"USERNAME": "u"}]})"),
			  0);
	zirozu_role_entry *r = zirozu_roles__find(state, "r");
	ASSERT_NE(r, nullptr);
	EXPECT_STREQ(r->text_name, "T");
	ASSERT_NE(r->acls[ZIROZU_ACL_PUBLISH_CLIENT_SEND], nullptr);
	EXPECT_EQ(r->acls[ZIROZU_ACL_PUBLISH_CLIENT_SEND]->priority, 3);
	EXPECT_NE(zirozu_clients__find(state, "u"), nullptr);
	// Written in the documented case.
	EXPECT_NE(saved_text().find(R"("roles":[{"rolename":"r","textname":"T","allowwildcardsubs":true,"acls":[{"acltype":"publishClientSend","topic":"t","priority":3,"allow":true}]}])"),
			  std::string::npos);
}

TEST_F(Config, SectionsThatAreNoArraysFail)
{
	for(const char *json : {R"({"roles": {}})", R"({"clients": 1})", R"({"groups": "x"})"}) {
		zirozu_plugin_state *fresh = zirozu__state_new("/nonexistent", nullptr);
		cJSON *tree = cJSON_Parse(json);
		EXPECT_EQ(zirozu__config_from_json(fresh, tree), 1) << json;
		cJSON_Delete(tree);
		zirozu__state_free(fresh);
	}
}

TEST_F(Config, FirstOccurrenceWinsAndBadElementsAreSkipped)
{
	ASSERT_EQ(load(R"({"clients": [{"username": "u", "textname": "first"}, {"username": "u", "textname": "second"},
		{"username": ""}, {"username": 5}, 7, {"textname": "no name"}, {"username": "v", "textname": 3}]})"),
			  0);
	EXPECT_EQ(HASH_CNT(hh, state->clients), 2u);
	EXPECT_STREQ(zirozu_clients__find(state, "u")->text_name, "first");
	// A text of the wrong type counts as absent.
	EXPECT_EQ(zirozu_clients__find(state, "v")->text_name, nullptr);
}

TEST_F(Config, ReferencesAndPriorities)
{
	ASSERT_EQ(load(R"({
		"roles": [{"rolename": "r", "acls": [
			{"acltype": "subscribePattern", "topic": "hi", "priority": 200000},
			{"acltype": "subscribePattern", "topic": "lo", "priority": -200000},
			{"acltype": "subscribePattern", "topic": "hi", "priority": 1},
			{"acltype": "nonsense", "topic": "x"}, {"acltype": "subscribePattern", "topic": ""},
			{"acltype": "subscribePattern"}]},
			{"rolename": "s"}],
		"clients": [{"username": "u", "roles": [{"rolename": "r"}, {"rolename": "missing"}, {"rolename": "r", "priority": 4}, "x"]}],
		"groups": [{"groupname": "g", "roles": [{"rolename": "s", "priority": 999999}],
			"clients": [{"username": "u", "priority": -999999}, {"username": "ghost"}]}],
		"anonymousGroup": "g"})"),
			  0);
	zirozu_role_entry *r = zirozu_roles__find(state, "r");
	zirozu_acl *acl = r->acls[ZIROZU_ACL_SUBSCRIBE_PATTERN];
	ASSERT_NE(acl, nullptr);
	EXPECT_STREQ(acl->topic, "hi");
	EXPECT_EQ(acl->priority, 100000);
	EXPECT_FALSE(acl->allow);
	acl = static_cast<zirozu_acl *>(acl->hh.next);
	ASSERT_NE(acl, nullptr);
	EXPECT_EQ(acl->priority, -100000);
	EXPECT_EQ(acl->hh.next, nullptr);
	EXPECT_TRUE(r->allow_wildcard_subs);

	zirozu_client_entry *u = zirozu_clients__find(state, "u");
	ASSERT_EQ(HASH_CNT(hh, u->rolelist), 1u);
	EXPECT_EQ(u->rolelist->priority, -1);
	zirozu_group_entry *g = zirozu_groups__find(state, "g");
	EXPECT_EQ(g->rolelist->priority, 100000);
	ASSERT_EQ(HASH_CNT(hh, g->clientlist), 1u);
	EXPECT_EQ(g->clientlist->priority, -100000);
	EXPECT_EQ(state->anonymous_group, g);

	// A reference without priority is written without one.
	std::string text = saved_text();
	EXPECT_NE(text.find(R"({"username":"u","roles":[{"rolename":"r"}]})"), std::string::npos) << text;
	EXPECT_NE(text.find(R"("anonymousGroup":"g")"), std::string::npos);
}

TEST_F(Config, AnonymousGroupNeedsGroupsSection)
{
	ASSERT_EQ(load(R"({"anonymousGroup": "g"})"), 0);
	EXPECT_EQ(state->anonymous_group, nullptr);
	ASSERT_EQ(load(R"({"groups": [{"groupname": "h"}], "anonymousGroup": "nope"})"), 0);
	EXPECT_EQ(state->anonymous_group, nullptr);
}

TEST_F(Config, TablesAreSortedByName)
{
	ASSERT_EQ(load(R"({"roles": [{"rolename": "b"}, {"rolename": "a"}, {"rolename": "B"}, {"rolename": "c"}]})"), 0);
	std::string order;
	for(auto *r = state->roles; r; r = static_cast<zirozu_role_entry *>(r->hh.next)) {
		order += r->rolename;
	}
	EXPECT_EQ(order, "Babc");
}

TEST_F(Config, PasswordForms)
{
	corvelane_pw *pw = nullptr;
	ASSERT_EQ(corvelane_pw_new(&pw, CORV_PW_DEFAULT), 0);
	ASSERT_EQ(corvelane_pw_hash_encoded(pw, "secret"), 0);
	std::string encoded = corvelane_pw_get_encoded(pw);
	corvelane_pw_cleanup(pw);
	// Pieces of the encoded form "$7$<iterations>$<salt>$<hash>" for the old separate fields.
	size_t p1 = encoded.find('$', 3), p2 = encoded.find('$', p1 + 1);
	std::string iterations = encoded.substr(3, p1 - 3);
	std::string salt = encoded.substr(p1 + 1, p2 - p1 - 1);
	std::string hash = encoded.substr(p2 + 1);

	std::string json = R"({"clients": [
		{"username": "new", "encoded_password": ")" + encoded + R"("},
		{"username": "old", "password": ")" + hash + R"(", "salt": ")" + salt + R"(", "iterations": )" + iterations + R"(},
		{"username": "zero", "password": ")" + hash + R"(", "salt": ")" + salt + R"(", "iterations": 0},
		{"username": "broken", "encoded_password": "$7$garbage"}]})";
	ASSERT_EQ(load(json.c_str()), 0);
	EXPECT_EQ(corvelane_pw_verify(zirozu_clients__find(state, "new")->pw, "secret"), 0);
	EXPECT_EQ(corvelane_pw_verify(zirozu_clients__find(state, "old")->pw, "secret"), 0);
	EXPECT_FALSE(corvelane_pw_is_valid(zirozu_clients__find(state, "zero")->pw));
	EXPECT_FALSE(corvelane_pw_is_valid(zirozu_clients__find(state, "broken")->pw));

	// The converted password is written in the encoded form only; an encoded text that could not
	// be decoded is written back as it was (an administrator can still repair it); an unusable
	// old-form password has no text to keep.
	cJSON *tree = zirozu__config_to_json(state);
	cJSON *j_client;
	cJSON_ArrayForEach(j_client, cJSON_GetObjectItem(tree, "clients"))
	{
		std::string name = cJSON_GetObjectItem(j_client, "username")->valuestring;
		EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(j_client, "salt"), nullptr);
		EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(j_client, "password"), nullptr);
		cJSON *e = cJSON_GetObjectItemCaseSensitive(j_client, "encoded_password");
		if(name == "new" || name == "old") {
			ASSERT_TRUE(cJSON_IsString(e)) << name;
			EXPECT_EQ(std::string(e->valuestring), encoded);
		} else if(name == "broken") {
			ASSERT_TRUE(cJSON_IsString(e)) << name;
			EXPECT_EQ(std::string(e->valuestring), "$7$garbage");
		} else {
			EXPECT_EQ(e, nullptr) << name;
		}
	}
	cJSON_Delete(tree);
}

TEST_F(Config, SavedFileIsOwnerOnlyAndLoadsBack)
{
	ASSERT_EQ(error_of(R"({"command":"createRole","rolename":"r","acls":[{"acltype":"publishClientSend","topic":"a/#","allow":true}]})"), "");
	ASSERT_EQ(error_of(R"({"command":"createClient","username":"u","password":"pw","clientid":"c","textname":"n",
		"textdescription":"d","roles":[{"rolename":"r","priority":2}]})"),
			  "");
	ASSERT_EQ(error_of(R"({"command":"disableClient","username":"u"})"), "");
	ASSERT_EQ(error_of(R"({"command":"createGroup","groupname":"g","roles":[{"rolename":"r"}]})"), "");
	ASSERT_EQ(error_of(R"({"command":"addGroupClient","groupname":"g","username":"u","priority":3})"), "");
	ASSERT_EQ(error_of(R"({"command":"setAnonymousGroup","groupname":"g"})"), "");
	ASSERT_EQ(error_of(R"({"command":"setDefaultACLAccess","acls":[{"acltype":"subscribe","allow":true}]})"), "");

	struct stat st;
	ASSERT_EQ(stat(config_path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	std::string before = saved_text();

	zirozu_plugin_state *again = zirozu__state_new(config_path.c_str(), nullptr);
	ASSERT_EQ(zirozu__config_load(again), 0);
	std::swap(again, state);
	EXPECT_EQ(saved_text(), before);
	std::swap(again, state);
	EXPECT_TRUE(again->default_access.subscribe);
	zirozu_client_entry *u = zirozu_clients__find(again, "u");
	ASSERT_NE(u, nullptr);
	EXPECT_TRUE(u->disabled);
	EXPECT_EQ(corvelane_pw_verify(u->pw, "pw"), 0);
	zirozu__state_free(again);
}

TEST_F(Config, UnreadableFilesFailTheLoad)
{
	const struct {
		const char *content;
	} cases[] = {{""}, {"not json"}, {"[1,2]"}, {R"({"roles": 5})"}};
	for(const auto &c : cases) {
		std::filesystem::remove(config_path);
		{
			std::ofstream out(config_path);
			out << c.content;
		}
		chmod(config_path.c_str(), 0600);
		zirozu_plugin_state *fresh = zirozu__state_new(config_path.c_str(), nullptr);
		EXPECT_NE(zirozu__config_load(fresh), 0) << c.content;
		zirozu__state_free(fresh);
	}
}

} // namespace
