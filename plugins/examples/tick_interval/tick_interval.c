/* Example plugin: asks for a tick event every "interval" seconds and logs each one.
 *
 *   plugin /path/to/corvelane_tick_interval.so
 *   plugin_opt_interval 5
 */
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "corvelane_broker.h"
#include "corvelane_plugin.h"

struct tick_data {
	corvelane_plugin_id_t *identifier;
	int interval;
};

static int callback_tick(int event, void *event_data, void *userdata)
{
	struct corvelane_event_tick *ed = event_data;
	struct tick_data *data = userdata;

	(void)event;

	corvelane_log_printf(CORV_LOG_INFO, "Tick event for plugin with interval %d.", data->interval);
	ed->delay_s = data->interval;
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
	struct tick_data *data;

	corvelane_plugin_set_info(identifier, "tick-interval", NULL);

	data = corvelane_calloc(1, sizeof(struct tick_data));
	if(data == NULL) {
		return CORV_ERR_NOMEM;
	}
	data->identifier = identifier;
	data->interval = -1;

	for(int i = 0; i < opt_count; i++) {
		if(!strcmp(opts[i].key, "interval")) {
			const char *value = opts[i].value ? opts[i].value : "";
			char *end = NULL;
			long interval;
			errno = 0;
			interval = strtol(value, &end, 10);
			if(end == value || *end != '\0' || errno || interval > INT_MAX || interval < INT_MIN) {
				corvelane_log_printf(CORV_LOG_ERR, "Error: interval '%s' is not a whole number of seconds.", value);
				corvelane_free(data);
				return CORV_ERR_INVAL;
			}
			data->interval = (int)interval;
		} else {
			corvelane_log_printf(CORV_LOG_ERR, "Error: Unknown option '%s'.", opts[i].key);
			corvelane_free(data);
			return CORV_ERR_INVAL;
		}
	}
	if(data->interval < 0) {
		corvelane_log_printf(CORV_LOG_ERR, "Error: interval must be >= 0.");
		corvelane_free(data);
		return CORV_ERR_INVAL;
	}

	/* A plugin whose initialisation fails gets no cleanup call: hand the record over only now. */
	*user_data = data;
	return corvelane_callback_register(identifier, CORV_EVENT_TICK, callback_tick, NULL, data);
}

int corvelane_plugin_cleanup(void *user_data, struct plugin_option *opts, int opt_count)
{
	(void)opts;
	(void)opt_count;

	corvelane_free(user_data);
	return 0;
}
