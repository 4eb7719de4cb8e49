/* Client lists (a group's members, a role's clients): ascending username; priority plays no part in
 * the order. One side only; the callers keep both sides in step. */
#include <cstring>

#include "zirozu.h"

namespace {

// Maintains hash tables of small link entries that tie a client record to a priority, keyed by
// username. An entry borrows the record: its key points at the client's own username string, so
// the entry has to be removed before that client is freed. Removing or cleaning up frees the
// entries and leaves the clients alone.
int clientlist_cmp(zirozu_clientlist *a, zirozu_clientlist *b)
{
	return strcmp(a->client->username, b->client->username);
}

} // namespace

int zirozu_clientlist__add(zirozu_clientlist **list, zirozu_client_entry *client, int priority)
{
	zirozu_clientlist *entry = nullptr;
	HASH_FIND(hh, *list, client->username, strlen(client->username), entry);
	// A client already listed keeps its entry and its old priority, and the call still reports
	// success.
	if(entry) {
		return CORV_ERR_SUCCESS;
	}
	entry = static_cast<zirozu_clientlist *>(corvelane_calloc(1, sizeof(zirozu_clientlist)));
	if(!entry) {
		return CORV_ERR_NOMEM;
	}
	entry->client = client;
	entry->priority = priority;
	HASH_ADD_KEYPTR_INORDER(hh, *list, client->username, strlen(client->username), entry, clientlist_cmp);
	return CORV_ERR_SUCCESS;
}

void zirozu_clientlist__remove(zirozu_clientlist **list, zirozu_client_entry *client)
{
	zirozu_clientlist *entry = nullptr;
	HASH_FIND(hh, *list, client->username, strlen(client->username), entry);
	if(entry) {
		HASH_DELETE(hh, *list, entry);
		corvelane_free(entry);
	}
}

cJSON *zirozu_clientlist__all_to_json(zirozu_clientlist *list)
{
	cJSON *j_clients = cJSON_CreateArray();
	if(!j_clients) {
		return nullptr;
	}
	for(zirozu_clientlist *entry = list; entry; entry = static_cast<zirozu_clientlist *>(entry->hh.next)) {
		cJSON *j = cJSON_CreateObject();
		if(!j) {
			cJSON_Delete(j_clients);
			return nullptr;
		}
		// Attached before it is filled, so deleting the array on a later failure frees this object
		// too.
		cJSON_AddItemToArray(j_clients, j);
		if(!cJSON_AddStringToObject(j, "username", entry->client->username)
		   || !zirozu_json_add_priority(j, entry->priority)) {
			cJSON_Delete(j_clients);
			return nullptr;
		}
	}
	return j_clients;
}

void zirozu_clientlist__cleanup(zirozu_clientlist **list)
{
	zirozu_clientlist *entry, *tmp;
	// HASH_ITER remembers the next entry in tmp, which is what allows the current one to be freed
	// inside the loop.
	HASH_ITER(hh, *list, entry, tmp)
	{
		HASH_DELETE(hh, *list, entry);
		corvelane_free(entry);
	}
}

void zirozu_clientlist__kick_all(zirozu_plugin_state *state, zirozu_clientlist *list)
{
	for(zirozu_clientlist *entry = list; entry; entry = static_cast<zirozu_clientlist *>(entry->hh.next)) {
		zirozu_kicklist__add(state, entry->client->username);
	}
}
