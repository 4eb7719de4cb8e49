/* Plugin entry points, event identifiers and event records. Plain C; included by plugins.
 *
 * A plugin is a shared library that the broker opens at start-up. An interface-5 plugin exports
 * corvelane_plugin_version, corvelane_plugin_init and optionally corvelane_plugin_cleanup, and registers
 * callbacks for the events below with corvelane_callback_register (corvelane_broker.h). Plugins are
 * linked with undefined symbols: the broker executable provides the API at load time.
 *
 * Event records are owned by the broker and live only for the duration of the callback. Every record
 * begins with a reserved pointer and ends with reserved space; both are zero and must not be used. */
#ifndef CORVELANE_PLUGIN_H
#define CORVELANE_PLUGIN_H

#include "corvelane.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Interface version spoken by this header. The broker offers {5, 4, 3, 2}. */
#define CORV_PLUGIN_VERSION 5
#define CORV_AUTH_PLUGIN_VERSION 4

/* Access bits of an ACL check. */
#define CORV_ACL_NONE 0x00
#define CORV_ACL_READ 0x01
#define CORV_ACL_WRITE 0x02
#define CORV_ACL_SUBSCRIBE 0x04
#define CORV_ACL_UNSUBSCRIBE 0x08

/* Event identifiers for corvelane_callback_register. The comment names the record the callback gets. */
enum corvelane_plugin_event {
	CORV_EVENT_RELOAD = 1,                       /* struct corvelane_event_reload */
	CORV_EVENT_ACL_CHECK = 2,                    /* struct corvelane_event_acl_check */
	CORV_EVENT_BASIC_AUTH = 3,                   /* struct corvelane_event_basic_auth */
	CORV_EVENT_AUTH_START = 4,                   /* struct corvelane_event_extended_auth */
	CORV_EVENT_AUTH_CONTINUE = 5,                /* struct corvelane_event_extended_auth */
	CORV_EVENT_CONTROL = 6,                      /* struct corvelane_event_control; event_data = topic */
	CORV_EVENT_MESSAGE_IN = 7,                   /* struct corvelane_event_message */
	CORV_EVENT_PSK_KEY = 8,                      /* struct corvelane_event_psk_key */
	CORV_EVENT_TICK = 9,                         /* struct corvelane_event_tick */
	CORV_EVENT_DISCONNECT = 10,                  /* struct corvelane_event_disconnect */
	CORV_EVENT_CONNECT = 11,                     /* struct corvelane_event_connect */
	CORV_EVENT_SUBSCRIBE = 12,                   /* struct corvelane_event_subscribe */
	CORV_EVENT_UNSUBSCRIBE = 13,                 /* struct corvelane_event_subscribe */
	CORV_EVENT_PERSIST_RESTORE = 14,             /* struct corvelane_event_persist_restore */
	CORV_EVENT_PERSIST_BASE_MSG_ADD = 15,        /* struct corvelane_event_persist_base_msg */
	CORV_EVENT_PERSIST_BASE_MSG_DELETE = 16,     /* struct corvelane_event_persist_base_msg */
	CORV_EVENT_PERSIST_RETAIN_MSG_SET = 17,      /* struct corvelane_event_persist_retain_msg */
	CORV_EVENT_PERSIST_RETAIN_MSG_DELETE = 18,   /* struct corvelane_event_persist_retain_msg */
	CORV_EVENT_PERSIST_CLIENT_ADD = 19,          /* struct corvelane_event_persist_client */
	CORV_EVENT_PERSIST_CLIENT_DELETE = 20,       /* struct corvelane_event_persist_client */
	CORV_EVENT_PERSIST_CLIENT_UPDATE = 21,       /* struct corvelane_event_persist_client */
	CORV_EVENT_PERSIST_SUBSCRIPTION_ADD = 22,    /* struct corvelane_event_subscribe */
	CORV_EVENT_PERSIST_SUBSCRIPTION_DELETE = 23, /* struct corvelane_event_subscribe */
	CORV_EVENT_PERSIST_CLIENT_MSG_ADD = 24,      /* struct corvelane_event_persist_client_msg */
	CORV_EVENT_PERSIST_CLIENT_MSG_DELETE = 25,   /* struct corvelane_event_persist_client_msg */
	CORV_EVENT_PERSIST_CLIENT_MSG_UPDATE = 26,   /* struct corvelane_event_persist_client_msg */
	CORV_EVENT_MESSAGE_OUT = 27,                 /* struct corvelane_event_message */
	CORV_EVENT_CLIENT_OFFLINE = 28,              /* struct corvelane_event_disconnect */
	CORV_EVENT_PERSIST_WILL_ADD = 29,            /* struct corvelane_event_persist_will */
	CORV_EVENT_PERSIST_WILL_DELETE = 30,         /* struct corvelane_event_persist_will */
};
#define CORV_EVENT_MIN 1
#define CORV_EVENT_MAX 30

