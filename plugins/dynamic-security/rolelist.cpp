/* Role lists of clients and groups: descending priority, equal priorities by ascending role name.
 * Each relation is kept on both sides (the role's client or group list). */
#include <cstring>

#include "zirozu.h"

namespace {

/* > 0 when a goes after b. */
int rolelist_cmp(zirozu_rolelist *a, zirozu_rolelist *b)
{
	// With priority 3 for a and 7 for b the result is 1, so b comes first; only equal priorities
	// reach the name comparison.
	if(a->priority != b->priority) {
		return a->priority < b->priority ? 1 : -1;
	}
	return strcmp(a->rolename, b->rolename);
}

zirozu_rolelist *rolelist_find(zirozu_rolelist *list, const char *rolename)
{
	zirozu_rolelist *found = nullptr;
	HASH_FIND(hh, list, rolename, strlen(rolename), found);
	return found;
}

// The entry must be a member of *list. Its rolename is also the hash key, so it leaves the table
// before that text is freed; the role it points to is left alone.
void rolelist_entry_free(zirozu_rolelist **list, zirozu_rolelist *entry)
{
	HASH_DELETE(hh, *list, entry);
	corvelane_free(entry->rolename);
	corvelane_free(entry);
}

} // namespace

// Fills one side only; the two-sided add functions below also tell the role. The entry borrows the
// role pointer but owns its copy of the name, and a role already listed keeps its old priority.
int zirozu_rolelist__insert(zirozu_rolelist **list, zirozu_role_entry *role, int priority)
{
	if(!role || !role->rolename || !role->rolename[0]) {
		return CORV_ERR_INVAL;
	}
	if(rolelist_find(*list, role->rolename)) {
		return CORV_ERR_ALREADY_EXISTS;
	}
	auto *entry = static_cast<zirozu_rolelist *>(corvelane_calloc(1, sizeof(zirozu_rolelist)));
	if(!entry) {
		return CORV_ERR_NOMEM;
	}
	entry->rolename = corvelane_strdup(role->rolename);
	if(!entry->rolename) {
		corvelane_free(entry);
		return CORV_ERR_NOMEM;
	}
	entry->role = role;
	entry->priority = priority;
	HASH_ADD_KEYPTR_INORDER(hh, *list, entry->rolename, strlen(entry->rolename), entry, rolelist_cmp);
	return CORV_ERR_SUCCESS;
}

// A null role is turned away by the insert with CORV_ERR_INVAL, before role->clientlist is
// touched.
int zirozu_rolelist__client_add(zirozu_client_entry *client, zirozu_role_entry *role, int priority)
{
	if(!client) {
		return CORV_ERR_INVAL;
	}
	int rc = zirozu_rolelist__insert(&client->rolelist, role, priority);
	if(rc) {
		return rc;
	}
	rc = zirozu_clientlist__add(&role->clientlist, client, priority);
	// Without this undo the client would list a role that does not list the client, and
	// role_detach_all, which walks the role's side, would miss it when the role is freed.
	if(rc) {
		rolelist_entry_free(&client->rolelist, rolelist_find(client->rolelist, role->rolename));
	}
	return rc;
}

int zirozu_rolelist__group_add(zirozu_group_entry *group, zirozu_role_entry *role, int priority)
{
	if(!group) {
		return CORV_ERR_INVAL;
	}
	int rc = zirozu_rolelist__insert(&group->rolelist, role, priority);
	if(rc) {
		return rc;
	}
	rc = zirozu_grouplist__add(&role->grouplist, group, priority);
	if(rc) {
		rolelist_entry_free(&group->rolelist, rolelist_find(group->rolelist, role->rolename));
	}
	return rc;
}

