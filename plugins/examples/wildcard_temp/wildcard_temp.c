/* Example plugin: lets clients with the username "wildcard" subscribe to "#" (or another filter that
 * matches every topic, such as "+/#" or "$share/<name>/#") once per connection,
 * for about 20 seconds; then the broker removes the subscription again, also from a session that
 * outlives the connection, and a reconnect within that time gets no new grant. Other clients are refused
 * such filters, and every other check is left to the rest of the broker's security. Grants are not
 * kept across a restart: such subscriptions restored from persistence are removed at start-up.
 *
 *   plugin /path/to/corvelane_wildcard_temp.so
 */
#include <string.h>
#include <time.h>
#include <uthash.h>
#include <utlist.h>

#include "corvelane_broker.h"
#include "corvelane_plugin.h"

#define GRANT_SECONDS 20

struct wildcard_client {
	UT_hash_handle hh;
	struct wildcard_client *prev, *next; /* in active_subs while the grant runs */
	char *id;
	char *filter; /* the filter granted, as subscribed */
	time_t expiry;
	bool granted;
	bool active;
	bool connected;
};

static corvelane_plugin_id_t *corv_pid = NULL;
static bool restored_checked = false;
static struct wildcard_client *clients = NULL;
static struct wildcard_client *active_subs = NULL;

static void free_client(struct wildcard_client *client)
{
	HASH_DELETE(hh, clients, client);
	if(client->active) {
		DL_DELETE(active_subs, client);
	}
	corvelane_free(client->filter);
	corvelane_free(client->id);
	corvelane_free(client);
}

/* A filter that matches every topic is the wildcard this plugin limits, however it is spelt: "#",
 * "+/#", "+/+/#", ..., also as a shared subscription "$share/<name>/...". */
static bool matches_everything(const char *filter)
{
	if(!strncmp(filter, "$share/", 7)) {
		filter = strchr(filter + 7, '/');
		if(filter == NULL) {
			return false;
		}
		filter++;
	}
	while(!strncmp(filter, "+/", 2)) {
		filter += 2;
	}
	return !strcmp(filter, "#");
}

/* Removes every such subscription of the client; the filters are copied first, as each removal
 * renumbers the rest. */
static int remove_everything_filters(struct corvelane *context, void *userdata)
{
	const char *id = corvelane_client_id(context);
	const char *filter;
	char *found[16];
	int count = 0;

	struct wildcard_client *client = NULL;

	(void)userdata;
	if(id == NULL) {
		return 0;
	}
	HASH_FIND(hh, clients, id, strlen(id), client);
	if(client && client->active) {
		return 0;
	}
	do {
		count = 0;
		for(int i = 0; (filter = corvelane_client_sub_filter(context, i)) != NULL && count < 16; i++) {
			if(matches_everything(filter)) {
				found[count] = corvelane_strdup(filter);
				if(found[count] == NULL) {
					break;
				}
				count++;
			}
		}
		for(int i = 0; i < count; i++) {
			corvelane_subscription_delete(id, found[i]);
			corvelane_free(found[i]);
		}
	} while(count == 16);
	return 0;
}

static int callback_connect(int event, void *event_data, void *userdata)
{
	struct corvelane_event_connect *ed = event_data;
	struct wildcard_client *client;
	const char *username, *id;

	(void)event;
	(void)userdata;

	username = corvelane_client_username(ed->client);
	id = corvelane_client_id(ed->client);
	if(username == NULL || strcmp(username, "wildcard") || id == NULL) {
		return 0;
	}
	HASH_FIND(hh, clients, id, strlen(id), client);
	if(client) {
		/* Back while its grant runs: the grant keeps its end, and there is no second one. */
		client->connected = true;
		return 0;
	}
	client = corvelane_calloc(1, sizeof(struct wildcard_client));
	if(client == NULL) {
		return CORV_ERR_NOMEM;
	}
	client->id = corvelane_strdup(id);
	if(client->id == NULL) {
		corvelane_free(client);
		return CORV_ERR_NOMEM;
	}
	client->connected = true;
	HASH_ADD_KEYPTR(hh, clients, client->id, strlen(client->id), client);
	return 0;
}

