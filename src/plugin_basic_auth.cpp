/* Basic (username/password) authentication dispatch and the anonymous-access rule. */
#include <string.h>

#include "broker_internal.h"
#include "plugin_host.h"

struct corvelane_event_basic_auth plugin__basic_auth_event(struct corvelane *context)
{
	struct corvelane_event_basic_auth ed;
	memset(&ed, 0, sizeof(ed));
	ed.client = context;
	ed.username = context->username;
	ed.password = context->password;
	ed.password_len = context->password_len;
	return ed;
}

namespace {

/* Walks one list: a final result is returned; 17 sets *deferred; 32 goes on. -1 when undecided. */
int basic_auth_walk(struct plugin_callback *list, struct corvelane *context, bool *deferred)
{
	struct plugin_callback *node, *next;
	for(node = list; node; node = next) {
		next = node->next;
		struct corvelane_event_basic_auth ed = plugin__basic_auth_event(context);
		int rc = node->cb(CORV_EVENT_BASIC_AUTH, &ed, node->userdata);
		if(rc == CORV_ERR_PLUGIN_DEFER) {
			*deferred = true;
		} else if(rc != CORV_ERR_PLUGIN_IGNORE) {
			return rc;
		}
	}
	return -1;
}

} // namespace

int corvelane_basic_auth(struct corvelane *context)
{
	if(!context) {
		return CORV_ERR_INVAL;
	}
	if(context->listener && context->listener->security_unmatched) {
		return CORV_ERR_AUTH;
	}
	bool deferred = false;
	struct security_settings *global = db.config ? &db.config->global_security_options : nullptr;
	if(global) {
		int rc = basic_auth_walk(global->plugin_callbacks.basic_auth, context, &deferred);
		if(rc != -1) {
			return rc;
		}
	}
	struct security_settings *ls = plugin__listener_secopts(context);
	if(!ls) {
		return CORV_ERR_AUTH;
	}
	int rc = basic_auth_walk(ls->plugin_callbacks.basic_auth, context, &deferred);
	if(rc != -1) {
		return rc;
	}
	if(deferred && context->username) {
		return CORV_ERR_AUTH;
	}
	/* Anonymous access. */
	if(ls->allow_anonymous == 1) {
		return CORV_ERR_SUCCESS;
	}
	bool scoped = db.config && db.config->listener_scoped_security;
	if(!scoped && global && global->allow_anonymous == 1 && ls->allow_anonymous != 0) {
		return CORV_ERR_SUCCESS;
	}
	return CORV_ERR_AUTH;
}
