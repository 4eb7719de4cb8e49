/* Connection services: creating, indexing, disconnecting and freeing connection records.
 *
 * A record is freed only through the disused list (context__free_disused, run by the main loop
 * between multiplexer passes), so handlers and the multiplexer may keep using a record for the rest
 * of the pass after do_disconnect. */
#include <string.h>
#include <unistd.h>

#include <utlist.h>

#include "broker_internal.h"
#include "proxy.h"
#include "websockets.h"

/* Accepted connections not admitted yet, in the order they were accepted. */
static struct corvelane *pending_connect = nullptr;

static void remove_from_pending(struct corvelane *context)
{
	if(context->pending_prev) {
		DL_DELETE2(pending_connect, context, pending_prev, pending_next);
		context->pending_prev = nullptr;
		context->pending_next = nullptr;
	}
}

void context__check_connect_deadline(void)
{
	while(pending_connect) {
		struct corvelane *context = pending_connect;
		if(context->in_by_id || context->sock == -1) {
			remove_from_pending(context); /* admitted, or gone already */
			continue;
		}
		time_t age = db.now_s - context->accepted_at;
		if(age < CORV_CONNECT_DEADLINE_S) {
			loop__update_next_event((time_t)(CORV_CONNECT_DEADLINE_S - age) * 1000);
			return;
		}
		remove_from_pending(context);
		log__printf(nullptr, CORV_LOG_NOTICE, "Connection from %s:%d did not complete CONNECT within %d seconds, closing.",
					context->address ? context->address : "unknown", context->remote_port, CORV_CONNECT_DEADLINE_S);
		/* Never admitted: whatever will it sent is not published. */
		will__clear(context);
		corvelane__set_state(context, corv_cs_disconnecting);
		do_disconnect(context, CORV_ERR_KEEPALIVE);
	}
}

struct corvelane *context__init(int sock)
{
	struct corvelane *context = (struct corvelane *)corvelane_calloc(1, sizeof(struct corvelane));
	if(!context) {
		return nullptr;
	}
	context->item_kind = CORV_ITEM_KIND_CONTEXT;
	context->sock = sock;
	context->state = corv_cs_new;
	context->transport = corv_t_tcp;
	context->last_msg_in = db.now_s;
	context->next_send_due = db.now_s;
	context->in_packet.remaining_mult = 1;
	/* The listener's limit replaces this at CONNECT; a session rebuilt from the persistence file
	 * has none until then and must queue what its subscriptions were granted. */
	context->max_qos = 2;
	/* The read-ahead buffer is taken by the first read (and given back while empty), so an idle
	 * connection does not hold one. */
	/* The receive side allows what the broker announces; CONNECT handling sets the send side. */
	uint16_t receive_max = db.config ? db.config->broker_receive_maximum : 20;
	context->msgs_in.inflight_maximum = receive_max;
	context->msgs_in.inflight_quota = receive_max ? receive_max : UINT16_MAX;
	context->msgs_out.inflight_maximum = 20;
	context->msgs_out.inflight_quota = 20;
	if(sock != -1) {
		context->accepted_at = db.now_s;
		DL_APPEND2(pending_connect, context, pending_prev, pending_next);
	}
	return context;
}

void context__add_to_by_id(struct corvelane *context)
{
	if(!context || !context->id || context->in_by_id) {
		return;
	}
	context->in_by_id = true;
	HASH_ADD_KEYPTR(hh_id, db.contexts_by_id, context->id, strlen(context->id), context);
}

void context__remove_from_by_id(struct corvelane *context)
{
	if(!context || !context->in_by_id) {
		return;
	}
	struct corvelane *found = nullptr;
	if(context->id) {
		HASH_FIND(hh_id, db.contexts_by_id, context->id, strlen(context->id), found);
	}
	if(found == context) {
		HASH_DELETE(hh_id, db.contexts_by_id, context);
	}
	context->in_by_id = false;
}

