/* The client's two message stores (incoming QoS 2 messages awaiting PUBREL, outgoing QoS 1 and 2
 * messages awaiting their acknowledgements), and the public message record's copy and free. */
#include <string.h>

#include <utlist.h>

#include "client_internal.h"
#include "net_corv.h"
#include "send_corv.h"

namespace {

struct msg_data *direction_list(struct corvelane *corv, int direction)
{
	return direction == corv_md_out ? &corv->msgs_out : &corv->msgs_in;
}

// The quota is left as it was; message__reconnect_reset is what sets it back to the maximum.
void free_list(struct msg_data *list)
{
	CORV_CLIENT_LOCK(lock, list->mutex);
	struct corvelane_msg_record *msg, *tmp;
	// The SAFE form keeps the successor in tmp, because message__cleanup frees the record and sets
	// msg to NULL inside the loop.
	DL_FOREACH_SAFE(list->inflight, msg, tmp) {
		DL_DELETE(list->inflight, msg);
		message__cleanup(&msg);
	}
	list->count = 0;
}

/* The retain flag a stored message goes out with: as the application asked, when the server (by
 * its last CONNACK) takes retained messages. */
bool outgoing_retain(struct corvelane *corv, const struct corvelane_msg_record *msg)
{
	return msg->msg.retain && corv->retain_available;
}

} // namespace

// Clears the caller's pointer, so a second call on the same variable does nothing. The record must
// already be off its list, since nothing here unlinks it.
void message__cleanup(struct corvelane_msg_record **message)
{
	if(!message || !*message) return;
	struct corvelane_msg_record *msg = *message;
	corvelane_free(msg->msg.topic);
	corvelane_free(msg->msg.payload);
	corvelane_property_free_all(&msg->properties);
	corvelane_free(msg);
	*message = NULL;
}

void message__cleanup_all(struct corvelane *corv)
{
	free_list(&corv->msgs_in);
	free_list(&corv->msgs_out);
}

// Once linked, the record belongs to the store until message__remove hands it back or a cleanup
// frees it. QoS 0 is refused because no acknowledgement would ever take it out again. An outgoing
// record has to arrive as corv_ms_invalid, or the release at the end passes over it.
int message__queue(struct corvelane *corv, struct corvelane_msg_record *message, int direction)
{
	if(!corv || !message) return CORV_ERR_INVAL;
	if(message->msg.qos != 1 && message->msg.qos != 2) return CORV_ERR_INVAL;
	struct msg_data *list = direction_list(corv, direction);
	DL_APPEND(list->inflight, message);
	list->count++;
	// An error from here concerns the sending; the record is in the store by then and must not be
	// freed by the caller.
	return message__release_to_inflight(corv, direction);
}

// Sends waiting messages in queue order while the window has room. With a quota of 2 and three
// waiting records, two go out and the third stays corv_ms_invalid for a later call.
int message__release_to_inflight(struct corvelane *corv, int direction)
{
	if(direction != corv_md_out) return CORV_ERR_SUCCESS;
	/* Messages wait for the session: the CONNACK tells what the server accepts (retain, the
	 * window), and it releases them. */
	if(corvelane__get_state(corv) != corv_cs_active || !net__is_connected(corv)) return CORV_ERR_SUCCESS;
	struct corvelane_msg_record *msg, *tmp;
	DL_FOREACH_SAFE(corv->msgs_out.inflight, msg, tmp) {
		if(corv->msgs_out.inflight_quota <= 0) break;
		// Any other state marks a message that already has its share of the window; sending it
		// here would count it twice.
		if(msg->msg.qos == 0 || msg->state != corv_ms_invalid) continue;
		int rc = send__publish(corv, (uint16_t)msg->msg.mid, msg->msg.topic, (uint32_t)msg->msg.payloadlen,
							   msg->msg.payload, (uint8_t)msg->msg.qos, outgoing_retain(corv, msg), msg->dup, 0,
							   msg->properties, 0);
		if(rc) return rc; /* still waiting (corv_ms_invalid) */
		msg->state = msg->msg.qos == 1 ? corv_ms_wait_for_puback : corv_ms_wait_for_pubrec;
		util__decrement_send_quota(corv);
	}
	return CORV_ERR_SUCCESS;
}

