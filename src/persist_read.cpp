/* Chunk readers of the persistence file, shared by the restore and the dump tool. Each reads one
 * chunk body whose header has been read already; see persist.h for the layouts. Nothing here
 * trusts a length from the file: bodies and payloads are checked against what the file still holds
 * before anything is allocated for them. */
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "broker_internal.h"
#include "persist.h"

// Decodes the file one chunk at a time into a zeroed record that the caller supplies. A caller
// reads the header, checks the declared length, calls the reader for that type and format, then
// checks how many bytes were consumed. Format 5 and 6 readers load the fixed fields in one go,
// decode them by offset and then read the variable tail; those for formats 2 to 4 take most fields
// singly, in file order. The stream position links all these calls, so a successful reader must
// stop exactly at the end of its body. db_version selects the header layout, and persist__reason
// carries an explanation from several of the refusals.
uint32_t db_version;
const char *persist__reason;

namespace {

// Assembles the value byte by byte, so the result does not depend on the host's byte order: 0x12
// 0x34 gives 0x1234, which is 4660.
uint16_t get16(const uint8_t *p)
{
	return (uint16_t)((p[0] << 8) | p[1]);
}

uint32_t get32(const uint8_t *p)
{
	// The casts come before the shifts because a uint8_t is promoted to a signed int, and shifting
	// 0x80 left by 24 would run into its sign bit.
	return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

/* Logs why a read came up short: the system error, or the end of the file. */
void log_read_error(FILE *db_fptr)
{
	persist__reason = "a field runs past the end of the file";
	// errno is consulted only when the stream has its error flag set. Reaching the end of the file
	// need not set errno, so it could still hold the code of some earlier, unrelated call.
	const char *why = (db_fptr && ferror(db_fptr) && errno) ? strerror(errno) : "unexpected end of file";
	log__printf(nullptr, CORV_LOG_ERR, "Error: %s.", why);
}

bool read_all(FILE *db_fptr, void *buf, size_t len)
{
	// A zero length succeeds without touching the stream, and a partial read counts as failure
	// even though some bytes of buf were already overwritten.
	return len == 0 || fread(buf, 1, len, db_fptr) == len;
}

/* Whether `len` more bytes can be in the file (unknown size: assume yes). */
bool fits(FILE *db_fptr, uint64_t len)
{
	long left = persist__bytes_left(db_fptr);
	return left < 0 || len <= (uint64_t)left;
}

/* Reads `len` bytes into a new buffer (one extra NUL byte). 0, 1 (no memory), 13 (short). */
int read_block(FILE *db_fptr, uint32_t len, uint8_t **out)
{
	*out = nullptr;
	// This has to precede the allocation: a chunk that claims a 200,000,000 byte payload in a
	// 1,000 byte file is refused here instead of requesting that much memory first.
	if(!fits(db_fptr, len)) {
		persist__reason = "a field runs past the end of the file";
		return CORV_ERR_UNKNOWN;
	}
	auto *buf = (uint8_t *)corvelane_malloc((size_t)len + 1);
	if(!buf) {
		return CORV_ERR_NOMEM;
	}
	if(!read_all(db_fptr, buf, len)) {
		persist__reason = "a field runs past the end of the file";
		corvelane_free(buf);
		return CORV_ERR_UNKNOWN;
	}
	// The extra byte lets a payload be handled as a C string too. It is not counted in len, and
	// the data may itself contain NUL bytes.
	buf[len] = 0;
	*out = buf;
	return CORV_ERR_SUCCESS;
}

/* Decodes `len` bytes as the property block of a PUBLISH; the block must fill them exactly. */
int decode_properties(uint8_t *bytes, uint32_t len, corvelane_property **properties)
{
	// A zeroed packet structure wraps the bytes so that the parser for network packets can be
	// reused, starting at position 0. The buffer stays with the caller, who frees it after this
	// returns.
	struct corvelane__packet_in packet;
	memset(&packet, 0, sizeof(packet));
	packet.payload = bytes;
	packet.remaining_length = len;
	int rc = property__read_all(CMD_PUBLISH, &packet, properties);
	// Parsing can succeed and still leave bytes over: if the block has 10 bytes and the properties
	// end at 8, the list is freed and the block refused as malformed.
	if(!rc && packet.pos != len) {
		corvelane_property_free_all(properties);
		rc = CORV_ERR_MALFORMED_PACKET;
	}
	if(rc) {
		persist__reason = "invalid property block";
	}
	return rc;
}

int read_u8(FILE *db_fptr, uint8_t *v)
{
	// These small readers return 1 for a short read, so calls can be chained with || and stop at
	// the first failure. The order of the operands is then the order of the fields in the file.
	return read_all(db_fptr, v, 1) ? 0 : 1;
}

int read_u16(FILE *db_fptr, uint16_t *v)
{
	uint8_t b[2];
	if(!read_all(db_fptr, b, 2)) return 1;
	*v = get16(b);
	return 0;
}

int read_u32(FILE *db_fptr, uint32_t *v)
{
	uint8_t b[4];
	if(!read_all(db_fptr, b, 4)) return 1;
	*v = get32(b);
	return 0;
}

} // namespace

/* ---- Helpers ------------------------------------------------------------------------------------ */

long persist__bytes_left(FILE *db_fptr)
{
	long pos = ftell(db_fptr);
	if(pos < 0) {
		return -1;
	}
	/* A regular file tells its size without a seek (which would throw away the read buffer). */
	struct stat st;
	int fd = fileno(db_fptr);
	if(fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
		// A position past the end yields 0, not a negative number, because callers take a negative
		// result to mean that the size is unknown and skip their check.
		return st.st_size >= pos ? (long)(st.st_size - pos) : 0;
	}
	if(fseek(db_fptr, 0, SEEK_END)) {
		return -1;
	}
	long end = ftell(db_fptr);
	// The seek back is essential: without it the next read would start at the end of the file. If
	// it fails the result is "unknown".
	if(fseek(db_fptr, pos, SEEK_SET) || end < pos) {
		return -1;
	}
	return end - pos;
}

const char *persist__chunk_name(uint32_t type)
{
	switch(type) {
		case DB_CHUNK_CFG: return "CFG";
		case DB_CHUNK_BASE_MSG: return "BASE_MSG";
		case DB_CHUNK_CLIENT_MSG: return "CLIENT_MSG";
		case DB_CHUNK_RETAIN: return "RETAIN";
		case DB_CHUNK_SUB: return "SUB";
		case DB_CHUNK_CLIENT: return "CLIENT";
		case DB_CHUNK_END: return "END";
		default: return "unknown";
	}
}

int persist__chunk_check_length(FILE *db_fptr, uint32_t chunk, uint32_t length, long at)
{
	// Call this straight after the header, while the position is at the start of the body, since
	// the bytes left are counted from there. With 120 bytes left, a length of 500 is refused and
	// 120 is accepted. An unknown size passes.
	long left = persist__bytes_left(db_fptr);
	if(left >= 0 && (uint64_t)length > (uint64_t)left) {
		log__printf(nullptr, CORV_LOG_ERR,
					"Error: Persistence file is truncated: %s chunk at byte %ld has a body of %u bytes, only %ld left.",
					persist__chunk_name(chunk), at, length, left);
		return CORV_ERR_INVAL;
	}
	return CORV_ERR_SUCCESS;
}

int persist__chunk_check_consumed(FILE *db_fptr, long start, uint32_t chunk, uint32_t length, long at)
{
	if(db_version != 5 && db_version != 6) {
		return CORV_ERR_SUCCESS;
	}
	// Must run before anything else moves the stream. In a format 6 file the first header begins
	// at byte 23 and its body at 31, so a 16 byte CFG body has to end at 47. If either position is
	// unknown the check passes.
	long pos = ftell(db_fptr);
	if(start < 0 || pos < 0 || (uint64_t)(pos - start) == (uint64_t)length) {
		return CORV_ERR_SUCCESS;
	}
	log__printf(nullptr, CORV_LOG_ERR,
				"Error: Corrupt persistent database: %s chunk at byte %ld declares %u bytes but its fields hold %ld.",
				persist__chunk_name(chunk), at, length, pos - start);
	return CORV_ERR_INVAL;
}

int persist__read_string_len(FILE *db_fptr, char **str, uint16_t length)
{
	*str = nullptr;
	// An empty string and an absent one look the same in the file; both become NULL, so users of a
	// record must be ready for NULL.
	if(length == 0) {
		return CORV_ERR_SUCCESS;
	}
	auto *s = (char *)corvelane_malloc((size_t)length + 1);
	if(!s) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Out of memory.");
		return CORV_ERR_NOMEM;
	}
	if(!read_all(db_fptr, s, length)) {
		persist__reason = "a string runs past the end of the file";
		corvelane_free(s);
		return CORV_ERR_NOMEM;
	}
	s[length] = '\0';
	*str = s;
	return CORV_ERR_SUCCESS;
}

