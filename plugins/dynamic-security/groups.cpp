/* Groups: client membership, the anonymous group, the configuration-file form and the group commands. */
#include <cstring>

#include "zirozu.h"

namespace {

// Manages group records and the links that tie them to clients and roles. A membership is held
// twice, in the group's clientlist and in the client's grouplist, and the functions here change
// both sides together. Commands check their input, change the state, queue a configuration save,
// reply and queue kicks for the clients concerned. Loading and saving translate the same records
// to and from the JSON tree, and state->anonymous_group points into the group table without owning
// the record.
void group_free_contents(zirozu_group_entry *group)
{
	corvelane_free(group->text_name);
	corvelane_free(group->text_description);
	corvelane_free(group->groupname);
	corvelane_free(group);
}

// The record starts zeroed, so its texts are null and its lists empty. It is not in the table yet:
// the caller either inserts it or releases it with group_free_contents.
zirozu_group_entry *group_new(const char *groupname)
{
	auto *group = static_cast<zirozu_group_entry *>(corvelane_calloc(1, sizeof(zirozu_group_entry)));
	if(!group) {
		return nullptr;
	}
	group->groupname = corvelane_strdup(groupname);
	if(!group->groupname) {
		corvelane_free(group);
		return nullptr;
	}
	return group;
}

/* The group and role of addGroupRole/removeGroupRole: names checked first, then looked up. Replies
 * and returns false on a refusal (*rc CORV_ERR_INVAL) or an unknown one (*rc CORV_ERR_SUCCESS). */
bool group_and_role(zirozu_plugin_state *state, control_command *cmd, zirozu_group_entry **group,
					zirozu_role_entry **role, int *rc)
{
	const char *groupname, *rolename;
	if(!zirozu_command_groupname(cmd, &groupname, rc) || !zirozu_command_rolename(cmd, &rolename, rc)) {
		return false;
	}
	*group = zirozu_groups__find(state, groupname);
	if(!*group) {
		corvelane_control_command_reply(cmd, "Group not found");
		*rc = CORV_ERR_SUCCESS;
		return false;
	}
	*role = zirozu_roles__find(state, rolename);
	if(!*role) {
		corvelane_control_command_reply(cmd, "Role not found");
		*rc = CORV_ERR_SUCCESS;
		return false;
	}
	return true;
}

/* Queues the kicks for everybody whose rights come from this group. */
void kick_group(zirozu_plugin_state *state, zirozu_group_entry *group)
{
	// Anonymous clients have no username to queue, so a null entry stands for them beside the
	// listed members.
	if(group == state->anonymous_group) {
		zirozu_kicklist__add(state, nullptr);
	}
	zirozu_clientlist__kick_all(state, group->clientlist);
}

// Empties the group from both sides. HASH_ITER keeps the next entry in tmp because the current one
// is removed inside the loop.
void remove_all_members(zirozu_group_entry *group)
{
	zirozu_clientlist *c, *tmp;
	HASH_ITER(hh, group->clientlist, c, tmp)
	{
		// The client's own list goes first, while c can still be read to reach the client; c must
		// not be used after the second call.
		zirozu_grouplist__remove(&c->client->grouplist, group);
		zirozu_clientlist__remove(&group->clientlist, c->client);
	}
}

void detach_all_roles(zirozu_group_entry *group)
{
	zirozu_rolelist *r, *tmp;
	// Each call takes the current entry out of the list being walked, so the next one has to be
	// remembered in tmp.
	HASH_ITER(hh, group->rolelist, r, tmp)
	{
		zirozu_rolelist__group_remove(group, r->role);
	}
}

// Gives the group its own entries for the roles in list. The list itself is left as it was, so the
// caller still has to clean it up.
void attach_roles(zirozu_group_entry *group, zirozu_rolelist *list)
{
	for(zirozu_rolelist *r = list; r; r = static_cast<zirozu_rolelist *>(r->hh.next)) {
		zirozu_rolelist__group_add(group, r->role, r->priority);
	}
}

/* The group record of getGroup and verbose listGroups; NULL on memory failure. */
cJSON *group_to_json(const zirozu_group_entry *group)
{
	cJSON *j_group = cJSON_CreateObject();
	if(!j_group) {
		return nullptr;
	}
	cJSON *j_clients = nullptr;
	// Texts that are not set are left out of the record. j_clients is assigned in the last
	// condition, so it is valid only once the whole test has passed.
	if(!cJSON_AddStringToObject(j_group, "groupname", group->groupname)
	   || (group->text_name && !cJSON_AddStringToObject(j_group, "textname", group->text_name))
	   || (group->text_description && !cJSON_AddStringToObject(j_group, "textdescription", group->text_description))
	   || !(j_clients = cJSON_AddArrayToObject(j_group, "clients"))) {
		cJSON_Delete(j_group);
		return nullptr;
	}
	for(zirozu_clientlist *c = group->clientlist; c; c = static_cast<zirozu_clientlist *>(c->hh.next)) {
		cJSON *j = cJSON_CreateObject();
		if(!j) {
			cJSON_Delete(j_group);
			return nullptr;
		}
		// From here j belongs to the tree, and deleting j_group frees it too.
		cJSON_AddItemToArray(j_clients, j);
		if(!cJSON_AddStringToObject(j, "username", c->client->username)) {
			cJSON_Delete(j_group);
			return nullptr;
		}
	}
	// The roles array stays separate until it is added below, so a failure here has only j_group
	// to free.
	cJSON *j_roles = zirozu_rolelist__all_to_json(group->rolelist);
	if(!j_roles) {
		cJSON_Delete(j_group);
		return nullptr;
	}
	cJSON_AddItemToObject(j_group, "roles", j_roles);
	return j_group;
}

} // namespace