// Unlinks the record and passes its ownership to the caller. Quotas are not touched here.
int message__remove(struct corvelane *corv, uint16_t mid, int direction, struct corvelane_msg_record **message,
					int qos)
{
	if(!corv || !message) return CORV_ERR_INVAL;
	*message = NULL;
	struct msg_data *list = direction_list(corv, direction);
	CORV_CLIENT_LOCK(lock, list->mutex);
	struct corvelane_msg_record *msg;
	DL_FOREACH(list->inflight, msg) {
		if(msg->msg.mid != mid) continue;
		// A known id with another QoS means the wrong kind of acknowledgement, such as a PUBACK
		// for a QoS 2 message. The record stays stored.
		if(msg->msg.qos != qos) return CORV_ERR_PROTOCOL;
		DL_DELETE(list->inflight, msg);
		list->count--;
		*message = msg;
		return CORV_ERR_SUCCESS;
	}
	return CORV_ERR_NOT_FOUND;
}

int message__delete(struct corvelane *corv, uint16_t mid, int direction, int qos)
{
	struct corvelane_msg_record *msg = NULL;
	int rc = message__remove(corv, mid, direction, &msg, qos);
	if(rc == CORV_ERR_SUCCESS) message__cleanup(&msg);
	return rc;
}

int message__out_update(struct corvelane *corv, uint16_t mid, int state, int qos)
{
	if(!corv) return CORV_ERR_INVAL;
	CORV_CLIENT_LOCK(lock, corv->msgs_out.mutex);
	struct corvelane_msg_record *msg;
	DL_FOREACH(corv->msgs_out.inflight, msg) {
		if(msg->msg.mid != mid) continue;
		if(msg->msg.qos != qos) return CORV_ERR_PROTOCOL;
		msg->state = state;
		return CORV_ERR_SUCCESS;
	}
	return CORV_ERR_NOT_FOUND;
}

// The record returned still belongs to the incoming store, so the pointer is good only until that
// record is removed.
struct corvelane_msg_record *message__find_in(struct corvelane *corv, uint16_t mid)
{
	struct corvelane_msg_record *msg;
	DL_FOREACH(corv->msgs_in.inflight, msg) {
		if(msg->msg.mid == mid) return msg;
	}
	return NULL;
}

// Repeats whichever packet each record's state calls for, mainly the states set by
// message__reconnect_reset. States are not advanced here, and records waiting for PUBACK or PUBREC
// are left alone.
void message__retry_check(struct corvelane *corv)
{
	CORV_CLIENT_LOCK(lock, corv->msgs_out.mutex);
	struct corvelane_msg_record *msg;
	DL_FOREACH(corv->msgs_out.inflight, msg) {
		switch(msg->state) {
			case corv_ms_send_qos1:
			case corv_ms_send_qos2:
				msg->dup = true;
				send__publish(corv, (uint16_t)msg->msg.mid, msg->msg.topic, (uint32_t)msg->msg.payloadlen,
							  msg->msg.payload, (uint8_t)msg->msg.qos, outgoing_retain(corv, msg), true, 0,
							  msg->properties, 0);
				break;
			// After PUBREC the server has the message, so only the PUBREL is repeated and not the
			// payload.
			case corv_ms_resend_pubrel:
			case corv_ms_wait_for_pubcomp:
				msg->dup = true;
				send__pubrel(corv, (uint16_t)msg->msg.mid, NULL);
				break;
			case corv_ms_wait_for_pubrel:
				msg->dup = true;
				send__pubrec(corv, (uint16_t)msg->msg.mid, 0, NULL);
				break;
			default:
				break;
		}
	}
}

