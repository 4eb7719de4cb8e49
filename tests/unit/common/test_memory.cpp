/*
 * Checks the allocation wrappers: refusal of an overflowing element count, zeroed memory, bounded
 * string copies, and usage counters that stay at zero.
 */
#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>

#include "corvelane.h"

TEST(Memory, CallocOverflowReturnsNull)
{
	EXPECT_EQ(corvelane_calloc(SIZE_MAX / 2, 4), nullptr);
	void *p = corvelane_calloc(4, 4);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(memcmp(p, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16), 0);
	corvelane_free(p);
}

TEST(Memory, StrndupTruncates)
{
	struct {
		size_t n;
		const char *want;
	} cases[] = {{3, "abc"}, {10, "abcdef"}, {0, ""}};
	for (auto &c : cases) {
		char *s = corvelane_strndup("abcdef", c.n);
		ASSERT_NE(s, nullptr);
		EXPECT_STREQ(s, c.want);
		corvelane_free(s);
	}
}

TEST(Memory, UsageIsNotTracked)
{
	void *p = corvelane_malloc(1000);
	// Read while the 1000-byte block is still held, so a counter that followed allocations could
	// not be zero here.
	EXPECT_EQ(corvelane_memory_used(), 0UL);
	EXPECT_EQ(corvelane_max_memory_used(), 0UL);
	corvelane_free(p);
}
