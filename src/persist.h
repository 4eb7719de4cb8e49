/* The persistence file: one binary file holding the broker's durable state (stored messages,
 * persistent sessions with their queued messages, subscriptions and retained messages).
 *
 * Layout: 15 bytes of magic, a 4-byte CRC (written as zero, ignored on reading), a big-endian
 * 32-bit format version, then chunks up to the end of the file. A file whose CFG chunk has the
 * `end_marked` flag ends with an empty END chunk, so a file cut at a chunk boundary is told from a
 * complete one; files without the flag (older saves) end where their chunks end. Each chunk is a header (type and
 * body length) and a body. Every 16- and 32-bit integer is big-endian; the 64-bit fields (store ids,
 * expiry times) are in the writing machine's byte order and are read back unconverted. The broker
 * writes format 6 and reads formats 2 to 6.
 *
 * The chunk readers and writers handle one chunk at a time and are shared with the dump tool. The
 * file is outside input: readers refuse short, oversized and inconsistent chunks with an error and
 * never allocate more than the file can hold. */
#ifndef CORVELANE_PERSIST_H
#define CORVELANE_PERSIST_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "corvelane.h"
#include "corvelane_internal.h"

/* The 15 magic bytes at the start of every persistence file. */
#define CORV_DB_MAGIC "\x00\xB5\x00" "corvelane db"
#define CORV_DB_MAGIC_LEN 15
/* The format the broker writes. */
#define CORV_DB_VERSION 6
/* Largest payload or trailing block accepted in a chunk (the largest MQTT remaining length). */
#define CORV_DB_MAX_BLOCK 0x0FFFFFFFU

enum corv_db_chunk_type {
	DB_CHUNK_CFG = 1,
	DB_CHUNK_BASE_MSG = 2,
	DB_CHUNK_CLIENT_MSG = 3,
	DB_CHUNK_RETAIN = 4,
	DB_CHUNK_SUB = 5,
	DB_CHUNK_CLIENT = 6,
	DB_CHUNK_END = 7, /* empty body; last chunk of a file whose CFG has end_marked */
};

/* Fixed-part sizes of the format 5/6 bodies. */
#define CORV_DB_CFG_LEN 16
#define CORV_DB_BASE_MSG_FIXED 32
#define CORV_DB_CLIENT_MSG_FIXED 16
#define CORV_DB_RETAIN_LEN 8
#define CORV_DB_SUB_FIXED 12
#define CORV_DB_CLIENT_FIXED_V6 24
#define CORV_DB_CLIENT_FIXED_V5 16

/* Format version of the file being read; set by whoever opened it (restore or dump tool) before
 * any chunk is read. 5 and 6 select the format 5/6 layouts, anything else those of formats 2-4. */
extern uint32_t db_version;

/* ---- In-memory chunk records (host order). Readers fill a zeroed record; strings they return are
 * NUL-terminated allocations owned by the caller, an absent string is NULL. ------------------------ */

struct chunk_cfg {
	uint64_t last_db_id;
	uint8_t shutdown;
	uint8_t dbid_size;
	uint8_t end_marked; /* byte 10 of the body (zero in older saves): the file ends with DB_CHUNK_END */
};

struct chunk_base_msg {
	uint64_t store_id;
	int64_t expiry_time; /* wall-clock second of expiry; 0 = never */
	uint32_t payloadlen;
	uint16_t source_mid;
	uint16_t id_len;	   /* source_id length */
	uint16_t username_len; /* source_username length */
	uint16_t topic_len;
	uint16_t source_port; /* 0 = no listener */
	uint8_t qos;
	uint8_t retain;
	void *payload; /* payloadlen bytes plus a terminating NUL */
	char *topic;
	corvelane_property *properties;
	/* The publisher, in the shape db__message_store takes it: id, username and listener. */
	struct corvelane source;
};

struct chunk_client_msg {
	uint64_t store_id;
	uint16_t mid;
	uint16_t id_len;
	uint8_t qos;
	uint8_t state;
	uint8_t retain_dup; /* retain << 4 | (dup & 0x0F) */
	uint8_t direction;	/* 0 incoming, 1 outgoing */
	char *clientid;
	uint32_t subscription_identifier; /* 0 = none */
};

struct chunk_retain {
	uint64_t store_id;
};

struct chunk_sub {
	uint32_t identifier; /* 0 = none */
	uint16_t id_len;
	uint16_t topic_len;
	uint8_t qos;	 /* options & 0x03 */
	uint8_t options; /* options & 0xFC */
	char *clientid;
	char *topic;
};

struct chunk_client {
	int64_t session_expiry_time; /* wall-clock second; 0 = none scheduled */
	uint32_t session_expiry_interval; /* UINT32_MAX = never expires */
	uint16_t last_mid;
	uint16_t id_len;
	uint16_t listener_port; /* 0 = none */
	uint16_t username_len;
	char *clientid;
	char *username;
};

/* Frees what a reader allocated in a record and clears the pointers (NULL records allowed). */
void persist__chunk_base_msg_free(struct chunk_base_msg *chunk);
void persist__chunk_client_msg_free(struct chunk_client_msg *chunk);
void persist__chunk_sub_free(struct chunk_sub *chunk);
void persist__chunk_client_free(struct chunk_client *chunk);

