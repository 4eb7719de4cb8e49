/* Roles: the six prioritised ACL tables, their configuration-file form and the role commands. */
#include <strings.h>

#include <cstring>

#include "zirozu.h"

namespace {

// Indexed by enum zirozu_acl_kind, so the order must follow the enum. Names are matched in any
// letter case on input, but replies and the saved file use this spelling.
const char *const acl_kind_names[ZIROZU_ACL_KIND_COUNT] = {
	"publishClientSend",  "publishClientReceive", "subscribeLiteral",
	"subscribePattern",	  "unsubscribeLiteral",	  "unsubscribePattern",
};

/* > 0 when a goes after b: descending priority, equal ones keep their insertion order. */
int acl_cmp(zirozu_acl *a, zirozu_acl *b)
{
	// With priorities 5 and 1 in a table, a new ACL of priority 5 lands between them: after the
	// equal one, before the lower one.
	if(a->priority == b->priority) {
		return 0;
	}
	return a->priority < b->priority ? 1 : -1;
}

// The topic text is the hash key of the entry, so the entry is unlinked before the text is freed.
// acl must be in *table.
void acl_free(zirozu_acl **table, zirozu_acl *acl)
{
	HASH_DELETE(hh, *table, acl);
	corvelane_free(acl->topic);
	corvelane_free(acl);
}

// Frees the role but neither unlinks it from state->roles nor frees its client and group lists. It
// therefore suits a role that was never added to the table; one that was added goes through
// zirozu_role__free, which does those steps first.
void role_free_contents(zirozu_role_entry *role)
{
	for(auto &table : role->acls) {
		zirozu_acl__table_free(&table);
	}
	corvelane_free(role->text_name);
	corvelane_free(role->text_description);
	corvelane_free(role->rolename);
	corvelane_free(role);
}

/* A new unattached role; NULL on memory failure. */
zirozu_role_entry *role_new(const char *rolename)
{
	// The zeroed memory matters: uthash needs a null head for an empty table, and this sets the
	// six ACL tables and both holder lists that way.
	auto *role = static_cast<zirozu_role_entry *>(corvelane_calloc(1, sizeof(zirozu_role_entry)));
	if(!role) {
		return nullptr;
	}
	role->rolename = corvelane_strdup(rolename);
	if(!role->rolename) {
		corvelane_free(role);
		return nullptr;
	}
	role->allow_wildcard_subs = true;
	return role;
}

void log_acl_change(control_command *cmd, const char *what, const char *rolename, const char *acltype,
					const char *topic)
{
	corvelane_log_printf(CORV_LOG_INFO, "zirozu: %s/%s | %s | rolename=%s | acltype=%s | topic=%s",
						 zirozu_cmd_id(cmd), zirozu_cmd_user(cmd), what, rolename, acltype, topic);
}

/* rolename, acltype and topic of addRoleACL/removeRoleACL, with their checks in order. */
bool acl_command_args(zirozu_plugin_state *state, control_command *cmd, zirozu_role_entry **role,
					  const char **acltype, enum zirozu_acl_kind *kind, const char **topic, int *rc)
{
	// Returns true only with all four outputs set. On false the handler must stop and return *rc.
	// Several refusals set *rc to CORV_ERR_SUCCESS, because the reply already carries the error
	// text; callers must therefore test the bool and not the code.
	const char *rolename;
	if(!zirozu_command_rolename(cmd, &rolename, rc)) {
		return false;
	}
	*role = zirozu_roles__find(state, rolename);
	if(!*role) {
		corvelane_control_command_reply(cmd, "Role not found");
		*rc = CORV_ERR_SUCCESS;
		return false;
	}
	*acltype = zirozu_json_string(cmd->j_command, "acltype");
	if(!*acltype) {
		corvelane_control_command_reply(cmd, "Invalid/missing acltype");
		*rc = CORV_ERR_SUCCESS;
		return false;
	}
	bool found;
	*kind = zirozu_acl_kind_from_name(*acltype, &found);
	// An unknown name still yields a valid kind, so without this test a mistyped acltype would
	// edit the publishClientSend table.
	if(!found) {
		corvelane_control_command_reply(cmd, "Unknown acltype");
		*rc = CORV_ERR_SUCCESS;
		return false;
	}
	*topic = zirozu_json_string(cmd->j_command, "topic");
	if(!*topic) {
		corvelane_control_command_reply(cmd, "Invalid/missing topic");
		*rc = CORV_ERR_SUCCESS;
		return false;
	}
	if(!zirozu_utf8_ok(*topic)) {
		corvelane_control_command_reply(cmd, "Topic not valid UTF-8");
		*rc = CORV_ERR_INVAL;
		return false;
	}
	if(corvelane_sub_topic_check(*topic) != CORV_ERR_SUCCESS) {
		corvelane_control_command_reply(cmd, "Invalid ACL topic");
		*rc = CORV_ERR_INVAL;
		return false;
	}
	return true;
}

/* Detaches the role from all its holders (both sides). */
void role_detach_all(zirozu_plugin_state *state, zirozu_role_entry *role)
{
	(void)state;
	// Removing the role from a client also frees c, the entry being visited. HASH_ITER fetches the
	// next entry beforehand, which a plain loop over hh.next would not do. The group loop below
	// depends on the same thing.
	zirozu_clientlist *c, *ctmp;
	HASH_ITER(hh, role->clientlist, c, ctmp)
	{
		zirozu_rolelist__client_remove(c->client, role);
	}
	zirozu_grouplist *g, *gtmp;
	HASH_ITER(hh, role->grouplist, g, gtmp)
	{
		zirozu_rolelist__group_remove(g->group, role);
	}
}

} // namespace

