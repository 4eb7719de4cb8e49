/* The broker API that plugins call (exported by the broker executable). Plain C.
 *
 * Everything here runs on the broker's main thread: inside event callbacks, or in the plugin's tick.
 * Apart from corvelane_plugin_set_info and corvelane_log_printf no function logs anything. */
#ifndef CORVELANE_BROKER_H
#define CORVELANE_BROKER_H

#include "corvelane.h"
#include "corvelane_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef libcorv_EXPORT
#define libcorv_EXPORT __attribute__((visibility("default")))
#endif

/* ===================================================================================================
 * Registration and plugin information
 * =================================================================================================== */

/* Registers `cb_func` for `event` (CORV_EVENT_*) in every security set the plugin is attached to.
 * event_data is used only for CORV_EVENT_CONTROL, where it is the "$CONTROL/..." topic.
 * Returns 0; 3 no function, a persistence event while broker file persistence is on, or a plugin
 * attached to no set; 10 unknown event; 31 already registered; 1 no memory. */
libcorv_EXPORT int corvelane_callback_register(corvelane_plugin_id_t *identifier, int event,
											   corvelane_event_callback cb_func, const void *event_data,
											   void *userdata);

/* Removes a registration made with corvelane_callback_register. 0; 3 bad arguments; 6 not registered;
 * 10 unknown event. */
libcorv_EXPORT int corvelane_callback_unregister(corvelane_plugin_id_t *identifier, int event,
												 corvelane_event_callback cb_func, const void *event_data);

/* Names the plugin in the broker's logs and listings; both texts are copied (version may be NULL).
 * 0, or 3 without identifier or name, 1 no memory. */
libcorv_EXPORT int corvelane_plugin_set_info(corvelane_plugin_id_t *identifier, const char *plugin_name,
											 const char *plugin_version);

