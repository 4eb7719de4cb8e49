/* Plugin entry: options, configuration load, registrations, and the $CONTROL/dynamic-security/v1
 * command dispatcher.
 *
 * Options (plugin_opt_<key>):
 *   config_file <path>         the configuration file (required unless the broker has a
 *                              persistence_location, where "dynamic-security.json" is then used)
 *   password_init_file <path>  first line = admin password when a default configuration is generated
 * Without a password-init file, a default configuration takes the admin password from
 * CORVELANE_ZIROZU_PASSWORD (at least 12 characters), or generates one into "<config_file>.pw". */
#include <strings.h>

#include <cstring>
#include <string>

#include "zirozu.h"

namespace {

using handler_fn = int (*)(zirozu_plugin_state *, control_command *);

struct command_entry {
	const char *name;
	handler_fn fn;
};

const command_entry commands[] = {
	{"createClient", zirozu_clients__process_create},
	{"deleteClient", zirozu_clients__process_delete},
	{"disableClient", zirozu_clients__process_disable},
	{"enableClient", zirozu_clients__process_enable},
	{"setClientId", zirozu_clients__process_set_id},
	{"setClientPassword", zirozu_clients__process_set_password},
	{"modifyClient", zirozu_clients__process_modify},
	{"getClient", zirozu_clients__process_get},
	{"listClients", zirozu_clients__process_list},
	{"addClientRole", zirozu_clients__process_add_role},
	{"removeClientRole", zirozu_clients__process_remove_role},
	{"createGroup", zirozu_groups__process_create},
	{"deleteGroup", zirozu_groups__process_delete},
	{"addGroupClient", zirozu_groups__process_add_client},
	{"removeGroupClient", zirozu_groups__process_remove_client},
	{"addGroupRole", zirozu_groups__process_add_role},
	{"removeGroupRole", zirozu_groups__process_remove_role},
	{"modifyGroup", zirozu_groups__process_modify},
	{"listGroups", zirozu_groups__process_list},
	{"getGroup", zirozu_groups__process_get},
	{"setAnonymousGroup", zirozu_groups__process_set_anonymous_group},
	{"getAnonymousGroup", zirozu_groups__process_get_anonymous_group},
	{"createRole", zirozu_roles__process_create},
	{"deleteRole", zirozu_roles__process_delete},
	{"addRoleACL", zirozu_roles__process_add_acl},
	{"removeRoleACL", zirozu_roles__process_remove_acl},
	{"modifyRole", zirozu_roles__process_modify},
	{"getRole", zirozu_roles__process_get},
	{"listRoles", zirozu_roles__process_list},
	{"setDefaultACLAccess", zirozu__process_set_default_acl_access},
	{"getDefaultACLAccess", zirozu__process_get_default_acl_access},
	{"getDetails", zirozu_details__process_get},
};

/* What a reply says about a text member: "<label> <fault>". */
const char *member_label(const char *member)
{
	static const struct {
		const char *member;
		const char *label;
	} labels[] = {
		{"clientid", "Client ID"},		   {"textname", "Text name"}, {"textdescription", "Text description"},
		{"topic", "Topic"},				   {"username", "Username"},  {"groupname", "Group name"},
		{"rolename", "Role name"},		   {"password", "Password"},  {"acltype", "ACL type"},
	};
	for(const auto &l : labels) {
		if(member && !strcasecmp(member, l.member)) {
			return l.label;
		}
	}
	return "Text";
}

/* Every text anywhere in a command (member names, values, the members of "acls", "roles", "groups"
 * and "clients" entries) is checked before any handler sees it: what is stored comes back in later
 * replies and the saved file, and one bad byte would break every reader of those. */
bool texts_usable(control_command *cmd, const cJSON *node)
{
	for(const cJSON *item = node->child; item; item = item->next) {
		if(item->string) {
			const char *fault = zirozu_text_fault(nullptr, item->string);
			if(fault[0]) {
				corvelane_control_command_reply(cmd, (std::string("Member name ") + fault).c_str());
				return false;
			}
		}
		if(cJSON_IsString(item)) {
			const char *fault = zirozu_text_fault(item->string, item->valuestring);
			if(fault[0]) {
				corvelane_control_command_reply(cmd,
												(std::string(member_label(item->string)) + " " + fault).c_str());
				return false;
			}
		} else if((cJSON_IsArray(item) || cJSON_IsObject(item)) && !texts_usable(cmd, item)) {
			return false;
		}
	}
	return true;
}

/* A change that could not be written is taken back, so that memory and file agree, and its answer
 * becomes an error that names the cause. */
void report_unsaved(zirozu_plugin_state *state, control_command *cmd, zirozu_kicklist *last_kick)
{
	bool undone = zirozu__config_restore(state) == CORV_ERR_SUCCESS;
	if(undone) {
		/* Nobody's rights changed, so nobody is disconnected. */
		zirozu_kicklist__drop_after(state, last_kick);
	}
	std::string error = std::string("Unable to save the configuration (") + state->save_error + "); "
						+ (undone ? "the change was undone" : "the change is in effect but not saved");
	corvelane_log_printf(CORV_LOG_ERR, "zirozu: %s | %s", cmd->command_name, error.c_str());
	cJSON *last = cJSON_GetArrayItem(cmd->j_responses, cJSON_GetArraySize(cmd->j_responses) - 1);
	if(!last || cJSON_GetObjectItemCaseSensitive(last, "error")) {
		return;
	}
	cJSON_AddStringToObject(last, "error", error.c_str());
}

void unregister_all(zirozu_plugin_state *state)
{
	if(!state->pid) {
		return;
	}
	corvelane_callback_unregister(state->pid, CORV_EVENT_ACL_CHECK, zirozu__acl_check_callback, nullptr);
	corvelane_callback_unregister(state->pid, CORV_EVENT_BASIC_AUTH, zirozu__basic_auth_callback, nullptr);
	corvelane_callback_unregister(state->pid, CORV_EVENT_CONTROL, zirozu__control_callback, ZIROZU_CONTROL_TOPIC);
	corvelane_callback_unregister(state->pid, CORV_EVENT_TICK, zirozu__tick_callback, nullptr);
}

} // namespace

