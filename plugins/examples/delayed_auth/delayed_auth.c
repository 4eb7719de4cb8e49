/* Example plugin: answers basic authentication later instead of at once, as a plugin asking an
 * outside service would. Each client waits about 5 seconds; then a random draw stands in for the
 * service's verdict and admits roughly three clients in four. A client that retries while it
 * waits starts its wait again.
 *
 * This only shows the delayed-authentication API: it admits clients by chance and is no access
 * check. Do not load it on a broker that needs one.
 *
 *   plugin /path/to/corvelane_delayed_auth.so
 */
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <uthash.h>

#include "corvelane_broker.h"
#include "corvelane_plugin.h"

struct pending_client {
	UT_hash_handle hh;
	char *id;
	time_t last_attempt;
};

static corvelane_plugin_id_t *corv_pid = NULL;
static struct pending_client *clients = NULL;
static time_t last_check = 0;

static void free_client(struct pending_client *client)
{
	HASH_DELETE(hh, clients, client);
	corvelane_free(client->id);
	corvelane_free(client);
}

static int basic_auth_callback(int event, void *event_data, void *userdata)
{
	struct corvelane_event_basic_auth *ed = event_data;
	struct pending_client *client;
	const char *id;
	time_t now = time(NULL);

	(void)event;
	(void)userdata;

	id = corvelane_client_id(ed->client);
	if(id == NULL) {
		return CORV_ERR_AUTH;
	}
	HASH_FIND(hh, clients, id, strlen(id), client);
	if(client) {
		client->last_attempt = now;
		return CORV_ERR_AUTH_DELAYED;
	}

	client = corvelane_calloc(1, sizeof(struct pending_client));
	if(client == NULL) {
		return CORV_ERR_NOMEM;
	}
	client->id = corvelane_strdup(id);
	if(client->id == NULL) {
		corvelane_free(client);
		return CORV_ERR_NOMEM;
	}
	client->last_attempt = now;
	HASH_ADD_KEYPTR(hh, clients, client->id, strlen(client->id), client);
	corvelane_log_printf(CORV_LOG_DEBUG, "Starting auth for %s at %ld", client->id, (long)now);
	return CORV_ERR_AUTH_DELAYED;
}

static int callback_tick(int event, void *event_data, void *userdata)
{
	struct corvelane_event_tick *ed = event_data;
	struct pending_client *client, *tmp;
	time_t now = time(NULL);

	(void)event;
	(void)userdata;

	if(now >= last_check) {
		HASH_ITER(hh, clients, client, tmp) {
			if(now - client->last_attempt > 5) {
				int result = (random() % 1000 <= 740) ? CORV_ERR_SUCCESS : CORV_ERR_AUTH;
				corvelane_log_printf(CORV_LOG_DEBUG, "Completing auth for %s at %ld", client->id, (long)now);
				corvelane_complete_basic_auth(client->id, result);
				free_client(client);
			}
		}
		last_check = now;
	}
	ed->delay_s = 1;
	ed->delay_ms = 0;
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
	corvelane_plugin_set_info(corv_pid, "delayed-auth", "1.0");
	corvelane_log_printf(CORV_LOG_WARNING,
						 "Warning: delayed-auth admits clients at random; it is a demonstration, not an access check.");

	rc = corvelane_callback_register(corv_pid, CORV_EVENT_BASIC_AUTH, basic_auth_callback, NULL, NULL);
	if(rc) {
		return rc;
	}
	return corvelane_callback_register(corv_pid, CORV_EVENT_TICK, callback_tick, NULL, NULL);
}

int corvelane_plugin_cleanup(void *user_data, struct plugin_option *opts, int opt_count)
{
	struct pending_client *client, *tmp;

	(void)user_data;
	(void)opts;
	(void)opt_count;

	HASH_ITER(hh, clients, client, tmp) {
		free_client(client);
	}
	return 0;
}
