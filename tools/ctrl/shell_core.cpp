/* Interactive shell core: state, the two threads and their waits, reply dispatch, colours and the
 * output helpers. The readline thread holds data.lock from before it sends until it waits, and the
 * network thread's callbacks take the same lock before they record an event, so an answer that
 * arrives at once is never lost. */
#include "shell.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <editline/readline.h>
#include <openssl/crypto.h>

#include "corvelane.h"
#include "ctrl.h"

struct ctrl_shell_state data;
char prompt[200];

#define CTRL_ESC(seq) "\001\033" seq "\002"

const char *ANSI_URL = "";
const char *ANSI_MODULE = "";
const char *ANSI_INPUT = "";
const char *ANSI_ERROR = "";
const char *ANSI_LABEL[2] = {"", ""};
const char *ANSI_TOPIC = "";
const char *ANSI_POSITIVE = "";
const char *ANSI_NEGATIVE = "";
const char *ANSI_RESET = "";

namespace {

/* What the readline thread waits for; each event has its own bit so that a reply arriving before
 * its PUBACK is not mistaken for it. Guarded by data.lock. */
enum : unsigned {
	EV_CONNACK = 1u << 0,
	EV_SUBACK = 1u << 1,
	EV_PUBACK = 1u << 2,
	EV_REPLY = 1u << 3,
};
unsigned events = 0;
bool last_reply_ok = false;
/* The shell's own new password while its setClientPassword request is waiting; guarded by data.lock. */
char *pending_password = nullptr;

void set_dark(void)
{
	ANSI_URL = CTRL_ESC("[38;5;155m");
	ANSI_MODULE = CTRL_ESC("[38;5;214m");
	ANSI_INPUT = CTRL_ESC("[38;5;80m");
	ANSI_ERROR = CTRL_ESC("[38;5;198m");
	ANSI_LABEL[0] = CTRL_ESC("[38;5;207m");
	ANSI_LABEL[1] = CTRL_ESC("[38;5;219m");
	ANSI_TOPIC = CTRL_ESC("[93m");
	ANSI_POSITIVE = CTRL_ESC("[92m");
	ANSI_NEGATIVE = CTRL_ESC("[95m");
	ANSI_RESET = CTRL_ESC("[0m");
}

void set_light(void)
{
	ANSI_URL = CTRL_ESC("[38;5;23m");
	ANSI_MODULE = CTRL_ESC("[38;5;130m");
	ANSI_INPUT = CTRL_ESC("[38;5;27m");
	ANSI_ERROR = CTRL_ESC("[38;5;196m");
	ANSI_LABEL[0] = CTRL_ESC("[38;5;165m");
	ANSI_LABEL[1] = CTRL_ESC("[38;5;171m");
	ANSI_TOPIC = CTRL_ESC("[33m");
	ANSI_POSITIVE = CTRL_ESC("[32m");
	ANSI_NEGATIVE = CTRL_ESC("[35m");
	ANSI_RESET = CTRL_ESC("[0m");
}

void set_no_colour(void)
{
	ANSI_URL = ANSI_MODULE = ANSI_INPUT = ANSI_ERROR = "";
	ANSI_LABEL[0] = ANSI_LABEL[1] = "";
	ANSI_TOPIC = ANSI_POSITIVE = ANSI_NEGATIVE = ANSI_RESET = "";
}

/* Asks the terminal for its foreground and background colours; a light background gets the light
 * set. A terminal that does not answer within 100 ms keeps the dark set. false when the terminal
 * flags could not be set or reset. */
bool detect_colours(void)
{
	int flags = fcntl(STDIN_FILENO, F_GETFL);
	if(flags < 0 || fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK) < 0) {
		fprintf(stderr, "Error: Unable to set terminal flags required.\n");
		return false;
	}
	set_dark();
	struct termios saved;
	/* The query goes to standard output and its answer comes on standard input: both must be the
	 * terminal, or the escape sequences would land in a file or pipe. */
	bool tty = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
	if(tty) {
		struct termios quiet = saved;
		quiet.c_lflag &= (tcflag_t) ~ECHO;
		tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
		quiet.c_lflag &= (tcflag_t) ~ICANON;
		tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
	}
	char reply[51];
	ssize_t n = -1;
	if(tty) {
		fputs("\033]10;?\007\033]11;?\007", stdout);
		fflush(stdout);
		usleep(100000);
		n = read(STDIN_FILENO, reply, sizeof(reply) - 1);
	}
	bool ok = fcntl(STDIN_FILENO, F_SETFL, flags) == 0;
	if(tty) {
		tcsetattr(STDIN_FILENO, TCSANOW, &saved);
	}
	if(!ok) {
		fprintf(stderr, "Error: Unable to reset terminal flags.\n");
		return false;
	}
	if(n > 2) {
		reply[n] = '\0';
		for(ssize_t i = 0; i < n; i++) {
			if(reply[i] == '\007' || reply[i] == '\033' || reply[i] == ']') {
				reply[i] = ' ';
			}
		}
		unsigned fr, fg, fb, br, bg, bb;
		if(sscanf(reply + 2, "10;rgb:%x/%x/%x   11;rgb:%x/%x/%x", &fr, &fg, &fb, &br, &bg, &bb) == 6) {
			if(fr + fg + fb > br + bg + bb) {
				set_dark();
			} else {
				set_light();
			}
		}
	}
	return true;
}

