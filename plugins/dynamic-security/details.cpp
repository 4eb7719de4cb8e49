/* getDetails: the sizes of the three tables and the change index. */
#include "json_common.h"
#include "zirozu.h"

// Answers getDetails by reading the table counts and the change index from the plugin state,
// without changing it. An empty table counts as 0, and the first failed addition stops the chain
// and frees the partial object.
int zirozu_details__process_get(zirozu_plugin_state *state, control_command *cmd)
{
	corvelane_log_printf(CORV_LOG_INFO, "zirozu: %s/%s | getDetails", zirozu_cmd_id(cmd), zirozu_cmd_user(cmd));
	cJSON *data = cJSON_CreateObject();
	if(!data || !cJSON_AddNumberToObject(data, "clientCount", HASH_CNT(hh, state->clients))
	   || !cJSON_AddNumberToObject(data, "groupCount", HASH_CNT(hh, state->groups))
	   || !cJSON_AddNumberToObject(data, "roleCount", HASH_CNT(hh, state->roles))
	   || !cJSON_AddIntToObject(data, "changeIndex", state->change_index)) {
		cJSON_Delete(data);
		corvelane_control_command_reply(cmd, "Internal error");
		return CORV_ERR_NOMEM;
	}
	return zirozu_reply_data(cmd, "getDetails", data);
}
