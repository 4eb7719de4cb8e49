/* Example plugin: admits exactly the clients that connect from 127.0.0.1 and refuses all others,
 * whatever username or password they send.
 *
 *   plugin /path/to/corvelane_auth_by_ip.so
 */
#include <string.h>

#include "corvelane_broker.h"
#include "corvelane_plugin.h"

/* Decides each basic-authentication event from the client's address alone. Init registers the one
   callback, which answers with success or refusal and never defers, so username and password are
   not even read. */
static corvelane_plugin_id_t *corv_pid = NULL;

static int basic_auth_callback(int event, void *event_data, void *userdata)
{
	struct corvelane_event_basic_auth *ed = event_data;
	const char *address;

	(void)event;
	(void)userdata;

	address = corvelane_client_address(ed->client);
	if(address && !strcmp(address, "127.0.0.1")) {
		return CORV_ERR_SUCCESS;
	}
	return CORV_ERR_AUTH;
}

/* Offered 3, 4 and 5 this gives 5; an empty list gives -1. */
int corvelane_plugin_version(int supported_version_count, const int *supported_versions)
{
	for(int i = 0; i < supported_version_count; i++) {
		if(supported_versions[i] == 5) {
			return 5;
		}
	}
	return -1;
}

int corvelane_plugin_init(corvelane_plugin_id_t *identifier, void **user_data, struct plugin_option *opts,
						  int opt_count)
{
	(void)user_data;
	(void)opts;
	(void)opt_count;

	corv_pid = identifier;
	corvelane_plugin_set_info(corv_pid, "auth-by-ip", "1.0");
	corvelane_log_printf(CORV_LOG_WARNING, "Warning: auth-by-ip admits every client from 127.0.0.1 whatever it sends; "
										   "it is a demonstration, not an access check.");
	return corvelane_callback_register(corv_pid, CORV_EVENT_BASIC_AUTH, basic_auth_callback, NULL, NULL);
}

int corvelane_plugin_cleanup(void *user_data, struct plugin_option *opts, int opt_count)
{
	(void)user_data;
	(void)opts;
	(void)opt_count;
	return 0;
}
