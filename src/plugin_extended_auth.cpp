/* MQTT v5 extended authentication dispatch (AUTH start and continue). */
#include <string.h>

#include "broker_internal.h"
#include "plugin_host.h"

namespace {

/* Walks one list. Returns the first final result (copying the plugin's output to the caller), or
 * -1 when nobody decided. */
int ext_auth_walk(int event, struct plugin_callback *list, struct corvelane *context, const void *data_in,
				  uint16_t data_in_len, void **data_out, uint16_t *data_out_len)
{
	struct plugin_callback *node, *next;
	for(node = list; node; node = next) {
		next = node->next;
		// Each callback gets a freshly zeroed record, so an answer left by one that passed on
		// can't leak into the next call.
		struct corvelane_event_extended_auth ed;
		memset(&ed, 0, sizeof(ed));
		ed.client = context;
		ed.data_in = data_in;
		ed.data_in_len = data_in_len;
		ed.auth_method = context->auth_method;
		int rc = node->cb(event, &ed, node->userdata);
		// Everything except DEFER and IGNORE is final, error codes included, so a failing plugin
		// ends the walk just as an accepting one does. Its output pointer is handed over unfreed
		// and belongs to the caller from here on.
		if(rc != CORV_ERR_PLUGIN_DEFER && rc != CORV_ERR_PLUGIN_IGNORE) {
			*data_out = ed.data_out;
			*data_out_len = ed.data_out_len;
			return rc;
		}
		/* A callback that passed on may still have allocated an answer: it is not used. */
		corvelane_free(ed.data_out);
	}
	return -1;
}

int ext_auth(int event, struct corvelane *context, const void *data_in, uint16_t data_in_len, void **data_out,
			 uint16_t *data_out_len)
{
	// data_in isn't tested, so callbacks must cope with a null pointer there. On this return
	// neither output has been written.
	if(!context || !context->listener || !context->auth_method || !data_out || !data_out_len) {
		return CORV_ERR_INVAL;
	}
	// The global set is asked first and a final result there hides the listener's set. If every
	// global callback defers and a listener callback returns 0, the result is 0.
	struct security_settings *global = db.config ? &db.config->global_security_options : nullptr;
	if(global) {
		struct plugin_callback *list = event == CORV_EVENT_AUTH_START ? global->plugin_callbacks.ext_auth_start
																	  : global->plugin_callbacks.ext_auth_continue;
		int rc = ext_auth_walk(event, list, context, data_in, data_in_len, data_out, data_out_len);
		if(rc != -1) {
			return rc;
		}
	}
	struct security_settings *ls = plugin__listener_secopts(context);
	// Without a listener set the answer depends on the mode: a refusal when security is scoped per
	// listener, otherwise "not supported".
	if(!ls) {
		return (db.config && db.config->listener_scoped_security) ? CORV_ERR_AUTH : CORV_ERR_NOT_SUPPORTED;
	}
	struct plugin_callback *list =
		event == CORV_EVENT_AUTH_START ? ls->plugin_callbacks.ext_auth_start : ls->plugin_callbacks.ext_auth_continue;
	// The listener lookup may yield the global set itself, which was already walked above; a
	// second walk would call its callbacks twice.
	if(ls != global) {
		int rc = ext_auth_walk(event, list, context, data_in, data_in_len, data_out, data_out_len);
		if(rc != -1) {
			return rc;
		}
	}
	return CORV_ERR_NOT_SUPPORTED;
}

} // namespace

int corvelane_security_auth_start(struct corvelane *context, bool reauth, const void *data_in, uint16_t data_in_len,
								  void **data_out, uint16_t *data_out_len)
{
	(void)reauth; /* accepted, not passed on */
	return ext_auth(CORV_EVENT_AUTH_START, context, data_in, data_in_len, data_out, data_out_len);
}

int corvelane_security_auth_continue(struct corvelane *context, const void *data_in, uint16_t data_in_len,
									 void **data_out, uint16_t *data_out_len)
{
	return ext_auth(CORV_EVENT_AUTH_CONTINUE, context, data_in, data_in_len, data_out, data_out_len);
}
