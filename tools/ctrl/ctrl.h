/* corvelane_ctrl: the administration tool. One run sends one request through a module (built in or
 * loaded at run time), or starts the interactive shell. */
#ifndef CORVELANE_CTRL_H
#define CORVELANE_CTRL_H

#include <stdbool.h>
#include <stddef.h>

/* Connection options of the tool (its own record, not the command-line clients' one). */
struct corv_config {
	char *id;          /* client id, or NULL for one chosen by the broker */
	char *host;        /* broker host; NULL means not given */
	int port;          /* -1 = not given */
	char *username;
	char *password;
	char *cafile;
	char *capath;
	char *certfile;
	char *keyfile;
	char *data_file;   /* dynamic-security configuration file (-f): work on it instead of a broker */
	bool no_colour;
	/* Option code only. */
	int timeout;       /* seconds to wait for the reply of a one-shot request */
	bool insecure;     /* TLS: skip the host name check */
	bool use_tls;      /* mqtts:// URL or --tls-use-os-certs */
};

struct ctrl_request_ctx;
/* Prints the reply; 0 when it reported success, CORV_ERR_UNKNOWN (already printed) otherwise, so that
 * an error reply gives a non-zero exit status. */
typedef int (*ctrl_payload_cb)(struct ctrl_request_ctx *ctx, long payloadlen, const void *payload);

/* Run context handed to every module; zero-filled by main and alive until the program ends. */
struct ctrl_request_ctx {
	struct corv_config cfg;
	char *request_topic;  /* owned */
	char *response_topic; /* owned */
	char *payload;        /* owned; unformatted JSON */
	ctrl_payload_cb payload_callback;
	void *userdata;
};

/* Module entry, built in and loaded alike: argv[0] is the module's command word. Negative: handled,
 * nothing to send; 0: request prepared in ctx; 13: failed and already reported; other: failed. */
typedef int (*ctrl_module_fn)(int argc, char *argv[], struct ctrl_request_ctx *ctx);

/* Options (ctrl_options.cpp). */
void init_config(struct ctrl_request_ctx *ctx);
/* Consumes the leading options; leaves argc/argv at the first other word. 0 or the exit status. */
int ctrl_config_parse(struct ctrl_request_ctx *ctx, int *argc, char ***argv);
void client_config_cleanup(struct ctrl_request_ctx *ctx);
void print_usage(void);

/* One request and its reply over MQTT (ctrl_request.cpp). 0 or the exit status. */
int client_request_response(struct ctrl_request_ctx *ctx);

/* Built-in modules. */
int broker__main(int argc, char *argv[], struct ctrl_request_ctx *ctx);
int zirozu__main(int argc, char *argv[], struct ctrl_request_ctx *ctx);

/* Offline work on a dynamic-security configuration file (zirozu_file.cpp). */
int zirozu_init(int argc, char *argv[]);
int zirozu_client__file_set_password(int argc, char *argv[], const char *path);

/* The interactive shell; opts NULL when started without options. Returns the exit status: 0, or
 * the error of a connection the options asked for that could not be set up or made. */
int ctrl_shell__main(struct corv_config *opts);

#ifndef CORV_DOC_URL
#define CORV_DOC_URL "https://corvelane.org/"
#endif

#endif
