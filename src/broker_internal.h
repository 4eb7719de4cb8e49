/* Broker-wide internals: the global state `db`, the configuration record, listeners, connection
 * services, logging, the multiplexer and the start-up/main-loop entry points.
 *
 * Broker internals use C++ linkage (only include/ headers are extern "C").
 *
 * Include rules (to keep the headers free of cycles):
 *  - this header pulls in lib/corvelane_internal.h (struct corvelane) and src/plugin_host.h
 *    (struct security_settings) first; those two must not include this header themselves
 *    (forward-declare struct listener / struct broker_config / struct corvelane instead).
 *  - other modules' prototypes belong in their own src/<module>.h; add small things here only in the
 *    marked sections. */
#ifndef CORVELANE_BROKER_INTERNAL_H
#define CORVELANE_BROKER_INTERNAL_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <uthash.h>

#include "corvelane.h"
#include "mqtt_protocol.h"

#if __has_include("corvelane_internal.h")
#include "corvelane_internal.h"
#endif

#if __has_include("plugin_host.h")
#include "plugin_host.h"
#else
/* Stand-in until the plugin host's header exists: only the fields the configuration and the
 * listeners use. plugin_host.h replaces it with the full set and must keep these names. */
struct security_settings {
	int8_t allow_anonymous; /* -1 not set, 0 no, 1 yes */
	bool allow_zero_length_clientid;
	char *auto_id_prefix;
	uint16_t auto_id_prefix_len;
	char *password_file;
	char *acl_file;
	char *psk_file;
};
#endif

typedef struct ssl_ctx_st SSL_CTX; /* OpenSSL's own typedef; repeating it is harmless */

struct corvelane;
struct base_msg;
struct subhier;
struct retain_node;
struct corvelane_plugin_identifier;

/* Version the broker reports in its start-up lines and $SYS. */
#define CORV_BROKER_VERSION "2.1.4"

/* ===================================================================================================
 * Listeners
 * =================================================================================================== */

/* Kinds of listener (`listener.kind`). */
enum corv_listener_kind {
	corv_lk_mqtt = 0,
	corv_lk_websockets = 2,
	corv_lk_http_api = 3,
};

/* PROXY protocol expected in front of a listener's connections (`listener.proxy_protocol`). */
enum corv_proxy_protocol {
	corv_proxy_none = 0,
	corv_proxy_v1 = 1,
	corv_proxy_v2 = 2,
};

/* One configured endpoint. Created by the configuration parser (listener__set_defaults), opened by
 * listeners__start, closed by listeners__stop. The HTTP API thread only reads these. */
struct listener {
	uint16_t port;		   /* TCP port (ignored for a Unix socket) */
	char *host;			   /* bind address; NULL = all addresses */
	int max_connections;   /* -1 = no limit */
	char *mount_point;	   /* prefix put in front of every topic of its clients; NULL = none */
	int *socks;			   /* sockets opened for it */
	int sock_count;
	int kind;			   /* enum corv_listener_kind */
	bool use_username_as_clientid;
	uint8_t max_qos;			 /* largest QoS accepted and granted, default 2 */
	uint16_t max_topic_alias;	 /* aliases a client may use toward the broker, default 10 */
	uint16_t max_topic_alias_broker; /* aliases the broker may use toward a client, default 10 */
	char *certfile;				 /* TLS certificate chain (PEM) */
	char *keyfile;				 /* TLS private key (PEM) */
	char *psk_hint;				 /* TLS-PSK identity hint; makes it a PSK listener */
	SSL_CTX *ssl_ctx;			 /* present when the listener uses TLS */
	bool identity_from_certificate_cn;
	bool identity_from_certificate_subject;
	bool identity_from_proxy;
	char **http_origins; /* allowed WebSocket origins; none = any */
	int http_origin_count;
	struct security_settings *security_options; /* owned by the listener */
	char *unix_socket_path;						/* Unix-domain listener; removed at stop */
	bool refuse_v3;
	bool refuse_v4;
	bool refuse_v5;
	void *http_daemon; /* HTTP API server of a kind 3 listener */