int persist__read_string(FILE *db_fptr, char **str)
{
	*str = nullptr;
	// Strings of the older formats carry their own length in front, unlike formats 5 and 6, which
	// keep all lengths in the fixed part.
	uint16_t len;
	if(read_u16(db_fptr, &len)) {
		return CORV_ERR_INVAL;
	}
	return persist__read_string_len(db_fptr, str, len);
}

/* ---- Freeing records ---------------------------------------------------------------------------- */

void persist__chunk_base_msg_free(struct chunk_base_msg *chunk)
{
	// Releases the members but not the record itself, which may be static or on the stack. Use it
	// only for records filled by a reader: the records built while saving borrow their pointers
	// from live broker state, and freeing those would destroy messages still in use.
	if(!chunk) return;
	corvelane_free(chunk->source.id);
	chunk->source.id = nullptr;
	corvelane_free(chunk->source.username);
	chunk->source.username = nullptr;
	corvelane_free(chunk->topic);
	chunk->topic = nullptr;
	corvelane_free(chunk->payload);
	chunk->payload = nullptr;
	corvelane_property_free_all(&chunk->properties);
}

void persist__chunk_client_msg_free(struct chunk_client_msg *chunk)
{
	if(!chunk) return;
	corvelane_free(chunk->clientid);
	chunk->clientid = nullptr;
}

