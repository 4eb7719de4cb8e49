/* The broker's own control endpoint, "$CONTROL/broker/v1": lists the loaded plugins and the
 * configured listeners. Registered only when broker_control_enabled is set. */
#include <cstring>

#include <cjson/cJSON.h>
#include <utlist.h>

#include "broker_internal.h"
#include "control.h"
#include "plugin_host.h"

namespace {

/* The endpoint registers under its own record, so unregistering all of it touches no plugin. */
struct corvelane_plugin_identifier broker_control_id;
// True only while the endpoint is registered under broker_control_id, which makes
// broker_control__cleanup harmless when nothing was registered or when it is called twice.
bool registered = false;

const char *text_or_empty(const char *s)
{
	return s ? s : "";
}

/* {"command": name, "data": data, "correlationData": ...}; takes over `data`. */
int reply_data(control_command *cmd, cJSON *data)
{
	cJSON *j = cJSON_CreateObject();
	if(!j) {
		cJSON_Delete(data);
		return CORV_ERR_NOMEM;
	}
	// Until `data` is attached below, the two objects are separate and both have to be deleted on
	// failure. Afterwards deleting `j` takes `data` with it.
	if(!cJSON_AddStringToObject(j, "command", cmd->command_name)) {
		cJSON_Delete(j);
		cJSON_Delete(data);
		return CORV_ERR_NOMEM;
	}
	cJSON_AddItemToObject(j, "data", data);
	if(cmd->correlation_data && !cJSON_AddStringToObject(j, "correlationData", cmd->correlation_data)) {
		cJSON_Delete(j);
		return CORV_ERR_NOMEM;
	}
	// The reply joins the response array only when complete, so a failure earlier on leaves no
	// partial answer there.
	cJSON_AddItemToArray(cmd->j_responses, j);
	return CORV_ERR_SUCCESS;
}

// Returns a new object owned by the caller, or NULL when memory runs out. The plugin needs a name,
// which list_plugins checks beforehand; version and port appear only when the plugin has a version
// or belongs to a listener.
cJSON *plugin_json(const struct corvelane_plugin_identifier *p)
{
	cJSON *j = cJSON_CreateObject();
	if(!j || !cJSON_AddStringToObject(j, "name", p->plugin_name)
	   || (p->plugin_version && !cJSON_AddStringToObject(j, "version", p->plugin_version))
	   || (p->listener && !cJSON_AddNumberToObject(j, "port", p->listener->port))) {
		cJSON_Delete(j);
		return nullptr;
	}
	// The array is added even for a plugin without endpoints, which is then listed with an empty
	// one.
	cJSON *endpoints = cJSON_AddArrayToObject(j, "control-endpoints");
	if(!endpoints) {
		cJSON_Delete(j);
		return nullptr;
	}
	const struct control_endpoint *ep;
	DL_FOREACH(p->control_endpoints, ep)
	{
		cJSON *t = cJSON_CreateString(ep->topic);
		if(!t) {
			cJSON_Delete(j);
			return nullptr;
		}
		cJSON_AddItemToArray(endpoints, t);
	}
	return j;
}

int list_plugins(control_command *cmd)
{
	cJSON *data = cJSON_CreateObject();
	// One test covers both allocations: if `data` is NULL, so is `plugins`, and cJSON_Delete
	// accepts NULL.
	cJSON *plugins = data ? cJSON_AddArrayToObject(data, "plugins") : nullptr;
	if(!plugins) {
		cJSON_Delete(data);
		return CORV_ERR_NOMEM;
	}
	for(int i = 0; i < db.plugin_count; i++) {
		const struct corvelane_plugin_identifier *p = db.plugins[i];
		if(!p || !p->plugin_name) {
			continue; /* unnamed plugins are not listed */
		}
		cJSON *j = plugin_json(p);
		if(!j) {
			cJSON_Delete(data);
			return CORV_ERR_NOMEM;
		}
		cJSON_AddItemToArray(plugins, j);
	}
	// Ownership of `data` passes to reply_data whatever it returns, so nothing is freed here.
	return reply_data(cmd, data);
}

cJSON *listener_json(const struct listener *l)
{
	cJSON *j = cJSON_CreateObject();
	if(!j || !cJSON_AddNumberToObject(j, "port", l->port)) {
		cJSON_Delete(j);
		return nullptr;
	}
	// Stays NULL for any other kind, such as the HTTP API, and the "protocol" member is then left
	// out.
	const char *protocol = nullptr;
	if(l->kind == corv_lk_mqtt) {
		protocol = "mqtt";
	} else if(l->kind == corv_lk_websockets) {
		protocol = "mqtt+websockets";
	}
	// A certificate counts only together with its key, so a listener with just one of them and
	// neither a context nor a PSK hint is reported as not using TLS.
	bool tls = l->ssl_ctx || (l->certfile && l->keyfile) || l->psk_hint;
	if((protocol && !cJSON_AddStringToObject(j, "protocol", protocol))
	   || (l->host && !cJSON_AddStringToObject(j, "bind-address", l->host))
	   || (l->unix_socket_path && !cJSON_AddStringToObject(j, "socket-path", l->unix_socket_path))
	   || !cJSON_AddBoolToObject(j, "tls", tls)) {
		cJSON_Delete(j);
		return nullptr;
	}
	return j;
}

int list_listeners(control_command *cmd)
{
	cJSON *data = cJSON_CreateObject();
	cJSON *listeners = data ? cJSON_AddArrayToObject(data, "listeners") : nullptr;
	if(!listeners) {
		cJSON_Delete(data);
		return CORV_ERR_NOMEM;
	}
	// Without a configuration the count is 0 and the reply holds an empty list, not an error.
	int count = db.config ? db.config->listener_count : 0;
	for(int i = 0; i < count; i++) {
		cJSON *j = listener_json(&db.config->listeners[i]);
		if(!j) {
			cJSON_Delete(data);
			return CORV_ERR_NOMEM;
		}
		cJSON_AddItemToArray(listeners, j);
	}
	return reply_data(cmd, data);
}

// Events other than control messages are passed over with success. For control messages,
// broker__handle_control is handed on as the command handler, together with the topic for
// responses.
int broker_control_callback(int event, void *event_data, void *)
{
	if(event != CORV_EVENT_CONTROL) {
		return CORV_ERR_SUCCESS;
	}
	return corvelane_control_generic_callback(static_cast<corvelane_event_control *>(event_data),
											  CORV_BROKER_CONTROL_RESPONSE_TOPIC, broker__handle_control, nullptr);
}

} // namespace