/* ---- records and membership ---------------------------------------------------------------------- */

int zirozu_group_cmp(zirozu_group_entry *a, zirozu_group_entry *b)
{
	// Byte order, so "Zoo" sorts before "apple". Sorted insertion in createGroup and the sort
	// after loading must both use this order.
	return strcmp(a->groupname, b->groupname);
}

// A null name finds nothing, which lets callers pass on the result of a JSON lookup without
// testing it first.
zirozu_group_entry *zirozu_groups__find(zirozu_plugin_state *state, const char *groupname)
{
	if(!groupname) {
		return nullptr;
	}
	zirozu_group_entry *group = nullptr;
	HASH_FIND(hh, state->groups, groupname, strlen(groupname), group);
	return group;
}

// Links client and group on both sides, or on neither if a step fails. A missing client is
// reported before a missing group.
int zirozu_groups__add_client(zirozu_plugin_state *state, const char *username, const char *groupname,
							  int priority, bool save)
{
	zirozu_client_entry *client = zirozu_clients__find(state, username);
	if(!client) {
		return ZIROZU_ERR_NO_CLIENT;
	}
	zirozu_group_entry *group = zirozu_groups__find(state, groupname);
	if(!group) {
		return ZIROZU_ERR_NO_GROUP;
	}
	zirozu_clientlist *member = nullptr;
	HASH_FIND(hh, group->clientlist, client->username, strlen(client->username), member);
	// An existing membership is refused and keeps its priority; to change it, the client has to be
	// removed and added again.
	if(member) {
		return CORV_ERR_ALREADY_EXISTS;
	}
	int rc = zirozu_clientlist__add(&group->clientlist, client, priority);
	if(rc) {
		return rc;
	}
	rc = zirozu_grouplist__add(&client->grouplist, group, priority);
	if(rc) {
		// Takes back the first half, so that the group never lists a client whose own list lacks
		// the group.
		zirozu_clientlist__remove(&group->clientlist, client);
		return rc;
	}
	// Loading and modifyGroup pass false: the first is only reading the configuration, and the
	// second saves once after all its changes.
	if(save) {
		zirozu__config_batch_save(state);
	}
	return CORV_ERR_SUCCESS;
}

