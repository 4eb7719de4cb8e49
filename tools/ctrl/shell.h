/* Interactive shell of corvelane_ctrl: state, modes, output helpers. The readline thread and the
 * client library's network thread share `data.lock` and `data.cond`. */
#ifndef CORVELANE_CTRL_SHELL_H
#define CORVELANE_CTRL_SHELL_H

#include <pthread.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>

#include <cjson/cJSON.h>

#include "completion.h"

struct corvelane;

typedef void (*ctrl_shell_line_fn)(char *line);
typedef void (*ctrl_shell_response_fn)(const char *command, const cJSON *data, const char *payload);
typedef void (*ctrl_shell_void_fn)(void);

struct ctrl_shell_state {
	char **subscribed_topics;
	int subscribed_count;
	volatile int running;
	struct corvelane *corv;
	ctrl_shell_line_fn line_callback; /* owns and frees the line */
	pthread_cond_t cond;
	pthread_mutex_t lock;
	bool response_received; /* guarded by lock, with the three codes below */
	const char *request_topic;
	struct completion_tree *commands;
	ctrl_shell_response_fn response_callback;
	ctrl_shell_void_fn cleanup;
	const char *url_scheme; /* "mqtt", "mqtts", "ws", "wss" */
	char *username;
	char *password;
	char *clientid;
	char *tls_cafile;
	char *tls_capath;
	char *tls_certfile;
	char *tls_keyfile;
	bool tls_insecure; /* skip the host-name check of the broker's certificate */
	char *hostname;
	int port; /* -1 = not set */
	int connect_rc;
	int subscribe_rc;
	int publish_rc;
	int transport; /* 2 = WebSockets, else TCP */
};

/* What a control mode's initialiser fills in. */
struct ctrl_shell_module {
	struct completion_tree *completion_commands;
	const char *request_topic;
	const char *response_topic;
	ctrl_shell_response_fn response_callback;
	ctrl_shell_line_fn line_callback;
	ctrl_shell_void_fn on_subscribe;
	ctrl_shell_void_fn cleanup;
};

extern struct ctrl_shell_state data;
extern char prompt[200];

/* Colour texts (empty with the no-colour option). */
extern const char *ANSI_URL;
extern const char *ANSI_MODULE;
extern const char *ANSI_INPUT;
extern const char *ANSI_ERROR;
extern const char *ANSI_LABEL[2];
extern const char *ANSI_TOPIC;
extern const char *ANSI_POSITIVE;
extern const char *ANSI_NEGATIVE;
extern const char *ANSI_RESET;

/* Core (shell_core.cpp). */
int ctrl_shell__connect(void);
void ctrl_shell__disconnect(void);
void ctrl_shell__connect_blocking(const char *hostname, int port);
/* Sends {"commands":[obj]} and waits for the PUBACK and the reply; 0 reply received, 1 timed out or
 * refused. Takes ownership of obj. */
int ctrl_shell_publish_blocking(cJSON *obj);
void ctrl_shell__load_module(void (*mod_init)(struct ctrl_shell_module *mod));
void ctrl_shell_line_callback_set(ctrl_shell_line_fn callback);
void ctrl_shell_completion_commands_set(struct completion_tree *tree);
/* exit, disconnect, return and end of input; true if handled. */
bool ctrl_shell_callback_final(char *line);
void ctrl_shell_print_help_final(const char *command, const char *modename);

int ctrl_shell_command_generic_arg0(const char *command);
int ctrl_shell_command_generic_arg1(const char *command, const char *itemname, char **saveptr);
int ctrl_shell_command_generic_int_arg1(const char *command, const char *itemname, char **saveptr);
int ctrl_shell_command_generic_arg2(const char *command, const char *itemname1, const char *itemname2, char **saveptr);

bool ctrl_shell_get_password(char *buf, int len);
void ctrl_shell_rtrim(char *buf);
void ctrl_shell_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void ctrl_shell_vprintf(const char *fmt, va_list va);
char *ctrl_shell_fgets(char *s, int size);
void ctrl_shell_print_label(unsigned int indent, const char *label);
void ctrl_shell_print_value(unsigned int indent, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void ctrl_shell_print_label_value(unsigned int indent, const char *label, int width, const char *fmt, ...)
	__attribute__((format(printf, 4, 5)));
void ctrl_shell_print_help_command(const char *command);
void ctrl_shell_print_help_desc(const char *desc);
int my_get_address(int sock, char *buf, int len, unsigned short *remote_port);

/* Did the last reply report success (no "error")? */
bool ctrl_shell_last_reply_ok(void);
/* Is this the user the shell logged in as (with a password)? */
bool ctrl_shell_is_own_username(const char *username);
/* The next reply, when it confirms a setClientPassword, makes this the password the shell reconnects
 * with; NULL forgets it. */
void ctrl_shell_expect_own_password(const char *password);
/* Adds the line to the history (a line is passed to the handlers already trimmed). */
void ctrl_shell_history_add(const char *line);

/* Modes (shell_modes.cpp, shell_zirozu.cpp). */
void ctrl_shell__pre_connect_init(void);
void ctrl_shell__post_connect_init(void);
void ctrl_shell__pre_connect_cleanup(void);
void ctrl_shell__post_connect_cleanup(void);
void ctrl_shell__broker_init(struct ctrl_shell_module *mod);
void ctrl_shell__broker_cleanup(void);
void ctrl_shell__zirozu_init(struct ctrl_shell_module *mod);
void ctrl_shell__zirozu_cleanup(void);
/* The general help text shared by the modes. */
void ctrl_shell__print_general_help(void);

#endif
