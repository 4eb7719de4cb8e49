// MQTT UTF-8 string check: well-formed UTF-8 without the code points MQTT forbids or discourages.
#include <cstdint>

#include "corvelane.h"

namespace {

// The longest length looked at: one more than an MQTT string holds, so callers that need the
// 16-bit limit must check it themselves.
constexpr uint32_t max_checked_len = 65536;

bool is_control(uint32_t cp)
{
	return (cp >= 0x01 && cp <= 0x1F) || (cp >= 0x7F && cp <= 0x9F);
}

} // namespace

extern "C" {

int corvelane_validate_utf8(const char *str, int len)
{
	if (str == nullptr || static_cast<uint32_t>(len) > max_checked_len) {
		return CORV_ERR_INVAL;
	}
	const auto *ustr = reinterpret_cast<const unsigned char *>(str);
	const uint32_t total = static_cast<uint32_t>(len);

	for (uint32_t i = 0; i < total;) {
		const unsigned char b = ustr[i];
		uint32_t codelen;
		uint32_t codepoint;

		if (b == 0x00) {
			return CORV_ERR_MALFORMED_UTF8;
		} else if (b < 0x80) {
			codelen = 1;
			codepoint = b;
		} else if (b >= 0xC0 && b <= 0xDF) {
			if (b < 0xC2) {
				return CORV_ERR_MALFORMED_UTF8; // 0xC0/0xC1 only start overlong forms
			}
			codelen = 2;
			codepoint = b & 0x1F;
		} else if (b >= 0xE0 && b <= 0xEF) {
			codelen = 3;
			codepoint = b & 0x0F;
		} else if (b >= 0xF0 && b <= 0xF4) {
			codelen = 4;
			codepoint = b & 0x07;
		} else {
			return CORV_ERR_MALFORMED_UTF8; // stray continuation byte or beyond RFC 3629
		}

		if (total - i < codelen) {
			return CORV_ERR_MALFORMED_UTF8; // truncated sequence
		}
		for (uint32_t j = 1; j < codelen; j++) {
			const unsigned char c = ustr[i + j];
			if ((c & 0xC0) != 0x80) {
				return CORV_ERR_MALFORMED_UTF8;
			}
			codepoint = (codepoint << 6) | (c & 0x3F);
		}

		if (codelen == 3) {
			if (codepoint < 0x0800 || (codepoint >= 0xD800 && codepoint <= 0xDFFF)
				|| (codepoint >= 0xFDD0 && codepoint <= 0xFDEF)) {
				return CORV_ERR_MALFORMED_UTF8;
			}
		} else if (codelen == 4) {
			if (codepoint < 0x10000 || codepoint > 0x10FFFF) {
				return CORV_ERR_MALFORMED_UTF8;
			}
		}
		// Non-characters U+xFFFE and U+xFFFF in every plane.
		if (codelen > 1 && (codepoint & 0xFFFF) >= 0xFFFE) {
			return CORV_ERR_MALFORMED_UTF8;
		}
		if (is_control(codepoint)) {
			return CORV_ERR_MALFORMED_UTF8;
		}
		i += codelen;
	}
	return CORV_ERR_SUCCESS;
}
}
