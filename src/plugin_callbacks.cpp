/* Event callback registry: which functions are registered for which event in which security set. */
#include <utlist.h>

#include "broker_internal.h"
#include "plugin_host.h"

namespace {

const char *const plugin_event_names[] = {
	"reload",
	"acl-check",
	"basic-auth",
	"auth-start",
	"auth-continue",
	"control",
	"message-in",
	"psk-key",
	"tick",
	"disconnect",
	"connect",
	"subscribe",
	"unsubscribe",
	"persist-restore",
	"persist-base-msg-add",
	"persist-base-msg-delete",
	"persist-retain-msg-set",
	"persist-retain-msg-delete",
	"persist-client-add",
	"persist-client-delete",
	"persist-client-update",
	"persist-subscription-add",
	"persist-subscription-delete",
	"persist-client-msg-add",
	"persist-client-msg-delete",
	"persist-client-msg-update",
	"message-out",
	"connect", /* client-offline shares the connect text */
	"persist-will-add",
	"persist-will-delete",
};
static_assert(sizeof(plugin_event_names) / sizeof(plugin_event_names[0]) == CORV_EVENT_MAX);

bool is_persist_event(int event)
{
	return (event >= CORV_EVENT_PERSIST_RESTORE && event <= CORV_EVENT_PERSIST_CLIENT_MSG_UPDATE) ||
		   event == CORV_EVENT_PERSIST_WILL_ADD || event == CORV_EVENT_PERSIST_WILL_DELETE;
}

/* Removes the first node of `identifier` with `cb_func` from every attached set. */
int remove_from_sets(corvelane_plugin_id_t *identifier, int event, corvelane_event_callback cb_func)
{
	for(int i = 0; i < identifier->security_option_count; i++) {
		struct plugin_callback **base = plugin__get_callback_base(identifier->security_options[i], event);
		if(!base) {
			return CORV_ERR_NOT_SUPPORTED;
		}
		struct plugin_callback *node, *tmp;
		DL_FOREACH_SAFE(*base, node, tmp)
		{
			if(node->identifier == identifier && node->cb == cb_func) {
				DL_DELETE(*base, node);
				corvelane_free(node);
				break;
			}
		}
	}
	return CORV_ERR_SUCCESS;
}

void remove_own_callback(corvelane_plugin_id_t *identifier, struct own_callback *own)
{
	DL_DELETE(identifier->own_callbacks, own);
	corvelane_free(own);
}

} // namespace

const char *plugin__event_name(int event)
{
	if(event < CORV_EVENT_MIN || event > CORV_EVENT_MAX) {
		return "";
	}
	return plugin_event_names[event - 1];
}

struct plugin_callback **plugin__get_callback_base(struct security_settings *security_opts, int event)
{
	if(!security_opts) {
		return nullptr;
	}
	struct plugin_callback_lists *l = &security_opts->plugin_callbacks;
	switch(event) {
		case CORV_EVENT_RELOAD: return &l->reload;
		case CORV_EVENT_ACL_CHECK: return &l->acl_check;
		case CORV_EVENT_BASIC_AUTH: return &l->basic_auth;
		case CORV_EVENT_AUTH_START: return &l->ext_auth_start;
		case CORV_EVENT_AUTH_CONTINUE: return &l->ext_auth_continue;
		case CORV_EVENT_MESSAGE_IN: return &l->message_in;
		case CORV_EVENT_PSK_KEY: return &l->psk_key;
		case CORV_EVENT_TICK: return &l->tick;
		case CORV_EVENT_DISCONNECT: return &l->disconnect;
		case CORV_EVENT_CONNECT: return &l->connect;
		case CORV_EVENT_SUBSCRIBE: return &l->subscribe;
		case CORV_EVENT_UNSUBSCRIBE: return &l->unsubscribe;
		case CORV_EVENT_PERSIST_RESTORE: return &l->persist_restore;
		case CORV_EVENT_PERSIST_BASE_MSG_ADD: return &l->persist_base_msg_add;
		case CORV_EVENT_PERSIST_BASE_MSG_DELETE: return &l->persist_base_msg_delete;
		case CORV_EVENT_PERSIST_RETAIN_MSG_SET: return &l->persist_retain_msg_set;
		case CORV_EVENT_PERSIST_RETAIN_MSG_DELETE: return &l->persist_retain_msg_delete;
		case CORV_EVENT_PERSIST_CLIENT_ADD: return &l->persist_client_add;
		case CORV_EVENT_PERSIST_CLIENT_DELETE: return &l->persist_client_delete;
		case CORV_EVENT_PERSIST_CLIENT_UPDATE: return &l->persist_client_update;
		case CORV_EVENT_PERSIST_SUBSCRIPTION_ADD: return &l->persist_subscription_add;
		case CORV_EVENT_PERSIST_SUBSCRIPTION_DELETE: return &l->persist_subscription_delete;
		case CORV_EVENT_PERSIST_CLIENT_MSG_ADD: return &l->persist_client_msg_add;
		case CORV_EVENT_PERSIST_CLIENT_MSG_DELETE: return &l->persist_client_msg_delete;
		case CORV_EVENT_PERSIST_CLIENT_MSG_UPDATE: return &l->persist_client_msg_update;
		case CORV_EVENT_MESSAGE_OUT: return &l->message_out;
		case CORV_EVENT_CLIENT_OFFLINE: return &l->client_offline;
		case CORV_EVENT_PERSIST_WILL_ADD: return &l->persist_will_add;
		case CORV_EVENT_PERSIST_WILL_DELETE: return &l->persist_will_delete;
		default: return nullptr; /* control (6) has its own registry */
	}
}