void persist__chunk_sub_free(struct chunk_sub *chunk)
{
	if(!chunk) return;
	corvelane_free(chunk->clientid);
	chunk->clientid = nullptr;
	corvelane_free(chunk->topic);
	chunk->topic = nullptr;
}

void persist__chunk_client_free(struct chunk_client *chunk)
{
	if(!chunk) return;
	corvelane_free(chunk->clientid);
	chunk->clientid = nullptr;
	corvelane_free(chunk->username);
	chunk->username = nullptr;
}

/* ---- Chunk headers ------------------------------------------------------------------------------ */

int persist__chunk_header_read_v56(FILE *db_fptr, uint32_t *chunk, uint32_t *length)
{
	uint8_t b[8];
	// A remainder of 1 to 7 bytes gives the same result as a clean end, and the outputs stay
	// unset, so the caller must test the result before using them.
	if(!read_all(db_fptr, b, sizeof(b))) {
		return CORV_ERR_NOMEM;
	}
	*chunk = get32(b);
	*length = get32(b + 4);
	return CORV_ERR_SUCCESS;
}

int persist__chunk_header_read_v234(FILE *db_fptr, uint32_t *chunk, uint32_t *length)
{
	// The older header is two bytes shorter: a 16-bit type followed directly by the 32-bit length,
	// with no padding between them.
	uint8_t b[6];
	if(!read_all(db_fptr, b, sizeof(b))) {
		return CORV_ERR_NOMEM;
	}
	*chunk = get16(b);
	*length = get32(b + 2);
	return CORV_ERR_SUCCESS;
}

int persist__chunk_header_read(FILE *db_fptr, uint32_t *chunk, uint32_t *length)
{
	// The choice depends on the global, so db_version must be set before the first header is read.
	// With the wrong layout the length would be taken from the wrong bytes.
	if(db_version == 5 || db_version == 6) {
		return persist__chunk_header_read_v56(db_fptr, chunk, length);
	}
	return persist__chunk_header_read_v234(db_fptr, chunk, length);
}

/* ---- Formats 5 and 6 ---------------------------------------------------------------------------- */

