/* Saving the broker state into the persistence file and restoring it: what is written and what is
 * left out, what comes back, and how broken files are refused. */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <utlist.h>

#include "broker_internal.h"
#include "database.h"
#include "persist.h"
#include "retain.h"
#include "session_expiry.h"
#include "subs.h"

namespace {

using bytes = std::vector<uint8_t>;

// Appends the value most significant byte first, the byte order of the file's integers: 99 becomes
// 0, 0, 0, 99.
void be32(bytes &b, uint32_t v)
{
	for(int s = 24; s >= 0; s -= 8) b.push_back((uint8_t)(v >> s));
}

// The CRC comes before the version in the file. Its default of 0 is enough because restore accepts
// any CRC value, as the "any CRC" row of BrokenFilesAreRefused shows.
bytes file_header(uint32_t version = 6, uint32_t crc = 0)
{
	bytes b(CORV_DB_MAGIC, CORV_DB_MAGIC + CORV_DB_MAGIC_LEN);
	be32(b, crc);
	be32(b, version);
	return b;
}

/* Encodes chunks with the writers, for hand-made files. */
struct chunk_file {
	FILE *f = tmpfile();
	~chunk_file() { fclose(f); }
	// Returns everything written so far. The stream position after the last write is the size, so
	// it must be read before rewind. A new temporary file then replaces the closed one, which lets
	// the object be used again and leaves the destructor a stream to close.
	bytes take()
	{
		fflush(f);
		bytes out((size_t)ftell(f));
		rewind(f);
		EXPECT_EQ(fread(out.data(), 1, out.size(), f), out.size());
		fclose(f);
		f = tmpfile();
		return out;
	}
};

// With end_marked set, the CFG chunk promises that an END chunk will close the file, and restore
// then refuses a file without one. With it unset, the file may stop after any complete chunk.
bytes cfg_chunk(uint64_t last_db_id, uint8_t size = 8, bool end_marked = false)
{
	chunk_file cf;
	chunk_cfg c{last_db_id, 0, size, (uint8_t)end_marked};
	EXPECT_EQ(persist__chunk_cfg_write_v6(cf.f, &c), 0);
	return cf.take();
}

bytes end_chunk()
{
	chunk_file cf;
	EXPECT_EQ(persist__chunk_end_write_v6(cf.f), 0);
	return cf.take();
}

bytes base_msg_chunk(uint64_t store_id, const char *topic, int64_t expiry_time = 0)
{
	chunk_file cf;
	// Static, so it keeps the values of the previous call; the memset is what stops them from
	// leaking into the next chunk.
	static chunk_base_msg c;
	memset(&c, 0, sizeof(c));
	c.store_id = store_id;
	c.expiry_time = expiry_time;
	c.topic = const_cast<char *>(topic);
	c.topic_len = (uint16_t)strlen(topic);
	c.payload = const_cast<char *>("pl");
	c.payloadlen = 2;
	c.qos = 1;
	EXPECT_EQ(persist__chunk_message_store_write_v6(cf.f, &c), 0);
	return cf.take();
}

// An expiry_time of 0 stands for "interval seconds from now", so a literal 0 cannot be written
// through this helper. Any other value goes into the file unchanged, including negative or
// absurdly large ones.
bytes client_chunk(const char *id, uint32_t interval = 3600, int64_t expiry_time = 0)
{
	chunk_file cf;
	chunk_client c{};
	c.clientid = const_cast<char *>(id);
	c.id_len = (uint16_t)strlen(id);
	c.session_expiry_interval = interval;
	c.session_expiry_time = expiry_time ? expiry_time : time(nullptr) + interval;
	EXPECT_EQ(persist__chunk_client_write_v6(cf.f, &c), 0);
	return cf.take();
}

bytes client_msg_chunk(const char *id, uint64_t store_id, uint16_t mid, uint8_t state, uint8_t qos = 1)
{
	chunk_file cf;
	chunk_client_msg c{};
	c.clientid = const_cast<char *>(id);
	c.id_len = (uint16_t)strlen(id);
	c.store_id = store_id;
	c.mid = mid;
	c.qos = qos;
	c.state = state;
	// Direction 1 is the outgoing side: these messages come back in the session's msgs_out.
	c.direction = 1;
	EXPECT_EQ(persist__chunk_client_msg_write_v6(cf.f, &c), 0);
	return cf.take();
}

// Joins chunks into file content. The left side is taken by value, so a named operand is not
// changed and a chain of temporaries is moved along instead of copied at every step.
bytes operator+(bytes a, const bytes &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// Gives each test its own temporary directory and a freshly opened broker state in the global db.
// The helpers build state through the broker's own functions, so a save sees what a running broker
// would hold.
class PersistRestore : public ::testing::Test {
protected:
	broker_config config{};
	std::string dir;

	void SetUp() override
	{
		// mkdtemp overwrites the X characters in place, so this has to be a writable array and not
		// a pointer to a literal.
		char tmpl[] = "/tmp/corv-persist-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		config.persistence = true;
		config.retain_available = true;
		// Both strings are heap copies because TearDown frees them. A test that points them
		// elsewhere has to put heap strings or null back before it ends.
		config.persistence_location = corvelane_strdup(dir.c_str());
		config.persistence_file = corvelane_strdup("test.db");
		fresh_db();
		// Opening also restores, so the configuration must be complete by now. The directory is
		// still empty, so nothing is loaded.
		ASSERT_EQ(db__open(&config), 0);
	}

	// The state is cleared first, while db.config still points at a valid config. rmdir works only
	// on an empty directory, hence the removal of both the save and a possible leftover ".new"
	// file. Resetting db last drops its pointer to config, which dies with the fixture.
	void TearDown() override
	{
		clear_state();
		unlink(path().c_str());
		unlink((path() + ".new").c_str());
		rmdir(dir.c_str());
		corvelane_free(config.persistence_location);
		corvelane_free(config.persistence_file);
		db = broker_state{};
	}

	// Overwrites db without freeing anything, so state that is still held must go through
	// clear_state first. The wall clock is real because expiry times are compared with it; now_s
	// just gets a fixed start value.
	void fresh_db()
	{
		db = broker_state{};
		db.config = &config;
		db.now_real_s = time(nullptr);
		db.now_s = 1000;
	}

	void clear_state()
	{
		struct corvelane *ctx, *tmp;
		// HASH_ITER remembers the next element before the body runs, so removing the current
		// context from the table is allowed. The contexts go before db__close because their queues
		// still refer to stored messages.
		HASH_ITER(hh_id, db.contexts_by_id, ctx, tmp) {
			context__cleanup(ctx, true);
		}
		db__close();
	}

	std::string path() const { return dir + "/test.db"; }

	/* Saves, forgets everything and opens the database again (which restores the file). */
	int save_and_reopen()
	{
		EXPECT_EQ(persist__backup(false), 0);
		clear_state();
		fresh_db();
		return db__open(&config);
	}

	void write_file(const bytes &content)
	{
		FILE *f = fopen(path().c_str(), "wb");
		ASSERT_NE(f, nullptr);
		// Sets the same mode that a real save has, whatever the umask is.
		fchmod(fileno(f), 0600);
		// data() of an empty vector may be null, so an empty file is made by opening and closing
		// alone.
		if(!content.empty()) {
			fwrite(content.data(), 1, content.size(), f);
		}
		fclose(f);
	}

	// Makes an offline session: -1 means no socket, so messages sent to it are queued. The id must
	// be set before the context is added, since it is the hash key. The context then belongs to db
	// and is released by clear_state.
	static corvelane *session(const char *id, uint32_t interval = 3600, bool clean_start = false)
	{
		corvelane *c = context__init(-1);
		c->id = corvelane_strdup(id);
		c->protocol = PROTOCOL_VERSION_v5;
		c->clean_start = clean_start;
		c->session_expiry_interval = interval;
		context__add_to_by_id(c);
		return c;
	}

	static corvelane *find(const char *id)
	{
		corvelane *c = nullptr;
		HASH_FIND(hh_id, db.contexts_by_id, id, strlen(id), c);
		return c;
	}

	static void subscribe(corvelane *c, const char *filter, uint8_t options, uint32_t identifier = 0)
	{
		corvelane_subscription sub{};
		sub.topic_filter = const_cast<char *>(filter);
		sub.options = options;
		sub.identifier = identifier;
		EXPECT_EQ(sub__add(c, &sub), 0) << filter;
	}

	// Stores a message that nobody refers to yet. It gets a reference when a test queues it for a
	// session or retains it; without one it is left out of the save.
	static base_msg *message(const char *topic, const char *payload, bool retain = false)
	{
		auto *m = static_cast<base_msg *>(corvelane_calloc(1, sizeof(base_msg)));
		m->topic = corvelane_strdup(topic);
		m->payloadlen = (uint32_t)strlen(payload);
		m->payload = corvelane_strdup(payload);
		m->qos = 1;
		m->retain = retain;
		// An arbitrary value that the restore test looks for again.
		m->source_mid = 17;
		EXPECT_EQ(db__message_store(nullptr, m, nullptr, corv_origin_client), 0);
		return m;
	}

	// The tokeniser allocates two blocks, the split text and the array of levels, and both are
	// freed here once the message is in the retain tree.
	static void retain(base_msg *m)
	{
		char *topics;
		char **levels;
		ASSERT_EQ(sub__topic_tokenise(m->topic, &topics, &levels, nullptr), 0);
		EXPECT_EQ(retain__store(m->topic, m, levels, false), 0);
		corvelane_free(levels);
		corvelane_free(topics);
	}

	/* The subscriptions of a session as "filter options identifier". */
	static std::vector<std::string> subs_of(const corvelane *c)
	{
		std::vector<std::string> out;
		for(int i = 0; i < c->subs_capacity; i++) {
			const leaf *l = c->subs[i];
			// The array can have empty slots, so it is walked over its whole capacity.
			if(l) {
				out.push_back(std::string(l->topic_filter) + " " + std::to_string(l->options) + " "
							  + std::to_string(l->identifier));
			}
		}
		// Sorted so that tests do not depend on slot order. The order is by byte value: "$SYS"
		// comes before "$share", then "/lead", then "a/b".
		std::sort(out.begin(), out.end());
		return out;
	}
};

TEST_F(PersistRestore, StateSurvivesSaveAndRestore)
{
	corvelane *s1 = session("s1", 3600);
	s1->username = corvelane_strdup("u1");
	subscribe(s1, "a/b", 0x01, 5);
	subscribe(s1, "/lead", 0x02 | 0x04);
	subscribe(s1, "$SYS/x", 0x00);
	subscribe(s1, "$share/group/a/b", 0x01); /* shared: saved with its whole filter */
	corvelane *s2 = session("s2", UINT32_MAX);
	subscribe(s2, "x/+", 0x01 | 0x08 | 0x20);
	corvelane *clean = session("clean", 3600, true); /* Clean Start with an expiry: still a session */
	subscribe(clean, "c/#", 0x01);
	// An interval of 0 ends the session with its connection, so neither it nor its subscription
	// may come back.
	corvelane *ends = session("ends", 0);
	subscribe(ends, "e/#", 0x01);

	base_msg *queued = message("a/b", "one");
	ASSERT_EQ(db__message_insert_outgoing(s1, 0, 1, 1, false, queued, 5, false, false), 0);
	base_msg *sys_queued = message("$SYS/x", "sys", true);
	ASSERT_EQ(db__message_insert_outgoing(s1, 0, 2, 1, false, sys_queued, 0, false, false), 0);
	retain(sys_queued); /* also retained: two holders, so it is saved (without its retain flag) */
	retain(message("r/t", "kept", true));
	retain(message("$SYS/broker/uptime", "12", true)); /* only retained: not saved */
	message("nobody/holds", "this");				   /* no reference: not saved */
	// Must be read before the save, because reopening replaces db. The restored counter has to
	// match, or new messages could reuse the ids of stored ones.
	uint64_t last_db_id = db.last_db_id;

	ASSERT_EQ(save_and_reopen(), 0);

	EXPECT_EQ(db.last_db_id, last_db_id);
	ASSERT_NE(find("clean"), nullptr);
	EXPECT_EQ(subs_of(find("clean")), (std::vector<std::string>{"c/# 1 0"}));
	EXPECT_EQ(find("ends"), nullptr);
	s1 = find("s1");
	s2 = find("s2");
	ASSERT_NE(s1, nullptr);
	ASSERT_NE(s2, nullptr);
	EXPECT_STREQ(s1->username, "u1");
	EXPECT_EQ(s1->session_expiry_interval, 3600u);
	// The expiry time is counted from the save, so five seconds either way allow for the clock
	// moving on during the test.
	EXPECT_GE(s1->session_expiry_time, db.now_real_s + 3600 - 5);
	EXPECT_LE(s1->session_expiry_time, db.now_real_s + 3600 + 5);
	EXPECT_FALSE(s1->clean_start);
	EXPECT_EQ(s2->session_expiry_interval, UINT32_MAX);
	EXPECT_EQ(s2->session_expiry_time, 0);
	/* s1 is due for expiry at its saved time; s2 never is (a due time of 0 would expire it at once). */
	EXPECT_NE(s1->expiry_list_item, nullptr);
	EXPECT_EQ(s2->expiry_list_item, nullptr);

	EXPECT_EQ(subs_of(s1), (std::vector<std::string>{"$SYS/x 0 0", "$share/group/a/b 1 0", "/lead 6 0", "a/b 1 5"}));
	// The options byte comes back whole: 0x01 + 0x08 + 0x20 = 41, that is QoS 1, Retain As
	// Published and Retain Handling 2 in MQTT 5.
	EXPECT_EQ(subs_of(s2), (std::vector<std::string>{"x/+ 41 0"}));
	EXPECT_EQ(db.shared_subscription_count, 1);

	/* Two stored messages queued for s1 ($SYS one included, unretained) and the retained one. */
	EXPECT_EQ(db.msg_store_count, 3);
	EXPECT_EQ(db.retained_count, 1);
	std::vector<std::string> topics;
	client_msg *m;
	DL_FOREACH(s1->msgs_out.queued, m) {
		topics.emplace_back(m->base_msg->topic);
		EXPECT_EQ(m->state, corv_ms_queued);
		// One reference each: for $SYS/x the queue is now the single holder, as its retained entry
		// was not saved.
		EXPECT_EQ(m->base_msg->ref_count, 1);
		EXPECT_FALSE(m->base_msg->retain);
	}
	// The queue keeps its sending order, so this list is not sorted.
	EXPECT_EQ(topics, (std::vector<std::string>{"a/b", "$SYS/x"}));
	EXPECT_EQ(s1->msgs_out.queued->subscription_identifier, 5u);
	EXPECT_EQ(s1->msgs_out.queued->mid, 1);
	EXPECT_EQ(s1->msgs_out.queued->base_msg->source_mid, 17);
	EXPECT_EQ(s1->msgs_out.queued_count, 2);
	EXPECT_EQ(s1->msgs_out.inflight, nullptr);
}

TEST_F(PersistRestore, FileOfHeaderCfgAndEndIs55Bytes)
{
	// Nothing has been stored yet, so the save consists of its fixed parts alone. A change of this
	// size means that the file format has changed.
	ASSERT_EQ(persist__backup(true), 0);
	struct stat st;
	ASSERT_EQ(stat(path().c_str(), &st), 0);
	EXPECT_EQ(st.st_size, 55);
	// The mask removes the file type bits and leaves the permissions.
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	EXPECT_NE(access((path() + ".new").c_str(), F_OK), 0);
}

TEST_F(PersistRestore, BackupSettings)
{
	config.persistence = false;
	// Persistence switched off counts as success, but no file may appear. The missing file name
	// and missing configuration below are errors instead.
	EXPECT_EQ(persist__backup(false), 0);
	EXPECT_NE(access(path().c_str(), F_OK), 0);
	config.persistence = true;
	corvelane_free(config.persistence_file);
	config.persistence_file = nullptr;
	EXPECT_EQ(persist__backup(false), CORV_ERR_INVAL);
	config.persistence_file = corvelane_strdup("test.db");
	db.config = nullptr;
	EXPECT_EQ(persist__backup(false), CORV_ERR_INVAL);
	// Put back because TearDown still closes the database with this configuration.
	db.config = &config;
}

TEST_F(PersistRestore, FailedWriteReportsError)
{
	// A stream opened for reading refuses every write, which gives a reliable write error without
	// a full disk.
	FILE *ro = fopen("/dev/null", "rb");
	ASSERT_NE(ro, nullptr);
	bool shutdown = false;
	EXPECT_EQ(persist__write_data(ro, &shutdown), CORV_ERR_UNKNOWN);
	fclose(ro);
}

TEST_F(PersistRestore, BrokenFilesAreRefused)
{
	bytes sub_with_padding;
	{
		chunk_file cf;
		chunk_sub s{};
		s.clientid = const_cast<char *>("c");
		s.id_len = 1;
		s.topic = const_cast<char *>("t");
		s.topic_len = 1;
		EXPECT_EQ(persist__chunk_sub_write_v6(cf.f, &s), 0);
		sub_with_padding = cf.take();
		// Byte 7 is the lowest byte of the big-endian length that follows the four-byte chunk id.
		// With four zero bytes appended the chunk is framed correctly, so the refusal must come
		// from comparing the length with the fields.
		sub_with_padding[7] += 4; /* declares four more bytes than its fields */
		sub_with_padding.insert(sub_with_padding.end(), 4, 0);
	}
	// The chunk header still declares the full length, but the last byte of the body is gone.
	bytes truncated = base_msg_chunk(1, "t");
	truncated.resize(truncated.size() - 1);

	struct {
		const char *name;
		bytes content;
		// Expected result of the restore. A file that ends inside the magic or before the version
		// gives CORV_ERR_ERRNO, a wrong magic of sufficient length gives 1, and bad content after
		// that gives 3. The same CFG and message chunks without an END chunk give 3 or 0 depending
		// only on the end mark in CFG.
		int rc;
	} rows[] = {
		{"empty file", {}, 0},
		{"header only", file_header(), 3},
		{"any CRC", file_header(6, 0xDEADBEEF) + cfg_chunk(3), 0},
		{"short magic", bytes(CORV_DB_MAGIC, CORV_DB_MAGIC + 5), CORV_ERR_ERRNO},
		{"bad magic", bytes(40, 'x'), 1},
		{"no version", bytes(CORV_DB_MAGIC, CORV_DB_MAGIC + CORV_DB_MAGIC_LEN), CORV_ERR_ERRNO},
		{"version 7", file_header(7), 3},
		{"version 1", file_header(1), 3},
		{"dbid size 4", file_header() + cfg_chunk(1, 4), 3},
		{"no CFG chunk", file_header() + base_msg_chunk(1, "t"), 3},
		{"truncated chunk", file_header() + cfg_chunk(1) + truncated, 3},
		{"cut inside a chunk header", file_header() + cfg_chunk(1) + bytes{0, 0, 0}, 3},
		{"END chunk missing", file_header() + cfg_chunk(1, 8, true) + base_msg_chunk(1, "t"), 3},
		{"chunk after the END chunk", file_header() + cfg_chunk(1, 8, true) + end_chunk() + base_msg_chunk(1, "t"), 3},
		{"END chunk with a body", file_header() + cfg_chunk(1, 8, true) + bytes{0, 0, 0, 7, 0, 0, 0, 1, 0}, 3},
		{"body longer than its fields", file_header() + cfg_chunk(1) + sub_with_padding, 3},
		{"empty topic", file_header() + cfg_chunk(1) + base_msg_chunk(1, ""), 3},
		{"wildcard topic", file_header() + cfg_chunk(1) + base_msg_chunk(1, "a/#"), 3},
		{"duplicate store id", file_header() + cfg_chunk(1) + base_msg_chunk(9, "a") + base_msg_chunk(9, "b"), 3},
		{"client message state out of range", file_header() + cfg_chunk(1) + client_msg_chunk("c", 1, 1, 99), 3},
		{"session expiry time before 1970", file_header() + cfg_chunk(1) + client_chunk("c", 60, -5), 3},
		{"older save without END chunk", file_header() + cfg_chunk(1) + base_msg_chunk(1, "t"), 0},
		{"save with END chunk", file_header() + cfg_chunk(1, 8, true) + base_msg_chunk(1, "t") + end_chunk(), 0},
	};
	for(auto &r : rows) {
		SCOPED_TRACE(r.name);
		clear_state();
		fresh_db();
		// Opened before the file is written, so that the restore runs once, in the direct call
		// below, and its own return code can be checked. The unlink at the end of the loop keeps
		// this true for the next row.
		ASSERT_EQ(db__open(&config), 0); /* no file yet */
		write_file(r.content);
		EXPECT_EQ(persist__restore(), r.rc);
		unlink(path().c_str());
	}
}

TEST_F(PersistRestore, EveryCutOfASaveIsRefused)
{
	corvelane *s1 = session("s1", 3600);
	subscribe(s1, "a/#", 0x01);
	subscribe(s1, "$share/g/a/#", 0x01);
	for(int i = 0; i < 3; i++) {
		base_msg *m = message("a/b", "queued");
		ASSERT_EQ(db__message_insert_outgoing(s1, 0, (uint16_t)(i + 1), 1, false, m, 0, false, false), 0);
	}
	retain(message("r/t", "kept", true));
	ASSERT_EQ(persist__backup(false), 0);
	FILE *f = fopen(path().c_str(), "rb");
	ASSERT_NE(f, nullptr);
	bytes saved(4096);
	// The buffer is shrunk to the number of bytes read; the save has to fit into 4096 bytes for
	// the last round to see all of it.
	saved.resize(fread(saved.data(), 1, saved.size(), f));
	fclose(f);
	ASSERT_GT(saved.size(), 100u);

	// Starts at 1 because an empty file is accepted. A cut exactly between two chunks leaves
	// well-formed content, and it is the promised END chunk that gives it away. The last round
	// uses the whole file and proves that the refusals come from the cut.
	for(size_t cut = 1; cut <= saved.size(); cut++) {
		SCOPED_TRACE("cut at " + std::to_string(cut));
		clear_state();
		fresh_db();
		// The file of the previous round is still there and must go before db__open, which would
		// otherwise restore it.
		unlink(path().c_str());
		ASSERT_EQ(db__open(&config), 0);
		write_file(bytes(saved.begin(), saved.begin() + (long)cut));
		if(cut < saved.size()) {
			// The code differs with the place of the cut, inside the file header or after it, so
			// any error will do.
			EXPECT_NE(persist__restore(), 0);
		} else {
			ASSERT_EQ(persist__restore(), 0);
			ASSERT_NE(find("s1"), nullptr);
			EXPECT_EQ(find("s1")->msgs_out.queued_count, 3);
			EXPECT_EQ(db.retained_count, 1);
		}
	}
}

TEST_F(PersistRestore, FarSessionExpiryTimeIsBroughtIntoRange)
{
	// A time of 2^60 seconds cannot fit an interval of 60, so restore brings it down to at most 60
	// seconds from now. The cast makes the shift 64 bits wide.
	write_file(file_header() + cfg_chunk(1) + client_chunk("far", 60, (int64_t)1 << 60));
	ASSERT_EQ(persist__restore(), 0);
	corvelane *far = find("far");
	ASSERT_NE(far, nullptr);
	EXPECT_LE(far->session_expiry_time, db.now_real_s + 60);
	EXPECT_GT(far->session_expiry_time, db.now_real_s);
	session_expiry__check(); /* due in a minute: nothing expires, no overflow computing the wait */
	EXPECT_EQ(find("far"), far);
}

TEST_F(PersistRestore, MissingFileRestoresNothing)
{
	EXPECT_EQ(persist__restore(), 0);
	EXPECT_EQ(db.msg_store_count, 0);
	EXPECT_EQ(db.contexts_by_id, nullptr);
}

TEST_F(PersistRestore, UnknownChunkIsSkipped)
{
	bytes unknown;
	// Chunk id 99 with a body of 5 bytes. The reader has to use the declared length to step over
	// it, or the message chunk after it would be read from the wrong position.
	be32(unknown, 99);
	be32(unknown, 5);
	unknown.insert(unknown.end(), {1, 2, 3, 4, 5});
	write_file(file_header() + cfg_chunk(1234) + unknown + base_msg_chunk(7, "t/u"));
	ASSERT_EQ(persist__restore(), 0);
	EXPECT_EQ(db.last_db_id, 1234u);
	EXPECT_EQ(db.msg_store_count, 1);
	EXPECT_NE(db__msg_store_find_by_id(7), nullptr);
}

TEST_F(PersistRestore, ClientMessagesFindTheirMessageAndClient)
{
	/* 21 in-flight QoS 1 messages: the send quota of 20 takes 20, the last one is queued. Messages
	 * naming a missing store id are dropped; one for an unknown client recreates it. */
	bytes content = file_header() + cfg_chunk(1) + base_msg_chunk(1, "q/1") + client_chunk("known");
	for(uint16_t mid = 1; mid <= 21; mid++) {
		content = content + client_msg_chunk("known", 1, mid, corv_ms_wait_for_puback);
	}
	// Store id 404 is not in the file. If this entry were kept, the queue would hold two messages
	// and last_cmsg_id would be 22.
	content = content + client_msg_chunk("known", 404, 99, corv_ms_wait_for_puback);
	content = content + client_msg_chunk("stranger", 1, 5, corv_ms_queued);
	write_file(content);
	ASSERT_EQ(persist__restore(), 0);

	corvelane *known = find("known");
	ASSERT_NE(known, nullptr);
	EXPECT_EQ(known->msgs_out.inflight_count, 20);
	EXPECT_EQ(known->msgs_out.queued_count, 1);
	EXPECT_EQ(known->msgs_out.inflight_quota, 0);
	// The message beyond the quota waits in the queue but keeps the state it was saved with.
	EXPECT_EQ(known->msgs_out.queued->state, corv_ms_wait_for_puback);
	EXPECT_EQ(known->last_cmsg_id, 21u);
	corvelane *stranger = find("stranger");
	ASSERT_NE(stranger, nullptr);
	EXPECT_FALSE(stranger->clean_start);
	EXPECT_EQ(stranger->msgs_out.queued_count, 1);
	// 21 references from "known" and one from "stranger"; the dropped entry adds none.
	EXPECT_EQ(db__msg_store_find_by_id(1)->ref_count, 22);
}

TEST_F(PersistRestore, MessageExpiry)
{
	// Taken from the broker's own clock and not from time(), so that "due" falls exactly on the
	// boundary: 10 seconds past is dropped, equal to now is kept, and 0 means no expiry.
	time_t now = db.now_real_s;
	write_file(file_header() + cfg_chunk(1) + base_msg_chunk(1, "gone", now - 10) + base_msg_chunk(2, "due", now)
			   + base_msg_chunk(3, "later", now + 100) + base_msg_chunk(4, "never", 0));
	ASSERT_EQ(persist__restore(), 0);
	EXPECT_EQ(db__msg_store_find_by_id(1), nullptr);
	ASSERT_NE(db__msg_store_find_by_id(2), nullptr);
	/* Due now: it keeps its time and goes at the next sweep rather than living for ever. */
	EXPECT_EQ(db__msg_store_find_by_id(2)->expiry_time, now);
	EXPECT_EQ(db__msg_store_find_by_id(3)->expiry_time, now + 100);
	EXPECT_EQ(db__msg_store_find_by_id(4)->expiry_time, 0);
}

TEST_F(PersistRestore, PersistenceOffRestoresNothing)
{
	// This content has no CFG chunk and would be refused with 3 if it were read, so a result of 0
	// shows that the file is not looked at.
	write_file(file_header() + base_msg_chunk(1, "t"));
	config.persistence = false;
	EXPECT_EQ(persist__restore(), 0);
	EXPECT_EQ(db.msg_store_count, 0);
}

TEST_F(PersistRestore, FilePath)
{
	struct {
		const char *location;
		const char *file;
		const char *expect;
	} rows[] = {
		{"/var/lib/x", "a.db", "/var/lib/x/a.db"},
		{"/var/lib/x/", "a.db", "/var/lib/x/a.db"},
		{nullptr, "a.db", "a.db"},
		{"/var/lib/x", "/abs/a.db", "/abs/a.db"},
		{"/var/lib/x", nullptr, nullptr},
	};
	// The rows put string literals into config, which must not reach the corvelane_free calls in
	// TearDown. The checks in the loop are EXPECT and not ASSERT so that a failure still gets to
	// the lines that put the heap strings back.
	char *saved_location = config.persistence_location;
	char *saved_file = config.persistence_file;
	for(auto &r : rows) {
		config.persistence_location = const_cast<char *>(r.location);
		config.persistence_file = const_cast<char *>(r.file);
		char *p = persist__file_path();
		if(r.expect) {
			EXPECT_STREQ(p, r.expect);
		} else {
			EXPECT_EQ(p, nullptr);
		}
		corvelane_free(p);
	}
	config.persistence_location = saved_location;
	config.persistence_file = saved_file;
}

// Version 3 client records carry no expiry interval, so restore gives such sessions UINT32_MAX and
// puts them on no expiry list.
TEST_F(PersistRestore, OldFormatSessionsDoNotExpire)
{
	bytes content = file_header(3);
	/* CFG: shutdown flag, store id size, last store id. */
	content.insert(content.end(), {0, DB_CHUNK_CFG, 0, 0, 0, 10, 1, 8});
	content.insert(content.end(), 8, 0);
	bytes client;
	client.push_back(0);
	client.push_back(3);
	client.insert(client.end(), {'o', 'l', 'd'});
	client.push_back(0);
	client.push_back(9); /* last mid */
	client.insert(client.end(), 8, 0);
	content.push_back(0);
	content.push_back(DB_CHUNK_CLIENT);
	// Written after the body is built, since it needs the size: 2 + 3 for the id, 2 for the last
	// mid and 8 more bytes make 15.
	be32(content, (uint32_t)client.size());
	content = content + client;
	write_file(content);
	ASSERT_EQ(persist__restore(), 0);
	corvelane *old = find("old");
	ASSERT_NE(old, nullptr);
	EXPECT_EQ(old->last_mid, 9);
	EXPECT_EQ(old->session_expiry_interval, UINT32_MAX);
	EXPECT_EQ(old->expiry_list_item, nullptr);
}

} // namespace