	/* --- TLS settings beyond the record above (net_broker) --- */
	char *cafile;			 /* CA certificates for client certificate checks */
	char *capath;			 /* directory of CA certificates */
	char *crlfile;			 /* certificate revocation list */
	char *tls_version;		 /* minimum version: "tlsv1.2" (default) or "tlsv1.3" */
	char *ciphers;			 /* TLS <= 1.2 cipher list */
	char *ciphers_tls13;	 /* TLS 1.3 cipher suites */
	bool require_client_certificate; /* clients must present a valid certificate */
	char *http_dir;					 /* HTTP API listener: static-file directory; NULL = none */

	/* --- Runtime --- */
	int client_count;	/* open connections; net__socket_close decrements it */
	int proxy_protocol; /* enum corv_proxy_protocol */

	/* @@LISTENER-MORE@@ other modules' listener fields go here, each with a comment */
	bool proxy_require_tls; /* proxy_v2: refuse connections whose PROXY header reports no TLS */
	bool config_block;		/* made by a "listener" line of the configuration (not -p or a default) */
	bool security_unmatched; /* scoped reload found no block for it: every client is refused */
};

/* Entry of g_listensock: what the multiplexer gets back for a ready listening socket. */
struct listener_socket {
	uint32_t item_kind; /* always 1 (a connection record starts with 2) */
	int sock;
	struct listener *listener;
};

/* ===================================================================================================
 * Configuration
 * =================================================================================================== */

/* Log destinations (bit mask in `broker_config.log_dest`). */
#define CORV_LOG_DEST_NONE 0x00
#define CORV_LOG_DEST_STDOUT 0x01
#define CORV_LOG_DEST_STDERR 0x02
#define CORV_LOG_DEST_SYSLOG 0x04
#define CORV_LOG_DEST_FILE 0x08

/* The broker configuration. One record, owned by main for the whole run; db.config points at it.
 * Every setting is documented with its default in docs/configuration.md; the file keyword is the
 * field name unless the comment says otherwise. */
struct broker_config {
	/* --- Start-up --- */
	bool run_as_daemon;			  /* -d / daemon */
	bool test_configuration_only; /* -t: check the configuration and exit */
	char *pid_file_path;		  /* pid_file; NULL = none */
	char *run_as_user;			  /* user to drop privileges to; default "corvelane" */
	uint16_t *command_line_ports; /* -p ports */
	int command_line_port_count;
	bool verbose; /* -v: log everything to standard error */

	/* --- Listeners --- */
	struct listener *listeners;
	int listener_count;
	bool local_only_mode; /* set when no listener was configured */

	/* --- Clients and sessions --- */
	char *clientid_prefixes; /* required client-id prefix; NULL = any */
	bool log_connection_messages;
	int max_client_connections; /* 0 or less = unlimited */
	int max_message_payload;	/* bytes; 0 = unlimited */
	uint16_t max_keepalive;		/* 0 = unlimited */
	bool listener_scoped_security;
	bool retain_available;
	uint32_t persistent_client_expiration; /* seconds; 0 = none */

	/* --- Packet and queue limits (whole-packet sizes) --- */
	uint32_t packet_size_limit; /* 0 = none; announced in CONNACK */
	uint32_t connect_packet_limit;
	uint32_t ack_packet_limit;
	uint32_t subscribe_packet_limit;
	uint32_t auth_packet_limit;
	int queued_message_limit;	 /* 0 = none */
	uint64_t queued_byte_limit;	 /* 0 = none */
	uint64_t inflight_byte_limit; /* 0 = none */
	bool qos0_queueing;
	bool duplicate_delivery;
	bool qos_upgrade;
	uint16_t broker_receive_maximum; /* 0 = not announced */

	/* --- Retained messages --- */
	int retained_sweep_period; /* seconds; 0 or less = no sweep */
	bool retained_publisher_recheck;

	/* --- $SYS, control, HTTP --- */
	int sys_interval_seconds; /* 0 = off */
	bool broker_control_enabled;
	uint32_t ws_header_buffer_size;
	char *http_dir;