void on_signal(int)
{
	data.running = 0;
}

char *dup_or_null(const char *s)
{
	return s ? strdup(s) : nullptr;
}

void free_secret(char **s)
{
	if(*s) {
		OPENSSL_cleanse(*s, strlen(*s));
		free(*s);
		*s = nullptr;
	}
}

void free_subscribed(void)
{
	for(int i = 0; i < data.subscribed_count; i++) {
		free(data.subscribed_topics[i]);
	}
	free(data.subscribed_topics);
	data.subscribed_topics = nullptr;
	data.subscribed_count = 0;
}

/* Waits until one of `mask` has been recorded or 2 s on the real-time clock have passed; called
 * with data.lock held. false on time-out (the message is printed). */
bool wait_for(unsigned mask)
{
	struct timespec deadline;
	clock_gettime(CLOCK_REALTIME, &deadline);
	deadline.tv_sec += 2;
	while(!(events & mask)) {
		if(pthread_cond_timedwait(&data.cond, &data.lock, &deadline) == ETIMEDOUT) {
			if(events & mask) {
				break;
			}
			ctrl_shell_printf("Timed out with no response.\n");
			return false;
		}
	}
	return true;
}

void record(unsigned ev)
{
	events |= ev;
	data.response_received = true;
	pthread_cond_signal(&data.cond);
}

/* ---- network-thread callbacks ---------------------------------------------------------------- */

void on_reconnect(struct corvelane *corv, void *, int rc, int, const corvelane_property *)
{
	if(rc) {
		return;
	}
	pthread_mutex_lock(&data.lock);
	for(int i = 0; i < data.subscribed_count; i++) {
		corvelane_subscribe(corv, nullptr, data.subscribed_topics[i], 1);
	}
	pthread_mutex_unlock(&data.lock);
}

void on_connect(struct corvelane *corv, void *, int rc, int, const corvelane_property *)
{
	pthread_mutex_lock(&data.lock);
	data.connect_rc = rc;
	if(rc == 0) {
		/* Later connects (the library reconnects by itself) only need the subscriptions back. */
		corvelane_connect_v5_callback_set(corv, on_reconnect);
	}
	record(EV_CONNACK);
	pthread_mutex_unlock(&data.lock);
}

/* The connection ended. Before the first CONNACK this is why the connect failed (a TLS handshake
 * that failed, a closed socket): report that instead of waiting out the time-out. */
void on_disconnect(struct corvelane *, void *, int rc, const corvelane_property *)
{
	pthread_mutex_lock(&data.lock);
	if(data.connect_rc == -1 && !(events & EV_CONNACK)) {
		data.connect_rc = rc ? rc : CORV_ERR_CONN_LOST;
		record(EV_CONNACK);
	}
	pthread_mutex_unlock(&data.lock);
}

/* Keeps the library's last error line of the connection attempt: it holds the TLS library's reason
 * (a certificate that failed verification, say). */
char connect_error[256];
/* Its own lock: the library may log from a call the readline thread makes while holding data.lock. */
pthread_mutex_t connect_error_lock = PTHREAD_MUTEX_INITIALIZER;

void on_log(struct corvelane *, void *, int level, const char *str)
{
	if(!(level & CORV_LOG_ERR) || !str) {
		return;
	}
	pthread_mutex_lock(&connect_error_lock);
	snprintf(connect_error, sizeof(connect_error), "%s", str);
	pthread_mutex_unlock(&connect_error_lock);
}

void on_publish(struct corvelane *, void *, int, int reason_code, const corvelane_property *)
{
	pthread_mutex_lock(&data.lock);
	if(reason_code >= 128) {
		ctrl_shell_printf("Publish failed, check you have permission to access this module.\n");
		data.publish_rc = reason_code;
	}
	record(EV_PUBACK);
	pthread_mutex_unlock(&data.lock);
}

