/* The broker's plugin host: plugin records, security option sets with their per-event callback lists,
 * and the dispatch functions that the rest of the broker calls to raise events.
 *
 * NOTE for broker_internal.h: include this header there. `struct security_settings` is embedded in
 * broker_config (global_security_options) and pointed to by each listener (security_options);
 * broker_state needs `struct corvelane_plugin_identifier **plugins; int plugin_count;` and
 * `struct plugin_publish_entry *plugin_publish_queue;`, and the main loop calls
 * plugin__handle_tick() and plugin__process_publish_queue() on every pass. Everything here runs
 * on the main thread; only corvelane_basic_auth and corvelane_acl_check are also reached from the
 * HTTP API thread, and they only read the lists. */
#ifndef CORVELANE_PLUGIN_HOST_H
#define CORVELANE_PLUGIN_HOST_H

#include <stdbool.h>
#include <stdint.h>
#include <time.h>

#include <uthash.h>

#include "corvelane.h"
#include "corvelane_broker.h"
#include "corvelane_plugin.h"

struct corvelane;
struct listener;
struct base_msg;
struct client_msg;
struct broker_config;

/* ---- Callback registry ------------------------------------------------------------------------ */

/* One registration in one set's list for one event. Lists are doubly linked (utlist DL), appended
 * at the tail and walked head to tail; dispatchers read `next` before calling so a callback may
 * unregister itself. */
struct plugin_callback {
	UT_hash_handle hh; /* unused by the lists */
	struct plugin_callback *next, *prev;
	corvelane_event_callback cb;
	void *userdata;
	/* Tick callbacks: next due time (zero at registration, so the first pass fires it). */
	time_t next_tick_s;
	long next_tick_ns;
	struct corvelane_plugin_identifier *identifier;
};

/* One per registration on the identifier, so unregistering can find the lists again. */
struct own_callback {
	struct own_callback *next, *prev;
	corvelane_event_callback cb;
	int event;
};

/* List heads, one per event (control registrations go to the $CONTROL registry instead). */
struct plugin_callback_lists {
	struct plugin_callback *tick;
	struct plugin_callback *acl_check;
	struct plugin_callback *basic_auth;
	struct plugin_callback *connect;
	struct plugin_callback *control; /* unused */
	struct plugin_callback *disconnect;
	struct plugin_callback *client_offline;
	struct plugin_callback *ext_auth_continue;
	struct plugin_callback *ext_auth_start;
	struct plugin_callback *message_in;
	struct plugin_callback *message_out;
	struct plugin_callback *psk_key;
	struct plugin_callback *reload;
	struct plugin_callback *subscribe;
	struct plugin_callback *unsubscribe;
	struct plugin_callback *persist_restore;
	struct plugin_callback *persist_client_add;
	struct plugin_callback *persist_client_delete;
	struct plugin_callback *persist_client_update;
	struct plugin_callback *persist_subscription_add;
	struct plugin_callback *persist_subscription_delete;
	struct plugin_callback *persist_client_msg_add;
	struct plugin_callback *persist_client_msg_delete;
	struct plugin_callback *persist_client_msg_update;
	struct plugin_callback *persist_base_msg_add;
	struct plugin_callback *persist_base_msg_delete;
	struct plugin_callback *persist_retain_msg_set;
	struct plugin_callback *persist_retain_msg_delete;
	struct plugin_callback *persist_will_add;
	struct plugin_callback *persist_will_delete;
};

/* ---- Built-in security data (filled by the password, ACL and PSK file modules) ---------------- */

struct credential_entry; /* PSK identity -> hexadecimal key, and password-file users */
struct acl__user;
struct acl__entry;

struct acl_file_data {
	char *acl_file; /* path; NULL when no ACL file is configured */
	struct acl__user *acl_users;
	struct acl__entry *acl_anonymous;
	struct acl__entry *acl_patterns;
};

struct password_file_data {
	struct credential_entry *unpwd; /* hash table keyed by username */
	char *password_file;			/* path; NULL when none is configured */
};

/* ---- Security option set -------------------------------------------------------------------------
 * One global set (broker_config.global_security_options) and one per listener (owned by the
 * listener). Only the global one's lists carry callbacks unless listener_scoped_security is on. */
struct security_settings {
	struct credential_entry *psk_id; /* PSK table: identity -> key */
	struct acl_file_data acl_file_data;
	struct password_file_data password_file_data;
	int pid_count;		  /* plugin records attached to this set (kept by the configuration parser) */
	int8_t allow_anonymous; /* -1 not set, 0 no, 1 yes */
	struct plugin_callback_lists plugin_callbacks;
	struct corvelane_plugin_identifier *pid; /* the "builtin-security" record of this set */
	/* Listener-level settings (configuration parser, listeners module). The parser stores the three
	 * file paths here; the file modules take them into their data records when they load. */
	bool allow_zero_length_clientid;
	char *auto_id_prefix;
	uint16_t auto_id_prefix_len;
	char *password_file;
	char *acl_file;
	char *psk_file;
	/* @@SECURITY-SETTINGS-MORE@@ others may add fields here */
};

