/* corvelane_db_dump: reads a broker persistence file with the broker's chunk readers and prints
 * its content, per-chunk counts (--stats), per-client counts (--client-stats) or a JSON document
 * (--json). Exit status 0 for a complete file, 1 for any failure. */
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "broker_internal.h"
#include "db_dump.h"
#include "persist.h"

/* The tool's own, cut-down broker state: only the message store and the clocks are used. */
struct broker_state db;

namespace {

struct client_counts {
	int sc = 0;		/* subscriptions */
	int ss = 0;		/* bytes of their SUB chunks */
	int mc = 0;		/* client messages */
	int64_t ms = 0; /* bytes of their CLIENT_MSG chunks and the BASE_MSG chunks they refer to */
};

bool do_print = true;
bool do_stats = false;
bool do_client_stats = false;
bool do_json = false;

/* One counter per chunk type, counted when a chunk of that type starts to be read. */
int64_t cfg_count, base_msg_count, client_msg_count, retain_count, sub_count, client_count;

/* Kept in file order so the per-client lines come out in that order. */
std::vector<std::string> client_order;
std::map<std::string, client_counts> clients_by_id;
std::unordered_map<uint64_t, uint32_t> msgs_by_id;

FILE *db_fptr = nullptr;
/* Large (it embeds a connection record); kept out of the stack. */
struct chunk_base_msg base_chunk;

void usage(void)
{
	fprintf(stderr, "Usage: db_dump [--stats | --client-stats | --json] <corvelane db filename>\n");
	exit(1);
}

client_counts *client_find(const char *clientid)
{
	if(!clientid) {
		return nullptr;
	}
	auto it = clients_by_id.find(clientid);
	return it == clients_by_id.end() ? nullptr : &it->second;
}

void release(void)
{
	if(db_fptr) {
		fclose(db_fptr);
		db_fptr = nullptr;
	}
	persist__chunk_base_msg_free(&base_chunk);
	client_order.clear();
	clients_by_id.clear();
	msgs_by_id.clear();
	db__msg_store_clean();
}

/* End of the run: output that summarises the file, then everything freed. */
void finish(void)
{
	if(db_fptr) {
		fclose(db_fptr);
		db_fptr = nullptr;
	}
	if(do_json) {
		json__print_and_free();
	}
	if(do_stats) {
		printf("DB_CHUNK_CFG:        %ld\n", (long)cfg_count);
		printf("DB_CHUNK_BASE_MSG:   %ld\n", (long)base_msg_count);
		printf("DB_CHUNK_CLIENT_MSG: %ld\n", (long)client_msg_count);
		printf("DB_CHUNK_RETAIN:     %ld\n", (long)retain_count);
		printf("DB_CHUNK_SUB:        %ld\n", (long)sub_count);
		printf("DB_CHUNK_CLIENT:     %ld\n", (long)client_count);
	}
	if(do_client_stats) {
		for(const std::string &id : client_order) {
			const client_counts &c = clients_by_id[id];
			printf("SC: %d SS: %d MC: %d MS: %ld   %s\n", c.sc, c.ss, c.mc, (long)c.ms, id.c_str());
		}
	}
	release();
}

/* A failure: the message (if any) on standard error, no summary, exit status 1. */
[[noreturn]] void fail(const char *msg)
{
	if(msg) {
		fprintf(stderr, "%s", msg);
	}
	json__free();
	release();
	exit(1);
}

[[noreturn]] void corrupt(void)
{
	fail("Error: Corrupt persistent database.\n");
}

/* The file ended (or failed) before its header was complete. */
[[noreturn]] void header_short(const char *filename)
{
	if(ferror(db_fptr)) {
		fprintf(stderr, "Error: %s\n", strerror(errno)); /* a directory, say */
	} else {
		fprintf(stderr, "Error: %s is too short to be a persistence file.\n", filename);
	}
	fail(nullptr);
}

/* True at the end of the file: the only place where the chunks may stop. */
bool at_end(void)
{
	int c = fgetc(db_fptr);
	if(c == EOF) {
		if(ferror(db_fptr)) {
			fprintf(stderr, "Error: %s\n", strerror(errno));
			fail(nullptr);
		}
		return true;
	}
	ungetc(c, db_fptr);
	return false;
}

bool v56(void)
{
	return db_version == 5 || db_version == 6;
}

/* Set by a CFG chunk whose save closes with an END chunk: without it the file was cut. */
bool end_expected;

void dump_cfg(uint32_t length)
{
	struct chunk_cfg chunk;
	memset(&chunk, 0, sizeof(chunk));
	int rc = v56() ? persist__chunk_cfg_read_v56(db_fptr, &chunk) : persist__chunk_cfg_read_v234(db_fptr, &chunk);
	if(rc) {
		corrupt();
	}
	if(do_print) {
		printf("DB_CHUNK_CFG:\n");
		printf("\tLength: %" PRIu32 "\n", length);
		printf("\tShutdown: %d\n", chunk.shutdown);
		printf("\tDB ID size: %d\n", chunk.dbid_size);
	}
	end_expected = chunk.end_marked != 0;
	if(chunk.dbid_size != sizeof(uint64_t)) {
		fprintf(stderr, "Error: Incompatible database configuration (dbid size is %d bytes, expected %zu)\n",
				chunk.dbid_size, sizeof(uint64_t));
		fail(nullptr);
	}
	if(do_print) {
		printf("\tLast DB ID: %" PRIu64 "\n\n", chunk.last_db_id);
	}
}

void dump_base_msg(uint32_t length)
{
	struct chunk_base_msg *chunk = &base_chunk;
	memset(chunk, 0, sizeof(*chunk));
	int rc = v56() ? persist__chunk_base_msg_read_v56(db_fptr, chunk, length)
				   : persist__chunk_base_msg_read_v234(db_fptr, chunk, db_version);
	if(rc) {
		corrupt();
	}

	if(do_json) {
		json__add_base_msg(chunk);
	}
	if(do_print) {
		print__base_msg(chunk, length);
	}
	if(do_client_stats) {
		msgs_by_id[chunk->store_id] = length;
	}

	/* Rebuild the message in the store, with the remaining expiry the restore would give it. */
	uint32_t expiry_interval = 0;
	if(chunk->expiry_time > 0) {
		int64_t left = chunk->expiry_time - (int64_t)db.now_real_s;
		if(left >= 0 && left < ((int64_t)1 << 32)) {
			expiry_interval = (uint32_t)left;
		}
	}
	auto *msg = (struct base_msg *)corvelane_calloc(1, sizeof(struct base_msg));
	if(!msg) {
		fail("Error: Out of memory.\n");
	}
	msg->store_id = chunk->store_id;
	msg->source_mid = chunk->source_mid;
	msg->source_port = chunk->source_port;
	msg->retain = chunk->retain != 0;
	msg->qos = chunk->qos;
	msg->topic = chunk->topic;
	chunk->topic = nullptr;
	msg->payloadlen = chunk->payloadlen;
	msg->payload = chunk->payload;
	chunk->payload = nullptr;
	msg->properties = chunk->properties;
	chunk->properties = nullptr;
	rc = db__message_store(&chunk->source, msg, &expiry_interval, corv_origin_client);
	persist__chunk_base_msg_free(chunk);
	if(rc == CORV_ERR_ALREADY_EXISTS) {
		fprintf(stderr, "Error: Store ID %" PRIu64 " appears twice.\n", base_chunk.store_id);
		fail(nullptr);
	} else if(rc) {
		fail("Error: Out of memory.\n");
	}
}

void dump_client_msg(uint32_t length)
{
	struct chunk_client_msg chunk;
	memset(&chunk, 0, sizeof(chunk));
	int rc = v56() ? persist__chunk_client_msg_read_v56(db_fptr, &chunk, length)
				   : persist__chunk_client_msg_read_v234(db_fptr, &chunk);
	if(rc) {
		corrupt();
	}
	if(do_client_stats) {
		client_counts *c = client_find(chunk.clientid);
		if(c) {
			c->mc++;
			c->ms += length;
			auto it = msgs_by_id.find(chunk.store_id);
			if(it != msgs_by_id.end()) {
				c->ms += it->second;
			}
		}
	}
	if(do_json) {
		json__add_client_msg(&chunk);
	}
	if(do_print) {
		print__client_msg(&chunk, length);
	}
	persist__chunk_client_msg_free(&chunk);
}

void dump_retain(uint32_t length)
{
	if(do_print) {
		printf("DB_CHUNK_RETAIN:\n");
		printf("\tLength: %" PRIu32 "\n", length);
	}
	struct chunk_retain chunk;
	memset(&chunk, 0, sizeof(chunk));
	int rc = v56() ? persist__chunk_retain_read_v56(db_fptr, &chunk) : persist__chunk_retain_read_v234(db_fptr, &chunk);
	if(rc) {
		corrupt();
	}
	if(do_print) {
		printf("\tStore ID: %" PRIu64 "\n\n", chunk.store_id);
	}
	if(do_json) {
		json__add_retain(&chunk);
	}
}

void dump_sub(uint32_t length)
{
	struct chunk_sub chunk;
	memset(&chunk, 0, sizeof(chunk));
	int rc = v56() ? persist__chunk_sub_read_v56(db_fptr, &chunk) : persist__chunk_sub_read_v234(db_fptr, &chunk);
	if(rc) {
		corrupt();
	}
	if(do_client_stats) {
		client_counts *c = client_find(chunk.clientid);
		if(c) {
			c->sc++;
			c->ss += (int)length;
		}
	}
	if(do_json) {
		json__add_sub(&chunk);
	}
	if(do_print) {
		print__sub(&chunk, length);
	}
	persist__chunk_sub_free(&chunk);
}

void dump_client(uint32_t length)
{
	struct chunk_client chunk;
	memset(&chunk, 0, sizeof(chunk));
	int rc = v56() ? persist__chunk_client_read_v56(db_fptr, &chunk, db_version)
				   : persist__chunk_client_read_v234(db_fptr, &chunk, db_version);
	/* -1 is an entry with an empty client id: shown as it is, not a reason to stop. */
	if(rc > 0) {
		corrupt();
	}
	if(do_client_stats && chunk.clientid && !client_find(chunk.clientid)) {
		client_order.emplace_back(chunk.clientid);
		clients_by_id.emplace(chunk.clientid, client_counts());
	}
	if(do_json) {
		json__add_client(&chunk);
	}
	if(do_print) {
		print__client(&chunk, length);
	}
	persist__chunk_client_free(&chunk);
}

} // namespace

