/* Group lists (a client's groups, a role's groups): descending priority, then ascending group name.
 * One side only; the callers keep both sides in step. */
#include <cstring>

#include "zirozu.h"

namespace {

// Keeps a sorted uthash list of groups for one owner, keyed by group name. Entries point at the
// group and borrow its name as key, so an entry must be removed before its group is freed. Removal
// and cleanup free the entries and leave the groups alone.
int grouplist_cmp(zirozu_grouplist *a, zirozu_grouplist *b)
{
	// Priority 5 against 3 gives -1, so 5 comes first; equal priorities fall through to the name.
	if(a->priority != b->priority) {
		return a->priority < b->priority ? 1 : -1;
	}
	return strcmp(a->group->groupname, b->group->groupname);
}

} // namespace

// Adding a group that is already listed succeeds and keeps the old priority: 5 stays 5 even if 9
// is passed.
int zirozu_grouplist__add(zirozu_grouplist **list, zirozu_group_entry *group, int priority)
{
	zirozu_grouplist *entry = nullptr;
	HASH_FIND(hh, *list, group->groupname, strlen(group->groupname), entry);
	if(entry) {
		return CORV_ERR_SUCCESS;
	}
	entry = static_cast<zirozu_grouplist *>(corvelane_calloc(1, sizeof(zirozu_grouplist)));
	if(!entry) {
		return CORV_ERR_NOMEM;
	}
	entry->group = group;
	entry->priority = priority;
	HASH_ADD_KEYPTR_INORDER(hh, *list, group->groupname, strlen(group->groupname), entry, grouplist_cmp);
	return CORV_ERR_SUCCESS;
}

void zirozu_grouplist__remove(zirozu_grouplist **list, zirozu_group_entry *group)
{
	zirozu_grouplist *entry = nullptr;
	HASH_FIND(hh, *list, group->groupname, strlen(group->groupname), entry);
	if(entry) {
		HASH_DELETE(hh, *list, entry);
		corvelane_free(entry);
	}
}

// The caller owns the returned array. An empty list gives an empty array; null means memory ran
// out.
cJSON *zirozu_grouplist__all_to_json(zirozu_grouplist *list)
{
	cJSON *j_groups = cJSON_CreateArray();
	if(!j_groups) {
		return nullptr;
	}
	for(zirozu_grouplist *entry = list; entry; entry = static_cast<zirozu_grouplist *>(entry->hh.next)) {
		cJSON *j = cJSON_CreateObject();
		if(!j) {
			cJSON_Delete(j_groups);
			return nullptr;
		}
		cJSON_AddItemToArray(j_groups, j);
		if(!cJSON_AddStringToObject(j, "groupname", entry->group->groupname)
		   || !zirozu_json_add_priority(j, entry->priority)) {
			cJSON_Delete(j_groups);
			return nullptr;
		}
	}
	return j_groups;
}

void zirozu_grouplist__cleanup(zirozu_grouplist **list)
{
	zirozu_grouplist *entry, *tmp;
	HASH_ITER(hh, *list, entry, tmp)
	{
		HASH_DELETE(hh, *list, entry);
		corvelane_free(entry);
	}
}
