/* Example plugin: downgrades every QoS 2 subscription to QoS 1, keeping the other subscription
 * options (no local, retain as published, retain handling) as the client asked.
 *
 *   plugin /path/to/corvelane_limit_subscription_qos.so
 */
#include "corvelane_broker.h"
#include "corvelane_plugin.h"

static corvelane_plugin_id_t *corv_pid = NULL;

static int callback_subscribe(int event, void *event_data, void *userdata)
{
	struct corvelane_event_subscribe *ed = event_data;

	(void)event;
	(void)userdata;

	if(ed->data.options & 0x02) {
		ed->data.options = (uint8_t)((ed->data.options & 0xFC) | 0x01);
	}
	return 0;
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
	corvelane_plugin_set_info(corv_pid, "limit-subscription-qos", "1.0");
	return corvelane_callback_register(corv_pid, CORV_EVENT_SUBSCRIBE, callback_subscribe, NULL, NULL);
}