int persist__chunk_cfg_read_v56(FILE *db_fptr, struct chunk_cfg *chunk)
{
	uint8_t b[CORV_DB_CFG_LEN];
	if(!read_all(db_fptr, b, sizeof(b))) {
		log_read_error(db_fptr);
		return CORV_ERR_NOMEM;
	}
	// Copied without conversion because the writer stores this field in its own byte order; get32
	// would be wrong here. memcpy also avoids any alignment demand on the buffer. Bytes 11 to 15
	// are consumed but not kept.
	memcpy(&chunk->last_db_id, b, 8);
	chunk->shutdown = b[8];
	chunk->dbid_size = b[9];
	chunk->end_marked = b[10];
	return CORV_ERR_SUCCESS;
}

int persist__chunk_base_msg_read_v56(FILE *db_fptr, struct chunk_base_msg *chunk, uint32_t length)
{
	uint8_t b[CORV_DB_BASE_MSG_FIXED];
	if(!read_all(db_fptr, b, sizeof(b))) {
		persist__reason = "body shorter than its fixed fields";
		return CORV_ERR_UNKNOWN;
	}
	memcpy(&chunk->store_id, b, 8);
	memcpy(&chunk->expiry_time, b + 8, 8);
	chunk->payloadlen = get32(b + 16);
	if(chunk->payloadlen > CORV_DB_MAX_BLOCK) {
		persist__reason = "payload length out of range";
		return CORV_ERR_INVAL;
	}
	chunk->source_mid = get16(b + 20);
	chunk->id_len = get16(b + 22);
	chunk->username_len = get16(b + 24);
	chunk->topic_len = get16(b + 26);
	chunk->source_port = get16(b + 28);
	chunk->qos = b[30];
	chunk->retain = b[31];

	/* What the body has left for the property block once the fields are taken out. */
	int64_t remaining = (int64_t)length - CORV_DB_BASE_MSG_FIXED - chunk->payloadlen - chunk->id_len
						- chunk->username_len - chunk->topic_len;
	// The sum is signed and 64 bits wide, so lengths that are too large turn it negative instead
	// of wrapping. A length of 100 with payload 40, id 5, no username and topic 10 leaves 100 - 32
	// - 40 - 5 - 10 = 13 property bytes; a length of 50 would leave -37 and is refused.
	if(remaining < 0 || remaining > (int64_t)CORV_DB_MAX_BLOCK) {
		persist__reason = "field lengths do not fit the chunk length";
		return CORV_ERR_INVAL;
	}

	// The tail is stored as id, username, topic, payload and properties, and must be read in that
	// order. After the first failure rc skips the remaining steps.
	int rc = persist__read_string_len(db_fptr, &chunk->source.id, chunk->id_len);
	if(!rc) rc = persist__read_string_len(db_fptr, &chunk->source.username, chunk->username_len);
	if(!rc) rc = persist__read_string_len(db_fptr, &chunk->topic, chunk->topic_len);
	if(!rc && chunk->payloadlen > 0) {
		uint8_t *payload;
		rc = read_block(db_fptr, chunk->payloadlen, &payload);
		chunk->payload = payload;
	}
	if(!rc && remaining > 0) {
		uint8_t *block;
		rc = read_block(db_fptr, (uint32_t)remaining, &block);
		if(!rc) {
			rc = decode_properties(block, (uint32_t)remaining, &chunk->properties) ? CORV_ERR_NOMEM : 0;
			corvelane_free(block);
		}
	}
	// One cleanup serves every failure above. It relies on the caller having zeroed the record,
	// because pointers not reached yet are passed on to be freed as they stand.
	if(rc) {
		persist__chunk_base_msg_free(chunk);
	}
	return rc;
}

