/* Restore functions for persistence plugins: rebuild sessions, queues, subscriptions and stored
 * messages during the persist-restore event. Nothing restored here raises persistence events. */
#include <string.h>

#include <utlist.h>

#include "broker_internal.h"
#include "database.h"
#include "plugin_host.h"
#include "session_expiry.h"
#include "subs.h"
#include "will_delay.h"

namespace {

// Releases the three owned texts of a record and nulls the pointers, so a record that has passed
// through here no longer refers to freed memory. The numeric fields stay as they were.
void free_client_texts(struct corvelane_persist_client *c)
{
	corvelane_free(c->clientid);
	corvelane_free(c->username);
	corvelane_free(c->auth_method);
	c->clientid = nullptr;
	c->username = nullptr;
	c->auth_method = nullptr;
}

// Returns null unless listener-scoped security is on and the port is nonzero; otherwise the first
// listener with that port wins. The result points into the config's own listener array, so the
// caller must not free it.
struct listener *listener_by_port(uint16_t port)
{
	if(!db.config || !db.config->listener_scoped_security || port == 0) {
		return nullptr;
	}
	for(int i = 0; i < db.config->listener_count; i++) {
		if(db.config->listeners[i].port == port) {
			return &db.config->listeners[i];
		}
	}
	return nullptr;
}

// Shared by add and update, and copies only plain values; the texts are left to the callers
// because their ownership differs there.
void apply_client_record(struct corvelane *context, const struct corvelane_persist_client *c)
{
	context->will_delay_time = c->will_delay_time;
	context->session_expiry_time = c->session_expiry_time;
	context->will_delay_interval = c->will_delay_interval;
	context->session_expiry_interval = c->session_expiry_interval;
	context->maximum_packet_size = c->max_packet_size;
	context->max_qos = c->max_qos;
	struct listener *l = listener_by_port(c->listener_port);
	// Without a match the listener the session already has stays in place, so an update with port
	// 0 does not detach it.
	if(l) {
		context->listener = l;
	}
}

// Direction 2 stands for both directions and passes only with allow_both, which the clear call
// alone sets. The add, delete and update calls need one definite direction.
bool client_msg_ok(const struct corvelane_persist_client_msg *m, bool allow_both)
{
	return m && m->clientid && (m->direction == corv_md_in || m->direction == corv_md_out ||
								(allow_both && m->direction == 2));
}

/* Whether an outgoing entry in this state had gone out (or was about to) when it was saved, so
 * that it resumes in flight: a PUBLISH again with its DUP flag, or the PUBREL that is owed. A
 * state that does not fit the QoS is no in-flight state: such an entry starts over from the queue. */
bool in_flight_state(uint8_t qos, uint8_t state)
{
	// Example: QoS 1 with corv_ms_wait_for_puback gives true, while QoS 1 with
	// corv_ms_wait_for_pubrec gives false and takes the normal insert path.
	switch(state) {
		case corv_ms_send_qos1:
		case corv_ms_wait_for_puback:
			return qos == 1;
		case corv_ms_send_qos2:
		case corv_ms_wait_for_pubrec:
		case corv_ms_resend_pubrel:
		case corv_ms_wait_for_pubcomp:
			return qos == 2;
		default:
			return false;
	}
}

/* Puts a saved in-flight outgoing entry back as it was. It is never queued behind new messages:
 * the session resume resends it first, and the flow-control window is worked out again then. */
int restore_in_flight_out(struct corvelane *context, const struct corvelane_persist_client_msg *m,
						  struct base_msg *msg)
{
	auto *cmsg = static_cast<struct client_msg *>(corvelane_calloc(1, sizeof(struct client_msg)));
	if(!cmsg) {
		return CORV_ERR_NOMEM;
	}
	// A record without an id (0) gets the next one from the session's counter; with last_cmsg_id
	// at 12 it becomes 13. The caller has already raised the counter past any nonzero id.
	cmsg->cmsg_id = m->cmsg_id ? m->cmsg_id : ++context->last_cmsg_id;
	cmsg->mid = m->mid;
	cmsg->qos = m->qos;
	cmsg->retain = m->retain;
	cmsg->dup = m->dup != 0;
	cmsg->direction = corv_md_out;
	cmsg->state = m->state;
	cmsg->subscription_identifier = m->subscription_identifier;
	cmsg->base_msg = msg;
	// The entry counts as a holder of the stored message, which keeps
	// corvelane_persist_base_msg_delete from removing it while the entry exists.
	db__msg_store_ref_inc(msg);
	struct msg_data *md = &context->msgs_out;
	DL_APPEND(md->inflight, cmsg);
	db__msg_add_to_inflight_stats(md, cmsg);
	// The quota stops at zero: with 1 left and three entries restored, all three are still
	// appended and the quota ends at 0.
	if(md->inflight_quota > 0) {
		md->inflight_quota--;
	}
	return CORV_ERR_SUCCESS;
}

} // namespace

