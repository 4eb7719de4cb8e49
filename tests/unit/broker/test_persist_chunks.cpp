/* Persistence chunk readers and writers: every chunk kind written and read back, the byte layouts
 * that other programs depend on, the read-only old formats, and refusal of short or inconsistent
 * chunks. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "broker_internal.h"
#include "persist.h"

namespace {

using bytes = std::vector<uint8_t>;

/* A scratch file holding what a test writes or puts there. */
struct scratch {
	// tmpfile gives an unnamed file that disappears when closed, so tests leave nothing behind and
	// cannot collide.
	FILE *f = tmpfile();
	scratch() { EXPECT_NE(f, nullptr); }
	// Leaves the position at the start, where the chunk readers expect it. The empty case skips
	// the write because data() of an empty vector may be null.
	explicit scratch(const bytes &content) : scratch()
	{
		if(!content.empty()) {
			fwrite(content.data(), 1, content.size(), f);
		}
		rewind(f);
	}
	~scratch() { fclose(f); }
	// Takes the current position as the size, so it has to be called right after writing, before
	// any read or rewind. It leaves the file rewound, which lets a test compare the bytes and then
	// read the same chunk back.
	bytes contents()
	{
		fflush(f);
		long end = ftell(f);
		bytes out((size_t)end);
		rewind(f);
		EXPECT_EQ(fread(out.data(), 1, out.size(), f), out.size());
		rewind(f);
		return out;
	}
	long left() { return persist__bytes_left(f); }
};

// Together with be32 this encodes the 16 and 32-bit fields byte by byte, most significant first,
// so the expected bytes do not depend on the machine or on the code under test.
void be16(bytes &b, uint16_t v)
{
	b.push_back((uint8_t)(v >> 8));
	b.push_back((uint8_t)v);
}
void be32(bytes &b, uint32_t v)
{
	for(int s = 24; s >= 0; s -= 8) b.push_back((uint8_t)(v >> s));
}
// The 64-bit fields are stored in the machine's own byte order, unlike the shorter ones. Changing
// this to big endian would no longer match what the writers produce.
void host64(bytes &b, uint64_t v)
{
	uint8_t raw[8];
	memcpy(raw, &v, 8);
	b.insert(b.end(), raw, raw + 8);
}
bytes operator+(bytes a, const bytes &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}
void str(bytes &b, const std::string &s)
{
	b.insert(b.end(), s.begin(), s.end());
}
// In the old formats each string carries its own 16-bit length directly in front. The newer ones
// collect the lengths in a fixed part and put the strings after it.
void str16(bytes &b, const std::string &s)
{
	be16(b, (uint16_t)s.size());
	str(b, s);
}

/* Reads the header of the chunk at the start of `f` (format 5/6). */
void header(FILE *f, uint32_t expect_type, uint32_t expect_length)
{
	uint32_t type = 0, length = 0;
	// A failed ASSERT leaves this helper but not the calling test, which then goes on to read the
	// body.
	ASSERT_EQ(persist__chunk_header_read(f, &type, &length), 0);
	EXPECT_EQ(type, expect_type);
	EXPECT_EQ(length, expect_length);
}

class PersistChunks : public ::testing::Test {
protected:
	// The version is a global that the readers and checks consult. Setting it before each test
	// undoes the change made by tests that switch to format 4.
	void SetUp() override { db_version = 6; }
};

TEST_F(PersistChunks, CfgRoundTripAndLayout)
{
	scratch s;
	chunk_cfg in{0x0102030405060708ULL, 1, 8, 0};
	ASSERT_EQ(persist__chunk_cfg_write_v6(s.f, &in), 0);
	bytes expect;
	be32(expect, DB_CHUNK_CFG);
	be32(expect, 16);
	host64(expect, in.last_db_id);
	// The 16-byte body is the 8-byte id, the shutdown flag, the id size and six zero bytes.
	// Comparing the complete file fixes these offsets, which a plain round trip would not notice
	// if writer and reader changed together.
	expect.insert(expect.end(), {1, 8, 0, 0, 0, 0, 0, 0});
	EXPECT_EQ(s.contents(), expect);

	header(s.f, DB_CHUNK_CFG, 16);
	chunk_cfg out{};
	ASSERT_EQ(persist__chunk_cfg_read_v56(s.f, &out), 0);
	EXPECT_EQ(out.last_db_id, in.last_db_id);
	EXPECT_EQ(out.shutdown, 1);
	EXPECT_EQ(out.dbid_size, 8);
	EXPECT_EQ(s.left(), 0);
}