void on_subscribe(struct corvelane *, void *, int, int qos_count, const int *granted, const corvelane_property *)
{
	pthread_mutex_lock(&data.lock);
	if(qos_count == 1 && granted[0] >= 128) {
		ctrl_shell_printf("Subscribe failed, check you have permission to access this module.\n");
		data.subscribe_rc = granted[0];
	}
	record(EV_SUBACK);
	pthread_mutex_unlock(&data.lock);
}

const char *json_text(const cJSON *obj, const char *key)
{
	const cJSON *j = cJSON_GetObjectItemCaseSensitive(obj, key);
	return cJSON_IsString(j) ? j->valuestring : nullptr;
}

/* The broker ends the connection of a client whose account changed; the library then reconnects on
 * this thread, so the new password is set here, where it cannot race that reconnect. */
void take_pending_password(struct corvelane *corv, const char *command, bool ok)
{
	if(!pending_password) {
		return;
	}
	if(ok && command && !strcmp(command, "setClientPassword")
	   && corvelane_username_pw_set(corv, data.username, pending_password) == CORV_ERR_SUCCESS) {
		free_secret(&data.password);
		data.password = pending_password;
		pending_password = nullptr;
		return;
	}
	free_secret(&pending_password);
}

void on_message(struct corvelane *corv, void *, const struct corvelane_message *msg, const corvelane_property *)
{
	pthread_mutex_lock(&data.lock);
	bool ok = false;
	const char *payload = static_cast<const char *>(msg->payload);
	cJSON *tree = cJSON_ParseWithLength(payload ? payload : "", (size_t)msg->payloadlen);
	const cJSON *top_error = cJSON_GetObjectItemCaseSensitive(tree, "error");
	if(!tree) {
		ctrl_shell_printf("Invalid response from broker.\n");
	} else if(cJSON_IsString(top_error) && !strcmp(top_error->valuestring, "endpoint not available")) {
		ctrl_shell_printf("%s$CONTROL endpoint for this module not available.%s\n", ANSI_ERROR, ANSI_RESET);
	} else {
		const cJSON *responses = cJSON_GetObjectItemCaseSensitive(tree, "responses");
		const cJSON *first = cJSON_IsArray(responses) ? cJSON_GetArrayItem(responses, 0) : nullptr;
		const char *command = json_text(first, "command");
		const cJSON *error = cJSON_GetObjectItemCaseSensitive(first, "error");
		const cJSON *payload_data = cJSON_GetObjectItemCaseSensitive(first, "data");
		if(error) {
			if(cJSON_IsString(error)) {
				ctrl_shell_printf("%s%s%s\n", ANSI_ERROR, error->valuestring, ANSI_RESET);
			} else {
				ctrl_shell_printf("Invalid response from broker.\n");
			}
		} else if(payload_data && data.response_callback) {
			if(command) {
				/* The whole payload as text, for handlers that print it as it came. */
				char *text = strndup(payload ? payload : "", (size_t)msg->payloadlen);
				data.response_callback(command, payload_data, text ? text : "");
				free(text);
				ok = true;
			} else {
				ctrl_shell_printf("Invalid response from broker.\n");
			}
		} else if(command) {
			ctrl_shell_printf("OK\n");
			ok = true;
		} else {
			ctrl_shell_printf("Invalid response from broker.\n");
		}
	}
	const cJSON *responses = cJSON_GetObjectItemCaseSensitive(tree, "responses");
	take_pending_password(corv, json_text(cJSON_GetArrayItem(responses, 0), "command"), ok);
	cJSON_Delete(tree);
	last_reply_ok = ok;
	record(EV_REPLY);
	pthread_mutex_unlock(&data.lock);
}

} // namespace

/* ---- output ---------------------------------------------------------------------------------- */

static void ctrl_shell__output(const char *text)
{
	fputs(text, stdout);
	fflush(stdout);
}

void ctrl_shell_vprintf(const char *fmt, va_list va)
{
	char buf[2000];
	vsnprintf(buf, sizeof(buf), fmt, va);
	ctrl_shell__output(buf);
}

void ctrl_shell_printf(const char *fmt, ...)
{
	va_list va;
	va_start(va, fmt);
	ctrl_shell_vprintf(fmt, va);
	va_end(va);
}

/* Reads byte by byte straight from the descriptor: libedit reads the same way, so neither takes
 * input that belongs to the other. A carriage return ends the line as a newline does: input typed
 * ahead while the line editor had the terminal arrives untranslated, with CR for Enter. */
