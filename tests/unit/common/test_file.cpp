// Restricted opens, atomic replacement, whole-file and line reading, trimming.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "corvelane.h"
#include "file_common.h"

namespace fs = std::filesystem;

namespace
{

std::string captured;

void capture_vprintf(const char *fmt, va_list va)
{
	char buf[4096];
	vsnprintf(buf, sizeof(buf), fmt, va);
	captured += buf;
}

class FileTest : public ::testing::Test
{
  protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/corv-file-test-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		unsetenv("CORVELANE_UNSAFE_ALLOW_SYMLINKS");
		captured.clear();
		libcommon_vprintf = capture_vprintf;
	}
	void TearDown() override
	{
		libcommon_vprintf = nullptr;
		unsetenv("CORVELANE_UNSAFE_ALLOW_SYMLINKS");
		std::error_code ec;
		fs::remove_all(dir_, ec);
	}
	std::string path(const char *name) const { return dir_ + "/" + name; }
	std::string make_file(const char *name, const std::string &content, mode_t mode = 0600) const
	{
		std::string p = path(name);
		FILE *f = fopen(p.c_str(), "wb");
		EXPECT_NE(f, nullptr);
		if (f) {
			fwrite(content.data(), 1, content.size(), f);
			fclose(f);
		}
		chmod(p.c_str(), mode);
		return p;
	}
	static std::string slurp(const std::string &p)
	{
		FILE *f = fopen(p.c_str(), "rb");
		if (!f) {
			return "<missing>";
		}
		std::string out;
		char buf[256];
		size_t n;
		while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
			out.append(buf, n);
		}
		fclose(f);
		return out;
	}
	static mode_t current_umask()
	{
		mode_t m = umask(0);
		umask(m);
		return m;
	}

	std::string dir_;
};

TEST_F(FileTest, SymlinkRefusedWhenRestrictedUnlessAllowed)
{
	std::string target = make_file("target", "data");
	std::string link = path("link");
	ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

	FILE *f = corvelane_fopen(link.c_str(), "rb", false);
	ASSERT_NE(f, nullptr);
	fclose(f);
	EXPECT_EQ(corvelane_fopen(link.c_str(), "rb", true), nullptr);

	setenv("CORVELANE_UNSAFE_ALLOW_SYMLINKS", "1", 1);
	for (bool restricted : {false, true}) {
		f = corvelane_fopen(link.c_str(), "rb", restricted);
		ASSERT_NE(f, nullptr);
		fclose(f);
	}
}

TEST_F(FileTest, WorldReadableWarning)
{
	std::string open_file = make_file("open", "x", 0644);
	std::string closed_file = make_file("closed", "x", 0600);

	FILE *f = corvelane_fopen(open_file.c_str(), "rb", true);
	ASSERT_NE(f, nullptr);
	fclose(f);
	EXPECT_EQ(captured,
	          "Warning: File " + open_file +
	              " has world readable permissions. Future versions will refuse to load this file.\n"
	              "To fix this, use `chmod 0700 " +
	              open_file + "`.\n");

	captured.clear();
	f = corvelane_fopen(closed_file.c_str(), "rb", true);
	ASSERT_NE(f, nullptr);
	fclose(f);
	EXPECT_EQ(captured, "");

	// Unrestricted opens do not judge permissions.
	f = corvelane_fopen(open_file.c_str(), "rb", false);
	ASSERT_NE(f, nullptr);
	fclose(f);
	EXPECT_EQ(captured, "");
}

TEST_F(FileTest, ForeignOwnerAndGroupWarnings)
{
	if (getuid() != 0 || getgid() != 0) {
		GTEST_SKIP() << "needs root to give a file away";
	}
	std::string p = make_file("foreign", "x");
	ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
	FILE *f = corvelane_fopen(p.c_str(), "rb", true);
	ASSERT_NE(f, nullptr);
	fclose(f);
	EXPECT_EQ(captured,
	          "Warning: File " + p +
	              " owner is not root. Future versions will refuse to load this file.\nTo fix this, use "
	              "`chown root " +
	              p + "`.\nWarning: File " + p +
	              " group is not root. Future versions will refuse to load this file.\nTo fix this, use "
	              "`chgrp root " +
	              p + "`.\n");
}

