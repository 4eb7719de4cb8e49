/* Handlers of incoming acknowledgements and pings (protocol layer). Each takes the connection whose
 * in_packet holds one complete packet; a non-zero result makes the caller end the connection.
 *
 * Broker build: they drive the message store (db__message_*) and answer PUBREC/PUBREL.
 * Client build: they drive the client's message store and callbacks through the seams declared
 * in client_seams.h. */
#ifndef CORVELANE_READ_HANDLE_H
#define CORVELANE_READ_HANDLE_H

struct corvelane;

/* PUBACK or PUBCOMP; `type` is "PUBACK" or "PUBCOMP". */
int handle__pubackcomp(struct corvelane *context, const char *type);
int handle__pubrec(struct corvelane *context);
int handle__pubrel(struct corvelane *context);
/* The broker receives SUBACK only on its own outgoing bridge connections. */
int handle__suback(struct corvelane *context);
int handle__unsuback(struct corvelane *context);
int handle__pingreq(struct corvelane *context);
int handle__pingresp(struct corvelane *context);

#endif