int persist__chunk_client_msg_read_v56(FILE *db_fptr, struct chunk_client_msg *chunk, uint32_t length)
{
	uint8_t b[CORV_DB_CLIENT_MSG_FIXED];
	if(!read_all(db_fptr, b, sizeof(b))) {
		log_read_error(db_fptr);
		return CORV_ERR_NOMEM;
	}
	memcpy(&chunk->store_id, b, 8);
	chunk->mid = get16(b + 8);
	chunk->id_len = get16(b + 10);
	chunk->qos = b[12];
	chunk->state = b[13];
	chunk->retain_dup = b[14];
	chunk->direction = b[15];

	// Whatever follows the client id is a property block: a length of 30 with a 9 byte id leaves
	// 30 - 16 - 9 = 5 bytes. Zero is normal and means the message has no properties.
	int64_t remaining = (int64_t)length - CORV_DB_CLIENT_MSG_FIXED - chunk->id_len;
	if(remaining < 0 || remaining > (int64_t)CORV_DB_MAX_BLOCK) {
		persist__reason = "field lengths do not fit the chunk length";
		log__printf(nullptr, CORV_LOG_ERR, "Error: %s.", "client message chunk longer than its body");
		return CORV_ERR_NOMEM;
	}
	int rc = persist__read_string_len(db_fptr, &chunk->clientid, chunk->id_len);
	if(rc) {
		return rc;
	}
	if(remaining == 0) {
		return CORV_ERR_SUCCESS;
	}

	uint8_t *block;
	rc = read_block(db_fptr, (uint32_t)remaining, &block);
	if(rc) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: %s.",
					rc == CORV_ERR_NOMEM ? "out of memory" : "unexpected end of file");
		persist__chunk_client_msg_free(chunk);
		return CORV_ERR_NOMEM;
	}
	// The list is temporary. The identifier is copied out of it as a number, so the whole list can
	// be freed before returning.
	corvelane_property *properties = nullptr;
	rc = decode_properties(block, (uint32_t)remaining, &properties);
	corvelane_free(block);
	if(rc) {
		persist__chunk_client_msg_free(chunk);
		return rc;
	}
	/* Only the subscription identifier is kept with a client message; the last one wins. */
	for(const corvelane_property *p = properties; p; p = corvelane_property_next(p)) {
		if(corvelane_property_identifier(p) == MQTT_PROP_SUBSCRIPTION_IDENTIFIER) {
			chunk->subscription_identifier = corvelane_property_varint_value(p);
		}
	}
	corvelane_property_free_all(&properties);
	return CORV_ERR_SUCCESS;
}

int persist__chunk_retain_read_v56(FILE *db_fptr, struct chunk_retain *chunk)
{
	uint8_t b[CORV_DB_RETAIN_LEN];
	if(!read_all(db_fptr, b, sizeof(b))) {
		log_read_error(db_fptr);
		return CORV_ERR_NOMEM;
	}
	memcpy(&chunk->store_id, b, 8);
	return CORV_ERR_SUCCESS;
}

int persist__chunk_sub_read_v56(FILE *db_fptr, struct chunk_sub *chunk)
{
	uint8_t b[CORV_DB_SUB_FIXED];
	if(!read_all(db_fptr, b, sizeof(b))) {
		persist__reason = "body shorter than its fixed fields";
		return CORV_ERR_UNKNOWN;
	}
	chunk->identifier = get32(b);
	chunk->id_len = get16(b + 4);
	chunk->topic_len = get16(b + 6);
	chunk->qos = b[8];
	chunk->options = b[9];
	// No body length is passed in, so a disagreement between id_len, topic_len and the header
	// shows up later, in persist__chunk_check_consumed. Bytes 10 and 11 of the fixed part are read
	// but not stored.
	int rc = persist__read_string_len(db_fptr, &chunk->clientid, chunk->id_len);
	if(!rc) rc = persist__read_string_len(db_fptr, &chunk->topic, chunk->topic_len);
	if(rc) {
		persist__chunk_sub_free(chunk);
	}
	return rc;
}

