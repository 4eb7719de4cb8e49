/* Dynamic security plugin: clients, groups and roles with prioritised ACLs, kept in memory and
 * persisted as one JSON file. Internal header shared by the plugin's modules. */
#ifndef ZIROZU_H
#define ZIROZU_H

#include <stdbool.h>
#include <stdint.h>

#include <cjson/cJSON.h>
#include <uthash.h>

#include "corvelane.h"
#include "corvelane_broker.h"
#include "corvelane_plugin.h"

/* Priorities from the file and from most commands are limited to this range. */
#define ZIROZU_PRIORITY_MAX 100000
#define ZIROZU_PRIORITY_MIN (-100000)
/* "No priority": orders like any number, omitted from JSON. */
#define ZIROZU_NO_PRIORITY (-1)

/* Results of the membership helpers beyond the shared codes. */
#define ZIROZU_ERR_NO_CLIENT 10000
#define ZIROZU_ERR_NO_GROUP 10001
#define ZIROZU_ERR_NO_ROLES 10002

#define ZIROZU_CONTROL_TOPIC "$CONTROL/dynamic-security/v1"
#define ZIROZU_RESPONSE_TOPIC "$CONTROL/dynamic-security/v1/response"

struct zirozu_client_entry;
struct zirozu_group_entry;
struct zirozu_role_entry;

/* A role held by a client or group; keyed by rolename, descending priority then ascending name. */
struct zirozu_rolelist {
	UT_hash_handle hh;
	char *rolename;
	struct zirozu_role_entry *role;
	int priority;
};

/* A group of a client or holding a role; keyed by the group's name. */
struct zirozu_grouplist {
	UT_hash_handle hh;
	struct zirozu_group_entry *group;
	int priority;
};

/* A client of a group or holding a role; keyed by username, ascending username. */
struct zirozu_clientlist {
	UT_hash_handle hh;
	struct zirozu_client_entry *client;
	int priority;
};

/* One ACL of a role's table; keyed by topic, descending priority (equal priorities in insertion order). */
struct zirozu_acl {
	UT_hash_handle hh;
	char *topic;
	int priority;
	bool allow;
};

/* The six ACL tables of a role, in the order the file writes them. */
enum zirozu_acl_kind {
	ZIROZU_ACL_PUBLISH_CLIENT_SEND = 0,
	ZIROZU_ACL_PUBLISH_CLIENT_RECEIVE,
	ZIROZU_ACL_SUBSCRIBE_LITERAL,
	ZIROZU_ACL_SUBSCRIBE_PATTERN,
	ZIROZU_ACL_UNSUBSCRIBE_LITERAL,
	ZIROZU_ACL_UNSUBSCRIBE_PATTERN,
	ZIROZU_ACL_KIND_COUNT
};

struct zirozu_client_entry {
	UT_hash_handle hh;
	char *username;
	struct corvelane_pw *pw;
	/* An "encoded_password" from the file that could not be decoded: written back as it was, so
	 * that an administrator can still repair it. Cleared when a new password is set. */
	char *kept_encoded_password;
	struct zirozu_rolelist *rolelist;
	struct zirozu_grouplist *grouplist;
	char *clientid;
	char *text_name;
	char *text_description;
	bool disabled;
};

struct zirozu_group_entry {
	UT_hash_handle hh;
	char *groupname;
	struct zirozu_rolelist *rolelist;
	struct zirozu_clientlist *clientlist;
	char *text_name;
	char *text_description;
};

struct zirozu_role_entry {
	UT_hash_handle hh;
	char *rolename;
	struct zirozu_acl *acls[ZIROZU_ACL_KIND_COUNT];
	struct zirozu_clientlist *clientlist;
	struct zirozu_grouplist *grouplist;
	char *text_name;
	char *text_description;
	bool allow_wildcard_subs;
};

/* One queued kick; an empty username stands for every connection without a username. */
struct zirozu_kicklist {
	struct zirozu_kicklist *next, *prev;
	char *username;
};

struct zirozu_default_access {
	bool publish_c_send;
	bool publish_c_recv;
	bool subscribe;
	bool unsubscribe;
};

struct zirozu_plugin_state {
	corvelane_plugin_id_t *pid;
	char *config_file;
	char *password_init_file;
	struct zirozu_client_entry *clients;
	struct zirozu_group_entry *groups;
	struct zirozu_role_entry *roles;
	struct zirozu_group_entry *anonymous_group;
	struct zirozu_kicklist *kicklist;
	struct zirozu_default_access default_access;
	int64_t change_index;
	int init_mode;
	/* The configuration as last loaded or saved, to return to when a change cannot be saved. */
	char *saved_text;
	int64_t saved_change_index;
	/* Why the last save failed; empty after a successful one. */
	char save_error[256];
	/* Ticks seen since a request queued kicks; they are carried out on the second (see plugin.cpp). */
	int kick_ticks;
};