TEST_F(PersistChunks, BaseMsgRoundTrip)
{
	struct row {
		const char *name;
		const char *source_id;
		const char *username;
		std::string payload;
		bool with_properties;
	};
	// The rows cover present and absent optional parts. The first payload has a NUL in the middle,
	// so it is built with an explicit length of 8 and any code that treats payloads as C strings
	// would cut it to 3 bytes.
	const row rows[] = {
		{"full", "publisher", "user", std::string("pay\0load", 8), true},
		{"no source, no payload", nullptr, nullptr, "", false},
		{"id only", "p", nullptr, "x", false},
	};
	for(const row &r : rows) {
		SCOPED_TRACE(r.name);
		chunk_base_msg in{};
		in.store_id = 0xA1B2C3D4E5F60718ULL;
		in.expiry_time = 1700000000;
		in.payloadlen = (uint32_t)r.payload.size();
		in.source_mid = 4242;
		in.source.id = const_cast<char *>(r.source_id);
		in.id_len = r.source_id ? (uint16_t)strlen(r.source_id) : 0;
		in.source.username = const_cast<char *>(r.username);
		in.username_len = r.username ? (uint16_t)strlen(r.username) : 0;
		in.topic = const_cast<char *>("a/b/c");
		in.topic_len = 5;
		in.source_port = 1883;
		in.qos = 2;
		in.retain = 1;
		in.payload = r.payload.empty() ? nullptr : const_cast<char *>(r.payload.data());
		corvelane_property *props = nullptr;
		if(r.with_properties) {
			ASSERT_EQ(corvelane_property_add_int32(&props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, 60), 0);
			ASSERT_EQ(corvelane_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "k", "v"), 0);
		}
		in.properties = props;
		uint32_t props_len = props ? corvelane_property_get_remaining_length(props) : 0;
		// The body is 32 fixed bytes and then the strings, payload and properties without
		// separators. For the last row that is 32 + 1 + 0 + 5 + 1 = 39 bytes, and 47 in the file
		// with the 8-byte header.
		uint32_t length = 32 + in.id_len + in.username_len + 5 + in.payloadlen + props_len;

		scratch s;
		ASSERT_EQ(persist__chunk_message_store_write_v6(s.f, &in), 0);
		EXPECT_EQ(s.contents().size(), 8u + length);
		header(s.f, DB_CHUNK_BASE_MSG, length);
		chunk_base_msg out{};
		ASSERT_EQ(persist__chunk_base_msg_read_v56(s.f, &out, length), 0);
		EXPECT_EQ(s.left(), 0);
		EXPECT_EQ(out.store_id, in.store_id);
		EXPECT_EQ(out.expiry_time, in.expiry_time);
		EXPECT_EQ(out.source_mid, 4242);
		EXPECT_EQ(out.source_port, 1883);
		EXPECT_EQ(out.qos, 2);
		EXPECT_EQ(out.retain, 1);
		EXPECT_STREQ(out.topic, "a/b/c");
		// A missing id or username has to come back as a null pointer, not as an empty string.
		EXPECT_EQ(out.source.id == nullptr, r.source_id == nullptr);
		if(r.source_id) {
			EXPECT_STREQ(out.source.id, r.source_id);
		}
		EXPECT_EQ(out.source.username == nullptr, r.username == nullptr);
		if(r.username) {
			EXPECT_STREQ(out.source.username, r.username);
		}
		ASSERT_EQ(out.payloadlen, r.payload.size());
		if(r.payload.empty()) {
			EXPECT_EQ(out.payload, nullptr);
		} else {
			EXPECT_EQ(std::string((char *)out.payload, out.payloadlen), r.payload);
			// The reader puts a NUL behind the payload that is not counted in payloadlen, so its
			// buffer is one byte larger than the payload.
			EXPECT_EQ(((char *)out.payload)[out.payloadlen], '\0');
		}
		if(r.with_properties) {
			uint32_t expiry = 0;
			EXPECT_NE(corvelane_property_read_int32(out.properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &expiry, false),
					  nullptr);
			EXPECT_EQ(expiry, 60u);
			char *name = nullptr, *value = nullptr;
			EXPECT_NE(corvelane_property_read_string_pair(out.properties, MQTT_PROP_USER_PROPERTY, &name, &value, false),
					  nullptr);
			EXPECT_STREQ(name, "k");
			EXPECT_STREQ(value, "v");
			// The property reader hands out copies of both strings, so they are freed apart from
			// the property list.
			corvelane_free(name);
			corvelane_free(value);
		} else {
			EXPECT_EQ(out.properties, nullptr);
		}
		// Frees what the reader allocated for out. The strings of in are borrowed from literals
		// and the row, and must not go through this function. Its property list belongs to props
		// and is freed on its own.
		persist__chunk_base_msg_free(&out);
		corvelane_property_free_all(&props);
	}
}

