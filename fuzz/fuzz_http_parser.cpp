// The HTTP head parser and the chunked decoder on arbitrary bytes.
//
// Input layout: one selector byte, then the text. The selector's value, taken modulo the text
// length + 1, is where the text is split for an incremental parse (first attempt on the prefix,
// then on the whole with the prefix length as previous length); a head parsed that way must equal
// the one-shot parse. The whole text is also parsed as a response, as a header block and as a chunked body fed in
// two pieces.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "picohttpparser.h"

namespace {

int request(const std::vector<char> &buf, size_t len, size_t last_len)
{
	const char *method, *path;
	size_t method_len, path_len;
	int minor;
	phr_header headers[16];
	size_t count = 16;
	int rc = phr_parse_request(buf.data(), len, &method, &method_len, &path, &path_len, &minor, headers, &count,
							   last_len);
	if(rc > 0) {
		// Every result must lie inside the parsed head.
		const char *end = buf.data() + rc;
		if(method + method_len > end || path + path_len > end || count > 16) abort();
		for(size_t i = 0; i < count; i++) {
			if(headers[i].value + headers[i].value_len > end) abort();
			if(headers[i].name && headers[i].name + headers[i].name_len > end) abort();
		}
	}
	return rc;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if(size < 1) return 0;
	const size_t len = size - 1;
	// Exact-size heap copies, so a read past the end is caught.
	std::vector<char> buf(data + 1, data + size);
	const size_t split = data[0] % (len + 1);

	int whole = request(buf, len, 0);
	std::vector<char> prefix(buf.begin(), buf.begin() + (long)split);
	int first = request(prefix, split, 0);
	if(first == -2 && split > 0) {
		// Looking only for the end of the head first may report "incomplete" where a full parse
		// finds an error; a parsed head must be the same either way.
		int again = request(buf, len, split);
		if((whole > 0 || again > 0) && again != whole) abort();
	}

	int minor, status;
	const char *msg;
	size_t msg_len;
	phr_header headers[16];
	size_t count = 16;
	phr_parse_response(buf.data(), len, &minor, &status, &msg, &msg_len, headers, &count, 0);
	count = 16;
	phr_parse_headers(buf.data(), len, headers, &count, 0);

	phr_chunked_decoder dec = {};
	dec.consume_trailer = data[0] & 1;
	std::vector<char> a(buf.begin(), buf.begin() + (long)split);
	size_t a_len = a.size();
	ssize_t rc = phr_decode_chunked(&dec, a.data(), &a_len);
	if(a_len > split) abort();
	if(rc == -2) {
		std::vector<char> b(buf.begin() + (long)split, buf.end());
		size_t b_len = b.size();
		phr_decode_chunked(&dec, b.data(), &b_len);
		if(b_len > b.size()) abort();
	}
	return 0;
}
