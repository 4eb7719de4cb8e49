/* The $CONTROL endpoint registry, the dispatcher for PUBLISH messages to "$CONTROL/..." topics and
 * the JSON command framing that every endpoint shares. */
#include <cstring>

#include <cjson/cJSON.h>
#include <utlist.h>

#include "broker_internal.h"
#include "control.h"
#include "database.h"
#include "json_common.h"
#include "plugin_host.h"

namespace {

constexpr const char *control_prefix = "$CONTROL/";
constexpr size_t control_prefix_len = 9;
/* The largest payload a PUBLISH can carry. */
constexpr size_t max_response_len = 268435455;

/* One served topic. */
struct control_registration {
	UT_hash_handle hh; /* keyed by topic */
	char *topic;
	corvelane_plugin_id_t *identifier;
	corvelane_event_callback cb;
	void *userdata;
};

control_registration *registrations = nullptr;

bool valid_endpoint_topic(const char *topic)
{
	return topic && !strncmp(topic, control_prefix, control_prefix_len) && strlen(topic) > control_prefix_len &&
		   corvelane_pub_topic_check(topic) == CORV_ERR_SUCCESS;
}

void forget_endpoint(corvelane_plugin_id_t *identifier, const char *topic)
{
	struct control_endpoint *ep, *tmp;
	DL_FOREACH_SAFE(identifier->control_endpoints, ep, tmp)
	{
		if(!strcmp(ep->topic, topic)) {
			DL_DELETE(identifier->control_endpoints, ep);
			corvelane_free(ep->topic);
			corvelane_free(ep);
			return;
		}
	}
}

void registration_free(control_registration *reg)
{
	HASH_DELETE(hh, registrations, reg);
	forget_endpoint(reg->identifier, reg->topic);
	corvelane_free(reg->topic);
	corvelane_free(reg);
}

/* {"error":"endpoint not available"} on "<topic>/response". */
void answer_unserved(const char *topic)
{
	static const char reply[] = "{\"error\":\"endpoint not available\"}";
	size_t len = strlen(topic) + strlen("/response") + 1;
	char *response_topic = static_cast<char *>(corvelane_malloc(len));
	if(!response_topic) {
		return;
	}
	snprintf(response_topic, len, "%s/response", topic);
	int rc = corvelane_broker_publish_copy(nullptr, response_topic, static_cast<int>(sizeof(reply) - 1), reply, 0,
										   false, nullptr);
	if(rc) {
		log__printf(nullptr, CORV_LOG_DEBUG, "Unable to answer on %s: %s.", response_topic, corvelane_strerror(rc));
	}
	corvelane_free(response_topic);
}

/* Appends {"command": name, "error": text} for a request the framing itself refuses. */
int framing_error(cJSON *responses, const char *command, const char *error, const char *correlation_data)
{
	cJSON *j = cJSON_CreateObject();
	if(!j) {
		return CORV_ERR_NOMEM;
	}
	cJSON_AddItemToArray(responses, j);
	if(!cJSON_AddStringToObject(j, "command", command) || !cJSON_AddStringToObject(j, "error", error)
	   || (correlation_data && !cJSON_AddStringToObject(j, "correlationData", correlation_data))) {
		return CORV_ERR_NOMEM;
	}
	return CORV_ERR_SUCCESS;
}

/* JSON may carry a NUL as \u0000; the parsed C strings would end there and a name or command would
 * silently lose its tail. Outside strings JSON has no backslash, so every escape can be seen here. */
bool has_escaped_nul(const char *text, size_t len)
{
	for(size_t i = 0; i + 1 < len; i++) {
		if(text[i] == '\\') {
			if(text[i + 1] == 'u' && i + 5 < len && !strncmp(text + i + 2, "0000", 4)) {
				return true;
			}
			i++; /* the escaped character */
		}
	}
	return false;
}

bool text_ok(const char *text)
{
	return corvelane_validate_utf8(text, static_cast<int>(strnlen(text, 65536))) == CORV_ERR_SUCCESS;
}

/* Runs the handler for each command until the walk meets a malformed one. */
int walk_commands(corvelane_event_control *event_data, cJSON *responses, corvelane_control_handler handler,
				  void *userdata)
{
	cJSON *tree = cJSON_ParseWithLength(static_cast<const char *>(event_data->payload), event_data->payloadlen);
	if(!tree) {
		return framing_error(responses, "Unknown command", "Payload not valid JSON", nullptr);
	}
	if(has_escaped_nul(static_cast<const char *>(event_data->payload), static_cast<size_t>(event_data->payloadlen))) {
		cJSON_Delete(tree);
		return framing_error(responses, "Unknown command", "Payload contains a NUL character", nullptr);
	}
	int rc = CORV_ERR_SUCCESS;
	cJSON *commands = cJSON_IsObject(tree) ? cJSON_GetObjectItem(tree, "commands") : nullptr;
	if(!cJSON_IsArray(commands)) {
		rc = framing_error(responses, "Unknown command", "Invalid/missing commands", nullptr);
		cJSON_Delete(tree);
		return rc;
	}
	cJSON *j_command;
	cJSON_ArrayForEach(j_command, commands)
	{
		if(!cJSON_IsObject(j_command)) {
			rc = framing_error(responses, "Unknown command", "Command not an object", nullptr);
			break;
		}
		const char *name = nullptr;
		if(json_get_string(j_command, "command", &name, false) != CORV_ERR_SUCCESS) {
			rc = framing_error(responses, "Unknown command", "Missing command", nullptr);
			break;
		}
		/* Replies copy these two back: bytes that are not UTF-8 would make the reply unreadable. */
		if(!text_ok(name)) {
			rc = framing_error(responses, "Unknown command", "Command not valid UTF-8", nullptr);
			break;
		}
		const char *correlation_data = nullptr;
		if(json_get_string(j_command, "correlationData", &correlation_data, true) != CORV_ERR_SUCCESS) {
			rc = framing_error(responses, name, "Invalid correlationData data type.", nullptr);
			break;
		}
		if(correlation_data && !text_ok(correlation_data)) {
			rc = framing_error(responses, name, "correlationData not valid UTF-8", nullptr);
			break;
		}
		control_command cmd{};
		cmd.client = event_data->client;
		cmd.j_responses = responses;
		cmd.j_command = j_command;
		cmd.correlation_data = correlation_data;
		cmd.command_name = name;
		handler(&cmd, userdata);
	}
	cJSON_Delete(tree);
	return rc;
}

} // namespace