	/* --- Persistence --- */
	bool persistence;
	char *persistence_location; /* directory */
	char *persistence_file;		/* file name inside persistence_location */
	int autosave_interval;		/* seconds (or changes, with autosave_on_changes); 0 = only at exit */
	bool autosave_on_changes;
	bool persist_qos0;

	/* --- Logging --- */
	unsigned int log_dest;	   /* CORV_LOG_DEST_* */
	unsigned int log_type;	   /* CORV_LOG_* priorities that are logged */
	char *log_file;			   /* path for CORV_LOG_DEST_FILE */
	bool log_timestamp;		   /* prefix every line with a time stamp */
	char *log_timestamp_format; /* strftime format; NULL = seconds since the epoch */
	int log_facility;			/* syslog facility number 0..7 → LOG_LOCAL0..7, -1 = LOG_DAEMON */
	bool log_dest_set;			/* log_dest given in the file (replaces the default) */
	bool log_type_set;			/* log_type given in the file (replaces the default) */

	/* --- Security --- */
	struct security_settings global_security_options;

	/* @@CONFIG-MORE@@ other modules' settings go here (bridges, ...), each with a comment */
	/* bridge: the "connection" blocks in file order (src/bridge.h); owned, freed at shutdown */
	struct bridge_settings **bridges;
	int bridge_count;
};

/* ===================================================================================================
 * Global state
 * =================================================================================================== */

/* The broker's single global state. Main thread only (the HTTP API thread reads $SYS counters and
 * listener records); no locks. Zeroed as a whole at start. */
struct broker_state {
	uint64_t last_db_id;
	uint64_t node_id_shifted;
	struct subhier *normal_subs;  /* subscription tree roots (subs.h) */
	struct subhier *shared_subs;  /* shared-subscription tree roots */
	struct retain_node *retains; /* retained-message tree roots (retain.h) */
	struct corvelane *contexts_by_id;
	struct corvelane *contexts_by_sock;
	struct corvelane *contexts_delayed_auth;
	struct corvelane_plugin_identifier **plugins;
	int plugin_count;
	struct base_msg *msg_store;
	time_t now_s;	   /* monotonic seconds, refreshed after every multiplexer wait */
	time_t now_real_s; /* wall-clock seconds, same moments */
	/* The same wall-clock reading with nanoseconds (tv_sec 0 until the first wait): new store ids
	 * take their time from it instead of reading the clock for every message. */
	struct timespec now_real_ts;
	uint64_t node_id;
	int msg_store_count;
	uint64_t msg_store_bytes;
	char *config_file; /* path of the configuration file; NULL = defaults */
	struct broker_config *config;
	int subscription_count;
	int shared_subscription_count;
	int retained_count;
	int persistence_changes;
	/* Admitted clients with a live network connection (what max_client_connections counts). */
	int live_client_count;
	int epoll_fd;
	struct plugin_publish_entry *plugin_publish_queue; /* plugin publishes for the main loop */
	void *released_at_shutdown;
	bool shutdown;

	/* @@DB-MORE@@ other modules' global fields go here, each with a comment */
	/* Connections retired by context__add_to_disused, freed by context__free_disused. */
	struct corvelane *ll_for_free;
	/* True once start-up completed (database opened and restored, listeners open); until then no
	 * persistence save may run, so a failed start never overwrites a good file on disk. */
	bool db_open_ok;
};

extern struct broker_state db;

extern int g_run; /* 1 while the main loop should keep running */
extern struct listener_socket *g_listensock;
extern int g_listensock_count;

/* Signal flags raised by the handlers and served by the main loop. */
extern volatile int flag_reload;
extern volatile int flag_tree_print;
extern volatile int flag_db_backup;
extern volatile int flag_state_report;

/* ===================================================================================================
 * Configuration parser (conf.cpp, conf_includedir.cpp)
 * =================================================================================================== */