int persist__chunk_client_read_v56(FILE *db_fptr, struct chunk_client *chunk, uint32_t version)
{
	size_t fixed;
	if(version == 6) {
		fixed = CORV_DB_CLIENT_FIXED_V6;
	} else if(version == 5) {
		fixed = CORV_DB_CLIENT_FIXED_V5;
	} else {
		return CORV_ERR_NOMEM;
	}
	// Sized for the larger layout, of which version 5 fills just the first 16 bytes; offsets from
	// 16 on may be decoded for version 6 only.
	uint8_t b[CORV_DB_CLIENT_FIXED_V6];
	if(!read_all(db_fptr, b, fixed)) {
		log_read_error(db_fptr);
		return CORV_ERR_NOMEM;
	}
	memcpy(&chunk->session_expiry_time, b, 8);
	chunk->session_expiry_interval = get32(b + 8);
	chunk->last_mid = get16(b + 12);
	chunk->id_len = get16(b + 14);
	if(version == 6) {
		chunk->listener_port = get16(b + 16);
		chunk->username_len = get16(b + 18);
	}

	int rc = persist__read_string_len(db_fptr, &chunk->clientid, chunk->id_len);
	if(rc) {
		return rc;
	}
	// For version 5 this length is whatever the caller left in the record, so the record must
	// arrive zeroed or bytes of the next chunk would be taken for a username.
	if(chunk->username_len) {
		rc = persist__read_string_len(db_fptr, &chunk->username, chunk->username_len);
		if(rc || !chunk->username) {
			persist__chunk_client_free(chunk);
			return CORV_ERR_NOMEM;
		}
	}
	if(!chunk->clientid) {
		/* The username was still consumed so the next chunk is read from its own start. */
		persist__chunk_client_free(chunk);
		// Not a read failure: the body was consumed and the record is empty, so a caller can tell
		// this entry from a broken chunk.
		return -1;
	}
	return CORV_ERR_SUCCESS;
}

/* ---- Formats 2 to 4 (read only) ----------------------------------------------------------------- */

int persist__chunk_cfg_read_v234(FILE *db_fptr, struct chunk_cfg *chunk)
{
	uint8_t id[8];
	// Here the two single bytes come before the id, the reverse of formats 5 and 6. The id takes 8
	// bytes whatever dbid_size says, and end_marked keeps the caller's zero, as this layout has no
	// such field.
	if(read_u8(db_fptr, &chunk->shutdown) || read_u8(db_fptr, &chunk->dbid_size) || !read_all(db_fptr, id, 8)) {
		log_read_error(db_fptr);
		return CORV_ERR_UNKNOWN;
	}
	memcpy(&chunk->last_db_id, id, 8);
	return CORV_ERR_SUCCESS;
}

int persist__chunk_base_msg_read_v234(FILE *db_fptr, struct chunk_base_msg *chunk, uint32_t version)
{
	uint8_t id[8];
	uint16_t ignored;
	// Assigned later on purpose: C++ rejects a goto that jumps forward past an initialized
	// variable still in scope at the label. A new function-level variable with an initializer has
	// to stand above the first goto.
	int rc;

	if(!read_all(db_fptr, id, 8)) {
		return CORV_ERR_UNKNOWN;
	}
	memcpy(&chunk->store_id, id, 8);

	rc = persist__read_string(db_fptr, &chunk->source.id);
	if(rc) goto fail;
	// The length read from the file is not handed back by persist__read_string, so it is measured
	// again. The count stops at the first NUL, should the string contain one.
	chunk->id_len = chunk->source.id ? (uint16_t)strlen(chunk->source.id) : 0;
	// Username and port exist in version 4 alone. For versions 2 and 3 they keep their zero
	// values, meaning no username and no listener.
	if(version == 4) {
		rc = persist__read_string(db_fptr, &chunk->source.username);
		if(rc) goto fail;
		chunk->username_len = chunk->source.username ? (uint16_t)strlen(chunk->source.username) : 0;
		if(read_u16(db_fptr, &chunk->source_port)) {
			rc = CORV_ERR_UNKNOWN;
			goto fail;
		}
	}
	// The second 16-bit value has no place in the record, but must still be consumed or the topic
	// length would be read from the wrong bytes.
	if(read_u16(db_fptr, &chunk->source_mid) || read_u16(db_fptr, &ignored)) {
		rc = CORV_ERR_UNKNOWN;
		goto fail;
	}
	{
		uint16_t topic_len;
		// A message without a topic is refused here, whereas the format 5 and 6 reader returns it
		// with a NULL topic.
		if(read_u16(db_fptr, &topic_len) || topic_len == 0) {
			rc = CORV_ERR_INVAL;
			goto fail;
		}
		rc = persist__read_string_len(db_fptr, &chunk->topic, topic_len);
		if(rc) goto fail;
		chunk->topic_len = topic_len;
	}
	if(read_u8(db_fptr, &chunk->qos) || read_u8(db_fptr, &chunk->retain) || read_u32(db_fptr, &chunk->payloadlen)) {
		rc = CORV_ERR_UNKNOWN;
		goto fail;
	}
	// An empty payload is valid and stays NULL with nothing allocated; it also ends the body,
	// since this layout has no property block.
	if(chunk->payloadlen == 0) {
		return CORV_ERR_SUCCESS;
	}
	if(chunk->payloadlen > CORV_DB_MAX_BLOCK) {
		rc = CORV_ERR_INVAL;
		goto fail;
	}
	{
		uint8_t *payload;
		rc = read_block(db_fptr, chunk->payloadlen, &payload);
		if(rc) goto fail;
		chunk->payload = payload;
	}
	return CORV_ERR_SUCCESS;

fail:
	persist__chunk_base_msg_free(chunk);
	return rc;
}

