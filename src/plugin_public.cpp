/* The plugin-facing broker API: client accessors and changes, broker publishes through the queue the
 * main loop drains, kicks, delayed authentication, node id, plugin information and logging. */
#include <stdarg.h>
#include <string.h>

#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <utlist.h>

#include "broker_internal.h"
#include "broker_seams.h"
#include "connect_authorised.h"
#include "database.h"
#include "plugin_host.h"
#include "send_corv.h"
#include "subs.h"
#include "will_delay.h"

namespace {

struct plugin_publish_entry *&publish_queue(void)
{
	return reinterpret_cast<struct plugin_publish_entry *&>(db.plugin_publish_queue);
}

void free_entry(struct plugin_publish_entry *e)
{
	corvelane_free(e->topic);
	corvelane_free(e->payload);
	corvelane_property_free_all(&e->properties);
	corvelane_free(e->clientid);
	corvelane_free(e);
}

int check_publish_args(const char *topic, int payloadlen, const void *payload, int qos)
{
	if(!topic || payloadlen < 0 || (payloadlen > 0 && !payload) || qos < 0 || qos > 2) {
		return CORV_ERR_INVAL;
	}
	/* A broker-made message must be as valid as one from a client. */
	if(corvelane_pub_topic_check(topic) || corvelane_validate_utf8(topic, (int)strlen(topic))) {
		return CORV_ERR_INVAL;
	}
	return CORV_ERR_SUCCESS;
}

void kick(struct corvelane *context, bool with_will)
{
	if(context->protocol == 5) {
		send__disconnect(context, MQTT_RC_ADMINISTRATIVE_ACTION, nullptr);
	}
	if(!with_will) {
		/* The connection services send no will for a disconnecting client because its will is gone. */
		corvelane__set_state(context, corv_cs_disconnecting);
		will__clear(context);
	}
	if(context->session_expiry_interval != 0) {
		/* The session outlives the kick: drop subscriptions it may no longer hold. Collected first,
		 * because removing changes the subscription array. */
		std::vector<std::string> denied;
		/* Every slot: an UNSUBSCRIBE leaves gaps, so sub_count says nothing of where the rest are. */
		for(int i = 0; i < context->subs_capacity; i++) {
			struct leaf *leaf = context->subs ? context->subs[i] : nullptr;
			if(leaf && corvelane_acl_check(context, leaf->topic_filter, 0, nullptr, 0, false, nullptr,
										   CORV_ACL_SUBSCRIBE) != CORV_ERR_SUCCESS) {
				denied.emplace_back(leaf->topic_filter);
			}
		}
		for(const std::string &filter : denied) {
			uint8_t reason = 0;
			sub__remove(context, filter.c_str(), &reason);
		}
	}
	do_disconnect(context, MQTT_RC_ADMINISTRATIVE_ACTION);
}

/* Removes every property `identifier` from the list; the last value read goes to *value. */
void take_int32_property(corvelane_property **list, int identifier, uint32_t *value)
{
	const corvelane_property *found;
	while((found = corvelane_property_read_int32(*list, identifier, value, false)) != nullptr) {
		auto *node = const_cast<corvelane_property *>(found);
		corvelane_property_remove(list, node);
		corvelane_property_free(&node);
	}
}

bool is_connected(const struct corvelane *context)
{
	return context->sock != -1;
}

} // namespace

/* ---- Client accessors ------------------------------------------------------------------------- */

struct corvelane *corvelane_client(const char *clientid)
{
	if(!clientid || clientid[0] == '\0') {
		return nullptr;
	}
	struct corvelane *context = nullptr;
	HASH_FIND(hh_id, db.contexts_by_id, clientid, strlen(clientid), context);
	return context;
}

const char *corvelane_client_address(const struct corvelane *client)
{
	return client ? client->address : nullptr;
}

int corvelane_client_port(const struct corvelane *client)
{
	return (client && client->listener) ? client->listener->port : 0;
}

bool corvelane_client_clean_session(const struct corvelane *client)
{
	return client ? client->clean_start : true;
}

const char *corvelane_client_id(const struct corvelane *client)
{
	return client ? client->id : nullptr;
}

unsigned corvelane_client_id_hashv(const struct corvelane *client)
{
	return client ? client->hh_id.hashv : 0;
}

int corvelane_client_keepalive(const struct corvelane *client)
{
	return client ? client->keepalive : -1;
}

void *corvelane_client_certificate(const struct corvelane *client)
{
	if(!client || !client->ssl) {
		return nullptr;
	}
	return SSL_get1_peer_certificate(client->ssl);
}

int corvelane_client_protocol(const struct corvelane *client)
{
	return (client && client->transport == corv_t_ws) ? 2 : 0;
}

