/* Message, subscription and notification events: message-in/-out, subscribe/unsubscribe, tick,
 * reload, connect, disconnect and client-offline. */
#include <string.h>

#include <utlist.h>

#include "broker_internal.h"
#include "database.h"
#include "plugin_host.h"

namespace {

struct security_settings *global_secopts(void)
{
	return db.config ? &db.config->global_security_options : nullptr;
}

/* Whether the broker owns the value currently in the message (so it frees it when replaced). */
struct msg_ownership {
	bool topic;
	bool payload;
	bool properties;
};

/* Frees values a callback put into the record without them being adopted by the message. */
void discard_unadopted(struct corvelane_event_message *ed, const struct base_msg *msg)
{
	if(ed->topic != msg->topic) {
		corvelane_free(ed->topic);
		ed->topic = msg->topic;
	}
	if(ed->payload != msg->payload) {
		corvelane_free(ed->payload);
		ed->payload = msg->payload;
		ed->payloadlen = msg->payloadlen;
	}
	if(ed->properties != msg->properties) {
		corvelane_property_free_all(&ed->properties);
		ed->properties = msg->properties;
	}
}

void adopt_changes(struct corvelane_event_message *ed, struct base_msg *msg, struct msg_ownership *own)
{
	if(ed->topic != msg->topic) {
		if(own->topic) {
			db__msg_part_free(msg, msg->topic);
		}
		msg->topic = ed->topic;
		own->topic = true;
	}
	if(ed->payload != msg->payload) {
		if(own->payload) {
			db__msg_part_free(msg, msg->payload);
		}
		msg->payload = ed->payload;
		msg->payloadlen = ed->payloadlen;
		own->payload = true;
	}
	if(ed->properties != msg->properties) {
		if(own->properties) {
			corvelane_property_free_all(&msg->properties);
		}
		msg->properties = ed->properties;
		own->properties = true;
	}
}

int message_walk(int event, struct plugin_callback *list, struct corvelane_event_message *ed, struct base_msg *msg,
				 struct msg_ownership *own)
{
	struct plugin_callback *node, *next;
	for(node = list; node; node = next) {
		next = node->next;
		int rc = node->cb(event, ed, node->userdata);
		if(rc) {
			discard_unadopted(ed, msg);
			return rc;
		}
		adopt_changes(ed, msg, own);
	}
	return CORV_ERR_SUCCESS;
}

int handle_message(int event, struct corvelane *context, struct base_msg *msg, struct msg_ownership own)
{
	struct security_settings *global = global_secopts();
	struct security_settings *ls = plugin__listener_secopts(context);
	struct plugin_callback *glist = nullptr, *llist = nullptr;
	if(global) {
		glist = event == CORV_EVENT_MESSAGE_IN ? global->plugin_callbacks.message_in : global->plugin_callbacks.message_out;
	}
	if(ls && ls != global) {
		llist = event == CORV_EVENT_MESSAGE_IN ? ls->plugin_callbacks.message_in : ls->plugin_callbacks.message_out;
	}
	if(!glist && !llist) {
		return CORV_ERR_SUCCESS;
	}

	struct corvelane_event_message ed;
	memset(&ed, 0, sizeof(ed));
	ed.client = context;
	ed.topic = msg->topic;
	ed.payload = msg->payload;
	ed.payloadlen = msg->payloadlen;
	ed.properties = msg->properties;
	ed.qos = msg->qos;
	ed.retain = msg->retain;

	int rc = message_walk(event, glist, &ed, msg, &own);
	if(rc == CORV_ERR_SUCCESS) {
		rc = message_walk(event, llist, &ed, msg, &own);
	}
	msg->retain = ed.retain;
	if(event == CORV_EVENT_MESSAGE_OUT) {
		/* The packet identifier was chosen for the original QoS: only moves between 1 and 2 keep it
		 * meaningful, anything else (or a value above 2) is ignored. */
		if(ed.qos <= 2 && (ed.qos == 0) == (msg->qos == 0)) {
			msg->qos = ed.qos;
		}
	}
	return rc;
}

int subscribe_walk(int event, struct plugin_callback *list, struct corvelane *context,
				   struct corvelane_subscription *sub)
{
	if(!list) {
		return CORV_ERR_SUCCESS;
	}
	struct corvelane_event_subscribe ed;
	memset(&ed, 0, sizeof(ed));
	ed.client = context;
	ed.data.topic_filter = sub->topic_filter;
	ed.data.properties = sub->properties;
	ed.data.identifier = sub->identifier;
	ed.data.options = sub->options;