zirozu_plugin_state *zirozu__state_new(const char *config_file, const char *password_init_file)
{
	auto *state = static_cast<zirozu_plugin_state *>(corvelane_calloc(1, sizeof(zirozu_plugin_state)));
	if(!state) {
		return nullptr;
	}
	state->config_file = corvelane_strdup(config_file);
	if(password_init_file) {
		state->password_init_file = corvelane_strdup(password_init_file);
	}
	if(!state->config_file || (password_init_file && !state->password_init_file)) {
		zirozu__state_free(state);
		return nullptr;
	}
	state->default_access = {false, true, false, true};
	return state;
}

void zirozu__state_free(zirozu_plugin_state *state)
{
	if(!state) {
		return;
	}
	/* Groups, then clients, then roles: each free edits the lists of what is freed later. */
	zirozu_groups__cleanup(state);
	zirozu_clients__cleanup(state);
	zirozu_roles__cleanup(state);
	zirozu_kicklist__cleanup(state);
	cJSON_free(state->saved_text);
	corvelane_free(state->config_file);
	corvelane_free(state->password_init_file);
	corvelane_free(state);
}

int zirozu__handle_command(control_command *cmd, void *userdata)
{
	auto *state = static_cast<zirozu_plugin_state *>(userdata);
	for(const auto &entry : commands) {
		/* Command names, like member names, are matched without regard to letter case. */
		if(!strcasecmp(cmd->command_name, entry.name)) {
			/* Replies name the command as it is documented, however it was typed. */
			cmd->command_name = entry.name;
			if(!texts_usable(cmd, cmd->j_command)) {
				return CORV_ERR_INVAL;
			}
			state->save_error[0] = '\0';
			zirozu_kicklist *last_kick = state->kicklist ? state->kicklist->prev : nullptr;
			int rc = entry.fn(state, cmd);
			if(state->save_error[0]) {
				report_unsaved(state, cmd, last_kick);
			}
			return rc;
		}
	}
	corvelane_control_command_reply(cmd, "Unknown command");
	return CORV_ERR_INVAL;
}

