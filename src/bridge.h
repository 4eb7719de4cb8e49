/* Outgoing bridges: the broker connects to a remote broker as a client, forwards local messages to
 * it and takes messages from it, each by the bridge's topic rules.
 *
 *  - bridge_topic.cpp: topic rules (validation when the configuration adds them, incoming topic
 *    rewriting) and the CONNACK the remote broker answers the bridge's CONNECT with.
 *  - bridge.cpp: the bridge settings of the configuration file, the bridge connections (connect,
 *    subscriptions on connecting, reconnect with back-off, keepalive) and their cleanup.
 * The outgoing rewrite lives in lib/send_publish.cpp and reads the same records. */
#ifndef CORVELANE_BRIDGE_H
#define CORVELANE_BRIDGE_H

#include <stdbool.h>
#include <stdint.h>
#include <time.h>

struct corvelane;
struct broker_config;
typedef struct ssl_ctx_st SSL_CTX;

enum corv_bridge_direction {
	bridge_dir_out = 0,	 /* local to remote */
	bridge_dir_in = 1,	 /* remote to local */
	bridge_dir_both = 2, /* both ways */
};

/* When a bridge connects. Only lazy (1) changes how messages are queued while it is offline. */
enum corv_bridge_start_type {
	bst_automatic = 0, /* at start-up, and again after every lost connection */
	bst_lazy = 1,	   /* once `threshold` messages wait for it; disconnects after `idle_timeout` */
	bst_once = 3,	   /* at start-up only; never again once the connection ends */
};

/* One configured bridge topic. All strings are owned by the record. */
struct bridge_topic_entry {
	struct bridge_topic_entry *next;
	char *topic;		 /* the pattern as configured; NULL when the configured topic was empty */
	char *local_prefix;	 /* NULL = none */
	char *remote_prefix; /* NULL = none */
	char *local_topic;	 /* local_prefix + topic: filter for outgoing messages */
	char *remote_topic;	 /* remote_prefix + topic: filter for incoming messages */
	enum corv_bridge_direction direction;
	uint8_t qos;
};

/* One remote address of a bridge. */
struct bridge_address {
	char *host; /* host name or address; a path when port is 0 (Unix socket) */
	uint16_t port;
};

/* One "connection" block of the configuration file. Owned by the configuration record
 * (broker_config.bridges); freed by bridge__db_cleanup at shutdown (config__bridge_free for a
 * configuration that never ran). The protocol layer reads the fields named in lib/send_*.cpp. */
struct bridge_settings {
	/* Topic rules and the CONNACK handler. */
	char *name;
	bool announce_accepted; /* the remote has not refused the version byte with bit 0x80 */
	struct bridge_topic_entry *topics;
	int topic_count;
	bool topic_remapping; /* some topic has a prefix */
	int protocol_version; /* 3, 4 or 5 */
	uint16_t max_topic_alias;

	/* CONNECT and queueing (read by lib/send_connect.cpp, src/db_queue.cpp, persistence). */
	bool try_private;		/* announce the bridge (version byte | 0x80 for 3.1/3.1.1) */
	bool notifications;		/* publish the connection state on notification_topic */
	bool suppress_will;		/* send CONNECT without the will */
	bool clean_start;		/* remote clean start */
	bool clean_start_local; /* local clean start */
	char *remote_clientid;	/* client id on the remote broker */
	char *remote_username;	/* NULL: none */
	char *remote_password;	/* NULL: none */
	char *local_username;	/* user name of the bridge's local session */
	int start_type;			/* enum corv_bridge_start_type */

	/* Connection settings (bridge.cpp). */
	struct bridge_address *addresses;
	int address_count;
	char *local_clientid;	 /* id of the bridge's session on this broker */
	char *local_password;	 /* unused by the broker itself; kept for plugins that read it */
	char *bind_address;		 /* local address outgoing connections are bound to */
	char *notification_topic; /* NULL: "$SYS/broker/connection/<remote_clientid>/state" */
	bool notifications_local_only; /* state published locally only, no will on the remote */
	bool clean_start_local_set;	   /* local_cleansession given (else it follows cleansession) */
	uint16_t keepalive;			   /* keepalive_interval */
	int restart_timeout_base;	   /* seconds before the first reconnect */
	int restart_timeout_cap;	   /* back-off limit in seconds */
	int threshold;				   /* lazy: queued messages that start the connection */
	int idle_timeout;			   /* lazy: idle seconds before disconnecting */
	uint16_t receive_maximum;	   /* MQTT 5: announced Receive Maximum; 0 = not sent */
	uint32_t session_expiry_interval; /* MQTT 5: announced Session Expiry Interval */
	uint32_t max_packet_size;		  /* MQTT 5: announced Maximum Packet Size; 0 = not sent */
	bool outgoing_retain;			  /* forward the retain flag to the remote broker */