/* Takes the connection out of the socket table (net__socket_close does it too; both are safe). */
static void remove_from_by_sock(struct corvelane *context)
{
	if(context->in_by_sock) {
		struct corvelane *found = nullptr;
		HASH_FIND(hh_sock, db.contexts_by_sock, &context->sock, sizeof(context->sock), found);
		if(found == context) {
			HASH_DELETE(hh_sock, db.contexts_by_sock, context);
		}
		context->in_by_sock = false;
	}
}

/* Closes the socket and withdraws it from the multiplexer and the socket table. */
static void close_network(struct corvelane *context)
{
	if(context->counted_live) {
		context->counted_live = false;
		db.live_client_count--;
	}
	if(context->sock != -1) {
		mux__delete(context);
		remove_from_by_sock(context);
	}
	net__socket_close(context);
	remove_from_by_sock(context);
}

void context__send_will(struct corvelane *context)
{
	if(!context || !context->will) {
		return;
	}
	struct corvelane_msg_record *will = context->will;
	if(will->msg.topic) {
		/* The will is published on the client's behalf: it must pass the client's write access. */
		int rc = corvelane_acl_check(context, will->msg.topic, (uint32_t)will->msg.payloadlen, will->msg.payload,
									 (uint8_t)will->msg.qos, will->msg.retain, will->properties, CORV_ACL_WRITE);
		if(rc == CORV_ERR_SUCCESS) {
			/* db__messages_easy_queue takes over the property list. */
			db__messages_easy_queue(context, will->msg.topic, (uint8_t)will->msg.qos, (uint32_t)will->msg.payloadlen,
									will->msg.payload, will->msg.retain, will->expiry_interval, &will->properties);
		} else {
			log__printf(nullptr, CORV_LOG_NOTICE, "Denied will of client %s on topic '%s'.",
						context->id ? context->id : "", will->msg.topic);
		}
	}
	will__clear(context);
	plugin_persist__handle_will_gone(context);
}

/* The log line for a closed connection. */
static void log_disconnect(struct corvelane *context, int reason)
{
	if(!db.config || !db.config->log_connection_messages || !context->id) {
		return;
	}
	const char *id = context->id;
	if(context->state == corv_cs_duplicate) {
		return; /* the take-over has logged it */
	}
	switch(reason) {
		case CORV_ERR_SUCCESS:
			log__printf(nullptr, CORV_LOG_NOTICE, "Client %s disconnected.", id);
			break;
		case CORV_ERR_CONN_LOST:
			log__printf(nullptr, CORV_LOG_NOTICE, "Client %s closed its connection.", id);
			break;
		case CORV_ERR_KEEPALIVE:
			log__printf(nullptr, CORV_LOG_NOTICE, "Client %s has exceeded timeout, disconnecting.", id);
			break;
		case CORV_ERR_PROTOCOL:
			log__printf(nullptr, CORV_LOG_NOTICE, "Client %s disconnected due to protocol error.", id);
			break;
		case CORV_ERR_MALFORMED_PACKET:
			log__printf(nullptr, CORV_LOG_NOTICE, "Client %s disconnected due to malformed packet.", id);
			break;
		case CORV_ERR_OVERSIZE_PACKET:
			log__printf(nullptr, CORV_LOG_NOTICE, "Client %s disconnected due to oversize packet.", id);
			break;
		case CORV_ERR_AUTH:
			log__printf(nullptr, CORV_LOG_NOTICE, "Client %s disconnected, not authorised.", id);
			break;
		case CORV_ERR_NOMEM:
			log__printf(nullptr, CORV_LOG_NOTICE, "Client %s disconnected due to out of memory.", id);
			break;
		case CORV_ERR_CONN_REFUSED:
			break; /* the refusal has logged its cause */
		default:
			log__printf(nullptr, CORV_LOG_NOTICE, "Client %s disconnected: %s.", id, corvelane_strerror(reason));
			break;
	}
}