int main(int argc, char *argv[])
{
	const char *filename;
	if(argc == 2) {
		filename = argv[1];
	} else if(argc == 3) {
		if(!strcmp(argv[1], "--stats")) {
			do_stats = true;
		} else if(!strcmp(argv[1], "--client-stats")) {
			do_client_stats = true;
		} else if(!strcmp(argv[1], "--json")) {
			do_json = true;
		} else {
			usage();
		}
		do_print = false;
		filename = argv[2];
	} else {
		usage();
	}

	/* The chunk readers report through the broker log: plain lines on standard error, like ours. */
	static struct broker_config log_config;
	log_config.log_dest = CORV_LOG_DEST_STDERR;
	log_config.log_type = CORV_LOG_ERR | CORV_LOG_WARNING;
	log_config.log_timestamp = false;
	log_config.log_facility = -1;
	log__init(&log_config);

	memset(&db, 0, sizeof(db));
	db.now_real_s = time(nullptr);
	db.now_s = db.now_real_s;
	if(do_json) {
		json__init();
	}

	db_fptr = fopen(filename, "rb");
	if(!db_fptr) {
		fprintf(stderr, "Error: Unable to open %s\n", filename);
		exit(1);
	}

	char magic[CORV_DB_MAGIC_LEN];
	if(fread(magic, 1, sizeof(magic), db_fptr) != sizeof(magic)) {
		header_short(filename);
	}
	if(memcmp(magic, CORV_DB_MAGIC, CORV_DB_MAGIC_LEN)) {
		fprintf(stderr, "Error: Unrecognised file format.\n");
		finish();
		exit(1);
	}

	/* CRC and format version: the whole header is read before anything is printed. */
	uint8_t word[8];
	if(fread(word, 1, 8, db_fptr) != 8) {
		header_short(filename);
	}
	uint32_t crc = ((uint32_t)word[0] << 24) | ((uint32_t)word[1] << 16) | ((uint32_t)word[2] << 8) | word[3];
	if(do_print) {
		printf("Corvelane DB dump\n");
		printf("CRC: %d\n", (int)crc);
	}
	db_version = ((uint32_t)word[4] << 24) | ((uint32_t)word[5] << 16) | ((uint32_t)word[6] << 8) | word[7];
	if(do_print) {
		printf("DB version: %d\n", (int)db_version);
		if(db_version > CORV_DB_VERSION) {
			printf("Warning: corvelane_db_dump does not support this DB version, continuing but expecting errors.\n");
		}
		printf("\n");
	}

	uint32_t type = 0, length;
	bool ended = false;
	while(!at_end()) {
		long at = ftell(db_fptr);
		if(persist__chunk_header_read(db_fptr, &type, &length)) {
			fprintf(stderr, "Error: Persistence file is truncated inside a chunk header.\n");
			corrupt();
		}
		if(persist__chunk_check_length(db_fptr, type, length, at)) {
			corrupt();
		}
		long start = ftell(db_fptr);
		switch(type) {
			case DB_CHUNK_CFG:
				cfg_count++;
				dump_cfg(length);
				break;
			case DB_CHUNK_BASE_MSG:
				base_msg_count++;
				dump_base_msg(length);
				break;
			case DB_CHUNK_CLIENT_MSG:
				client_msg_count++;
				dump_client_msg(length);
				break;
			case DB_CHUNK_RETAIN:
				retain_count++;
				dump_retain(length);
				break;
			case DB_CHUNK_SUB:
				sub_count++;
				dump_sub(length);
				break;
			case DB_CHUNK_CLIENT:
				client_count++;
				dump_client(length);
				break;
			case DB_CHUNK_END:
				break;
			default:
				fprintf(stderr,
						"Warning: Unsupported chunk \"%" PRIu32 "\" of length %" PRIu32
						" in persistent database file at position %ld. Ignoring.\n",
						type, length, start);
				if(fseek(db_fptr, (long)length, SEEK_CUR)) {
					fprintf(stderr, "Error: %s\n", strerror(errno));
					fail(nullptr);
				}
				break;
		}
		if(persist__chunk_check_consumed(db_fptr, start, type, length, at)) {
			corrupt();
		}
		ended = type == DB_CHUNK_END;
	}
	if(end_expected && !ended) {
		fprintf(stderr, "Error: Persistence file is truncated: it ends at byte %ld without its END chunk.\n",
				ftell(db_fptr));
		corrupt();
	}

	finish();
	return 0;
}
