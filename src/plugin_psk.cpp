/* TLS-PSK key lookup dispatch: plugins first, then the PSK file. */
#include <string.h>

#include "broker_internal.h"
#include "plugin_host.h"

namespace {

/* Walks one list: a final result is returned; 17 sets *deferred; 32 goes on. -1 when undecided. */
int psk_walk(struct plugin_callback *list, struct corvelane *context, const char *hint, const char *identity,
			 char *key, int max_key_len, bool *deferred)
{
	struct plugin_callback *node, *next;
	for(node = list; node; node = next) {
		next = node->next;
		struct corvelane_event_psk_key ed;
		memset(&ed, 0, sizeof(ed));
		ed.client = context;
		ed.hint = hint;
		ed.identity = identity;
		ed.key = key;
		ed.max_key_len = max_key_len;
		int rc = node->cb(CORV_EVENT_PSK_KEY, &ed, node->userdata);
		if(rc == CORV_ERR_PLUGIN_DEFER) {
			*deferred = true;
		} else if(rc != CORV_ERR_PLUGIN_IGNORE) {
			return rc;
		}
	}
	return -1;
}

int psk_file_lookup(struct corvelane *context, const char *hint, const char *identity, char *key, int max_key_len,
					bool deferred)
{
	int rc = corvelane_psk_key_get_default(context, hint, identity, key, max_key_len);
	if(rc == CORV_ERR_PLUGIN_IGNORE) {
		return deferred ? CORV_ERR_AUTH : CORV_ERR_SUCCESS;
	}
	if(rc == CORV_ERR_PLUGIN_DEFER) {
		return CORV_ERR_AUTH;
	}
	return rc;
}

} // namespace

int corvelane_psk_key_get(struct corvelane *context, const char *hint, const char *identity, char *key,
						  int max_key_len)
{
	bool deferred = false;
	struct security_settings *global = db.config ? &db.config->global_security_options : nullptr;
	struct plugin_callback *glist = global ? global->plugin_callbacks.psk_key : nullptr;
	if(glist) {
		int rc = psk_walk(glist, context, hint, identity, key, max_key_len, &deferred);
		if(rc != -1) {
			return rc;
		}
		if(!deferred) {
			return CORV_ERR_SUCCESS;
		}
	}
	struct security_settings *ls = plugin__listener_secopts(context);
	if(!ls) {
		if(db.config && db.config->listener_scoped_security) {
			return CORV_ERR_AUTH;
		}
		return psk_file_lookup(context, hint, identity, key, max_key_len, deferred);
	}
	if(!ls->plugin_callbacks.psk_key || ls == global) {
		return psk_file_lookup(context, hint, identity, key, max_key_len, deferred);
	}
	int rc = psk_walk(ls->plugin_callbacks.psk_key, context, hint, identity, key, max_key_len, &deferred);
	if(rc != -1) {
		return rc;
	}
	if(!deferred) {
		return CORV_ERR_SUCCESS;
	}
	return psk_file_lookup(context, hint, identity, key, max_key_len, true);
}