char *ctrl_shell_fgets(char *s, int size)
{
	if(size < 2) {
		return nullptr;
	}
	int len = 0;
	for(;;) {
		char c;
		ssize_t n = read(STDIN_FILENO, &c, 1);
		if(n < 0 && errno == EINTR) {
			continue;
		}
		if(n <= 0) {
			if(len == 0) {
				return nullptr;
			}
			break;
		}
		if(c == '\r') {
			c = '\n';
		}
		if(len < size - 1) {
			s[len++] = c;
		}
		if(c == '\n') {
			break;
		}
	}
	s[len] = '\0';
	return s;
}

void ctrl_shell_rtrim(char *buf)
{
	size_t len = strlen(buf);
	while(len > 0 && (buf[len - 1] == ' ' || buf[len - 1] == '\t' || buf[len - 1] == '\r' || buf[len - 1] == '\n')) {
		buf[--len] = '\0';
	}
}

/* Echo goes off before the prompt is shown, so nothing typed after the prompt is echoed, and without
 * flushing, so a password typed ahead is read rather than thrown away. */
bool ctrl_shell_get_password(char *buf, int len)
{
	struct termios saved;
	bool tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
	if(tty) {
		struct termios quiet = saved;
		quiet.c_lflag &= (tcflag_t) ~(ECHO | ECHONL);
		tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
	}
	ctrl_shell_printf("%spassword:%s", ANSI_INPUT, ANSI_RESET);
	char *got = ctrl_shell_fgets(buf, len);
	if(tty) {
		tcsetattr(STDIN_FILENO, TCSANOW, &saved);
	}
	if(!got) {
		OPENSSL_cleanse(buf, (size_t)len);
		return false;
	}
	ctrl_shell_printf("\n");
	ctrl_shell_rtrim(buf);
	return true;
}

void ctrl_shell_print_label(unsigned int indent, const char *label)
{
	ctrl_shell_printf("%*s%s%s%s\n", (int)indent * 2, "", ANSI_LABEL[indent ? 1 : 0], label, ANSI_RESET);
}

void ctrl_shell_print_value(unsigned int indent, const char *fmt, ...)
{
	char buf[2000];
	va_list va;
	va_start(va, fmt);
	vsnprintf(buf, sizeof(buf), fmt, va);
	va_end(va);
	ctrl_shell_printf("%*s%s", (int)indent * 2, "", buf);
}

void ctrl_shell_print_label_value(unsigned int indent, const char *label, int width, const char *fmt, ...)
{
	char buf[2000];
	va_list va;
	va_start(va, fmt);
	vsnprintf(buf, sizeof(buf), fmt, va);
	va_end(va);
	int pad = width - 2 * (int)indent - (int)strlen(label) + 2;
	if(pad < 1) {
		pad = 0;
	}
	ctrl_shell_printf("%*s%s%s%s%*s%s", (int)indent * 2, "", ANSI_LABEL[indent ? 1 : 0], label, ANSI_RESET, pad, "",
					  buf);
}

void ctrl_shell_print_help_command(const char *command)
{
	ctrl_shell_printf("%s%s%s\n", ANSI_INPUT, command, ANSI_RESET);
}

void ctrl_shell_print_help_desc(const char *desc)
{
	ctrl_shell_printf("  %s\n", desc);
}

int my_get_address(int sock, char *buf, int len, unsigned short *remote_port)
{
	if(sock < 0) {
		if(buf && len > 0) {
			buf[0] = '\0';
		}
		if(remote_port) {
			*remote_port = 0;
		}
		return 0;
	}
	struct sockaddr_storage addr;
	socklen_t addrlen = sizeof(addr);
	if(getpeername(sock, reinterpret_cast<struct sockaddr *>(&addr), &addrlen)) {
		return 1;
	}
	if(addr.ss_family == AF_INET) {
		auto *in = reinterpret_cast<struct sockaddr_in *>(&addr);
		if(!inet_ntop(AF_INET, &in->sin_addr, buf, (socklen_t)len)) {
			return 1;
		}
		*remote_port = ntohs(in->sin_port);
		return 0;
	}
	if(addr.ss_family == AF_INET6) {
		auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(&addr);
		if(!inet_ntop(AF_INET6, &in6->sin6_addr, buf, (socklen_t)len)) {
			return 1;
		}
		*remote_port = ntohs(in6->sin6_port);
		return 0;
	}
	return 1;
}

void ctrl_shell_history_add(const char *line)
{
	add_history(line);
}