int persist__chunk_client_msg_read_v234(FILE *db_fptr, struct chunk_client_msg *chunk)
{
	int rc = persist__read_string(db_fptr, &chunk->clientid);
	if(rc) {
		return rc;
	}
	chunk->id_len = chunk->clientid ? (uint16_t)strlen(chunk->clientid) : 0;
	uint8_t id[8];
	uint8_t retain, dup;
	// Fields are read in file order, with retain and dup apart from each other, so swapping two
	// operands would assign the bytes to the wrong members.
	if(!read_all(db_fptr, id, 8) || read_u16(db_fptr, &chunk->mid) || read_u8(db_fptr, &chunk->qos)
	   || read_u8(db_fptr, &retain) || read_u8(db_fptr, &chunk->direction) || read_u8(db_fptr, &chunk->state)
	   || read_u8(db_fptr, &dup)) {
		log_read_error(db_fptr);
		persist__chunk_client_msg_free(chunk);
		return CORV_ERR_NOMEM;
	}
	memcpy(&chunk->store_id, id, 8);
	// Packs the two flags as the newer format stores them, so later code handles one shape: retain
	// 1 and dup 1 give 0x11, retain 1 and dup 0 give 0x10.
	chunk->retain_dup = (uint8_t)((retain << 4) | (dup & 0x0F));
	return CORV_ERR_SUCCESS;
}

int persist__chunk_retain_read_v234(FILE *db_fptr, struct chunk_retain *chunk)
{
	uint8_t id[8];
	if(!read_all(db_fptr, id, 8)) {
		log_read_error(db_fptr);
		return CORV_ERR_NOMEM;
	}
	memcpy(&chunk->store_id, id, 8);
	return CORV_ERR_SUCCESS;
}

int persist__chunk_sub_read_v234(FILE *db_fptr, struct chunk_sub *chunk)
{
	int rc = persist__read_string(db_fptr, &chunk->clientid);
	if(!rc) rc = persist__read_string(db_fptr, &chunk->topic);
	// The QoS byte is the last field of this layout. Identifier and options have no source here
	// and keep the zeros of the caller's record.
	if(!rc && read_u8(db_fptr, &chunk->qos)) rc = CORV_ERR_UNKNOWN;
	if(rc) {
		persist__chunk_sub_free(chunk);
		return rc;
	}
	chunk->id_len = chunk->clientid ? (uint16_t)strlen(chunk->clientid) : 0;
	chunk->topic_len = chunk->topic ? (uint16_t)strlen(chunk->topic) : 0;
	return CORV_ERR_SUCCESS;
}

int persist__chunk_client_read_v234(FILE *db_fptr, struct chunk_client *chunk, uint32_t version)
{
	int rc = persist__read_string(db_fptr, &chunk->clientid);
	if(rc) {
		return rc;
	}
	chunk->id_len = chunk->clientid ? (uint16_t)strlen(chunk->clientid) : 0;
	uint8_t ignored[8];
	// Versions 3 and 4 have 8 more bytes, which are consumed and dropped; version 2 ends after
	// last_mid. Both expiry fields of the record stay as the caller set them.
	if(read_u16(db_fptr, &chunk->last_mid) || ((version == 3 || version == 4) && !read_all(db_fptr, ignored, 8))) {
		log_read_error(db_fptr);
		persist__chunk_client_free(chunk);
		return CORV_ERR_NOMEM;
	}
	return CORV_ERR_SUCCESS;
}
