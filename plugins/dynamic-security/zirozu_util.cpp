/* Small helpers the plugin's modules share: JSON member access, priorities, texts, responses. */
#include <cstring>

#include "zirozu.h"

const char *zirozu_str(const char *s)
{
	return s ? s : "";
}

const char *zirozu_cmd_id(const control_command *cmd)
{
	return zirozu_str(cmd ? corvelane_client_id(cmd->client) : nullptr);
}

const char *zirozu_cmd_user(const control_command *cmd)
{
	return zirozu_str(cmd ? corvelane_client_username(cmd->client) : nullptr);
}

bool zirozu_utf8_ok(const char *s)
{
	if(!s) {
		return false;
	}
	size_t len = strlen(s);
	return len <= 65535 && corvelane_validate_utf8(s, static_cast<int>(len)) == CORV_ERR_SUCCESS;
}

/* cJSON_GetObjectItem compares member names without regard to case. */
const char *zirozu_json_string(const cJSON *obj, const char *name)
{
	const cJSON *j = cJSON_IsObject(obj) ? cJSON_GetObjectItem(obj, name) : nullptr;
	return cJSON_IsString(j) ? j->valuestring : nullptr;
}

int zirozu_json_int(const cJSON *obj, const char *name, int def)
{
	const cJSON *j = cJSON_IsObject(obj) ? cJSON_GetObjectItem(obj, name) : nullptr;
	return cJSON_IsNumber(j) ? j->valueint : def;
}

bool zirozu_json_bool(const cJSON *obj, const char *name, bool def)
{
	const cJSON *j = cJSON_IsObject(obj) ? cJSON_GetObjectItem(obj, name) : nullptr;
	return cJSON_IsBool(j) ? cJSON_IsTrue(j) : def;
}

int zirozu_clamp_priority(int priority)
{
	if(priority > ZIROZU_PRIORITY_MAX) {
		return ZIROZU_PRIORITY_MAX;
	}
	if(priority < ZIROZU_PRIORITY_MIN) {
		return ZIROZU_PRIORITY_MIN;
	}
	return priority;
}

bool zirozu_json_add_priority(cJSON *obj, int priority)
{
	return priority == ZIROZU_NO_PRIORITY || cJSON_AddNumberToObject(obj, "priority", priority) != nullptr;
}

bool zirozu_replace_text(char **dst, const char *src)
{
	char *copy = nullptr;
	if(src) {
		copy = corvelane_strdup(src);
		if(!copy) {
			return false;
		}
	}
	corvelane_free(*dst);
	*dst = copy;
	return true;
}

int zirozu_reply_data(control_command *cmd, const char *command, cJSON *data)
{
	cJSON *j = cJSON_CreateObject();
	if(!j || !data) {
		cJSON_Delete(j);
		cJSON_Delete(data);
		corvelane_control_command_reply(cmd, "Internal error");
		return CORV_ERR_NOMEM;
	}
	if(!cJSON_AddStringToObject(j, "command", command)) {
		cJSON_Delete(j);
		cJSON_Delete(data);
		corvelane_control_command_reply(cmd, "Internal error");
		return CORV_ERR_NOMEM;
	}
	cJSON_AddItemToObject(j, "data", data);
	if(cmd->correlation_data && !cJSON_AddStringToObject(j, "correlationData", cmd->correlation_data)) {
		cJSON_Delete(j);
		corvelane_control_command_reply(cmd, "Internal error");
		return CORV_ERR_NOMEM;
	}
	cJSON_AddItemToArray(cmd->j_responses, j);
	return CORV_ERR_SUCCESS;
}

void zirozu_list_options(const cJSON *cmd, bool *verbose, int *count, int *offset)
{
	*verbose = zirozu_json_bool(cmd, "verbose", false);
	*count = zirozu_json_int(cmd, "count", -1);
	*offset = zirozu_json_int(cmd, "offset", 0);
}
