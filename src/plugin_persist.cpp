/* Persistence events: tell persistence plugins about every change to durable state. They go to the
 * global lists only, and are silent while the broker shuts down. */
#include <string.h>

#include "broker_internal.h"
#include "database.h"
#include "plugin_host.h"

namespace {

struct plugin_callback *global_list(int event)
{
	if(!db.config) {
		return nullptr;
	}
	struct plugin_callback **base = plugin__get_callback_base(&db.config->global_security_options, event);
	return base ? *base : nullptr;
}

void fire(int event, void *record)
{
	struct plugin_callback *node, *next;
	for(node = global_list(event); node; node = next) {
		next = node->next;
		node->cb(event, record, node->userdata); /* results are not used */
	}
}

bool silent(void)
{
	return db.shutdown;
}

void fill_client(struct corvelane_persist_client *c, struct corvelane *context)
{
	c->clientid = context->id;
	c->username = context->username;
	c->auth_method = context->auth_method;
	c->will_delay_time = context->will_delay_time;
	c->session_expiry_time = context->session_expiry_time;
	c->will_delay_interval = context->will_delay_interval;
	c->session_expiry_interval = context->session_expiry_interval;
	c->max_packet_size = context->maximum_packet_size;
	c->listener_port = context->listener ? context->listener->port : 0;
	c->max_qos = context->max_qos;
	c->retain_available = db.config ? db.config->retain_available : true;
}

void fire_will_delete(struct corvelane *context)
{
	struct corvelane_event_persist_will ed;
	memset(&ed, 0, sizeof(ed));
	ed.data.clientid = context->id;
	fire(CORV_EVENT_PERSIST_WILL_DELETE, &ed);
	context->will_persisted = false;
}

void client_msg_event(int event, struct corvelane *context, const struct client_msg *cmsg)
{
	if(silent() || !context || !cmsg || !context->is_persisted) {
		return;
	}
	if(cmsg->qos == 0 && !(db.config && db.config->persist_qos0)) {
		return;
	}
	struct corvelane_event_persist_client_msg ed;
	memset(&ed, 0, sizeof(ed));
	ed.data.clientid = context->id;
	ed.data.cmsg_id = cmsg->cmsg_id;
	ed.data.store_id = cmsg->base_msg ? cmsg->base_msg->store_id : 0;
	ed.data.subscription_identifier = cmsg->subscription_identifier;
	ed.data.mid = cmsg->mid;
	ed.data.qos = cmsg->qos;
	ed.data.retain = cmsg->retain;
	ed.data.dup = cmsg->dup;
	ed.data.direction = cmsg->direction;
	ed.data.state = cmsg->state;
	fire(event, &ed);
}

} // namespace

void plugin_persist__handle_restore(void)
{
	struct corvelane_event_persist_restore ed;
	struct plugin_callback *node, *next;
	for(node = global_list(CORV_EVENT_PERSIST_RESTORE); node; node = next) {
		next = node->next;
		memset(&ed, 0, sizeof(ed));
		node->cb(CORV_EVENT_PERSIST_RESTORE, &ed, node->userdata);
	}
}

void plugin_persist__handle_base_msg_add(struct base_msg *msg)
{
	if(silent() || !msg || msg->announced) {
		return;
	}
	struct corvelane_event_persist_base_msg ed;
	memset(&ed, 0, sizeof(ed));
	ed.data.store_id = msg->store_id;
	ed.data.expiry_time = msg->expiry_time;
	ed.data.topic = msg->topic;
	ed.data.payload = msg->payload;
	ed.data.source_id = msg->source_id;
	ed.data.source_username = msg->source_username;
	ed.data.properties = msg->properties;
	ed.data.payloadlen = msg->payloadlen;
	ed.data.source_mid = msg->source_mid;
	ed.data.source_port = msg->source_listener ? msg->source_listener->port : 0;
	ed.data.qos = msg->qos;
	ed.data.retain = msg->retain;
	fire(CORV_EVENT_PERSIST_BASE_MSG_ADD, &ed);
	msg->announced = true;
}

void plugin_persist__handle_base_msg_delete(struct base_msg *msg)
{
	if(silent() || !msg || !msg->announced) {
		return;
	}
	struct corvelane_event_persist_base_msg ed;
	memset(&ed, 0, sizeof(ed));
	ed.data.store_id = msg->store_id;
	fire(CORV_EVENT_PERSIST_BASE_MSG_DELETE, &ed);
	msg->announced = false;
}

void plugin_persist__handle_retain_msg_set(struct base_msg *msg)
{
	if(silent() || !msg) {
		return;
	}
	struct corvelane_event_persist_retain_msg ed;
	memset(&ed, 0, sizeof(ed));
	ed.data.topic = msg->topic;
	ed.data.store_id = msg->store_id;
	fire(CORV_EVENT_PERSIST_RETAIN_MSG_SET, &ed);
}

void plugin_persist__handle_retain_msg_delete(struct base_msg *msg)
{
	if(silent() || !msg) {
		return;
	}
	struct corvelane_event_persist_retain_msg ed;
	memset(&ed, 0, sizeof(ed));
	ed.data.topic = msg->topic;
	fire(CORV_EVENT_PERSIST_RETAIN_MSG_DELETE, &ed);
}

