/* MQTT over WebSockets (RFC 6455), broker side: HTTP upgrade, frame reader and frame writer. */
#include "websockets.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string_view>

#include <openssl/evp.h>

#include "broker_internal.h"
#include "http_api.h"
#include "picohttpparser.h"
#include "proto_hooks.h"

namespace {

constexpr uint8_t ws_op_continuation = 0x0;
constexpr uint8_t ws_op_text = 0x1;
constexpr uint8_t ws_op_binary = 0x2;
constexpr uint8_t ws_op_close = 0x8;
constexpr uint8_t ws_op_ping = 0x9;
constexpr uint8_t ws_op_pong = 0xA;
constexpr uint8_t ws_none = 255;
/* Control frames carry at most 125 payload bytes. */
constexpr uint64_t ws_max_control = 125;
/* `command` of a queued PONG. MQTT command bytes always have a non-zero upper nibble. */
constexpr uint8_t ws_pong_marker = 0x0A;
constexpr size_t default_header_buffer = 4096;
constexpr size_t max_headers = 100;
constexpr size_t reply_room = 1024;

bool equals_nocase(std::string_view a, std::string_view b)
{
	return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

size_t header_buffer_capacity()
{
	size_t cap = (db.config && db.config->ws_header_buffer_size) ? db.config->ws_header_buffer_size
																  : default_header_buffer;
	return cap < 2 ? 2 : cap;
}

void free_header_buffer(struct corvelane *context)
{
	corvelane_free(context->http_header_buffer);
	context->http_header_buffer = nullptr;
	context->http_header_len = 0;
}

/* A new outgoing record with `room` bytes behind the 16 reserved ones (plus one spare). */
struct corvelane__packet *raw_packet_new(size_t room)
{
	auto *p = (struct corvelane__packet *)corvelane_calloc(1, sizeof(struct corvelane__packet) + CORV_WS_FRAME_RESERVE
																 + room + 1);
	return p;
}

/* Does the Connection header list the "upgrade" token? */
bool connection_has_upgrade(std::string_view value)
{
	while(!value.empty()) {
		size_t comma = value.find(',');
		std::string_view token = value.substr(0, comma);
		while(!token.empty() && (token.front() == ' ' || token.front() == '\t')) {
			token.remove_prefix(1);
		}
		while(!token.empty() && (token.back() == ' ' || token.back() == '\t')) {
			token.remove_suffix(1);
		}
		if(equals_nocase(token, "upgrade")) {
			return true;
		}
		if(comma == std::string_view::npos) {
			break;
		}
		value.remove_prefix(comma + 1);
	}
	return false;
}

/* Exact, case-sensitive match against the listener's allowed origins. A prefix is not a match: an
 * allowed "https://a.example" must not let "https://a.example.evil" or "https://a" through. */
bool origin_allowed(const struct listener *listener, std::string_view origin)
{
	if(!listener || listener->http_origin_count <= 0) {
		return true;
	}
	for(int i = 0; i < listener->http_origin_count; i++) {
		const char *allowed = listener->http_origins[i];
		if(allowed && origin == std::string_view(allowed)) {
			return true;
		}
	}
	return false;
}

ssize_t ws_fail(struct corvelane *context, uint8_t close_status)
{
	if(close_status) {
		context->wsd.close_status = close_status;
	}
	errno = EPROTO;
	return -1;
}

ssize_t ws_again()
{
	errno = EAGAIN;
	return -1;
}

void ws_frame_reset(struct ws_frame_state &ws)
{
	ws.payload_length = 0;
	ws.pos = 0;
	ws.opcode = ws_none;
	ws.mask = ws_none;
}

void unmask(struct ws_frame_state &ws, uint8_t *bytes, size_t n)
{
	if(ws.mask != 1) {
		return;
	}
	for(size_t i = 0; i < n; i++) {
		bytes[i] ^= ws.mask_key[(ws.pos + i) % 4];
	}
}

/* Reads the frame header, resuming across calls. True when it is complete; otherwise false with the
 * value for the caller to return in *result. */
bool read_frame_header(struct corvelane *context, ssize_t *result)
{
	struct ws_frame_state &ws = context->wsd;
	uint8_t byte;

	if(ws.opcode == ws_none) {
		ws.pos = 0;
		ws.payload_length = 0;
		ws.mask = ws_none;
		ws.mask_bytes = 4;
		ws.length_bytes = ws_none;
		ssize_t n = net__read(context, &byte, 1);
		if(n < 1) {
			*result = n;
			return false;
		}
		if(byte & 0x70) {
			*result = ws_fail(context, WS_CLOSE_PROTOCOL_ERROR);
			return false;
		}
		uint8_t opcode = byte & 0x0F;
		switch(opcode) {
			case ws_op_text:
				*result = ws_fail(context, WS_CLOSE_UNSUPPORTED_DATA);
				return false;
			case ws_op_continuation:
			case ws_op_binary:
			case ws_op_close:
			case ws_op_ping:
			case ws_op_pong:
				break;
			default:
				*result = ws_fail(context, WS_CLOSE_PROTOCOL_ERROR);
				return false;
		}
		/* Control frames may not be fragmented; data frames need no FIN (MQTT is a byte stream). */
		if(opcode >= ws_op_close && !(byte & 0x80)) {
			*result = ws_fail(context, WS_CLOSE_PROTOCOL_ERROR);
			return false;
		}
		ws.opcode = opcode;
	}

	if(ws.mask == ws_none) {
		ssize_t n = net__read(context, &byte, 1);
		if(n < 1) {
			*result = n;
			return false;
		}
		ws.mask = (byte & 0x80) ? 1 : 0;
		uint8_t len = byte & 0x7F;
		if(len == 126) {
			ws.length_bytes = 2;
		} else if(len == 127) {
			ws.length_bytes = 8;
		} else {
			ws.payload_length = len;
			ws.length_bytes = 0;
		}
	}

	while(ws.length_bytes > 0 && ws.length_bytes != ws_none) {
		uint8_t bytes[8];
		ssize_t n = net__read(context, bytes, ws.length_bytes);
		if(n < 1) {
			*result = n;
			return false;
		}
		for(ssize_t i = 0; i < n; i++) {
			ws.payload_length = (ws.payload_length << 8) | bytes[i];
		}
		ws.length_bytes = (uint8_t)(ws.length_bytes - n);
		if(ws.length_bytes > 0) {
			*result = ws_again();
			return false;
		}
	}

	if(ws.mask == 1 && ws.mask_bytes > 0) {
		ssize_t n = net__read(context, &ws.mask_key[4 - ws.mask_bytes], ws.mask_bytes);
		if(n < 1) {
			*result = n;
			return false;
		}
		ws.mask_bytes = (uint8_t)(ws.mask_bytes - n);
		if(ws.mask_bytes > 0) {
			*result = ws_again();
			return false;
		}
	}

	/* The complete header. A close status body is two bytes or more. */
	if(ws.opcode == ws_op_close && (ws.payload_length == 1 || ws.payload_length > ws_max_control)) {
		*result = ws_fail(context, WS_CLOSE_PROTOCOL_ERROR);
		return false;
	}
	if((ws.opcode == ws_op_ping || ws.opcode == ws_op_pong) && ws.payload_length > ws_max_control) {
		*result = ws_fail(context, WS_CLOSE_PROTOCOL_ERROR);
		return false;
	}
	if(ws.payload_length > WS_MAX_DATA_FRAME) {
		*result = ws_fail(context, 0);
		return false;
	}
	return true;
}

/* A PING was read completely: its payload goes back as the PONG. */
void queue_pong(struct corvelane *context)
{
	struct corvelane__packet *pong = context->wsd.control_packet;
	context->wsd.control_packet = nullptr;
	if(pong) {
		packet__queue(context, pong);
	}
}

} // namespace

int http__context_init(struct corvelane *context)
{
	context->transport = corv_t_http;
	return CORV_ERR_SUCCESS;
}

int http__context_cleanup(struct corvelane *context)
{
	if(!context) {
		return CORV_ERR_SUCCESS;
	}
	free_header_buffer(context);
	packet__free(context->wsd.control_packet);
	context->wsd.control_packet = nullptr;
	return CORV_ERR_SUCCESS;
}

void ws__context_init(struct corvelane *context)
{
	context->transport = corv_t_ws;
	corvelane__set_state(context, corv_cs_new);
	packet__free(context->wsd.control_packet);
	uint8_t mask_outgoing = context->wsd.mask_outgoing;
	memset(&context->wsd, 0, sizeof(context->wsd));
	context->wsd.mask_outgoing = mask_outgoing;
	context->wsd.opcode = ws_none;
	context->wsd.mask = ws_none;
}

int ws__create_accept_key(const char *key, size_t key_len, char **accept)
{
	*accept = nullptr;
	EVP_MD *sha1 = EVP_MD_fetch(nullptr, "sha1", nullptr);
	if(!sha1) {
		return CORV_ERR_UNKNOWN;
	}
	EVP_MD_CTX *md = EVP_MD_CTX_new();
	unsigned char digest[EVP_MAX_MD_SIZE];
	unsigned int digest_len = 0;
	bool ok = md && EVP_DigestInit_ex(md, sha1, nullptr) == 1 && EVP_DigestUpdate(md, key, key_len) == 1
			  && EVP_DigestUpdate(md, WS_ACCEPT_GUID, strlen(WS_ACCEPT_GUID)) == 1
			  && EVP_DigestFinal_ex(md, digest, &digest_len) == 1;
	EVP_MD_CTX_free(md);
	EVP_MD_free(sha1);
	if(!ok || corvelane_base64_encode(digest, digest_len, accept) != 0) {
		return CORV_ERR_UNKNOWN;
	}
	return CORV_ERR_SUCCESS;
}

int http__read(struct corvelane *context)
{
	if(!context) {
		return CORV_ERR_INVAL;
	}
	/* The HTTP API's wake-up record shares this transport: its readiness means queued checks. */
	if(http_api__is_waker(context)) {
		return http_api__serve_checks(context);
	}
	if(context->sock == -1) {
		return CORV_ERR_NO_CONN;
	}
	if(context->state == corv_cs_connect_pending) {
		return CORV_ERR_SUCCESS;
	}

	const size_t capacity = header_buffer_capacity();
	if(!context->http_header_buffer) {
		context->http_header_buffer = (char *)corvelane_calloc(1, capacity);
		if(!context->http_header_buffer) {
			return CORV_ERR_NOMEM;
		}
		context->http_header_len = 0;
	}
	/* One byte stays for the terminating NUL. */
	size_t room = capacity - 1 - context->http_header_len;
	if(room == 0) {
		log__printf(nullptr, CORV_LOG_NOTICE,
					"WebSocket upgrade request from %s is larger than ws_header_buffer_size (%zu bytes).",
					context->address ? context->address : "", capacity);
		free_header_buffer(context);
		return CORV_ERR_OVERSIZE_PACKET;
	}
	ssize_t n = net__read(context, context->http_header_buffer + context->http_header_len, room);
	if(n == 0) {
		free_header_buffer(context);
		return CORV_ERR_CONN_LOST;
	}
	if(n < 0) {
		if(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
			return CORV_ERR_SUCCESS;
		}
		free_header_buffer(context);
		return errno == ECONNRESET ? CORV_ERR_CONN_LOST : CORV_ERR_ERRNO;
	}
	context->http_header_len += (uint32_t)n;
	context->http_header_buffer[context->http_header_len] = '\0';

	const char *method = nullptr;
	const char *path = nullptr;
	size_t method_len = 0;
	size_t path_len = 0;
	int minor_version = 0;
	struct phr_header headers[max_headers];
	size_t header_count = max_headers;
	int parsed = phr_parse_request(context->http_header_buffer, context->http_header_len, &method, &method_len, &path,
								   &path_len, &minor_version, headers, &header_count, 0);
	if(parsed == -2) {
		return CORV_ERR_SUCCESS;
	}

	int rc = CORV_ERR_SUCCESS;
	std::string_view protocol;
	std::string_view key;
	bool upgrade_seen = false;
	bool connection_seen = false;

	if(parsed < 0) {
		rc = CORV_ERR_UNKNOWN;
	} else if((size_t)parsed < context->http_header_len) {
		/* The client may not send frames before it has the reply. */
		rc = CORV_ERR_MALFORMED_PACKET;
	} else {
		std::string_view m(method, method_len);
		if((m != "GET" && m != "HEAD") || header_count == 0) {
			rc = CORV_ERR_UNKNOWN;
		}
	}
	for(size_t i = 0; rc == CORV_ERR_SUCCESS && i < header_count; i++) {
		if(!headers[i].name) {
			continue; /* continuation lines carry nothing the upgrade needs */
		}
		std::string_view name(headers[i].name, headers[i].name_len);
		std::string_view value(headers[i].value, headers[i].value_len);
		if(equals_nocase(name, "Upgrade")) {
			if(equals_nocase(value, "websocket")) {
				upgrade_seen = true;
			}
		} else if(equals_nocase(name, "Connection")) {
			if(connection_has_upgrade(value)) {
				connection_seen = true;
			}
		} else if(equals_nocase(name, "Sec-WebSocket-Key")) {
			key = value;
		} else if(equals_nocase(name, "Sec-WebSocket-Version")) {
			if(value != "13") {
				rc = CORV_ERR_NOT_SUPPORTED;
			}
		} else if(equals_nocase(name, "Sec-WebSocket-Protocol")) {
			if(value == "mqtt" || value == "mqttv3.1") {
				protocol = value;
			}
		} else if(equals_nocase(name, "Origin")) {
			if(!origin_allowed(context->listener, value)) {
				log__printf(nullptr, CORV_LOG_NOTICE, "Connection from %s rejected, bad http origin \"%.*s\".",
							context->address ? context->address : "", (int)value.size(), value.data());
				rc = CORV_ERR_HTTP_BAD_ORIGIN;
			}
		}
	}
	if(rc == CORV_ERR_SUCCESS && (protocol.empty() || !upgrade_seen || !connection_seen || key.empty())) {
		rc = CORV_ERR_UNKNOWN;
	}

	char *accept = nullptr;
	if(rc == CORV_ERR_SUCCESS) {
		rc = ws__create_accept_key(key.data(), key.size(), &accept);
	}
	struct corvelane__packet *reply = nullptr;
	if(rc == CORV_ERR_SUCCESS) {
		reply = raw_packet_new(reply_room);
		if(!reply) {
			rc = CORV_ERR_NOMEM;
		}
	}
	if(rc == CORV_ERR_SUCCESS) {
		int len = snprintf((char *)&reply->payload[CORV_WS_FRAME_RESERVE], reply_room,
						   "HTTP/1.1 101 Switching Protocols\r\n"
						   "Upgrade: WebSocket\r\n"
						   "Connection: Upgrade\r\n"
						   "Sec-WebSocket-Accept: %s\r\n"
						   "Sec-WebSocket-Protocol: %.*s\r\n"
						   "\r\n",
						   accept, (int)protocol.size(), protocol.data());
		if(len < 0 || (size_t)len >= reply_room) {
			rc = CORV_ERR_UNKNOWN;
			corvelane_free(reply);
			reply = nullptr;
		} else {
			reply->packet_length = (uint32_t)len + CORV_WS_FRAME_RESERVE;
		}
	}
	corvelane_free(accept);
	/* The request text is no longer needed either way; the strings above pointed into it. */
	free_header_buffer(context);
	if(rc != CORV_ERR_SUCCESS) {
		return rc;
	}
	/* Queued while the transport is still HTTP, so the reply goes out unframed. */
	rc = packet__queue(context, reply);
	ws__context_init(context);
	return rc;
}

ssize_t net__read_ws(struct corvelane *context, void *buf, size_t count)
{
	struct ws_frame_state &ws = context->wsd;
	/* The header is complete once every part of it was read. The payload length alone cannot tell:
	 * it is non-zero while an extended length is still being accumulated. */
	const bool header_done = ws.opcode != ws_none && ws.mask != ws_none && ws.length_bytes == 0
							 && (ws.mask == 0 || ws.mask_bytes == 0);
	if(!header_done) {
		ssize_t result = 0;
		if(!read_frame_header(context, &result)) {
			return result;
		}
		if(ws.payload_length == 0) {
			/* An empty frame is consumed at once; an empty PING still gets its (empty) PONG. */
			if(ws.opcode == ws_op_ping) {
				struct corvelane__packet *pong = raw_packet_new(0);
				if(!pong) {
					errno = ENOMEM;
					return -1;
				}
				pong->command = ws_pong_marker;
				pong->packet_length = CORV_WS_FRAME_RESERVE;
				ws_frame_reset(ws);
				packet__queue(context, pong);
				return ws_again();
			}
			ws_frame_reset(ws);
			return ws_again();
		}
	}

	const uint64_t left = ws.payload_length - ws.pos;
	if(ws.opcode == ws_op_ping) {
		if(!ws.control_packet) {
			ws.control_packet = raw_packet_new((size_t)ws.payload_length);
			if(!ws.control_packet) {
				errno = ENOMEM;
				return -1;
			}
			ws.control_packet->command = ws_pong_marker;
			ws.control_packet->packet_length = (uint32_t)ws.payload_length + CORV_WS_FRAME_RESERVE;
		}
		uint8_t *dst = &ws.control_packet->payload[CORV_WS_FRAME_RESERVE + ws.pos];
		ssize_t n = net__read(context, dst, (size_t)left);
		if(n < 1) {
			/* End of stream and real errors must reach the caller, or the connection would spin. */
			return n;
		}
		unmask(ws, dst, (size_t)n);
		ws.pos += (uint64_t)n;
		if(ws.pos < ws.payload_length) {
			return ws_again();
		}
		ws_frame_reset(ws);
		queue_pong(context);
		return ws_again();
	}
	if(ws.opcode == ws_op_close || ws.opcode == ws_op_pong) {
		/* Read and discarded; at most 125 bytes. */
		uint8_t scratch[ws_max_control];
		ssize_t n = net__read(context, scratch, (size_t)left);
		if(n < 1) {
			return n;
		}
		ws.pos += (uint64_t)n;
		if(ws.pos == ws.payload_length) {
			ws_frame_reset(ws);
		}
		return ws_again();
	}

	/* Data frame (binary or continuation). */
	size_t want = count < left ? count : (size_t)left;
	ssize_t n = net__read(context, buf, want);
	if(n < 1) {
		return n;
	}
	unmask(ws, (uint8_t *)buf, (size_t)n);
	ws.pos += (uint64_t)n;
	if(ws.pos == ws.payload_length) {
		ws_frame_reset(ws);
	}
	return n;
}

void ws__prepare_packet(struct corvelane *context, struct corvelane__packet *packet)
{
	packet->next = nullptr;
	const uint32_t length = packet->packet_length - CORV_WS_FRAME_RESERVE;
	const bool masked = context && context->wsd.mask_outgoing;
	uint8_t *p = packet->payload;
	const uint8_t first = packet->command == ws_pong_marker ? (0x80 | ws_op_pong) : (0x80 | ws_op_binary);
	const uint8_t mask_bit = masked ? 0x80 : 0x00;
	/* The header ends where the MQTT bytes begin: at offset 16, with the key in 12..15 when masked. */
	const uint32_t end = masked ? 12 : 16;
	uint32_t pos;
	if(length <= 125) {
		pos = end - 2;
		p[pos] = first;
		p[pos + 1] = (uint8_t)(mask_bit | length);
	} else if(length <= 65535) {
		pos = end - 4;
		p[pos] = first;
		p[pos + 1] = (uint8_t)(mask_bit | 126);
		p[pos + 2] = (uint8_t)(length >> 8);
		p[pos + 3] = (uint8_t)length;
	} else {
		pos = end - 10;
		p[pos] = first;
		p[pos + 1] = (uint8_t)(mask_bit | 127);
		memset(&p[pos + 2], 0, 4);
		p[pos + 6] = (uint8_t)(length >> 24);
		p[pos + 7] = (uint8_t)(length >> 16);
		p[pos + 8] = (uint8_t)(length >> 8);
		p[pos + 9] = (uint8_t)length;
	}
	if(masked) {
		uint8_t *key = &p[12];
		if(corvelane_getrandom(key, 4) != 0) {
			memset(key, 0, 4); /* still a valid frame; the key only defeats proxy cache poisoning */
		}
		uint8_t *body = &p[CORV_WS_FRAME_RESERVE];
		for(uint32_t i = 0; i < length; i++) {
			body[i] ^= key[i % 4];
		}
	}
	packet->pos = pos;
	packet->to_process = packet->packet_length - pos;
}