int zirozu_rolelist__client_remove(zirozu_client_entry *client, zirozu_role_entry *role)
{
	if(!client || !role) {
		return CORV_ERR_INVAL;
	}
	zirozu_rolelist *entry = rolelist_find(client->rolelist, role->rolename);
	if(!entry) {
		return CORV_ERR_NOT_FOUND;
	}
	rolelist_entry_free(&client->rolelist, entry);
	zirozu_clientlist *other = nullptr;
	HASH_FIND(hh, role->clientlist, client->username, strlen(client->username), other);
	if(!other) {
		return CORV_ERR_NOT_FOUND;
	}
	zirozu_clientlist__remove(&role->clientlist, client);
	return CORV_ERR_SUCCESS;
}

// Reports nothing, and clears the role's side even when the group's side held no entry.
void zirozu_rolelist__group_remove(zirozu_group_entry *group, zirozu_role_entry *role)
{
	if(!group || !role) {
		return;
	}
	zirozu_rolelist *entry = rolelist_find(group->rolelist, role->rolename);
	if(entry) {
		rolelist_entry_free(&group->rolelist, entry);
	}
	zirozu_grouplist__remove(&role->grouplist, group);
}

// Builds a detached list: the roles found are not told about it. *list is overwritten without
// being freed, so it must not own entries on entry. A missing "roles" gives ZIROZU_ERR_NO_ROLES,
// while an empty array gives success and a null list, so callers can tell "leave alone" from
// "none".
int zirozu_rolelist__load_from_json(zirozu_plugin_state *state, const cJSON *command, zirozu_rolelist **list)
{
	*list = nullptr;
	const cJSON *j_roles = cJSON_GetObjectItem(command, "roles");
	if(!j_roles) {
		return ZIROZU_ERR_NO_ROLES;
	}
	if(!cJSON_IsArray(j_roles)) {
		return CORV_ERR_INVAL;
	}
	const cJSON *j_role;
	cJSON_ArrayForEach(j_role, j_roles)
	{
		const char *rolename = zirozu_json_string(j_role, "rolename");
		if(!rolename) {
			zirozu_rolelist__cleanup(list);
			return CORV_ERR_INVAL;
		}
		int priority = zirozu_json_int(j_role, "priority", ZIROZU_NO_PRIORITY);
		if(priority > ZIROZU_PRIORITY_MAX) {
			priority = ZIROZU_PRIORITY_MAX;
		}
		zirozu_role_entry *role = zirozu_roles__find(state, rolename);
		// One unknown role rejects the whole list; the entries built so far are freed, so the
		// caller has nothing to release.
		if(!role) {
			zirozu_rolelist__cleanup(list);
			return CORV_ERR_NOT_FOUND;
		}
		int rc = zirozu_rolelist__insert(list, role, priority);
		if(rc == CORV_ERR_NOMEM) {
			zirozu_rolelist__cleanup(list);
			return rc;
		}
		/* A role named twice keeps its first entry. */
	}
	return CORV_ERR_SUCCESS;
}

cJSON *zirozu_rolelist__all_to_json(zirozu_rolelist *list)
{
	cJSON *j_roles = cJSON_CreateArray();
	if(!j_roles) {
		return nullptr;
	}
	for(zirozu_rolelist *entry = list; entry; entry = static_cast<zirozu_rolelist *>(entry->hh.next)) {
		cJSON *j = cJSON_CreateObject();
		if(!j) {
			cJSON_Delete(j_roles);
			return nullptr;
		}
		// Attached before it is filled, so that deleting j_roles on a failure frees this object
		// too.
		cJSON_AddItemToArray(j_roles, j);
		if(!cJSON_AddStringToObject(j, "rolename", entry->rolename) || !zirozu_json_add_priority(j, entry->priority)) {
			cJSON_Delete(j_roles);
			return nullptr;
		}
	}
	return j_roles;
}

// Leaves *list null. The roles' own client and group lists are not edited here.
void zirozu_rolelist__cleanup(zirozu_rolelist **list)
{
	zirozu_rolelist *entry, *tmp;
	HASH_ITER(hh, *list, entry, tmp)
	{
		rolelist_entry_free(list, entry);
	}
}
