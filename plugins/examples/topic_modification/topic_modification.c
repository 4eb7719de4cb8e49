/* Example plugin: shortens topics of the form device/<id>/data/uplink to device/<id>/data, so
 * subscribers see one topic per device whatever the uplink calls it. The topic is cut in place.
 *
 *   plugin /path/to/corvelane_topic_modification.so
 */
#include <string.h>

#include "corvelane_broker.h"
#include "corvelane_plugin.h"

static int callback_message_in(int event, void *event_data, void *userdata)
{
	struct corvelane_event_message *ed = event_data;
	bool match = false;

	(void)event;
	(void)userdata;

	if(corvelane_topic_matches_sub("device/+/data/uplink", ed->topic, &match) == 0 && match) {
		/* Drop the trailing "/uplink" (7 characters). */
		ed->topic[strlen(ed->topic) - 7] = '\0';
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
	(void)opts;
	(void)opt_count;

	/* The identifier is only needed again at cleanup: keep it as the user data. */
	*user_data = identifier;
	return corvelane_callback_register(identifier, CORV_EVENT_MESSAGE_IN, callback_message_in, NULL, NULL);
}

int corvelane_plugin_cleanup(void *user_data, struct plugin_option *opts, int opt_count)
{
	(void)opts;
	(void)opt_count;

	corvelane_callback_unregister(user_data, CORV_EVENT_MESSAGE_IN, callback_message_in, NULL);
	return 0;
}