/* ---- small shared helpers (zirozu_util.cpp) ----------------------------------------------------- */

/* Text or "" for logging (NULL is never handed to printf). */
const char *zirozu_str(const char *s);
/* Client id and username of the requesting connection, for the "zirozu: %s/%s | " log prefix. */
const char *zirozu_cmd_id(const control_command *cmd);
const char *zirozu_cmd_user(const control_command *cmd);
/* Does `s` pass the UTF-8 check? */
bool zirozu_utf8_ok(const char *s);
/* "" when text (the value of member, or a member name when member is NULL) may be stored and sent
 * back; else "too long", "contains a control character" or "not valid UTF-8". */
const char *zirozu_text_fault(const char *member, const char *text);
/* String member `name` (any case) or NULL when it is absent or no string. */
const char *zirozu_json_string(const cJSON *obj, const char *name);
/* Integer member with a default when absent or not a number. */
int zirozu_json_int(const cJSON *obj, const char *name, int def);
/* Boolean member with a default when absent or not a boolean. */
bool zirozu_json_bool(const cJSON *obj, const char *name, bool def);
int zirozu_clamp_priority(int priority);
/* Adds "priority" unless it is the no-priority value; false on memory failure. */
bool zirozu_json_add_priority(cJSON *obj, int priority);
/* Replaces *dst with a copy of src (NULL clears); false when copying failed (dst unchanged). */
bool zirozu_replace_text(char **dst, const char *src);
/* Appends the {"command", "data", "correlationData"} response; takes data over. 0 or 1. */
int zirozu_reply_data(control_command *cmd, const char *command, cJSON *data);
/* Listing options "verbose", "count", "offset". */
void zirozu_list_options(const cJSON *cmd, bool *verbose, int *count, int *offset);

/* ---- command members and replies (zirozu_util.cpp) ----------------------------------------------- */

/* The "username", "groupname" or "rolename" member of a command. On a refusal ("Invalid/missing
 * username", "Username not valid UTF-8", ...) replies, sets *rc to CORV_ERR_INVAL and returns false. */
bool zirozu_command_username(control_command *cmd, const char **username, int *rc, bool check_utf8 = true);
bool zirozu_command_groupname(control_command *cmd, const char **groupname, int *rc);
bool zirozu_command_rolename(control_command *cmd, const char **rolename, int *rc);
/* The same for the name of a record being created, which also may not be empty ("Empty username", ...). */
enum zirozu_name_member { ZIROZU_USERNAME, ZIROZU_GROUPNAME, ZIROZU_ROLENAME };
bool zirozu_command_new_name(control_command *cmd, enum zirozu_name_member member, const char **name, int *rc);
/* An optional string member: NULL when absent; anything but a string replies `reply`, sets *rc to
 * CORV_ERR_INVAL and returns false. */
bool zirozu_command_optional_string(control_command *cmd, const char *member, const char *reply, const char **value,
									int *rc);
/* The "roles" member of a create or modify command, as a detached list in *roles; *have_roles (may be
 * NULL) tells whether it was given. A malformed one or one naming an unknown role replies ("Role not
 * found", with `with_shape_error` "'roles' not an array or missing/invalid rolename", else "Internal
 * error") and returns CORV_ERR_INVAL. */
int zirozu_command_roles(struct zirozu_plugin_state *state, control_command *cmd, bool with_shape_error,
						 struct zirozu_rolelist **roles, bool *have_roles);
/* Reply text of addGroupClient/removeGroupClient for a failed zirozu_groups__add_client or
 * zirozu_groups__remove_client. */
const char *zirozu_membership_error(int rc);
/* Replies {"<key>": record} as the data of `command` (getClient, getGroup, getRole); takes record over,
 * NULL counts as a memory failure. */
int zirozu_reply_record(control_command *cmd, const char *command, const char *key, cJSON *record);

/* modifyClient "groups", modifyGroup "clients": every object of the array must name (under `member`) a
 * record `exists` finds. Otherwise replies `invalid_reply` (member missing or no string) or
 * `unknown_reply` and returns false; entries that are no objects are passed over. */
