/* PROXY protocol v1 (text) and v2 (binary) headers in front of a listener's connections: the
 * client's real address, port and (v2) TLS facts and identity as the load balancer saw them.
 * Main thread only. */
#ifndef CORVELANE_PROXY_H
#define CORVELANE_PROXY_H

struct corvelane;

/* Longest v1 line, CR LF included. */
#define PROXY_V1_MAX_LINE 108
/* v2: fixed part, and the largest address block plus TLVs accepted. */
#define PROXY_V2_FIXED 16
#define PROXY_V2_MAX_BODY 500

/* Read the header of a transport 6 (v1) or 5 (v2) connection. 0 when the header was applied (the
 * transport changed) or more input is awaited; any other corv_err_t ends the connection:
 * 1 out of memory, 2/3 malformed header, 7 connection lost, 16 refused (LOCAL or unknown family,
 * corrupt TLVs, TLS or client certificate required but not reported). */
int proxy_v1__read(struct corvelane *context);
int proxy_v2__read(struct corvelane *context);

/* Releases the header state (buffer, cipher and version texts). Safe to call more than once; the
 * connection services call it when the record is freed. */
void proxy__context_cleanup(struct corvelane *context);

/* After a header: WebSocket listeners go on with the HTTP upgrade, others with MQTT; a TLS listener
 * starts its TLS session now (the PROXY header itself is sent in clear). 0 or 1. */
int proxy__switch_transport(struct corvelane *context);

#endif
