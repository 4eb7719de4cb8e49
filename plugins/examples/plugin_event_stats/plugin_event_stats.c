/* Example plugin: counts the plugin events the broker raises, one counter per event type, and
 * publishes the counters that changed as retained messages on "$SYS/broker/plugin/events/<event>"
 * at most every 10 seconds. Tick events are not counted.
 *
 *   plugin /path/to/corvelane_plugin_event_stats.so
 */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "corvelane_broker.h"
#include "corvelane_plugin.h"

#define EVENT_COUNT 28 /* event numbers 1 to 27; index 0 unused */

static corvelane_plugin_id_t *corv_pid = NULL;

static uint64_t evt_counts[EVENT_COUNT];
static uint64_t last_evt_counts[EVENT_COUNT];
static time_t last_report = 0;

static const char evt_topics[EVENT_COUNT][60] = {
	"", /* 0: no such event */
	"$SYS/broker/plugin/events/reload",
	"$SYS/broker/plugin/events/acl_check",
	"$SYS/broker/plugin/events/auth/basic",
	"$SYS/broker/plugin/events/auth/ext/start",
	"$SYS/broker/plugin/events/auth/ext/continue",
	"$SYS/broker/plugin/events/control",
	"$SYS/broker/plugin/events/message/in",
	"$SYS/broker/plugin/events/psk_key",
	"$SYS/broker/plugin/events/tick",
	"$SYS/broker/plugin/events/disconnect",
	"$SYS/broker/plugin/events/connect",
	"$SYS/broker/plugin/events/subscribe",
	"$SYS/broker/plugin/events/unsubscribe",
	"$SYS/broker/plugin/events/persist/restore",
	"$SYS/broker/plugin/events/persist/message/base/add",
	"$SYS/broker/plugin/events/persist/message/base/delete",
	"$SYS/broker/plugin/events/persist/message/retain/set",
	"$SYS/broker/plugin/events/persist/message/retain/delete",
	"$SYS/broker/plugin/events/persist/client/add",
	"$SYS/broker/plugin/events/persist/client/delete",
	"$SYS/broker/plugin/events/persist/client/update",
	"$SYS/broker/plugin/events/persist/subscription/add",
	"$SYS/broker/plugin/events/persist/subscription/delete",
	"$SYS/broker/plugin/events/persist/message/client/add",
	"$SYS/broker/plugin/events/persist/message/client/delete",
	"$SYS/broker/plugin/events/persist/message/client/update",
	"$SYS/broker/plugin/events/message/out",
};

/* One callback for every counted event: the event number says which counter. The plugin only
 * watches, so it must never decide a security event: 0 would admit every client and allow every
 * access, bypassing the password and ACL checks behind it. Those get "no opinion" (ignore); for the
 * other events 0 lets the event go on unchanged. */
static int callback_counter(int event, void *event_data, void *userdata)
{
	(void)event_data;
	(void)userdata;

	if(event > 0 && event < EVENT_COUNT) {
		evt_counts[event]++;
	}
	switch(event) {
		case CORV_EVENT_ACL_CHECK:
		case CORV_EVENT_BASIC_AUTH:
		case CORV_EVENT_AUTH_START:
		case CORV_EVENT_AUTH_CONTINUE:
		case CORV_EVENT_PSK_KEY:
			return CORV_ERR_PLUGIN_IGNORE;
		default:
			return 0;
	}
}

static int callback_tick(int event, void *event_data, void *userdata)
{
	struct corvelane_event_tick *ed = event_data;
	char payload[40];

	(void)event;
	(void)userdata;

	if(ed->now_s - last_report > 10) {
		last_report = ed->now_s;
		for(int i = 1; i < EVENT_COUNT; i++) {
			if(evt_counts[i] != last_evt_counts[i]) {
				snprintf(payload, sizeof(payload), "%lu", (unsigned long)evt_counts[i]);
				last_evt_counts[i] = evt_counts[i];
				corvelane_broker_publish_copy(NULL, evt_topics[i], (int)strlen(payload), payload, 0, true, NULL);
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
	memset(evt_counts, 0, sizeof(evt_counts));
	memset(last_evt_counts, 0, sizeof(last_evt_counts));
	corvelane_plugin_set_info(corv_pid, "plugin-event-stats", "1.0");

	corvelane_callback_register(corv_pid, CORV_EVENT_TICK, callback_tick, NULL, NULL);
	/* Some registrations may fail (e.g. persistence events while the broker's own persistence
	 * file is in use, or the control event without a topic); the others still count. */
	for(int event = 1; event < EVENT_COUNT; event++) {
		if(event != CORV_EVENT_TICK) {
			corvelane_callback_register(corv_pid, event, callback_counter, NULL, NULL);
		}
	}
	return 0;
}

int corvelane_plugin_cleanup(void *user_data, struct plugin_option *opts, int opt_count)
{
	(void)user_data;
	(void)opts;
	(void)opt_count;
	return 0;
}
