/* Example plugin: confines every client whose id begins with "jailed" to its own subtree. What such
 * a client publishes, subscribes to or unsubscribes from is moved under "<client id>/", and the
 * prefix is taken off again on the messages it receives, so it sees the topics it used while
 * other clients see them under its id; its will and the Response Topic of its messages go the same
 * way. Such a client must have an id without '/', '+' and '#'.
 *
 *   plugin /path/to/corvelane_topic_jail.so
 */
#include <stdio.h>
#include <string.h>

#include "corvelane_broker.h"
#include "corvelane_plugin.h"

static corvelane_plugin_id_t *corv_pid = NULL;

static bool is_jailed(const char *clientid)
{
	return clientid && !strncmp(clientid, "jailed", 6);
}

/* The jail is the topic level named by the client id: an id with a level separator would open a
 * subtree of another jailed client, and one with a wildcard would put wildcards into topic names. */
static bool escapes_jail(const char *clientid)
{
	return strpbrk(clientid, "/+#") != NULL;
}

/* Such clients are refused at authentication; one that another plugin admitted before this one
 * was asked still gets nothing through. */
static int basic_auth_callback(int event, void *event_data, void *userdata)
{
	struct corvelane_event_basic_auth *ed = event_data;
	const char *clientid = corvelane_client_id(ed->client);

	(void)event;
	(void)userdata;

	if(is_jailed(clientid) && escapes_jail(clientid)) {
		corvelane_log_printf(CORV_LOG_NOTICE, "topic-jail: Refusing client id '%s': it contains '/', '+' or '#'.",
							 clientid);
		return CORV_ERR_AUTH;
	}
	return CORV_ERR_PLUGIN_IGNORE;
}

/* "<client id>/<topic>" in a buffer the broker can take over; NULL without memory. */
static char *jailed_topic(const char *clientid, const char *topic)
{
	size_t len = strlen(clientid) + strlen(topic) + 5;
	char *new_topic = corvelane_malloc(len);
	if(new_topic) {
		snprintf(new_topic, len, "%s/%s", clientid, topic);
	}
	return new_topic;
}

/* The will is published on the client's behalf, so it goes under the jail like its PUBLISHes. The
 * connect event comes before the will is stored, so a persisted will is the jailed one too. */
static int callback_connect(int event, void *event_data, void *userdata)
{
	struct corvelane_event_connect *ed = event_data;
	const char *clientid = corvelane_client_id(ed->client);
	const char *will_topic = corvelane_client_will_topic(ed->client);
	char *new_topic;
	int rc;

	(void)event;
	(void)userdata;

	if(!is_jailed(clientid) || escapes_jail(clientid) || will_topic == NULL) {
		return 0;
	}
	new_topic = jailed_topic(clientid, will_topic);
	if(new_topic == NULL) {
		return CORV_ERR_NOMEM;
	}
	rc = corvelane_client_will_topic_set(ed->client, new_topic);
	corvelane_free(new_topic);
	if(rc) {
		/* Too long once jailed: no will rather than one outside the jail. */
		corvelane_log_printf(CORV_LOG_NOTICE, "topic-jail: Dropping the will of client '%s'.", clientid);
		corvelane_kick_client_by_clientid(clientid, false);
	}
	return 0;
}

/* A Response Topic names a topic like the PUBLISH topic does: it moves under (in) or out of (out)
 * the jail the same way. The list is copied, as the broker owns the one it handed us. */
