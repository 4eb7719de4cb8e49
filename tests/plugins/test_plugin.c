/* Test plugin: registers the events named in its options, answers with configured results and
 * records what it saw, one line per event, in the file named by the "record" option.
 *
 * The environment variable CORV_TEST_PLUGIN_VERSION overrides the version it answers (default 5).
 *
 * Options (plugin_opt_<key> in the broker configuration):
 *   record <path>            append event lines here
 *   name <text>              plugin name (corvelane_plugin_set_info)
 *   init_result <n>          value returned from corvelane_plugin_init (default 0)
 *   register <e1,e2,...>     events to register: reload acl_check basic_auth auth_start
 *                            auth_continue message_in psk_key tick disconnect connect subscribe
 *                            unsubscribe message_out client_offline persist_* ...
 *   register_twice 1         register every event a second time and record the results
 *   result_<event> <n>       result for that event (default 0)
 *   acl_deny_prefix <p>      acl_check: topics beginning with p get 12 (others result_acl_check)
 *   auth_user <u>, auth_password <p>   basic_auth: matching credentials 0, others result_basic_auth
 *   in_topic_prefix <p>      message_in: replace the topic with p + topic
 *   in_payload <text>        message_in: replace the payload
 *   in_retain <0|1>          message_in: set retain
 *   out_payload <text>       message_out: replace the payload
 *   sub_topic_prefix <p>     subscribe: replace the filter with p + filter
 *   tick_delay_ms <n>        tick: ask for this delay
 *   tick_publish <topic>     tick: publish "tick" to topic once (retained with tick_publish_retain 1)
 *   api_checks 1             connect: call client accessors and API functions and record the results
 *   connect_will <topic>     connect: give the client a will "gone" on topic (corvelane_client_will_set)
 *   kick_topic <topic>       message_in: a message on this topic kicks its sender; payload "will" keeps
 *                            the will, "user" kicks by username
 *   delay_auth 1             basic_auth answers -5; the next tick completes it, accepting only with
 *   delay_accept 1           ...this option set
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "corvelane_broker.h"
#include "corvelane_plugin.h"

struct event_name {
	const char *name;
	int id;
};

static const struct event_name events[] = {
	{"reload", CORV_EVENT_RELOAD},
	{"acl_check", CORV_EVENT_ACL_CHECK},
	{"basic_auth", CORV_EVENT_BASIC_AUTH},
	{"auth_start", CORV_EVENT_AUTH_START},
	{"auth_continue", CORV_EVENT_AUTH_CONTINUE},
	{"message_in", CORV_EVENT_MESSAGE_IN},
	{"psk_key", CORV_EVENT_PSK_KEY},
	{"tick", CORV_EVENT_TICK},
	{"disconnect", CORV_EVENT_DISCONNECT},
	{"connect", CORV_EVENT_CONNECT},
	{"subscribe", CORV_EVENT_SUBSCRIBE},
	{"unsubscribe", CORV_EVENT_UNSUBSCRIBE},
	{"persist_restore", CORV_EVENT_PERSIST_RESTORE},
	{"persist_base_msg_add", CORV_EVENT_PERSIST_BASE_MSG_ADD},
	{"persist_base_msg_delete", CORV_EVENT_PERSIST_BASE_MSG_DELETE},
	{"persist_retain_msg_set", CORV_EVENT_PERSIST_RETAIN_MSG_SET},
	{"persist_retain_msg_delete", CORV_EVENT_PERSIST_RETAIN_MSG_DELETE},
	{"persist_client_add", CORV_EVENT_PERSIST_CLIENT_ADD},
	{"persist_client_delete", CORV_EVENT_PERSIST_CLIENT_DELETE},
	{"persist_client_update", CORV_EVENT_PERSIST_CLIENT_UPDATE},
	{"persist_subscription_add", CORV_EVENT_PERSIST_SUBSCRIPTION_ADD},
	{"persist_subscription_delete", CORV_EVENT_PERSIST_SUBSCRIPTION_DELETE},
	{"persist_client_msg_add", CORV_EVENT_PERSIST_CLIENT_MSG_ADD},
	{"persist_client_msg_delete", CORV_EVENT_PERSIST_CLIENT_MSG_DELETE},
	{"persist_client_msg_update", CORV_EVENT_PERSIST_CLIENT_MSG_UPDATE},
	{"message_out", CORV_EVENT_MESSAGE_OUT},
	{"client_offline", CORV_EVENT_CLIENT_OFFLINE},
	{"persist_will_add", CORV_EVENT_PERSIST_WILL_ADD},
	{"persist_will_delete", CORV_EVENT_PERSIST_WILL_DELETE},
	{"bogus0", 0},
	{"bogus31", 31},
};
#define EVENT_COUNT (sizeof(events) / sizeof(events[0]))

struct state {
	corvelane_plugin_id_t *id;
	struct plugin_option *options;
	int option_count;
	FILE *record;
	int results[32];
	bool registered[EVENT_COUNT];
	char *delayed_client;
	bool tick_published;
};

static struct state g;

static const char *opt(const char *key)
{
	for(int i = 0; i < g.option_count; i++) {
		if(!strcmp(g.options[i].key, key)) {
			return g.options[i].value;
		}
	}
	return NULL;
}

static const char *event_name(int id)
{
	for(size_t i = 0; i < EVENT_COUNT; i++) {
		if(events[i].id == id) {
			return events[i].name;
		}
	}
	return "?";
}

static void record(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void record(const char *fmt, ...)
{
	if(!g.record) {
		return;
	}
	va_list va;
	va_start(va, fmt);
	vfprintf(g.record, fmt, va);
	va_end(va);
	fputc('\n', g.record);
	fflush(g.record);
}

static const char *s(const char *v)
{
	return v ? v : "(null)";
}

static char *prefixed(const char *prefix, const char *text)
{
	size_t len = strlen(prefix) + strlen(text) + 1;
	char *out = corvelane_malloc(len);
	if(out) {
		snprintf(out, len, "%s%s", prefix, text);
	}
	return out;
}

static int count_client(struct corvelane *client, void *userdata)
{
	(void)client;
	(*(int *)userdata)++;
	return 0;
}

static void api_checks(struct corvelane *client)
{
	const char *id = corvelane_client_id(client);
	int count = 0;
	corvelane_apply_on_all_clients(count_client, &count);
	record("api same_id=%d lookup=%d missing=%d kick_unknown=%d port=%d keepalive=%d clean=%d address=%s "
		   "clients=%d protocol=%d bad_username=%d",
		   corvelane_set_clientid(client, id), corvelane_client(id) == client, corvelane_client("no-such-client") == NULL,
		   corvelane_kick_client_by_clientid("no-such-client", false), corvelane_client_port(client),
		   corvelane_client_keepalive(client), corvelane_client_clean_session(client),
		   s(corvelane_client_address(client)), count, corvelane_client_protocol(client),
		   corvelane_set_username(client, "bad\xff"));
}

static int on_event(int event, void *event_data, void *userdata)
{
	(void)userdata;
	int result = (event >= 0 && event < 32) ? g.results[event] : 0;
	switch(event) {
		case CORV_EVENT_ACL_CHECK: {
			struct corvelane_event_acl_check *ed = event_data;
			record("acl_check client=%s topic=%s access=%d qos=%d retain=%d", s(corvelane_client_id(ed->client)),
				   s(ed->topic), ed->access, ed->qos, ed->retain);
			const char *deny = opt("acl_deny_prefix");
			if(deny && ed->topic && !strncmp(ed->topic, deny, strlen(deny))) {
				return CORV_ERR_ACL_DENIED;
			}
			return result;
		}
		case CORV_EVENT_BASIC_AUTH: {
			struct corvelane_event_basic_auth *ed = event_data;
			record("basic_auth client=%s username=%s", s(corvelane_client_id(ed->client)), s(ed->username));
			const char *user = opt("auth_user");
			const char *pass = opt("auth_password");
			if(opt("delay_auth")) {
				free(g.delayed_client);
				g.delayed_client = strdup(corvelane_client_id(ed->client));
				return CORV_ERR_AUTH_DELAYED;
			}
			if(user && ed->username && !strcmp(user, ed->username)) {
				if(!pass || (ed->password && ed->password_len == strlen(pass) && !memcmp(pass, ed->password, ed->password_len))) {
					return CORV_ERR_SUCCESS;
				}
				return CORV_ERR_AUTH;
			}
			return result;
		}
		case CORV_EVENT_MESSAGE_IN:
		case CORV_EVENT_MESSAGE_OUT: {
			struct corvelane_event_message *ed = event_data;
			record("%s client=%s topic=%s payloadlen=%u qos=%d retain=%d", event_name(event),
				   s(corvelane_client_id(ed->client)), s(ed->topic), ed->payloadlen, ed->qos, ed->retain);
			const char *kick = event == CORV_EVENT_MESSAGE_IN ? opt("kick_topic") : NULL;
			if(kick && ed->topic && !strcmp(kick, ed->topic)) {
				bool with_will = ed->payloadlen == 4 && !memcmp(ed->payload, "will", 4);
				bool by_user = ed->payloadlen == 4 && !memcmp(ed->payload, "user", 4);
				int rc = by_user ? corvelane_kick_client_by_username(corvelane_client_username(ed->client), false)
								 : corvelane_kick_client_by_clientid(corvelane_client_id(ed->client), with_will);
				record("kick rc=%d", rc);
				return CORV_ERR_ACL_DENIED;
			}
			const char *prefix = event == CORV_EVENT_MESSAGE_IN ? opt("in_topic_prefix") : NULL;
			if(prefix && ed->topic) {
				char *t = prefixed(prefix, ed->topic);
				if(t) {
					ed->topic = t;
				}
			}
			const char *payload = opt(event == CORV_EVENT_MESSAGE_IN ? "in_payload" : "out_payload");
			if(payload) {
				char *p = corvelane_strdup(payload);
				if(p) {
					ed->payload = p;
					ed->payloadlen = (uint32_t)strlen(p);
				}
			}
			const char *retain = event == CORV_EVENT_MESSAGE_IN ? opt("in_retain") : NULL;
			if(retain) {
				ed->retain = atoi(retain) != 0;
			}
			return result;
		}
		case CORV_EVENT_SUBSCRIBE:
		case CORV_EVENT_UNSUBSCRIBE: {
			struct corvelane_event_subscribe *ed = event_data;
			record("%s client=%s filter=%s options=%d", event_name(event), s(corvelane_client_id(ed->client)),
				   s(ed->data.topic_filter), ed->data.options);
			const char *prefix = event == CORV_EVENT_SUBSCRIBE ? opt("sub_topic_prefix") : NULL;
			if(prefix && ed->data.topic_filter) {
				char *t = prefixed(prefix, ed->data.topic_filter);
				if(t) {
					ed->data.topic_filter = t;
				}
			}
			return result;
		}
		case CORV_EVENT_TICK: {
			struct corvelane_event_tick *ed = event_data;
			record("tick s=%ld ns=%ld", (long)ed->now_s, ed->now_ns);
			const char *delay = opt("tick_delay_ms");
			if(delay) {
				long ms = atol(delay);
				ed->delay_s = ms / 1000;
				ed->delay_ms = ms % 1000;
			}
			const char *topic = opt("tick_publish");
			if(topic && !g.tick_published) {
				g.tick_published = true;
				int rc = corvelane_broker_publish_copy(NULL, topic, 4, "tick", 0, opt("tick_publish_retain") != NULL, NULL);
				int bad = corvelane_broker_publish_copy(NULL, topic, 4, "tick", 3, false, NULL);
				int bad_topic = corvelane_broker_publish_copy(NULL, "a/+/b", 4, "tick", 0, false, NULL);
				record("tick_publish rc=%d qos3=%d wildcard=%d", rc, bad, bad_topic);
			}
			if(g.delayed_client) {
				/* The delayed decision comes from the options alone. */
				int rc = opt("delay_accept") ? CORV_ERR_SUCCESS : CORV_ERR_AUTH;
				record("complete_basic_auth client=%s rc=%d", g.delayed_client, rc);
				corvelane_complete_basic_auth(g.delayed_client, rc);
				free(g.delayed_client);
				g.delayed_client = NULL;
			}
			return 0;
		}
		case CORV_EVENT_CONNECT: {
			struct corvelane_event_connect *ed = event_data;
			record("connect client=%s protocol=%d username=%s", s(corvelane_client_id(ed->client)),
				   corvelane_client_protocol_version(ed->client), s(corvelane_client_username(ed->client)));
			if(opt("api_checks")) {
				api_checks(ed->client);
			}
			const char *will = opt("connect_will");
			if(will) {
				int rc = corvelane_client_will_set(corvelane_client_id(ed->client), will, 4, "gone", 0, false, NULL);
				record("will_set rc=%d missing=%d", rc,
					   corvelane_client_will_set("no-such-client", will, 4, "gone", 0, false, NULL));
			}
			return result;
		}
		case CORV_EVENT_DISCONNECT:
		case CORV_EVENT_CLIENT_OFFLINE: {
			struct corvelane_event_disconnect *ed = event_data;
			record("%s client=%s reason=%d", event_name(event), s(corvelane_client_id(ed->client)), ed->reason);
			return result;
		}
		case CORV_EVENT_PERSIST_BASE_MSG_ADD:
		case CORV_EVENT_PERSIST_BASE_MSG_DELETE: {
			struct corvelane_event_persist_base_msg *ed = event_data;
			record("%s store_id=%llu topic=%s", event_name(event), (unsigned long long)ed->data.store_id,
				   s(ed->data.topic));
			return 0;
		}
		case CORV_EVENT_PERSIST_RETAIN_MSG_SET:
		case CORV_EVENT_PERSIST_RETAIN_MSG_DELETE: {
			struct corvelane_event_persist_retain_msg *ed = event_data;
			record("%s topic=%s", event_name(event), s(ed->data.topic));
			return 0;
		}
		case CORV_EVENT_PERSIST_CLIENT_ADD:
		case CORV_EVENT_PERSIST_CLIENT_DELETE:
		case CORV_EVENT_PERSIST_CLIENT_UPDATE: {
			struct corvelane_event_persist_client *ed = event_data;
			record("%s client=%s expiry=%u", event_name(event), s(ed->data.clientid),
				   ed->data.session_expiry_interval);
			return 0;
		}
		case CORV_EVENT_PERSIST_SUBSCRIPTION_ADD:
		case CORV_EVENT_PERSIST_SUBSCRIPTION_DELETE: {
			struct corvelane_event_subscribe *ed = event_data;
			record("%s client=%s filter=%s", event_name(event), s(ed->data.clientid), s(ed->data.topic_filter));
			return 0;
		}
		case CORV_EVENT_PERSIST_CLIENT_MSG_ADD:
		case CORV_EVENT_PERSIST_CLIENT_MSG_DELETE:
		case CORV_EVENT_PERSIST_CLIENT_MSG_UPDATE: {
			struct corvelane_event_persist_client_msg *ed = event_data;
			record("%s client=%s mid=%u qos=%u direction=%u", event_name(event), s(ed->data.clientid), ed->data.mid,
				   ed->data.qos, ed->data.direction);
			return 0;
		}
		case CORV_EVENT_PERSIST_WILL_ADD:
		case CORV_EVENT_PERSIST_WILL_DELETE: {
			struct corvelane_event_persist_will *ed = event_data;
			record("%s client=%s topic=%s", event_name(event), s(ed->data.clientid), s(ed->data.topic));
			return 0;
		}
		default:
			record("%s", event_name(event));
			return result;
	}
}