/* Writes one line to the broker's log at `level` (CORV_LOG_INFO, CORV_LOG_NOTICE, ...), printf style. */
libcorv_EXPORT void corvelane_log_printf(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* ===================================================================================================
 * Client accessors. Each tolerates a NULL client and then gives the value in brackets.
 * =================================================================================================== */

/* The client with this id, or NULL (also for an empty id). */
libcorv_EXPORT struct corvelane *corvelane_client(const char *clientid);
/* Peer address text [NULL]. */
libcorv_EXPORT const char *corvelane_client_address(const struct corvelane *client);
/* Port of the client's listener, 0 without listener [0]. */
libcorv_EXPORT int corvelane_client_port(const struct corvelane *client);
/* The clean-start flag [true]. */
libcorv_EXPORT bool corvelane_client_clean_session(const struct corvelane *client);
/* Client id [NULL]. */
libcorv_EXPORT const char *corvelane_client_id(const struct corvelane *client);
/* Hash value of the client id in the broker's id table [0]. */
libcorv_EXPORT unsigned corvelane_client_id_hashv(const struct corvelane *client);
/* Keepalive in seconds [-1]. */
libcorv_EXPORT int corvelane_client_keepalive(const struct corvelane *client);
/* The TLS peer certificate as an OpenSSL X509 *, a new reference the caller frees with X509_free;
 * NULL without TLS or certificate [NULL]. */
libcorv_EXPORT void *corvelane_client_certificate(const struct corvelane *client);
/* 2 for a WebSocket connection, else 0 [0]. */
libcorv_EXPORT int corvelane_client_protocol(const struct corvelane *client);
/* MQTT protocol version 3, 4 or 5; 0 for anything else [0]. */
libcorv_EXPORT int corvelane_client_protocol_version(const struct corvelane *client);
/* Number of subscription slots of the client [0]. */
libcorv_EXPORT int corvelane_client_sub_count(const struct corvelane *client);
/* Topic filter of the client's subscription number `index` (0 up to corvelane_client_sub_count() - 1,
 * "$share/<name>/" included) in no particular order; NULL past the end. Removing a subscription
 * renumbers the others. */
libcorv_EXPORT const char *corvelane_client_sub_filter(const struct corvelane *client, int index);
/* Username; for a bridge connection the bridge's remote username [NULL]. */
libcorv_EXPORT const char *corvelane_client_username(const struct corvelane *client);

/* ===================================================================================================
 * Changing clients
 * =================================================================================================== */

/* Replaces the username with a copy (NULL clears it). 0; 3 no client; 18 not valid UTF-8; 1 no memory. */
libcorv_EXPORT int corvelane_set_username(struct corvelane *client, const char *username);
/* Gives the client a new id. 0; 3 no client, no id or invalid UTF-8; 31 another client (or this one)
 * already has the id in the id table; 1 no memory. */
libcorv_EXPORT int corvelane_set_clientid(struct corvelane *client, const char *clientid);
/* Sets the will of the client with this id; payload and topic are copied, properties are taken over on
 * success. A Message Expiry Interval or Will Delay Interval among the properties becomes a setting of
 * the will, as in a CONNECT. For an offline session the will is then due after its will delay (counted
 * from the session's saved will-delay time when it has one), not only when the session ends.
 * 0; 6 no such client; 10 properties for a connected client that is not MQTT v5; or the will
 * record's result (3 invalid topic/QoS/length, 1 no memory). */
libcorv_EXPORT int corvelane_client_will_set(const char *clientid, const char *topic, int payloadlen,
											 const void *payload, int qos, bool retain,
											 corvelane_property *properties);
/* Topic of the client's will, or NULL without one. */
libcorv_EXPORT const char *corvelane_client_will_topic(const struct corvelane *client);
/* Replaces the topic of the client's will with a copy of `topic` (a CONNECT callback may do this
 * before the will is stored). 0; 3 no client or an invalid topic name; 6 no will; 1 no memory. */
libcorv_EXPORT int corvelane_client_will_topic_set(struct corvelane *client, const char *topic);
/* Calls fn for every client in the id table; the first non-zero result stops and is returned. */
libcorv_EXPORT int corvelane_apply_on_all_clients(int (*fn)(struct corvelane *client, void *userdata),
												  void *userdata);

/* ===================================================================================================
 * Publishing from the broker. Messages are queued and published by the main loop, as coming from the
 * broker itself; with a clientid only to that client.
 * =================================================================================================== */

/* On 0 the broker owns payload (from corvelane_malloc) and properties; on failure the caller keeps them.
 * 3 missing or invalid topic, negative length, positive length without payload, or QoS above 2;
 * 1 no memory. */
libcorv_EXPORT int corvelane_broker_publish(const char *clientid, const char *topic, int payloadlen,
											void *payload, int qos, bool retain, corvelane_property *properties);
/* The same, but the payload is copied and stays with the caller; properties pass as above. */
libcorv_EXPORT int corvelane_broker_publish_copy(const char *clientid, const char *topic, int payloadlen,
												 const void *payload, int qos, bool retain,
												 corvelane_property *properties);

/* ===================================================================================================
 * Kicking clients (reason 0x98, administrative action)
 * =================================================================================================== */

/* Kicks the client with this id (NULL: every connected client). without with_will no will is sent.
 * 0, or 6 when no client has the id. */
libcorv_EXPORT int corvelane_kick_client_by_clientid(const char *clientid, bool with_will);
/* Kicks every client with this username (NULL: every client without username). 0. */
libcorv_EXPORT int corvelane_kick_client_by_username(const char *username, bool with_will);

/* ===================================================================================================
 * Delayed authentication: a basic-auth callback that answered -5 (CORV_ERR_AUTH_DELAYED) finishes the
 * client's authentication later with this. result 0 accepts, anything else refuses. Unknown ids are
 * ignored.
 * =================================================================================================== */
libcorv_EXPORT void corvelane_complete_basic_auth(const char *clientid, int result);

/* ===================================================================================================
 * Node and storage
 * =================================================================================================== */

/* Broker node id (0 to 1023) placed in the top bits of new store ids. 0, or 3 for 1024 or more. */
libcorv_EXPORT int corvelane_broker_node_id_set(uint16_t id);
/* The configured persistence directory, or NULL. */
libcorv_EXPORT const char *corvelane_persistence_location(void);

/* ===================================================================================================
 * Restoring persisted state (persistence plugins, during CORV_EVENT_PERSIST_RESTORE). Nothing
 * restored here raises persistence events of its own.
 * =================================================================================================== */

/* Creates an offline session. clientid, username and auth_method are taken over in every case (also on
 * failure). 0; 3 no record, no id, or id already present; 1 no memory. */
libcorv_EXPORT int corvelane_persist_client_add(struct corvelane_persist_client *client);
/* Updates an existing session the same way (username taken over). 0; 3; 6 unknown client. */
libcorv_EXPORT int corvelane_persist_client_update(struct corvelane_persist_client *client);
/* Ends the session of this client. 0 (also when unknown); 3 no id. */
libcorv_EXPORT int corvelane_persist_client_delete(const char *clientid);
/* Queues the stored message store_id for the client (direction 1 outgoing, 0 incoming). An outgoing
 * message saved in flight (a QoS 1 or 2 state past the queue) goes back in flight with its state and
 * DUP flag, so the resumed session resends it or its PUBREL; others are queued. Client-message ids
 * stay unique: later entries of the client are numbered after the restored ones.
 * 0; 3 bad record, direction or QoS; 6 unknown client or store id. */
libcorv_EXPORT int corvelane_persist_client_msg_add(struct corvelane_persist_client_msg *client_msg);
/* Removes the client's entry with that packet id. 0; 3; 6. */
libcorv_EXPORT int corvelane_persist_client_msg_delete(struct corvelane_persist_client_msg *client_msg);
/* Sets state and QoS of the outgoing entry with that packet id. 0; 3; 6. */
libcorv_EXPORT int corvelane_persist_client_msg_update(struct corvelane_persist_client_msg *client_msg);
/* Clears the client's queues: direction 0 incoming, 1 outgoing, 2 both. 0; 3; 6. */
libcorv_EXPORT int corvelane_persist_client_msg_clear(struct corvelane_persist_client_msg *client_msg);
/* Adds a subscription to the named client. 0 (or the tree's result); 3 missing id or filter; 6 unknown. */
libcorv_EXPORT int corvelane_subscription_add(const struct corvelane_subscription *sub);
/* Removes a subscription of the named client. 0 (or the tree's result); 3; 6. */
libcorv_EXPORT int corvelane_subscription_delete(const char *clientid, const char *topic_filter);
/* Stores a message; topic, payload and properties are taken over (the record's pointers are cleared).
 * 0 or the store's result; 3 payload length above 268435455; 1 no memory. */
libcorv_EXPORT int corvelane_persist_base_msg_add(struct corvelane_persist_base_msg *msg);
/* Removes the stored message with this id when nothing references it. Always 0. */
libcorv_EXPORT int corvelane_persist_base_msg_delete(uint64_t store_id);
/* Makes the stored message store_id the retained message of topic. 0; 3 no topic; 13 unknown store id;
 * 1 no memory. */
libcorv_EXPORT int corvelane_persist_retain_msg_set(const char *topic, uint64_t store_id);
/* Clears the retained message of topic. 0; 3 no topic; 1 no memory. */
libcorv_EXPORT int corvelane_persist_retain_msg_delete(const char *topic);


/* ===================================================================================================
 * Control endpoints ($CONTROL/...). A plugin registers CORV_EVENT_CONTROL with its topic as event
 * data (corvelane_callback_register); its callback usually hands the event straight to
 * corvelane_control_generic_callback, which parses {"commands":[...]}, runs the handler once per
 * command and publishes {"responses":[...]} on the response topic (QoS 0, not retained).
 * =================================================================================================== */

struct cJSON;

/* One command of a request, handed to the endpoint's handler. Everything belongs to the broker and
 * lives only during the handler call. */
struct control_command {
	struct corvelane *client;		   /* the requesting connection */
	struct cJSON *j_responses;		   /* the reply's "responses" array: append one object */
	struct cJSON *j_command;		   /* the command object of the request */
	const char *correlation_data;	   /* its "correlationData" text, or NULL */
	const char *command_name;		   /* its "command" text */
};
typedef struct control_command control_command;

/* Handles one command; appends its own response. The result is not used by the framing. */
typedef int (*corvelane_control_handler)(control_command *cmd, void *userdata);

/* Runs the JSON framing for one request event and publishes the reply on response_topic.
 * Malformed requests are answered with an "error" response, not with a result code.
 * 0; 1 no memory; 3 no event, topic or handler. */
libcorv_EXPORT int corvelane_control_generic_callback(corvelane_event_control *event_data,
													  const char *response_topic,
													  corvelane_control_handler handler, void *userdata);

/* Appends {"command": name, "error": error (omitted when NULL), "correlationData": ... (when the request
 * had one)} to the command's responses. 0; 1 no memory; 3 no command. */
libcorv_EXPORT int corvelane_control_command_reply(control_command *cmd, const char *error);

/* Prints `json` unformatted and publishes it on `topic` (QoS 0, not retained). The JSON stays the
 * caller's. 0; 1 no memory; 3 no JSON or topic, or a text above 268435455 bytes (dropped). */
libcorv_EXPORT int corvelane_control_send_response(struct cJSON *json, const char *topic);

#ifdef __cplusplus
}
#endif

#endif
