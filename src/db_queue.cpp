/* Per-client message queues: in-flight and queued lists for both directions, the QoS state
 * machine seen from the broker, flow-control limits, expiry, session resume and access re-checks. */
#include <cstring>

#include <utlist.h>

#include "broker_internal.h"
#include "sys_tree.h"
#include "database.h"
#include "plugin_host.h"
#include "broker_seams.h"
#include "proto_hooks.h"
#include "send_corv.h"
#include "subs.h"

namespace {
constexpr uint8_t flight_state_for_qos[3] = {corv_ms_send_qos0, corv_ms_send_qos1, corv_ms_send_qos2};

int64_t limit_inflight_bytes()
{
	return static_cast<int64_t>(db.config->inflight_byte_limit);
}
int limit_queued_messages()
{
	return db.config->queued_message_limit;
}
int64_t limit_queued_bytes()
{
	return static_cast<int64_t>(db.config->queued_byte_limit);
}

void stats_inflight(struct msg_data *md, const struct client_msg *m, int sign)
{
	int64_t len = static_cast<int64_t>(m->base_msg->payloadlen) * sign;
	md->inflight_count += sign;
	md->inflight_bytes += len;
	if(m->qos > 0) {
		md->inflight_count12 += sign;
		md->inflight_bytes12 += len;
	}
}

void stats_queued(struct msg_data *md, const struct client_msg *m, int sign)
{
	int64_t len = static_cast<int64_t>(m->base_msg->payloadlen) * sign;
	md->queued_count += sign;
	md->queued_bytes += len;
	if(m->qos > 0) {
		md->queued_count12 += sign;
		md->queued_bytes12 += len;
	}
}

void stats_zero(struct msg_data *md)
{
	md->inflight_bytes = md->inflight_bytes12 = 0;
	md->inflight_count = md->inflight_count12 = 0;
	md->queued_bytes = md->queued_bytes12 = 0;
	md->queued_count = md->queued_count12 = 0;
}

bool is_expired(const struct base_msg *msg)
{
	return msg->expiry_time != 0 && msg->expiry_time < db.now_real_s;
}

/* Entries come and go once per delivery: freed ones are kept on a bounded freelist (main thread
 * only) instead of going back to malloc each time. */
struct client_msg *entry_free_list = nullptr;
int entry_free_count = 0;
constexpr int entry_keep = 4096;

struct client_msg *entry_alloc()
{
	struct client_msg *m = entry_free_list;
	if(!m) {
		return static_cast<struct client_msg *>(corvelane_calloc(1, sizeof(struct client_msg)));
	}
	entry_free_list = m->next;
	entry_free_count--;
	memset(m, 0, sizeof(*m));
	return m;
}

void entry_release(struct client_msg *m)
{
	if(CORV_RECYCLE_ALLOCATIONS && entry_free_count < entry_keep) {
		m->next = entry_free_list;
		entry_free_list = m;
		entry_free_count++;
		return;
	}
	corvelane_free(m);
}

/* Removes one entry from a list: delete event, unlink, counters, reference, entry. */
void entry_remove(struct corvelane *ctx, struct msg_data *md, struct client_msg *m, bool inflight, bool event)
{
	if(event) {
		plugin_persist__handle_client_msg_delete(ctx, m);
	}
	if(inflight) {
		DL_DELETE(md->inflight, m);
		stats_inflight(md, m, -1);
	} else {
		DL_DELETE(md->queued, m);
		stats_queued(md, m, -1);
	}
	db__msg_store_ref_dec(&m->base_msg);
	entry_release(m);
}

/* Moves one queued entry to the in-flight tail, taking a quota unit for QoS 1/2. */
void move_to_inflight(struct msg_data *md, struct client_msg *m)
{
	DL_DELETE(md->queued, m);
	stats_queued(md, m, -1);
	DL_APPEND(md->inflight, m);
	stats_inflight(md, m, +1);
	if(m->qos > 0 && md->inflight_quota > 0) {
		md->inflight_quota--;
	}
}

void note_dropping(struct corvelane *ctx, int direction)
{
	metrics__int_inc(corv_metric_publish_dropped, 1);
	if(!ctx->is_dropping) {
		ctx->is_dropping = true;
		log__printf(nullptr, CORV_LOG_NOTICE, "%s messages are being dropped for client %s.",
					direction == corv_md_in ? "Incoming" : "Outgoing", ctx->id);
	}
}

bool can_write(struct corvelane *ctx)
{
	return ctx->state == corv_cs_active && net__is_connected(ctx);
}

/* Moves queued outgoing entries in flight while there is room. */
void refill_outgoing(struct corvelane *ctx)
{
	struct msg_data *md = &ctx->msgs_out;
	while(md->queued) {
		struct client_msg *m = md->queued;
		if(!db__ready_for_flight(ctx, corv_md_out, m->qos)) {
			break;
		}
		m->state = flight_state_for_qos[m->qos];
		if(is_expired(m->base_msg)) {
			entry_remove(ctx, md, m, false, true);
			continue;
		}
		plugin_persist__handle_client_msg_update(ctx, m);
		db__message_dequeue_first(ctx, md);
	}
}

bool has_delivered(const struct base_msg *msg, const char *id)
{
	for(int i = 0; i < msg->delivered_count; i++) {
		if(!strcmp(msg->delivered_to[i], id)) {
			return true;
		}
	}
	return false;
}

int record_delivered(struct base_msg *msg, const char *id)
{
	auto **list = static_cast<char **>(
		corvelane_realloc(msg->delivered_to, sizeof(char *) * static_cast<size_t>(msg->delivered_count + 1)));
	if(!list) {
		return CORV_ERR_NOMEM;
	}
	msg->delivered_to = list;
	list[msg->delivered_count] = corvelane_strdup(id);
	if(!list[msg->delivered_count]) {
		return CORV_ERR_NOMEM;
	}
	msg->delivered_count++;
	return CORV_ERR_SUCCESS;
}

struct client_msg *entry_new(struct corvelane *ctx, uint64_t cmsg_id, struct base_msg *base)
{
	auto *m = entry_alloc();
	if(!m) {
		return nullptr;
	}
	m->cmsg_id = cmsg_id ? cmsg_id : ++ctx->last_cmsg_id;
	m->base_msg = base;
	db__msg_store_ref_inc(base);
	return m;
}

uint8_t capped_qos(const struct corvelane *ctx, uint8_t qos)
{
	return qos > ctx->max_qos ? ctx->max_qos : qos;
}

/* The PUBLISH bytes of `base` for `ctx` depend only on the message and the connection's encoding
 * (no plugin may change them, no bridge remapping, no WebSocket framing that may mask them in
 * place): let the builder share them between subscribers. Cleared again right after the send. */
void publish_bytes_shareable(struct corvelane *ctx, const struct base_msg *base)
{
	proto__publish_store_id =
		(!ctx->bridge && ctx->transport != corv_t_ws && !plugin__has_message_out(ctx)) ? base->store_id : 0;
}

/* send__publish of a stored message, its bytes shared with the other subscribers where the
 * connection allows it; most subscribers of a fan-out take the bytes the previous one got. */
int send_stored_publish(struct corvelane *ctx, uint16_t mid, const struct base_msg *base, uint8_t qos, bool retain,
						bool dup, uint32_t subscription_identifier, uint32_t expiry_interval)
{
	publish_bytes_shareable(ctx, base);
	int rc = (dup || subscription_identifier) ? CORV_ERR_NOT_FOUND
											  : send__publish_cached(ctx, mid, base->topic, base->payloadlen,
																	 base->payload, qos, retain, base->properties,
																	 expiry_interval);
	if(rc == CORV_ERR_NOT_FOUND) {
		rc = send__publish(ctx, mid, base->topic, base->payloadlen, base->payload, qos, retain, dup,
						   subscription_identifier, base->properties, expiry_interval);
	}
	proto__publish_store_id = 0;
	return rc;
}

/* Sends in-flight outgoing entries from `m` to the tail. */
int write_inflight_from(struct corvelane *ctx, struct client_msg *m)
{
	struct msg_data *md = &ctx->msgs_out;
	while(m) {
		struct client_msg *next = m->next;
		struct base_msg *base = m->base_msg;
		uint32_t expiry_interval = 0;
		if(base->expiry_time) {
			if(is_expired(base)) {
				if(m->qos > 0) {
					util__increment_send_quota(ctx);
				}
				entry_remove(ctx, md, m, true, true);
				/* Refilled entries join the tail; when the expired one was last, carry on with them. */
				struct client_msg *old_tail = md->inflight ? md->inflight->prev : nullptr;
				refill_outgoing(ctx);
				if(!next) {
					next = old_tail ? old_tail->next : md->inflight;
				}
				m = next;
				continue;
			}
			expiry_interval = static_cast<uint32_t>(base->expiry_time - db.now_real_s);
		}

		int rc;
		switch(m->state) {
			case corv_ms_send_qos0:
				rc = send_stored_publish(ctx, m->mid, base, m->qos, m->retain, m->dup, m->subscription_identifier,
										 expiry_interval);
				if(rc != CORV_ERR_SUCCESS && rc != CORV_ERR_OVERSIZE_PACKET) {
					return rc;
				}
				entry_remove(ctx, md, m, true, true);
				break;
			case corv_ms_send_qos1:
			case corv_ms_send_qos2:
				rc = send_stored_publish(ctx, m->mid, base, m->qos, m->retain, m->dup, m->subscription_identifier,
										 expiry_interval);
				if(rc == CORV_ERR_SUCCESS) {
					m->dup = true;
					m->state = m->state == corv_ms_send_qos1 ? corv_ms_wait_for_puback : corv_ms_wait_for_pubrec;
					plugin_persist__handle_client_msg_update(ctx, m);
				} else if(rc == CORV_ERR_OVERSIZE_PACKET) {
					/* Too large for this client: drop it, but keep the send window intact. */
					entry_remove(ctx, md, m, true, true);
					util__increment_send_quota(ctx);
				} else {
					return rc;
				}
				break;
			case corv_ms_resend_pubrel:
				rc = send__pubrel(ctx, m->mid, nullptr);
				if(rc) {
					return rc;
				}
				m->state = corv_ms_wait_for_pubcomp;
				plugin_persist__handle_client_msg_update(ctx, m);
				break;
			default:
				break;
		}
		m = next;
	}
	return CORV_ERR_SUCCESS;
}

void delete_list(struct msg_data *md, struct client_msg **list, bool inflight)
{
	struct client_msg *m, *tmp;
	DL_FOREACH_SAFE(*list, m, tmp)
	{
		DL_DELETE(*list, m);
		(void)inflight;
		db__msg_store_ref_dec(&m->base_msg);
		entry_release(m);
	}
	(void)md;
}

int delete_direction(struct msg_data *md)
{
	delete_list(md, &md->inflight, true);
	delete_list(md, &md->queued, false);
	stats_zero(md);
	return CORV_ERR_SUCCESS;
}
} // namespace

