/* Example plugin: prefixes every incoming payload with "hello ". The new payload also carries a
 * terminating zero byte, so it is one byte longer than the two parts.
 *
 *   plugin /path/to/corvelane_payload_modification.so
 */
#include <string.h>

#include "corvelane_broker.h"
#include "corvelane_plugin.h"

static corvelane_plugin_id_t *corv_pid = NULL;

static int callback_message_in(int event, void *event_data, void *userdata)
{
	struct corvelane_event_message *ed = event_data;
	char *new_payload;
	uint32_t new_payloadlen;

	(void)event;
	(void)userdata;

	/* The broker takes the new payload over and frees the old one, so it must come from the
	 * broker's allocator. */
	new_payloadlen = ed->payloadlen + (uint32_t)strlen("hello ") + 1;
	new_payload = corvelane_calloc(1, new_payloadlen);
	if(new_payload == NULL) {
		return CORV_ERR_NOMEM;
	}
	memcpy(new_payload, "hello ", strlen("hello "));
	if(ed->payloadlen) {
		memcpy(new_payload + strlen("hello "), ed->payload, ed->payloadlen);
	}

	ed->payload = new_payload;
	ed->payloadlen = new_payloadlen;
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
	corvelane_plugin_set_info(corv_pid, "payload-modification", "1.0");
	return corvelane_callback_register(corv_pid, CORV_EVENT_MESSAGE_IN, callback_message_in, NULL, NULL);
}

int corvelane_plugin_cleanup(void *user_data, struct plugin_option *opts, int opt_count)
{
	(void)user_data;
	(void)opts;
	(void)opt_count;
	return 0;
}
