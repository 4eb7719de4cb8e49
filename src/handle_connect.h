/* CONNECT handling: validation, identity and the start of authentication. */
#ifndef CORVELANE_HANDLE_CONNECT_H
#define CORVELANE_HANDLE_CONNECT_H

#include "corvelane.h"

struct corvelane;
struct corvelane_msg_record;

/* Parses the CONNECT in context->in_packet, answers refusals with a CONNACK in the client's
 * protocol layout and starts basic, extended or delayed authentication. 0, or the result that ends
 * the connection (no DISCONNECT follows a CONNECT refusal). */
int handle__connect(struct corvelane *context);
/* Applies Session Expiry Interval, Receive Maximum, Topic Alias Maximum and Maximum Packet Size of a
 * CONNECT. 0, or 2 for a zero Receive Maximum or Maximum Packet Size. */
int property__process_connect(struct corvelane *context, corvelane_property **properties);
/* Moves the message properties of a will from `properties` to the will and applies Message Expiry
 * Interval and Will Delay Interval. 0, or 2 for a property a will may not carry. */
int property__process_will(struct corvelane *context, struct corvelane_msg_record *will,
						   corvelane_property **properties);
/* Generates a client id: the listener's auto_id_prefix then 8-4-4-4-12 upper-case hexadecimal
 * groups from 16 random bytes. 0, 1 (out of memory) or 13 (no random bytes). */
int connect__generate_client_id(struct corvelane *context, char **client_id);

#endif