int zirozu_groups__remove_client(zirozu_plugin_state *state, const char *username, const char *groupname,
								 bool save)
{
	zirozu_client_entry *client = zirozu_clients__find(state, username);
	if(!client) {
		return ZIROZU_ERR_NO_CLIENT;
	}
	zirozu_group_entry *group = zirozu_groups__find(state, groupname);
	if(!group) {
		return ZIROZU_ERR_NO_GROUP;
	}
	// Neither removal reports a result here, so a known client that is not a member of a known
	// group also ends in success.
	zirozu_clientlist__remove(&group->clientlist, client);
	zirozu_grouplist__remove(&client->grouplist, group);
	if(save) {
		zirozu__config_batch_save(state);
	}
	return CORV_ERR_SUCCESS;
}

// Undoes every link to the group before its memory goes. The clients' lists use group->groupname
// as their key, so they must let go of it before the name is freed. The caller must not use the
// group afterwards.
void zirozu_group__free(zirozu_plugin_state *state, zirozu_group_entry *group)
{
	remove_all_members(group);
	detach_all_roles(group);
	// Without this the state would keep a pointer to freed memory.
	if(state->anonymous_group == group) {
		state->anonymous_group = nullptr;
	}
	// The table's key is the group's own name as well, so the record leaves the table before its
	// contents are freed.
	HASH_DELETE(hh, state->groups, group);
	group_free_contents(group);
}

// Clients still listed in a group must be alive at this point, because freeing the group reaches
// into their group lists.
void zirozu_groups__cleanup(zirozu_plugin_state *state)
{
	zirozu_group_entry *group, *tmp;
	HASH_ITER(hh, state->groups, group, tmp)
	{
		zirozu_group__free(state, group);
	}
	state->anonymous_group = nullptr;
}

// Roles and clients have to be loaded before groups, since references are looked up by name and
// unknown ones are dropped. A tree without "groups" is accepted and changes nothing.
int zirozu_groups__config_load(zirozu_plugin_state *state, cJSON *tree)
{
	cJSON *j_groups = cJSON_GetObjectItem(tree, "groups");
	if(!j_groups) {
		return CORV_ERR_SUCCESS;
	}
	if(!cJSON_IsArray(j_groups)) {
		return CORV_ERR_NOMEM;
	}
	cJSON *j_group;
	cJSON_ArrayForEach(j_group, j_groups)
	{
		const char *groupname = zirozu_json_string(j_group, "groupname");
		// The first record of a name wins; a later duplicate is skipped whole, with its roles and
		// clients.
		if(!groupname || !groupname[0] || zirozu_groups__find(state, groupname)) {
			continue;
		}
		zirozu_group_entry *group = group_new(groupname);
		if(!group) {
			return CORV_ERR_NOMEM;
		}
		if(!zirozu_replace_text(&group->text_name, zirozu_json_string(j_group, "textname"))
		   || !zirozu_replace_text(&group->text_description, zirozu_json_string(j_group, "textdescription"))) {
			// The group is not in the table and has no links yet, so freeing its contents is
			// enough.
			group_free_contents(group);
			continue;
		}
		// Must come before the clients are read, because zirozu_groups__add_client finds the group
		// by name in this table.
		HASH_ADD_KEYPTR(hh, state->groups, group->groupname, strlen(group->groupname), group);

		const cJSON *j_roles = cJSON_GetObjectItem(j_group, "roles");
		const cJSON *j_ref;
		if(cJSON_IsArray(j_roles)) {
			cJSON_ArrayForEach(j_ref, j_roles)
			{
				zirozu_role_entry *role = zirozu_roles__find(state, zirozu_json_string(j_ref, "rolename"));
				if(role) {
					// A missing priority becomes ZIROZU_NO_PRIORITY, and the result is then
					// clamped like one from a command.
					int priority = zirozu_clamp_priority(zirozu_json_int(j_ref, "priority", ZIROZU_NO_PRIORITY));
					zirozu_rolelist__group_add(group, role, priority);
				}
			}
		}
		const cJSON *j_clients = cJSON_GetObjectItem(j_group, "clients");
		if(cJSON_IsArray(j_clients)) {
			cJSON_ArrayForEach(j_ref, j_clients)
			{
				const char *username = zirozu_json_string(j_ref, "username");
				if(username) {
					int priority = zirozu_clamp_priority(zirozu_json_int(j_ref, "priority", ZIROZU_NO_PRIORITY));
					zirozu_groups__add_client(state, username, group->groupname, priority, false);
				}
			}
		}
	}
	// Loading appends in file order and sorts once. Later sorted insertions by createGroup rely on
	// the table being in order already.
	HASH_SORT(state->groups, zirozu_group_cmp);

	// A missing or unknown name leaves no anonymous group. The lookup has to wait until the groups
	// are in the table.
	state->anonymous_group = zirozu_groups__find(state, zirozu_json_string(tree, "anonymousGroup"));
	return CORV_ERR_SUCCESS;
}