/* ---- Counters --------------------------------------------------------------------------------- */

void db__msg_add_to_inflight_stats(struct msg_data *msg_data, struct client_msg *msg)
{
	stats_inflight(msg_data, msg, +1);
}

void db__msg_add_to_queued_stats(struct msg_data *msg_data, struct client_msg *msg)
{
	stats_queued(msg_data, msg, +1);
}

/* ---- Admission -------------------------------------------------------------------------------- */

bool db__ready_for_flight(struct corvelane *context, int direction, int qos)
{
	struct msg_data *md = direction == corv_md_out ? &context->msgs_out : &context->msgs_in;
	int64_t L = limit_inflight_bytes();
	int M = limit_queued_messages();
	int64_t B = limit_queued_bytes();

	if(md->inflight_maximum == 0 && L == 0) {
		return true;
	}
	if(qos > 0) {
		bool bytes_ok = md->inflight_bytes12 < L;
		bool count_ok = md->inflight_quota > 0;
		if(md->inflight_maximum == 0) {
			return bytes_ok;
		}
		if(L == 0) {
			return count_ok;
		}
		return bytes_ok && count_ok;
	}
	/* QoS 0 is sent at once or dropped, never queued while the client is connected. */
	if(M == 0 && L == 0) {
		return true;
	}
	bool bytes_ok = (md->inflight_bytes - L) < B;
	int count = direction == corv_md_out ? context->out_packet_count : md->inflight_count - md->inflight_maximum;
	if(direction == corv_md_out && M > 0 && count >= M && context->write_deferred) {
		/* The out-queue also holds what this round has not written yet: the limit is for what the
		 * socket cannot take, so write before judging (an error surfaces at the round's flush). */
		packet__write(context);
		count = context->out_packet_count;
	}
	bool count_ok = count < M;
	if(M == 0) {
		return bytes_ok;
	}
	if(B == 0) {
		return count_ok;
	}
	return bytes_ok && count_ok;
}

