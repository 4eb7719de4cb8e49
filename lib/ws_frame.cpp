/* WebSocket frame reader and writer, compiled into the broker and into the client library. */
#include "ws_frame.h"

#include <errno.h>
#include <string.h>

#include <openssl/evp.h>

#include "corvelane_internal.h"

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

/* A new outgoing record with `room` bytes behind the 16 reserved ones (plus one spare). */
struct corvelane__packet *raw_packet_new(size_t room)
{
	return (struct corvelane__packet *)corvelane_calloc(1, sizeof(struct corvelane__packet) + CORV_WS_FRAME_RESERVE
															+ room + 1);
}

ssize_t ws_fail(struct corvelane *context, uint8_t close_status, uint8_t fault = ws_fault_malformed)
{
	if(close_status) {
		context->wsd.close_status = close_status;
		context->wsd.fault = fault;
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
		/* Control frames may not be fragmented. A fragmented message is one binary frame, then
		 * continuations up to the one with FIN; control frames may come in between. */
		if(opcode >= ws_op_close && !(byte & 0x80)) {
			*result = ws_fail(context, WS_CLOSE_PROTOCOL_ERROR);
			return false;
		}
		if(opcode < ws_op_close) {
			if((opcode == ws_op_continuation) != (ws.fragmented != 0)) {
				*result = ws_fail(context, WS_CLOSE_PROTOCOL_ERROR,
								  ws.fragmented ? ws_fault_interleaved : ws_fault_stray_continuation);
				return false;
			}
			ws.fragmented = (byte & 0x80) ? 0 : 1;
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
		/* Every frame a WebSocket client sends is masked. */
		if(!ws.mask_outgoing && !ws.mask) {
			*result = ws_fail(context, WS_CLOSE_PROTOCOL_ERROR, ws_fault_unmasked);
			return false;
		}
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
		*result = ws_fail(context, WS_CLOSE_MESSAGE_TOO_BIG);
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

bool close_status_valid(unsigned status)
{
	/* 1004-1006 and 1015 are reserved, never sent; 3000-4999 belong to applications. */
	return (status >= 1000 && status <= 1003) || (status >= 1007 && status <= 1014)
		   || (status >= 3000 && status <= 4999);
}

/* A complete CLOSE frame; `body` and `len` are its payload (a client's only). The peer of a
 * connection we opened is the server: it wants the connection gone, so report the end of the
 * stream rather than wait for a socket close that a server waiting for our closing frame may never
 * do. A client's CLOSE ends its connection too, once the status to echo is known (the caller sends
 * the answering CLOSE); a bad status or reason is a protocol error. */
ssize_t close_frame_done(struct corvelane *context, const uint8_t *body, size_t len)
{
	ws_frame_reset(context->wsd);
	if(context->wsd.mask_outgoing) {
		return 0;
	}
	unsigned status = 1000;
	if(len >= 2) {
		status = ((unsigned)body[0] << 8) | body[1];
		if(!close_status_valid(status)
				|| (len > 2 && corvelane_validate_utf8((const char *)&body[2], (int)(len - 2)) != 0)) {
			return ws_fail(context, WS_CLOSE_PROTOCOL_ERROR, ws_fault_bad_close);
		}
	}
	context->wsd.close_reply = (uint16_t)status;
	return 0;
}

} // namespace

void ws__frame_state_init(struct corvelane *context, uint8_t mask_outgoing)
{
	packet__free(context->wsd.control_packet);
	memset(&context->wsd, 0, sizeof(context->wsd));
	context->wsd.mask_outgoing = mask_outgoing;
	context->wsd.opcode = ws_none;
	context->wsd.mask = ws_none;
}

unsigned ws__close_status(uint8_t close_status)
{
	return close_status ? 0x0300u | close_status : 0u;
}

const char *ws__fault_text(uint8_t fault)
{
	switch(fault) {
		case ws_fault_unmasked:
			return "an unmasked frame";
		case ws_fault_stray_continuation:
			return "a continuation frame with no message started";
		case ws_fault_interleaved:
			return "a new message while a fragmented one is open";
		case ws_fault_bad_close:
			return "a CLOSE with an invalid status or a reason that is not UTF-8";
		default:
			return "a malformed frame";
	}
}

int ws__queue_close(struct corvelane *context, unsigned status)
{
	struct corvelane__packet *close = raw_packet_new(2);
	if(!close) {
		return CORV_ERR_NOMEM;
	}
	close->command = WS_CLOSE_MARKER;
	close->packet_length = CORV_WS_FRAME_RESERVE + 2;
	close->payload[CORV_WS_FRAME_RESERVE] = (uint8_t)(status >> 8);
	close->payload[CORV_WS_FRAME_RESERVE + 1] = (uint8_t)status;
	return packet__queue(context, close);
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
				pong->command = WS_PONG_MARKER;
				pong->packet_length = CORV_WS_FRAME_RESERVE;
				ws_frame_reset(ws);
				packet__queue(context, pong);
				return ws_again();
			}
			if(ws.opcode == ws_op_close) {
				return close_frame_done(context, nullptr, 0);
			}
			ws_frame_reset(ws);
			return ws_again();
		}
	}

	const uint64_t left = ws.payload_length - ws.pos;
	/* A PING's payload is kept for its PONG, a client's CLOSE body for its status. */
	if(ws.opcode == ws_op_ping || (ws.opcode == ws_op_close && !ws.mask_outgoing)) {
		if(!ws.control_packet) {
			ws.control_packet = raw_packet_new((size_t)ws.payload_length);
			if(!ws.control_packet) {
				errno = ENOMEM;
				return -1;
			}
			ws.control_packet->command = ws.opcode == ws_op_ping ? WS_PONG_MARKER : WS_CLOSE_MARKER;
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
		if(ws.opcode == ws_op_close) {
			struct corvelane__packet *close = ws.control_packet;
			ws.control_packet = nullptr;
			ssize_t result = close_frame_done(context, &close->payload[CORV_WS_FRAME_RESERVE], (size_t)ws.payload_length);
			int saved = errno;
			packet__free(close);
			errno = saved;
			return result;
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
			if(ws.opcode == ws_op_close) {
				return close_frame_done(context, nullptr, 0);
			}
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
	uint8_t first = 0x80 | ws_op_binary;
	if(packet->command == WS_PONG_MARKER) {
		first = 0x80 | ws_op_pong;
	} else if(packet->command == WS_CLOSE_MARKER) {
		first = 0x80 | ws_op_close;
	}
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
