/* Example plugin: refuses clients that speak MQTT 3.1 ("MQIsdp"); MQTT 3.1.1 and 5.0 clients are
 * left to the next authentication check.
 *
 *   plugin /path/to/corvelane_deny_protocol_version.so
 */
#include "corvelane_broker.h"
#include "corvelane_plugin.h"

/* Filters clients at basic authentication by the protocol version they connected with. The
   callback either refuses or defers and never grants access itself, so an accepted version still
   needs another check to admit it. Init stores the plugin identifier, which cleanup needs again to
   unregister the callback. */
static corvelane_plugin_id_t *corv_pid = NULL;

static int basic_auth_callback(int event, void *event_data, void *userdata)
{
	struct corvelane_event_basic_auth *ed = event_data;
	int version;

	(void)event;
	(void)userdata;

	version = corvelane_client_protocol_version(ed->client);
	/* These are MQTT protocol levels: 4 is 3.1.1 and 5 is 5.0. The test lists what may pass, so
	   level 3 (MQTT 3.1) and any other value are refused. */
	if(version == 4 || version == 5) {
		return CORV_ERR_PLUGIN_DEFER;
	}
	return CORV_ERR_AUTH;
}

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
	return corvelane_callback_register(corv_pid, CORV_EVENT_BASIC_AUTH, basic_auth_callback, NULL, NULL);
}

int corvelane_plugin_cleanup(void *user_data, struct plugin_option *opts, int opt_count)
{
	(void)user_data;
	(void)opts;
	(void)opt_count;

	corvelane_callback_unregister(corv_pid, CORV_EVENT_BASIC_AUTH, basic_auth_callback, NULL);
	return 0;
}