bool ctrl_shell_last_reply_ok(void)
{
	return last_reply_ok;
}

bool ctrl_shell_is_own_username(const char *username)
{
	return username && data.username && data.password && !strcmp(username, data.username);
}

void ctrl_shell_expect_own_password(const char *password)
{
	char *copy = password ? strdup(password) : nullptr;
	pthread_mutex_lock(&data.lock);
	free_secret(&pending_password);
	pending_password = copy;
	pthread_mutex_unlock(&data.lock);
}

/* ---- modes and commands shared by every mode ---------------------------------------------------- */

void ctrl_shell_line_callback_set(ctrl_shell_line_fn callback)
{
	data.line_callback = callback;
}

void ctrl_shell_completion_commands_set(struct completion_tree *tree)
{
	data.commands = tree;
	completion_set_tree(tree);
}

bool ctrl_shell_callback_final(char *line)
{
	if(!line || !strcasecmp(line, "exit")) {
		data.running = 0;
		return true;
	}
	if(!strcasecmp(line, "disconnect")) {
		if(data.corv) {
			ctrl_shell__disconnect();
		}
		return true;
	}
	if(!strcasecmp(line, "return") && data.corv) {
		if(data.cleanup) {
			ctrl_shell_void_fn cleanup = data.cleanup;
			data.cleanup = nullptr;
			cleanup();
		}
		ctrl_shell__post_connect_init();
		return true;
	}
	return false;
}

void ctrl_shell_print_help_final(const char *command, const char *modename)
{
	if(!strcasecmp(command, "disconnect")) {
		ctrl_shell_print_help_command("disconnect");
		ctrl_shell_printf("\nDisconnect from the broker.\n");
	} else if(!strcasecmp(command, "exit")) {
		ctrl_shell_print_help_command("exit");
		ctrl_shell_printf("\nQuit the program\n");
	} else if(!strcasecmp(command, "help")) {
		ctrl_shell_print_help_command("help <command>");
		ctrl_shell_printf("\nFind help on a command using '%shelp <command>%s'\n", ANSI_INPUT, ANSI_RESET);
		ctrl_shell_printf("Press tab multiple times to find currently available commands.\n");
	} else if(modename && !strcasecmp(command, "return")) {
		ctrl_shell_print_help_command("return");
		ctrl_shell_printf("\nLeave %s mode.\n", modename);
	} else {
		ctrl_shell_printf("Unknown command '%s'\n", command);
	}
}

void ctrl_shell__load_module(void (*mod_init)(struct ctrl_shell_module *mod))
{
	struct ctrl_shell_module mod;
	memset(&mod, 0, sizeof(mod));
	mod_init(&mod);
	ctrl_shell_line_callback_set(mod.line_callback);
	data.request_topic = mod.request_topic;
	ctrl_shell_completion_commands_set(mod.completion_commands);
	data.response_callback = mod.response_callback;
	data.cleanup = mod.cleanup;

	for(int i = 0; i < data.subscribed_count; i++) {
		if(!strcmp(data.subscribed_topics[i], mod.response_topic)) {
			return;
		}
	}
	char **topics = static_cast<char **>(realloc(data.subscribed_topics, sizeof(char *) * (size_t)(data.subscribed_count + 1)));
	if(!topics) {
		return;
	}
	data.subscribed_topics = topics;
	char *copy = strdup(mod.response_topic);
	if(!copy) {
		return;
	}
	pthread_mutex_lock(&data.lock);
	data.subscribed_topics[data.subscribed_count++] = copy;
	data.subscribe_rc = 0;
	events &= ~EV_SUBACK;
	data.response_received = false;
	int rc = corvelane_subscribe(data.corv, nullptr, mod.response_topic, 1);
	bool answered = rc == 0 && wait_for(EV_SUBACK);
	if(rc) {
		ctrl_shell_printf("%sUnable to subscribe: %s%s\n", ANSI_ERROR, corvelane_strerror(rc), ANSI_RESET);
	}
	bool refused = data.subscribe_rc >= 128;
	pthread_mutex_unlock(&data.lock);
	if(answered && !refused && mod.on_subscribe) {
		mod.on_subscribe();
	}
}

/* ---- requests -------------------------------------------------------------------------------- */

