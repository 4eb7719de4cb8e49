/* ACL check dispatch: the $SYS and $share pre-rules, then the global and the listener's callbacks. */
#include <string.h>

#include "broker_internal.h"
#include "plugin_host.h"

namespace {

/* Walks one list. Returns a final result, or 17/32 (the last callback's answer), or -1 when the list
 * has no callbacks. */
int acl_walk(struct plugin_callback *list, struct corvelane *context, const char *topic, uint32_t payloadlen,
			 const void *payload, uint8_t qos, bool retain, const corvelane_property *properties, int access)
{
	int last = -1;
	struct plugin_callback *node, *next;
	for(node = list; node; node = next) {
		next = node->next;
		struct corvelane_event_acl_check ed;
		memset(&ed, 0, sizeof(ed));
		ed.client = context;
		ed.topic = topic;
		ed.payload = payload;
		ed.payloadlen = payloadlen;
		ed.qos = qos;
		ed.retain = retain;
		ed.properties = const_cast<corvelane_property *>(properties);
		ed.access = access;
		int rc = node->cb(CORV_EVENT_ACL_CHECK, &ed, node->userdata);
		if(rc != CORV_ERR_PLUGIN_DEFER && rc != CORV_ERR_PLUGIN_IGNORE) {
			return rc;
		}
		last = rc;
	}
	return last;
}

bool scoped(void)
{
	return db.config && db.config->listener_scoped_security;
}

} // namespace

struct security_settings *plugin__listener_secopts(const struct corvelane *context)
{
	if(!context || !context->listener) {
		return nullptr;
	}
	return context->listener->security_options;
}

int corvelane_acl_check(struct corvelane *context, const char *topic, uint32_t payloadlen, const void *payload,
						uint8_t qos, bool retain, const corvelane_property *properties, int access)
{
	if(!context || !context->id || !topic) {
		return CORV_ERR_ACL_DENIED;
	}
	/* Only the broker's own outgoing bridge connections skip ACLs; a client that merely claims to be
	 * a bridge in its CONNECT is checked like everyone else. */
	if(context->bridge) {
		return CORV_ERR_SUCCESS;
	}
	if(topic[0] == '$') {
		if(!strncmp(topic, "$SYS", 4)) {
			if(access == CORV_ACL_WRITE) {
				bool match = false;
				if(corvelane_topic_matches_sub("$SYS/broker/connection/+/state", topic, &match) || !match) {
					return CORV_ERR_ACL_DENIED;
				}
			}
		} else if(!strncmp(topic, "$share", 6)) {
			if(access != CORV_ACL_SUBSCRIBE && access != CORV_ACL_UNSUBSCRIBE) {
				return CORV_ERR_ACL_DENIED;
			}
		}
	}

	struct security_settings *global = db.config ? &db.config->global_security_options : nullptr;
	int global_last =
		global ? acl_walk(global->plugin_callbacks.acl_check, context, topic, payloadlen, payload, qos, retain,
						  properties, access)
			   : -1;
	if(global_last != -1 && global_last != CORV_ERR_PLUGIN_DEFER && global_last != CORV_ERR_PLUGIN_IGNORE) {
		return global_last;
	}

	struct security_settings *ls = plugin__listener_secopts(context);
	struct plugin_callback *llist = ls ? ls->plugin_callbacks.acl_check : nullptr;
	if(global_last == CORV_ERR_PLUGIN_DEFER) {
		if(!llist) {
			return CORV_ERR_ACL_DENIED;
		}
	} else {
		if(!ls) {
			return scoped() ? CORV_ERR_ACL_DENIED : CORV_ERR_SUCCESS;
		}
		if(!llist) {
			return CORV_ERR_SUCCESS;
		}
	}

	int rc = acl_walk(llist, context, topic, payloadlen, payload, qos, retain, properties, access);
	if(rc == CORV_ERR_PLUGIN_DEFER) {
		return CORV_ERR_ACL_DENIED;
	}
	if(rc == CORV_ERR_PLUGIN_IGNORE) {
		return global_last == CORV_ERR_PLUGIN_DEFER ? CORV_ERR_ACL_DENIED : CORV_ERR_SUCCESS;
	}
	return rc;
}