static int jail_response_topic(struct corvelane_event_message *ed, const char *clientid, bool in)
{
	corvelane_property *copy = NULL, *p;
	const char *value;
	char *new_value;
	size_t idlen = strlen(clientid);
	int rc;

	if(corvelane_property_read_string(ed->properties, MQTT_PROP_RESPONSE_TOPIC, NULL, false) == NULL) {
		return 0;
	}
	if(corvelane_property_copy_all(&copy, ed->properties)) {
		return CORV_ERR_NOMEM;
	}
	for(p = copy; p; p = corvelane_property_next(p)) {
		if(corvelane_property_identifier(p) == MQTT_PROP_RESPONSE_TOPIC) {
			break;
		}
	}
	value = corvelane_property_string_value(p);
	if(in) {
		new_value = jailed_topic(clientid, value);
	} else if(strlen(value) > idlen + 1 && !strncmp(value, clientid, idlen) && value[idlen] == '/') {
		new_value = corvelane_strdup(value + idlen + 1);
	} else {
		corvelane_property_free_all(&copy);
		return 0;
	}
	if(new_value == NULL) {
		corvelane_property_free_all(&copy);
		return CORV_ERR_NOMEM;
	}
	corvelane_property_remove(&copy, p);
	corvelane_property_free(&p);
	rc = corvelane_property_add_string(&copy, MQTT_PROP_RESPONSE_TOPIC, new_value);
	corvelane_free(new_value);
	if(rc) {
		corvelane_property_free_all(&copy);
		/* A reply topic left unjailed would point outside: refuse the message instead. */
		return CORV_ERR_ACL_DENIED;
	}
	ed->properties = copy;
	return 0;
}

static int callback_message_in(int event, void *event_data, void *userdata)
{
	struct corvelane_event_message *ed = event_data;
	const char *clientid = corvelane_client_id(ed->client);
	char *new_topic;

	(void)event;
	(void)userdata;

	if(!is_jailed(clientid)) {
		return 0;
	}
	if(escapes_jail(clientid)) {
		return CORV_ERR_ACL_DENIED;
	}
	new_topic = jailed_topic(clientid, ed->topic);
	if(new_topic == NULL) {
		return CORV_ERR_NOMEM;
	}
	/* The broker frees the topic it handed us. */
	ed->topic = new_topic;
	return jail_response_topic(ed, clientid, true);
}

static int callback_message_out(int event, void *event_data, void *userdata)
{
	struct corvelane_event_message *ed = event_data;
	const char *clientid = corvelane_client_id(ed->client);
	size_t idlen;
	char *new_topic;

	(void)event;
	(void)userdata;

	if(!is_jailed(clientid)) {
		return 0;
	}
	if(escapes_jail(clientid)) {
		return CORV_ERR_ACL_DENIED;
	}
	idlen = strlen(clientid);
	if(strlen(ed->topic) > idlen + 1 && !strncmp(ed->topic, clientid, idlen) && ed->topic[idlen] == '/') {
		new_topic = corvelane_strdup(ed->topic + idlen + 1);
		if(new_topic == NULL) {
			return CORV_ERR_NOMEM;
		}
		ed->topic = new_topic;
	}
	return jail_response_topic(ed, clientid, false);
}

/* Subscribe and unsubscribe alike: the filter moves under the client's subtree. */
static int callback_subscribe(int event, void *event_data, void *userdata)
{
	struct corvelane_event_subscribe *ed = event_data;
	const char *clientid = corvelane_client_id(ed->client);
	char *new_filter;

	(void)event;
	(void)userdata;

	if(!is_jailed(clientid)) {
		return 0;
	}
	if(escapes_jail(clientid)) {
		return CORV_ERR_ACL_DENIED;
	}
	new_filter = jailed_topic(clientid, ed->data.topic_filter);
	if(new_filter == NULL) {
		return CORV_ERR_NOMEM;
	}
	ed->data.topic_filter = new_filter;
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
	corvelane_plugin_set_info(corv_pid, "topic-jail", "1.0");

	rc = corvelane_callback_register(corv_pid, CORV_EVENT_BASIC_AUTH, basic_auth_callback, NULL, NULL);
	if(rc) {
		return rc;
	}
	rc = corvelane_callback_register(corv_pid, CORV_EVENT_CONNECT, callback_connect, NULL, NULL);
	if(rc) {
		return rc;
	}
	rc = corvelane_callback_register(corv_pid, CORV_EVENT_MESSAGE_IN, callback_message_in, NULL, NULL);
	if(rc) {
		return rc;
	}
	rc = corvelane_callback_register(corv_pid, CORV_EVENT_MESSAGE_OUT, callback_message_out, NULL, NULL);
	if(rc) {
		return rc;
	}
	rc = corvelane_callback_register(corv_pid, CORV_EVENT_SUBSCRIBE, callback_subscribe, NULL, NULL);
	if(rc) {
		return rc;
	}
	return corvelane_callback_register(corv_pid, CORV_EVENT_UNSUBSCRIBE, callback_subscribe, NULL, NULL);
}
