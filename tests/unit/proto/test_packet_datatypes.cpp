/* Field readers and writers: encodings, bounds and result codes. */
#include <cstring>

#include "proto_test_support.h"

namespace {

// Takes the characters without the terminator and stops at the first NUL, so the row with a NUL
// inside a string spells out its bytes instead.
Bytes str_bytes(const char *s)
{
	return Bytes(s, s + strlen(s));
}

Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for(const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
	return out;
}

// Owns one outgoing packet with room for body_len bytes and frees it at the end of the scope, also
// when an ASSERT leaves the test early.
struct PacketOut {
	corvelane__packet *p = nullptr;
	// EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
	// used in a constructor.
	explicit PacketOut(uint32_t body_len) { EXPECT_EQ(packet__alloc(&p, 0x30, body_len), 0); }
	~PacketOut() { packet__free(p); }
	// Returns the bytes written so far, not the allocated size, since the range ends at pos. A
	// partly filled packet gives a shorter result.
	Bytes body() const
	{
		// Skips the space reserved for a WebSocket frame header, the command byte and the
		// remaining length bytes. For a 4-byte body the length takes one byte, so the body starts
		// at the reserve plus 2.
		uint32_t start = CORV_WS_FRAME_RESERVE + 1 + p->remaining_count;
		return Bytes(p->payload + start, p->payload + p->pos);
	}
};

} // namespace

using DatatypesTest = ProtoTest;

TEST_F(DatatypesTest, StringReads)
{
	struct Case {
		const char *name;
		Bytes body;
		int rc;
		const char *text; /* expected text, NULL for none */
		uint16_t len;
	};
	// The length prefix counts bytes, not characters: 4 + 3 + 4 gives 0x0B for the row with the
	// byte order mark. A prefix running past the data is a malformed packet, while complete data
	// with a NUL or the overlong sequence 0xC0 0xAF is malformed UTF-8.
	const Case cases[] = {
		{"plain", cat({{0x00, 0x0B}, str_bytes("test string")}), 0, "test string", 11},
		{"bom kept", cat({{0x00, 0x0B}, str_bytes("test"), {0xEF, 0xBB, 0xBF}, str_bytes("test")}), 0,
		 "test\xEF\xBB\xBFtest", 11},
		{"empty", {0x00, 0x00}, 0, nullptr, 0},
		{"one length byte", {0x02}, CORV_ERR_MALFORMED_PACKET, nullptr, 0},
		{"short data", {0x00, 0x02, 0x61}, CORV_ERR_MALFORMED_PACKET, nullptr, 0},
		{"nul inside", {0x00, 0x03, 0x61, 0x00, 0x62}, CORV_ERR_MALFORMED_UTF8, nullptr, 0},
		{"bad utf8", {0x00, 0x02, 0xC0, 0xAF}, CORV_ERR_MALFORMED_UTF8, nullptr, 0},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Bytes body = c.body;
		corvelane__packet_in in = packet_over(body);
		// Start values that no result uses, so the null and 0 expected below must have been
		// written by the reader.
		char *text = (char *)"untouched";
		uint16_t len = 99;
		ASSERT_EQ(packet__read_string(&in, &text, &len), c.rc);
		// An empty string reads as null with length 0, not as an allocated "". Bad UTF-8 clears
		// both outputs in the same way.
		if(c.rc == CORV_ERR_MALFORMED_UTF8 || (c.rc == 0 && !c.text)) {
			EXPECT_EQ(text, nullptr);
			EXPECT_EQ(len, 0);
		}
		if(c.text) {
			ASSERT_NE(text, nullptr);
			EXPECT_EQ(std::string(text, len), std::string(c.text));
			EXPECT_EQ(len, c.len);
			// The terminator is not on the wire; the reader adds it behind the copied text.
			EXPECT_EQ(text[len], '\0');
			EXPECT_EQ(in.pos, body.size());
		}
		// Only a successful read hands over memory to free. After a failure text may still point
		// at the literal above.
		if(c.rc == 0) corvelane_free(text);
	}
}

TEST_F(DatatypesTest, BinaryConsumesLengthEvenWhenDataMissing)
{
	Bytes body{0x00, 0x02, 0x61};
	corvelane__packet_in in = packet_over(body);
	uint8_t *data = nullptr;
	uint16_t len = 0;
	EXPECT_EQ(packet__read_binary(&in, &data, &len), CORV_ERR_MALFORMED_PACKET);
	// The two length bytes are consumed before the missing data is noticed, so the position stays
	// at 2 and is not rolled back.
	EXPECT_EQ(in.pos, 2u);

	// Binary data may hold a 0x00, which the string reader refuses.
	Bytes ok{0x00, 0x02, 0x00, 0xFF};
	in = packet_over(ok);
	ASSERT_EQ(packet__read_binary(&in, &data, &len), 0);
	ASSERT_EQ(len, 2);
	EXPECT_EQ(data[0], 0x00);
	EXPECT_EQ(data[1], 0xFF);
	EXPECT_EQ(data[2], 0x00); /* terminator added */
	corvelane_free(data);
}

