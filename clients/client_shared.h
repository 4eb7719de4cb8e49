/* Shared parts of the command-line clients corvelane_pub, corvelane_sub and corvelane_rr: the option
 * record, the option and option-file parser, the cross-checks, applying the record to a library
 * client and connecting. */
#ifndef CORV_CLIENT_SHARED_H
#define CORV_CLIENT_SHARED_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "corvelane.h"

typedef struct ssl_ctx_st SSL_CTX;

/* Which program parses: options of another kind are refused as unknown. CLIENT_RESPONSE_TOPIC is
 * only a cfg_add_topic kind (the -e response topic). */
enum client_kind {
	CLIENT_PUB = 1,
	CLIENT_SUB = 2,
	CLIENT_RR = 3,
	CLIENT_RESPONSE_TOPIC = 4,
};

/* Message sources of the publishing clients (pub_mode). */
enum client_msg_mode {
	MSGMODE_NONE = 0,
	MSGMODE_CMD = 1,
	MSGMODE_STDIN_LINE = 2,
	MSGMODE_STDIN_FILE = 3,
	MSGMODE_FILE = 4,
	MSGMODE_NULL = 5,
};

/* Results of client_config_load / client_config_line_proc. */
enum {
	CLIENT_CFG_OK = 0,
	CLIENT_CFG_ERROR = 1,
	CLIENT_CFG_HELP = 2,
	CLIENT_CFG_VERSION = 3,
};

/* Largest MQTT payload. */
#define CLIENT_MAX_PAYLOAD 268435455U
/* session_expiry_interval when -x was not given. */
#define CLIENT_EXPIRY_UNSET (-2LL)

/* Options of one client program. Every string, list and property list is owned by the record and
 * released by client_config_cleanup. */
typedef struct corv_config {
	char *id;
	char *id_prefix;
	int protocol_version; /* 3, 4 or 5 */
	int keepalive;
	char *host;          /* host name, or a Unix socket path (port 0) */
	int port;            /* -1: chosen at connect */
	int qos;
	bool retain;
	int pub_mode;        /* enum client_msg_mode */
	char *file;
	char *message;       /* payload bytes (not necessarily text) */
	long msglen;
	char *topic;
	char *bind_address;
	bool debug;
	bool quiet;
	unsigned int max_inflight;
	char *username;
	char *password; /* secret: never printed */
	char *will_topic;
	char *will_payload;
	long will_payloadlen;
	int will_qos;
	bool will_retain;
	/* TLS */
	char *cafile;
	char *capath;
	char *certfile;
	char *keyfile;
	char *keyform;
	char *ciphers;
	char *tls_version;
	char *tls_alpn;
	char *tls_engine;
	char *tls_engine_kpass_sha1;
	bool insecure;
	bool tls_use_os_certs;
	char *tls_keylog;       /* key-log file, written only when given */
	SSL_CTX *tls_keylog_ctx; /* the TLS context carrying the key-log callback */
	char *psk;               /* secret: never printed */
	char *psk_identity;
	bool clean_session;
	int repeat_count;
	struct timeval_us {
		long tv_sec;
		long tv_usec;
	} repeat_delay;
	char **topics;
	int topic_count;
	char **filter_outs;
	int filter_out_count;
	char **unsub_topics;
	int unsub_topic_count;
	int msg_count;
	bool exit_after_sub;
	bool no_retain;
	bool retained_only;
	bool remove_retained;
	bool verbose;
	bool eol;
	bool pretty;
	bool watch;
	bool message_rate;
	bool measure_latency;
	bool nodelay;
	bool no_tls;
	char *format;
	int timeout;
	long long session_expiry_interval; /* CLIENT_EXPIRY_UNSET when not given */
	int sub_opts;
	int random_filter; /* hundredths of a percent of messages printed */
	int transport;     /* CORV_T_TCP or CORV_T_WEBSOCKETS */
	char *proxy_host;
	int proxy_port;
	char *proxy_username;
	char *proxy_password; /* secret: never printed */
	corvelane_property *connect_props;
	corvelane_property *publish_props;
	corvelane_property *subscribe_props;
	corvelane_property *unsubscribe_props;
	corvelane_property *disconnect_props;
	corvelane_property *will_props;
	char *response_topic;
	bool topic_alias_used;
	char *options_file;
	int kind;            /* enum client_kind of the program */
} corv_config;

#ifdef __cplusplus
extern "C" {
#endif

/* Defaults, option file, command line and cross-checks. 0 ok, 1 error (message printed), 2 --help,
 * 3 --version. On any result the record may hold allocations: call client_config_cleanup. */
int client_config_load(corv_config *cfg, int kind, int argc, char *argv[]);
/* Parses argv[1..argc-1] into the record; same results. */
int client_config_line_proc(corv_config *cfg, int kind, int argc, char *argv[]);
/* Frees everything the record owns (the record itself is the caller's). */
void client_config_cleanup(corv_config *cfg);
/* Applies the record to a client: 0, 1 (message printed), or the SOCKS5 setter's result. */
int client_opts_set(struct corvelane *corv, corv_config *cfg);
/* Connects with the record's host, port, keepalive, bind address and CONNECT properties. 0, or the
 * result with its message printed; for corvelane_sub a connection the server dropped at once is 0
 * (its loop reconnects). */
int client_connect(struct corvelane *corv, corv_config *cfg);
/* With an id prefix, id becomes the prefix followed by the process id; 1 on memory failure. */
int clientid_generate(corv_config *cfg);
/* Prints to standard error unless --quiet. */
void err_printf(const corv_config *cfg, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Stores a topic by kind (see enum client_kind) after UTF-8 and topic checks; 0 or 1. */
int cfg_add_topic(corv_config *cfg, int kind, const char *topic, const char *argname);
/* The -D parser: argv[*index] is the option; *index is moved to its last value. 0 or an error. */
int cfg_parse_property(corv_config *cfg, int argc, char *argv[], int *index);
/* Frees the key-log TLS context of the record, if any. */
void client_tls_ctx_free(corv_config *cfg);
/* Validates a -F format string (messages printed); 0 or 1. */
int client_format_check(const corv_config *cfg, const char *format);
/* For a failed client_config_load: prints usage (2), the version (3), or the hint to use
 * '<program> --help' (any other result). */
void client_config_load_report(const corv_config *cfg, int rc, const char *program, void (*print_usage)(void),
							   void (*print_version)(void));
/* Reads cfg->file into cfg->message/msglen (an empty file gives an empty message); 0, or 1 with
 * the reason printed. */
int client_load_file(corv_config *cfg);

#ifdef __cplusplus
}
#endif

#endif