/* ---- Registry --------------------------------------------------------------------------------- */

int control__register_callback(corvelane_plugin_id_t *identifier, corvelane_event_callback cb_func,
							   const char *topic, void *userdata)
{
	if(!identifier || !cb_func || !valid_endpoint_topic(topic)) {
		return CORV_ERR_INVAL;
	}
	control_registration *reg;
	HASH_FIND(hh, registrations, topic, strlen(topic), reg);
	if(reg) {
		return CORV_ERR_ALREADY_EXISTS;
	}
	reg = static_cast<control_registration *>(corvelane_calloc(1, sizeof(control_registration)));
	auto *ep = static_cast<struct control_endpoint *>(corvelane_calloc(1, sizeof(struct control_endpoint)));
	if(reg) {
		reg->topic = corvelane_strdup(topic);
	}
	if(ep) {
		ep->topic = corvelane_strdup(topic);
	}
	if(!reg || !ep || !reg->topic || !ep->topic) {
		if(reg) {
			corvelane_free(reg->topic);
		}
		if(ep) {
			corvelane_free(ep->topic);
		}
		corvelane_free(reg);
		corvelane_free(ep);
		return CORV_ERR_NOMEM;
	}
	reg->identifier = identifier;
	reg->cb = cb_func;
	reg->userdata = userdata;
	HASH_ADD_KEYPTR(hh, registrations, reg->topic, strlen(reg->topic), reg);
	DL_APPEND(identifier->control_endpoints, ep);
	return CORV_ERR_SUCCESS;
}