// Each byte carries 7 bits, lowest group first, and its top bit says that another follows: {0x80,
// 0x01} is 0 + 1 * 128 = 128.
TEST_F(DatatypesTest, Varints)
{
	struct Case {
		Bytes in;
		int rc;
		uint32_t value;
		uint8_t bytes;
	};
	// The good rows sit on both sides of each change in length, up to 128^4 - 1 = 268435455. The
	// bad ones are a fifth byte, a longer form than needed such as {0x80, 0x00} for 0, and input
	// that ends while the top bit still promises more.
	const Case cases[] = {
		{{0x00}, 0, 0, 1},
		{{0x7F}, 0, 127, 1},
		{{0x80, 0x01}, 0, 128, 2},
		{{0xFF, 0x7F}, 0, 16383, 2},
		{{0x80, 0x80, 0x01}, 0, 16384, 3},
		{{0xFF, 0xFF, 0x7F}, 0, 2097151, 3},
		{{0x80, 0x80, 0x80, 0x01}, 0, 2097152, 4},
		{{0xFF, 0xFF, 0xFF, 0x7F}, 0, 268435455, 4},
		{{0x80, 0x80, 0x80, 0x80, 0x01}, CORV_ERR_MALFORMED_PACKET, 0, 0},
		{{0x80, 0x00}, CORV_ERR_MALFORMED_PACKET, 0, 0},
		{{0xFF, 0x80, 0x00}, CORV_ERR_MALFORMED_PACKET, 0, 0},
		{{0x80, 0x80, 0x00}, CORV_ERR_MALFORMED_PACKET, 0, 0},
		{{0xFF, 0xFF, 0x80, 0x00}, CORV_ERR_MALFORMED_PACKET, 0, 0},
		{{0x80}, CORV_ERR_MALFORMED_PACKET, 0, 0},
		{{0x80, 0x80}, CORV_ERR_MALFORMED_PACKET, 0, 0},
		{{0x80, 0x80, 0x80}, CORV_ERR_MALFORMED_PACKET, 0, 0},
		{{0x80, 0x80, 0x80, 0x80}, CORV_ERR_MALFORMED_PACKET, 0, 0},
		{{}, CORV_ERR_MALFORMED_PACKET, 0, 0},
	};
	for(const Case &c : cases) {
		Bytes body = c.in;
		SCOPED_TRACE(::testing::PrintToString(body));
		corvelane__packet_in in = packet_over(body);
		uint32_t value = 12345;
		uint8_t bytes = 0;
		ASSERT_EQ(packet__read_varint(&in, &value, &bytes), c.rc);
		if(c.rc == 0) {
			EXPECT_EQ(value, c.value);
			EXPECT_EQ(bytes, c.bytes);
			EXPECT_EQ(in.pos, c.bytes);

			/* The writer produces the same bytes back. */
			PacketOut out(c.bytes);
			// The packet has room for exactly c.bytes, so a longer encoding than the one read
			// would not fit.
			EXPECT_EQ(packet__write_varint(out.p, c.value), 0);
			EXPECT_EQ(out.body(), c.in);
		}
	}
	uint32_t v;
	Bytes nolen{0x05};
	corvelane__packet_in in = packet_over(nolen);
	EXPECT_EQ(packet__read_varint(&in, &v, nullptr), 0); /* the byte count is optional */
	EXPECT_EQ(v, 5u);
}

TEST_F(DatatypesTest, FixedWidthReadsAndBounds)
{
	Bytes body{0xF3, 0x38};
	corvelane__packet_in in = packet_over(body);
	uint16_t w16;
	ASSERT_EQ(packet__read_uint16(&in, &w16), 0);
	// Most significant byte first: 0xF3 then 0x38.
	EXPECT_EQ(w16, 0xF338);
	EXPECT_EQ(packet__read_uint16(&in, &w16), CORV_ERR_MALFORMED_PACKET);

	Bytes one{0x01};
	in = packet_over(one);
	EXPECT_EQ(packet__read_uint16(&in, &w16), CORV_ERR_MALFORMED_PACKET);
	// Unlike the binary reader, a fixed-width read that does not fit consumes nothing.
	EXPECT_EQ(in.pos, 0u);

	Bytes four{0x01, 0x02, 0x03, 0x04};
	in = packet_over(four);
	uint32_t w32;
	ASSERT_EQ(packet__read_uint32(&in, &w32), 0);
	EXPECT_EQ(w32, 0x01020304u);
	uint8_t b;
	EXPECT_EQ(packet__read_byte(&in, &b), CORV_ERR_MALFORMED_PACKET);

	Bytes empty;
	in = packet_over(empty);
	uint8_t buf[2];
	// Reading zero bytes succeeds even at the end of the data; asking for one more byte fails.
	EXPECT_EQ(packet__read_bytes(&in, buf, 0), 0);
	EXPECT_EQ(packet__read_bytes(&in, buf, 1), CORV_ERR_MALFORMED_PACKET);
}

