/* The kick queue: usernames whose connections are closed after a command changed their rights, so
 * that they reconnect under the new rules. An empty username stands for every connection without one. */
#include <cstdlib>
#include <cstring>

#include <utlist.h>

#include "zirozu.h"

int zirozu_kicklist__add(zirozu_plugin_state *state, const char *username)
{
	auto *entry = static_cast<zirozu_kicklist *>(calloc(1, sizeof(zirozu_kicklist)));
	if(!entry) {
		return CORV_ERR_NOMEM;
	}
	entry->username = strdup(username ? username : "");
	if(!entry->username) {
		free(entry);
		return CORV_ERR_NOMEM;
	}
	DL_APPEND(state->kicklist, entry);
	return CORV_ERR_SUCCESS;
}

void zirozu_kicklist__kick(zirozu_plugin_state *state)
{
	while(state->kicklist) {
		zirozu_kicklist *entry = state->kicklist;
		DL_DELETE(state->kicklist, entry);
		corvelane_kick_client_by_username(entry->username[0] ? entry->username : nullptr, false);
		free(entry->username);
		free(entry);
	}
}

void zirozu_kicklist__cleanup(zirozu_plugin_state *state)
{
	zirozu_kicklist *entry, *tmp;
	DL_FOREACH_SAFE(state->kicklist, entry, tmp)
	{
		DL_DELETE(state->kicklist, entry);
		free(entry->username);
		free(entry);
	}
}

void zirozu_kicklist__drop_after(zirozu_plugin_state *state, zirozu_kicklist *last)
{
	zirozu_kicklist *entry = last ? last->next : state->kicklist;
	while(entry) {
		zirozu_kicklist *next = entry->next;
		DL_DELETE(state->kicklist, entry);
		free(entry->username);
		free(entry);
		entry = next;
	}
}