// Takes over the record's texts: on success they move into the new session, on failure they are
// freed here. Either way the record's pointers are null afterwards, except that a null record is
// simply refused.
int corvelane_persist_client_add(struct corvelane_persist_client *c)
{
	if(!c) {
		return CORV_ERR_INVAL;
	}
	// A second record for a known client id is refused, leaving the existing session untouched.
	if(!c->clientid || corvelane_client(c->clientid)) {
		free_client_texts(c);
		return CORV_ERR_INVAL;
	}
	struct corvelane *context = context__init(-1);
	if(!context) {
		free_client_texts(c);
		return CORV_ERR_NOMEM;
	}
	context->id = c->clientid;
	context->username = c->username;
	context->auth_method = c->auth_method;
	// The session owns the texts from here on; leaving them in the record as well would give them
	// two owners.
	c->clientid = nullptr;
	c->username = nullptr;
	c->auth_method = nullptr;
	apply_client_record(context, c);
	context->clean_start = false;
	context->is_persisted = true;
	context__add_to_by_id(context);
	if(session_expiry__add_from_persistence(context, context->session_expiry_time)) {
		return CORV_ERR_NOMEM;
	}
	return CORV_ERR_SUCCESS;
}

// Consumes the record's texts on each path. Only the username is handed to the session; its id and
// auth_method stay as they are.
int corvelane_persist_client_update(struct corvelane_persist_client *c)
{
	if(!c || !c->clientid) {
		if(c) {
			free_client_texts(c);
		}
		return CORV_ERR_INVAL;
	}
	struct corvelane *context = corvelane_client(c->clientid);
	if(!context) {
		free_client_texts(c);
		return CORV_ERR_NOT_FOUND;
	}
	corvelane_free(context->username);
	context->username = c->username;
	// Must be nulled before free_client_texts runs below, which would otherwise free the username
	// just given to the session.
	c->username = nullptr;
	apply_client_record(context, c);
	free_client_texts(c);
	return CORV_ERR_SUCCESS;
}

// Deleting an unknown client counts as success, so a repeated delete is harmless.
int corvelane_persist_client_delete(const char *clientid)
{
	if(!clientid) {
		return CORV_ERR_INVAL;
	}
	struct corvelane *context = corvelane_client(clientid);
	if(!context) {
		return CORV_ERR_SUCCESS;
	}
	session_expiry__remove(context);
	will_delay__remove(context);
	will__clear(context);
	// The session is marked as not to be kept before do_disconnect runs, so that call already sees
	// a clean start, a zero expiry interval and no persistence.
	context->clean_start = true;
	context->session_expiry_interval = 0;
	context->is_persisted = false;
	corvelane__set_state(context, corv_cs_duplicate);
	do_disconnect(context, CORV_ERR_SUCCESS);
	return CORV_ERR_SUCCESS;
}

// Needs the client and the stored message to be restored first; if either is absent the result is
// CORV_ERR_NOT_FOUND and the session's counters are unchanged.
int corvelane_persist_client_msg_add(struct corvelane_persist_client_msg *m)
{
	if(!client_msg_ok(m, false) || m->qos > 2) {
		return CORV_ERR_INVAL;
	}
	struct corvelane *context = corvelane_client(m->clientid);
	struct base_msg *msg = db__msg_store_find_by_id(m->store_id);
	if(!context || !msg) {
		return CORV_ERR_NOT_FOUND;
	}
	/* Entries made after the restore must not reuse the ids of restored ones: persistence plugins
	 * tell the copies of one stored message apart by them. */
	if(m->cmsg_id > context->last_cmsg_id) {
		context->last_cmsg_id = m->cmsg_id;
	}
	if(m->direction == corv_md_out) {
		// QoS 0 messages carry no packet identifier, so their mid must not overwrite the last one
		// used.
		if(m->qos > 0) {
			context->last_mid = m->mid;
		}
		if(in_flight_state(m->qos, m->state)) {
			return restore_in_flight_out(context, m, msg);
		}
		return db__message_insert_outgoing(context, m->cmsg_id, m->mid, m->qos, m->retain, msg,
										   m->subscription_identifier, false, false);
	}
	return db__message_insert_incoming(context, m->cmsg_id, msg, false);
}

// Entries are found by mid within the client's session, not by store_id or cmsg_id.
int corvelane_persist_client_msg_delete(struct corvelane_persist_client_msg *m)
{
	if(!client_msg_ok(m, false)) {
		return CORV_ERR_INVAL;
	}
	struct corvelane *context = corvelane_client(m->clientid);
	if(!context) {
		return CORV_ERR_NOT_FOUND;
	}
	if(m->direction == corv_md_out) {
		return db__message_delete_outgoing(context, m->mid, 255, m->qos);
	}
	return db__message_remove_incoming(context, m->mid);
}