// Fills a tree that belongs to the caller. On failure the parts already added stay in it, and the
// caller has to discard the tree.
int zirozu_groups__config_save(zirozu_plugin_state *state, cJSON *tree)
{
	cJSON *j_groups = cJSON_AddArrayToObject(tree, "groups");
	if(!j_groups) {
		return CORV_ERR_NOMEM;
	}
	for(zirozu_group_entry *group = state->groups; group; group = static_cast<zirozu_group_entry *>(group->hh.next)) {
		cJSON *j_group = cJSON_CreateObject();
		if(!j_group) {
			return CORV_ERR_NOMEM;
		}
		// Added to the tree at once, so the early returns below need not free j_group.
		cJSON_AddItemToArray(j_groups, j_group);
		if(!cJSON_AddStringToObject(j_group, "groupname", group->groupname)
		   || (group->text_name && !cJSON_AddStringToObject(j_group, "textname", group->text_name))
		   || (group->text_description
			   && !cJSON_AddStringToObject(j_group, "textdescription", group->text_description))) {
			return CORV_ERR_NOMEM;
		}
		cJSON *j_roles = zirozu_rolelist__all_to_json(group->rolelist);
		if(!j_roles) {
			return CORV_ERR_NOMEM;
		}
		cJSON_AddItemToObject(j_group, "roles", j_roles);
		cJSON *j_clients = zirozu_clientlist__all_to_json(group->clientlist);
		if(!j_clients) {
			return CORV_ERR_NOMEM;
		}
		cJSON_AddItemToObject(j_group, "clients", j_clients);
	}
	// The key is written only when a group is set; loading reads its absence as none.
	if(state->anonymous_group && !cJSON_AddStringToObject(tree, "anonymousGroup", state->anonymous_group->groupname)) {
		return CORV_ERR_NOMEM;
	}
	return CORV_ERR_SUCCESS;
}

/* ---- commands ------------------------------------------------------------------------------------- */

