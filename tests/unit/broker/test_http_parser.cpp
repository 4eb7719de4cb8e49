/* HTTP head parser and chunked decoder. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "picohttpparser.h"

namespace {

// Owned copies of what the parser found. The parser itself returns pointers into its input buffer,
// which does not outlive parse_request.
struct RequestResult {
	int rc;
	std::string method;
	std::string path;
	int minor;
	std::vector<std::pair<std::string, std::string>> headers;
};

// Runs one parse attempt and copies the results out. A positive rc is the number of bytes in the
// head, -1 a malformed head and -2 one that needs more input. A last_len above 0 tells the parser
// how much it was given on the previous attempt.
RequestResult parse_request(const std::string &text, size_t capacity = 10, size_t last_len = 0)
{
	/* An exact-size heap copy, so a read past the end is caught by the sanitizer build. */
	std::vector<char> buf(text.begin(), text.end());
	const char *method = nullptr, *path = nullptr;
	size_t method_len = 0, path_len = 0;
	int minor = 0;
	std::vector<phr_header> headers(capacity);
	// Goes in as the capacity of the array and comes back as the number of headers found.
	size_t count = capacity;
	RequestResult r;
	r.rc = phr_parse_request(buf.data(), buf.size(), &method, &method_len, &path, &path_len, &minor, headers.data(),
							 &count, last_len);
	if(r.rc > 0) {
		r.method.assign(method, method_len);
		r.path.assign(path, path_len);
		for(size_t i = 0; i < count; i++) {
			// A continuation line is reported as an entry with a null name, made visible here as
			// "<cont>" so that tests can compare it.
			r.headers.emplace_back(headers[i].name ? std::string(headers[i].name, headers[i].name_len) : "<cont>",
								   std::string(headers[i].value, headers[i].value_len));
		}
	}
	r.minor = minor;
	return r;
}

// One input with its expected result. The fields after rc are compared for successful parses
// alone, so rows with a negative rc carry fillers there.
struct RequestCase {
	const char *name;
	std::string input;
	int rc;
	const char *method;
	const char *path;
	int minor;
	size_t header_count;
};

TEST(HttpParser, Requests)
{
	const std::string simple = "GET / HTTP/1.1\r\n\r\n";
	// The expected rc counts the whole head including its empty line: the minimal request has 14
	// characters and two CRLF pairs, giving 18.
	const std::vector<RequestCase> cases = {
		{"minimal", simple, 18, "GET", "/", 1, 0},
		{"bare LF line ends", "GET /x HTTP/1.0\n\n", 17, "GET", "/x", 0, 0},
		{"empty line before request", "\r\nGET / HTTP/1.1\r\n\r\n", 20, "GET", "/", 1, 0},
		{"spaces between parts", "GET   /a   HTTP/1.1\r\n\r\n", 23, "GET", "/a", 1, 0},
		{"headers", "HEAD /mqtt HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\n\r\n", 52, "HEAD", "/mqtt", 1, 2},
		{"continuation line", "GET / HTTP/1.1\r\nA: 1\r\n  more\r\n\r\n", 32, "GET", "/", 1, 2},
		{"without final LF", "GET / HTTP/1.1\r\n\r", -2, "", "", -1, 0},
		{"version 2.0", "GET / HTTP/2.0\r\n\r\n", -1, "", "", -1, 0},
		{"minor not a digit", "GET / HTTP/1.x\r\n\r\n", -1, "", "", -1, 0},
		{"CR without LF after version", "GET / HTTP/1.1\rX\r\n", -1, "", "", -1, 0},
		{"garbage behind version", "GET / HTTP/1.1x\r\n\r\n", -1, "", "", -1, 0},
		{"method with bad character", "G(T / HTTP/1.1\r\n\r\n", -1, "", "", -1, 0},
		{"empty method", " / HTTP/1.1\r\n\r\n", -1, "", "", -1, 0},
		{"control character in path", std::string("GET /a\x01 HTTP/1.1\r\n\r\n"), -1, "", "", -1, 0},
		{"DEL in path", "GET /a\x7f HTTP/1.1\r\n\r\n", -1, "", "", -1, 0},
		{"header without colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", -1, "", "", -1, 0},
		{"empty header name", "GET / HTTP/1.1\r\n: v\r\n\r\n", -1, "", "", -1, 0},
		{"control character in value", "GET / HTTP/1.1\r\nA: x\x02y\r\n\r\n", -1, "", "", -1, 0},
		{"DEL in value", "GET / HTTP/1.1\r\nA: x\x7fy\r\n\r\n", -1, "", "", -1, 0},
		{"CR without LF in header", "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", -1, "", "", -1, 0},
		{"first header line is a continuation", "GET / HTTP/1.1\r\n A: b\r\n\r\n", -1, "", "", -1, 0},
		{"ends inside a header", "GET / HTTP/1.1\r\nHost: exa", -2, "", "", -1, 0},
		{"ends inside a name", "GET / HTTP/1.1\r\nHo", -2, "", "", -1, 0},
		{"short before version", "GET / HTTP/1.", -2, "", "", -1, 0},
	};
	for(const auto &c : cases) {
		SCOPED_TRACE(c.name);
		RequestResult r = parse_request(c.input);
		EXPECT_EQ(r.rc, c.rc);
		if(c.rc > 0) {
			EXPECT_EQ(r.minor, c.minor);
			EXPECT_EQ(r.method, c.method);
			EXPECT_EQ(r.path, c.path);
			EXPECT_EQ(r.headers.size(), c.header_count);
		}
	}
}

