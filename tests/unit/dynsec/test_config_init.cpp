// Generating the default configuration: where the admin password comes from, its refusals, the
// generated-password file, and that the result loads.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dynsec_test.h"

using namespace dynsec_test;

namespace {

class ConfigInit : public StateFixture {
protected:
	void SetUp() override
	{
		unsetenv("CORVELANE_ZIROZU_PASSWORD");
		StateFixture::SetUp();
	}
	void TearDown() override
	{
		unsetenv("CORVELANE_ZIROZU_PASSWORD");
		StateFixture::TearDown();
	}

	void use_init_file(const std::string &content)
	{
		std::string path = dir + "/init";
		{
			std::ofstream out(path);
			out << content;
		}
		chmod(path.c_str(), 0600);
		state->password_init_file = corvelane_strdup(path.c_str());
	}

	bool exists(const std::string &path) { return std::filesystem::exists(path); }
};

TEST_F(ConfigInit, EnvironmentPasswordNeedsTwelveCharacters)
{
	setenv("CORVELANE_ZIROZU_PASSWORD", "12345678901", 1);
	EXPECT_NE(zirozu__config_load(state), 0);
	EXPECT_TRUE(logged("CORVELANE_ZIROZU_PASSWORD must be at least 12 characters."));
	EXPECT_FALSE(exists(config_path));

	setenv("CORVELANE_ZIROZU_PASSWORD", "123456789012", 1);
	ASSERT_EQ(zirozu__config_load(state), 0);
	EXPECT_EQ(state->init_mode, 2);
	EXPECT_FALSE(exists(config_path + ".pw"));
	zirozu_client_entry *admin_rec = zirozu_clients__find(state, "admin");
	ASSERT_NE(admin_rec, nullptr);
	EXPECT_EQ(corvelane_pw_verify(admin_rec->pw, "123456789012"), 0);
	EXPECT_EQ(HASH_CNT(hh, state->clients), 1u);
	EXPECT_EQ(HASH_CNT(hh, state->groups), 1u);
	EXPECT_EQ(HASH_CNT(hh, state->roles), 7u);
	ASSERT_NE(state->anonymous_group, nullptr);
	EXPECT_STREQ(state->anonymous_group->groupname, "unauthenticated");
	EXPECT_FALSE(state->default_access.publish_c_send);
	EXPECT_TRUE(state->default_access.publish_c_recv);
	EXPECT_FALSE(state->default_access.subscribe);
	EXPECT_TRUE(state->default_access.unsubscribe);
	struct stat st;
	ASSERT_EQ(stat(config_path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigInit, InitFileFirstLineTrimmed)
{
	use_init_file("from-file-pw \t\nsecond line\n");
	ASSERT_EQ(zirozu__config_load(state), 0);
	EXPECT_EQ(state->init_mode, 1);
	EXPECT_EQ(corvelane_pw_verify(zirozu_clients__find(state, "admin")->pw, "from-file-pw"), 0);
	EXPECT_EQ(zirozu_clients__find(state, "democlient"), nullptr);
	EXPECT_FALSE(exists(config_path + ".pw"));
}

TEST_F(ConfigInit, InitFileRefusals)
{
	const struct {
		const char *content; // NULL: no file
		const char *error;
	} cases[] = {
		{"   \n", "password is empty."},
		{"", "file empty."},
		{nullptr, "file not accessible."},
	};
	for(const auto &c : cases) {
		logs.clear();
		corvelane_free(state->password_init_file);
		state->password_init_file = nullptr;
		if(c.content) {
			std::filesystem::remove(dir + "/init");
			use_init_file(c.content);
		} else {
			state->password_init_file = corvelane_strdup((dir + "/missing").c_str());
		}
		EXPECT_NE(zirozu__config_load(state), 0);
		EXPECT_TRUE(logged(c.error)) << c.error;
		EXPECT_FALSE(exists(config_path)) << c.error;
	}
}

TEST_F(ConfigInit, GeneratedPasswordsGoToOwnerOnlyFile)
{
	ASSERT_EQ(zirozu__config_load(state), 0);
	EXPECT_EQ(state->init_mode, 3);
	std::string pw_path = config_path + ".pw";
	struct stat st;
	ASSERT_EQ(stat(pw_path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	std::ifstream in(pw_path);
	std::string line;
	const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-=_+[]{}@#~,./<>?";
	for(const char *name : {"admin", "democlient"}) {
		ASSERT_TRUE(std::getline(in, line));
		std::string prefix = std::string(name) + " ";
		ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
		std::string pw = line.substr(prefix.size());
		EXPECT_EQ(pw.size(), 20u);
		EXPECT_EQ(pw.find_first_not_of(alphabet), std::string::npos) << pw;
		EXPECT_EQ(corvelane_pw_verify(zirozu_clients__find(state, name)->pw, pw.c_str()), 0) << name;
	}
	EXPECT_FALSE(std::getline(in, line));
	EXPECT_EQ(HASH_CNT(hh, state->clients), 2u);
	// The generated file never holds a plain password.
	std::ifstream cfg(config_path);
	std::stringstream ss;
	ss << cfg.rdbuf();
	EXPECT_EQ(ss.str().find("\"password\""), std::string::npos);
	EXPECT_NE(ss.str().find("\"encoded_password\""), std::string::npos);
}

} // namespace