int corvelane_client_protocol_version(const struct corvelane *client)
{
	if(!client) {
		return 0;
	}
	switch(client->protocol) {
		case 3:
		case 4:
		case 5: return client->protocol;
		default: return 0;
	}
}

int corvelane_client_sub_count(const struct corvelane *client)
{
	return client ? client->sub_count : 0;
}

const char *corvelane_client_username(const struct corvelane *client)
{
	if(!client) {
		return nullptr;
	}
	if(client->bridge && client->bridge->remote_username) {
		return client->bridge->remote_username;
	}
	return client->username;
}

/* ---- Changing clients ------------------------------------------------------------------------- */

int corvelane_set_username(struct corvelane *client, const char *username)
{
	if(!client) {
		return CORV_ERR_INVAL;
	}
	char *copy = nullptr;
	if(username) {
		if(corvelane_validate_utf8(username, (int)strlen(username))) {
			return CORV_ERR_MALFORMED_UTF8;
		}
		copy = corvelane_strdup(username);
		if(!copy) {
			return CORV_ERR_NOMEM;
		}
	}
	corvelane_free(client->username);
	client->username = copy;
	return CORV_ERR_SUCCESS;
}

int corvelane_set_clientid(struct corvelane *client, const char *clientid)
{
	if(!client || !clientid || corvelane_validate_utf8(clientid, (int)strlen(clientid))) {
		return CORV_ERR_INVAL;
	}
	bool in_table = false;
	if(client->id) {
		struct corvelane *found = nullptr;
		HASH_FIND(hh_id, db.contexts_by_id, client->id, strlen(client->id), found);
		in_table = (found == client);
	}
	if(in_table) {
		struct corvelane *other = nullptr;
		HASH_FIND(hh_id, db.contexts_by_id, clientid, strlen(clientid), other);
		if(other) {
			return CORV_ERR_ALREADY_EXISTS;
		}
	}
	char *copy = corvelane_strdup(clientid);
	if(!copy) {
		return CORV_ERR_NOMEM;
	}
	if(in_table) {
		context__remove_from_by_id(client);
	}
	corvelane_free(client->id);
	client->id = copy;
	if(in_table) {
		context__add_to_by_id(client);
	}
	return CORV_ERR_SUCCESS;
}

int corvelane_client_will_set(const char *clientid, const char *topic, int payloadlen, const void *payload, int qos,
							  bool retain, corvelane_property *properties)
{
	struct corvelane *context = corvelane_client(clientid);
	if(!context) {
		return CORV_ERR_NOT_FOUND;
	}
	if(properties && context->protocol != 5) {
		if(is_connected(context)) {
			return CORV_ERR_NOT_SUPPORTED;
		}
		context->protocol = 5;
	}
	int rc = will__set(context, topic, payloadlen, payload, qos, retain, properties);
	if(rc) {
		return rc;
	}
	/* The will's Message Expiry and Will Delay Intervals are settings of the will, not part of the
	 * message it publishes (a restored will brings them back in its list). */
	struct corvelane_msg_record *will = context->will;
	take_int32_property(&will->properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &will->expiry_interval);
	take_int32_property(&will->properties, MQTT_PROP_WILL_DELAY_INTERVAL, &context->will_delay_interval);
	/* Persistence plugins set wills they hold: the will's end must reach them. */
	context->will_persisted = true;
	if(!is_connected(context) && context->will_delay_interval != 0 && context->session_expiry_interval != 0) {
		/* An offline session's will is due at its own time, not only when the session ends. */
		time_t due = context->will_delay_time ? context->will_delay_time
											  : db.now_real_s + (time_t)context->will_delay_interval;
		if(will_delay__add_from_persistence(context, due) != CORV_ERR_SUCCESS) {
			return CORV_ERR_NOMEM;
		}
	}
	return CORV_ERR_SUCCESS;
}

const char *corvelane_client_will_topic(const struct corvelane *client)
{
	return client && client->will ? client->will->msg.topic : nullptr;
}

int corvelane_client_will_topic_set(struct corvelane *client, const char *topic)
{
	if(!client || !topic) {
		return CORV_ERR_INVAL;
	}
	if(!client->will) {
		return CORV_ERR_NOT_FOUND;
	}
	size_t len = strlen(topic);
	if(len == 0 || len > 65535 || corvelane_pub_topic_check(topic) != CORV_ERR_SUCCESS ||
	   corvelane_validate_utf8(topic, (int)len) != CORV_ERR_SUCCESS) {
		return CORV_ERR_INVAL;
	}
	char *copy = corvelane_strdup(topic);
	if(!copy) {
		return CORV_ERR_NOMEM;
	}
	corvelane_free(client->will->msg.topic);
	client->will->msg.topic = copy;
	return CORV_ERR_SUCCESS;
}