bool db__ready_for_queue(struct corvelane *context, int qos, struct msg_data *msg_data)
{
	int64_t L = limit_inflight_bytes();
	int M = limit_queued_messages();
	int64_t B = limit_queued_bytes();

	if(M == 0 && B == 0) {
		return true;
	}
	if(qos == 0 && !db.config->qos0_queueing) {
		return false;
	}
	/* Queued QoS 0 entries do not count against the limits. */
	int64_t bytes = msg_data->queued_bytes12;
	int64_t count = msg_data->queued_count12;
	if(net__is_connected(context)) {
		bytes -= L;
		count -= msg_data->inflight_maximum;
	}
	bool bytes_ok = bytes < B;
	bool count_ok = count < M;
	if(B == 0) {
		return count_ok;
	}
	if(M == 0) {
		return bytes_ok;
	}
	return bytes_ok && count_ok;
}

/* ---- Insertion -------------------------------------------------------------------------------- */

int db__message_insert_outgoing(struct corvelane *context, uint64_t cmsg_id, uint16_t mid, uint8_t qos,
								bool retain, struct base_msg *base_msg, uint32_t subscription_identifier,
								bool update, bool persist)
{
	if(!context || !base_msg) {
		return CORV_ERR_INVAL;
	}
	if(!context->id) {
		return CORV_ERR_SUCCESS;
	}
	bool track_delivery = !db.config->duplicate_delivery && !retain && context->protocol != PROTOCOL_VERSION_v5;
	if(track_delivery && has_delivered(base_msg, context->id)) {
		return CORV_ERR_SUCCESS;
	}

	bool connected = net__is_connected(context);
	if(!connected) {
		if(qos == 0 && !db.config->qos0_queueing && !(context->bridge && context->bridge->start_type == 1)) {
			return CORV_ERR_PROTOCOL;
		}
		if(context->bridge && context->bridge->clean_start_local) {
			return CORV_ERR_PROTOCOL;
		}
	}

	/* The state must match the QoS actually used, so cap before choosing it. */
	qos = capped_qos(context, qos);
	uint8_t state;
	int rc;
	if(connected && db__ready_for_flight(context, corv_md_out, qos)) {
		state = flight_state_for_qos[qos];
		rc = CORV_ERR_SUCCESS;
	} else if(connected && qos > 0 && db__ready_for_queue(context, qos, &context->msgs_out)) {
		state = corv_ms_queued;
		rc = CORV_ERR_PROTOCOL;
		db.persistence_changes++;
	} else if(!connected && db__ready_for_queue(context, qos, &context->msgs_out)) {
		state = corv_ms_queued;
		rc = CORV_ERR_SUCCESS;
		db.persistence_changes++;
	} else {
		note_dropping(context, corv_md_out);
		return CORV_ERR_PROTOCOL;
	}

	/* QoS 0 to a connected client that is sent at once: the entry would be created, written and
	 * removed again in this same call, and its client-message events fire only for persisted QoS 0
	 * (persist_qos0). Sending it directly does the same without the entry. Anything else (an unsent
	 * run ahead of it, persisted QoS 0, delivery tracking, expiry, an unreferenced message) takes
	 * the full path. */
	bool qos0_events = context->is_persisted && db.config->persist_qos0;
	if(update && state == corv_ms_send_qos0 && !qos0_events && !track_delivery && base_msg->ref_count > 0
	   && can_write(context) && !is_expired(base_msg)) {
		struct client_msg *tail = context->msgs_out.inflight ? context->msgs_out.inflight->prev : nullptr;
		if(!tail || (tail->state != corv_ms_send_qos0 && tail->state != corv_ms_send_qos1
					 && tail->state != corv_ms_send_qos2)) {
			uint64_t id = cmsg_id ? cmsg_id : ++context->last_cmsg_id;
			if(persist && context->is_persisted) {
				plugin_persist__handle_base_msg_add(base_msg);
			}
			uint32_t expiry_interval =
				base_msg->expiry_time ? static_cast<uint32_t>(base_msg->expiry_time - db.now_real_s) : 0;
			int src = send_stored_publish(context, mid, base_msg, 0, retain, false, subscription_identifier,
										  expiry_interval);
			if(src != CORV_ERR_SUCCESS && src != CORV_ERR_OVERSIZE_PACKET) {
				/* Not written: it stays in flight for the next write, as an entry would. */
				struct client_msg *m = entry_new(context, id, base_msg);
				if(!m) {
					return CORV_ERR_NOMEM;
				}
				m->mid = mid;
				m->retain = retain;
				m->subscription_identifier = subscription_identifier;
				m->direction = corv_md_out;
				m->qos = 0;
				m->state = corv_ms_send_qos0;
				DL_APPEND(context->msgs_out.inflight, m);
				stats_inflight(&context->msgs_out, m, +1);
				return src;
			}
			if(can_write(context)) {
				refill_outgoing(context);
			}
			return CORV_ERR_SUCCESS;
		}
	}

	struct client_msg *m = entry_new(context, cmsg_id, base_msg);
	if(!m) {
		return CORV_ERR_NOMEM;
	}
	m->mid = mid;
	m->retain = retain;
	m->subscription_identifier = subscription_identifier;
	m->direction = corv_md_out;
	m->qos = qos;
	m->state = state;
	struct msg_data *md = &context->msgs_out;
	if(state == corv_ms_queued) {
		DL_APPEND(md->queued, m);
		stats_queued(md, m, +1);
	} else {
		DL_APPEND(md->inflight, m);
		stats_inflight(md, m, +1);
	}
	if(persist && context->is_persisted) {
		plugin_persist__handle_base_msg_add(base_msg);
		plugin_persist__handle_client_msg_add(context, m);
	}
	/* Only MQTT 3.1/3.1.1 deliveries are ever checked against this list, so only they are recorded. */
	if(track_delivery && record_delivered(base_msg, context->id)) {
		return CORV_ERR_NOMEM;
	}
	if(state != corv_ms_queued && qos > 0) {
		util__decrement_send_quota(context);
	}

	if(!update) {
		return rc;
	}
	int wrc = db__message_write_inflight_out_latest(context);
	if(wrc) {
		return wrc;
	}
	/* An offline session may still carry the active state; its queue must stay a queue. */
	if(can_write(context)) {
		refill_outgoing(context);
	}
	return CORV_ERR_SUCCESS;
}

