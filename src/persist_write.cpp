/* Chunk writers of the persistence file (format 6). Each encodes the header and the fixed part
 * into a local buffer (big-endian, 64-bit fields in host order) and writes the tail after it. */
#include <errno.h>
#include <string.h>

#include "broker_internal.h"
#include "persist.h"

namespace {

void put16(uint8_t *p, uint16_t v)
{
	p[0] = (uint8_t)(v >> 8);
	p[1] = (uint8_t)v;
}

void put32(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)(v >> 24);
	p[1] = (uint8_t)(v >> 16);
	p[2] = (uint8_t)(v >> 8);
	p[3] = (uint8_t)v;
}

void put_header(uint8_t *p, uint32_t type, uint32_t length)
{
	put32(p, type);
	put32(p + 4, length);
}

int write_bytes(FILE *db_fptr, const void *data, size_t len)
{
	if(len == 0) {
		return CORV_ERR_SUCCESS;
	}
	if(!data || fwrite(data, 1, len, db_fptr) != len) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: %s.", strerror(errno ? errno : EIO));
		return CORV_ERR_NOMEM;
	}
	return CORV_ERR_SUCCESS;
}

/* Encodes a property block (with its length prefix) of `size` bytes and writes it. */
int write_properties(FILE *db_fptr, const corvelane_property *properties, uint32_t size)
{
	if(size == 0) {
		return CORV_ERR_SUCCESS;
	}
	auto *packet = (struct corvelane__packet *)corvelane_calloc(1, sizeof(struct corvelane__packet) + size);
	if(!packet) {
		return CORV_ERR_NOMEM;
	}
	packet->packet_length = size;
	int rc = property__write_all(packet, properties, true);
	if(!rc) {
		rc = write_bytes(db_fptr, packet->payload, size);
	}
	corvelane_free(packet);
	return rc;
}

/* A string field must be present whenever its length says so. */
bool string_ok(const void *s, uint16_t len)
{
	return len == 0 || s != nullptr;
}

} // namespace

int persist__chunk_cfg_write_v6(FILE *db_fptr, const struct chunk_cfg *chunk)
{
	uint8_t b[8 + CORV_DB_CFG_LEN] = {0};
	put_header(b, DB_CHUNK_CFG, CORV_DB_CFG_LEN);
	memcpy(b + 8, &chunk->last_db_id, 8);
	b[16] = chunk->shutdown;
	b[17] = chunk->dbid_size;
	b[18] = chunk->end_marked;
	return write_bytes(db_fptr, b, sizeof(b));
}

int persist__chunk_end_write_v6(FILE *db_fptr)
{
	uint8_t b[8];
	put_header(b, DB_CHUNK_END, 0);
	return write_bytes(db_fptr, b, sizeof(b));
}

int persist__chunk_message_store_write_v6(FILE *db_fptr, const struct chunk_base_msg *chunk)
{
	if(!string_ok(chunk->source.id, chunk->id_len) || !string_ok(chunk->source.username, chunk->username_len)
	   || !string_ok(chunk->topic, chunk->topic_len) || (chunk->payloadlen && !chunk->payload)
	   || chunk->payloadlen > CORV_DB_MAX_BLOCK) {
		return CORV_ERR_NOMEM;
	}
	uint32_t props_len = chunk->properties ? corvelane_property_get_remaining_length(chunk->properties) : 0;
	uint64_t length = (uint64_t)CORV_DB_BASE_MSG_FIXED + chunk->id_len + chunk->username_len + chunk->topic_len
					  + chunk->payloadlen + props_len;
	if(length > UINT32_MAX) {
		return CORV_ERR_NOMEM;
	}

	uint8_t b[8 + CORV_DB_BASE_MSG_FIXED] = {0};
	put_header(b, DB_CHUNK_BASE_MSG, (uint32_t)length);
	uint8_t *f = b + 8;
	memcpy(f, &chunk->store_id, 8);
	memcpy(f + 8, &chunk->expiry_time, 8);
	put32(f + 16, chunk->payloadlen);
	put16(f + 20, chunk->source_mid);
	put16(f + 22, chunk->id_len);
	put16(f + 24, chunk->username_len);
	put16(f + 26, chunk->topic_len);
	put16(f + 28, chunk->source_port);
	f[30] = chunk->qos;
	f[31] = chunk->retain;

	int rc = write_bytes(db_fptr, b, sizeof(b));
	if(!rc) rc = write_bytes(db_fptr, chunk->source.id, chunk->id_len);
	if(!rc) rc = write_bytes(db_fptr, chunk->source.username, chunk->username_len);
	if(!rc) rc = write_bytes(db_fptr, chunk->topic, chunk->topic_len);
	if(!rc) rc = write_bytes(db_fptr, chunk->payload, chunk->payloadlen);
	if(!rc) rc = write_properties(db_fptr, chunk->properties, props_len);
	return rc;
}

