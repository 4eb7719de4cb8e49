/*
 * Runs the UTF-8 validator over argument errors, length limits and byte sequences at the edges of
 * each encoding rule. Bad arguments, such as a null pointer or a length out of range, give
 * CORV_ERR_INVAL, while bad content gives CORV_ERR_MALFORMED_UTF8, and the tests keep the two
 * apart. The table and the lone-byte test pass their bytes through one small helper that supplies
 * the length.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "corvelane.h"

namespace {

struct Utf8Case {
	const char *what;
	std::vector<unsigned char> bytes;
	int want;
};

// Passes the length explicitly, so a zero byte inside the data reaches the validator and does not
// end the string early.
int validate(const std::vector<unsigned char> &bytes)
{
	return corvelane_validate_utf8(reinterpret_cast<const char *>(bytes.data()), int(bytes.size()));
}

} // namespace

TEST(Utf8, ArgumentsAndLengthLimits)
{
	std::string big(65537, 'a');
	// The null pointer is the error here, not the zero length: the next line passes an empty
	// string with the same length and succeeds.
	EXPECT_EQ(corvelane_validate_utf8(nullptr, 0), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_validate_utf8("", 0), CORV_ERR_SUCCESS);
	// The limit is 65536 bytes inclusive, one more than the topic checks allow.
	EXPECT_EQ(corvelane_validate_utf8(big.data(), 65537), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_validate_utf8(big.data(), 65536), CORV_ERR_SUCCESS);
	EXPECT_EQ(corvelane_validate_utf8(big.data(), -1), CORV_ERR_INVAL);
}

TEST(Utf8, OnlyTheGivenLengthIsExamined)
{
	const char text[] = "abcdefgh"; // 8 bytes and the terminator
	// A length of 9 takes in the terminator, and a zero byte is not allowed in the text.
	EXPECT_EQ(corvelane_validate_utf8(text, 9), CORV_ERR_MALFORMED_UTF8);
	EXPECT_EQ(corvelane_validate_utf8(text, 8), CORV_ERR_SUCCESS);
	// An invalid byte just past the length must not be looked at.
	const char tail[] = {'o', 'k', '\xFF'};
	EXPECT_EQ(corvelane_validate_utf8(tail, 2), CORV_ERR_SUCCESS);
}

TEST(Utf8, ByteVectors)
{
	const int ok = CORV_ERR_SUCCESS;
	const int bad = CORV_ERR_MALFORMED_UTF8;
	// Being decodable is not enough: control characters, surrogates and non-characters are refused
	// too. Overlong forms are refused even when the decoded character is fine: 0xC0 0xAF decodes
	// to 0x2F, which is "/", but two bytes may only encode 0x80 and up. Most limits are tested
	// from both sides, such as U+D7FF and U+D800, or U+FDEF and U+FDF0.
	const Utf8Case cases[] = {
		{"ascii", {'h', 'e', 'l', 'l', 'o'}, ok},
		{"NUL inside", {'a', 0x00, 'b'}, bad},
		{"U+0001", {0x01}, bad},
		{"tab", {0x09}, bad},
		{"line feed", {0x0A}, bad},
		{"carriage return", {0x0D}, bad},
		{"U+001F", {0x1F}, bad},
		{"space", {0x20}, ok},
		{"U+007E", {0x7E}, ok},
		{"DEL", {0x7F}, bad},
		{"U+0080", {0xC2, 0x80}, bad},
		{"U+009F", {0xC2, 0x9F}, bad},
		{"U+00A0", {0xC2, 0xA0}, ok},
		{"C2 truncated", {0xC2}, bad},
		{"E0 A0 truncated", {0xE0, 0xA0}, bad},
		{"F0 90 80 truncated", {0xF0, 0x90, 0x80}, bad},
		{"truncated after valid text", {'a', 'b', 0xE2, 0x82}, bad},
		{"overlong / in 2 bytes", {0xC0, 0xAF}, bad},
		{"overlong C1", {0xC1, 0xBF}, bad},
		{"overlong / in 3 bytes", {0xE0, 0x80, 0xAF}, bad},
		{"overlong U+07FF in 3 bytes", {0xE0, 0x9F, 0xBF}, bad},
		{"overlong / in 4 bytes", {0xF0, 0x80, 0x80, 0xAF}, bad},
		{"overlong U+FFFF in 4 bytes", {0xF0, 0x8F, 0xBF, 0xBF}, bad},
		{"U+07FF", {0xDF, 0xBF}, ok},
		{"U+0800", {0xE0, 0xA0, 0x80}, ok},
		{"U+10000", {0xF0, 0x90, 0x80, 0x80}, ok},
		{"U+10FFFF is a non-character", {0xF4, 0x8F, 0xBF, 0xBF}, bad},
		{"U+10FFFD", {0xF4, 0x8F, 0xBF, 0xBD}, ok},
		{"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, bad},
		{"lead F5", {0xF5, 0x80, 0x80, 0x80}, bad},
		{"U+D800", {0xED, 0xA0, 0x80}, bad},
		{"U+DFFF", {0xED, 0xBF, 0xBF}, bad},
		{"U+D7FF", {0xED, 0x9F, 0xBF}, ok},
		{"U+E000", {0xEE, 0x80, 0x80}, ok},
		{"U+FDCF", {0xEF, 0xB7, 0x8F}, ok},
		{"U+FDD0", {0xEF, 0xB7, 0x90}, bad},
		{"U+FDEF", {0xEF, 0xB7, 0xAF}, bad},
		{"U+FDF0", {0xEF, 0xB7, 0xB0}, ok},
		{"U+FFFE", {0xEF, 0xBF, 0xBE}, bad},
		{"U+FFFF", {0xEF, 0xBF, 0xBF}, bad},
		{"U+FFFD", {0xEF, 0xBF, 0xBD}, ok},
		{"U+1FFFE", {0xF0, 0x9F, 0xBF, 0xBE}, bad},
		{"U+1FFFF", {0xF0, 0x9F, 0xBF, 0xBF}, bad},
		{"BOM inside text", {'a', 0xEF, 0xBB, 0xBF, 'b'}, ok},
		{"bad continuation in 2 bytes", {0xC3, 0x28}, bad},
		{"bad continuation in 3 bytes", {0xE2, 0x82, 0x28}, bad},
		{"bad continuation in 4 bytes", {0xF0, 0x90, 0x28, 0x80}, bad},
		{"mixed valid text", {'e', 0xC3, 0xA9, ' ', 0xE2, 0x82, 0xAC, ' ', 0xF0, 0x9F, 0x98, 0x80}, ok},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(validate(c.bytes), c.want) << c.what;
	}
}

TEST(Utf8, EveryLoneContinuationAndInvalidLeadByteIsRefused)
{
	// Bytes 0x80 to 0xBF can only continue a sequence, so none of them may start one.
	for (int b = 0x80; b <= 0xBF; b++) {
		EXPECT_EQ(validate({static_cast<unsigned char>(b)}), CORV_ERR_MALFORMED_UTF8) << std::hex << b;
	}
	// Three valid continuation bytes follow, so the refusal must come from the lead byte and not
	// from a sequence cut short.
	for (int b = 0xF8; b <= 0xFF; b++) {
		EXPECT_EQ(validate({static_cast<unsigned char>(b), 0x80, 0x80, 0x80}), CORV_ERR_MALFORMED_UTF8)
			<< std::hex << b;
	}
}