	int rc = CORV_ERR_SUCCESS;
	struct plugin_callback *node, *next;
	for(node = list; node; node = next) {
		next = node->next;
		rc = node->cb(event, &ed, node->userdata);
		if(rc) {
			if(ed.data.topic_filter != sub->topic_filter) {
				corvelane_free(ed.data.topic_filter); /* set by the refusing callback: not adopted */
			}
			break;
		}
		if(ed.data.topic_filter != sub->topic_filter) {
			corvelane_free(sub->topic_filter);
			sub->topic_filter = ed.data.topic_filter;
		}
	}
	if(event == CORV_EVENT_SUBSCRIBE) {
		sub->options = ed.data.options;
	}
	return rc;
}

int handle_subscription(int event, struct corvelane *context, struct corvelane_subscription *sub)
{
	if(!sub) {
		return CORV_ERR_INVAL;
	}
	struct security_settings *global = global_secopts();
	if(global) {
		struct plugin_callback *list =
			event == CORV_EVENT_SUBSCRIBE ? global->plugin_callbacks.subscribe : global->plugin_callbacks.unsubscribe;
		int rc = subscribe_walk(event, list, context, sub);
		if(rc) {
			return rc;
		}
	}
	struct security_settings *ls = plugin__listener_secopts(context);
	if(ls && ls != global) {
		struct plugin_callback *list =
			event == CORV_EVENT_SUBSCRIBE ? ls->plugin_callbacks.subscribe : ls->plugin_callbacks.unsubscribe;
		return subscribe_walk(event, list, context, sub);
	}
	return CORV_ERR_SUCCESS;
}

bool node_in_list(struct plugin_callback *list, struct plugin_callback *wanted)
{
	for(struct plugin_callback *n = list; n; n = n->next) {
		if(n == wanted) {
			return true;
		}
	}
	return false;
}

void tick_list(struct plugin_callback **base)
{
	struct plugin_callback *node, *next;
	for(node = *base; node; node = next) {
		next = node->next;
		time_t now_s;
		long now_ns;
		corvelane_time_ns(&now_s, &now_ns);
		if(corvelane_time_cmp(now_s, now_ns, node->next_tick_s, node->next_tick_ns) <= 0) {
			continue;
		}
		struct corvelane_event_tick ed;
		memset(&ed, 0, sizeof(ed));
		ed.now_s = now_s;
		ed.now_ns = now_ns;
		node->cb(CORV_EVENT_TICK, &ed, node->userdata);
		if(!node_in_list(*base, node)) {
			continue; /* the callback unregistered itself */
		}
		if(ed.delay_s < 0) {
			ed.delay_s = 0;
		}
		if(ed.delay_ms < 0) {
			ed.delay_ms = 0;
		}
		time_t delay_ms = ed.delay_s * 1000 + ed.delay_ms;
		/* No delay means "every pass"; the multiplexer's wait already bounds a pass, so waking the
		 * loop at once would only spin. */
		if(delay_ms > 0) {
			loop__update_next_event(delay_ms);
		}
		long ns = now_ns + (ed.delay_ms % 1000) * 1000000L;
		time_t s = now_s + ed.delay_s + ed.delay_ms / 1000;
		if(ns >= 1000000000L) {
			s += 1;
			ns -= 1000000000L;
		}
		node->next_tick_s = s;
		node->next_tick_ns = ns;
	}
}

int reload_list(struct plugin_callback *list)
{
	struct plugin_callback *node, *next;
	for(node = list; node; node = next) {
		next = node->next;
		struct corvelane_event_reload ed;
		memset(&ed, 0, sizeof(ed));
		int rc = node->cb(CORV_EVENT_RELOAD, &ed, node->userdata);
		if(rc) {
			const char *name = node->identifier && node->identifier->plugin_name ? node->identifier->plugin_name : "";
			log__printf(nullptr, CORV_LOG_ERR, "Error: Plugin %s produced error on reload: %s", name,
						corvelane_strerror(rc));
			return rc;
		}
	}
	return CORV_ERR_SUCCESS;
}

void disconnect_list(int event, struct plugin_callback *list, struct corvelane *context, int reason)
{
	struct plugin_callback *node, *next;
	for(node = list; node; node = next) {
		next = node->next;
		struct corvelane_event_disconnect ed;
		memset(&ed, 0, sizeof(ed));
		ed.client = context;
		ed.reason = reason;
		node->cb(event, &ed, node->userdata);
	}
}

void handle_disconnect_event(int event, struct corvelane *context, int reason)
{
	if(!context || !context->id) {
		return;
	}
	struct security_settings *global = global_secopts();
	if(global) {
		disconnect_list(event, event == CORV_EVENT_DISCONNECT ? global->plugin_callbacks.disconnect
															  : global->plugin_callbacks.client_offline,
						context, reason);
	}
	struct security_settings *ls = plugin__listener_secopts(context);
	if(ls && ls != global && context->id) {
		disconnect_list(event,
						event == CORV_EVENT_DISCONNECT ? ls->plugin_callbacks.disconnect : ls->plugin_callbacks.client_offline,
						context, reason);
	}
}

} // namespace

