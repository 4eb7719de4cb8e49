/* MQTT over WebSockets: the HTTP upgrade of a new connection, the frame reader the packet reader
 * takes its bytes from, and the framing of outgoing packets. Main thread only.
 *
 * net__read_ws, ws__prepare_packet and ws__create_accept_key live in lib/ws_frame.cpp (both builds);
 * http__read is also declared where its caller looks for it (seams.h); the declarations match. */
#ifndef CORVELANE_WEBSOCKETS_H
#define CORVELANE_WEBSOCKETS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

struct corvelane;
struct corvelane__packet;

#include "ws_frame.h" /* frame reader and writer, accept key, close statuses (shared with the client) */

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

#endif