/* ---- ACL tables ----------------------------------------------------------------------------------- */

enum zirozu_acl_kind zirozu_acl_kind_from_name(const char *acltype, bool *found)
{
	*found = false;
	if(acltype) {
		for(int i = 0; i < ZIROZU_ACL_KIND_COUNT; i++) {
			if(!strcasecmp(acltype, acl_kind_names[i])) {
				*found = true;
				return static_cast<enum zirozu_acl_kind>(i);
			}
		}
	}
	// Only a filler for the not-found case, a null acltype included; callers have to look at
	// *found before using it.
	return ZIROZU_ACL_PUBLISH_CLIENT_SEND;
}

const char *zirozu_acl_kind_name(enum zirozu_acl_kind kind)
{
	// The range is tested before indexing, so a value outside the table gives an empty string.
	return kind >= 0 && kind < ZIROZU_ACL_KIND_COUNT ? acl_kind_names[kind] : "";
}

// A topic occurs once per table, compared as exact text, though the same topic may stand in the
// tables of other kinds. An existing ACL is not updated: adding "a/b" with priority 9 over one
// with priority 5 returns CORV_ERR_ALREADY_EXISTS and leaves 5 in place. The topic is copied, so
// the caller's text may go away afterwards.
int zirozu_acl__add(zirozu_acl **table, const char *topic, int priority, bool allow)
{
	zirozu_acl *acl = nullptr;
	HASH_FIND(hh, *table, topic, strlen(topic), acl);
	if(acl) {
		return CORV_ERR_ALREADY_EXISTS;
	}
	acl = static_cast<zirozu_acl *>(corvelane_calloc(1, sizeof(zirozu_acl)));
	if(!acl) {
		return CORV_ERR_NOMEM;
	}
	acl->topic = corvelane_strdup(topic);
	if(!acl->topic) {
		corvelane_free(acl);
		return CORV_ERR_NOMEM;
	}
	acl->priority = priority;
	acl->allow = allow;
	HASH_ADD_KEYPTR_INORDER(hh, *table, acl->topic, strlen(acl->topic), acl, acl_cmp);
	return CORV_ERR_SUCCESS;
}

// Deleting the last entry makes uthash reset the head, so *table is null afterwards and can be
// filled again.
void zirozu_acl__table_free(zirozu_acl **table)
{
	zirozu_acl *acl, *tmp;
	HASH_ITER(hh, *table, acl, tmp)
	{
		acl_free(table, acl);
	}
}