int ctrl_shell_publish_blocking(cJSON *obj)
{
	cJSON *tree = cJSON_CreateObject();
	cJSON *commands = tree ? cJSON_AddArrayToObject(tree, "commands") : nullptr;
	if(!commands) {
		cJSON_Delete(tree);
		cJSON_Delete(obj);
		return 1;
	}
	cJSON_AddItemToArray(commands, obj);
	char *payload = cJSON_PrintUnformatted(tree);
	/* A request may carry a password. */
	cJSON *pw = cJSON_GetObjectItemCaseSensitive(obj, "password");
	if(cJSON_IsString(pw)) {
		OPENSSL_cleanse(pw->valuestring, strlen(pw->valuestring));
	}
	cJSON_Delete(tree);
	if(!payload) {
		ctrl_shell_printf("Out of memory.\n");
		return 1;
	}
	if(!data.corv || !data.request_topic) {
		OPENSSL_cleanse(payload, strlen(payload));
		free(payload);
		return 1;
	}

	pthread_mutex_lock(&data.lock);
	data.publish_rc = 0;
	events &= ~(EV_PUBACK | EV_REPLY);
	last_reply_ok = false;
	int rc = corvelane_publish(data.corv, nullptr, data.request_topic, (int)strlen(payload), payload, 1, false);
	OPENSSL_cleanse(payload, strlen(payload));
	free(payload);
	data.response_received = false;
	if(rc) {
		pthread_mutex_unlock(&data.lock);
		ctrl_shell_printf("%sUnable to send the request: %s%s\n", ANSI_ERROR, corvelane_strerror(rc), ANSI_RESET);
		return 1;
	}
	if(!wait_for(EV_PUBACK)) {
		pthread_mutex_unlock(&data.lock);
		return 1;
	}
	if(data.publish_rc >= 128) {
		pthread_mutex_unlock(&data.lock);
		return 1;
	}
	bool got = wait_for(EV_REPLY);
	pthread_mutex_unlock(&data.lock);
	return got ? 0 : 1;
}

static cJSON *command_object(const char *command)
{
	cJSON *obj = cJSON_CreateObject();
	if(obj && !cJSON_AddStringToObject(obj, "command", command)) {
		cJSON_Delete(obj);
		return nullptr;
	}
	return obj;
}

int ctrl_shell_command_generic_arg0(const char *command)
{
	cJSON *obj = command_object(command);
	return obj ? ctrl_shell_publish_blocking(obj) : 1;
}

int ctrl_shell_command_generic_arg1(const char *command, const char *itemname, char **saveptr)
{
	char *arg = strtok_r(nullptr, " ", saveptr);
	if(!arg) {
		ctrl_shell_printf("%s %s\n", command, itemname);
		return CORV_ERR_INVAL;
	}
	cJSON *obj = command_object(command);
	if(!obj || !cJSON_AddStringToObject(obj, itemname, arg)) {
		cJSON_Delete(obj);
		return 1;
	}
	return ctrl_shell_publish_blocking(obj);
}

int ctrl_shell_command_generic_int_arg1(const char *command, const char *itemname, char **saveptr)
{
	char *arg = strtok_r(nullptr, " ", saveptr);
	if(!arg) {
		ctrl_shell_printf("%s %s\n", command, itemname);
		return CORV_ERR_INVAL;
	}
	cJSON *obj = command_object(command);
	if(!obj || !cJSON_AddNumberToObject(obj, itemname, atoi(arg))) {
		cJSON_Delete(obj);
		return 1;
	}
	return ctrl_shell_publish_blocking(obj);
}

int ctrl_shell_command_generic_arg2(const char *command, const char *itemname1, const char *itemname2, char **saveptr)
{
	char *arg1 = strtok_r(nullptr, " ", saveptr);
	char *arg2 = arg1 ? strtok_r(nullptr, " ", saveptr) : nullptr;
	if(!arg1 || !arg2) {
		ctrl_shell_printf("%s %s %s\n", command, itemname1, itemname2);
		return CORV_ERR_INVAL;
	}
	cJSON *obj = command_object(command);
	if(!obj || !cJSON_AddStringToObject(obj, itemname1, arg1) || !cJSON_AddStringToObject(obj, itemname2, arg2)) {
		cJSON_Delete(obj);
		return 1;
	}
	return ctrl_shell_publish_blocking(obj);
}

/* ---- connection ------------------------------------------------------------------------------- */

static void drop_client(void)
{
	if(data.corv) {
		corvelane_disconnect(data.corv);
		/* Not forced: a cancelled network thread leaves its stack and the library's locks in an
		 * unknown state; told to stop, it ends after its current pass. */
		corvelane_loop_stop(data.corv, false);
		corvelane_destroy(data.corv);
		data.corv = nullptr;
	}
}