int db__message_insert_incoming(struct corvelane *context, uint64_t cmsg_id, struct base_msg *base_msg, bool persist)
{
	if(!context || !base_msg) {
		return CORV_ERR_INVAL;
	}
	if(!context->id) {
		return CORV_ERR_SUCCESS;
	}
	uint8_t state;
	int rc;
	if(db__ready_for_flight(context, corv_md_in, base_msg->qos)) {
		state = corv_ms_wait_for_pubrel;
		rc = CORV_ERR_SUCCESS;
	} else if(base_msg->qos > 0
			  && (db__ready_for_queue(context, base_msg->qos, &context->msgs_in)
				  || context->protocol != PROTOCOL_VERSION_v5)) {
		/* An MQTT 3.1/3.1.1 publisher cannot be told "no": any PUBREC it gets reads as "received".
		 * Past the queue limit its message still waits here, unacknowledged, until the window has
		 * room; the publisher sees that as PUBRECs coming later. */
		state = corv_ms_queued;
		rc = CORV_ERR_PROTOCOL;
		db.persistence_changes++;
	} else {
		note_dropping(context, corv_md_in);
		return CORV_ERR_PROTOCOL;
	}

	struct client_msg *m = entry_new(context, cmsg_id, base_msg);
	if(!m) {
		return CORV_ERR_NOMEM;
	}
	m->mid = base_msg->source_mid;
	m->direction = corv_md_in;
	m->qos = capped_qos(context, base_msg->qos);
	m->retain = base_msg->retain;
	m->state = state;
	struct msg_data *md = &context->msgs_in;
	if(state == corv_ms_queued) {
		DL_APPEND(md->queued, m);
		stats_queued(md, m, +1);
	} else {
		DL_APPEND(md->inflight, m);
		stats_inflight(md, m, +1);
	}
	if(persist && context->is_persisted) {
		plugin_persist__handle_base_msg_add(base_msg);
		plugin_persist__handle_client_msg_add(context, m);
	}
	if(base_msg->qos > 0) {
		util__decrement_receive_quota(context);
	}
	return rc;
}