const char *corvelane_client_sub_filter(const struct corvelane *client, int index)
{
	if(!client || index < 0) {
		return nullptr;
	}
	for(int i = 0; i < client->subs_capacity; i++) {
		if(client->subs[i] && index-- == 0) {
			return client->subs[i]->topic_filter;
		}
	}
	return nullptr;
}

int corvelane_apply_on_all_clients(int (*fn)(struct corvelane *client, void *userdata), void *userdata)
{
	if(!fn) {
		return CORV_ERR_INVAL;
	}
	struct corvelane *context, *tmp;
	HASH_ITER(hh_id, db.contexts_by_id, context, tmp)
	{
		int rc = fn(context, userdata);
		if(rc) {
			return rc;
		}
	}
	return CORV_ERR_SUCCESS;
}

/* ---- Publishing ------------------------------------------------------------------------------- */

int corvelane_broker_publish(const char *clientid, const char *topic, int payloadlen, void *payload, int qos,
							 bool retain, corvelane_property *properties)
{
	int rc = check_publish_args(topic, payloadlen, payload, qos);
	if(rc) {
		return rc;
	}
	auto *e = static_cast<struct plugin_publish_entry *>(corvelane_calloc(1, sizeof(struct plugin_publish_entry)));
	if(!e) {
		return CORV_ERR_NOMEM;
	}
	e->topic = corvelane_strdup(topic);
	if(clientid) {
		e->clientid = corvelane_strdup(clientid);
	}
	if(!e->topic || (clientid && !e->clientid)) {
		corvelane_free(e->topic);
		corvelane_free(e->clientid);
		corvelane_free(e);
		return CORV_ERR_NOMEM;
	}
	e->payload = payloadlen > 0 ? payload : nullptr;
	if(payloadlen == 0) {
		corvelane_free(payload); /* nothing to publish from it, and it is ours now */
	}
	e->payloadlen = payloadlen;
	e->properties = properties;
	e->qos = qos;
	e->retain = retain;
	DL_APPEND(publish_queue(), e);
	loop__update_next_event(1);
	return CORV_ERR_SUCCESS;
}

int corvelane_broker_publish_copy(const char *clientid, const char *topic, int payloadlen, const void *payload,
								  int qos, bool retain, corvelane_property *properties)
{
	int rc = check_publish_args(topic, payloadlen, payload, qos);
	if(rc) {
		return rc;
	}
	void *copy = corvelane_calloc(1, (size_t)payloadlen + 1);
	if(!copy) {
		return CORV_ERR_NOMEM;
	}
	if(payloadlen > 0) {
		memcpy(copy, payload, (size_t)payloadlen);
	}
	rc = corvelane_broker_publish(clientid, topic, payloadlen, copy, qos, retain, properties);
	if(rc) {
		corvelane_free(copy);
	}
	return rc;
}

void plugin__process_publish_queue(void)
{
	struct plugin_publish_entry *e;
	while((e = publish_queue()) != nullptr) {
		DL_DELETE(publish_queue(), e);
		uint32_t expiry = 0;
		/* The interval travels in the stored message; the PUBLISH builder writes what remains of
		 * it, so a copy left in the list would reach subscribers twice. */
		const corvelane_property *found;
		while((found = corvelane_property_read_int32(e->properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &expiry,
													false))
			  != nullptr) {
			auto *node = const_cast<corvelane_property *>(found);
			corvelane_property_remove(&e->properties, node);
			corvelane_property_free(&node);
		}
		if(e->clientid) {
			struct corvelane *context = corvelane_client(e->clientid);
			if(context) {
				auto *msg = static_cast<struct base_msg *>(corvelane_calloc(1, sizeof(struct base_msg)));
				if(msg) {
					msg->topic = e->topic;
					msg->payload = e->payload;
					msg->payloadlen = (uint32_t)e->payloadlen;
					msg->properties = e->properties;
					msg->qos = (uint8_t)e->qos;
					msg->retain = e->retain;
					e->topic = nullptr;
					e->payload = nullptr;
					e->properties = nullptr;
					if(db__message_store(nullptr, msg, &expiry, corv_origin_broker) == CORV_ERR_SUCCESS) {
						uint16_t mid = msg->qos > 0 ? corvelane__mid_generate(context) : 0;
						db__msg_store_ref_inc(msg);
						db__message_insert_outgoing(context, ++context->last_cmsg_id, mid, msg->qos, msg->retain, msg, 0,
													true, true);
						db__msg_store_ref_dec(&msg);
					}
				}
			}
		} else {
			db__messages_easy_queue(nullptr, e->topic, (uint8_t)e->qos, (uint32_t)e->payloadlen, e->payload,
									e->retain, expiry, &e->properties);
		}
		free_entry(e);
	}
}

