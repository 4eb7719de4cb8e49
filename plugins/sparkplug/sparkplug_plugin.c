/* Sparkplug-aware plugin. Sparkplug B node and device birth messages (spBv1.0/<group>/NBIRTH/<node>
 * and spBv1.0/<group>/DBIRTH/<node>/<device>) are also published, retained, on
 * "$sparkplug/certificates/<birth topic>", so a host application that connects later still finds
 * every birth certificate. The birth message itself is delivered unchanged.
 *
 *   plugin /path/to/sparkplug_plugin.so
 */
#include <stdio.h>
#include <string.h>

#include "corvelane_broker.h"
#include "corvelane_plugin.h"

static corvelane_plugin_id_t *corv_pid = NULL;

static bool is_birth_topic(const char *topic)
{
	bool match = false;

	if(corvelane_topic_matches_sub("spBv1.0/+/NBIRTH/+", topic, &match) == 0 && match) {
		return true;
	}
	match = false;
	return corvelane_topic_matches_sub("spBv1.0/+/DBIRTH/+/+", topic, &match) == 0 && match;
}

static int plugin__message_in_callback(int event, void *event_data, void *userdata)
{
	struct corvelane_event_message *ed = event_data;
	corvelane_property *properties = NULL;
	char *topic;
	size_t len;

	(void)event;
	(void)userdata;

	if(ed->topic == NULL || !is_birth_topic(ed->topic)) {
		return 0;
	}

	len = strlen(ed->topic) + 25;
	topic = corvelane_malloc(len);
	if(topic == NULL) {
		return 0;
	}
	snprintf(topic, len, "$sparkplug/certificates/%s", ed->topic);

	if(corvelane_property_copy_all(&properties, ed->properties) == 0) {
		if(corvelane_broker_publish_copy(NULL, topic, (int)ed->payloadlen, ed->payload, ed->qos, true,
										 properties)) {
			corvelane_property_free_all(&properties);
		}
	}
	corvelane_free(topic);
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
	corvelane_plugin_set_info(corv_pid, "sparkplug-aware", "1.0");
	return corvelane_callback_register(corv_pid, CORV_EVENT_MESSAGE_IN, plugin__message_in_callback, NULL, NULL);
}

int corvelane_plugin_cleanup(void *user_data, struct plugin_option *opts, int opt_count)
{
	(void)user_data;
	(void)opts;
	(void)opt_count;

	corvelane_callback_unregister(corv_pid, CORV_EVENT_MESSAGE_IN, plugin__message_in_callback, NULL);
	return 0;
}