// Adds to whatever the tables already hold. On CORV_ERR_NOMEM the ACLs added so far remain in
// them, and the caller must free the tables.
int zirozu_acls__load(const cJSON *j_acls, zirozu_acl *tables[ZIROZU_ACL_KIND_COUNT])
{
	const cJSON *j_acl;
	cJSON_ArrayForEach(j_acl, j_acls)
	{
		bool found;
		enum zirozu_acl_kind kind = zirozu_acl_kind_from_name(zirozu_json_string(j_acl, "acltype"), &found);
		const char *topic = zirozu_json_string(j_acl, "topic");
		// Entries with an unknown type or without a topic are passed over, and the rest still
		// load. Of two entries with the same type and topic the first one stays, since only a
		// memory failure from zirozu_acl__add ends the loop.
		if(!found || !topic || !topic[0]) {
			continue;
		}
		int priority = zirozu_clamp_priority(zirozu_json_int(j_acl, "priority", 0));
		// An entry that does not say "allow" denies.
		bool allow = zirozu_json_bool(j_acl, "allow", false);
		if(zirozu_acl__add(&tables[kind], topic, priority, allow) == CORV_ERR_NOMEM) {
			return CORV_ERR_NOMEM;
		}
	}
	return CORV_ERR_SUCCESS;
}

// Returns a new tree owned by the caller, or null on memory failure. It serves the saved file as
// well as the getRole and listRoles replies, so a change of members here shows in all of them.
cJSON *zirozu_role__to_json(const zirozu_role_entry *role)
{
	cJSON *j_role = cJSON_CreateObject();
	if(!j_role) {
		return nullptr;
	}
	cJSON *j_acls = nullptr;
	// The chain stops at the first failure, and j_acls is assigned last, so past this block it is
	// set. Texts the role does not have are left out, not written as empty.
	if(!cJSON_AddStringToObject(j_role, "rolename", role->rolename)
	   || (role->text_name && !cJSON_AddStringToObject(j_role, "textname", role->text_name))
	   || (role->text_description && !cJSON_AddStringToObject(j_role, "textdescription", role->text_description))
	   || !cJSON_AddBoolToObject(j_role, "allowwildcardsubs", role->allow_wildcard_subs)
	   || !(j_acls = cJSON_AddArrayToObject(j_role, "acls"))) {
		cJSON_Delete(j_role);
		return nullptr;
	}
	// Writes one kind after another, each in table order. Equal priorities keep insertion order
	// when loaded, so a saved role comes back with its ACLs in the same order.
	for(int kind = 0; kind < ZIROZU_ACL_KIND_COUNT; kind++) {
		for(zirozu_acl *acl = role->acls[kind]; acl; acl = static_cast<zirozu_acl *>(acl->hh.next)) {
			cJSON *j_acl = cJSON_CreateObject();
			if(!j_acl) {
				cJSON_Delete(j_role);
				return nullptr;
			}
			cJSON_AddItemToArray(j_acls, j_acl);
			if(!cJSON_AddStringToObject(j_acl, "acltype", acl_kind_names[kind])
			   || !cJSON_AddStringToObject(j_acl, "topic", acl->topic)
			   || !cJSON_AddNumberToObject(j_acl, "priority", acl->priority)
			   || !cJSON_AddBoolToObject(j_acl, "allow", acl->allow)) {
				cJSON_Delete(j_role);
				return nullptr;
			}
		}
	}
	return j_role;
}

/* ---- records -------------------------------------------------------------------------------------- */

int zirozu_role_cmp(zirozu_role_entry *a, zirozu_role_entry *b)
{
	// Used both for the sort after loading and for the ordered insert in createRole; the two must
	// agree, as the insert relies on a table that is already sorted.
	return strcmp(a->rolename, b->rolename);
}