TEST_F(PersistChunks, ClientMsgRoundTripAndSubscriptionIdentifierBlock)
{
	for(uint32_t identifier : {0u, 1u, 268435455u}) {
		SCOPED_TRACE(identifier);
		chunk_client_msg in{};
		in.store_id = 77;
		in.mid = 65535;
		in.id_len = 6;
		in.qos = 1;
		in.state = 11;
		in.retain_dup = 0x13;
		in.direction = 1;
		in.clientid = const_cast<char *>("client");
		in.subscription_identifier = identifier;

		scratch s;
		ASSERT_EQ(persist__chunk_client_msg_write_v6(s.f, &in), 0);
		bytes all = s.contents();
		// Identifier 0 means none and writes no block. Otherwise the block is one length byte, the
		// property identifier 0x0B and a varint: 1 takes 1 + 1 + 1 = 3 bytes, and 268435455, the
		// largest four-byte varint, takes 1 + 1 + 4 = 6.
		uint32_t block = identifier == 0 ? 0 : (identifier == 1 ? 3 : 6);
		uint32_t length = 16 + 6 + block;
		ASSERT_EQ(all.size(), 8u + length);
		if(identifier == 1) {
			EXPECT_EQ(bytes(all.end() - 3, all.end()), (bytes{0x02, 0x0B, 0x01}));
		}
		header(s.f, DB_CHUNK_CLIENT_MSG, length);
		chunk_client_msg out{};
		ASSERT_EQ(persist__chunk_client_msg_read_v56(s.f, &out, length), 0);
		EXPECT_EQ(s.left(), 0);
		EXPECT_EQ(out.store_id, 77u);
		EXPECT_EQ(out.mid, 65535);
		EXPECT_EQ(out.qos, 1);
		EXPECT_EQ(out.state, 11);
		EXPECT_EQ(out.retain_dup, 0x13);
		EXPECT_EQ(out.direction, 1);
		EXPECT_STREQ(out.clientid, "client");
		EXPECT_EQ(out.subscription_identifier, identifier);
		persist__chunk_client_msg_free(&out);
	}
}