void plugin__free_publish_queue(void)
{
	struct plugin_publish_entry *e, *tmp;
	DL_FOREACH_SAFE(publish_queue(), e, tmp)
	{
		DL_DELETE(publish_queue(), e);
		free_entry(e);
	}
}

/* ---- Kicking ---------------------------------------------------------------------------------- */

int corvelane_kick_client_by_clientid(const char *clientid, bool with_will)
{
	if(!clientid) {
		struct corvelane *context, *tmp;
		HASH_ITER(hh_id, db.contexts_by_id, context, tmp)
		{
			if(is_connected(context)) {
				kick(context, with_will);
			}
		}
		return CORV_ERR_SUCCESS;
	}
	struct corvelane *context = corvelane_client(clientid);
	if(!context) {
		return CORV_ERR_NOT_FOUND;
	}
	if(is_connected(context)) {
		kick(context, with_will);
	}
	return CORV_ERR_SUCCESS;
}

int corvelane_kick_client_by_username(const char *username, bool with_will)
{
	struct corvelane *context, *tmp;
	HASH_ITER(hh_id, db.contexts_by_id, context, tmp)
	{
		bool match = username ? (context->username && !strcmp(context->username, username)) : !context->username;
		/* Only connections can be kicked; an offline session keeps its pending will. */
		if(match && is_connected(context)) {
			kick(context, with_will);
		}
	}
	return CORV_ERR_SUCCESS;
}

/* ---- Delayed authentication ------------------------------------------------------------------- */

void corvelane_complete_basic_auth(const char *clientid, int result)
{
	if(!clientid) {
		return;
	}
	struct corvelane *context = nullptr;
	HASH_FIND(hh_id, db.contexts_delayed_auth, clientid, strlen(clientid), context);
	if(!context) {
		return;
	}
	HASH_DELETE(hh_id, db.contexts_delayed_auth, context);
	if(result == CORV_ERR_SUCCESS) {
		/* A password check the broker put off itself is no plugin decision: reloads judge it. */
		context->admitted_delayed = !context->pw_check_queued;
		int rc = connect__on_authorised(context, nullptr, 0);
		if(rc) {
			do_disconnect(context, rc);
			return;
		}
		/* What the client sent after its CONNECT is handled now, in order. */
		mux__resume_input(context);
		return;
	}
	send__connack(context, 0,
				  context->protocol == 5 ? (uint8_t)MQTT_RC_NOT_AUTHORIZED : (uint8_t)CONNACK_REFUSED_NOT_AUTHORIZED,
				  nullptr);
	/* A refused client leaves no session behind. */
	context->clean_start = true;
	context->session_expiry_interval = 0;
	will__clear(context);
	do_disconnect(context, CORV_ERR_AUTH);
}

/* ---- Node and storage ------------------------------------------------------------------------- */

int corvelane_broker_node_id_set(uint16_t id)
{
	if(id >= 1024) {
		return CORV_ERR_INVAL;
	}
	db.node_id = id;
	db.node_id_shifted = (uint64_t)id << 54;
	if(db.last_db_id < db.node_id_shifted) {
		db.last_db_id = db.node_id_shifted;
	}
	return CORV_ERR_SUCCESS;
}

const char *corvelane_persistence_location(void)
{
	return db.config ? db.config->persistence_location : nullptr;
}

/* ---- Plugin information and logging ----------------------------------------------------------- */

int corvelane_plugin_set_info(corvelane_plugin_id_t *identifier, const char *plugin_name, const char *plugin_version)
{
	if(!identifier || !plugin_name) {
		return CORV_ERR_INVAL;
	}
	char *name = corvelane_strdup(plugin_name);
	char *version = plugin_version ? corvelane_strdup(plugin_version) : nullptr;
	if(!name || (plugin_version && !version)) {
		corvelane_free(name);
		corvelane_free(version);
		return CORV_ERR_NOMEM;
	}
	corvelane_free(identifier->plugin_name);
	corvelane_free(identifier->plugin_version);
	identifier->plugin_name = name;
	identifier->plugin_version = version;
	return CORV_ERR_SUCCESS;
}

void corvelane_log_printf(int level, const char *fmt, ...)
{
	if(!fmt) {
		return;
	}
	va_list va;
	va_start(va, fmt);
	log__vprintf((unsigned int)level, fmt, va);
	va_end(va);
}