int corvelane_persist_client_msg_update(struct corvelane_persist_client_msg *m)
{
	if(!client_msg_ok(m, false)) {
		return CORV_ERR_INVAL;
	}
	struct corvelane *context = corvelane_client(m->clientid);
	if(!context) {
		return CORV_ERR_NOT_FOUND;
	}
	if(m->direction == corv_md_out) {
		return db__message_update_outgoing(context, m->mid, m->state, m->qos, false);
	}
	// State changes are applied to outgoing entries only; an incoming one is accepted and left as
	// it is.
	return CORV_ERR_SUCCESS;
}

int corvelane_persist_client_msg_clear(struct corvelane_persist_client_msg *m)
{
	if(!client_msg_ok(m, true)) {
		return CORV_ERR_INVAL;
	}
	struct corvelane *context = corvelane_client(m->clientid);
	if(!context) {
		return CORV_ERR_NOT_FOUND;
	}
	// The two tests are independent, not an either-or, so that direction 2 empties both sides.
	if(m->direction == corv_md_in || m->direction == 2) {
		db__messages_delete_incoming(context);
	}
	if(m->direction == corv_md_out || m->direction == 2) {
		db__messages_delete_outgoing(context);
	}
	return CORV_ERR_SUCCESS;
}

// The client must already be restored, since the subscription is attached to its session.
int corvelane_subscription_add(const struct corvelane_subscription *sub)
{
	if(!sub || !sub->clientid || !sub->topic_filter || sub->topic_filter[0] == '\0') {
		return CORV_ERR_INVAL;
	}
	struct corvelane *context = corvelane_client(sub->clientid);
	if(!context) {
		return CORV_ERR_NOT_FOUND;
	}
	return sub__add(context, sub);
}

int corvelane_subscription_delete(const char *clientid, const char *topic_filter)
{
	if(!clientid || !topic_filter || topic_filter[0] == '\0') {
		return CORV_ERR_INVAL;
	}
	struct corvelane *context = corvelane_client(clientid);
	if(!context) {
		return CORV_ERR_NOT_FOUND;
	}
	// sub__remove needs somewhere to put a reason code; it is dropped here and only the return
	// value goes back.
	uint8_t reason = 0;
	return sub__remove(context, topic_filter, &reason);
}

int corvelane_persist_base_msg_add(struct corvelane_persist_base_msg *rec)
{
	if(!rec) {
		return CORV_ERR_INVAL;
	}
	if(rec->payloadlen > MQTT_MAX_PAYLOAD) {
		return CORV_ERR_INVAL;
	}
	auto *msg = static_cast<struct base_msg *>(corvelane_calloc(1, sizeof(struct base_msg)));
	if(!msg) {
		corvelane_free(rec->topic);
		corvelane_free(rec->payload);
		corvelane_property_free_all(&rec->properties);
		rec->topic = nullptr;
		rec->payload = nullptr;
		return CORV_ERR_NOMEM;
	}
	msg->store_id = rec->store_id;
	msg->expiry_time = rec->expiry_time;
	msg->topic = rec->topic;
	msg->payload = rec->payload;
	msg->payloadlen = rec->payloadlen;
	msg->properties = rec->properties;
	msg->source_mid = rec->source_mid;
	msg->source_port = rec->source_port;
	msg->qos = rec->qos;
	msg->retain = rec->retain;
	msg->source_listener = listener_by_port(rec->source_port);
	msg->announced = true; /* it came from the persistence plugin: no add event back */
	// Topic, payload and properties now belong to the message, so the caller must not expect them
	// back even when storing fails below. The source texts are copied instead and stay with the
	// record.
	rec->topic = nullptr;
	rec->payload = nullptr;
	rec->properties = nullptr;

	/* The store fills the source fields itself; put the recorded origin in afterwards. */
	char *source_id = rec->source_id ? corvelane_strdup(rec->source_id) : nullptr;
	char *source_username = rec->source_username ? corvelane_strdup(rec->source_username) : nullptr;
	int rc = db__message_store(nullptr, msg, nullptr, corv_origin_client);
	if(rc) {
		corvelane_free(source_id);
		corvelane_free(source_username);
		return rc;
	}
	// Without a recorded id the one set by the store is kept, whereas the username is replaced
	// even when the record has none.
	if(source_id) {
		corvelane_free(msg->source_id);
		msg->source_id = source_id;
	}
	corvelane_free(msg->source_username);
	msg->source_username = source_username;
	// Keeps the counter at the highest restored id, whatever the order of records: ids 55 then 40
	// leave it at 55.
	if(msg->store_id > db.last_db_id) {
		db.last_db_id = msg->store_id;
	}
	return CORV_ERR_SUCCESS;
}

// A message still referenced by a client entry stays in the store, and an unknown id is ignored;
// both report success.
int corvelane_persist_base_msg_delete(uint64_t store_id)
{
	struct base_msg *msg = db__msg_store_find_by_id(store_id);
	if(msg && msg->ref_count == 0) {
		db__msg_store_remove(msg, false);
	}
	return CORV_ERR_SUCCESS;
}