TEST_F(DatatypesTest, WritersRoundTrip)
{
	// One term per write that produces bytes, 17 in total. The two strings take 2 + 0 and 2 + 3,
	// the prefix included, and the zero-length write_bytes adds nothing.
	PacketOut out(1 + 2 + 4 + 3 + 2 + 5);
	packet__write_byte(out.p, 0xAB);
	packet__write_uint16(out.p, 0xF338);
	packet__write_uint32(out.p, 0xDEADBEEF);
	packet__write_bytes(out.p, "xyz", 3);
	packet__write_bytes(out.p, "", 0);
	ASSERT_EQ(packet__write_string(out.p, "", 0), 0);
	ASSERT_EQ(packet__write_string(out.p, "abc", 3), 0);
	Bytes body = out.body();
	EXPECT_EQ(body, (Bytes{0xAB, 0xF3, 0x38, 0xDE, 0xAD, 0xBE, 0xEF, 'x', 'y', 'z', 0, 0, 0, 3, 'a', 'b', 'c'}));

	corvelane__packet_in in = packet_over(body);
	uint8_t b;
	uint16_t w16;
	uint32_t w32;
	uint8_t raw[3];
	char *s1, *s2;
	uint16_t l1, l2;
	ASSERT_EQ(packet__read_byte(&in, &b), 0);
	ASSERT_EQ(packet__read_uint16(&in, &w16), 0);
	ASSERT_EQ(packet__read_uint32(&in, &w32), 0);
	ASSERT_EQ(packet__read_bytes(&in, raw, 3), 0);
	ASSERT_EQ(packet__read_string(&in, &s1, &l1), 0);
	ASSERT_EQ(packet__read_string(&in, &s2, &l2), 0);
	EXPECT_EQ(b, 0xAB);
	EXPECT_EQ(w16, 0xF338);
	EXPECT_EQ(w32, 0xDEADBEEFu);
	// The round trip does not keep "" as such: it is written as a zero prefix and read back as
	// null, so only s2 needs freeing.
	EXPECT_EQ(s1, nullptr);
	EXPECT_STREQ(s2, "abc");
	EXPECT_EQ(in.pos, body.size());
	corvelane_free(s2);
}

TEST_F(DatatypesTest, WriteVarintRefusesValuesAboveMaximum)
{
	// Room for the longest valid encoding, so the refusal comes from the value 128^4 and not from
	// a lack of space.
	PacketOut out(4);
	uint32_t before = out.p->pos;
	EXPECT_EQ(packet__write_varint(out.p, 268435456u), CORV_ERR_MALFORMED_PACKET);
	EXPECT_EQ(out.p->pos, before);
}

/* A length that does not fit the 16-bit prefix must be refused, not truncated to its low bits. */
TEST_F(DatatypesTest, StringWriterRefusesMoreThan65535Bytes)
{
	// The low 16 bits of 65536 are 0, so a truncated prefix would announce an empty string in
	// front of 65536 stray bytes.
	std::string big(65536, 'a');
	PacketOut out(2 + 65536);
	uint32_t before = out.p->pos;
	EXPECT_EQ(packet__write_string(out.p, big.data(), big.size()), CORV_ERR_PAYLOAD_SIZE);
	EXPECT_EQ(out.p->pos, before);

	// The largest length that fits the prefix. The same packet can be used because the refused
	// write left pos where it was.
	EXPECT_EQ(packet__write_string(out.p, big.data(), 65535), 0);
	Bytes body = out.body();
	ASSERT_GE(body.size(), 2u);
	EXPECT_EQ(body[0], 0xFF);
	EXPECT_EQ(body[1], 0xFF);
}

using DatatypesDeathTest = ProtoTest;

TEST_F(DatatypesDeathTest, WritesPastThePacketStopTheProgram)
{
	// This style runs the child by starting the test program again instead of only forking, which
	// matters if other threads exist.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The packet is built inside the statement, so it lives in the child that dies. The second
	// byte goes one past a 1-byte body; the pattern accepts the check worded with 1 or with count.
	EXPECT_DEATH(
		{
			PacketOut out(1);
			packet__write_byte(out.p, 1);
			packet__write_byte(out.p, 2);
		},
		"out of bounds: packet->pos\\+(1|count) <= packet->packet_length");
	// The 4-byte write is checked as a whole, so 3 free bytes are not enough.
	EXPECT_DEATH(
		{
			PacketOut out(3);
			packet__write_uint32(out.p, 1);
		},
		"packet->pos\\+4 <= packet->packet_length");
	// "abc" needs 2 + 3 = 5 bytes. The prefix fits into 4, so it is the text that hits the bound.
	EXPECT_DEATH(
		{
			PacketOut out(4);
			(void)packet__write_string(out.p, "abc", 3);
		},
		"out of bounds: packet->pos\\+(1|count) <= packet->packet_length");
}