/* One key/value option line from the plugin's configuration block. Owned by the broker. */
struct plugin_option {
	char *key;
	char *value;
};
typedef struct plugin_option corvelane_plugin_option;

/* The broker's record for one loaded plugin; opaque to plugins, passed back to the API. */
typedef struct corvelane_plugin_identifier corvelane_plugin_id_t;

/* Event callback: event id, the event's record, the userdata given at registration.
 * Results: 0 allow/success, 11 authentication refused, 12 access denied, 17 defer to the next
 * callback, 32 ignore (no opinion), -4 continue extended authentication, -5 authentication delayed
 * (basic-auth; finish with corvelane_complete_basic_auth), -6 quota exceeded (message-in/-out). */
typedef int (*corvelane_event_callback)(int event, void *event_data, void *userdata);

/* A subscription request: SUBSCRIBE entry, plugin API and persistence records.
 * options: bits 0-1 QoS, 0x04 no local, 0x08 retain as published, 0x30 retain handling. */
struct corvelane_subscription {
	char *clientid;
	char *topic_filter;
	corvelane_property *properties;
	uint32_t identifier;
	uint8_t options;
	uint8_t padding[3];
	void *future2[8];
};
typedef struct corvelane_subscription subscription_data;

/* ---------------------------------------------------------------------------------------------------
 * Security events
 * --------------------------------------------------------------------------------------------------- */

/* CORV_EVENT_ACL_CHECK. access is one of CORV_ACL_READ/WRITE/SUBSCRIBE/UNSUBSCRIBE. For subscribe
 * and unsubscribe the topic is the topic filter and there is no payload. */
struct corvelane_event_acl_check {
	void *future;
	struct corvelane *client;
	const char *topic;
	const void *payload;
	corvelane_property *properties;
	int access;
	uint32_t payloadlen;
	uint8_t qos;
	bool retain;
	void *future2[4];
};

/* CORV_EVENT_BASIC_AUTH: username and password from the client's CONNECT (either may be NULL). */
struct corvelane_event_basic_auth {
	void *future;
	struct corvelane *client;
	char *username;
	char *password;
	uint16_t password_len;
	void *future2[4];
};

/* CORV_EVENT_AUTH_START / CORV_EVENT_AUTH_CONTINUE. A plugin answering with data sets data_out to a
 * block from corvelane_malloc (the broker takes it over) and data_out_len. */
struct corvelane_event_extended_auth {
	void *future;
	struct corvelane *client;
	const void *data_in;
	void *data_out;
	uint16_t data_in_len;
	uint16_t data_out_len;
	const char *auth_method;
	void *future2[3];
};

/* CORV_EVENT_PSK_KEY: write the key as hexadecimal text into key (at most max_key_len bytes). */
struct corvelane_event_psk_key {
	void *future;
	struct corvelane *client;
	const char *hint;
	const char *identity;
	char *key;
	int max_key_len;
	void *future2[4];
};

/* ---------------------------------------------------------------------------------------------------
 * Message, subscription and notification events
 * --------------------------------------------------------------------------------------------------- */

/* CORV_EVENT_MESSAGE_IN / CORV_EVENT_MESSAGE_OUT. A callback may replace topic, payload (with
 * payloadlen) and properties with values from corvelane_malloc/corvelane_strdup/the property
 * functions; the broker takes them over and frees the values they replace when it owns them. Do not
 * free the values you find here. retain changes are adopted; qos only on message-out. reason_string
 * and reason_code are neither filled nor read by the broker. */
struct corvelane_event_message {
	void *future;
	struct corvelane *client;
	char *topic;
	void *payload;
	corvelane_property *properties;
	char *reason_string;
	uint32_t payloadlen;
	uint8_t qos;
	uint8_t reason_code;
	bool retain;
	void *future2[4];
};

/* CORV_EVENT_CONTROL: a PUBLISH to the $CONTROL topic the callback registered for. */
struct corvelane_event_control {
	void *future;
	struct corvelane *client;
	const char *topic;
	const void *payload;
	const corvelane_property *properties;
	char *reason_string;
	uint32_t payloadlen;
	uint8_t qos;
	uint8_t reason_code;
	bool retain;
	void *future2[4];
};

