/* The end of every successful authentication: take-over or resume of an existing session with the
 * same client id, the connection and keepalive limits, CONNACK and the release of queued messages. */
#include "connect_authorised.h"

#include <cstring>
#include <memory>

#include <openssl/ssl.h>

#include "broker_internal.h"
#include "database.h"
#include "keepalive.h"
#include "session_expiry.h"
#include "subs.h"
#include "will_delay.h"

namespace {

struct free_deleter {
	void operator()(void *p) const { corvelane_free(p); }
};

struct property_list {
	corvelane_property *head = nullptr;
	~property_list() { corvelane_property_free_all(&head); }
};

/* A refusal at this stage must not leave the new connection behind as a session. */
void forget_session(struct corvelane *context)
{
	will__clear(context);
	context->clean_start = true;
	context->session_expiry_interval = 0;
	context->will_delay_interval = 0;
}

bool has_messages(const struct corvelane *context)
{
	return context->msgs_in.inflight || context->msgs_in.queued || context->msgs_out.inflight
			|| context->msgs_out.queued;
}

/* Moves the lists and their counters, keeping the new connection's own flow-control window. */
void move_msg_data(struct msg_data *to, struct msg_data *from)
{
	int quota = to->inflight_quota;
	uint16_t maximum = to->inflight_maximum;
	*to = *from;
	to->inflight_quota = quota;
	to->inflight_maximum = maximum;

	int old_quota = from->inflight_quota;
	uint16_t old_maximum = from->inflight_maximum;
	memset(from, 0, sizeof(*from));
	from->inflight_quota = old_quota;
	from->inflight_maximum = old_maximum;
}

/* Takes over the session state of `old`. Returns the session-present flag. */
bool take_over(struct corvelane *context, struct corvelane *old)
{
	bool session_present = false;

	if(context->clean_start){
		sub__clean_session(old);
		old->session_expiry_interval = 0;
		plugin_persist__handle_client_delete(old);
	}
	context->is_persisted = old->is_persisted;
	old->is_persisted = false;

	if(!context->clean_start && old->session_expiry_interval != 0){
		session_present = context->protocol == 4 || context->protocol == 5;
		if(has_messages(old)){
			move_msg_data(&context->msgs_in, &old->msgs_in);
			move_msg_data(&context->msgs_out, &old->msgs_out);
			db__message_reconnect_reset(context);
		}
		context->last_cmsg_id = old->last_cmsg_id;
		context->last_mid = old->last_mid;

		corvelane_free(context->subs);
		context->subs = old->subs;
		context->subs_capacity = old->subs_capacity;
		context->sub_count = old->sub_count;
		old->subs = nullptr;
		old->subs_capacity = 0;
		old->sub_count = 0;
		for(int i = 0; i < context->subs_capacity; i++){
			if(context->subs[i]) context->subs[i]->context = context;
		}
	}

	if(context->clean_start){
		context__send_will(old);
	}else if((old->protocol == 5 && old->session_expiry_interval == 0)
			|| (old->protocol != 5 && old->clean_start)){
		context__send_will(old);
	}

	session_expiry__remove(old);
	will_delay__remove(old);
	will__clear(old);
	/* Before the new connection's own will is announced under the same id. */
	plugin_persist__handle_will_gone(old);
	old->clean_start = true;
	old->session_expiry_interval = 0;
	corvelane__set_state(old, corv_cs_duplicate);
	/* The id now belongs to the new connection; the old record leaves the table before it is
	 * retired so the two can never be confused there. */
	context__remove_from_by_id(old);
	if(old->sock != -1){
		if(db.config->log_connection_messages){
			log__printf(nullptr, CORV_LOG_NOTICE, "Client %s already connected, closing old connection.", context->id);
		}
		if(old->protocol == 5) send__disconnect(old, MQTT_RC_SESSION_TAKEN_OVER, nullptr);
		do_disconnect(old, MQTT_RC_SESSION_TAKEN_OVER);
	}else{
		/* An offline session has no network side to close; its record is simply retired. */
		context__add_to_disused(old);
	}
	return session_present;
}

void log_new_connection(struct corvelane *context)
{
	const char *kind = context->is_bridge ? "bridge" : "client";
	if(context->username){
		log__printf(nullptr, CORV_LOG_NOTICE, "New %s connected from %s:%d as %s (p%d, c%d, k%d, u'%s').", kind,
				context->address ? context->address : "unknown", context->remote_port, context->id,
				context->protocol, context->clean_start, context->keepalive, context->username);
	}else{
		log__printf(nullptr, CORV_LOG_NOTICE, "New %s connected from %s:%d as %s (p%d, c%d, k%d).", kind,
				context->address ? context->address : "unknown", context->remote_port, context->id,
				context->protocol, context->clean_start, context->keepalive);
	}
	if(context->will){
		log__printf(nullptr, CORV_LOG_DEBUG, "Will message specified (%ld bytes) (r%d, q%d).",
				(long)context->will->msg.payloadlen, context->will->msg.retain, context->will->msg.qos);
		log__printf(nullptr, CORV_LOG_DEBUG, "\t%s", context->will->msg.topic);
	}else{
		log__printf(nullptr, CORV_LOG_DEBUG, "No will message specified.");
	}
}

} // namespace

