/* Example plugin: publishes each client's connection state as a retained message on
 * "$SYS/broker/connection/client/<client id>/state": "1" while connected, "0" after it went away.
 * The "0" expires after a day, so clients that never come back do not pile up.
 *
 *   plugin /path/to/corvelane_connection_state.so
 */
#include <stdio.h>

#include "corvelane_broker.h"
#include "corvelane_plugin.h"

static corvelane_plugin_id_t *corv_pid = NULL;

/* The state topic of the client in topic[1024]; false when the id makes it too long. */
static bool state_topic(char *topic, size_t size, const struct corvelane *client)
{
	const char *id = corvelane_client_id(client);
	int len = snprintf(topic, size, "$SYS/broker/connection/client/%s/state", id ? id : "");
	return len > 0 && (size_t)len < size;
}

static int callback_connect(int event, void *event_data, void *userdata)
{
	struct corvelane_event_connect *ed = event_data;
	char topic[1024];

	(void)event;
	(void)userdata;

	if(state_topic(topic, sizeof(topic), ed->client)) {
		corvelane_broker_publish_copy(NULL, topic, 1, "1", 0, true, NULL);
	}
	return 0;
}

static int callback_disconnect(int event, void *event_data, void *userdata)
{
	struct corvelane_event_disconnect *ed = event_data;
	corvelane_property *properties = NULL;
	char topic[1024];
	int rc;

	(void)event;
	(void)userdata;

	if(!state_topic(topic, sizeof(topic), ed->client)) {
		return 0;
	}
	rc = corvelane_property_add_int32(&properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, 86400);
	if(rc) {
		return rc;
	}
	if(corvelane_broker_publish_copy(NULL, topic, 1, "0", 0, true, properties)) {
		/* On failure the properties stay ours. */
		corvelane_property_free_all(&properties);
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
	int rc;

	(void)user_data;
	(void)opts;
	(void)opt_count;

	corv_pid = identifier;
	corvelane_plugin_set_info(corv_pid, "connection-state", "1.0");

	rc = corvelane_callback_register(corv_pid, CORV_EVENT_CONNECT, callback_connect, NULL, NULL);
	if(rc) {
		return rc;
	}
	return corvelane_callback_register(corv_pid, CORV_EVENT_DISCONNECT, callback_disconnect, NULL, NULL);
}

int corvelane_plugin_cleanup(void *user_data, struct plugin_option *opts, int opt_count)
{
	(void)user_data;
	(void)opts;
	(void)opt_count;
	return 0;
}