// Three chunks follow one another in one file, as in a real store. Each reader has to stop exactly
// at the end of its chunk, or the next header would be read from the wrong place.
TEST_F(PersistChunks, RetainSubAndClientRoundTrip)
{
	scratch s;
	chunk_retain retain{0xFFFFFFFFFFFFFFF0ULL};
	chunk_sub sub{};
	sub.identifier = 99;
	sub.clientid = const_cast<char *>("subber");
	sub.id_len = 6;
	sub.topic = const_cast<char *>("$SYS/#");
	sub.topic_len = 6;
	sub.qos = 2;
	sub.options = 0x2C;
	chunk_client client{};
	client.session_expiry_time = 1800000000;
	client.session_expiry_interval = UINT32_MAX;
	client.last_mid = 513;
	client.clientid = const_cast<char *>("me");
	client.id_len = 2;
	client.listener_port = 8883;
	client.username = const_cast<char *>("bob");
	client.username_len = 3;
	ASSERT_EQ(persist__chunk_retain_write_v6(s.f, &retain), 0);
	ASSERT_EQ(persist__chunk_sub_write_v6(s.f, &sub), 0);
	ASSERT_EQ(persist__chunk_client_write_v6(s.f, &client), 0);
	// Each term is the 8-byte header plus the body. The subscription has 12 fixed bytes and two
	// strings of 6, the client 24 fixed bytes and strings of 2 and 3.
	EXPECT_EQ(s.contents().size(), (8u + 8) + (8u + 12 + 12) + (8u + 24 + 5));

	header(s.f, DB_CHUNK_RETAIN, 8);
	chunk_retain r{};
	ASSERT_EQ(persist__chunk_retain_read_v56(s.f, &r), 0);
	EXPECT_EQ(r.store_id, retain.store_id);

	header(s.f, DB_CHUNK_SUB, 24);
	chunk_sub sb{};
	ASSERT_EQ(persist__chunk_sub_read_v56(s.f, &sb), 0);
	EXPECT_EQ(sb.identifier, 99u);
	EXPECT_STREQ(sb.clientid, "subber");
	EXPECT_STREQ(sb.topic, "$SYS/#");
	// Compares the two fields combined, 0x02 with 0x2C giving 0x2E, so the check holds however the
	// reader divides the bits between them.
	EXPECT_EQ(sb.qos | sb.options, 0x2E);
	persist__chunk_sub_free(&sb);

	header(s.f, DB_CHUNK_CLIENT, 29);
	chunk_client c{};
	ASSERT_EQ(persist__chunk_client_read_v56(s.f, &c, 6), 0);
	EXPECT_EQ(c.session_expiry_time, 1800000000);
	EXPECT_EQ(c.session_expiry_interval, UINT32_MAX);
	EXPECT_EQ(c.last_mid, 513);
	EXPECT_EQ(c.listener_port, 8883);
	EXPECT_STREQ(c.clientid, "me");
	EXPECT_STREQ(c.username, "bob");
	persist__chunk_client_free(&c);
	EXPECT_EQ(s.left(), 0);
}

// In format 5 the fixed part ends after the id length, at 16 bytes, and the id follows at once.
// Reading it with the format 6 layout would take the start of the id for the port.
TEST_F(PersistChunks, ClientFormat5HasNoPortOrUsername)
{
	bytes b;
	host64(b, 123);
	be32(b, 3600);
	be16(b, 7);
	be16(b, 3);
	str(b, "old");
	scratch s(b);
	chunk_client c{};
	ASSERT_EQ(persist__chunk_client_read_v56(s.f, &c, 5), 0);
	EXPECT_EQ(c.session_expiry_time, 123);
	EXPECT_EQ(c.session_expiry_interval, 3600u);
	EXPECT_EQ(c.last_mid, 7);
	EXPECT_STREQ(c.clientid, "old");
	EXPECT_EQ(c.username, nullptr);
	EXPECT_EQ(s.left(), 0);
	persist__chunk_client_free(&c);

	chunk_client other{};
	// This reader handles formats 5 and 6 alone. Any older version given to it must fail instead
	// of being read with the wrong layout.
	EXPECT_EQ(persist__chunk_client_read_v56(s.f, &other, 4), 1);
}

TEST_F(PersistChunks, ClientWithEmptyIdIsReportedAndConsumed)
{
	bytes b;
	host64(b, 0);
	be32(b, 10);
	be16(b, 0);
	be16(b, 0); /* no id */
	be16(b, 0);
	be16(b, 4); /* but a username */
	be32(b, 0);
	str(b, "user");
	scratch s(b);
	chunk_client c{};
	// The negative result sets a client without an id apart from a read error. The username is
	// still consumed, so a caller can skip this record and carry on with the next chunk.
	EXPECT_EQ(persist__chunk_client_read_v56(s.f, &c, 6), -1);
	EXPECT_EQ(c.clientid, nullptr);
	EXPECT_EQ(c.username, nullptr);
	EXPECT_EQ(s.left(), 0);
}

