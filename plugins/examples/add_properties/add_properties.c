/* Example plugin: stamps every incoming message with three user properties, telling subscribers
 * when the broker received it and from which client.
 *
 *   plugin /path/to/corvelane_add_properties.so
 */
#include <stdio.h>
#include <time.h>

#include "corvelane_broker.h"
#include "corvelane_plugin.h"

static corvelane_plugin_id_t *corv_pid = NULL;

static int callback_message_in(int event, void *event_data, void *userdata)
{
	struct corvelane_event_message *ed = event_data;
	struct timespec ts;
	char timestamp[50];
	const char *username;
	int rc;

	(void)event;
	(void)userdata;

	clock_gettime(CLOCK_REALTIME, &ts);
	snprintf(timestamp, sizeof(timestamp), "%li%03lu", (long)ts.tv_sec, (unsigned long)(ts.tv_nsec / 1000000));

	rc = corvelane_property_add_string_pair(&ed->properties, MQTT_PROP_USER_PROPERTY, "$timestamp", timestamp);
	if(rc) {
		return rc;
	}
	rc = corvelane_property_add_string_pair(&ed->properties, MQTT_PROP_USER_PROPERTY, "$clientid",
											corvelane_client_id(ed->client));
	if(rc) {
		return rc;
	}
	/* An anonymous client has no username: leave the property out rather than refuse its message. */
	username = corvelane_client_username(ed->client);
	if(username) {
		rc = corvelane_property_add_string_pair(&ed->properties, MQTT_PROP_USER_PROPERTY, "$client_username",
												username);
		if(rc) {
			return rc;
		}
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
	corvelane_plugin_set_info(corv_pid, "add-properties", "1.0");
	return corvelane_callback_register(corv_pid, CORV_EVENT_MESSAGE_IN, callback_message_in, NULL, NULL);
}

int corvelane_plugin_cleanup(void *user_data, struct plugin_option *opts, int opt_count)
{
	(void)user_data;
	(void)opts;
	(void)opt_count;
	return 0;
}