int control__unregister_callback(corvelane_plugin_id_t *identifier, corvelane_event_callback cb_func,
								 const char *topic)
{
	if(!identifier || !cb_func || !topic) {
		return CORV_ERR_INVAL;
	}
	control_registration *reg;
	HASH_FIND(hh, registrations, topic, strlen(topic), reg);
	if(!reg || reg->identifier != identifier || reg->cb != cb_func) {
		return CORV_ERR_NOT_FOUND;
	}
	registration_free(reg);
	return CORV_ERR_SUCCESS;
}

void control__unregister_all_callbacks(corvelane_plugin_id_t *identifier)
{
	if(!identifier) {
		return;
	}
	control_registration *reg, *tmp;
	HASH_ITER(hh, registrations, reg, tmp)
	{
		if(reg->identifier == identifier) {
			registration_free(reg);
		}
	}
}

int control__process(struct corvelane *context, struct base_msg *msg)
{
	if(!msg || !msg->topic) {
		return CORV_ERR_INVAL;
	}
	control_registration *reg;
	HASH_FIND(hh, registrations, msg->topic, strlen(msg->topic), reg);
	if(!reg) {
		answer_unserved(msg->topic);
		return CORV_ERR_SUCCESS;
	}
	corvelane_event_control event{};
	event.client = context;
	event.topic = msg->topic;
	event.payload = msg->payload;
	event.properties = msg->properties;
	event.payloadlen = msg->payloadlen;
	event.qos = msg->qos;
	event.retain = msg->retain;
	/* The callback may unregister itself; nothing of `reg` is used after the call. */
	return reg->cb(CORV_EVENT_CONTROL, &event, reg->userdata);
}

/* ---- JSON framing (plugin-facing) --------------------------------------------------------------- */

int corvelane_control_command_reply(control_command *cmd, const char *error)
{
	if(!cmd || !cmd->j_responses || !cmd->command_name) {
		return CORV_ERR_INVAL;
	}
	cJSON *j = cJSON_CreateObject();
	if(!j) {
		return CORV_ERR_NOMEM;
	}
	cJSON_AddItemToArray(cmd->j_responses, j);
	if(!cJSON_AddStringToObject(j, "command", cmd->command_name) || (error && !cJSON_AddStringToObject(j, "error", error))
	   || (cmd->correlation_data && !cJSON_AddStringToObject(j, "correlationData", cmd->correlation_data))) {
		return CORV_ERR_NOMEM;
	}
	return CORV_ERR_SUCCESS;
}

int corvelane_control_send_response(struct cJSON *json, const char *topic)
{
	if(!json || !topic) {
		return CORV_ERR_INVAL;
	}
	char *text = cJSON_PrintUnformatted(json);
	if(!text) {
		return CORV_ERR_NOMEM;
	}
	size_t len = strlen(text);
	int rc;
	if(len > max_response_len) {
		log__printf(nullptr, CORV_LOG_WARNING, "Warning: Control response on %s too large (%zu bytes), dropped.",
					topic, len);
		rc = CORV_ERR_INVAL;
	} else {
		rc = corvelane_broker_publish_copy(nullptr, topic, static_cast<int>(len), text, 0, false, nullptr);
	}
	cJSON_free(text);
	return rc;
}

int corvelane_control_generic_callback(corvelane_event_control *event_data, const char *response_topic,
									   corvelane_control_handler handler, void *userdata)
{
	if(!event_data || !response_topic || !handler) {
		return CORV_ERR_INVAL;
	}
	cJSON *reply = cJSON_CreateObject();
	cJSON *responses = reply ? cJSON_AddArrayToObject(reply, "responses") : nullptr;
	if(!responses) {
		cJSON_Delete(reply);
		return CORV_ERR_NOMEM;
	}
	int rc = walk_commands(event_data, responses, handler, userdata);
	if(rc == CORV_ERR_SUCCESS) {
		rc = corvelane_control_send_response(reply, response_topic);
	}
	cJSON_Delete(reply);
	return rc;
}
