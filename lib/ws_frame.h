/* WebSocket framing (RFC 6455) shared by the broker, which accepts WebSocket connections, and the
 * client library, which opens them: the frame reader the packet reader takes its bytes from, the
 * frame header written into the 16 bytes reserved in front of every outgoing packet, and the
 * Sec-WebSocket-Accept computation of the upgrade handshake. The HTTP upgrade itself is per side
 * (src/websockets.cpp, lib/client/client_ws.cpp). */
#ifndef CORVELANE_WS_FRAME_H
#define CORVELANE_WS_FRAME_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

struct corvelane;
struct corvelane__packet;

/* Magic GUID appended to the client's key before hashing. */
#define WS_ACCEPT_GUID "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
/* Close statuses left in wsd.close_status for the disconnect service: the low byte of the RFC 6455
 * status (1002, 1003, 1009; ws__close_status gives the full number). */
#define WS_CLOSE_PROTOCOL_ERROR 0xEA
#define WS_CLOSE_UNSUPPORTED_DATA 0xEB
#define WS_CLOSE_MESSAGE_TOO_BIG 0xF1
/* What broke the framing when the close status is WS_CLOSE_PROTOCOL_ERROR (wsd.fault). */
enum ws_fault {
	ws_fault_malformed = 0,
	ws_fault_unmasked,
	ws_fault_stray_continuation,
	ws_fault_interleaved,
	ws_fault_bad_close,
};
/* Largest MQTT packet a data frame may carry. */
#define WS_MAX_DATA_FRAME 268435455ULL
/* `command` of an outgoing packet that is a PONG (framed with opcode 0xA, not binary). MQTT command
 * bytes always have a non-zero upper nibble, so no MQTT packet carries it. */
#define WS_PONG_MARKER 0x0A
/* `command` of an outgoing packet that is a CLOSE (opcode 0x8), likewise never an MQTT command. */
#define WS_CLOSE_MARKER 0x08
/* Length of a Sec-WebSocket-Accept value (Base64 of a 20-byte SHA-1) without its NUL. */
#define WS_ACCEPT_LEN 28

/* Starts the frame state afresh: no frame in progress (opcode and mask flag 255), close status 0,
 * a half-read PING payload released; `mask_outgoing` 1 where this side is the WebSocket client. */
void ws__frame_state_init(struct corvelane *context, uint8_t mask_outgoing);

/* Returns MQTT bytes from data frames (at most `count`, never past the current frame), unmasking
 * them; answers PING with PONG and discards PONG. A CLOSE ends the stream (0); where the peer is
 * the WebSocket client its status is left in wsd.close_reply for the caller to echo (a CLOSE with
 * an invalid status or a reason that is not UTF-8 is a framing error). Like
 * net__read: bytes, 0 at end of stream, or -1 with errno (EAGAIN when the frame layer consumed
 * bytes but has none for the caller, EPROTO for a framing error with the close status set, ENOMEM). */
ssize_t net__read_ws(struct corvelane *context, void *buf, size_t count);

/* Writes the frame header of an outgoing packet into its 16 reserved bytes and sets pos and
 * to_process. With wsd.mask_outgoing set the payload is masked in place with a fresh random key. */
void ws__prepare_packet(struct corvelane *context, struct corvelane__packet *packet);

/* The RFC 6455 status of a close status byte left by the frame reader (0 for none). */
unsigned ws__close_status(uint8_t close_status);

/* Log text for a framing fault: "a malformed frame", "an unmasked frame", ... */
const char *ws__fault_text(uint8_t fault);

/* Queues a CLOSE frame carrying the RFC 6455 `status` (its 2-byte body only; no reason text).
 * 0, or 1 when out of memory. */
int ws__queue_close(struct corvelane *context, unsigned status);

/* Sec-WebSocket-Accept for `key`: new Base64 text in *accept (free with corvelane_free).
 * 0, or 13 when the digest or the encoding fails. */
int ws__create_accept_key(const char *key, size_t key_len, char **accept);

#endif