TEST_F(FileTest, DirectoryIsNotAFile)
{
	for (bool restricted : {false, true}) {
		captured.clear();
		EXPECT_EQ(corvelane_fopen(dir_.c_str(), "rb", restricted), nullptr);
		EXPECT_EQ(captured, "Error: " + dir_ + " is not a file.\n"); /* a line of its own */
	}
}

TEST_F(FileTest, FifoIsRefusedWithoutWaitingForAWriter)
{
	std::string fifo = path("fifo");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	for (const char *mode : {"rb", "r", "r+t"}) {
		for (bool restricted : {false, true}) {
			SCOPED_TRACE(std::string(mode) + (restricted ? " restricted" : ""));
			captured.clear();
			EXPECT_EQ(corvelane_fopen(fifo.c_str(), mode, restricted), nullptr);
			EXPECT_EQ(captured, "Error: " + fifo + " is not a file.\n");
		}
	}
}

TEST_F(FileTest, PlainOpenKeepsFopenSemantics)
{
	std::string p = make_file("plain", "old");
	FILE *f = corvelane_fopen(p.c_str(), "w", false); /* truncates an existing file */
	ASSERT_NE(f, nullptr);
	fputs("new", f);
	fclose(f);
	f = corvelane_fopen(p.c_str(), "a", false);
	ASSERT_NE(f, nullptr);
	fputs("er", f);
	fclose(f);
	f = corvelane_fopen(p.c_str(), "r", false);
	ASSERT_NE(f, nullptr);
	char buf[16] = {};
	EXPECT_EQ(fread(buf, 1, sizeof(buf) - 1, f), 5u);
	EXPECT_STREQ(buf, "newer");
	/* Reads block again once open: only the open itself was made non-blocking. */
	EXPECT_EQ(fcntl(fileno(f), F_GETFL) & O_NONBLOCK, 0);
	fclose(f);
}

