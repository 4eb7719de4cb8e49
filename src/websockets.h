/* MQTT over WebSockets: the HTTP upgrade of a new connection, the frame reader the packet reader
 * takes its bytes from, and the framing of outgoing packets. Main thread only.
 *
 * http__read and net__read_ws / ws__prepare_packet are also declared where their callers look for
 * them (seams.h, proto_hooks.h); the declarations match. */
#ifndef CORVELANE_WEBSOCKETS_H
#define CORVELANE_WEBSOCKETS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

struct corvelane;
struct corvelane__packet;

/* Magic GUID appended to the client's key before hashing (RFC 6455). */
#define WS_ACCEPT_GUID "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
/* Close statuses left in wsd.close_status for the disconnect service. */
#define WS_CLOSE_PROTOCOL_ERROR 0xEA
#define WS_CLOSE_UNSUPPORTED_DATA 0xEB
/* Largest MQTT packet a data frame may carry. */
#define WS_MAX_DATA_FRAME 268435455ULL

/* Marks the connection as awaiting its HTTP upgrade (transport 4). 0. */
int http__context_init(struct corvelane *context);
/* Releases the upgrade buffer and a half-read PING payload. 0. Safe to call more than once; the
 * connection services call it when the record is freed. */
int http__context_cleanup(struct corvelane *context);
/* Switches the connection to WebSocket framing (transport 2), state new, frame reader reset. */
void ws__context_init(struct corvelane *context);

/* Reads and checks the upgrade request; when complete queues "101 Switching Protocols" and switches
 * to WebSocket framing. 0 (done or waiting for more input), else a corv_err_t that ends the
 * connection: 7 connection lost, 14 socket error, 13 bad request, 10 unsupported version, 21 bytes
 * behind the request, 25 request larger than ws_header_buffer_size, 33 origin not allowed. */
int http__read(struct corvelane *context);

/* Returns MQTT bytes from data frames (at most `count`, never past the current frame), unmasking
 * them; answers PING with PONG, discards PONG and CLOSE. Like net__read: bytes, 0 at end of stream,
 * or -1 with errno (EAGAIN when the frame layer consumed bytes but has none for the caller, EPROTO
 * for a framing error with the close status set, ENOMEM). */
ssize_t net__read_ws(struct corvelane *context, void *buf, size_t count);

/* Writes the frame header of an outgoing packet into its 16 reserved bytes (masking the payload
 * when wsd.mask_outgoing is set) and sets pos and to_process. */
void ws__prepare_packet(struct corvelane *context, struct corvelane__packet *packet);

/* Sec-WebSocket-Accept for `key`: new Base64 text in *accept (free with corvelane_free).
 * 0, or 13 when the digest or the encoding fails. */
int ws__create_accept_key(const char *key, size_t key_len, char **accept);

#endif