int plugin__handle_message_in(struct corvelane *context, struct base_msg *msg)
{
	if(!msg) {
		return CORV_ERR_INVAL;
	}
	return handle_message(CORV_EVENT_MESSAGE_IN, context, msg, {true, true, true});
}

int plugin__handle_message_out(struct corvelane *context, struct base_msg *msg_copy)
{
	if(!msg_copy) {
		return CORV_ERR_INVAL;
	}
	return handle_message(CORV_EVENT_MESSAGE_OUT, context, msg_copy, {false, false, false});
}

bool plugin__has_message_out(const struct corvelane *context)
{
	const struct security_settings *global = global_secopts();
	const struct security_settings *ls = plugin__listener_secopts(context);
	return (global && global->plugin_callbacks.message_out) || (ls && ls->plugin_callbacks.message_out);
}

void plugin__message_out_free(struct base_msg *msg_copy, const struct base_msg *original)
{
	if(!msg_copy || !original) {
		return;
	}
	if(msg_copy->topic != original->topic) {
		corvelane_free(msg_copy->topic);
	}
	if(msg_copy->payload != original->payload) {
		corvelane_free(msg_copy->payload);
	}
	if(msg_copy->properties != original->properties) {
		corvelane_property_free_all(&msg_copy->properties);
	}
	msg_copy->topic = original->topic;
	msg_copy->payload = original->payload;
	msg_copy->properties = original->properties;
}

int plugin__handle_subscribe(struct corvelane *context, struct corvelane_subscription *sub)
{
	return handle_subscription(CORV_EVENT_SUBSCRIBE, context, sub);
}

int plugin__handle_unsubscribe(struct corvelane *context, struct corvelane_subscription *sub)
{
	return handle_subscription(CORV_EVENT_UNSUBSCRIBE, context, sub);
}

void plugin__handle_tick(void)
{
	struct security_settings *global = global_secopts();
	if(!global) {
		return;
	}
	tick_list(&global->plugin_callbacks.tick);
	for(int i = 0; i < db.config->listener_count; i++) {
		struct security_settings *ls = db.config->listeners[i].security_options;
		if(ls && ls != global && ls->plugin_callbacks.tick) {
			tick_list(&ls->plugin_callbacks.tick);
		}
	}
}

int plugin__handle_reload(void)
{
	struct security_settings *global = global_secopts();
	if(!global) {
		return CORV_ERR_SUCCESS;
	}
	int rc = reload_list(global->plugin_callbacks.reload);
	if(rc) {
		return rc;
	}
	for(int i = 0; i < db.config->listener_count; i++) {
		struct security_settings *ls = db.config->listeners[i].security_options;
		if(ls && ls != global) {
			rc = reload_list(ls->plugin_callbacks.reload);
			if(rc) {
				return rc;
			}
		}
	}
	return CORV_ERR_SUCCESS;
}

void plugin__handle_connect(struct corvelane *context)
{
	if(!context) {
		return;
	}
	struct security_settings *global = global_secopts();
	struct security_settings *ls = plugin__listener_secopts(context);
	struct plugin_callback *lists[2] = {global ? global->plugin_callbacks.connect : nullptr,
										(ls && ls != global) ? ls->plugin_callbacks.connect : nullptr};
	for(struct plugin_callback *list : lists) {
		struct plugin_callback *node, *next;
		for(node = list; node; node = next) {
			next = node->next;
			struct corvelane_event_connect ed;
			memset(&ed, 0, sizeof(ed));
			ed.client = context;
			node->cb(CORV_EVENT_CONNECT, &ed, node->userdata);
		}
	}
}

void plugin__handle_disconnect(struct corvelane *context, int reason)
{
	handle_disconnect_event(CORV_EVENT_DISCONNECT, context, reason);
}

void plugin__handle_client_offline(struct corvelane *context, int reason)
{
	handle_disconnect_event(CORV_EVENT_CLIENT_OFFLINE, context, reason);
}
