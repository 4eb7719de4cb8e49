/* Loading and saving the configuration file. The file holds password hashes: it is read and written
 * with the restricted open, and replaced atomically so that a crash never leaves half a file. */
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "zirozu.h"

namespace {

/* Defaults of a file without "defaultACLAccess" (the same as the generated configuration). */
constexpr zirozu_default_access default_access_defaults = {false, true, false, true};

void load_default_access(zirozu_plugin_state *state, const cJSON *tree)
{
	const cJSON *j = cJSON_GetObjectItem(tree, "defaultACLAccess");
	zirozu_default_access &d = state->default_access;
	d = default_access_defaults;
	if(!cJSON_IsObject(j)) {
		return;
	}
	d.publish_c_send = zirozu_json_bool(j, "publishClientSend", d.publish_c_send);
	d.publish_c_recv = zirozu_json_bool(j, "publishClientReceive", d.publish_c_recv);
	d.subscribe = zirozu_json_bool(j, "subscribe", d.subscribe);
	d.unsubscribe = zirozu_json_bool(j, "unsubscribe", d.unsubscribe);
}

int write_text(FILE *fptr, void *user_data)
{
	const char *text = static_cast<const char *>(user_data);
	size_t len = strlen(text);
	return fwrite(text, 1, len, fptr) == len ? 0 : 1;
}

/* The writer's description of its last problem; the broker calls plugins from one thread only. */
char write_problem[200];

void log_write_problem(const char *msg)
{
	snprintf(write_problem, sizeof(write_problem), "%s", msg ? msg : "");
	corvelane_log_printf(CORV_LOG_ERR, "Error saving Dynamic security plugin config: %s", msg);
}

/* The first unusable text in a record, or nullptr. */
const char *record_fault(const cJSON *node)
{
	for(const cJSON *item = node->child; item; item = item->next) {
		const char *fault = item->string ? zirozu_text_fault(nullptr, item->string) : "";
		if(!fault[0] && cJSON_IsString(item)) {
			fault = zirozu_text_fault(item->string, item->valuestring);
		} else if(!fault[0] && (cJSON_IsArray(item) || cJSON_IsObject(item))) {
			const char *inner = record_fault(item);
			fault = inner ? inner : "";
		}
		if(fault[0]) {
			return fault;
		}
	}
	return nullptr;
}

/* A record whose names or texts could never be sent back in a reply is left out, with a log line,
 * so that the rest of the configuration stays usable. */
void drop_unusable_records(const char *file, cJSON *tree)
{
	static const char *const sections[] = {"roles", "clients", "groups"};
	for(const char *section : sections) {
		cJSON *list = cJSON_GetObjectItem(tree, section);
		if(!cJSON_IsArray(list)) {
			continue;
		}
		int index = 0;
		cJSON *item = list->child;
		while(item) {
			cJSON *next = item->next;
			const char *fault = cJSON_IsObject(item) ? record_fault(item) : nullptr;
			if(fault) {
				corvelane_log_printf(CORV_LOG_ERR,
									 "Dynamic security plugin config %s: %s entry %d skipped: a text %s.", file,
									 section, index, fault);
				cJSON_Delete(cJSON_DetachItemViaPointer(list, item));
			}
			index++;
			item = next;
		}
	}
}

} // namespace

int zirozu__config_from_json(zirozu_plugin_state *state, cJSON *tree)
{
	if(!cJSON_IsObject(tree)) {
		return CORV_ERR_NOMEM;
	}
	load_default_access(state, tree);
	/* Roles first: clients name roles, groups name roles and clients. */
	if(zirozu_roles__config_load(state, tree) || zirozu_clients__config_load(state, tree)
	   || zirozu_groups__config_load(state, tree)) {
		return CORV_ERR_NOMEM;
	}
	return CORV_ERR_SUCCESS;
}