// Blanks around a value are cut on both sides, while those inside it stay. The folded line is not
// joined to the value before it, so a caller that wants the full value has to append the nameless
// entry itself.
TEST(HttpParser, ValueIsTrimmedAndContinuationHasNoName)
{
	RequestResult r = parse_request("GET / HTTP/1.1\r\nName:  two spaces  \r\nLong: \t" + std::string(40, 'v') +
									" \t\r\n\tcont\r\n\r\n");
	ASSERT_GT(r.rc, 0);
	ASSERT_EQ(r.headers.size(), 3u);
	EXPECT_EQ(r.headers[0], std::make_pair(std::string("Name"), std::string("two spaces")));
	EXPECT_EQ(r.headers[1].second, std::string(40, 'v'));
	EXPECT_EQ(r.headers[2], std::make_pair(std::string("<cont>"), std::string("cont")));
}

// Exactly 100 headers fit into room for 100. One more is an error (-1) and not a request for more
// data, so a reader must not keep waiting. With no room at all the first header already fails.
TEST(HttpParser, HeaderCapacity)
{
	std::string req = "GET / HTTP/1.1\r\n";
	for(int i = 0; i < 100; i++) {
		req += 'H';
		req += std::to_string(i);
		req += ": v\r\n";
	}
	EXPECT_GT(parse_request(req + "\r\n", 100).rc, 0);
	EXPECT_EQ(parse_request(req + "X: y\r\n\r\n", 100).rc, -1);
	EXPECT_EQ(parse_request("GET / HTTP/1.1\r\nA: b\r\n\r\n", 0).rc, -1);
}

TEST(HttpParser, EveryTruncationIsIncomplete)
{
	const std::string full = "GET /mqtt HTTP/1.1\r\nHost: example\r\nUpgrade: websocket\r\nX:\r\n\r\n";
	// The complete text has to parse before the loop means anything. Each shorter prefix,
	// including the empty one and those cut between CR and LF, must ask for more data instead of
	// being rejected.
	ASSERT_EQ(parse_request(full).rc, (int)full.size());
	for(size_t len = 0; len < full.size(); len++) {
		SCOPED_TRACE(len);
		EXPECT_EQ(parse_request(full.substr(0, len)).rc, -2);
	}
}

// With a previous length given, the parser first looks for the empty line and starts a few bytes
// before the old end. At last = 23 just the final LF of the 24 bytes is new, yet the end must be
// recognised.
TEST(HttpParser, PreviousLength)
{
	const std::string full = "GET / HTTP/1.1\r\nA: b\r\n\r\n";
	/* The end of the head is found even when its line ends straddle the two attempts. */
	for(size_t last = 1; last < full.size(); last++) {
		SCOPED_TRACE(last);
		EXPECT_EQ(parse_request(full, 10, last).rc, (int)full.size());
	}
	EXPECT_EQ(parse_request("GET / HTTP/1.1\r\nA: b\r\n", 10, 10).rc, -2);
	// The CR at offset 20 is followed by X, so the search for the end already reports an error,
	// although no empty line has arrived.
	EXPECT_EQ(parse_request("GET / HTTP/1.1\r\nA: b\rX\r\n", 10, 20).rc, -1);
}

// The status must be digits followed by a blank or the line end. The message may be missing, as in
// the 404 row, and leading blanks are not part of it.
TEST(HttpParser, Responses)
{
	struct Case {
		const char *name;
		std::string input;
		int rc;
		int status;
		const char *msg;
	};
	const std::vector<Case> cases = {
		{"ok", "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", 25, 200, "OK"},
		{"empty message", "HTTP/1.0 404\r\n\r\n", 16, 404, ""},
		{"spaces before message", "HTTP/1.1 101   Switching\r\n\r\n", 28, 101, "Switching"},
		{"short", "HTTP/1.1", -2, 0, ""},
		{"truncated status", "HTTP/1.1 20", -2, 0, ""},
		{"no space after version", "HTTP/1.1x200 OK\r\n\r\n", -1, 0, ""},
		{"status not digits", "HTTP/1.1 2x0 OK\r\n\r\n", -1, 0, ""},
		{"message glued to status", "HTTP/1.1 200OK\r\n\r\n", -1, 0, ""},
	};
	for(const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<char> buf(c.input.begin(), c.input.end());
		int minor, status;
		const char *msg;
		size_t msg_len;
		phr_header headers[4];
		size_t count = 4;
		int rc = phr_parse_response(buf.data(), buf.size(), &minor, &status, &msg, &msg_len, headers, &count, 0);
		EXPECT_EQ(rc, c.rc);
		if(rc > 0) {
			EXPECT_EQ(status, c.status);
			EXPECT_EQ(std::string(msg, msg_len), c.msg);
		}
	}
}