/* ---- Writers (format 6). Each writes header, fixed part and tail of one chunk. 0 or 1; a short
 * write logs "Error: <system error>.". The record is left unchanged. ---------------------------- */

int persist__chunk_cfg_write_v6(FILE *db_fptr, const struct chunk_cfg *chunk);
int persist__chunk_message_store_write_v6(FILE *db_fptr, const struct chunk_base_msg *chunk);
int persist__chunk_client_msg_write_v6(FILE *db_fptr, const struct chunk_client_msg *chunk);
int persist__chunk_retain_write_v6(FILE *db_fptr, const struct chunk_retain *chunk);
int persist__chunk_sub_write_v6(FILE *db_fptr, const struct chunk_sub *chunk);
int persist__chunk_client_write_v6(FILE *db_fptr, const struct chunk_client *chunk);

/* ---- Readers. The header has been read already; each reads one body. Results: 0, 1 (no memory or
 * a logged short read), 3 (malformed or out of range), 13 (short read of a fixed field); on failure
 * every pointer of the record is NULL again. --------------------------------------------------- */

/* Reads a chunk header by db_version; 1 (not logged) when no complete header is left: the end of
 * the chunks. */
int persist__chunk_header_read(FILE *db_fptr, uint32_t *chunk, uint32_t *length);
int persist__chunk_header_read_v56(FILE *db_fptr, uint32_t *chunk, uint32_t *length);
int persist__chunk_header_read_v234(FILE *db_fptr, uint32_t *chunk, uint32_t *length);

int persist__chunk_cfg_read_v56(FILE *db_fptr, struct chunk_cfg *chunk);
int persist__chunk_cfg_read_v234(FILE *db_fptr, struct chunk_cfg *chunk);
int persist__chunk_base_msg_read_v56(FILE *db_fptr, struct chunk_base_msg *chunk, uint32_t length);
int persist__chunk_base_msg_read_v234(FILE *db_fptr, struct chunk_base_msg *chunk, uint32_t db_version);
int persist__chunk_client_msg_read_v56(FILE *db_fptr, struct chunk_client_msg *chunk, uint32_t length);
int persist__chunk_client_msg_read_v234(FILE *db_fptr, struct chunk_client_msg *chunk);
int persist__chunk_retain_read_v56(FILE *db_fptr, struct chunk_retain *chunk);
int persist__chunk_retain_read_v234(FILE *db_fptr, struct chunk_retain *chunk);
int persist__chunk_sub_read_v56(FILE *db_fptr, struct chunk_sub *chunk);
int persist__chunk_sub_read_v234(FILE *db_fptr, struct chunk_sub *chunk);
/* Version 6 or 5 layout (any other: 1). -1 for an entry with an empty client id. */
int persist__chunk_client_read_v56(FILE *db_fptr, struct chunk_client *chunk, uint32_t db_version);
int persist__chunk_client_read_v234(FILE *db_fptr, struct chunk_client *chunk, uint32_t db_version);

/* Why the last reader refused its chunk (static text), or NULL when it did not say; whoever reads a
 * chunk clears it first. */
extern const char *persist__reason;

/* Writes the END chunk. 0 or 1. */
int persist__chunk_end_write_v6(FILE *db_fptr);

/* Reads a string of `length` bytes into a new allocation (length 0: *str = NULL). 0 or 1. */
int persist__read_string_len(FILE *db_fptr, char **str, uint16_t length);
/* Reads a 16-bit big-endian length (short: 3) and then the string. */
int persist__read_string(FILE *db_fptr, char **str);

/* Bytes left between the current position and the end of the file, or -1 when unknown. */
long persist__bytes_left(FILE *db_fptr);
/* Name of a chunk type for messages ("unknown" for other values). */
const char *persist__chunk_name(uint32_t type);
/* Checks a chunk header (which starts at byte `at`) against the file: a body longer than what is
 * left means the file is truncated. 0, or 3 after logging. */
int persist__chunk_check_length(FILE *db_fptr, uint32_t chunk, uint32_t length, long at);
/* Checks, for formats 5 and 6, that reading the body consumed exactly its declared length (a
 * mismatch would misread every following chunk). `start` is the position after the header. 0, or
 * 3 after logging. */
int persist__chunk_check_consumed(FILE *db_fptr, long start, uint32_t chunk, uint32_t length, long at);

/* ---- Save and restore -------------------------------------------------------------------------- */

/* Path of the persistence file (persistence_location joined with persistence_file), new allocation;
 * NULL when persistence_file is not set or out of memory. */
char *persist__file_path(void);
/* Writes the persistence file atomically (shutdown: the final save). 0 (also when persistence is
 * off), 3 (no configuration or no file path) or the file writer's result. */
int persist__backup(bool shutdown);
/* Writes the whole file content to `db_fptr`; `userdata` points to the shutdown flag (bool).
 * 0 or 13. */
int persist__write_data(FILE *db_fptr, void *userdata);
/* Checks, as the user the broker runs as, that a save can create its file where the persistence
 * file lives (a probe file is created and removed). 0 (also when persistence is off), or an error
 * after logging the path, the user and the reason. */
int persist__check_location(void);
/* Error reporter for the atomic file writer. */
void persist__log_write_error(const char *msg);
/* Rebuilds the broker state from the persistence file at start-up. 0 (also: no file, empty file)
 * or an error. */
int persist__restore(void);

#endif