int zirozu__config_load(zirozu_plugin_state *state)
{
	if(access(state->config_file, F_OK) != 0 && errno == ENOENT) {
		int rc = zirozu__config_init(state);
		if(rc) {
			return rc;
		}
	}
	char *buf = nullptr;
	uint64_t buflen = 0;
	int rc = corvelane_read_file(state->config_file, true, &buf, &buflen);
	if(rc) {
		corvelane_log_printf(CORV_LOG_ERR, "Error loading Dynamic security plugin config: Unable to open %s: %s.",
							 state->config_file, rc == CORV_ERR_ERRNO ? strerror(errno) : corvelane_strerror(rc));
		return rc;
	}
	cJSON *tree = buf ? cJSON_ParseWithLength(buf, buflen) : nullptr;
	corvelane_free(buf);
	if(!cJSON_IsObject(tree)) {
		cJSON_Delete(tree);
		corvelane_log_printf(CORV_LOG_ERR, "Error loading Dynamic security plugin config: File is not valid JSON.");
		return CORV_ERR_INVAL;
	}
	drop_unusable_records(state->config_file, tree);
	rc = zirozu__config_from_json(state, tree);
	cJSON_Delete(tree);
	if(rc) {
		corvelane_log_printf(CORV_LOG_ERR,
							 "Error loading Dynamic security plugin config: invalid clients, groups or roles section.");
		return rc;
	}
	if(zirozu__config_remember(state)) {
		corvelane_log_printf(CORV_LOG_ERR, "Error loading Dynamic security plugin config: out of memory.");
		return CORV_ERR_NOMEM;
	}
	return CORV_ERR_SUCCESS;
}

static char *config_text(zirozu_plugin_state *state)
{
	cJSON *tree = zirozu__config_to_json(state);
	char *text = tree ? cJSON_Print(tree) : nullptr;
	cJSON_Delete(tree);
	return text;
}

static void remember_text(zirozu_plugin_state *state, char *text)
{
	cJSON_free(state->saved_text);
	state->saved_text = text;
	state->saved_change_index = state->change_index;
}

int zirozu__config_remember(zirozu_plugin_state *state)
{
	char *text = config_text(state);
	if(!text) {
		return CORV_ERR_NOMEM;
	}
	remember_text(state, text);
	return CORV_ERR_SUCCESS;
}

int zirozu__config_restore(zirozu_plugin_state *state)
{
	cJSON *tree = state->saved_text ? cJSON_Parse(state->saved_text) : nullptr;
	if(!tree) {
		return CORV_ERR_NOMEM;
	}
	/* Groups, then clients, then roles: each free edits the lists of what is freed later. */
	zirozu_groups__cleanup(state);
	zirozu_clients__cleanup(state);
	zirozu_roles__cleanup(state);
	int rc = zirozu__config_from_json(state, tree);
	cJSON_Delete(tree);
	state->change_index = state->saved_change_index;
	return rc;
}

cJSON *zirozu__config_to_json(zirozu_plugin_state *state)
{
	cJSON *tree = cJSON_CreateObject();
	cJSON *j_access = tree ? cJSON_AddObjectToObject(tree, "defaultACLAccess") : nullptr;
	const zirozu_default_access &d = state->default_access;
	if(!j_access || !cJSON_AddBoolToObject(j_access, "publishClientSend", d.publish_c_send)
	   || !cJSON_AddBoolToObject(j_access, "publishClientReceive", d.publish_c_recv)
	   || !cJSON_AddBoolToObject(j_access, "subscribe", d.subscribe)
	   || !cJSON_AddBoolToObject(j_access, "unsubscribe", d.unsubscribe) || zirozu_clients__config_save(state, tree)
	   || zirozu_groups__config_save(state, tree) || zirozu_roles__config_save(state, tree)) {
		cJSON_Delete(tree);
		return nullptr;
	}
	return tree;
}

/* Every change is written at once: commands are rare, and the file then always matches what the
 * broker enforces. */
void zirozu__config_batch_save(zirozu_plugin_state *state)
{
	state->change_index++;
	char *text = config_text(state);
	if(!text) {
		snprintf(state->save_error, sizeof(state->save_error), "out of memory");
		corvelane_log_printf(CORV_LOG_ERR, "Error saving Dynamic security plugin config: out of memory.");
		return;
	}
	write_problem[0] = '\0';
	int rc = corvelane_write_file(state->config_file, true, write_text, text, log_write_problem);
	if(rc) {
		int saved_errno = errno;
		cJSON_free(text);
		snprintf(state->save_error, sizeof(state->save_error), "%s",
				 write_problem[0]				? write_problem
				 : rc == CORV_ERR_ERRNO ? strerror(saved_errno)
										: corvelane_strerror(rc));
		corvelane_log_printf(CORV_LOG_ERR, "Error saving Dynamic security plugin config %s: %s.", state->config_file,
							 state->save_error);
		return;
	}
	state->save_error[0] = '\0';
	remember_text(state, text);
}