/* ---- Acknowledgements ------------------------------------------------------------------------- */

int db__message_update_outgoing(struct corvelane *context, uint16_t mid, int state, int qos, bool persist)
{
	struct client_msg *m;
	DL_FOREACH(context->msgs_out.inflight, m)
	{
		if(m->mid == mid) {
			if(m->qos != qos) {
				log__printf(nullptr, CORV_LOG_INFO,
							"Protocol error from %s: Mismatched QoS (%d:%d) when updating outgoing message.",
							context->id, m->qos, qos);
				return CORV_ERR_PROTOCOL;
			}
			m->state = static_cast<uint8_t>(state);
			if(persist) {
				plugin_persist__handle_client_msg_update(context, m);
			}
			return CORV_ERR_SUCCESS;
		}
	}
	if(!persist) {
		DL_FOREACH(context->msgs_out.queued, m)
		{
			if(m->mid == mid) {
				if(m->qos != qos) {
					return CORV_ERR_PROTOCOL;
				}
				m->state = static_cast<uint8_t>(state);
				return CORV_ERR_SUCCESS;
			}
		}
	}
	return CORV_ERR_NOT_FOUND;
}

int db__message_delete_outgoing(struct corvelane *context, uint16_t mid, int expect_state, int qos)
{
	if(!context) {
		return CORV_ERR_INVAL;
	}
	struct msg_data *md = &context->msgs_out;
	struct client_msg *m;
	bool done = false;
	DL_FOREACH(md->inflight, m)
	{
		if(m->mid == mid) {
			if(m->qos != qos) {
				log__printf(nullptr, CORV_LOG_INFO,
							"Protocol error from %s: Mismatched QoS (%d:%d) when deleting outgoing message.",
							context->id, m->qos, qos);
				return CORV_ERR_PROTOCOL;
			}
			if(qos == 2 && expect_state != 255 && m->state != expect_state) {
				log__printf(nullptr, CORV_LOG_INFO,
							"Protocol error from %s: Mismatched state (%d:%d) when deleting outgoing message.",
							context->id, m->state, expect_state);
				return CORV_ERR_PROTOCOL;
			}
			entry_remove(context, md, m, true, true);
			done = true;
			break;
		}
	}
	if(!done) {
		DL_FOREACH(md->queued, m)
		{
			if(m->mid == mid) {
				if(m->qos != qos || (qos == 2 && expect_state != 255 && m->state != expect_state)) {
					return CORV_ERR_PROTOCOL;
				}
				entry_remove(context, md, m, false, true);
				break;
			}
		}
	}
	refill_outgoing(context);
	db.persistence_changes++;
	return db__message_write_inflight_out_latest(context);
}