int zirozu_groups__process_create(zirozu_plugin_state *state, control_command *cmd)
{
	const char *groupname, *text_name, *text_description;
	int rc = CORV_ERR_SUCCESS;
	// The checks stop at the first failure, and rc then carries the code of that check.
	if(!zirozu_command_new_name(cmd, ZIROZU_GROUPNAME, &groupname, &rc)
	   || !zirozu_command_optional_string(cmd, "textname", "Invalid/missing textname", &text_name, &rc)
	   || !zirozu_command_optional_string(cmd, "textdescription", "Invalid/missing textdescription",
										  &text_description, &rc)) {
		return rc;
	}
	if(zirozu_groups__find(state, groupname)) {
		corvelane_control_command_reply(cmd, "Group already exists");
		return CORV_ERR_SUCCESS;
	}
	// Until it is inserted below, nothing else points to the new group, so each failure can free
	// it directly and leave the table unchanged.
	zirozu_group_entry *group = group_new(groupname);
	if(!group || !zirozu_replace_text(&group->text_name, text_name)
	   || !zirozu_replace_text(&group->text_description, text_description)) {
		if(group) {
			group_free_contents(group);
		}
		corvelane_control_command_reply(cmd, "Internal error");
		return CORV_ERR_NOMEM;
	}
	zirozu_rolelist *roles = nullptr;
	// Roles are resolved into a temporary list before the group becomes visible, so a bad role
	// reference creates no group.
	if(zirozu_command_roles(state, cmd, true, &roles, nullptr)) {
		group_free_contents(group);
		return CORV_ERR_INVAL;
	}
	// Keeps the table sorted: "beta" goes between "alpha" and "gamma", wherever it was in the
	// order of creation.
	HASH_ADD_KEYPTR_INORDER(hh, state->groups, group->groupname, strlen(group->groupname), group, zirozu_group_cmp);
	attach_roles(group, roles);
	// The group has its own role entries by now, so only the temporary list is released.
	zirozu_rolelist__cleanup(&roles);
	corvelane_log_printf(CORV_LOG_INFO, "zirozu: %s/%s | createGroup | groupname=%s", zirozu_cmd_id(cmd),
						 zirozu_cmd_user(cmd), groupname);
	zirozu__config_batch_save(state);
	corvelane_control_command_reply(cmd, nullptr);
	return CORV_ERR_SUCCESS;
}

int zirozu_groups__process_delete(zirozu_plugin_state *state, control_command *cmd)
{
	const char *groupname;
	int rc = CORV_ERR_SUCCESS;
	if(!zirozu_command_groupname(cmd, &groupname, &rc)) {
		return rc;
	}
	zirozu_group_entry *group = zirozu_groups__find(state, groupname);
	if(!group) {
		corvelane_control_command_reply(cmd, "Group not found");
		return CORV_ERR_SUCCESS;
	}
	// The anonymous group has to be replaced with setAnonymousGroup before it can be deleted.
	if(group == state->anonymous_group) {
		corvelane_control_command_reply(cmd, "Deleting the anonymous group is forbidden");
		return CORV_ERR_INVAL;
	}
	corvelane_log_printf(CORV_LOG_INFO, "zirozu: %s/%s | deleteGroup | groupname=%s", zirozu_cmd_id(cmd),
						 zirozu_cmd_user(cmd), groupname);
	// The members must be queued now: freeing the group empties the list that names them.
	zirozu_clientlist__kick_all(state, group->clientlist);
	detach_all_roles(group);
	zirozu_group__free(state, group);
	zirozu__config_batch_save(state);
	corvelane_control_command_reply(cmd, nullptr);
	return CORV_ERR_SUCCESS;
}

int zirozu_groups__process_add_client(zirozu_plugin_state *state, control_command *cmd)
{
	const char *username, *groupname;
	int rc = CORV_ERR_SUCCESS;
	if(!zirozu_command_username(cmd, &username, &rc) || !zirozu_command_groupname(cmd, &groupname, &rc)) {
		return rc;
	}
	// An absent priority takes the same default and clamping as in the configuration file, so both
	// ways of adding a member agree.
	int priority = zirozu_clamp_priority(zirozu_json_int(cmd->j_command, "priority", ZIROZU_NO_PRIORITY));
	// The save happens inside the call, and only when the membership was really added.
	rc = zirozu_groups__add_client(state, username, groupname, priority, true);
	if(rc == CORV_ERR_SUCCESS) {
		corvelane_log_printf(CORV_LOG_INFO, "zirozu: %s/%s | addGroupClient | groupname=%s | username=%s | priority=%d",
							 zirozu_cmd_id(cmd), zirozu_cmd_user(cmd), groupname, username, priority);
		corvelane_control_command_reply(cmd, nullptr);
	} else {
		corvelane_control_command_reply(cmd, zirozu_membership_error(rc));
	}
	/* Kicked whatever the outcome: the kick costs a reconnect at most. */
	zirozu_kicklist__add(state, username);
	return rc;
}