template <typename ExistsFn>
bool zirozu_command_refs_exist(control_command *cmd, const cJSON *array, const char *member,
							   const char *invalid_reply, const char *unknown_reply, ExistsFn exists)
{
	const cJSON *j_ref;
	cJSON_ArrayForEach(j_ref, array)
	{
		if(!cJSON_IsObject(j_ref)) {
			continue;
		}
		const char *name = zirozu_json_string(j_ref, member);
		if(!name) {
			corvelane_control_command_reply(cmd, invalid_reply);
			return false;
		}
		if(!exists(name)) {
			corvelane_control_command_reply(cmd, unknown_reply);
			return false;
		}
	}
	return true;
}

/* listClients/listGroups/listRoles: "totalCount" and the page of `table` ("offset", at most "count"
 * entries) under `array_name`, each entry as `name(entry)` or with "verbose" as `record(entry)`; then
 * logs the request. `record` returns NULL on memory failure. */
template <typename Entry, typename NameFn, typename RecordFn>
int zirozu_reply_list(control_command *cmd, const char *command, const char *array_name, Entry *table, NameFn name,
					  RecordFn record)
{
	bool verbose;
	int count, offset;
	zirozu_list_options(cmd->j_command, &verbose, &count, &offset);
	cJSON *data = cJSON_CreateObject();
	bool ok = data && cJSON_AddNumberToObject(data, "totalCount", HASH_CNT(hh, table));
	cJSON *j_array = ok ? cJSON_AddArrayToObject(data, array_name) : nullptr;
	ok = ok && j_array;
	int index = 0, added = 0;
	for(Entry *entry = table; ok && entry; entry = static_cast<Entry *>(entry->hh.next)) {
		if(index++ < offset) {
			continue;
		}
		if(count >= 0 && added >= count) {
			break;
		}
		cJSON *j_entry = verbose ? record(entry) : cJSON_CreateString(name(entry));
		if(!j_entry) {
			ok = false;
			break;
		}
		cJSON_AddItemToArray(j_array, j_entry);
		added++;
	}
	int rc = CORV_ERR_SUCCESS;
	if(ok) {
		rc = zirozu_reply_data(cmd, command, data);
	} else {
		cJSON_Delete(data);
		corvelane_control_command_reply(cmd, "Internal error");
		rc = CORV_ERR_NOMEM;
	}
	corvelane_log_printf(CORV_LOG_INFO, "zirozu: %s/%s | %s | verbose=%s | count=%d | offset=%d", zirozu_cmd_id(cmd),
						 zirozu_cmd_user(cmd), command, verbose ? "true" : "false", count, offset);
	return rc;
}

/* ---- lookups and records (clients.cpp, groups.cpp, roles.cpp) ------------------------------------ */

struct zirozu_client_entry *zirozu_clients__find(struct zirozu_plugin_state *state, const char *username);
struct zirozu_group_entry *zirozu_groups__find(struct zirozu_plugin_state *state, const char *groupname);
struct zirozu_role_entry *zirozu_roles__find(struct zirozu_plugin_state *state, const char *rolename);

int zirozu_roles__config_load(struct zirozu_plugin_state *state, cJSON *tree);
int zirozu_clients__config_load(struct zirozu_plugin_state *state, cJSON *tree);
int zirozu_groups__config_load(struct zirozu_plugin_state *state, cJSON *tree);
int zirozu_roles__config_save(struct zirozu_plugin_state *state, cJSON *tree);
int zirozu_clients__config_save(struct zirozu_plugin_state *state, cJSON *tree);
int zirozu_groups__config_save(struct zirozu_plugin_state *state, cJSON *tree);

void zirozu_clients__cleanup(struct zirozu_plugin_state *state);
void zirozu_groups__cleanup(struct zirozu_plugin_state *state);
void zirozu_roles__cleanup(struct zirozu_plugin_state *state);

/* Free one record: out of its table and out of every member list on both sides. */
void zirozu_client__free(struct zirozu_plugin_state *state, struct zirozu_client_entry *client);
void zirozu_group__free(struct zirozu_plugin_state *state, struct zirozu_group_entry *group);
void zirozu_role__free(struct zirozu_plugin_state *state, struct zirozu_role_entry *role);

/* Table order comparators (ascending name, byte order). */
int zirozu_client_cmp(struct zirozu_client_entry *a, struct zirozu_client_entry *b);
int zirozu_group_cmp(struct zirozu_group_entry *a, struct zirozu_group_entry *b);
int zirozu_role_cmp(struct zirozu_role_entry *a, struct zirozu_role_entry *b);