/* ---- Plugin records ------------------------------------------------------------------------------ */

struct plugin__lib_v5 {
	int (*plugin_init)(corvelane_plugin_id_t *, void **, struct plugin_option *, int);
	int (*plugin_cleanup)(void *, struct plugin_option *, int);
};

struct plugin__lib_v4 {
	corvelane_auth_plugin_init_fn plugin_init;
	corvelane_auth_plugin_cleanup_fn plugin_cleanup;
	corvelane_auth_security_init_fn security_init;
	corvelane_auth_security_cleanup_fn security_cleanup;
	corvelane_auth_acl_check_v4_fn acl_check;
	corvelane_auth_unpwd_check_v4_fn unpwd_check;
	corvelane_auth_psk_key_get_v4_fn psk_key_get;
	corvelane_auth_start_fn auth_start;
	corvelane_auth_continue_fn auth_continue;
};

struct plugin__lib_v3 {
	corvelane_auth_plugin_init_fn plugin_init;
	corvelane_auth_plugin_cleanup_fn plugin_cleanup;
	corvelane_auth_security_init_fn security_init;
	corvelane_auth_security_cleanup_fn security_cleanup;
	corvelane_auth_acl_check_v4_fn acl_check;
	corvelane_auth_unpwd_check_v4_fn unpwd_check;
	corvelane_auth_psk_key_get_v4_fn psk_key_get;
};

struct plugin__lib_v2 {
	corvelane_auth_plugin_init_fn plugin_init;
	corvelane_auth_plugin_cleanup_fn plugin_cleanup;
	corvelane_auth_security_init_fn security_init;
	corvelane_auth_security_cleanup_fn security_cleanup;
	corvelane_auth_acl_check_v2_fn acl_check;
	corvelane_auth_unpwd_check_v2_fn unpwd_check;
	corvelane_auth_psk_key_get_v2_fn psk_key_get;
};

/* A $CONTROL topic registered by a plugin (kept by the control registry). */
struct control_endpoint {
	struct control_endpoint *next, *prev;
	char *topic;
};

/* One configured plugin (also the built-in security records and the broker control endpoint).
 * Created by the configuration parser through plugin__config_add; kept in db.plugins. */
struct corvelane_plugin_identifier {
	char *path;
	struct plugin_option *options;
	int option_count;
	struct security_settings **security_options;
	int security_option_count;
	bool deny_wildcard_identities;
	void *lib;
	void *user_data;
	struct corvelane_plugin_identifier *self;
	struct plugin__lib_v5 lib_v5;
	struct plugin__lib_v4 lib_v4;
	struct plugin__lib_v3 lib_v3;
	struct plugin__lib_v2 lib_v2;
	int version; /* negotiated interface version, 0 when not loaded */
	struct listener *listener; /* built-in records: the listener served */
	char *plugin_name;
	char *plugin_version;
	struct control_endpoint *control_endpoints;
	struct own_callback *own_callbacks;
};

/* A message published by a plugin, waiting in db.plugin_publish_queue for the main loop. */
struct plugin_publish_entry {
	struct plugin_publish_entry *next, *prev;
	char *topic;
	void *payload;
	corvelane_property *properties;
	char *clientid; /* NULL: to everyone subscribed */
	int payloadlen;
	int qos;
	bool retain;
};

/* Broker-internal functions (C++ linkage; the plugin-facing API is in corvelane_broker.h). */

/* ---- Configuration hooks (called by the configuration parser) ---------------------------------- */

/* A "plugin <path>" line: creates a record, appends it to db.plugins and attaches it to `secopts`
 * (the global set, or the current listener's set in listener_scoped_security mode). 0, 1 or 3. */
int plugin__config_add(struct security_settings *secopts, const char *path);
/* A "plugin_opt_<key> <value>" line for the plugin added last. 0, 1, or 3 when there is none. */
int plugin__config_add_option(const char *key, const char *value);
/* The record added last, or NULL (e.g. to set deny_wildcard_identities). */
struct corvelane_plugin_identifier *plugin__config_last(void);
/* Frees every plugin record and its options (configuration cleanup). */
void plugin__config_free_all(void);
/* Attaches a set to a record (appends to its set array). Provided by the configuration parser. */
int config__plugin_add_secopt(struct corvelane_plugin_identifier *plugin, struct security_settings *secopts);

/* ---- Loading ----------------------------------------------------------------------------------- */

int plugin__load_all(void);
int plugin__unload_all(void);
int corvelane_security_init(bool reload);
int corvelane_security_cleanup(bool reload);
int acl__pre_check(struct corvelane_plugin_identifier *identifier, struct corvelane *context, int access);
/* Built-in password/ACL/PSK security (password, ACL and PSK file modules). */
int corvelane_security_init_default(void);
int corvelane_security_cleanup_default(void);
int corvelane_psk_key_get_default(struct corvelane *context, const char *hint, const char *identity, char *key,
								  int max_key_len);

/* ---- Registry ---------------------------------------------------------------------------------- */

