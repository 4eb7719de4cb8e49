/* Example plugin: a histogram of how long clients stay connected, published as retained messages
 * on "$SYS/broker/client/lifetimes/<bucket>" (buckets of a 1-2-5 series of seconds, e.g. 0, 1, 2,
 * 5, 10, ... 1k, 2k, ...). Each bucket counts the connections whose lifetime was at most its bound
 * and above the previous one; changed buckets are published at most every 10 seconds.
 *
 *   plugin /path/to/corvelane_client_lifetime_stats.so
 */
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <uthash.h>

#include "corvelane_broker.h"
#include "corvelane_plugin.h"

/* Measures each connection from its connect event to its disconnect event and adds it to a
   histogram. The connect callback stores a start time in a hash table keyed by client id; the
   disconnect callback takes the entry out and counts its age in one bucket. The tick callback
   compares the counts with those last published and sends just the buckets that differ. Clients
   still connected are therefore not in the histogram, and cleanup drops them uncounted. */
#define BUCKET_COUNT 28

/* One open connection. The entry owns id, which is also its hash key, so id must stay allocated
   and unchanged while the entry is in the table. */
struct lifetime_client {
	UT_hash_handle hh;
	char *id;
	time_t connected_at;
};

static corvelane_plugin_id_t *corv_pid = NULL;

/* Upper bounds in seconds. They must stay in ascending order, since the search stops at the first
   match, and index by index in step with the labels in lifetime_strs. */
static const uint32_t lifetime_values[BUCKET_COUNT] = {
	0, 1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000, 50000, 100000, 200000,
	500000, 1000000, 2000000, 5000000, 10000000, 20000000, 50000000, 100000000, 200000000, 500000000,
};
static const char *const lifetime_strs[BUCKET_COUNT] = {
	"0", "1", "2", "5", "10", "20", "50", "100", "200", "500", "1k", "2k", "5k", "10k", "20k", "50k",
	"100k", "200k", "500k", "1M", "2M", "5M", "10M", "20M", "50M", "100M", "200M", "500M",
};
static uint64_t lifetime_counts[BUCKET_COUNT];
/* The counts as last published; a bucket is due for publishing when its entry here differs from
   lifetime_counts. */
static uint64_t last_lifetime_counts[BUCKET_COUNT];
static time_t last_report = 0;
static struct lifetime_client *local_lifetimes = NULL;

/* Picks the first bound not below the lifetime: 7 seconds passes 0, 1, 2 and 5 and is counted
   under 10, while exactly 5 is counted under 5. A negative lifetime, possible when the system
   clock is set back, falls in bucket 0. */
static void count_lifetime(time_t lifetime)
{
	for(int i = 0; i < BUCKET_COUNT; i++) {
		if(lifetime <= (time_t)lifetime_values[i]) {
			lifetime_counts[i]++;
			return;
		}
	}
	/* Longer than the last bound: not counted. */
}

static int callback_connect(int event, void *event_data, void *userdata)
{
	struct corvelane_event_connect *ed = event_data;
	struct lifetime_client *client;
	const char *id;

	(void)event;
	(void)userdata;

	id = corvelane_client_id(ed->client);
	if(id == NULL) {
		return 0;
	}
	HASH_FIND(hh, local_lifetimes, id, strlen(id), client);
	if(client) {
		/* Still counting an earlier connection with this id: keep its start. */
		return 0;
	}
	/* Running out of memory here only costs a measurement: the callback still returns 0, and the
	   later disconnect finds no entry and counts nothing. */
	client = corvelane_calloc(1, sizeof(struct lifetime_client));
	if(client == NULL) {
		return 0;
	}
	client->id = corvelane_strdup(id);
	if(client->id == NULL) {
		corvelane_free(client);
		return 0;
	}
	client->connected_at = time(NULL);
	/* uthash keeps the key pointer rather than a copy, so the key is the entry's own string and
	   not the id obtained from the client. */
	HASH_ADD_KEYPTR(hh, local_lifetimes, client->id, strlen(client->id), client);
	return 0;
}

static int callback_disconnect(int event, void *event_data, void *userdata)
{
	struct corvelane_event_disconnect *ed = event_data;
	struct lifetime_client *client;
	const char *id;

	(void)event;
	(void)userdata;

	id = corvelane_client_id(ed->client);
	if(id == NULL) {
		return 0;
	}
	HASH_FIND(hh, local_lifetimes, id, strlen(id), client);
	if(client) {
		count_lifetime(time(NULL) - client->connected_at);
		/* The entry must leave the table before its id and itself are freed, because the table
		   links run through it. */
		HASH_DELETE(hh, local_lifetimes, client);
		corvelane_free(client->id);
		corvelane_free(client);
	}
	return 0;
}

static int callback_tick(int event, void *event_data, void *userdata)
{
	char topic[40], payload[40];
	time_t now;

	(void)event;
	(void)event_data;
	(void)userdata;

	now = time(NULL);
	/* The comparison is strict and in whole seconds, so reports are at least 11 seconds apart.
	   With last_report starting at 0, the first tick is already due. */
	if(now - last_report > 10) {
		last_report = now;
		for(int i = 0; i < BUCKET_COUNT; i++) {
			if(lifetime_counts[i] != last_lifetime_counts[i]) {
				/* The longest labels have four characters, making a topic of 33, which fits the
				   buffer with its terminator. */
				snprintf(topic, sizeof(topic), "$SYS/broker/client/lifetimes/%s", lifetime_strs[i]);
				snprintf(payload, sizeof(payload), "%" PRIu64, lifetime_counts[i]);
				last_lifetime_counts[i] = lifetime_counts[i];
				corvelane_broker_publish_copy(NULL, topic, (int)strlen(payload), payload, 0, true, NULL);
			}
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
	memset(lifetime_counts, 0, sizeof(lifetime_counts));
	memset(last_lifetime_counts, 0, sizeof(last_lifetime_counts));

	corvelane_callback_register(corv_pid, CORV_EVENT_CONNECT, callback_connect, NULL, NULL);
	corvelane_callback_register(corv_pid, CORV_EVENT_DISCONNECT, callback_disconnect, NULL, NULL);
	corvelane_callback_register(corv_pid, CORV_EVENT_TICK, callback_tick, NULL, NULL);
	return 0;
}

int corvelane_plugin_cleanup(void *user_data, struct plugin_option *opts, int opt_count)
{
	struct lifetime_client *client, *tmp;

	(void)user_data;
	(void)opts;
	(void)opt_count;

	/* HASH_ITER saves the next entry in tmp, which allows the current one to be deleted and freed
	   inside the loop. */
	HASH_ITER(hh, local_lifetimes, client, tmp) {
		HASH_DELETE(hh, local_lifetimes, client);
		corvelane_free(client->id);
		corvelane_free(client);
	}
	return 0;
}