void context__disconnect(struct corvelane *context, int reason)
{
	if(!context || context->state == corv_cs_disused) {
		return;
	}
	bool was_online = context->sock != -1 || context->in_by_sock;
	if(was_online) {
		plugin__handle_disconnect(context, reason);
		plugin__handle_client_offline(context, reason);
	}
	close_network(context);
	keepalive__remove(context);

	/* Only a session the broker accepted (listed by id) can outlive its connection. */
	if(context->session_expiry_interval == 0 || context->state == corv_cs_duplicate || !context->in_by_id) {
		/* Nothing outlives the connection: publish the will and retire the record. A connection
		 * that was never admitted (still in its CONNECT, AUTH exchange or delayed check) has no
		 * will to publish: nobody has vouched for who sent it. A take-over has already dealt with
		 * the will of the connection it replaced. */
		will_delay__remove(context);
		if(context->in_by_id) {
			context__send_will(context);
		} else {
			will__clear(context);
		}
		/* A DISCONNECT or a kick may have discarded it already. */
		plugin_persist__handle_will_gone(context);
		context__add_to_disused(context);
		return;
	}
	/* Offline persistent session: it stays in contexts_by_id until taken over or expired. */
	if(context->will) {
		if(context->will_delay_interval == 0 || will_delay__add(context) != CORV_ERR_SUCCESS) {
			context__send_will(context);
		}
	}
	if(session_expiry__add(context) != CORV_ERR_SUCCESS) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Out of memory.");
	}
	plugin_persist__handle_will_gone(context);
}

void do_disconnect(struct corvelane *context, int reason)
{
	if(!context || context->state == corv_cs_disused) {
		return;
	}
	if(context->sock == -1 && !context->in_by_sock) {
		/* Already offline: a second call for the same connection has nothing left to do. */
		return;
	}
	log_disconnect(context, reason);
	/* State 2 (DISCONNECT without will): the handler cleared the will. State 18 keeps it. */
	context__disconnect(context, reason);
}

/* A connection whose authentication a plugin delayed is listed by id in contexts_delayed_auth. */
static void remove_from_delayed_auth(struct corvelane *context)
{
	if(context->state != corv_cs_delayed_auth || !context->id) {
		return;
	}
	struct corvelane *found = nullptr;
	HASH_FIND(hh_id, db.contexts_delayed_auth, context->id, strlen(context->id), found);
	if(found == context) {
		HASH_DELETE(hh_id, db.contexts_delayed_auth, context);
	}
}

void context__add_to_disused(struct corvelane *context)
{
	if(!context || context->state == corv_cs_disused) {
		return;
	}
	/* A retired record must not stay reachable through the multiplexer or the socket table. */
	close_network(context);
	remove_from_delayed_auth(context);
	session_expiry__remove(context);
	will_delay__remove(context);
	keepalive__remove(context);
	context__remove_from_by_id(context);
	corvelane__set_state(context, corv_cs_disused);
	context->for_free_next = db.ll_for_free;
	db.ll_for_free = context;
}

void context__free_disused(void)
{
	struct corvelane *context = db.ll_for_free;
	db.ll_for_free = nullptr;
	while(context) {
		struct corvelane *next = context->for_free_next;
		context__cleanup(context, true);
		context = next;
	}
}

void context__cleanup(struct corvelane *context, bool force_free)
{
	if(!context) {
		return;
	}
	if(force_free) {
		session_expiry__remove(context);
		will_delay__remove(context);
		keepalive__remove(context);
	}
	close_network(context);

	if(force_free || context->clean_start) {
		sub__clean_session(context);
		db__messages_delete(context, force_free);
	}
	corvelane_free(context->address);
	context->address = nullptr;
	will__clear(context);
	alias__free_all(context);
	packet__cleanup_all(context);
	/* Front-end state of a connection cut mid-upgrade, mid-frame or mid-PROXY-header. */
	http__context_cleanup(context);
	proxy__context_cleanup(context);
	corvelane_free(context->in_packet.read_buf);
	context->in_packet.read_buf = nullptr;
	context->in_packet.read_capacity = 0;
	context->in_packet.read_count = 0;
	context->in_packet.read_offset = 0;

	if(force_free) {
		remove_from_pending(context);
		context__remove_from_by_id(context);
		remove_from_delayed_auth(context);
		corvelane_free(context->username);
		corvelane_free(context->password);
		corvelane_free(context->auth_method);
		corvelane_free(context->subs);
		corvelane_free(context->id);
		corvelane_free(context);
	}
}