// Accepts null, so a missing JSON member can be passed straight in and counts as not found. Role
// names are matched exactly, letter case included, unlike ACL type names.
zirozu_role_entry *zirozu_roles__find(zirozu_plugin_state *state, const char *rolename)
{
	if(!rolename) {
		return nullptr;
	}
	zirozu_role_entry *role = nullptr;
	HASH_FIND(hh, state->roles, rolename, strlen(rolename), role);
	return role;
}

void zirozu_role__free(zirozu_plugin_state *state, zirozu_role_entry *role)
{
	/* Holders are normally detached already (delete command, cleanup order); doing it here too means
	 * no list can ever point at a freed role. */
	role_detach_all(state, role);
	zirozu_clientlist__cleanup(&role->clientlist);
	zirozu_grouplist__cleanup(&role->grouplist);
	// The role must be in state->roles at this point. It has to leave the table before its
	// contents go, because the key is its own rolename.
	HASH_DELETE(hh, state->roles, role);
	role_free_contents(role);
}

void zirozu_roles__cleanup(zirozu_plugin_state *state)
{
	zirozu_role_entry *role, *tmp;
	HASH_ITER(hh, state->roles, role, tmp)
	{
		zirozu_role__free(state, role);
	}
}

// Only queues usernames; the connections are closed later from the tick callback. It reads the
// role's holder lists, so it has to run before the role is detached.
void zirozu_roles__kick_holders(zirozu_plugin_state *state, zirozu_role_entry *role)
{
	zirozu_clientlist__kick_all(state, role->clientlist);
	for(zirozu_grouplist *g = role->grouplist; g; g = static_cast<zirozu_grouplist *>(g->hh.next)) {
		// Connections without a username use the anonymous group but have no client entry to walk.
		// The null username is stored as an empty one, which stands for all of them.
		if(g->group == state->anonymous_group) {
			zirozu_kicklist__add(state, nullptr);
		}
		zirozu_clientlist__kick_all(state, g->group->clientlist);
	}
}

int zirozu_roles__config_load(zirozu_plugin_state *state, cJSON *tree)
{
	cJSON *j_roles = cJSON_GetObjectItem(tree, "roles");
	if(!j_roles) {
		return CORV_ERR_SUCCESS;
	}
	if(!cJSON_IsArray(j_roles)) {
		return CORV_ERR_NOMEM;
	}
	cJSON *j_role;
	cJSON_ArrayForEach(j_role, j_roles)
	{
		const char *rolename = zirozu_json_string(j_role, "rolename");
		// Nameless entries are skipped, and of two roles with the same name the first in the file
		// wins.
		if(!rolename || !rolename[0] || zirozu_roles__find(state, rolename)) {
			continue;
		}
		zirozu_role_entry *role = role_new(rolename);
		if(!role) {
			return CORV_ERR_NOMEM;
		}
		const char *text_name = zirozu_json_string(j_role, "textname");
		const char *text_description = zirozu_json_string(j_role, "textdescription");
		if(!zirozu_replace_text(&role->text_name, text_name)
		   || !zirozu_replace_text(&role->text_description, text_description)) {
			role_free_contents(role);
			continue;
		}
		role->allow_wildcard_subs = zirozu_json_bool(j_role, "allowwildcardsubs", true);
		const cJSON *j_acls = cJSON_GetObjectItem(j_role, "acls");
		// The role is not in state->roles yet, so freeing its contents is enough, partly filled
		// ACL tables included.
		if(cJSON_IsArray(j_acls) && zirozu_acls__load(j_acls, role->acls) != CORV_ERR_SUCCESS) {
			role_free_contents(role);
			return CORV_ERR_NOMEM;
		}
		// The key must be the role's own copy of the name: the table keeps the pointer, and the
		// JSON text does not live as long as the role.
		HASH_ADD_KEYPTR(hh, state->roles, role->rolename, strlen(role->rolename), role);
	}
	// The loop appends in file order and this one sort orders the result, which saves a search for
	// the right place on each insert.
	HASH_SORT(state->roles, zirozu_role_cmp);
	return CORV_ERR_SUCCESS;
}

