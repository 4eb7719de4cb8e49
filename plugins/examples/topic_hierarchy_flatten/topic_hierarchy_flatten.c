/* Example plugin: gathers a topic hierarchy onto one topic. Messages whose topic matches
 * "input_topic_filter" are either republished as copies on "output_topic" (republish true, the
 * original goes on as sent) or moved there (republish false).
 *
 *   plugin /path/to/corvelane_topic_hierarchy_flatten.so
 *   plugin_opt_input_topic_filter sensors/#
 *   plugin_opt_output_topic sensors
 *   plugin_opt_republish false
 */
#include <string.h>

#include "corvelane_broker.h"
#include "corvelane_plugin.h"

struct flatten_data {
	corvelane_plugin_id_t *identifier;
	char *input_topic_filter;
	char *output_topic;
	bool republish;
};

static void free_data(struct flatten_data *data)
{
	if(data) {
		corvelane_free(data->input_topic_filter);
		corvelane_free(data->output_topic);
		corvelane_free(data);
	}
}

static int callback_message_in(int event, void *event_data, void *userdata)
{
	struct corvelane_event_message *ed = event_data;
	struct flatten_data *data = userdata;
	corvelane_property *properties = NULL;
	bool match = false;
	char *new_topic;
	int rc;

	(void)event;

	if(corvelane_topic_matches_sub(data->input_topic_filter, ed->topic, &match) || !match) {
		return 0;
	}

	if(data->republish == false) {
		new_topic = corvelane_strdup(data->output_topic);
		if(new_topic == NULL) {
			return CORV_ERR_NOMEM;
		}
		/* The broker frees the topic it handed us. */
		ed->topic = new_topic;
		return 0;
	}

	if(corvelane_property_copy_all(&properties, ed->properties)) {
		return CORV_ERR_NOMEM;
	}
	rc = corvelane_broker_publish_copy(NULL, data->output_topic, (int)ed->payloadlen, ed->payload, ed->qos,
									   ed->retain, properties);
	if(rc) {
		corvelane_property_free_all(&properties);
	}
	return rc;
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
	struct flatten_data *data;
	const char *input = "input/#";
	const char *output = "output";
	int rc;

	data = corvelane_calloc(1, sizeof(struct flatten_data));
	if(data == NULL) {
		return CORV_ERR_NOMEM;
	}
	data->identifier = identifier;
	data->republish = true;

	for(int i = 0; i < opt_count; i++) {
		const char *value = opts[i].value ? opts[i].value : "";
		if(!strcmp(opts[i].key, "input_topic_filter")) {
			input = value;
		} else if(!strcmp(opts[i].key, "output_topic")) {
			output = value;
		} else if(!strcmp(opts[i].key, "republish")) {
			data->republish = !strcmp(value, "true");
		}
	}
	/* Checked here, once: the broker would otherwise deliver whatever topic the message is given. */
	if(corvelane_sub_topic_check(input) != CORV_ERR_SUCCESS) {
		corvelane_log_printf(CORV_LOG_ERR, "topic-hierarchy-flatten: Invalid input_topic_filter '%s'.", input);
		free_data(data);
		return CORV_ERR_INVAL;
	}
	if(output[0] == '\0' || corvelane_pub_topic_check(output) != CORV_ERR_SUCCESS) {
		corvelane_log_printf(CORV_LOG_ERR,
							 "topic-hierarchy-flatten: Invalid output_topic '%s': give a topic name without wildcards.",
							 output);
		free_data(data);
		return CORV_ERR_INVAL;
	}
	data->input_topic_filter = corvelane_strdup(input);
	data->output_topic = corvelane_strdup(output);
	if(data->input_topic_filter == NULL || data->output_topic == NULL) {
		free_data(data);
		return CORV_ERR_NOMEM;
	}

	corvelane_log_printf(CORV_LOG_INFO, "topic-hierarchy-flatten: Input topic filter is '%s'",
						 data->input_topic_filter);
	corvelane_log_printf(CORV_LOG_INFO, "topic-hierarchy-flatten: Output topic is '%s'", data->output_topic);
	corvelane_log_printf(CORV_LOG_INFO, "topic-hierarchy-flatten: Republish is %s",
						 data->republish ? "true" : "false");

	rc = corvelane_callback_register(identifier, CORV_EVENT_MESSAGE_IN, callback_message_in, NULL, data);
	if(rc) {
		/* A plugin whose initialisation fails gets no cleanup call. */
		free_data(data);
		return rc;
	}
	*user_data = data;
	return 0;
}

int corvelane_plugin_cleanup(void *user_data, struct plugin_option *opts, int opt_count)
{
	struct flatten_data *data = user_data;

	(void)opts;
	(void)opt_count;

	if(data) {
		corvelane_callback_unregister(data->identifier, CORV_EVENT_MESSAGE_IN, callback_message_in, NULL);
		free_data(data);
	}
	return 0;
}