void ctrl_shell__connect_blocking(const char *hostname, int port)
{
	pthread_mutex_lock(&data.lock);
	events &= ~EV_CONNACK;
	data.connect_rc = -1;
	int rc = corvelane_connect(data.corv, hostname, port, 60);
	if(rc) {
		/* No CONNACK will come: report the socket-level failure instead of a time-out. */
		data.connect_rc = rc;
		pthread_mutex_unlock(&data.lock);
		return;
	}
	rc = corvelane_loop_start(data.corv);
	if(rc) {
		data.connect_rc = rc;
		pthread_mutex_unlock(&data.lock);
		return;
	}
	data.response_received = false;
	wait_for(EV_CONNACK);
	pthread_mutex_unlock(&data.lock);
}

int ctrl_shell__connect(void)
{
	if(data.port == -1) {
		data.port = 1883;
	}
	drop_client();
	data.corv = corvelane_new(data.clientid, true, nullptr);
	if(!data.corv) {
		ctrl_shell_printf("%sUnable to create the client: %s%s\n", ANSI_ERROR, strerror(errno), ANSI_RESET);
		return 1;
	}
	if(!strcmp(data.url_scheme, "mqtts") || !strcmp(data.url_scheme, "wss")) {
		int rc = corvelane_int_option(data.corv, CORV_OPT_TLS_USE_OS_CERTS, 1);
		if(rc) {
			ctrl_shell_printf("%sError setting TLS options: %s.%s\n", ANSI_ERROR, corvelane_strerror(rc), ANSI_RESET);
			drop_client();
			return rc;
		}
	}
	if(data.transport == CORV_T_WEBSOCKETS) {
		int rc = corvelane_int_option(data.corv, CORV_OPT_TRANSPORT, CORV_T_WEBSOCKETS);
		if(rc) {
			ctrl_shell_printf("%sUnable to use WebSockets: %s%s\n", ANSI_ERROR, corvelane_strerror(rc), ANSI_RESET);
			drop_client();
			return 1;
		}
	}
	if(data.username && data.password) {
		corvelane_username_pw_set(data.corv, data.username, data.password);
	}
	if(data.tls_cafile || data.tls_capath || data.tls_certfile || data.tls_keyfile) {
		int rc = corvelane_tls_set(data.corv, data.tls_cafile, data.tls_capath, data.tls_certfile, data.tls_keyfile,
								   nullptr);
		if(rc) {
			ctrl_shell_printf("%sError setting TLS options: %s.%s\n", ANSI_ERROR,
							  rc == CORV_ERR_INVAL ? "File not found" : corvelane_strerror(rc), ANSI_RESET);
			/* Connecting without the TLS asked for would send the credentials in the clear. */
			drop_client();
			return CORV_ERR_INVAL;
		}
	}
	if(data.tls_insecure) {
		int rc = corvelane_tls_insecure_set(data.corv, true);
		if(rc) {
			ctrl_shell_printf("%sError setting TLS options: %s.%s\n", ANSI_ERROR, corvelane_strerror(rc), ANSI_RESET);
			drop_client();
			return rc;
		}
	}
	corvelane_int_option(data.corv, CORV_OPT_PROTOCOL_VERSION, 5);
	corvelane_connect_v5_callback_set(data.corv, on_connect);
	corvelane_subscribe_v5_callback_set(data.corv, on_subscribe);
	corvelane_publish_v5_callback_set(data.corv, on_publish);
	corvelane_message_v5_callback_set(data.corv, on_message);
	corvelane_disconnect_v5_callback_set(data.corv, on_disconnect);
	pthread_mutex_lock(&connect_error_lock);
	connect_error[0] = '\0';
	pthread_mutex_unlock(&connect_error_lock);
	corvelane_log_callback_set(data.corv, on_log);

	ctrl_shell__connect_blocking(data.hostname, data.port);
	int rc = data.connect_rc;
	if(rc == 0) {
		ctrl_shell__post_connect_init();
		return 0;
	}
	pthread_mutex_lock(&connect_error_lock);
	char detail[sizeof(connect_error)];
	snprintf(detail, sizeof(detail), "%s", connect_error);
	pthread_mutex_unlock(&connect_error_lock);
	/* An OpenSSL line reads "OpenSSL Error ...: error:<code>:<library>::<reason>": keep what a
	 * person can act on. */
	char tls_reason[sizeof(detail) + 16];
	const char *logged = detail;
	const char *ssl_text = strstr(detail, "error:");
	if(!strncmp(detail, "OpenSSL", 7) && ssl_text) {
		const char *last = strstr(ssl_text, "::");
		snprintf(tls_reason, sizeof(tls_reason), "TLS error: %s", last ? last + 2 : ssl_text);
		logged = tls_reason;
	}
	const char *reason = rc >= 128 ? corvelane_reason_string(rc)
				   : logged[0]     ? logged
				   : rc == -1      ? "no answer from the broker"
				   : rc == CORV_ERR_ERRNO ? strerror(errno)
										  : corvelane_strerror(rc);
	ctrl_shell_printf("%sUnable to connect: %s%s\n", ANSI_ERROR, reason, ANSI_RESET);
	/* A refused or unanswered connection must not keep retrying in the background. */
	drop_client();
	return 1;
}

