/* Example plugin: prints the id and address of every client that publishes to the topic
 * "troublesome/topic".
 *
 *   plugin /path/to/corvelane_print_ip_on_publish.so
 */
#include <stdio.h>
#include <string.h>

#include "corvelane_broker.h"
#include "corvelane_plugin.h"

static corvelane_plugin_id_t *corv_pid = NULL;

static int callback_message_in(int event, void *event_data, void *userdata)
{
	struct corvelane_event_message *ed = event_data;
	const char *id, *address;

	(void)event;
	(void)userdata;

	if(ed->topic && !strcmp(ed->topic, "troublesome/topic")) {
		id = corvelane_client_id(ed->client);
		address = corvelane_client_address(ed->client);
		printf("PUBLISH FROM %s on IP %s\n", id ? id : "(none)", address ? address : "(none)");
		fflush(stdout);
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
	corvelane_plugin_set_info(corv_pid, "print-ip-on-publish", "1.0");
	return corvelane_callback_register(corv_pid, CORV_EVENT_MESSAGE_IN, callback_message_in, NULL, NULL);
}

int corvelane_plugin_cleanup(void *user_data, struct plugin_option *opts, int opt_count)
{
	(void)user_data;
	(void)opts;
	(void)opt_count;
	return 0;
}
