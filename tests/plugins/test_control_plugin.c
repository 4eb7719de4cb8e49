/* Test plugin: serves one control endpoint through the broker's JSON framing.
 *
 * Options (plugin_opt_<key>):
 *   topic <t>     the endpoint topic (default "$CONTROL/test/v1"); answers go to <t>/response
 *   topic2 <t>    a second topic it tries to register (the result is logged)
 *   name <text>   plugin name (default "control-test"), version "1.0"
 *
 * Commands: "ok" gets a response without error, "fail" one with the error "Failed as asked",
 * "unregister" removes the endpoint after answering. */
#include <stdio.h>
#include <string.h>

#include "corvelane_broker.h"
#include "corvelane_plugin.h"

static corvelane_plugin_id_t *plugin_id;
static char topic[256] = "$CONTROL/test/v1";
static char response_topic[300];
static int unregister_after;

static int on_command(control_command *cmd, void *userdata)
{
	(void)userdata;
	if(!strcmp(cmd->command_name, "ok")) {
		return corvelane_control_command_reply(cmd, NULL);
	} else if(!strcmp(cmd->command_name, "unregister")) {
		unregister_after = 1;
		return corvelane_control_command_reply(cmd, NULL);
	}
	return corvelane_control_command_reply(cmd, "Failed as asked");
}

static int on_control(int event, void *event_data, void *userdata)
{
	(void)event;
	(void)userdata;
	int rc = corvelane_control_generic_callback(event_data, response_topic, on_command, NULL);
	if(unregister_after) {
		unregister_after = 0;
		rc = corvelane_callback_unregister(plugin_id, CORV_EVENT_CONTROL, on_control, topic);
		corvelane_log_printf(CORV_LOG_INFO, "control-test: unregister rc=%d", rc);
	}
	return rc;
}

int corvelane_plugin_version(int supported_version_count, const int *supported_versions)
{
	(void)supported_version_count;
	(void)supported_versions;
	return CORV_PLUGIN_VERSION;
}

int corvelane_plugin_init(corvelane_plugin_id_t *identifier, void **userdata, struct plugin_option *options,
						  int option_count)
{
	(void)userdata;
	plugin_id = identifier;
	const char *name = "control-test";
	const char *topic2 = NULL;
	for(int i = 0; i < option_count; i++) {
		if(!strcmp(options[i].key, "topic")) {
			snprintf(topic, sizeof(topic), "%s", options[i].value);
		} else if(!strcmp(options[i].key, "topic2")) {
			topic2 = options[i].value;
		} else if(!strcmp(options[i].key, "name")) {
			name = options[i].value;
		}
	}
	snprintf(response_topic, sizeof(response_topic), "%s/response", topic);
	corvelane_plugin_set_info(identifier, name, "1.0");
	int rc = corvelane_callback_register(identifier, CORV_EVENT_CONTROL, on_control, topic, NULL);
	corvelane_log_printf(CORV_LOG_INFO, "control-test: register %s rc=%d", topic, rc);
	if(topic2) {
		int rc2 = corvelane_callback_register(identifier, CORV_EVENT_CONTROL, on_control, topic2, NULL);
		corvelane_log_printf(CORV_LOG_INFO, "control-test: register %s rc=%d", topic2, rc2);
	}
	return rc;
}

int corvelane_plugin_cleanup(void *userdata, struct plugin_option *options, int option_count)
{
	(void)userdata;
	(void)options;
	(void)option_count;
	return 0;
}
