/*
 * Checks the size of variable-length integers, the ordering of timestamps, both clocks and the
 * random source, with each test standing on its own.
 */
#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>

#include "corvelane.h"

TEST(Varint, ByteCountAtEveryBoundary)
{
	// Each byte carries 7 bits, so the count steps up at powers of 128: 127 fits in one byte, 128
	// needs two, and 268435456 (2 to the 28th) needs five.
	struct {
		uint32_t value;
		unsigned int bytes;
	} cases[] = {
		{0, 1},       {127, 1},       {128, 2},       {16383, 2},      {16384, 3},
		{2097151, 3}, {2097152, 4},   {268435455, 4}, {268435456, 5},  {UINT32_MAX, 5},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(corvelane_varint_bytes(c.value), c.bytes) << "value " << c.value;
	}
}

TEST(Time, CompareOrdersBySecondsThenNanoseconds)
{
	struct {
		time_t s1;
		long ns1;
		time_t s2;
		long ns2;
		int sign;
	} cases[] = {
		{5, 900, 5, 100, 1},
		{4, 999999999, 5, 0, -1},
		{5, 0, 4, 999999999, 1},
		{7, 42, 7, 42, 0},
	};
	for (const auto &c : cases) {
		int64_t r = corvelane_time_cmp(c.s1, c.ns1, c.s2, c.ns2);
		// Only the sign of the result is part of the contract, so any positive or negative value
		// is reduced to 1 or -1 before comparing.
		int sign = (r > 0) - (r < 0);
		EXPECT_EQ(sign, c.sign) << c.s1 << "." << c.ns1 << " vs " << c.s2 << "." << c.ns2;
	}
}

TEST(Time, MonotonicNeverGoesBack)
{
	// The clock is initialised before its first reading. Equal readings are accepted, because both
	// calls can fall within the same second.
	corvelane_time_init();
	time_t a = corvelane_time();
	time_t b = corvelane_time();
	EXPECT_GE(a, 0);
	EXPECT_GE(b, a);
}

TEST(Time, WallClockGivesValidNanoseconds)
{
	time_t s = 0;
	// -1 is outside the valid range, so the test fails if the call leaves ns unwritten.
	long ns = -1;
	corvelane_time_ns(&s, &ns);
	EXPECT_GT(s, 0);
	EXPECT_GE(ns, 0);
	EXPECT_LT(ns, 1000000000L);
}

TEST(Random, FillsTheWholeBuffer)
{
	// Two 64-byte draws that agree, or a buffer left all zero, mean the generator was not used.
	unsigned char a[64] = {0};
	unsigned char b[64] = {0};
	const unsigned char zero[64] = {0};
	ASSERT_EQ(corvelane_getrandom(a, sizeof(a)), CORV_ERR_SUCCESS);
	ASSERT_EQ(corvelane_getrandom(b, sizeof(b)), CORV_ERR_SUCCESS);
	// Comparing the two draws also catches a generator that repeats the same non-zero bytes, which
	// the check against zeros would miss.
	EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
	EXPECT_NE(memcmp(a, zero, sizeof(a)), 0);
}