// Parses header lines without a request line in front. The result 14 is 6 + 6 bytes of headers and
// 2 for the empty line, so it points at the body.
TEST(HttpParser, HeaderBlock)
{
	const std::string text = "A: 1\r\nB: 2\r\n\r\nbody";
	std::vector<char> buf(text.begin(), text.end());
	phr_header headers[4];
	size_t count = 4;
	EXPECT_EQ(phr_parse_headers(buf.data(), buf.size(), headers, &count, 0), 14);
	EXPECT_EQ(count, 2u);
	// The call above overwrote count with 2, so the capacity must be set again before each use.
	count = 4;
	EXPECT_EQ(phr_parse_headers(buf.data(), 8, headers, &count, 0), -2);
}

struct ChunkResult {
	ssize_t rc;
	std::string data;
};

/* Feeds `parts` one after another to one decoder, as a reader would. */
ChunkResult decode(const std::vector<std::string> &parts, bool consume_trailer)
{
	// The decoder must start zeroed and then live across all the parts, because it holds the
	// position inside a chunk between calls.
	phr_chunked_decoder dec = {};
	dec.consume_trailer = consume_trailer;
	ChunkResult r{-2, ""};
	for(const auto &p : parts) {
		std::vector<char> buf(p.begin(), p.end());
		size_t size = buf.size();
		// Decoding happens in place: size goes in as the raw length and returns as the number of
		// decoded bytes now at the front of the buffer. A result of 0 or more ends the body and
		// tells how many bytes lie behind it.
		r.rc = phr_decode_chunked(&dec, buf.data(), &size);
		r.data.append(buf.data(), size);
		if(r.rc != -2) {
			break;
		}
	}
	return r;
}

// Without consume_trailer the last CRLF is left over, hence rc 2 for the same input that otherwise
// gives 0. In the split row the size 10 is hex, so 16 data bytes arrive over three parts. Sixteen
// hex digits fill a 64-bit size, which is why a seventeenth is refused even when the value is
// small.
TEST(HttpParser, ChunkedDecoding)
{
	struct Case {
		const char *name;
		std::vector<std::string> parts;
		bool consume_trailer;
		ssize_t rc;
		const char *data;
	};
	const std::vector<Case> cases = {
		{"one chunk and trailer", {"3\r\nabc\r\n0\r\n\r\n"}, true, 0, "abc"},
		{"without consuming the trailer", {"3\r\nabc\r\n0\r\n\r\n"}, false, 2, "abc"},
		{"bytes behind the body", {"3\r\nabc\r\n0\r\n\r\nXY"}, true, 2, "abc"},
		{"hex sizes and extension", {"a;ext=1\r\n0123456789\r\nF\r\nabcdefghijklmno\r\n0\r\n\r\n"}, true, 0,
		 "0123456789abcdefghijklmno"},
		{"trailer lines", {"1\r\nx\r\n0\r\nT: v\r\n\r\n"}, true, 0, "x"},
		{"split everywhere", {"1", "0\r", "\n0123", "456789ab", "cdef\r", "\n0\r\n", "\r\n"}, true, 0,
		 "0123456789abcdef"},
		{"incomplete", {"5\r\nab"}, true, -2, "ab"},
		{"no digits", {"\r\nabc"}, true, -1, ""},
		{"17 hex digits", {"00000000000000001\r\nx\r\n"}, true, -1, ""},
		{"missing LF after data", {"1\r\nxY\r\n"}, true, -1, "x"},
	};
	for(const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ChunkResult r = decode(c.parts, c.consume_trailer);
		EXPECT_EQ(r.rc, c.rc);
		// After a decoding error the output is not compared, so the data column of those rows has
		// no effect.
		if(r.rc != -1) {
			EXPECT_EQ(r.data, c.data);
		}
	}
}

TEST(HttpParser, ChunkedInData)
{
	phr_chunked_decoder dec = {};
	char buf[] = "4\r\nab";
	size_t size = sizeof(buf) - 1;
	EXPECT_EQ(phr_decode_chunked(&dec, buf, &size), -2);
	EXPECT_TRUE(phr_decode_chunked_is_in_data(&dec));
	// The chunk announces 4 bytes and two have been seen, which leaves 2 to come.
	EXPECT_EQ(dec.bytes_left_in_chunk, 2u);
}

} // namespace