/* ---- Incoming QoS 2 --------------------------------------------------------------------------- */

int db__message_store_find(struct corvelane *context, uint16_t mid, struct client_msg **msg)
{
	if(!context) {
		return CORV_ERR_INVAL;
	}
	*msg = nullptr;
	struct client_msg *m;
	DL_FOREACH(context->msgs_in.inflight, m)
	{
		if(m->base_msg->source_mid == mid) {
			*msg = m;
			return CORV_ERR_SUCCESS;
		}
	}
	DL_FOREACH(context->msgs_in.queued, m)
	{
		if(m->base_msg->source_mid == mid) {
			*msg = m;
			return CORV_ERR_SUCCESS;
		}
	}
	return 1; /* none */
}

int db__message_remove_incoming(struct corvelane *context, uint16_t mid)
{
	if(!context) {
		return CORV_ERR_INVAL;
	}
	struct client_msg *m;
	DL_FOREACH(context->msgs_in.inflight, m)
	{
		if(m->mid == mid) {
			if(m->base_msg->qos != 2) {
				log__printf(nullptr, CORV_LOG_INFO,
							"Protocol error from %s: Incorrect QoS (%d) when deleting incoming message.",
							context->id, m->base_msg->qos);
				return CORV_ERR_PROTOCOL;
			}
			entry_remove(context, &context->msgs_in, m, true, true);
			return CORV_ERR_SUCCESS;
		}
	}
	return CORV_ERR_NOT_FOUND;
}

int db__message_release_incoming(struct corvelane *context, uint16_t mid)
{
	if(!context) {
		return CORV_ERR_INVAL;
	}
	struct msg_data *md = &context->msgs_in;
	bool released = false;
	struct client_msg *m, *tmp;
	DL_FOREACH_SAFE(md->inflight, m, tmp)
	{
		if(m->mid != mid) {
			continue;
		}
		struct base_msg *base = m->base_msg;
		if(base->qos != 2) {
			log__printf(nullptr, CORV_LOG_INFO,
						"Protocol error from %s: Incorrect QoS (%d) when releasing incoming message.",
						context->id, base->qos);
			return CORV_ERR_PROTOCOL;
		}
		/* A message refused earlier has no topic: it only completes the handshake. */
		if(base->topic) {
			int rc = sub__messages_queue(base->source_id, 2, &base);
			if(rc != CORV_ERR_SUCCESS && rc != CORV_ERR_NO_SUBSCRIBERS) {
				return CORV_ERR_NOMEM;
			}
		}
		entry_remove(context, md, m, true, true);
		released = true;
	}

	while(md->queued && db__ready_for_flight(context, corv_md_in, md->queued->qos)) {
		m = md->queued;
		if(m->qos == 2) {
			send__pubrec(context, m->mid, 0, nullptr);
			m->state = corv_ms_wait_for_pubrel;
		}
		move_to_inflight(md, m);
	}
	return released ? CORV_ERR_SUCCESS : CORV_ERR_NOT_FOUND;
}