int corvelane_callback_register(corvelane_plugin_id_t *identifier, int event, corvelane_event_callback cb_func,
								const void *event_data, void *userdata)
{
	if(!identifier || !cb_func) {
		return CORV_ERR_INVAL;
	}
	if(db.config && db.config->persistence && is_persist_event(event)) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: `persistence true` cannot be used with a persistence plugin.");
		return CORV_ERR_INVAL;
	}
	if(event == CORV_EVENT_CONTROL) {
		return control__register_callback(identifier, cb_func, static_cast<const char *>(event_data), userdata);
	}

	auto *own = static_cast<struct own_callback *>(corvelane_calloc(1, sizeof(struct own_callback)));
	if(!own) {
		return CORV_ERR_NOMEM;
	}
	own->cb = cb_func;
	own->event = event;
	DL_APPEND(identifier->own_callbacks, own);

	if(identifier->security_option_count == 0) {
		log__printf(nullptr, CORV_LOG_WARNING, "Plugin could not register callback '%s'", plugin__event_name(event));
		return CORV_ERR_INVAL;
	}

	for(int i = 0; i < identifier->security_option_count; i++) {
		struct plugin_callback **base = plugin__get_callback_base(identifier->security_options[i], event);
		if(!base) {
			return CORV_ERR_NOT_SUPPORTED;
		}
		struct plugin_callback *node;
		DL_FOREACH(*base, node)
		{
			if(node->identifier == identifier && node->cb == cb_func) {
				return CORV_ERR_ALREADY_EXISTS;
			}
		}
		node = static_cast<struct plugin_callback *>(corvelane_calloc(1, sizeof(struct plugin_callback)));
		if(!node) {
			remove_own_callback(identifier, own);
			return CORV_ERR_NOMEM;
		}
		node->cb = cb_func;
		node->userdata = userdata;
		node->identifier = identifier;
		DL_APPEND(*base, node);
	}

	if(identifier->plugin_name) {
		log__printf(nullptr, CORV_LOG_INFO, "Plugin %s has registered to receive '%s' events.",
					identifier->plugin_name, plugin__event_name(event));
	} else {
		log__printf(nullptr, CORV_LOG_INFO, "Plugin has registered to receive '%s' events.",
					plugin__event_name(event));
	}
	return CORV_ERR_SUCCESS;
}

int corvelane_callback_unregister(corvelane_plugin_id_t *identifier, int event, corvelane_event_callback cb_func,
								  const void *event_data)
{
	if(!identifier || !cb_func) {
		return CORV_ERR_INVAL;
	}
	if(event == CORV_EVENT_CONTROL) {
		return control__unregister_callback(identifier, cb_func, static_cast<const char *>(event_data));
	}
	struct own_callback *own;
	DL_FOREACH(identifier->own_callbacks, own)
	{
		if(own->event == event && own->cb == cb_func) {
			break;
		}
	}
	if(!own) {
		return CORV_ERR_NOT_FOUND;
	}
	int rc = remove_from_sets(identifier, event, cb_func);
	if(rc) {
		return rc;
	}
	remove_own_callback(identifier, own);
	return CORV_ERR_SUCCESS;
}

int plugin__callback_unregister_all(corvelane_plugin_id_t *identifier)
{
	if(!identifier) {
		return CORV_ERR_INVAL;
	}
	control__unregister_all_callbacks(identifier);
	struct own_callback *own, *tmp;
	DL_FOREACH_SAFE(identifier->own_callbacks, own, tmp)
	{
		remove_from_sets(identifier, own->event, own->cb);
		remove_own_callback(identifier, own);
	}
	return CORV_ERR_SUCCESS;
}