/* ACL tables. */
enum zirozu_acl_kind zirozu_acl_kind_from_name(const char *acltype, bool *found);
const char *zirozu_acl_kind_name(enum zirozu_acl_kind kind);
/* Inserts by priority after equal ones; 0, 31 topic present, 1 no memory. */
int zirozu_acl__add(struct zirozu_acl **table, const char *topic, int priority, bool allow);
void zirozu_acl__table_free(struct zirozu_acl **table);
/* Reads an "acls" array into six tables (file rules); 0 or 1 (memory). */
int zirozu_acls__load(const cJSON *j_acls, struct zirozu_acl *tables[ZIROZU_ACL_KIND_COUNT]);
/* The role object of the configuration file; NULL on memory failure. */
cJSON *zirozu_role__to_json(const struct zirozu_role_entry *role);

/* ---- membership lists (rolelist.cpp, grouplist.cpp, clientlist.cpp) ------------------------------- */

int zirozu_rolelist__client_add(struct zirozu_client_entry *client, struct zirozu_role_entry *role, int priority);
int zirozu_rolelist__group_add(struct zirozu_group_entry *group, struct zirozu_role_entry *role, int priority);
int zirozu_rolelist__client_remove(struct zirozu_client_entry *client, struct zirozu_role_entry *role);
void zirozu_rolelist__group_remove(struct zirozu_group_entry *group, struct zirozu_role_entry *role);
int zirozu_rolelist__load_from_json(struct zirozu_plugin_state *state, const cJSON *command,
									struct zirozu_rolelist **list);
/* Adds one entry to a detached list (sorted); 0, 31 name present, 1 no memory. */
int zirozu_rolelist__insert(struct zirozu_rolelist **list, struct zirozu_role_entry *role, int priority);
cJSON *zirozu_rolelist__all_to_json(struct zirozu_rolelist *list);
void zirozu_rolelist__cleanup(struct zirozu_rolelist **list);

int zirozu_grouplist__add(struct zirozu_grouplist **list, struct zirozu_group_entry *group, int priority);
void zirozu_grouplist__remove(struct zirozu_grouplist **list, struct zirozu_group_entry *group);
cJSON *zirozu_grouplist__all_to_json(struct zirozu_grouplist *list);
void zirozu_grouplist__cleanup(struct zirozu_grouplist **list);

int zirozu_clientlist__add(struct zirozu_clientlist **list, struct zirozu_client_entry *client, int priority);
void zirozu_clientlist__remove(struct zirozu_clientlist **list, struct zirozu_client_entry *client);
cJSON *zirozu_clientlist__all_to_json(struct zirozu_clientlist *list);
void zirozu_clientlist__cleanup(struct zirozu_clientlist **list);
void zirozu_clientlist__kick_all(struct zirozu_plugin_state *state, struct zirozu_clientlist *list);

int zirozu_groups__add_client(struct zirozu_plugin_state *state, const char *username, const char *groupname,
							  int priority, bool save);
int zirozu_groups__remove_client(struct zirozu_plugin_state *state, const char *username, const char *groupname,
								 bool save);

/* Queue the holders of a role: its clients, then per group a no-username kick for the anonymous group
 * and the group's members. */
void zirozu_roles__kick_holders(struct zirozu_plugin_state *state, struct zirozu_role_entry *role);

/* ---- kick queue (kicklist.cpp) ------------------------------------------------------------------- */

int zirozu_kicklist__add(struct zirozu_plugin_state *state, const char *username);
void zirozu_kicklist__kick(struct zirozu_plugin_state *state);
void zirozu_kicklist__cleanup(struct zirozu_plugin_state *state);
/* Forgets the kicks queued after `last` (NULL: all of them), for a change that was taken back. */
void zirozu_kicklist__drop_after(struct zirozu_plugin_state *state, struct zirozu_kicklist *last);

/* ---- ACL check and authentication (acl.cpp, auth.cpp) ------------------------------------------- */

int zirozu__acl_check_callback(int event, void *event_data, void *userdata);
int zirozu__basic_auth_callback(int event, void *event_data, void *userdata);

/* ---- configuration (config.cpp, config_init.cpp) ------------------------------------------------ */