TEST_F(FileTest, RestrictedCreateIs0600AndRestoresUmask)
{
	mode_t old = umask(0);
	std::string p = path("new");
	FILE *f = corvelane_fopen(p.c_str(), "wb", true);
	ASSERT_NE(f, nullptr);
	fclose(f);
	struct stat st;
	ASSERT_EQ(stat(p.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	EXPECT_EQ(current_umask(), 0u);
	umask(old);
}

TEST_F(FileTest, RestrictedOpenRestoresUmaskOnFailure)
{
	mode_t old = umask(022);
	// Missing file, existing file with exclusive create, and a symbolic link: each fails.
	std::string existing = make_file("exists", "x");
	std::string link = path("link");
	ASSERT_EQ(symlink(existing.c_str(), link.c_str()), 0);
	EXPECT_EQ(corvelane_fopen(path("missing").c_str(), "rb", true), nullptr);
	EXPECT_EQ(current_umask(), 022u);
	EXPECT_EQ(corvelane_fopen(existing.c_str(), "wb", true), nullptr);
	EXPECT_EQ(current_umask(), 022u);
	EXPECT_EQ(corvelane_fopen(link.c_str(), "rb", true), nullptr);
	EXPECT_EQ(current_umask(), 022u);
	EXPECT_EQ(corvelane_fopen(dir_.c_str(), "rb", true), nullptr);
	EXPECT_EQ(current_umask(), 022u);
	umask(old);
}

TEST_F(FileTest, FailedOpensDoNotLeakDescriptors)
{
	std::string existing = make_file("exists", "x");
	int before = dup(0);
	ASSERT_GE(before, 0);
	close(before);
	for (int i = 0; i < 20; i++) {
		EXPECT_EQ(corvelane_fopen(dir_.c_str(), "rb", true), nullptr);
		EXPECT_EQ(corvelane_fopen(dir_.c_str(), "rb", false), nullptr);
		EXPECT_EQ(corvelane_fopen(existing.c_str(), "wb", true), nullptr);
		// An invalid stdio mode makes fdopen fail after the open succeeded.
		EXPECT_EQ(corvelane_fopen(existing.c_str(), "z", true), nullptr);
	}
	int after = dup(0);
	close(after);
	EXPECT_EQ(after, before);
}

TEST_F(FileTest, RestrictedReadWriteModes)
{
	std::string p = make_file("rw", "hello");
	FILE *f = corvelane_fopen(p.c_str(), "r+t", true);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(fputs("J", f), 1);
	fclose(f);
	EXPECT_EQ(slurp(p), "Jello");
}

int write_text(FILE *f, void *user)
{
	return fputs(static_cast<const char *>(user), f) < 0 ? 1 : 0;
}

int write_then_fail(FILE *f, void *)
{
	fputs("partial", f);
	return 1;
}

std::vector<std::string> logged;
void log_msg(const char *msg)
{
	logged.emplace_back(msg);
}

TEST_F(FileTest, WriteFileReplacesTarget)
{
	for (bool restricted : {false, true}) {
		std::string target = make_file("target", "old");
		char text[] = "new content";
		EXPECT_EQ(corvelane_write_file(target.c_str(), restricted, write_text, text, log_msg), 0);
		EXPECT_EQ(slurp(target), "new content");
		EXPECT_FALSE(fs::exists(target + ".new"));
	}
}

TEST_F(FileTest, WriteFileRemovesStaleTemporary)
{
	std::string target = path("target");
	make_file("target.new", "stale junk");
	char text[] = "fresh";
	EXPECT_EQ(corvelane_write_file(target.c_str(), true, write_text, text, nullptr), 0);
	EXPECT_EQ(slurp(target), "fresh");
	struct stat st;
	ASSERT_EQ(stat(target.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileTest, FailedWriteLeavesTargetAndNoTemporary)
{
	std::string target = make_file("target", "old");
	logged.clear();
	EXPECT_EQ(corvelane_write_file(target.c_str(), true, write_then_fail, nullptr, log_msg), CORV_ERR_ERRNO);
	EXPECT_EQ(slurp(target), "old");
	EXPECT_FALSE(fs::exists(target + ".new"));
	EXPECT_TRUE(logged.empty());
}

TEST_F(FileTest, FailedRenameIsReported)
{
	// A directory cannot be replaced by a file.
	std::string target = path("subdir");
	ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
	char text[] = "x";
	logged.clear();
	EXPECT_EQ(corvelane_write_file(target.c_str(), true, write_text, text, log_msg), CORV_ERR_ERRNO);
	ASSERT_EQ(logged.size(), 1u);
	EXPECT_EQ(logged[0].rfind("unable to replace " + target + " by tmp file  " + target + ".new, error ", 0),
	          0u)
	    << logged[0];
	EXPECT_TRUE(fs::is_directory(target));
}

TEST_F(FileTest, WriteFileBadArguments)
{
	char text[] = "x";
	EXPECT_EQ(corvelane_write_file(nullptr, true, write_text, text, nullptr), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_write_file(path("t").c_str(), true, nullptr, text, nullptr), CORV_ERR_INVAL);
	// The temporary name must fit its 1024-byte buffer.
	std::string long_target = dir_ + "/" + std::string(1020 - dir_.size() - 1, 'a');
	ASSERT_EQ(long_target.size(), 1020u);
	EXPECT_EQ(corvelane_write_file(long_target.c_str(), true, write_text, text, nullptr), CORV_ERR_INVAL);
}

TEST_F(FileTest, WriteFileReportsOpenFailure)
{
	std::string target = path("no-such-dir/target");
	char text[] = "x";
	logged.clear();
	errno = 0;
	EXPECT_EQ(corvelane_write_file(target.c_str(), true, write_text, text, log_msg), CORV_ERR_INVAL);
	ASSERT_EQ(logged.size(), 1u);
	EXPECT_EQ(logged[0], "unable to open " + target + ".new for writing, error " + strerror(ENOENT));
}

TEST_F(FileTest, ReadFile)
{
	std::string p = make_file("data", std::string("ab\0cd", 5));
	char *buf = reinterpret_cast<char *>(1);
	uint64_t len = 99;
	ASSERT_EQ(corvelane_read_file(p.c_str(), true, &buf, &len), 0);
	ASSERT_NE(buf, nullptr);
	EXPECT_EQ(len, 5u);
	EXPECT_EQ(std::string(buf, 5), std::string("ab\0cd", 5));
	EXPECT_EQ(buf[5], '\0');
	corvelane_free(buf);

	std::string empty = make_file("empty", "");
	buf = reinterpret_cast<char *>(1);
	len = 99;
	EXPECT_EQ(corvelane_read_file(empty.c_str(), false, &buf, &len), 0);
	EXPECT_EQ(buf, nullptr);
	EXPECT_EQ(len, 0u);

	buf = reinterpret_cast<char *>(1);
	EXPECT_EQ(corvelane_read_file(path("missing").c_str(), false, &buf, nullptr), CORV_ERR_ERRNO);
	EXPECT_EQ(buf, nullptr);
}

class FgetsTest : public FileTest
{
  protected:
	std::vector<std::string> read_lines(const std::string &content, int initial_size, int *final_size)
	{
		std::string p = make_file("lines", content);
		FILE *f = fopen(p.c_str(), "rb");
		EXPECT_NE(f, nullptr);
		int size = initial_size;
		char *buf = static_cast<char *>(corvelane_malloc(static_cast<size_t>(size)));
		std::vector<std::string> lines;
		while (corvelane_fgets(&buf, &size, f)) {
			lines.emplace_back(buf);
		}
		fclose(f);
		corvelane_free(buf);
		*final_size = size;
		return lines;
	}
};

TEST_F(FgetsTest, GrowsForLongLines)
{
	int size = 0;
	std::string line(24, 'x');
	auto lines = read_lines(line + "\nshort\n", 10, &size);
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[0], line + "\n");
	EXPECT_EQ(lines[1], "short\n");
	EXPECT_EQ(size, 1010);
}

TEST_F(FgetsTest, LastLineWithoutNewline)
{
	const struct {
		std::string content;
		std::vector<std::string> lines;
	} cases[] = {
	    {"a\nlast", {"a\n", "last"}},
	    {"", {}},
	    {"\n\n", {"\n", "\n"}},
	    // Exactly fills the buffer and then ends: still delivered.
	    {"123456789", {"123456789"}},
	    {"12345678901234567890123456789", {"12345678901234567890123456789"}},
	};
	for (const auto &c : cases) {
		int size = 0;
		EXPECT_EQ(read_lines(c.content, 10, &size), c.lines) << c.content;
	}
}

TEST_F(FgetsTest, BadArguments)
{
	char *buf = static_cast<char *>(corvelane_malloc(10));
	int size = 10;
	int zero = 0;
	EXPECT_EQ(corvelane_fgets(&buf, &size, nullptr), nullptr);
	EXPECT_EQ(corvelane_fgets(nullptr, &size, stdin), nullptr);
	EXPECT_EQ(corvelane_fgets(&buf, nullptr, stdin), nullptr);
	EXPECT_EQ(corvelane_fgets(&buf, &zero, stdin), nullptr);
	corvelane_free(buf);
}

TEST(Trimblanks, Cases)
{
	const struct {
		const char *in;
		const char *out;
	} cases[] = {
	    {"  spaces", "spaces"},
	    {" spaces ", "spaces"},
	    {"noblanks", "noblanks"},
	    {"\t a b \r\n", "a b"},
	    {"   ", ""},
	    {"", ""},
	};
	for (const auto &c : cases) {
		std::string text = c.in;
		char *result = corvelane_trimblanks(text.data());
		EXPECT_STREQ(result, c.out) << "'" << c.in << "'";
		EXPECT_GE(result, text.data());
		EXPECT_LE(result, text.data() + text.size());
	}
	EXPECT_EQ(corvelane_trimblanks(nullptr), nullptr);
}

} // namespace
