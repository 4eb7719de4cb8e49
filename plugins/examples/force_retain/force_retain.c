/* Example plugin: makes every incoming message a retained one.
 *
 *   plugin /path/to/corvelane_force_retain.so
 */
#include "corvelane_broker.h"
#include "corvelane_plugin.h"

/* Sets the retain flag on each incoming message through a single callback, whatever the publisher
   chose. */
static corvelane_plugin_id_t *corv_pid = NULL;

static int callback_message_in(int event, void *event_data, void *userdata)
{
	struct corvelane_event_message *ed = event_data;

	(void)event;
	(void)userdata;

	/* The event is changed in place, and returning 0 reports success. Under MQTT rules a retained
	   message with an empty payload clears the topic's retained message, so an ordinary empty
	   publish takes on that meaning here. */
	ed->retain = true;
	return 0;
}

/* The result is 5 when the offered list contains it, at any position, and -1 otherwise. */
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
	corvelane_plugin_set_info(corv_pid, "force-retain", "1.0");
	return corvelane_callback_register(corv_pid, CORV_EVENT_MESSAGE_IN, callback_message_in, NULL, NULL);
}

int corvelane_plugin_cleanup(void *user_data, struct plugin_option *opts, int opt_count)
{
	(void)user_data;
	(void)opts;
	(void)opt_count;
	return 0;
}
