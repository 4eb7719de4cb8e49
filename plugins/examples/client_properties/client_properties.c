/* Example plugin: prints who sent each incoming message and what it carries, showing the client
 * accessors of the plugin API.
 *
 *   plugin /path/to/corvelane_client_properties.so
 */
#include <stdio.h>

#include "corvelane_broker.h"
#include "corvelane_plugin.h"

/* Prints four lines to standard output for each incoming message: the sender's address, id and
   username, then the payload. The callback only reads the event and returns 0, so the message
   itself is left unchanged. */
static corvelane_plugin_id_t *corv_pid = NULL;

/* Replaces NULL with a printable text, because passing NULL for %s is undefined in C; an anonymous
   client's username is one such case. */
static const char *or_none(const char *s)
{
	return s ? s : "(none)";
}

static int callback_message_in(int event, void *event_data, void *userdata)
{
	struct corvelane_event_message *ed = event_data;

	(void)event;
	(void)userdata;

	printf("printf-example - client address: %s\n", or_none(corvelane_client_address(ed->client)));
	printf("printf-example - client id: %s\n", or_none(corvelane_client_id(ed->client)));
	printf("printf-example - client username: %s\n", or_none(corvelane_client_username(ed->client)));
	/* The precision limits the read to payloadlen bytes, so the payload needs no terminator.
	   Printing still stops at the first zero byte, so binary payloads may appear shortened. */
	printf("printf-example - payload: '%.*s'\n", (int)ed->payloadlen, ed->payload ? (const char *)ed->payload : "");
	/* Standard output is usually block-buffered when it goes to a file or pipe; flushing makes the
	   lines appear with each message. */
	fflush(stdout);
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
	corvelane_plugin_set_info(corv_pid, "client-properties", "1.0");
	return corvelane_callback_register(corv_pid, CORV_EVENT_MESSAGE_IN, callback_message_in, NULL, NULL);
}

int corvelane_plugin_cleanup(void *user_data, struct plugin_option *opts, int opt_count)
{
	(void)user_data;
	(void)opts;
	(void)opt_count;
	return 0;
}