void plugin_persist__handle_client_add(struct corvelane *context)
{
	if(silent() || !context || context->is_persisted) {
		return;
	}
	struct corvelane_event_persist_client ed;
	memset(&ed, 0, sizeof(ed));
	fill_client(&ed.data, context);
	fire(CORV_EVENT_PERSIST_CLIENT_ADD, &ed);
	plugin_persist__handle_will_add(context);
	context->is_persisted = true;
}

void plugin_persist__handle_client_update(struct corvelane *context)
{
	if(silent() || !context) {
		return;
	}
	struct corvelane_event_persist_client ed;
	memset(&ed, 0, sizeof(ed));
	fill_client(&ed.data, context);
	fire(CORV_EVENT_PERSIST_CLIENT_UPDATE, &ed);
	if(context->will) {
		plugin_persist__handle_will_add(context);
	} else {
		fire_will_delete(context);
	}
}

void plugin_persist__handle_client_delete(struct corvelane *context)
{
	if(silent() || !context || !context->id || context->state == corv_cs_duplicate) {
		return;
	}
	fire_will_delete(context);
	if(context->is_persisted && context->session_expiry_interval == 0) {
		struct corvelane_event_persist_client ed;
		memset(&ed, 0, sizeof(ed));
		ed.data.clientid = context->id;
		fire(CORV_EVENT_PERSIST_CLIENT_DELETE, &ed);
		context->is_persisted = false;
	}
}

void plugin_persist__handle_subscription_add(struct corvelane *context, const struct corvelane_subscription *sub)
{
	if(silent() || !context || !sub || !context->is_persisted) {
		return;
	}
	struct corvelane_event_subscribe ed;
	memset(&ed, 0, sizeof(ed));
	ed.client = context;
	ed.data.clientid = context->id;
	ed.data.topic_filter = sub->topic_filter;
	ed.data.identifier = sub->identifier;
	ed.data.options = sub->options;
	fire(CORV_EVENT_PERSIST_SUBSCRIPTION_ADD, &ed);
}

void plugin_persist__handle_subscription_delete(struct corvelane *context, const char *topic_filter)
{
	if(silent() || !context || !topic_filter || !context->is_persisted) {
		return;
	}
	struct corvelane_event_subscribe ed;
	memset(&ed, 0, sizeof(ed));
	ed.client = context;
	ed.data.clientid = context->id;
	ed.data.topic_filter = const_cast<char *>(topic_filter);
	fire(CORV_EVENT_PERSIST_SUBSCRIPTION_DELETE, &ed);
}

void plugin_persist__handle_client_msg_add(struct corvelane *context, const struct client_msg *cmsg)
{
	client_msg_event(CORV_EVENT_PERSIST_CLIENT_MSG_ADD, context, cmsg);
}

void plugin_persist__handle_client_msg_delete(struct corvelane *context, const struct client_msg *cmsg)
{
	client_msg_event(CORV_EVENT_PERSIST_CLIENT_MSG_DELETE, context, cmsg);
}

void plugin_persist__handle_client_msg_update(struct corvelane *context, const struct client_msg *cmsg)
{
	client_msg_event(CORV_EVENT_PERSIST_CLIENT_MSG_UPDATE, context, cmsg);
}

void plugin_persist__handle_will_add(struct corvelane *context)
{
	if(silent() || !context || !context->will) {
		return;
	}
	const struct corvelane_msg_record *will = context->will;
	/* The will's Message Expiry Interval is kept apart from its property list; the plugin gets it
	 * back in the list so that a restored will expires as the original would. */
	corvelane_property *with_expiry = nullptr;
	if(will->expiry_interval != UINT32_MAX) {
		if(corvelane_property_copy_all(&with_expiry, will->properties) != CORV_ERR_SUCCESS
		   || corvelane_property_add_int32(&with_expiry, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, will->expiry_interval)
				  != CORV_ERR_SUCCESS) {
			corvelane_property_free_all(&with_expiry);
			log__printf(nullptr, CORV_LOG_ERR, "Error: Out of memory.");
			return;
		}
	}
	struct corvelane_event_persist_will ed;
	memset(&ed, 0, sizeof(ed));
	ed.data.clientid = context->id;
	ed.data.payload = will->msg.payload;
	ed.data.topic = will->msg.topic;
	ed.data.properties = with_expiry ? with_expiry : will->properties;
	ed.data.payloadlen = (uint32_t)will->msg.payloadlen;
	ed.data.qos = (uint8_t)will->msg.qos;
	ed.data.retain = will->msg.retain;
	fire(CORV_EVENT_PERSIST_WILL_ADD, &ed);
	corvelane_property_free_all(&with_expiry);
	context->will_persisted = true;
}

void plugin_persist__handle_will_delete(struct corvelane *context)
{
	if(silent() || !context) {
		return;
	}
	fire_will_delete(context);
}

void plugin_persist__handle_will_gone(struct corvelane *context)
{
	if(silent() || !context || context->will || !context->will_persisted || !context->id) {
		return;
	}
	fire_will_delete(context);
}
