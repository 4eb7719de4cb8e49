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

/* Empty when the text may go into a record or a reply, else why not. Only the length of a password
 * matters: it is hashed, never stored or sent back, and MQTT carries it as bytes. */
const char *zirozu_text_fault(const char *member, const char *text)
{
	size_t len = strlen(text);
	if(len > 65535) {
		return "too long";
	}
	if(member && !strcasecmp(member, "password")) {
		return "";
	}
	if(corvelane_validate_utf8(text, static_cast<int>(len)) == CORV_ERR_SUCCESS) {
		return "";
	}
	for(const auto *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
		if(*p < 0x20 || *p == 0x7f || (p[0] == 0xc2 && p[1] >= 0x80 && p[1] <= 0x9f)) {
			return "contains a control character";
		}
	}
	return "not valid UTF-8";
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

namespace {

/* The reply texts of one kind of name member. */
struct name_texts {
	const char *member;
	const char *missing;
	const char *empty;
	const char *bad_utf8;
	const char *too_long;
};

const name_texts username_texts = {"username", "Invalid/missing username", "Empty username",
								   "Username not valid UTF-8", "Username too long"};
const name_texts groupname_texts = {"groupname", "Invalid/missing groupname", "Empty groupname",
									"Group name not valid UTF-8", "Group name too long"};
const name_texts rolename_texts = {"rolename", "Invalid/missing rolename", "Empty rolename",
								   "Role name not valid UTF-8", "Role name too long"};

bool refuse(control_command *cmd, const char *reply, int *rc)
{
	corvelane_control_command_reply(cmd, reply);
	*rc = CORV_ERR_INVAL;
	return false;
}

/* Checks in this order: present and a string, not empty (when asked), valid UTF-8 (when asked). */
bool command_name(control_command *cmd, const name_texts &texts, bool check_empty, bool check_utf8, const char **value,
				  int *rc)
{
	*value = zirozu_json_string(cmd->j_command, texts.member);
	if(!*value) {
		return refuse(cmd, texts.missing, rc);
	}
	if(check_empty && !(*value)[0]) {
		return refuse(cmd, texts.empty, rc);
	}
	if(check_utf8 && !zirozu_utf8_ok(*value)) {
		/* A name longer than an MQTT string can never be used to log in or be sent back. */
		return refuse(cmd, strlen(*value) > 65535 ? texts.too_long : texts.bad_utf8, rc);
	}
	return true;
}

} // namespace

bool zirozu_command_username(control_command *cmd, const char **username, int *rc, bool check_utf8)
{
	return command_name(cmd, username_texts, false, check_utf8, username, rc);
}

bool zirozu_command_groupname(control_command *cmd, const char **groupname, int *rc)
{
	return command_name(cmd, groupname_texts, false, true, groupname, rc);
}

bool zirozu_command_rolename(control_command *cmd, const char **rolename, int *rc)
{
	return command_name(cmd, rolename_texts, false, true, rolename, rc);
}

bool zirozu_command_new_name(control_command *cmd, enum zirozu_name_member member, const char **name, int *rc)
{
	const name_texts &texts = member == ZIROZU_USERNAME ? username_texts
							  : member == ZIROZU_GROUPNAME ? groupname_texts
														   : rolename_texts;
	return command_name(cmd, texts, true, true, name, rc);
}

bool zirozu_command_optional_string(control_command *cmd, const char *member, const char *reply, const char **value,
									int *rc)
{
	const cJSON *item = cJSON_GetObjectItem(cmd->j_command, member);
	if(item && !cJSON_IsString(item)) {
		return refuse(cmd, reply, rc);
	}
	*value = item ? item->valuestring : nullptr;
	return true;
}

int zirozu_command_roles(zirozu_plugin_state *state, control_command *cmd, bool with_shape_error,
						 zirozu_rolelist **roles, bool *have_roles)
{
	int rc = zirozu_rolelist__load_from_json(state, cmd->j_command, roles);
	if(have_roles) {
		*have_roles = rc == CORV_ERR_SUCCESS;
	}
	if(rc == CORV_ERR_SUCCESS || rc == ZIROZU_ERR_NO_ROLES) {
		return CORV_ERR_SUCCESS;
	}
	if(rc == CORV_ERR_NOT_FOUND) {
		corvelane_control_command_reply(cmd, "Role not found");
	} else if(with_shape_error && rc == CORV_ERR_INVAL) {
		corvelane_control_command_reply(cmd, "'roles' not an array or missing/invalid rolename");
	} else {
		corvelane_control_command_reply(cmd, "Internal error");
	}
	return CORV_ERR_INVAL;
}

const char *zirozu_membership_error(int rc)
{
	switch(rc) {
		case ZIROZU_ERR_NO_CLIENT:
			return "Client not found";
		case ZIROZU_ERR_NO_GROUP:
			return "Group not found";
		case CORV_ERR_ALREADY_EXISTS:
			return "Client is already in this group";
		default:
			return "Internal error";
	}
}

int zirozu_reply_record(control_command *cmd, const char *command, const char *key, cJSON *record)
{
	cJSON *data = cJSON_CreateObject();
	if(!data || !record) {
		cJSON_Delete(data);
		cJSON_Delete(record);
		corvelane_control_command_reply(cmd, "Internal error");
		return CORV_ERR_NOMEM;
	}
	cJSON_AddItemToObject(data, key, record);
	return zirozu_reply_data(cmd, command, data);
}