/* CORV_EVENT_SUBSCRIBE / CORV_EVENT_UNSUBSCRIBE (data.clientid is NULL; a replaced topic_filter must
 * come from corvelane_strdup; options changes are adopted on subscribe), and the persistence events
 * CORV_EVENT_PERSIST_SUBSCRIPTION_ADD/_DELETE (data.clientid set, client may be NULL). */
struct corvelane_event_subscribe {
	void *future;
	struct corvelane *client;
	struct corvelane_subscription data;
	void *future2[8];
};

/* CORV_EVENT_TICK. Set delay_s/delay_ms to ask for the next call no sooner than that; leaving both 0
 * gets a call on every main-loop pass. */
struct corvelane_event_tick {
	void *future;
	long now_ns;
	long delay_ms;
	time_t now_s;
	time_t delay_s;
	void *future2[4];
};

/* CORV_EVENT_RELOAD: the configuration is being reloaded. */
struct corvelane_event_reload {
	void *future;
	void *future2[4];
};

/* CORV_EVENT_CONNECT: a client was authorised and is now connected. */
struct corvelane_event_connect {
	void *future;
	struct corvelane *client;
	void *future2[4];
};

/* CORV_EVENT_DISCONNECT / CORV_EVENT_CLIENT_OFFLINE: reason is the result or reason code the broker
 * disconnected with. */
struct corvelane_event_disconnect {
	void *future;
	struct corvelane *client;
	int reason;
	void *future2[4];
};

/* ---------------------------------------------------------------------------------------------------
 * Persistence records: bodies of the persistence events and arguments of the restore functions of
 * corvelane_broker.h. Texts handed to a restore function become the broker's (see there).
 * --------------------------------------------------------------------------------------------------- */

struct corvelane_persist_client {
	char *clientid;
	char *username;
	char *auth_method;
	void *future[4];
	time_t will_delay_time;    /* absolute seconds, 0 when none */
	time_t session_expiry_time; /* absolute seconds, 0 when none */
	uint32_t will_delay_interval;
	uint32_t session_expiry_interval;
	uint32_t max_packet_size;
	uint16_t listener_port; /* 0 without listener */
	uint8_t max_qos;
	bool retain_available;
	uint8_t padding[6];
	void *future2[8];
};

/* direction: 0 incoming, 1 outgoing (for corvelane_persist_client_msg_clear also 2: both). */
struct corvelane_persist_client_msg {
	const char *clientid;
	uint64_t cmsg_id;
	uint64_t store_id;
	uint32_t subscription_identifier;
	uint16_t mid;
	uint8_t qos;
	uint8_t retain;
	uint8_t dup;
	uint8_t direction;
	uint8_t state;
	uint8_t padding[5];
	void *future2[8];
};

struct corvelane_persist_base_msg {
	uint64_t store_id;
	time_t expiry_time;
	char *topic;
	void *payload;
	char *source_id;
	char *source_username;
	corvelane_property *properties;
	void *future[8];
	uint32_t payloadlen;
	uint16_t source_mid;
	uint16_t source_port; /* 0 when the message has no source listener */
	uint8_t qos;
	bool retain;
	uint8_t padding[6];
	void *future2[8];
};

struct corvelane_persist_retain_msg {
	const char *topic;
	uint64_t store_id;
	void *future[8];
};

struct corvelane_persist_will {
	const char *clientid;
	const void *payload;
	const char *topic;
	const corvelane_property *properties;
	uint32_t payloadlen;
	uint8_t qos;
	bool retain;
	uint8_t padding[2];
	void *future[8];
};

/* Persistence event records. Results of persistence callbacks are ignored. */
struct corvelane_event_persist_restore {
	void *future;
	void *future2[8];
};
struct corvelane_event_persist_base_msg {
	void *future;
	struct corvelane_persist_base_msg data;
	void *future2[8];
};
struct corvelane_event_persist_retain_msg {
	void *future;
	struct corvelane_persist_retain_msg data;
	void *future2[8];
};
struct corvelane_event_persist_client {
	void *future;
	struct corvelane_persist_client data;
	void *future2[8];
};
struct corvelane_event_persist_client_msg {
	void *future;
	struct corvelane_persist_client_msg data;
	void *future2[8];
};
struct corvelane_event_persist_will {
	void *future;
	struct corvelane_persist_will data;
	void *future2[8];
};