int zirozu__control_callback(int event, void *event_data, void *userdata)
{
	(void)event;
	auto *state = static_cast<zirozu_plugin_state *>(userdata);
	int rc = corvelane_control_generic_callback(static_cast<corvelane_event_control *>(event_data),
												ZIROZU_RESPONSE_TOPIC, zirozu__handle_command, state);
	/* The reply is only queued here; kicking now would cut off an admin who changed its own account
	 * before the answer reached it. */
	if(state->kicklist) {
		state->kick_ticks = 0;
	}
	return rc;
}

/* The broker runs every plugin tick and delivers the queued plugin messages once per loop pass, so
 * between a request and the second tick after it the reply has been handed to the connections. */
int zirozu__tick_callback(int event, void *event_data, void *userdata)
{
	(void)event;
	auto *state = static_cast<zirozu_plugin_state *>(userdata);
	auto *ed = static_cast<corvelane_event_tick *>(event_data);
	if(!state->kicklist) {
		return CORV_ERR_SUCCESS;
	}
	if(state->kick_ticks++ == 0) {
		ed->delay_ms = 1; /* come back at once, not after the loop's idle wait */
		return CORV_ERR_SUCCESS;
	}
	/* Clients reconnect under the new rules. */
	zirozu_kicklist__kick(state);
	return CORV_ERR_SUCCESS;
}

extern "C" {

int corvelane_plugin_version(int supported_version_count, const int *supported_versions)
{
	for(int i = 0; i < supported_version_count; i++) {
		if(supported_versions[i] == CORV_PLUGIN_VERSION) {
			return CORV_PLUGIN_VERSION;
		}
	}
	return -1;
}

int corvelane_plugin_init(corvelane_plugin_id_t *identifier, void **userdata, struct plugin_option *options,
						  int option_count)
{
	const char *config_file = nullptr;
	const char *password_init_file = nullptr;
	for(int i = 0; i < option_count; i++) {
		if(!options[i].key || !options[i].value) {
			continue;
		}
		if(!strcasecmp(options[i].key, "config_file")) {
			config_file = options[i].value;
		} else if(!strcasecmp(options[i].key, "password_init_file")) {
			password_init_file = options[i].value;
		}
	}
	std::string fallback;
	if(!config_file || !config_file[0]) {
		const char *location = corvelane_persistence_location();
		if(!location || !location[0]) {
			corvelane_log_printf(CORV_LOG_ERR, "Error: Dynamic security plugin has no plugin_opt_config_file.");
			return CORV_ERR_INVAL;
		}
		fallback = std::string(location);
		if(fallback.back() != '/') {
			fallback += '/';
		}
		fallback += "dynamic-security.json";
		config_file = fallback.c_str();
	}

	zirozu_plugin_state *state = zirozu__state_new(config_file, password_init_file);
	if(!state) {
		return CORV_ERR_NOMEM;
	}
	state->pid = identifier;
	corvelane_plugin_set_info(identifier, "dynamic-security", CORV_VERSION);

	int rc = zirozu__config_load(state);
	if(rc) {
		state->pid = nullptr;
		zirozu__state_free(state);
		return rc;
	}
	rc = corvelane_callback_register(identifier, CORV_EVENT_ACL_CHECK, zirozu__acl_check_callback, nullptr, state);
	if(!rc) {
		rc = corvelane_callback_register(identifier, CORV_EVENT_BASIC_AUTH, zirozu__basic_auth_callback, nullptr,
										 state);
	}
	if(!rc) {
		rc = corvelane_callback_register(identifier, CORV_EVENT_CONTROL, zirozu__control_callback,
										 ZIROZU_CONTROL_TOPIC, state);
	}
	if(!rc) {
		rc = corvelane_callback_register(identifier, CORV_EVENT_TICK, zirozu__tick_callback, nullptr, state);
	}
	if(rc) {
		corvelane_log_printf(CORV_LOG_ERR, "Error: Dynamic security plugin could not register its callbacks: %s.",
							 corvelane_strerror(rc));
		unregister_all(state);
		zirozu__state_free(state);
		return rc;
	}
	*userdata = state;
	return CORV_ERR_SUCCESS;
}

int corvelane_plugin_cleanup(void *userdata, struct plugin_option *options, int option_count)
{
	(void)options;
	(void)option_count;
	auto *state = static_cast<zirozu_plugin_state *>(userdata);
	if(state) {
		unregister_all(state);
		zirozu__state_free(state);
	}
	return CORV_ERR_SUCCESS;
}

} // extern "C"
