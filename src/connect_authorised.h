/* The end of a successful authentication: session take-over or resume, limits, and CONNACK. */
#ifndef CORVELANE_CONNECT_AUTHORISED_H
#define CORVELANE_CONNECT_AUTHORISED_H

#include <stdint.h>

#include "corvelane.h"

struct corvelane;

/* Finishes an authorised CONNECT (basic, extended, delayed or first AUTH exchange): takes over or
 * resumes an existing session of the same id, enforces max_client_connections and max_keepalive,
 * sends CONNACK and releases queued messages. Takes ownership of auth_data_out (may be NULL).
 * 0, or the result that ends the connection. */
int connect__on_authorised(struct corvelane *context, void *auth_data_out, uint16_t auth_data_out_len);
/* Builds and queues a CONNACK. `properties` stays the caller's. v5 adds Retain Available, Maximum
 * Packet Size and Receive Maximum for successes and Maximum QoS always. 0, 25 (the client's maximum
 * packet size is too small) or the queueing result. */
int send__connack(struct corvelane *context, uint8_t ack_flags, uint8_t reason_code,
				  const corvelane_property *properties);

#endif