// Answers one command. The list functions add their own reply on success, so an error reply is
// added here only when they fail and each path gives a single reply.
int broker__handle_control(control_command *cmd, void *)
{
	const char *id = text_or_empty(corvelane_client_id(cmd->client));
	const char *username = text_or_empty(corvelane_client_username(cmd->client));
	int rc;
	if(!strcmp(cmd->command_name, "listPlugins")) {
		log__printf(nullptr, CORV_LOG_INFO, "Broker: %s/%s | listPlugins", id, username);
		rc = list_plugins(cmd);
	} else if(!strcmp(cmd->command_name, "listListeners")) {
		log__printf(nullptr, CORV_LOG_INFO, "Broker: %s/%s | listListeners", id, username);
		rc = list_listeners(cmd);
	} else {
		corvelane_control_command_reply(cmd, "Unknown command");
		return CORV_ERR_INVAL;
	}
	if(rc) {
		corvelane_control_command_reply(cmd, "Internal error");
	}
	return rc;
}

// A disabled endpoint counts as success. The record and flag are reset first, so this belongs to
// start-up; a later change goes through broker_control__reload, which unregisters before
// registering.
int broker_control__init(void)
{
	broker_control_id = {};
	registered = false;
	if(!db.config || !db.config->broker_control_enabled) {
		return CORV_ERR_SUCCESS;
	}
	int rc = control__register_callback(&broker_control_id, broker_control_callback, CORV_BROKER_CONTROL_TOPIC,
										nullptr);
	if(rc) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Unable to register the broker control endpoint: %s.",
					corvelane_strerror(rc));
		return rc;
	}
	registered = true;
	return CORV_ERR_SUCCESS;
}

void broker_control__cleanup(void)
{
	if(registered) {
		control__unregister_all_callbacks(&broker_control_id);
		registered = false;
	}
}

int broker_control__reload(void)
{
	// Unregistering first lets one path serve each change of the setting: switched off it stays
	// unregistered, switched on or left on it is registered afresh.
	broker_control__cleanup();
	if(!db.config || !db.config->broker_control_enabled) {
		return CORV_ERR_SUCCESS;
	}
	int rc = control__register_callback(&broker_control_id, broker_control_callback, CORV_BROKER_CONTROL_TOPIC,
										nullptr);
	// After a failed registration the flag stays false, so a later cleanup does not try to
	// unregister anything.
	registered = rc == CORV_ERR_SUCCESS;
	return rc;
}