/* ---- Writing ---------------------------------------------------------------------------------- */

int db__message_write_inflight_out_all(struct corvelane *context)
{
	if(!can_write(context)) {
		return CORV_ERR_SUCCESS;
	}
	return write_inflight_from(context, context->msgs_out.inflight);
}

int db__message_write_inflight_out_latest(struct corvelane *context)
{
	if(!can_write(context) || !context->msgs_out.inflight) {
		return CORV_ERR_SUCCESS;
	}
	struct client_msg *head = context->msgs_out.inflight;
	if(!head->next) {
		return write_inflight_from(context, head);
	}
	/* Only the run of not-yet-sent entries at the tail needs sending. */
	struct client_msg *m = head->prev;
	while(m->state == corv_ms_send_qos0 || m->state == corv_ms_send_qos1 || m->state == corv_ms_send_qos2) {
		if(m == head) {
			return write_inflight_from(context, head);
		}
		m = m->prev;
	}
	return write_inflight_from(context, m->next);
}

int db__message_write_queued_in(struct corvelane *context)
{
	if(context->state != corv_cs_active) {
		return CORV_ERR_SUCCESS;
	}
	struct msg_data *md = &context->msgs_in;
	struct client_msg *m, *tmp;
	DL_FOREACH_SAFE(md->queued, m, tmp)
	{
		if(md->inflight_maximum != 0 && md->inflight_quota == 0) {
			break;
		}
		if(m->qos != 2) {
			continue;
		}
		m->state = corv_ms_send_pubrec;
		move_to_inflight(md, m);
		int rc = send__pubrec(context, m->mid, 0, nullptr);
		if(rc) {
			plugin_persist__handle_client_msg_update(context, m);
			return rc;
		}
		m->state = corv_ms_wait_for_pubrel;
		plugin_persist__handle_client_msg_update(context, m);
	}
	return CORV_ERR_SUCCESS;
}

int db__message_write_queued_out(struct corvelane *context)
{
	if(can_write(context)) {
		refill_outgoing(context);
	}
	return CORV_ERR_SUCCESS;
}

void db__message_dequeue_first(struct corvelane *, struct msg_data *msg_data)
{
	if(msg_data->queued) {
		move_to_inflight(msg_data, msg_data->queued);
	}
}

/* ---- Session resume, expiry, access re-check -------------------------------------------------- */

int db__message_reconnect_reset(struct corvelane *context)
{
	struct msg_data *md = &context->msgs_out;
	struct client_msg *m, *tmp;
	md->inflight_quota = md->inflight_maximum;
	stats_zero(md);
	/* The new connection may allow fewer messages in flight than the old one had: PUBLISHes past
	 * its Receive Maximum wait at the front of the queue, in order (PUBRELs are always resent). */
	struct client_msg *waiting = nullptr;
	bool over = false;
	DL_FOREACH_SAFE(md->inflight, m, tmp)
	{
		/* Past PUBREC (also when an earlier reset has not been written yet): never the PUBLISH again. */
		bool pubrel_due =
			m->qos == 2 && (m->state == corv_ms_wait_for_pubcomp || m->state == corv_ms_resend_pubrel);
		if(!pubrel_due && m->qos > 0 && md->inflight_maximum != 0 && md->inflight_quota <= 0) {
			over = true;
		}
		if(over && !pubrel_due) {
			DL_DELETE(md->inflight, m);
			m->state = corv_ms_queued;
			DL_APPEND(waiting, m);
			plugin_persist__handle_client_msg_update(context, m);
			continue;
		}
		stats_inflight(md, m, +1);
		if(m->qos == 0) {
			m->state = corv_ms_send_qos0;
		} else {
			util__decrement_send_quota(context);
			if(m->qos == 1) {
				m->state = corv_ms_send_qos1;
			} else {
				m->state = pubrel_due ? corv_ms_resend_pubrel : corv_ms_send_qos2;
			}
		}
		plugin_persist__handle_client_msg_update(context, m);
	}
	if(waiting) {
		DL_CONCAT(waiting, md->queued);
		md->queued = waiting;
	}
	DL_FOREACH(md->queued, m)
	{
		stats_queued(md, m, +1);
	}
	refill_outgoing(context);

	md = &context->msgs_in;
	md->inflight_quota = md->inflight_maximum;
	stats_zero(md);
	DL_FOREACH_SAFE(md->inflight, m, tmp)
	{
		if(m->qos == 2) {
			stats_inflight(md, m, +1);
			util__decrement_receive_quota(context);
			m->dup = false;
		} else {
			/* The client may safely resend QoS 0/1; the entry is not counted, so it takes no
			 * quota unit that its removal would then leak. */
			plugin_persist__handle_client_msg_delete(context, m);
			DL_DELETE(md->inflight, m);
			db__msg_store_ref_dec(&m->base_msg);
			corvelane_free(m);
		}
	}
	DL_FOREACH(md->queued, m)
	{
		stats_queued(md, m, +1);
	}
	DL_FOREACH_SAFE(md->queued, m, tmp)
	{
		m->dup = false;
		if(!db__ready_for_flight(context, corv_md_in, m->qos)) {
			continue;
		}
		m->state = flight_state_for_qos[m->qos];
		move_to_inflight(md, m);
		plugin_persist__handle_client_msg_update(context, m);
	}
	return CORV_ERR_SUCCESS;
}