int corvelane_plugin_version(int supported_version_count, const int *supported_versions)
{
	(void)supported_version_count;
	(void)supported_versions;
	const char *v = getenv("CORV_TEST_PLUGIN_VERSION");
	return v ? atoi(v) : CORV_PLUGIN_VERSION;
}

/* Also exported so that loading shows the interface-5 symbol wins over the old one. */
int corvelane_auth_plugin_version(void)
{
	return 4;
}

static void register_all(bool second)
{
	const char *list = opt("register");
	if(!list) {
		return;
	}
	char *copy = strdup(list);
	char *save = NULL;
	for(char *tok = strtok_r(copy, ",", &save); tok; tok = strtok_r(NULL, ",", &save)) {
		for(size_t i = 0; i < EVENT_COUNT; i++) {
			if(!strcmp(events[i].name, tok)) {
				int rc = corvelane_callback_register(g.id, events[i].id, on_event, NULL, NULL);
				record("register %s rc=%d%s", tok, rc, second ? " again" : "");
			}
		}
	}
	free(copy);
}

int corvelane_plugin_init(corvelane_plugin_id_t *identifier, void **userdata, struct plugin_option *options,
						  int option_count)
{
	memset(&g, 0, sizeof(g));
	g.id = identifier;
	g.options = options;
	g.option_count = option_count;
	*userdata = &g;
	const char *path = opt("record");
	if(path) {
		g.record = fopen(path, "a");
	}
	for(size_t i = 0; i < EVENT_COUNT; i++) {
		char key[64];
		snprintf(key, sizeof(key), "result_%s", events[i].name);
		const char *v = opt(key);
		if(v && events[i].id > 0 && events[i].id < 32) {
			g.results[events[i].id] = atoi(v);
		}
	}
	const char *name = opt("name");
	if(name) {
		corvelane_plugin_set_info(identifier, name, opt("plugin_version"));
	}
	record("init options=%d", option_count);
	const char *init_result = opt("init_result");
	if(init_result && atoi(init_result) != 0) {
		return atoi(init_result);
	}
	register_all(false);
	if(opt("register_twice")) {
		register_all(true);
		int rc = corvelane_callback_unregister(g.id, CORV_EVENT_PERSIST_WILL_DELETE, on_event, NULL);
		record("unregister never rc=%d", rc);
	}
	return 0;
}

int corvelane_plugin_cleanup(void *userdata, struct plugin_option *options, int option_count)
{
	(void)options;
	(void)option_count;
	if(userdata != &g) {
		record("cleanup bad userdata");
	}
	record("cleanup");
	if(g.record) {
		fclose(g.record);
		g.record = NULL;
	}
	free(g.delayed_client);
	g.delayed_client = NULL;
	return 0;
}
