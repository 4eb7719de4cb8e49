/* MQTT 5 AUTH packets: continued and restarted (re-)authentication. */
#ifndef CORVELANE_HANDLE_AUTH_H
#define CORVELANE_HANDLE_AUTH_H

#include <stdint.h>

struct corvelane;

/* Processes an incoming AUTH. 0, or the result that ends the connection. */
int handle__auth(struct corvelane *context);
/* Sends AUTH with the session's method and `data` (omitted when empty). 0, 2 (not MQTT 5), 3 (no
 * auth_method), 25 or the queueing result. */
int send__auth(struct corvelane *context, uint8_t reason_code, const void *auth_data, uint16_t auth_data_len);

#endif