struct plugin_callback **plugin__get_callback_base(struct security_settings *security_opts, int event);
int plugin__callback_unregister_all(corvelane_plugin_id_t *identifier);
/* Log name of an event id ("" outside 1..30). */
const char *plugin__event_name(int event);
/* The set of the client's listener, or NULL. */
struct security_settings *plugin__listener_secopts(const struct corvelane *context);
/* $CONTROL registry (control endpoint module). */
int control__register_callback(corvelane_plugin_id_t *identifier, corvelane_event_callback cb_func,
							   const char *topic, void *userdata);
int control__unregister_callback(corvelane_plugin_id_t *identifier, corvelane_event_callback cb_func,
								 const char *topic);
void control__unregister_all_callbacks(corvelane_plugin_id_t *identifier);

/* ---- Security dispatch ------------------------------------------------------------------------- */

/* 0 allowed, 12 denied, or a callback's final result. */
int corvelane_acl_check(struct corvelane *context, const char *topic, uint32_t payloadlen, const void *payload,
						uint8_t qos, bool retain, const corvelane_property *properties, int access);
/* 0 allowed, 11 refused, -5 delayed, or a callback's final result. */
int corvelane_basic_auth(struct corvelane *context);
/* The basic-auth event for `context`: its username and password, nothing else set. */
struct corvelane_event_basic_auth plugin__basic_auth_event(struct corvelane *context);
/* 0 success, -4 continue, 11 refused, 10 nobody handled it, 3 bad arguments. data_out is the caller's. */
int corvelane_security_auth_start(struct corvelane *context, bool reauth, const void *data_in, uint16_t data_in_len,
								  void **data_out, uint16_t *data_out_len);
int corvelane_security_auth_continue(struct corvelane *context, const void *data_in, uint16_t data_in_len,
									 void **data_out, uint16_t *data_out_len);
/* 0 with the key written (an empty key after 0 means "no key"), 11 refused, or a final result. */
int corvelane_psk_key_get(struct corvelane *context, const char *hint, const char *identity, char *key,
						  int max_key_len);

/* ---- Message, subscription and notification events -------------------------------------------- */

/* Before an accepted PUBLISH is stored; may replace topic/payload/properties of `msg`. */
int plugin__handle_message_in(struct corvelane *context, struct base_msg *msg);
/* For each outgoing PUBLISH, on a shallow copy of the stored message. On return every value of
 * `msg_copy` that differs from `original` belongs to the caller, who frees it after sending (see
 * plugin__message_out_free). 12 drops the message, -6 quota exceeded. */
int plugin__handle_message_out(struct corvelane *context, struct base_msg *msg_copy);
/* Whether any message-out callback would see a PUBLISH to `context` (lets the send path skip
 * preparing the event record). */
bool plugin__has_message_out(const struct corvelane *context);
/* Frees the values of a message-out copy that differ from the stored message's. */
void plugin__message_out_free(struct base_msg *msg_copy, const struct base_msg *original);
/* Per SUBSCRIBE / UNSUBSCRIBE entry; non-zero refuses the entry. The entry owns its topic filter. */
int plugin__handle_subscribe(struct corvelane *context, struct corvelane_subscription *sub);
int plugin__handle_unsubscribe(struct corvelane *context, struct corvelane_subscription *sub);
void plugin__handle_tick(void);
int plugin__handle_reload(void);
void plugin__handle_connect(struct corvelane *context);
void plugin__handle_disconnect(struct corvelane *context, int reason);
void plugin__handle_client_offline(struct corvelane *context, int reason);

/* ---- Plugin publish queue ---------------------------------------------------------------------- */

/* Publishes and frees every queued entry in order (the main loop calls this on each pass). */
void plugin__process_publish_queue(void);
/* Frees the queue without publishing (shutdown). */
void plugin__free_publish_queue(void);

/* ---- Persistence events ------------------------------------------------------------------------ */

void plugin_persist__handle_restore(void);
void plugin_persist__handle_base_msg_add(struct base_msg *msg);
void plugin_persist__handle_base_msg_delete(struct base_msg *msg);
void plugin_persist__handle_retain_msg_set(struct base_msg *msg);
void plugin_persist__handle_retain_msg_delete(struct base_msg *msg);
void plugin_persist__handle_client_add(struct corvelane *context);
void plugin_persist__handle_client_update(struct corvelane *context);
void plugin_persist__handle_client_delete(struct corvelane *context);
void plugin_persist__handle_subscription_add(struct corvelane *context, const struct corvelane_subscription *sub);
void plugin_persist__handle_subscription_delete(struct corvelane *context, const char *topic_filter);
void plugin_persist__handle_client_msg_add(struct corvelane *context, const struct client_msg *cmsg);
void plugin_persist__handle_client_msg_delete(struct corvelane *context, const struct client_msg *cmsg);
void plugin_persist__handle_client_msg_update(struct corvelane *context, const struct client_msg *cmsg);
void plugin_persist__handle_will_add(struct corvelane *context);
void plugin_persist__handle_will_delete(struct corvelane *context);
/* The client's will was sent or discarded: persist-will-delete when persistence plugins may still
 * hold it, so that a restart does not bring it back. */
void plugin_persist__handle_will_gone(struct corvelane *context);

#endif
