/* Incoming DISCONNECT. */
#ifndef CORVELANE_HANDLE_DISCONNECT_H
#define CORVELANE_HANDLE_DISCONNECT_H

#include "corvelane.h"

struct corvelane;

/* Processes a client's DISCONNECT; reason 0x04 keeps the will, anything else discards it. 0 or a
 * protocol error. */
int handle__disconnect(struct corvelane *context);
/* Session Expiry Interval of a DISCONNECT; a non-zero value after a CONNECT that set 0 is refused
 * with 2. */
int property__process_disconnect(struct corvelane *context, corvelane_property **properties);

#endif