void ctrl_shell__disconnect(void)
{
	if(!data.corv) {
		return;
	}
	corvelane_disconnect(data.corv);
	corvelane_loop_stop(data.corv, false);
	corvelane_destroy(data.corv);
	data.corv = nullptr;
	free_subscribed();
	if(data.cleanup) {
		ctrl_shell_void_fn cleanup = data.cleanup;
		data.cleanup = nullptr;
		cleanup();
	}
	ctrl_shell__post_connect_cleanup();
	ctrl_shell__pre_connect_init();
}

/* ---- start and end ---------------------------------------------------------------------------- */

static void ctrl_shell__cleanup(void)
{
	drop_client();
	free(data.hostname);
	data.hostname = nullptr;
	free_subscribed();
	if(data.cleanup) {
		ctrl_shell_void_fn cleanup = data.cleanup;
		data.cleanup = nullptr;
		cleanup();
	}
	ctrl_shell__pre_connect_cleanup();
	ctrl_shell__post_connect_cleanup();
	free(data.username);
	free_secret(&data.password);
	free_secret(&pending_password);
	free(data.clientid);
	free(data.tls_cafile);
	free(data.tls_capath);
	free(data.tls_certfile);
	free(data.tls_keyfile);
	data.username = data.clientid = nullptr;
	data.tls_cafile = data.tls_capath = data.tls_certfile = data.tls_keyfile = nullptr;
	pthread_mutex_destroy(&data.lock);
	pthread_cond_destroy(&data.cond);
	corvelane_lib_cleanup();
}

int ctrl_shell__main(struct corv_config *opts)
{
	memset(&data, 0, sizeof(data));
	data.running = 1;
	data.url_scheme = "mqtt";
	data.port = -1;
	data.connect_rc = -1;
	events = 0;

	if((opts && opts->no_colour) || !isatty(STDOUT_FILENO)) {
		/* Output to a file or pipe gets no escape sequences. */
		set_no_colour();
	} else if(!detect_colours()) {
		return 0;
	}
	if(opts) {
		data.hostname = dup_or_null(opts->host);
		if(opts->port != -1) {
			data.port = opts->port;
		}
		data.username = dup_or_null(opts->username);
		data.password = dup_or_null(opts->password);
		data.clientid = dup_or_null(opts->id);
		data.tls_cafile = dup_or_null(opts->cafile);
		data.tls_capath = dup_or_null(opts->capath);
		data.tls_certfile = dup_or_null(opts->certfile);
		data.tls_keyfile = dup_or_null(opts->keyfile);
		data.tls_insecure = opts->insecure;
		if(opts->use_tls) {
			data.url_scheme = "mqtts";
		}
	}

	corvelane_lib_init();
	pthread_mutex_init(&data.lock, nullptr);
	pthread_cond_init(&data.cond, nullptr);
	rl_readline_name = "corvelane_ctrl";
	rl_attempted_completion_function = completion_matcher;
	rl_completion_entry_function = completion_generator;
	rl_bind_key('\t', rl_complete);
	/* libedit follows window-size changes itself (its signal handling is on in readline mode). */
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_signal;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGTERM, &sa, nullptr);
	sigaction(SIGINT, &sa, nullptr);

	ctrl_shell_printf("corvelane_ctrl shell v%s\n", CORV_VERSION);
	if(data.hostname) {
		/* A connection given on the command line that cannot be made ends the shell with a
		 * status, as the one-shot mode does: TLS settings that cannot be used give 3. */
		int rc = ctrl_shell__connect();
		if(rc) {
			ctrl_shell__cleanup();
			return rc;
		}
	} else {
		ctrl_shell__pre_connect_init();
	}

	while(data.running) {
		completion_forget_match();
		char *line = readline(prompt);
		data.line_callback(line);
	}
	clear_history();
	ctrl_shell_printf("\n");
	ctrl_shell__cleanup();
	return 0;
}