int zirozu_groups__process_remove_client(zirozu_plugin_state *state, control_command *cmd)
{
	const char *username, *groupname;
	int rc = CORV_ERR_SUCCESS;
	if(!zirozu_command_username(cmd, &username, &rc) || !zirozu_command_groupname(cmd, &groupname, &rc)) {
		return rc;
	}
	// Both sides of the membership are removed and saved here; the kick below is queued even if
	// the client or group was not found.
	rc = zirozu_groups__remove_client(state, username, groupname, true);
	if(rc == CORV_ERR_SUCCESS) {
		corvelane_log_printf(CORV_LOG_INFO, "zirozu: %s/%s | removeGroupClient | groupname=%s | username=%s",
							 zirozu_cmd_id(cmd), zirozu_cmd_user(cmd), groupname, username);
		corvelane_control_command_reply(cmd, nullptr);
	} else {
		corvelane_control_command_reply(cmd, zirozu_membership_error(rc));
	}
	zirozu_kicklist__add(state, username);
	return rc;
}

int zirozu_groups__process_add_role(zirozu_plugin_state *state, control_command *cmd)
{
	zirozu_group_entry *group;
	zirozu_role_entry *role;
	int rc = CORV_ERR_SUCCESS;
	if(!group_and_role(state, cmd, &group, &role, &rc)) {
		return rc;
	}
	int priority = zirozu_clamp_priority(zirozu_json_int(cmd->j_command, "priority", ZIROZU_NO_PRIORITY));
	rc = zirozu_rolelist__group_add(group, role, priority);
	// A role the group already has is refused and the command's priority is not applied; nothing
	// is saved and nobody is kicked.
	if(rc == CORV_ERR_ALREADY_EXISTS) {
		corvelane_control_command_reply(cmd, "Group is already in this role");
		return CORV_ERR_ALREADY_EXISTS;
	} else if(rc) {
		corvelane_control_command_reply(cmd, "Internal error");
		return CORV_ERR_UNKNOWN;
	}
	corvelane_log_printf(CORV_LOG_INFO, "zirozu: %s/%s | addGroupRole | groupname=%s | rolename=%s | priority=%d",
						 zirozu_cmd_id(cmd), zirozu_cmd_user(cmd), group->groupname, role->rolename, priority);
	zirozu__config_batch_save(state);
	corvelane_control_command_reply(cmd, nullptr);
	// Queued only after the role is attached, so clients are not disturbed for a change that
	// failed.
	kick_group(state, group);
	return CORV_ERR_SUCCESS;
}

int zirozu_groups__process_remove_role(zirozu_plugin_state *state, control_command *cmd)
{
	zirozu_group_entry *group;
	zirozu_role_entry *role;
	int rc = CORV_ERR_SUCCESS;
	if(!group_and_role(state, cmd, &group, &role, &rc)) {
		return rc;
	}
	// No result is checked, so removing a role the group does not have is still saved, answered as
	// success and followed by the kicks.
	zirozu_rolelist__group_remove(group, role);
	zirozu__config_batch_save(state);
	corvelane_control_command_reply(cmd, nullptr);
	kick_group(state, group);
	corvelane_log_printf(CORV_LOG_INFO, "zirozu: %s/%s | removeGroupRole | groupname=%s | rolename=%s",
						 zirozu_cmd_id(cmd), zirozu_cmd_user(cmd), group->groupname, role->rolename);
	return CORV_ERR_SUCCESS;
}