TEST_F(PersistChunks, OldFormatsAreRead)
{
	db_version = 4;
	{
		// In the old layout the two single bytes come before the id, the reverse of the newer one.
		bytes b{1, 8};
		host64(b, 555);
		scratch s(b);
		chunk_cfg c{};
		ASSERT_EQ(persist__chunk_cfg_read_v234(s.f, &c), 0);
		EXPECT_EQ(c.shutdown, 1);
		EXPECT_EQ(c.dbid_size, 8);
		EXPECT_EQ(c.last_db_id, 555u);
	}
	for(uint32_t version : {2u, 3u, 4u}) {
		SCOPED_TRACE(version);
		bytes b;
		host64(b, 9);
		str16(b, "src");
		// Format 4 added the username and the port between the source id and the mid. Versions 2
		// and 3 go straight on to the mid, so the version passed in decides where each later field
		// is found.
		if(version == 4) {
			str16(b, "usr");
			be16(b, 1884);
		}
		be16(b, 12); /* source mid */
		be16(b, 0xFFFF); /* ignored */
		str16(b, "t/x");
		b.push_back(1); /* qos */
		b.push_back(1); /* retain */
		be32(b, 2);
		str(b, "hi");
		scratch s(b);
		chunk_base_msg m{};
		ASSERT_EQ(persist__chunk_base_msg_read_v234(s.f, &m, version), 0);
		EXPECT_EQ(m.store_id, 9u);
		EXPECT_STREQ(m.source.id, "src");
		if(version == 4) {
			EXPECT_STREQ(m.source.username, "usr");
			EXPECT_EQ(m.source_port, 1884);
		} else {
			EXPECT_EQ(m.source.username, nullptr);
		}
		EXPECT_EQ(m.source_mid, 12);
		EXPECT_STREQ(m.topic, "t/x");
		EXPECT_EQ(m.topic_len, 3);
		EXPECT_EQ(m.qos, 1);
		EXPECT_EQ(m.retain, 1);
		EXPECT_EQ(std::string((char *)m.payload, m.payloadlen), "hi");
		EXPECT_EQ(s.left(), 0);
		persist__chunk_base_msg_free(&m);
	}
	{
		/* The retain and dup bytes combine as in the newer formats. */
		struct {
			uint8_t retain, dup, combined;
		} rows[] = {{1, 3, 0x13}, {0, 1, 0x01}};
		// Retain moves to the high four bits and dup stays in the low ones: retain 1 and dup 3
		// give 0x10 + 0x03 = 0x13.
		for(auto &r : rows) {
			bytes b;
			str16(b, "cid");
			host64(b, 31);
			be16(b, 8);
			// The single bytes stand in the order QoS, retain, direction, state, dup.
			b.insert(b.end(), {2, r.retain, 1, 7, r.dup});
			scratch s(b);
			chunk_client_msg m{};
			ASSERT_EQ(persist__chunk_client_msg_read_v234(s.f, &m), 0);
			EXPECT_STREQ(m.clientid, "cid");
			EXPECT_EQ(m.store_id, 31u);
			EXPECT_EQ(m.mid, 8);
			EXPECT_EQ(m.qos, 2);
			EXPECT_EQ(m.direction, 1);
			EXPECT_EQ(m.state, 7);
			EXPECT_EQ(m.retain_dup, r.combined);
			persist__chunk_client_msg_free(&m);
		}
	}
	{
		bytes b;
		str16(b, "cid");
		str16(b, "f/#");
		b.push_back(1);
		scratch s(b);
		chunk_sub sb{};
		ASSERT_EQ(persist__chunk_sub_read_v234(s.f, &sb), 0);
		EXPECT_STREQ(sb.clientid, "cid");
		EXPECT_STREQ(sb.topic, "f/#");
		EXPECT_EQ(sb.qos, 1);
		persist__chunk_sub_free(&sb);
	}
	for(uint32_t version : {2u, 3u}) {
		bytes b;
		str16(b, "cid");
		be16(b, 300);
		// Format 3 has 8 more bytes than format 2 that the reader must consume without using them.
		// The filler value shows up if they are taken for a field, and the check of the remaining
		// bytes fails if they are left unread.
		if(version == 3) b.insert(b.end(), 8, 0xEE);
		scratch s(b);
		chunk_client c{};
		ASSERT_EQ(persist__chunk_client_read_v234(s.f, &c, version), 0);
		EXPECT_STREQ(c.clientid, "cid");
		EXPECT_EQ(c.last_mid, 300);
		EXPECT_EQ(s.left(), 0);
		persist__chunk_client_free(&c);
	}
}