// The array is attached to the tree before it is filled, so after a failure the partial result
// belongs to the tree and is released with it.
int zirozu_roles__config_save(zirozu_plugin_state *state, cJSON *tree)
{
	cJSON *j_roles = cJSON_AddArrayToObject(tree, "roles");
	if(!j_roles) {
		return CORV_ERR_NOMEM;
	}
	for(zirozu_role_entry *role = state->roles; role; role = static_cast<zirozu_role_entry *>(role->hh.next)) {
		cJSON *j_role = zirozu_role__to_json(role);
		if(!j_role) {
			return CORV_ERR_NOMEM;
		}
		cJSON_AddItemToArray(j_roles, j_role);
	}
	return CORV_ERR_SUCCESS;
}

/* ---- commands ------------------------------------------------------------------------------------- */

int zirozu_roles__process_create(zirozu_plugin_state *state, control_command *cmd)
{
	const cJSON *j = cmd->j_command;
	const char *rolename, *text_name, *text_description;
	int rc = CORV_ERR_SUCCESS;
	if(!zirozu_command_new_name(cmd, ZIROZU_ROLENAME, &rolename, &rc)
	   || !zirozu_command_optional_string(cmd, "textname", "Invalid/missing textname", &text_name, &rc)
	   || !zirozu_command_optional_string(cmd, "textdescription", "Invalid/missing textdescription",
										  &text_description, &rc)) {
		return rc;
	}
	const cJSON *item = cJSON_GetObjectItem(j, "allowwildcardsubs");
	if(item && !cJSON_IsBool(item)) {
		corvelane_control_command_reply(cmd, "Invalid allowwildcardsubs");
		return CORV_ERR_INVAL;
	}
	// An existing role is left untouched. The reply carries the error, while the return code stays
	// CORV_ERR_SUCCESS.
	if(zirozu_roles__find(state, rolename)) {
		corvelane_control_command_reply(cmd, "Role already exists");
		return CORV_ERR_SUCCESS;
	}
	zirozu_role_entry *role = role_new(rolename);
	// If role_new failed, the chain stops before role is dereferenced; the test inside tells that
	// case from a failed text copy.
	if(!role || !zirozu_replace_text(&role->text_name, text_name)
	   || !zirozu_replace_text(&role->text_description, text_description)) {
		if(role) {
			role_free_contents(role);
		}
		corvelane_control_command_reply(cmd, "Internal error");
		return CORV_ERR_NOMEM;
	}
	role->allow_wildcard_subs = item ? cJSON_IsTrue(item) : true;
	const cJSON *j_acls = cJSON_GetObjectItem(j, "acls");
	if(cJSON_IsArray(j_acls) && zirozu_acls__load(j_acls, role->acls) != CORV_ERR_SUCCESS) {
		role_free_contents(role);
		corvelane_control_command_reply(cmd, "Internal error");
		return CORV_ERR_NOMEM;
	}
	// Done last, after everything that can fail, so a half-built role is never visible in the
	// table. The new role has no holders yet, hence nobody is kicked.
	HASH_ADD_KEYPTR_INORDER(hh, state->roles, role->rolename, strlen(role->rolename), role, zirozu_role_cmp);
	// A failed save is not reported from here. zirozu__handle_command looks at save_error once the
	// handler has returned and adds the error to the last response, so the success reply below
	// must still be sent.
	zirozu__config_batch_save(state);
	corvelane_control_command_reply(cmd, nullptr);
	corvelane_log_printf(CORV_LOG_INFO, "zirozu: %s/%s | createRole | rolename=%s", zirozu_cmd_id(cmd),
						 zirozu_cmd_user(cmd), rolename);
	return CORV_ERR_SUCCESS;
}

