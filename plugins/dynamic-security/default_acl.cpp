/* The default access flags (used when no role decides) and their two commands. */
#include <strings.h>

#include "zirozu.h"

// Handles the two commands that change and report the four default access flags in
// state->default_access. The set command walks the "acls" array, overwrites the flags named there,
// saves the configuration once after the loop and replies. The get command copies the same flags
// into a small table and turns each row into one JSON object. Both use the same four acltype
// names, so an entry from the get reply can be sent back in a set command.
int zirozu__process_set_default_acl_access(zirozu_plugin_state *state, control_command *cmd)
{
	const cJSON *j_acls = cJSON_GetObjectItem(cmd->j_command, "acls");
	if(!cJSON_IsArray(j_acls)) {
		corvelane_control_command_reply(cmd, "Missing/invalid actions array");
		return CORV_ERR_INVAL;
	}
	const cJSON *j_acl;
	cJSON_ArrayForEach(j_acl, j_acls)
	{
		// Entries are applied one by one and bad ones are skipped:
		// {"acltype":"SUBSCRIBE","allow":false} clears the subscribe flag because case is ignored,
		// while "allow":"no" is a string and changes nothing. If a type occurs twice, the later
		// entry wins.
		const char *acltype = zirozu_json_string(j_acl, "acltype");
		const cJSON *j_allow = cJSON_IsObject(j_acl) ? cJSON_GetObjectItem(j_acl, "allow") : nullptr;
		if(!acltype || !cJSON_IsBool(j_allow)) {
			continue;
		}
		bool allow = cJSON_IsTrue(j_allow);
		if(!strcasecmp(acltype, "publishClientSend")) {
			state->default_access.publish_c_send = allow;
		} else if(!strcasecmp(acltype, "publishClientReceive")) {
			state->default_access.publish_c_recv = allow;
		} else if(!strcasecmp(acltype, "subscribe")) {
			state->default_access.subscribe = allow;
		} else if(!strcasecmp(acltype, "unsubscribe")) {
			state->default_access.unsubscribe = allow;
		}
		corvelane_log_printf(CORV_LOG_INFO, "zirozu: %s/%s | setDefaultACLAccess | acltype=%s | allow=%s",
							 zirozu_cmd_id(cmd), zirozu_cmd_user(cmd), acltype, allow ? "true" : "false");
	}
	zirozu__config_batch_save(state);
	corvelane_control_command_reply(cmd, nullptr);
	return CORV_ERR_SUCCESS;
}

int zirozu__process_get_default_acl_access(zirozu_plugin_state *state, control_command *cmd)
{
	corvelane_log_printf(CORV_LOG_INFO, "zirozu: %s/%s | getDefaultACLAccess", zirozu_cmd_id(cmd),
						 zirozu_cmd_user(cmd));
	const struct {
		const char *name;
		bool allow;
	} flags[] = {
		{"publishClientSend", state->default_access.publish_c_send},
		{"publishClientReceive", state->default_access.publish_c_recv},
		{"subscribe", state->default_access.subscribe},
		{"unsubscribe", state->default_access.unsubscribe},
	};
	cJSON *data = cJSON_CreateObject();
	cJSON *j_acls = data ? cJSON_AddArrayToObject(data, "acls") : nullptr;
	bool ok = j_acls != nullptr;
	for(const auto &flag : flags) {
		cJSON *j = ok ? cJSON_CreateObject() : nullptr;
		if(!j) {
			ok = false;
			break;
		}
		// Attached before it is filled, so the single cJSON_Delete(data) below also frees a
		// half-built entry.
		cJSON_AddItemToArray(j_acls, j);
		if(!cJSON_AddStringToObject(j, "acltype", flag.name) || !cJSON_AddBoolToObject(j, "allow", flag.allow)) {
			ok = false;
			break;
		}
	}
	if(!ok) {
		cJSON_Delete(data);
		corvelane_control_command_reply(cmd, "Internal error");
		return CORV_ERR_NOMEM;
	}
	return zirozu_reply_data(cmd, "getDefaultACLAccess", data);
}