/* The encoded body (without header) of one valid chunk of each kind, for truncation. */
struct body_case {
	// The name labels failures, and the type selects the reader in read_body.
	const char *name;
	uint32_t type;
	bytes body;
};

// Builds the bodies with the real writers, so they follow the current layout by themselves.
// Optional parts are filled in where a kind has them, since a cut inside a string or property
// block is among the cases to be tried.
std::vector<body_case> valid_bodies()
{
	scratch s;
	chunk_cfg cfg{1, 0, 8, 0};
	chunk_base_msg bm{};
	bm.store_id = 5;
	bm.payloadlen = 3;
	bm.payload = const_cast<char *>("abc");
	bm.topic = const_cast<char *>("t");
	bm.topic_len = 1;
	bm.source.id = const_cast<char *>("id");
	bm.id_len = 2;
	corvelane_property *props = nullptr;
	corvelane_property_add_string(&props, MQTT_PROP_CONTENT_TYPE, "text/plain");
	bm.properties = props;
	chunk_client_msg cm{};
	cm.store_id = 5;
	cm.clientid = const_cast<char *>("c");
	cm.id_len = 1;
	// A value of 300 needs a two-byte varint, so one of the cuts falls in the middle of it.
	cm.subscription_identifier = 300;
	chunk_retain rt{5};
	chunk_sub sb{};
	sb.clientid = const_cast<char *>("c");
	sb.id_len = 1;
	sb.topic = const_cast<char *>("a/+");
	sb.topic_len = 3;
	chunk_client cl{};
	cl.clientid = const_cast<char *>("c");
	cl.id_len = 1;
	cl.username = const_cast<char *>("u");
	cl.username_len = 1;

	std::vector<body_case> out;
	// Takes what was just written, strips the 8-byte header and swaps in a new file, so the next
	// body starts at offset 0. The write happens while the arguments are evaluated, before this
	// code runs, and each call picks up the current s.f.
	auto take = [&](const char *name, uint32_t type, int rc) {
		EXPECT_EQ(rc, 0);
		bytes all = s.contents();
		out.push_back({name, type, bytes(all.begin() + 8, all.end())});
		fclose(s.f);
		s.f = tmpfile();
	};
	take("cfg", DB_CHUNK_CFG, persist__chunk_cfg_write_v6(s.f, &cfg));
	take("base_msg", DB_CHUNK_BASE_MSG, persist__chunk_message_store_write_v6(s.f, &bm));
	take("client_msg", DB_CHUNK_CLIENT_MSG, persist__chunk_client_msg_write_v6(s.f, &cm));
	take("retain", DB_CHUNK_RETAIN, persist__chunk_retain_write_v6(s.f, &rt));
	take("sub", DB_CHUNK_SUB, persist__chunk_sub_write_v6(s.f, &sb));
	take("client", DB_CHUNK_CLIENT, persist__chunk_client_write_v6(s.f, &cl));
	// The list may be freed now because the message that refers to it has already been written.
	corvelane_property_free_all(&props);
	return out;
}