int zirozu_groups__process_modify(zirozu_plugin_state *state, control_command *cmd)
{
	const cJSON *j = cmd->j_command;
	const char *groupname;
	int rc = CORV_ERR_SUCCESS;
	if(!zirozu_command_groupname(cmd, &groupname, &rc)) {
		return rc;
	}
	zirozu_group_entry *group = zirozu_groups__find(state, groupname);
	if(!group) {
		corvelane_control_command_reply(cmd, "Group not found");
		return CORV_ERR_INVAL;
	}

	/* Stage 1: gather everything that can fail before anything changes. */
	rc = CORV_ERR_SUCCESS;
	// The flags tell an absent field from a given one: without "textname" the old text stays,
	// while an empty string replaces it.
	char *text_name = nullptr, *text_description = nullptr;
	const char *s = zirozu_json_string(j, "textname");
	bool have_text_name = s != nullptr;
	if(s && !(text_name = corvelane_strdup(s))) {
		rc = CORV_ERR_NOMEM;
	}
	s = zirozu_json_string(j, "textdescription");
	bool have_text_description = s != nullptr;
	if(!rc && s && !(text_description = corvelane_strdup(s))) {
		rc = CORV_ERR_NOMEM;
	}
	zirozu_rolelist *roles = nullptr;
	bool have_roles = false;
	if(rc) {
		corvelane_control_command_reply(cmd, "Internal error");
	} else {
		// have_roles receives whether roles are to be replaced; when it stays false, stage 3
		// leaves the present roles alone.
		rc = zirozu_command_roles(state, cmd, true, &roles, &have_roles);
	}

	/* Stage 2: every listed client must exist before the membership is replaced. */
	const cJSON *j_clients = cJSON_GetObjectItem(j, "clients");
	// The old members are dropped before the new ones are added, so an unknown username has to be
	// found here, while the group is still untouched.
	if(!rc && cJSON_IsArray(j_clients)
	   && !zirozu_command_refs_exist(cmd, j_clients, "username",
									 "'clients' contains an object with an invalid 'username'",
									 "'clients' contains an object with a 'username' that does not exist",
									 [state](const char *name) { return zirozu_clients__find(state, name); })) {
		rc = CORV_ERR_INVAL;
	}
	if(rc) {
		// Nothing has been handed to the group yet, so the copies and the role list are still this
		// function's to release.
		corvelane_free(text_name);
		corvelane_free(text_description);
		zirozu_rolelist__cleanup(&roles);
		corvelane_log_printf(CORV_LOG_INFO, "zirozu: %s/%s | modifyGroup | groupname=%s", zirozu_cmd_id(cmd),
							 zirozu_cmd_user(cmd), groupname);
		return rc;
	}
	// An array replaces the whole membership, and an empty one leaves the group without members.
	// Without an array the members stay as they are.
	if(cJSON_IsArray(j_clients)) {
		// Queues the old members before they leave the list; the call at the end covers the new
		// ones. If u1 and u2 are replaced by u2 and u3, the first call covers u1 and u2, the
		// second u2 and u3.
		kick_group(state, group);
		remove_all_members(group);
		const cJSON *j_ref;
		cJSON_ArrayForEach(j_ref, j_clients)
		{
			const char *username = zirozu_json_string(j_ref, "username");
			if(username) {
				int priority = zirozu_clamp_priority(zirozu_json_int(j_ref, "priority", ZIROZU_NO_PRIORITY));
				// A username listed twice keeps the priority of its first entry, as the second add
				// is refused. Saving waits until all changes are done.
				zirozu_groups__add_client(state, username, group->groupname, priority, false);
			}
		}
	}

	/* Stage 3: texts and roles. */
	if(have_text_name) {
		// The copy passes to the group here, which frees it later, so it must not be released
		// again in this function.
		corvelane_free(group->text_name);
		group->text_name = text_name;
	}
	if(have_text_description) {
		corvelane_free(group->text_description);
		group->text_description = text_description;
	}
	if(have_roles) {
		// Old roles go first. Otherwise roles missing from the command would remain, and those in
		// both lists would be refused with their old priority.
		detach_all_roles(group);
		attach_roles(group, roles);
		zirozu_rolelist__cleanup(&roles);
	}

	zirozu__config_batch_save(state);
	corvelane_control_command_reply(cmd, nullptr);
	kick_group(state, group);
	corvelane_log_printf(CORV_LOG_INFO, "zirozu: %s/%s | modifyGroup | groupname=%s", zirozu_cmd_id(cmd),
						 zirozu_cmd_user(cmd), groupname);
	return CORV_ERR_SUCCESS;
}