	/* TLS toward the remote broker: copied onto the connection record. */
	char *tls_cafile;
	char *tls_capath;
	char *tls_certfile;
	char *tls_keyfile;
	char *tls_version;
	char *tls_ciphers;
	char *tls_13_ciphers;
	char *tls_psk;
	char *tls_psk_identity;
	char *tls_alpn;
	bool tls_insecure;
	bool tls_ocsp_required;
	bool tls_use_os_certs;

	/* Runtime (bridge.cpp). */
	struct corvelane *context; /* the bridge's connection record; NULL before bridge__start_all */
	SSL_CTX *tls_ctx;		   /* the connection's TLS context, kept here so shutdown can free it */
	int cur_address;		   /* address tried by the current or last attempt */
	time_t restart_t;		   /* monotonic second before which no new attempt starts */
	time_t connect_started;	   /* monotonic second the current attempt began */
	time_t last_activity;	   /* lazy: last second messages waited to go out */
	int failed_attempts;	   /* attempts without an accepted CONNACK (back-off exponent) */
	bool attempt_active;	   /* a socket of the current attempt or connection is (or was) open */
	bool online;			   /* the current connection was accepted */
	bool stopped;			   /* no further attempts (start type once, or the record was lost) */
};

/* ---- bridge_topic.cpp ------------------------------------------------------------------------- */

/* Adds one topic rule to the bridge. topic, local_prefix and remote_prefix may be NULL (the text
 * of exactly two double quotes counts as an empty topic); the caller keeps its strings. 0; 1 out
 * of memory; 3 invalid arguments, prefix or combination ("Error: " line logged). A duplicate of an
 * existing rule is skipped with an information line and 0. */
int bridge__add_topic(struct bridge_settings *bridge, const char *topic, enum corv_bridge_direction direction,
					  uint8_t qos, const char *local_prefix, const char *remote_prefix);
/* Frees every topic rule of the bridge (NULL does nothing). */
void bridge__cleanup_topics(struct bridge_settings *bridge);
/* Rewrites the topic of a PUBLISH that arrived over a bridge: the first in/both rule with a prefix
 * whose remote filter matches takes its remote prefix off and puts its local prefix on. *topic
 * is owned and may be replaced; on an error it is freed and set NULL. 0, 1 or the matcher's error. */
int bridge__remap_topic_in(struct corvelane *context, char **topic);
/* CONNACK on an outgoing bridge connection. 0; 2 not a bridge or the MQTT 5 to 3.1.1 fall-back;
 * 3 no context; 7 refused by the remote broker; 21 malformed; a property-block error. */
int handle__connack(struct corvelane *context);

/* ---- bridge.cpp ------------------------------------------------------------------------------- */

/* A bridge setting of the configuration file ("connection <name>" opens a bridge block). 0
 * handled; CORV_ERR_NOT_FOUND not a bridge setting; 3 invalid (line logged); 1 out of memory. */
int config__bridge_setting(struct broker_config *config, const char *name, const char *value, const char *file,
						   int line);
/* Checks every bridge block of the configuration and fills in the defaults. 0 or 3. */
int config__bridge_finish(struct broker_config *config);
/* Frees the bridge records of a configuration (for one whose bridges were never started). */
void config__bridge_free(struct broker_config *config);
/* Creates a connection record for every configured bridge and starts connecting. 0. */
int bridge__start_all(void);
/* Called once per accepted bridge CONNACK before the connection becomes active: subscriptions on
 * the remote broker and the connection-state notification. Non-zero ends the connection. */
int bridge__on_connect(struct corvelane *context);
/* Main-loop step: bridge keepalive, connect time-outs, lazy start and idle stop, reconnects. */
void bridge__check(void);
/* Shutdown: frees every bridge connection record and settings record. */
void bridge__db_cleanup(void);

/* Frees one settings record with everything it holds (not its connection). */
void bridge__settings_free(struct bridge_settings *bridge);

#endif
