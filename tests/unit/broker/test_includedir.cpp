/* Include-directory listing: which entries take part and in which order. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "broker_internal.h"

namespace {

class IncludeDirTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// mkdtemp writes the chosen name over the X characters, so the template has to be a
		// writable array and not a string literal.
		char tmpl[] = "/tmp/corv_incdir_XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
	}
	void TearDown() override
	{
		std::string cmd = "rm -rf '" + dir + "'";
		ASSERT_EQ(system(cmd.c_str()), 0);
	}
	void touch(const std::string &name)
	{
		int fd = open((dir + "/" + name).c_str(), O_CREAT | O_WRONLY, 0600);
		ASSERT_GE(fd, 0);
		close(fd);
	}
	/* The listed names, relative to the directory. */
	std::vector<std::string> list(const std::string &path)
	{
		char **files = nullptr;
		// Stays at -1 if the call fails, so the loop below does not run on a null list.
		int count = -1;
		EXPECT_EQ(config__get_dir_files(path.c_str(), &files, &count), 0);
		std::vector<std::string> names;
		for(int i = 0; i < count; i++) {
			// Cuts off the path and the one slash that the listing puts between path and name. The
			// caller owns each string and the array, so both are freed here.
			names.emplace_back(std::string(files[i]).substr(path.size() + 1));
			corvelane_free(files[i]);
		}
		corvelane_free(files);
		return names;
	}
	std::string dir;
};

// The suffix is matched with its case and needs at least one character before it, which rules out
// .conf and b.CONF. The entry type is not looked at, so the directory sub.conf is listed too.
TEST_F(IncludeDirTest, OnlyNamesEndingInDotConf)
{
	touch("a.conf");
	touch(".conf");
	touch("b.CONF");
	touch("notes.txt");
	ASSERT_EQ(mkdir((dir + "/sub.conf").c_str(), 0700), 0);
	EXPECT_EQ(list(dir), (std::vector<std::string>{"a.conf", "sub.conf"}));
}

// Case is ignored first and decides just between names that are otherwise equal, upper case coming
// first. Digits compare as characters, so 10.conf precedes 9.conf.
TEST_F(IncludeDirTest, CaseInsensitiveOrderWithUpperCaseFirst)
{
	struct {
		std::vector<std::string> create;
		std::vector<std::string> expected;
	} cases[] = {
		{{"Z.conf", "a.conf", "B.conf"}, {"a.conf", "B.conf", "Z.conf"}},
		{{"ab.conf", "AB.conf"}, {"AB.conf", "ab.conf"}},
		{{"aB.conf", "Ab.conf"}, {"Ab.conf", "aB.conf"}},
		{{"ab.conf", "a.conf"}, {"a.conf", "ab.conf"}},
		{{"10.conf", "9.conf", "1.conf"}, {"1.conf", "10.conf", "9.conf"}},
	};
	for(auto &c : cases) {
		std::string cmd = "rm -f '" + dir + "'/*";
		ASSERT_EQ(system(cmd.c_str()), 0);
		for(auto &n : c.create) {
			touch(n);
		}
		EXPECT_EQ(list(dir), c.expected);
	}
}

// The separator is added without looking at the end of the path, which gives a double slash.
TEST_F(IncludeDirTest, TrailingSlashIsKeptAsConfigured)
{
	touch("x.conf");
	char **files = nullptr;
	int count = 0;
	ASSERT_EQ(config__get_dir_files((dir + "/").c_str(), &files, &count), 0);
	ASSERT_EQ(count, 1);
	EXPECT_EQ(std::string(files[0]), dir + "//x.conf");
	corvelane_free(files[0]);
	corvelane_free(files);
}

TEST_F(IncludeDirTest, EmptyAndMissingDirectories)
{
	char **files = (char **)&files; /* must be replaced by NULL */
	int count = -1;
	ASSERT_EQ(config__get_dir_files(dir.c_str(), &files, &count), 0);
	EXPECT_EQ(files, nullptr);
	EXPECT_EQ(count, 0);

	// Pointing the variable at itself gives a recognisable non-null value. A failed listing must
	// leave both outputs as they were, whereas an empty directory sets them to NULL and 0.
	char **untouched = (char **)&untouched;
	int untouched_count = 42;
	testing::internal::CaptureStderr();
	EXPECT_EQ(config__get_dir_files((dir + "/missing").c_str(), &untouched, &untouched_count), 1);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("Error: Unable to open include_dir '" + dir + "/missing'."), std::string::npos) << err;
	EXPECT_EQ(untouched, (char **)&untouched);
	EXPECT_EQ(untouched_count, 42);
}

} // namespace