/* Loads the file (generating a default one when it does not exist). 0 or an error. */
int zirozu__config_load(struct zirozu_plugin_state *state);
/* Loads a parsed document (default access and the three sections). 0 or 1. */
int zirozu__config_from_json(struct zirozu_plugin_state *state, cJSON *tree);
/* The whole configuration as a document; NULL on failure. */
cJSON *zirozu__config_to_json(struct zirozu_plugin_state *state);
/* Writes the file. On failure save_error says why and the command's dispatcher undoes the change. */
void zirozu__config_batch_save(struct zirozu_plugin_state *state);
/* Keeps the current configuration as the one to return to. 0 or CORV_ERR_NOMEM. */
int zirozu__config_remember(struct zirozu_plugin_state *state);
/* Returns memory to the configuration last remembered. 0 or an error (memory then unchanged). */
int zirozu__config_restore(struct zirozu_plugin_state *state);
int zirozu__config_init(struct zirozu_plugin_state *state);

/* ---- commands ------------------------------------------------------------------------------------- */

/* Runs one command of a request; the control framing's handler. */
int zirozu__handle_command(control_command *cmd, void *userdata);
/* The endpoint's CORV_EVENT_CONTROL callback: the framing; the kicks it queues wait for the tick. */
int zirozu__control_callback(int event, void *event_data, void *userdata);
/* CORV_EVENT_TICK: carries out queued kicks once the reply that queued them has gone out. */
int zirozu__tick_callback(int event, void *event_data, void *userdata);

int zirozu_clients__process_create(struct zirozu_plugin_state *state, control_command *cmd);
int zirozu_clients__process_delete(struct zirozu_plugin_state *state, control_command *cmd);
int zirozu_clients__process_disable(struct zirozu_plugin_state *state, control_command *cmd);
int zirozu_clients__process_enable(struct zirozu_plugin_state *state, control_command *cmd);
int zirozu_clients__process_set_id(struct zirozu_plugin_state *state, control_command *cmd);
int zirozu_clients__process_set_password(struct zirozu_plugin_state *state, control_command *cmd);
int zirozu_clients__process_modify(struct zirozu_plugin_state *state, control_command *cmd);
int zirozu_clients__process_get(struct zirozu_plugin_state *state, control_command *cmd);
int zirozu_clients__process_list(struct zirozu_plugin_state *state, control_command *cmd);
int zirozu_clients__process_add_role(struct zirozu_plugin_state *state, control_command *cmd);
int zirozu_clients__process_remove_role(struct zirozu_plugin_state *state, control_command *cmd);

int zirozu_groups__process_create(struct zirozu_plugin_state *state, control_command *cmd);
int zirozu_groups__process_delete(struct zirozu_plugin_state *state, control_command *cmd);
int zirozu_groups__process_add_client(struct zirozu_plugin_state *state, control_command *cmd);
int zirozu_groups__process_remove_client(struct zirozu_plugin_state *state, control_command *cmd);
int zirozu_groups__process_add_role(struct zirozu_plugin_state *state, control_command *cmd);
int zirozu_groups__process_remove_role(struct zirozu_plugin_state *state, control_command *cmd);
int zirozu_groups__process_modify(struct zirozu_plugin_state *state, control_command *cmd);
int zirozu_groups__process_list(struct zirozu_plugin_state *state, control_command *cmd);
int zirozu_groups__process_get(struct zirozu_plugin_state *state, control_command *cmd);
int zirozu_groups__process_set_anonymous_group(struct zirozu_plugin_state *state, control_command *cmd);
int zirozu_groups__process_get_anonymous_group(struct zirozu_plugin_state *state, control_command *cmd);

int zirozu_roles__process_create(struct zirozu_plugin_state *state, control_command *cmd);
int zirozu_roles__process_delete(struct zirozu_plugin_state *state, control_command *cmd);
int zirozu_roles__process_add_acl(struct zirozu_plugin_state *state, control_command *cmd);
int zirozu_roles__process_remove_acl(struct zirozu_plugin_state *state, control_command *cmd);
int zirozu_roles__process_modify(struct zirozu_plugin_state *state, control_command *cmd);
int zirozu_roles__process_get(struct zirozu_plugin_state *state, control_command *cmd);
int zirozu_roles__process_list(struct zirozu_plugin_state *state, control_command *cmd);

int zirozu__process_set_default_acl_access(struct zirozu_plugin_state *state, control_command *cmd);
int zirozu__process_get_default_acl_access(struct zirozu_plugin_state *state, control_command *cmd);
int zirozu_details__process_get(struct zirozu_plugin_state *state, control_command *cmd);

/* Plugin state life cycle (plugin.cpp); the unit tests use these without a broker. */
struct zirozu_plugin_state *zirozu__state_new(const char *config_file, const char *password_init_file);
void zirozu__state_free(struct zirozu_plugin_state *state);

#endif