void db__expire_all_messages(struct corvelane *context)
{
	struct client_msg *m, *tmp;
	struct msg_data *md = &context->msgs_out;
	DL_FOREACH_SAFE(md->inflight, m, tmp)
	{
		if(is_expired(m->base_msg)) {
			if(m->qos > 0) {
				util__increment_send_quota(context);
			}
			entry_remove(context, md, m, true, true);
		}
	}
	refill_outgoing(context);
	DL_FOREACH_SAFE(md->queued, m, tmp)
	{
		if(is_expired(m->base_msg)) {
			entry_remove(context, md, m, false, true);
		}
	}
	md = &context->msgs_in;
	DL_FOREACH_SAFE(md->inflight, m, tmp)
	{
		if(is_expired(m->base_msg)) {
			if(m->qos > 0) {
				util__increment_receive_quota(context);
			}
			entry_remove(context, md, m, true, true);
		}
	}
	DL_FOREACH_SAFE(md->queued, m, tmp)
	{
		if(is_expired(m->base_msg)) {
			entry_remove(context, md, m, false, true);
		}
	}
}

void db__check_acl_of_all_messages(struct corvelane *context)
{
	struct {
		struct msg_data *md;
		bool inflight;
		int access;
	} lists[] = {
		{&context->msgs_in, true, CORV_ACL_WRITE},
		{&context->msgs_in, false, CORV_ACL_WRITE},
		{&context->msgs_out, true, CORV_ACL_READ},
		{&context->msgs_out, false, CORV_ACL_READ},
	};
	for(auto &l : lists) {
		struct client_msg **head = l.inflight ? &l.md->inflight : &l.md->queued;
		struct client_msg *m, *tmp;
		DL_FOREACH_SAFE(*head, m, tmp)
		{
			struct base_msg *b = m->base_msg;
			if(!b->topic) {
				continue;
			}
			if(corvelane_acl_check(context, b->topic, b->payloadlen, b->payload, b->qos, b->retain, b->properties,
								   l.access) == CORV_ERR_SUCCESS) {
				continue;
			}
			/* An in-flight QoS 1/2 entry holds a quota unit; give it back so the resumed session
			 * keeps its whole window. */
			if(l.inflight && m->qos > 0) {
				if(l.md == &context->msgs_out) {
					util__increment_send_quota(context);
				} else {
					util__increment_receive_quota(context);
				}
			}
			entry_remove(context, l.md, m, l.inflight, true);
		}
	}
}

/* ---- Freeing ---------------------------------------------------------------------------------- */

int db__messages_delete_incoming(struct corvelane *context)
{
	if(!context) {
		return CORV_ERR_INVAL;
	}
	return delete_direction(&context->msgs_in);
}

int db__messages_delete_outgoing(struct corvelane *context)
{
	if(!context) {
		return CORV_ERR_INVAL;
	}
	return delete_direction(&context->msgs_out);
}

int db__messages_delete(struct corvelane *context, bool force_free)
{
	if(!context) {
		return CORV_ERR_INVAL;
	}
	bool is_bridge = context->bridge != nullptr;
	if(force_free || context->clean_start || (is_bridge && context->bridge->clean_start)) {
		db__messages_delete_incoming(context);
	}
	if(force_free || (is_bridge && context->bridge->clean_start_local) || (!is_bridge && context->clean_start)) {
		db__messages_delete_outgoing(context);
	}
	return CORV_ERR_SUCCESS;
}