int zirozu_groups__process_list(zirozu_plugin_state *state, control_command *cmd)
{
	// The lambda supplies the bare name and group_to_json the full record, the same one that
	// getGroup returns.
	return zirozu_reply_list(
		cmd, "listGroups", "groups", state->groups,
		[](const zirozu_group_entry *group) { return group->groupname; }, group_to_json);
}

int zirozu_groups__process_get(zirozu_plugin_state *state, control_command *cmd)
{
	const char *groupname;
	int rc = CORV_ERR_SUCCESS;
	if(!zirozu_command_groupname(cmd, &groupname, &rc)) {
		return rc;
	}
	zirozu_group_entry *group = zirozu_groups__find(state, groupname);
	if(!group) {
		corvelane_control_command_reply(cmd, "Group not found");
		return CORV_ERR_SUCCESS;
	}
	// group_to_json gives null when memory runs out, and that is passed straight on, so
	// zirozu_reply_record has to deal with it.
	rc = zirozu_reply_record(cmd, "getGroup", "group", group_to_json(group));
	corvelane_log_printf(CORV_LOG_INFO, "zirozu: %s/%s | getGroup | groupname=%s", zirozu_cmd_id(cmd),
						 zirozu_cmd_user(cmd), groupname);
	return rc;
}

int zirozu_groups__process_set_anonymous_group(zirozu_plugin_state *state, control_command *cmd)
{
	const char *groupname;
	int rc = CORV_ERR_SUCCESS;
	if(!zirozu_command_groupname(cmd, &groupname, &rc)) {
		return rc;
	}
	zirozu_group_entry *group = zirozu_groups__find(state, groupname);
	if(!group) {
		corvelane_control_command_reply(cmd, "Group not found");
		return CORV_ERR_SUCCESS;
	}
	// Only the pointer moves. The group that was anonymous before keeps its record, members and
	// roles.
	state->anonymous_group = group;
	zirozu__config_batch_save(state);
	corvelane_control_command_reply(cmd, nullptr);
	// Only anonymous clients are queued, since the memberships of named clients in either group do
	// not change.
	zirozu_kicklist__add(state, nullptr);
	corvelane_log_printf(CORV_LOG_INFO, "zirozu: %s/%s | setAnonymousGroup | groupname=%s", zirozu_cmd_id(cmd),
						 zirozu_cmd_user(cmd), groupname);
	return CORV_ERR_SUCCESS;
}

int zirozu_groups__process_get_anonymous_group(zirozu_plugin_state *state, control_command *cmd)
{
	corvelane_log_printf(CORV_LOG_INFO, "zirozu: %s/%s | getAnonymousGroup", zirozu_cmd_id(cmd),
						 zirozu_cmd_user(cmd));
	cJSON *data = cJSON_CreateObject();
	cJSON *j_group = data ? cJSON_AddObjectToObject(data, "group") : nullptr;
	// With no anonymous group set, the reply still holds a group object, with an empty name.
	const char *name = state->anonymous_group ? state->anonymous_group->groupname : "";
	if(!j_group || !cJSON_AddStringToObject(j_group, "groupname", name)) {
		// Frees j_group along with data; if data itself could not be created, deleting null does
		// nothing.
		cJSON_Delete(data);
		corvelane_control_command_reply(cmd, "Internal error");
		return CORV_ERR_NOMEM;
	}
	return zirozu_reply_data(cmd, "getAnonymousGroup", data);
}