int persist__chunk_client_msg_write_v6(FILE *db_fptr, const struct chunk_client_msg *chunk)
{
	if(!string_ok(chunk->clientid, chunk->id_len)) {
		return CORV_ERR_NOMEM;
	}
	corvelane_property *properties = nullptr;
	uint32_t props_len = 0;
	if(chunk->subscription_identifier) {
		int rc = corvelane_property_add_varint(&properties, MQTT_PROP_SUBSCRIPTION_IDENTIFIER,
											   chunk->subscription_identifier);
		if(rc) {
			return CORV_ERR_NOMEM;
		}
		props_len = corvelane_property_get_remaining_length(properties);
	}

	uint8_t b[8 + CORV_DB_CLIENT_MSG_FIXED] = {0};
	put_header(b, DB_CHUNK_CLIENT_MSG, CORV_DB_CLIENT_MSG_FIXED + chunk->id_len + props_len);
	uint8_t *f = b + 8;
	memcpy(f, &chunk->store_id, 8);
	put16(f + 8, chunk->mid);
	put16(f + 10, chunk->id_len);
	f[12] = chunk->qos;
	f[13] = chunk->state;
	f[14] = chunk->retain_dup;
	f[15] = chunk->direction;

	int rc = write_bytes(db_fptr, b, sizeof(b));
	if(!rc) rc = write_bytes(db_fptr, chunk->clientid, chunk->id_len);
	if(!rc) rc = write_properties(db_fptr, properties, props_len);
	corvelane_property_free_all(&properties);
	return rc;
}

int persist__chunk_retain_write_v6(FILE *db_fptr, const struct chunk_retain *chunk)
{
	uint8_t b[8 + CORV_DB_RETAIN_LEN];
	put_header(b, DB_CHUNK_RETAIN, CORV_DB_RETAIN_LEN);
	memcpy(b + 8, &chunk->store_id, 8);
	return write_bytes(db_fptr, b, sizeof(b));
}

int persist__chunk_sub_write_v6(FILE *db_fptr, const struct chunk_sub *chunk)
{
	if(!string_ok(chunk->clientid, chunk->id_len) || !string_ok(chunk->topic, chunk->topic_len)) {
		return CORV_ERR_NOMEM;
	}
	uint8_t b[8 + CORV_DB_SUB_FIXED] = {0};
	put_header(b, DB_CHUNK_SUB, CORV_DB_SUB_FIXED + (uint32_t)chunk->id_len + chunk->topic_len);
	uint8_t *f = b + 8;
	put32(f, chunk->identifier);
	put16(f + 4, chunk->id_len);
	put16(f + 6, chunk->topic_len);
	f[8] = chunk->qos;
	f[9] = chunk->options;

	int rc = write_bytes(db_fptr, b, sizeof(b));
	if(!rc) rc = write_bytes(db_fptr, chunk->clientid, chunk->id_len);
	if(!rc) rc = write_bytes(db_fptr, chunk->topic, chunk->topic_len);
	return rc;
}

int persist__chunk_client_write_v6(FILE *db_fptr, const struct chunk_client *chunk)
{
	if(!string_ok(chunk->clientid, chunk->id_len) || !string_ok(chunk->username, chunk->username_len)) {
		return CORV_ERR_NOMEM;
	}
	uint8_t b[8 + CORV_DB_CLIENT_FIXED_V6] = {0};
	put_header(b, DB_CHUNK_CLIENT, CORV_DB_CLIENT_FIXED_V6 + (uint32_t)chunk->id_len + chunk->username_len);
	uint8_t *f = b + 8;
	memcpy(f, &chunk->session_expiry_time, 8);
	put32(f + 8, chunk->session_expiry_interval);
	put16(f + 12, chunk->last_mid);
	put16(f + 14, chunk->id_len);
	put16(f + 16, chunk->listener_port);
	put16(f + 18, chunk->username_len);

	int rc = write_bytes(db_fptr, b, sizeof(b));
	if(!rc) rc = write_bytes(db_fptr, chunk->clientid, chunk->id_len);
	if(!rc) rc = write_bytes(db_fptr, chunk->username, chunk->username_len);
	return rc;
}
