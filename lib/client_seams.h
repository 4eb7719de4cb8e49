/* Client-build seams of the acknowledgement handlers: the client library's message stores and
 * application callbacks, defined by the client library (lib/client/); test programs of the protocol
 * layer alone link their own doubles. Included only without WITH_BROKER. */
#ifndef CORVELANE_CLIENT_SEAMS_H
#define CORVELANE_CLIENT_SEAMS_H

#ifndef WITH_BROKER

#include <stdbool.h>
#include <stdint.h>

#include "corvelane_internal.h"

/* Message states and directions of the client's stores. */
#ifndef CORV_CLIENT_MSG_STATES_DEFINED
#define CORV_CLIENT_MSG_STATES_DEFINED
enum corv_msg_state {
	corv_ms_invalid = 0,
	corv_ms_send_qos0 = 1,
	corv_ms_send_qos1 = 2,
	corv_ms_wait_for_puback = 3,
	corv_ms_send_qos2 = 4,
	corv_ms_wait_for_pubrec = 5,
	corv_ms_resend_pubrel = 6,
	corv_ms_wait_for_pubrel = 7,
	corv_ms_wait_for_pubcomp = 9,
	corv_ms_send_pubrec = 10,
	corv_ms_queued = 11,
};

enum corv_msg_direction {
	corv_md_in = 0,
	corv_md_out = 1,
};
#endif

/* Message stores: 0, 2 (QoS differs, record kept) or 6 (no record with that mid). */
int message__delete(struct corvelane *ctx, uint16_t mid, int direction, int qos);
int message__remove(struct corvelane *ctx, uint16_t mid, int direction, struct corvelane_msg_record **message,
					int qos);
int message__out_update(struct corvelane *ctx, uint16_t mid, int state, int qos);
/* Sends waiting outgoing messages while send quota lasts. */
int message__release_to_inflight(struct corvelane *ctx, int direction);
/* Frees one record and sets *message to NULL. */
void message__cleanup(struct corvelane_msg_record **message);

/* Application callbacks, run without library locks held. */
void callback__on_publish(struct corvelane *ctx, int mid, int reason_code, const corvelane_property *properties);
void callback__on_message(struct corvelane *ctx, const struct corvelane_message *message,
						  const corvelane_property *properties);
void callback__on_subscribe(struct corvelane *ctx, int mid, int qos_count, const int *granted_qos,
							const corvelane_property *properties);
void callback__on_unsubscribe(struct corvelane *ctx, int mid, int reason_code_count, const int *reason_codes,
							  const corvelane_property *properties);

#endif /* !WITH_BROKER */

#endif