/* Short names for the records, as plugin code usually spells them. */
typedef struct corvelane_event_acl_check corvelane_event_acl_check;
typedef struct corvelane_event_basic_auth corvelane_event_basic_auth;
typedef struct corvelane_event_extended_auth corvelane_event_extended_auth;
typedef struct corvelane_event_psk_key corvelane_event_psk_key;
typedef struct corvelane_event_message corvelane_event_message;
typedef struct corvelane_event_control corvelane_event_control;
typedef struct corvelane_event_subscribe corvelane_event_subscribe;
typedef struct corvelane_event_tick corvelane_event_tick;
typedef struct corvelane_event_reload corvelane_event_reload;
typedef struct corvelane_event_connect corvelane_event_connect;
typedef struct corvelane_event_disconnect corvelane_event_disconnect;
typedef struct corvelane_persist_client corvelane_persist_client;
typedef struct corvelane_persist_client_msg corvelane_persist_client_msg;
typedef struct corvelane_persist_base_msg corvelane_persist_base_msg;
typedef struct corvelane_persist_retain_msg corvelane_persist_retain_msg;
typedef struct corvelane_persist_will corvelane_persist_will;

/* ---------------------------------------------------------------------------------------------------
 * Interface 5 entry points (exported by the plugin)
 * --------------------------------------------------------------------------------------------------- */

/* Chooses the interface version from the broker's offer (count, versions in preference order); return
 * CORV_PLUGIN_VERSION (5) to use this header. Required. */
int corvelane_plugin_version(int supported_version_count, const int *supported_versions);

/* Called once after the version was agreed. Store private state in *userdata; register callbacks
 * with `identifier`. options are the plugin's configuration lines. Non-zero stops the broker. */
int corvelane_plugin_init(corvelane_plugin_id_t *identifier, void **userdata, struct plugin_option *options,
						  int option_count);

/* Optional; called at shutdown. The broker removes the plugin's callbacks afterwards. */
int corvelane_plugin_cleanup(void *userdata, struct plugin_option *options, int option_count);

/* ---------------------------------------------------------------------------------------------------
 * Older interfaces 2 to 4: fixed function sets, looked up by the names in the comments. The broker
 * calls them through wrapper callbacks. New plugins should use interface 5.
 * --------------------------------------------------------------------------------------------------- */

/* What interface 3 and 4 ACL checks receive. */
struct corvelane_acl_msg {
	const char *topic;
	const void *payload;
	long long payloadlen;
	int qos;
	bool retain;
};

/* corvelane_auth_plugin_version: () -> 2, 3 or 4 */
typedef int (*corvelane_auth_plugin_version_fn)(void);
/* corvelane_auth_plugin_init / corvelane_auth_plugin_cleanup (all versions) */
typedef int (*corvelane_auth_plugin_init_fn)(void **userdata, struct plugin_option *options, int option_count);
typedef int (*corvelane_auth_plugin_cleanup_fn)(void *userdata, struct plugin_option *options, int option_count);
/* corvelane_auth_security_init / corvelane_auth_security_cleanup (all versions) */
typedef int (*corvelane_auth_security_init_fn)(void *userdata, struct plugin_option *options, int option_count,
											   bool reload);
typedef int (*corvelane_auth_security_cleanup_fn)(void *userdata, struct plugin_option *options,
												  int option_count, bool reload);
/* corvelane_auth_acl_check */
typedef int (*corvelane_auth_acl_check_v4_fn)(void *userdata, int access, struct corvelane *client,
											  const struct corvelane_acl_msg *msg);
typedef int (*corvelane_auth_acl_check_v2_fn)(void *userdata, const char *clientid, const char *username,
											  const char *topic, int access);
/* corvelane_auth_unpwd_check (optional in 4) */
typedef int (*corvelane_auth_unpwd_check_v4_fn)(void *userdata, struct corvelane *client, const char *username,
												const char *password);
typedef int (*corvelane_auth_unpwd_check_v2_fn)(void *userdata, const char *username, const char *password);
/* corvelane_auth_psk_key_get (optional in 4) */
typedef int (*corvelane_auth_psk_key_get_v4_fn)(void *userdata, struct corvelane *client, const char *hint,
												const char *identity, char *key, int max_key_len);
typedef int (*corvelane_auth_psk_key_get_v2_fn)(void *userdata, const char *hint, const char *identity,
												char *key, int max_key_len);
/* corvelane_auth_start / corvelane_auth_continue (interface 4, optional; continue required with start) */
typedef int (*corvelane_auth_start_fn)(void *userdata, struct corvelane *client, const char *method, bool reauth,
									   const void *data_in, uint16_t data_in_len, void **data_out,
									   uint16_t *data_out_len);
typedef int (*corvelane_auth_continue_fn)(void *userdata, struct corvelane *client, const char *method,
										  const void *data_in, uint16_t data_in_len, void **data_out,
										  uint16_t *data_out_len);


#ifdef __cplusplus
}
#endif

#endif
