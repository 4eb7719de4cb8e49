/* Example plugin: adds the user property "timestamp" with the UTC time the broker received the
 * message, e.g. 2024-05-01T12:00:00Z.
 *
 *   plugin /path/to/corvelane_message_timestamp.so
 */
#include <time.h>

#include "corvelane_broker.h"
#include "corvelane_plugin.h"

/* Stamps each incoming message with the current time as one text property. The single callback
   formats the time in a local buffer and appends it to the event's property list, without looking
   for a "timestamp" property the publisher may have sent. */
static corvelane_plugin_id_t *corv_pid = NULL;

static int callback_message_in(int event, void *event_data, void *userdata)
{
	struct corvelane_event_message *ed = event_data;
	struct tm tm_utc;
	time_t now;
	char timestamp[40];

	(void)event;
	(void)userdata;

	now = time(NULL);
	/* The conversion must be to UTC, since the Z in the format is a fixed letter that claims it.
	   The result has 20 characters and whole-second resolution, so messages within one second get
	   equal stamps. */
	gmtime_r(&now, &tm_utc);
	strftime(timestamp, sizeof(timestamp), "%Y-%m-%dT%H:%M:%SZ", &tm_utc);
	/* A failure to add the property becomes the callback's own result. */
	return corvelane_property_add_string_pair(&ed->properties, MQTT_PROP_USER_PROPERTY, "timestamp", timestamp);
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
	corvelane_plugin_set_info(corv_pid, "message-timestamp", "1.0");
	return corvelane_callback_register(corv_pid, CORV_EVENT_MESSAGE_IN, callback_message_in, NULL, NULL);
}

int corvelane_plugin_cleanup(void *user_data, struct plugin_option *opts, int opt_count)
{
	(void)user_data;
	(void)opts;
	(void)opt_count;
	return 0;
}