/* Prepares an empty configuration with every default. */
void config__init(struct broker_config *config);
/* Reads the command line and the configuration file it names. 0; 13 = stop with status 0 (help
 * printed); 3 = invalid configuration ("Error: " line logged). Sets db.config_file when a file
 * was read and local_only_mode when no listener was configured. */
int config__parse_args(struct broker_config *config, int argc, char *argv[]);
/* Reads the configuration file again for a reload (SIGHUP): only the reloadable settings (logging,
 * limits, security files) change; listeners and start-up settings keep their values. 0 or error. */
int config__reload(struct broker_config *config);
/* Frees everything the parser allocated. Safe on an initialised-but-unparsed record. */
void config__cleanup(struct broker_config *config);
/* Reads one configuration file into `config` (used for -c, include_dir and tests). `level` is the
 * include depth. 0 or 3 (the "Error: " line names file, line and setting). */
int config__read_file(struct broker_config *config, const char *path, int level);
/* Attaches security option set `set` to a plugin record (appends to its set array). 0 or 1. */
int config__plugin_add_secopt(struct corvelane_plugin_identifier *plugin, struct security_settings *set);
/* The configuration files of one include directory, sorted (case-insensitive, upper case first).
 * 0 (files/count set; NULL/0 when none) or 1 ("Error: Unable to open include_dir '%s'." logged). */
int config__get_dir_files(const char *include_dir, char ***files, int *file_count);
/* Resets a listener record to its defaults (called for each new listener). */
void listener__set_defaults(struct listener *listener);

/* ===================================================================================================
 * Logging (logging.cpp)
 * =================================================================================================== */

/* Size of the time-stamp buffer of a log line (log_timestamp_format must expand into it). */
#define CORV_LOG_STAMP_MAX 256

/* Opens the configured destinations (file, syslog). Lines logged before this go to stderr. 0 or 1. */
int log__init(struct broker_config *config);
/* Closes the destinations; later lines go to stderr again. 0. */
int log__close(struct broker_config *config);
/* Reopens the log file (log rotation on SIGHUP). */
void log__reopen(void);
/* Logs one line at `priority` (CORV_LOG_*). `corv` (may be NULL) is the connection it concerns. */
int log__printf(struct corvelane *corv, unsigned int priority, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));
int log__vprintf(unsigned int priority, const char *fmt, va_list va);
/* Whether a line at `priority` would be written: lets a hot path skip building a filtered line. */
bool log__wants(unsigned int priority);

/* ===================================================================================================
 * Signals (signals.cpp) and main loop (loop.cpp)
 * =================================================================================================== */

/* Installs the broker's signal handlers: SIGINT/SIGTERM stop, SIGHUP reload, SIGUSR2 tree print,
 * SIGRTMIN state report; SIGPIPE ignored. */
void signal__setup(void);
/* Runs until g_run is cleared; returns the process exit status. */
int corvelane_main_loop(struct listener_socket *listensock, int listensock_count);
/* A timer module's request to run the periodic work again within `ms` milliseconds. */
void loop__update_next_event(time_t ms);
/* Whether password checks are waiting for a later pass: the multiplexer then does not sleep, so a
 * queue of logins is worked off at once, a few checks per pass. */
bool password_file__checks_waiting(void);

/* ===================================================================================================
 * Connection services (context.cpp)
 * =================================================================================================== */

/* Seconds an accepted connection has to finish its CONNECT (TLS handshake, PROXY header and
 * WebSocket upgrade included) before it is closed. */
#define CORV_CONNECT_DEADLINE_S 10

/* New connection record: item_kind 2, state new, `sock` as given (-1 for an offline session). NULL
 * when out of memory. A record with a socket is put on the list of connections that have not
 * finished their CONNECT yet. */
struct corvelane *context__init(int sock);
/* Closes (and logs) connections that have not been admitted CORV_CONNECT_DEADLINE_S seconds after
 * they were accepted. Run once per main loop pass; looks only at the oldest connections. */
