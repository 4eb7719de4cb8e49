/* Typed readers over a received packet body and typed writers into a packet being built, in MQTT's
 * wire encodings. Identical in the broker and the client build. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "corvelane_internal.h"
#include "proto_hooks.h"

namespace {

/* The builders size every packet exactly, so a write past the end is a programming error. Stop
 * loudly in every build (NDEBUG must not turn this into a buffer overrun). */
[[noreturn]] void write_overflow(const char *what)
{
	fprintf(stderr, "corvelane: packet write out of bounds: %s\n", what);
	abort();
}

#define CORV_WRITE_CHECK(cond, text)                                                                         \
	do {                                                                                                   \
		if(!(cond)) write_overflow(text);                                                                  \
	} while(0)

/* True when `count` more bytes lie within the body. Written to stay correct near UINT32_MAX. */
bool fits(const corvelane__packet_in *packet, uint32_t count)
{
	return packet->pos <= packet->remaining_length && count <= packet->remaining_length - packet->pos;
}

} // namespace

int packet__read_byte(struct corvelane__packet_in *packet, uint8_t *byte)
{
	if(!fits(packet, 1)) return CORV_ERR_MALFORMED_PACKET;
	*byte = packet->payload[packet->pos];
	packet->pos++;
	return CORV_ERR_SUCCESS;
}

int packet__read_uint16(struct corvelane__packet_in *packet, uint16_t *word)
{
	if(!fits(packet, 2)) return CORV_ERR_MALFORMED_PACKET;
	const uint8_t *p = &packet->payload[packet->pos];
	*word = (uint16_t)((p[0] << 8) | p[1]);
	packet->pos += 2;
	return CORV_ERR_SUCCESS;
}

int packet__read_uint32(struct corvelane__packet_in *packet, uint32_t *word)
{
	if(!fits(packet, 4)) return CORV_ERR_MALFORMED_PACKET;
	const uint8_t *p = &packet->payload[packet->pos];
	*word = ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
	packet->pos += 4;
	return CORV_ERR_SUCCESS;
}

int packet__read_bytes(struct corvelane__packet_in *packet, void *bytes, uint32_t count)
{
	if(count == 0) return CORV_ERR_SUCCESS;
	if(!fits(packet, count)) return CORV_ERR_MALFORMED_PACKET;
	memcpy(bytes, &packet->payload[packet->pos], count);
	packet->pos += count;
	return CORV_ERR_SUCCESS;
}

int packet__read_binary(struct corvelane__packet_in *packet, uint8_t **data, uint16_t *length)
{
	uint16_t slen;
	int rc = packet__read_uint16(packet, &slen);
	if(rc) return rc;

	if(slen == 0) {
		*data = NULL;
		*length = 0;
		return CORV_ERR_SUCCESS;
	}
	if(!fits(packet, slen)) return CORV_ERR_MALFORMED_PACKET;

	uint8_t *copy = (uint8_t *)corvelane_malloc((size_t)slen + 1U);
	if(!copy) return CORV_ERR_NOMEM;
	memcpy(copy, &packet->payload[packet->pos], slen);
	copy[slen] = '\0';
	packet->pos += slen;
	*data = copy;
	*length = slen;
	return CORV_ERR_SUCCESS;
}

int packet__read_string(struct corvelane__packet_in *packet, char **str, uint16_t *length)
{
	uint8_t *data = NULL;
	uint16_t len = 0;
	int rc = packet__read_binary(packet, &data, &len);
	if(rc) return rc;

	if(len > 0 && corvelane_validate_utf8((const char *)data, len) != CORV_ERR_SUCCESS) {
		corvelane_free(data);
		*str = NULL;
		*length = 0;
		return CORV_ERR_MALFORMED_UTF8;
	}
	*str = (char *)data;
	*length = len;
	return CORV_ERR_SUCCESS;
}

int packet__read_varint(struct corvelane__packet_in *packet, uint32_t *word, uint8_t *bytes)
{
	uint32_t value = 0;
	uint32_t mult = 1;

	for(uint8_t i = 0; i < 4; i++) {
		uint8_t byte;
		if(packet__read_byte(packet, &byte)) return CORV_ERR_MALFORMED_PACKET;
		value += (uint32_t)(byte & 0x7F) * mult;
		mult *= 128;
		if((byte & 0x80) == 0) {
			/* A trailing zero byte after a continuation is an overlong encoding (e.g. 80 00). */
			if(i > 0 && byte == 0) return CORV_ERR_MALFORMED_PACKET;
			*word = value;
			if(bytes) *bytes = (uint8_t)(i + 1);
			return CORV_ERR_SUCCESS;
		}
	}
	/* The fourth byte still had its continuation bit: a fifth byte is not allowed. */
	return CORV_ERR_MALFORMED_PACKET;
}

void packet__write_byte(struct corvelane__packet *packet, uint8_t byte)
{
	CORV_WRITE_CHECK(packet->pos + 1 <= packet->packet_length, "packet->pos+1 <= packet->packet_length");
	packet->payload[packet->pos] = byte;
	packet->pos++;
}

void packet__write_uint16(struct corvelane__packet *packet, uint16_t word)
{
	CORV_WRITE_CHECK(packet->pos + 2 <= packet->packet_length, "packet->pos+2 <= packet->packet_length");
	packet->payload[packet->pos] = (uint8_t)(word >> 8);
	packet->payload[packet->pos + 1] = (uint8_t)(word & 0xFF);
	packet->pos += 2;
}

void packet__write_uint32(struct corvelane__packet *packet, uint32_t word)
{
	CORV_WRITE_CHECK(packet->pos + 4 <= packet->packet_length, "packet->pos+4 <= packet->packet_length");
	packet->payload[packet->pos] = (uint8_t)(word >> 24);
	packet->payload[packet->pos + 1] = (uint8_t)(word >> 16);
	packet->payload[packet->pos + 2] = (uint8_t)(word >> 8);
	packet->payload[packet->pos + 3] = (uint8_t)(word & 0xFF);
	packet->pos += 4;
}

void packet__write_bytes(struct corvelane__packet *packet, const void *bytes, uint32_t count)
{
	if(count == 0) return;
	CORV_WRITE_CHECK(packet->pos <= packet->packet_length && count <= packet->packet_length - packet->pos,
					 "packet->pos+count <= packet->packet_length");
	memcpy(&packet->payload[packet->pos], bytes, count);
	packet->pos += count;
}

int packet__write_string(struct corvelane__packet *packet, const char *str, size_t length)
{
	/* The length prefix has 16 bits; writing the low bits of a longer length would produce a
	 * packet whose framing no longer matches its content. */
	if(length > UINT16_MAX) return CORV_ERR_PAYLOAD_SIZE;
	CORV_WRITE_CHECK(packet->pos + 2 <= packet->packet_length, "packet->pos+2 <= packet->packet_length");
	CORV_WRITE_CHECK(length <= packet->packet_length - packet->pos - 2, "packet->pos+count <= packet->packet_length");
	packet__write_uint16(packet, (uint16_t)length);
	packet__write_bytes(packet, str, (uint32_t)length);
	return CORV_ERR_SUCCESS;
}

int packet__write_varint(struct corvelane__packet *packet, uint32_t word)
{
	if(word > MQTT_MAX_PAYLOAD) return CORV_ERR_MALFORMED_PACKET;
	do {
		uint8_t byte = (uint8_t)(word % 128);
		word /= 128;
		if(word > 0) byte |= 0x80;
		packet__write_byte(packet, byte);
	} while(word > 0);
	return CORV_ERR_SUCCESS;
}