int zirozu_roles__process_delete(zirozu_plugin_state *state, control_command *cmd)
{
	const char *rolename;
	int rc = CORV_ERR_SUCCESS;
	if(!zirozu_command_rolename(cmd, &rolename, &rc)) {
		return rc;
	}
	zirozu_role_entry *role = zirozu_roles__find(state, rolename);
	if(!role) {
		corvelane_control_command_reply(cmd, "Role not found");
		return CORV_ERR_SUCCESS;
	}
	corvelane_log_printf(CORV_LOG_INFO, "zirozu: %s/%s | deleteRole | rolename=%s", zirozu_cmd_id(cmd),
						 zirozu_cmd_user(cmd), rolename);
	// Must precede the detach, which empties the lists this call walks.
	zirozu_roles__kick_holders(state, role);
	role_detach_all(state, role);
	zirozu_role__free(state, role);
	zirozu__config_batch_save(state);
	corvelane_control_command_reply(cmd, nullptr);
	return CORV_ERR_SUCCESS;
}

int zirozu_roles__process_add_acl(zirozu_plugin_state *state, control_command *cmd)
{
	zirozu_role_entry *role;
	const char *acltype, *topic;
	enum zirozu_acl_kind kind;
	int rc = CORV_ERR_SUCCESS;
	if(!acl_command_args(state, cmd, &role, &acltype, &kind, &topic, &rc)) {
		return rc;
	}
	// A request without "priority" and "allow" gives priority 0 and a denying ACL.
	int priority = zirozu_clamp_priority(zirozu_json_int(cmd->j_command, "priority", 0));
	bool allow = zirozu_json_bool(cmd->j_command, "allow", false);
	rc = zirozu_acl__add(&role->acls[kind], topic, priority, allow);
	// To change an existing ACL, a client removes it and adds it again, or replaces the whole set
	// with modifyRole.
	if(rc == CORV_ERR_ALREADY_EXISTS) {
		corvelane_control_command_reply(cmd, "ACL with this topic already exists");
		return CORV_ERR_SUCCESS;
	} else if(rc) {
		corvelane_control_command_reply(cmd, "Internal error");
		return CORV_ERR_SUCCESS;
	}
	zirozu__config_batch_save(state);
	corvelane_control_command_reply(cmd, nullptr);
	// These entries come after the queue position noted by zirozu__handle_command, so if the save
	// failed and the change is undone, they are dropped again.
	zirozu_roles__kick_holders(state, role);
	corvelane_log_printf(CORV_LOG_INFO,
						 "zirozu: %s/%s | addRoleACL | rolename=%s | acltype=%s | topic=%s | priority=%d | allow=%s",
						 zirozu_cmd_id(cmd), zirozu_cmd_user(cmd), role->rolename, acltype, topic, priority,
						 allow ? "true" : "false");
	return CORV_ERR_SUCCESS;
}

int zirozu_roles__process_remove_acl(zirozu_plugin_state *state, control_command *cmd)
{
	zirozu_role_entry *role;
	const char *acltype, *topic;
	enum zirozu_acl_kind kind;
	int rc = CORV_ERR_SUCCESS;
	if(!acl_command_args(state, cmd, &role, &acltype, &kind, &topic, &rc)) {
		return rc;
	}
	zirozu_acl *acl = nullptr;
	// The topic is compared as plain text, so a wildcard in it removes only the ACL written with
	// that same wildcard, not the topics it would match.
	HASH_FIND(hh, role->acls[kind], topic, strlen(topic), acl);
	if(!acl) {
		corvelane_control_command_reply(cmd, "ACL not found");
		return CORV_ERR_SUCCESS;
	}
	acl_free(&role->acls[kind], acl);
	zirozu__config_batch_save(state);
	corvelane_control_command_reply(cmd, nullptr);
	zirozu_roles__kick_holders(state, role);
	// The ACL is already freed here, so the topic logged is the one from the command.
	log_acl_change(cmd, "removeRoleACL", role->rolename, acltype, topic);
	return CORV_ERR_SUCCESS;
}