static int callback_disconnect(int event, void *event_data, void *userdata)
{
	struct corvelane_event_disconnect *ed = event_data;
	struct wildcard_client *client;
	const char *id;

	(void)event;
	(void)userdata;

	id = corvelane_client_id(ed->client);
	if(id == NULL) {
		return 0;
	}
	HASH_FIND(hh, clients, id, strlen(id), client);
	if(client == NULL) {
		return 0;
	}
	if(client->active) {
		/* A persistent session keeps its "#" subscription: the entry stays until the tick has
		 * taken it away at the grant's end. */
		client->connected = false;
		return 0;
	}
	free_client(client);
	return 0;
}

static int acl_check_callback(int event, void *event_data, void *userdata)
{
	struct corvelane_event_acl_check *ed = event_data;
	struct wildcard_client *client = NULL;
	const char *id;

	(void)event;
	(void)userdata;

	if(ed->access != CORV_ACL_SUBSCRIBE || ed->topic == NULL || !matches_everything(ed->topic)) {
		return CORV_ERR_PLUGIN_IGNORE;
	}
	id = corvelane_client_id(ed->client);
	if(id) {
		HASH_FIND(hh, clients, id, strlen(id), client);
	}
	if(client == NULL || client->granted) {
		return CORV_ERR_ACL_DENIED;
	}
	client->filter = corvelane_strdup(ed->topic);
	if(client->filter == NULL) {
		return CORV_ERR_ACL_DENIED;
	}
	client->granted = true;
	client->expiry = time(NULL) + GRANT_SECONDS;
	client->active = true;
	DL_APPEND(active_subs, client);
	return CORV_ERR_SUCCESS;
}

static int callback_tick(int event, void *event_data, void *userdata)
{
	struct corvelane_event_tick *ed = event_data;
	struct wildcard_client *client, *tmp;
	time_t now = time(NULL);

	(void)event;
	(void)userdata;

	/* Grants live in memory only: a session restored from persistence at start-up holds no running
	 * grant, so its wildcard subscriptions go at once. */
	if(!restored_checked) {
		restored_checked = true;
		corvelane_apply_on_all_clients(remove_everything_filters, NULL);
	}

	/* Grants are in the order they were made, so the expired ones are at the front. The entry of
	 * a connected client stays in `clients`, still granted: no second "#" for this connection.
	 * The subscription goes whether the client is connected or not. */
	DL_FOREACH_SAFE(active_subs, client, tmp) {
		if(client->expiry >= now) {
			break;
		}
		corvelane_subscription_delete(client->id, client->filter);
		DL_DELETE(active_subs, client);
		client->active = false;
		if(!client->connected) {
			free_client(client);
		}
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
	corvelane_plugin_set_info(corv_pid, "wildcard-temp", "1.0");

	rc = corvelane_callback_register(corv_pid, CORV_EVENT_CONNECT, callback_connect, NULL, NULL);
	if(rc) {
		return rc;
	}
	rc = corvelane_callback_register(corv_pid, CORV_EVENT_DISCONNECT, callback_disconnect, NULL, NULL);
	if(rc) {
		return rc;
	}
	rc = corvelane_callback_register(corv_pid, CORV_EVENT_ACL_CHECK, acl_check_callback, NULL, NULL);
	if(rc) {
		return rc;
	}
	return corvelane_callback_register(corv_pid, CORV_EVENT_TICK, callback_tick, NULL, NULL);
}

int corvelane_plugin_cleanup(void *user_data, struct plugin_option *opts, int opt_count)
{
	struct wildcard_client *client, *tmp;

	(void)user_data;
	(void)opts;
	(void)opt_count;

	HASH_ITER(hh, clients, client, tmp) {
		free_client(client);
	}
	/* Loaded again, it holds no grants: the wildcard subscriptions left behind go then too. */
	restored_checked = false;
	return 0;
}