void context__check_connect_deadline(void);
void context__add_to_by_id(struct corvelane *context);
void context__remove_from_by_id(struct corvelane *context);
/* Frees what the record holds; with force_free the record too. */
void context__cleanup(struct corvelane *context, bool force_free);
/* Publishes the will (if any) now, then clears it. */
void context__send_will(struct corvelane *context);
/* Closes the network side; a persistent session stays as an offline session. */
void context__disconnect(struct corvelane *context, int reason);
/* Schedules the record for freeing (state disused). */
void context__add_to_disused(struct corvelane *context);
/* Frees every scheduled record. */
void context__free_disused(void);
/* The one way a handler ends a connection; `reason` is a result code or MQTT 5 reason code. Safe
 * to call repeatedly and from inside that connection's handlers. */
void do_disconnect(struct corvelane *context, int reason);

/* ===================================================================================================
 * Listeners and the network service (net_broker.cpp)
 * =================================================================================================== */

int listeners__start(void);
int listeners__start_single_mqtt(struct listener *listener);
int listeners__add_local(const char *host, uint16_t port);
void listeners__stop(void);
void listeners__reload_all_certificates(void);

int net__broker_init(void);
void net__broker_cleanup(void);
/* Opens all sockets of the listener (non-blocking), builds ssl_ctx for TLS. 0 or error. */
int net__socket_listen(struct listener *listener);
/* Accepts one pending connection and registers it; NULL when none is pending (or it was refused). */
struct corvelane *net__socket_accept(struct listener_socket *listensock);
/* Accepts every queued connection of `listensock` (until EAGAIN); out of descriptors it takes the
 * listeners out of the multiplexer for a short time (see net__accept_check_resume). */
void net__socket_accept_all(struct listener_socket *listensock);
/* Called once per multiplexer round: listeners paused for lack of descriptors come back after a
 * short time. */
void net__accept_check_resume(void);
/* A connection's descriptor was closed: paused listeners come back at once. */
void net__descriptor_freed(void);
/* (Re)loads certfile/keyfile into ssl_ctx. 0 or error. */
int net__load_certificates(struct listener *listener);

/* ===================================================================================================
 * Multiplexer (mux.cpp, mux_epoll.cpp)
 * =================================================================================================== */

int mux__init(void);
int mux__add_listeners(struct listener_socket *listensock, int listensock_count);
int mux__delete_listeners(struct listener_socket *listensock, int listensock_count);
int mux__add_out(struct corvelane *context);
int mux__remove_out(struct corvelane *context);
/* Stops reading a connection whose CONNECT is still being judged: what it sent after the CONNECT
 * waits in its buffers (and the socket) instead of being handled before the session exists. */
void mux__pause_input(struct corvelane *context);
/* Reads again, first handling what waited in the buffers, in order. May end the connection. */
void mux__resume_input(struct corvelane *context);
int mux__new(struct corvelane *context);
int mux__delete(struct corvelane *context);
int mux__handle(void);
int mux__cleanup(void);

int mux_epoll__init(void);
int mux_epoll__add_listeners(struct listener_socket *listensock, int listensock_count);
int mux_epoll__delete_listeners(struct listener_socket *listensock, int listensock_count);
int mux_epoll__add_out(struct corvelane *context);
int mux_epoll__remove_out(struct corvelane *context);
void mux_epoll__set_input(struct corvelane *context, bool paused);
void mux_epoll__read_now(struct corvelane *context);
int mux_epoll__new(struct corvelane *context);
int mux_epoll__delete(struct corvelane *context);
int mux_epoll__handle(void);
int mux_epoll__cleanup(void);

/* ===================================================================================================
 * Packet dispatch (read_handle.cpp)
 * =================================================================================================== */

/* Dispatches the complete packet in context->in_packet. 3 for no context, else the handler's result. */
int handle__packet(struct corvelane *context);

/* ===================================================================================================
 * Start-up helpers (main.cpp)
 * =================================================================================================== */

/* The shutdown sequence; tolerates parts that were never started. 0, or 1 when the final save of
 * the persistence file failed. */
int post_shutdown_cleanup(void);

/* @@PROTOTYPES-MORE@@ other modules' prototypes (prefer src/<module>.h included below) */

#include "seams.h"

#endif
