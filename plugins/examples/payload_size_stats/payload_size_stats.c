/* Example plugin: a histogram of PUBLISH payload sizes, published as retained messages on
 * "$SYS/broker/publish/sizes/<bucket>" (buckets of a 1-2-5 series of bytes, e.g. 0, 1, 2, 5, 10,
 * ... 1k, 2k, ...). Each bucket counts the payloads of at most its size and above the previous
 * one; changed buckets are published at most every 10 seconds.
 *
 *   plugin /path/to/corvelane_payload_size_stats.so
 */
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "corvelane_broker.h"
#include "corvelane_plugin.h"

#define BUCKET_COUNT 28

static corvelane_plugin_id_t *corv_pid = NULL;

static const uint32_t size_values[BUCKET_COUNT] = {
	0, 1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000, 50000, 100000, 200000,
	500000, 1000000, 2000000, 5000000, 10000000, 20000000, 50000000, 100000000, 200000000, 500000000,
};
static const char *const size_strs[BUCKET_COUNT] = {
	"0", "1", "2", "5", "10", "20", "50", "100", "200", "500", "1k", "2k", "5k", "10k", "20k", "50k",
	"100k", "200k", "500k", "1M", "2M", "5M", "10M", "20M", "50M", "100M", "200M", "500M",
};
static uint64_t size_counts[BUCKET_COUNT];
static uint64_t last_size_counts[BUCKET_COUNT];
static time_t last_report = 0;

static int callback_message_in(int event, void *event_data, void *userdata)
{
	struct corvelane_event_message *ed = event_data;

	(void)event;
	(void)userdata;

	for(int i = 0; i < BUCKET_COUNT; i++) {
		if(ed->payloadlen <= size_values[i]) {
			size_counts[i]++;
			break;
		}
	}
	/* Larger than the last bound: not counted. */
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
	if(now - last_report > 10) {
		last_report = now;
		for(int i = 0; i < BUCKET_COUNT; i++) {
			if(size_counts[i] != last_size_counts[i]) {
				snprintf(topic, sizeof(topic), "$SYS/broker/publish/sizes/%s", size_strs[i]);
				snprintf(payload, sizeof(payload), "%" PRIu64, size_counts[i]);
				last_size_counts[i] = size_counts[i];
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
	memset(size_counts, 0, sizeof(size_counts));
	memset(last_size_counts, 0, sizeof(last_size_counts));

	corvelane_callback_register(corv_pid, CORV_EVENT_MESSAGE_IN, callback_message_in, NULL, NULL);
	corvelane_callback_register(corv_pid, CORV_EVENT_TICK, callback_tick, NULL, NULL);
	return 0;
}

int corvelane_plugin_cleanup(void *user_data, struct plugin_option *opts, int opt_count)
{
	(void)user_data;
	(void)opts;
	(void)opt_count;
	return 0;
}