/* Reads a body as chunk `type` with the given declared length; the reader's result. */
int read_body(uint32_t type, const bytes &body, uint32_t length)
{
	// The declared length is separate from the size of the body, which lets a test claim more
	// bytes than the file holds. The kinds of fixed size, as well as sub and client, take no
	// length.
	scratch s(body);
	switch(type) {
		case DB_CHUNK_CFG: {
			chunk_cfg c{};
			return persist__chunk_cfg_read_v56(s.f, &c);
		}
		case DB_CHUNK_BASE_MSG: {
			chunk_base_msg c{};
			int rc = persist__chunk_base_msg_read_v56(s.f, &c, length);
			// A failing reader must release what it had allocated and leave null pointers behind.
			// The free call that follows runs in both cases and would otherwise release the same
			// memory twice.
			if(rc) {
				EXPECT_EQ(c.topic, nullptr);
				EXPECT_EQ(c.payload, nullptr);
				EXPECT_EQ(c.source.id, nullptr);
				EXPECT_EQ(c.properties, nullptr);
			}
			persist__chunk_base_msg_free(&c);
			return rc;
		}
		case DB_CHUNK_CLIENT_MSG: {
			chunk_client_msg c{};
			int rc = persist__chunk_client_msg_read_v56(s.f, &c, length);
			if(rc) {
				EXPECT_EQ(c.clientid, nullptr);
			}
			persist__chunk_client_msg_free(&c);
			return rc;
		}
		case DB_CHUNK_RETAIN: {
			chunk_retain c{};
			return persist__chunk_retain_read_v56(s.f, &c);
		}
		case DB_CHUNK_SUB: {
			chunk_sub c{};
			int rc = persist__chunk_sub_read_v56(s.f, &c);
			if(rc) {
				EXPECT_EQ(c.clientid, nullptr);
			}
			persist__chunk_sub_free(&c);
			return rc;
		}
		case DB_CHUNK_CLIENT: {
			chunk_client c{};
			int rc = persist__chunk_client_read_v56(s.f, &c, 6);
			if(rc) {
				EXPECT_EQ(c.clientid, nullptr);
			}
			persist__chunk_client_free(&c);
			return rc;
		}
	}
	// A value that no caller expects, so a type missing from the switch fails the tests that look
	// for success.
	return -100;
}

TEST_F(PersistChunks, EveryTruncatedBodyIsRefused)
{
	for(const body_case &c : valid_bodies()) {
		SCOPED_TRACE(c.name);
		// The uncut body has to be accepted first, or the refusals below would prove nothing.
		// After that each cut keeps the full declared length, as in a file that ends too early.
		EXPECT_EQ(read_body(c.type, c.body, (uint32_t)c.body.size()), 0);
		for(size_t cut = 0; cut < c.body.size(); cut++) {
			SCOPED_TRACE(cut);
			bytes shorter(c.body.begin(), c.body.begin() + (long)cut);
			EXPECT_NE(read_body(c.type, shorter, (uint32_t)c.body.size()), 0);
		}
	}
}

TEST_F(PersistChunks, InconsistentBaseMsgLengthsAreRefused)
{
	// Builds just the fixed part: 8 + 8 + 4 + five times 2 + 1 + 1 = 32 bytes. No string or
	// payload follows unless a row appends it.
	auto body = [](uint32_t payloadlen, uint16_t topic_len) {
		bytes b;
		host64(b, 1);
		host64(b, 0);
		be32(b, payloadlen);
		be16(b, 0);
		be16(b, 0);
		be16(b, 0);
		be16(b, topic_len);
		be16(b, 0);
		b.push_back(0);
		b.push_back(0);
		return b;
	};
	struct {
		const char *name;
		bytes b;
		uint32_t length;
		int rc;
	} rows[] = {
		/* Strings and payload add up to more than the body. */
		{"lengths exceed body", body(10, 5), 40, 3},
		{"body shorter than fixed part", body(0, 0), 20, 3},
		{"payload above the limit", body(0x10000000, 1), 0xFFFFFFFF, 3},
		/* At the limit the length is allowed, but the file cannot hold it: a short read, and no
		 * 256 MiB allocation. */
		{"payload at the limit", body(0x0FFFFFFF, 1) + bytes{'t'}, 32 + 1 + 0x0FFFFFFF, 13},
	};
	// The first row needs 32 + 10 + 5 = 47 bytes but declares 40. Result 3 stands for lengths that
	// contradict each other and 13 for a file that ends early, so the rows also pin down which
	// check caught the problem.
	for(auto &r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(read_body(DB_CHUNK_BASE_MSG, r.b, r.length), r.rc);
	}

	/* Zero topic length reads as an absent topic (the restore refuses it). */
	bytes ok = body(0, 0);
	scratch s(ok);
	chunk_base_msg m{};
	EXPECT_EQ(persist__chunk_base_msg_read_v56(s.f, &m, 32), 0);
	EXPECT_EQ(m.topic, nullptr);
}