int connect__on_authorised(struct corvelane *context, void *auth_data_out, uint16_t auth_data_out_len)
{
	std::unique_ptr<void, free_deleter> auth_out(auth_data_out);
	struct broker_config *config = db.config;
	int rc;

	struct corvelane *old = nullptr;
	HASH_FIND(hh_id, db.contexts_by_id, context->id, strlen(context->id), old);
	if(old == context) old = nullptr;

	/* Limits come first: a refused newcomer must leave a live client and its session untouched.
	 * Only live connections count (offline sessions cost no connection, and anyone could lock the
	 * broker with throw-away persistent ids); a take-over closes the old one, so it does not count. */
	if(config->max_client_connections > 0){
		int count = db.live_client_count - (old && old->counted_live ? 1 : 0);
		if(count >= config->max_client_connections){
			log__printf(nullptr, CORV_LOG_NOTICE, "Refused client %s: server busy (max_client_connections %d reached).",
					context->id, config->max_client_connections);
			if(context->protocol == 5) send__connack(context, 0, MQTT_RC_SERVER_BUSY, nullptr);
			forget_session(context);
			return CORV_ERR_CONN_REFUSED;
		}
	}
	bool keepalive_out_of_range = config->max_keepalive != 0
			&& (context->keepalive == 0 || context->keepalive > config->max_keepalive);
	if(keepalive_out_of_range && context->protocol != 5){
		/* Only MQTT 5 can be told a different keepalive, so older clients are turned away. */
		log__printf(nullptr, CORV_LOG_NOTICE, "Refused client %s: keepalive %d is outside max_keepalive %d.",
				context->id, context->keepalive, config->max_keepalive);
		send__connack(context, 0, CONNACK_REFUSED_IDENTIFIER_REJECTED, nullptr);
		forget_session(context);
		return CORV_ERR_CONN_REFUSED;
	}

	if(keepalive_out_of_range){
		/* MQTT 5 clients are held to the broker's limit (and told so in the CONNACK); the log below
		 * shows the keepalive enforced. */
		keepalive__remove(context);
		context->keepalive = config->max_keepalive;
		keepalive__add(context);
	}

	bool session_present = false;
	if(old) session_present = take_over(context, old);

	if(config->log_connection_messages) log_new_connection(context);
	if(context->ssl){
		log__printf(nullptr, CORV_LOG_NOTICE, "Client %s negotiated %s cipher %s", context->id,
				SSL_get_version(context->ssl), SSL_get_cipher(context->ssl));
	}

	context->ping_sent = 0;
	context->is_dropping = false;
	db__check_acl_of_all_messages(context);
	context__add_to_by_id(context);
	if(context->sock != -1 && !context->counted_live){
		context->counted_live = true;
		db.live_client_count++;
	}
	if(!context->clean_start) db.persistence_changes++;
	if(context->listener) context->max_qos = context->listener->max_qos;

	property_list props;
	if(keepalive_out_of_range){
		if(corvelane_property_add_int16(&props.head, MQTT_PROP_SERVER_KEEP_ALIVE, config->max_keepalive)){
			return CORV_ERR_NOMEM;
		}
	}

	if(context->protocol == 5){
		if(context->listener && context->listener->max_topic_alias){
			if(corvelane_property_add_int16(&props.head, MQTT_PROP_TOPIC_ALIAS_MAXIMUM,
					   context->listener->max_topic_alias)){
				return CORV_ERR_NOMEM;
			}
		}
		if(context->assigned_id){
			if(corvelane_property_add_string(&props.head, MQTT_PROP_ASSIGNED_CLIENT_IDENTIFIER, context->id)){
				return CORV_ERR_NOMEM;
			}
		}
		if(context->auth_method){
			if(corvelane_property_add_string(&props.head, MQTT_PROP_AUTHENTICATION_METHOD, context->auth_method)){
				return CORV_ERR_NOMEM;
			}
			if(auth_out && auth_data_out_len > 0){
				if(corvelane_property_add_binary(&props.head, MQTT_PROP_AUTHENTICATION_DATA, auth_out.get(),
						   auth_data_out_len)){
					return CORV_ERR_NOMEM;
				}
			}
		}
	}
	auth_out.reset();

	corvelane__set_state(context, corv_cs_active);
	rc = send__connack(context, session_present ? 1 : 0, CONNACK_ACCEPTED, props.head);
	if(rc) return rc;

	db__expire_all_messages(context);
	rc = db__message_write_queued_out(context);
	if(rc) return rc;
	rc = db__message_write_inflight_out_all(context);
	if(rc) return rc;

	plugin__handle_connect(context);
	if(context->session_expiry_interval != 0){
		plugin_persist__handle_client_add(context);
	}else if(context->will){
		plugin_persist__handle_will_add(context);
	}
	return CORV_ERR_SUCCESS;
}