// Members absent from the command leave the role as it is. "acls" is no merge: when present as an
// array it replaces all six tables, so an empty array clears every ACL of the role.
int zirozu_roles__process_modify(zirozu_plugin_state *state, control_command *cmd)
{
	const cJSON *j = cmd->j_command;
	const char *rolename;
	int rc = CORV_ERR_SUCCESS;
	if(!zirozu_command_rolename(cmd, &rolename, &rc)) {
		return rc;
	}
	zirozu_role_entry *role = zirozu_roles__find(state, rolename);
	if(!role) {
		corvelane_control_command_reply(cmd, "Role does not exist");
		return CORV_ERR_INVAL;
	}
	const char *text_name = zirozu_json_string(j, "textname");
	if(text_name && !zirozu_replace_text(&role->text_name, text_name)) {
		corvelane_control_command_reply(cmd, "Internal error");
		return CORV_ERR_NOMEM;
	}
	const char *text_description = zirozu_json_string(j, "textdescription");
	if(text_description && !zirozu_replace_text(&role->text_description, text_description)) {
		corvelane_control_command_reply(cmd, "Internal error");
		return CORV_ERR_NOMEM;
	}
	// Set only when rights may have changed; new texts alone disconnect nobody.
	bool do_kick = false;
	const cJSON *j_wild = cJSON_GetObjectItem(j, "allowwildcardsubs");
	// With true stored, sending true changes nothing and kicks nobody, while sending false stores
	// it and kicks the holders. A value that is not a boolean is ignored.
	if(cJSON_IsBool(j_wild) && cJSON_IsTrue(j_wild) != role->allow_wildcard_subs) {
		role->allow_wildcard_subs = cJSON_IsTrue(j_wild);
		do_kick = true;
	}
	const cJSON *j_acls = cJSON_GetObjectItem(j, "acls");
	if(cJSON_IsArray(j_acls)) {
		// The new ACLs are built aside, so running out of memory leaves the role's present tables
		// whole. The null initialisers are required, as zirozu_acls__load adds to existing tables.
		zirozu_acl *tables[ZIROZU_ACL_KIND_COUNT] = {};
		if(zirozu_acls__load(j_acls, tables) != CORV_ERR_SUCCESS) {
			for(auto &table : tables) {
				zirozu_acl__table_free(&table);
			}
			corvelane_control_command_reply(cmd, "Internal error");
			return CORV_ERR_NOMEM;
		}
		for(int kind = 0; kind < ZIROZU_ACL_KIND_COUNT; kind++) {
			zirozu_acl__table_free(&role->acls[kind]);
			// Ownership moves to the role with the head pointer, so the local tables must not be
			// freed after this loop.
			role->acls[kind] = tables[kind];
		}
		// The old and new sets are not compared, so sending identical ACLs also makes the holders
		// reconnect.
		do_kick = true;
	}
	if(do_kick) {
		zirozu_roles__kick_holders(state, role);
	}
	zirozu__config_batch_save(state);
	corvelane_control_command_reply(cmd, nullptr);
	corvelane_log_printf(CORV_LOG_INFO, "zirozu: %s/%s | modifyRole | rolename=%s", zirozu_cmd_id(cmd),
						 zirozu_cmd_user(cmd), rolename);
	return CORV_ERR_SUCCESS;
}

int zirozu_roles__process_get(zirozu_plugin_state *state, control_command *cmd)
{
	const char *rolename;
	int rc = CORV_ERR_SUCCESS;
	if(!zirozu_command_rolename(cmd, &rolename, &rc)) {
		return rc;
	}
	zirozu_role_entry *role = zirozu_roles__find(state, rolename);
	if(!role) {
		corvelane_control_command_reply(cmd, "Role not found");
		return CORV_ERR_SUCCESS;
	}
	rc = zirozu_reply_record(cmd, "getRole", "role", zirozu_role__to_json(role));
	corvelane_log_printf(CORV_LOG_INFO, "zirozu: %s/%s | getRole | rolename=%s", zirozu_cmd_id(cmd),
						 zirozu_cmd_user(cmd), rolename);
	return rc;
}

// Hands over two ways to render a role, its bare name or the full record that getRole also
// returns. state->roles is kept sorted by name, so walking it needs no further sort.
int zirozu_roles__process_list(zirozu_plugin_state *state, control_command *cmd)
{
	return zirozu_reply_list(
		cmd, "listRoles", "roles", state->roles, [](const zirozu_role_entry *role) { return role->rolename; },
		zirozu_role__to_json);
}