TEST_F(PersistChunks, GarbagePropertyBlocksAreRefused)
{
	// A valid message without source or payload and with the one-byte topic t, 33 bytes in all, so
	// whatever is appended falls where the property block belongs.
	bytes fixed_bm;
	host64(fixed_bm, 1);
	host64(fixed_bm, 0);
	be32(fixed_bm, 0);
	be16(fixed_bm, 0);
	be16(fixed_bm, 0);
	be16(fixed_bm, 0);
	be16(fixed_bm, 1);
	be16(fixed_bm, 0);
	fixed_bm.push_back(0);
	fixed_bm.push_back(0);
	fixed_bm.push_back('t');

	// The same for a client message: 16 fixed bytes and a one-character client id, followed
	// directly by the place of the property block.
	bytes fixed_cm;
	host64(fixed_cm, 1);
	be16(fixed_cm, 1);
	be16(fixed_cm, 1);
	fixed_cm.insert(fixed_cm.end(), {1, 2, 0, 1});
	fixed_cm.push_back('c');

	const bytes blocks[] = {
		{0x05, 0x0B, 0x01},			 /* declares more than it holds */
		{0x02, 0x7F, 0x00},			 /* unknown property identifier */
		{0x02, 0x0B, 0x01, 0x00},	 /* trailing byte after the block */
		{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, /* length varint too long */
	};
	for(const bytes &block : blocks) {
		bytes bm = fixed_bm;
		bm.insert(bm.end(), block.begin(), block.end());
		// The declared length includes the appended block and matches the real size, so the length
		// checks pass and a refusal has to come from parsing the properties.
		EXPECT_NE(read_body(DB_CHUNK_BASE_MSG, bm, (uint32_t)bm.size()), 0);
		bytes cm = fixed_cm;
		cm.insert(cm.end(), block.begin(), block.end());
		EXPECT_NE(read_body(DB_CHUNK_CLIENT_MSG, cm, (uint32_t)cm.size()), 0);
	}
}

TEST_F(PersistChunks, ChunkLengthChecks)
{
	// The length check compares a declared length with the bytes left in the file: 10 just fits
	// and 11 does not.
	scratch s(bytes(10, 0));
	EXPECT_EQ(persist__chunk_check_length(s.f, 2, 10, 0), 0);
	EXPECT_EQ(persist__chunk_check_length(s.f, 2, 11, 0), 3);
	EXPECT_EQ(persist__chunk_check_consumed(s.f, 0, 5, 0, 0), 0);
	fseek(s.f, 4, SEEK_SET);
	// From start 0 the position is now 4, which agrees with a length of 4. A length of 6 means the
	// reader stopped two bytes short and is reported as an error.
	EXPECT_EQ(persist__chunk_check_consumed(s.f, 0, 5, 4, 0), 0);
	EXPECT_EQ(persist__chunk_check_consumed(s.f, 0, 5, 6, 0), 3);
	db_version = 4; /* old formats are not held to their lengths */
	EXPECT_EQ(persist__chunk_check_consumed(s.f, 0, 5, 6, 0), 0);
}

TEST_F(PersistChunks, StringHelpers)
{
	bytes b;
	str16(b, "hello");
	b.push_back(0);
	scratch s(b);
	char *out = nullptr;
	ASSERT_EQ(persist__read_string(s.f, &out), 0);
	EXPECT_STREQ(out, "hello");
	corvelane_free(out);
	// The pointer still holds the address freed above. The reader has to clear it even when it
	// fails, or a caller that frees on error would free it twice.
	EXPECT_EQ(persist__read_string(s.f, &out), 3); /* one byte left: no complete length */
	EXPECT_EQ(out, nullptr);
	rewind(s.f);
	// A length of 0 succeeds and gives a null pointer, which is how absent optional strings are
	// told apart from present ones. The following request for 100 bytes fails because the file
	// holds 2 + 5 + 1 = 8.
	EXPECT_EQ(persist__read_string_len(s.f, &out, 0), 0);
	EXPECT_EQ(out, nullptr);
	EXPECT_EQ(persist__read_string_len(s.f, &out, 100), 1);
	EXPECT_EQ(out, nullptr);
}

} // namespace