void message__reconnect_reset(struct corvelane *corv, bool update_quota_only)
{
	{
		// The inner block ends this lock before the outgoing one is taken, so this function never
		// holds both.
		CORV_CLIENT_LOCK(lock, corv->msgs_in.mutex);
		corv->msgs_in.inflight_quota = corv->msgs_in.inflight_maximum;
		corv->msgs_in.count = 0;
		struct corvelane_msg_record *msg, *tmp;
		DL_FOREACH_SAFE(corv->msgs_in.inflight, msg, tmp) {
			if(msg->msg.qos == 2) {
				/* The server still holds it and will send PUBREL. */
				corv->msgs_in.count++;
				util__decrement_receive_quota(corv);
			} else {
				DL_DELETE(corv->msgs_in.inflight, msg);
				message__cleanup(&msg);
			}
		}
	}

	CORV_CLIENT_LOCK(lock, corv->msgs_out.mutex);
	corv->msgs_out.inflight_quota = corv->msgs_out.inflight_maximum;
	corv->msgs_out.count = 0;
	struct corvelane_msg_record *msg;
	DL_FOREACH(corv->msgs_out.inflight, msg) {
		corv->msgs_out.count++;
		/* Never sent: no resend (with DUP) and no share of the window; it is released as new. */
		if(msg->state == corv_ms_invalid) continue;
		// With a maximum of 1 and three sent QoS 1 messages, the first takes the only slot and
		// becomes corv_ms_send_qos1. The other two return to corv_ms_invalid and wait for
		// message__release_to_inflight.
		if(corv->msgs_out.inflight_quota > 0) {
			util__decrement_send_quota(corv);
			if(update_quota_only) continue;
			if(msg->msg.qos == 1) {
				msg->state = corv_ms_send_qos1;
			} else if(msg->msg.qos == 2) {
				// QoS 2 resumes where it stopped: the PUBLISH is repeated if no PUBREC came,
				// otherwise just the PUBREL.
				if(msg->state == corv_ms_wait_for_pubrec) {
					msg->state = corv_ms_send_qos2;
				} else if(msg->state == corv_ms_wait_for_pubcomp) {
					msg->state = corv_ms_resend_pubrel;
				}
			}
		} else {
			msg->state = corv_ms_invalid;
		}
	}
}

extern "C" {

// The old pointers in dst are overwritten, not freed, so dst must own nothing on entry. On
// CORV_ERR_NOMEM it is left without allocations.
int corvelane_message_copy(struct corvelane_message *dst, const struct corvelane_message *src)
{
	if(!dst || !src) return CORV_ERR_INVAL;
	dst->mid = src->mid;
	dst->qos = src->qos;
	dst->retain = src->retain;
	dst->topic = NULL;
	dst->payload = NULL;
	dst->payloadlen = 0;
	if(src->topic) {
		dst->topic = corvelane_strdup(src->topic);
		if(!dst->topic) return CORV_ERR_NOMEM;
	}
	if(src->payloadlen > 0 && src->payload) {
		// The extra zero byte lets a text payload be read as a C string. It is not counted: 5
		// bytes of payload take 6 bytes of memory and payloadlen stays 5.
		dst->payload = corvelane_calloc(1, (size_t)src->payloadlen + 1);
		if(!dst->payload) {
			corvelane_free(dst->topic);
			dst->topic = NULL;
			return CORV_ERR_NOMEM;
		}
		memcpy(dst->payload, src->payload, (size_t)src->payloadlen);
		dst->payloadlen = src->payloadlen;
	}
	return CORV_ERR_SUCCESS;
}

void corvelane_message_free(struct corvelane_message **message)
{
	if(!message || !*message) return;
	corvelane_message_free_contents(*message);
	corvelane_free(*message);
}

// For a message whose struct belongs to the caller, such as one filled by corvelane_message_copy.
// The pointers are cleared, so a repeated call frees nothing twice.
void corvelane_message_free_contents(struct corvelane_message *message)
{
	if(!message) return;
	corvelane_free(message->topic);
	message->topic = NULL;
	corvelane_free(message->payload);
	message->payload = NULL;
}

// Accepts the call and ignores both arguments.
void corvelane_message_retry_set(struct corvelane *, unsigned int)
{
}

} // extern "C"
