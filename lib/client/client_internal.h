/* Internal interfaces of the client library (lib/client/), shared between its modules.
 * Nothing here is exported from libcorvelane. */
#ifndef CORVELANE_CLIENT_INTERNAL_H
#define CORVELANE_CLIENT_INTERNAL_H

#include <stdbool.h>
#include <stdint.h>

#include "client_seams.h"
#include "corvelane.h"
#include "corvelane_internal.h"
#include "proto_hooks.h"
#include "ws_frame.h"

/* ---- client_lifecycle ---------------------------------------------------------------------------- */

/* Opens the wake-up socket pair (both ends non-blocking). 0 or CORV_ERR_ERRNO. */
int client__socketpair(int *read_fd, int *write_fd);
/* Releases everything and frees the client (corvelane_destroy's work, also used by the network
 * thread when it was asked to destroy its own client). */
void client__free(struct corvelane *corv);
/* Writes one byte to the wake-up pair so that a waiting network loop returns. */
void client__wake(struct corvelane *corv);
/* Reads every pending wake-up byte. */
void client__drain_wake(struct corvelane *corv);

/* ---- client_connect ------------------------------------------------------------------------------ */

/* (Re)connects to the stored broker (or proxy). blocking: wait for the TCP connection. */
int client__reconnect(struct corvelane *corv, bool blocking);
/* The network loop's reconnection after a lost connection: blocking, and nothing when an
 * application call has reconnected meanwhile. */
int client__reconnect_lost(struct corvelane *corv);
/* Ends the network connection after a loop error: closes the socket and runs the disconnect
 * callbacks (with 0 when a disconnect was requested, else with rc). Nothing when already closed. */
void client__connection_lost(struct corvelane *corv, int rc);
/* True when a requested DISCONNECT has been written completely and the socket can be closed. */
bool client__disconnect_done(struct corvelane *corv);
/* True while the out-queue holds something or TLS wants to write. */
bool client__output_pending(struct corvelane *corv);

/* ---- client_handlers ----------------------------------------------------------------------------- */

int handle__connack(struct corvelane *corv);
int handle__publish(struct corvelane *corv);
int handle__disconnect(struct corvelane *corv);
int handle__auth(struct corvelane *corv);

/* ---- client_loop --------------------------------------------------------------------------------- */

/* loop_forever without touching loop_running (the network thread's body: loop_start sets it, so a
 * loop_stop that comes before the thread runs is not lost). */
int client__loop_forever(struct corvelane *corv, int timeout, int max_packets);

/* ---- client_callbacks ---------------------------------------------------------------------------- */

void callback__on_pre_connect(struct corvelane *corv);
void callback__on_connect(struct corvelane *corv, int rc, int flags, const corvelane_property *properties);
int callback__on_ext_auth(struct corvelane *corv, const char *auth_method, uint16_t auth_data_len,
						  const void *auth_data, const corvelane_property *properties);

/* ---- client_messages ----------------------------------------------------------------------------- */

/* Unlinks and frees every record of both directions. */
void message__cleanup_all(struct corvelane *corv);
/* Appends a QoS 1 or 2 record to the direction's list (caller holds that list's mutex for the
 * outgoing direction), then releases outgoing messages as the quota allows. */
int message__queue(struct corvelane *corv, struct corvelane_msg_record *message, int direction);
/* Resends what the session expects again after a reconnection (PUBLISH with dup, PUBREL, PUBREC). */
void message__retry_check(struct corvelane *corv);
/* Resets quotas and the states of the stored messages for a new connection. */
void message__reconnect_reset(struct corvelane *corv, bool update_quota_only);
/* The incoming QoS 2 record with this identifier, or NULL (caller holds msgs_in.mutex). */
struct corvelane_msg_record *message__find_in(struct corvelane *corv, uint16_t mid);

/* ---- client_socks5 ------------------------------------------------------------------------------- */

int socks5__send(struct corvelane *corv);
int socks5__read(struct corvelane *corv);
/* True in a state where the proxy handshake is under way. */
bool socks5__active(struct corvelane *corv);

/* ---- client_ws ----------------------------------------------------------------------------------- */

/* The connection to the broker is up (socket, TLS, past a proxy): sends the WebSocket upgrade
 * request when the WebSocket transport is chosen, else CONNECT. */
int client__transport_ready(struct corvelane *corv);
/* True while the upgrade request is out and its reply is awaited. */
bool ws__client_upgrading(struct corvelane *corv);
/* Reads the server's upgrade reply; when complete and valid switches to WebSocket framing and
 * sends CONNECT. 0 (done or waiting for more), else CORV_ERR_PROTOCOL for a refused or malformed
 * reply (with a log line saying why), CORV_ERR_CONN_LOST, CORV_ERR_ERRNO or CORV_ERR_NOMEM. */
int ws__client_read_upgrade(struct corvelane *corv);

/* ---- client_thread ------------------------------------------------------------------------------- */

/* log__printf is declared in proto_hooks.h. */

#endif
