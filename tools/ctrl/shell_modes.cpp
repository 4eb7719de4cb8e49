/* Shell modes: pre-connect, post-connect and broker. */
#include "shell.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <openssl/crypto.h>

#include "corvelane.h"

namespace {

// Drives the shell before a broker connection, after it and inside broker mode. An init function
// per state builds its completion tree when there is none, then either installs its line handler
// directly or fills in a ctrl_shell_module for the loader. A typed line passes line_prologue, is
// cut into words by strtok_r and ends in a command function, a help printer or
// ctrl_shell_callback_final. Connection settings collected before connecting sit in the global
// data and later supply the prompts. The cleanup functions free the trees and reset these
// pointers, so a later init builds them afresh.
struct completion_tree *pre_connect_tree = nullptr;
struct completion_tree *post_connect_tree = nullptr;
struct completion_tree *broker_tree = nullptr;

/* A tree with "help" first, whose argument list learns every later command. */
struct completion_tree *build_tree(const char *const *names, size_t count)
{
	// Zeroed memory is an empty tree. On failure the init functions store the null they get, so
	// their next call tries again.
	auto *tree = static_cast<completion_tree *>(calloc(1, sizeof(completion_tree)));
	if(!tree) {
		return nullptr;
	}
	// "help" gets a null help list because the list belongs to this very command and can be
	// created only after it.
	completion_tree_cmd *help = completion_tree_cmd_add(tree, nullptr, "help");
	completion_tree_arg_list *help_list = completion_tree_cmd_add_arg_list(help);
	for(size_t i = 0; i < count; i++) {
		completion_tree_cmd_add(tree, help_list, names[i]);
	}
	return tree;
}

/* Common start of every line handler: false when the line was used up here. The handler frees. */
bool line_prologue(char *line)
{
	// A null line is passed on as a null command. The handler's free(line) then has nothing to do.
	if(!line) {
		ctrl_shell_callback_final(nullptr);
		return false;
	}
	// Trimming comes before the empty test and before the history call, so the history holds the
	// trimmed text.
	ctrl_shell_rtrim(line);
	if(!line[0]) {
		return false;
	}
	ctrl_shell_history_add(line);
	return true;
}

void print_mode_help_tail(void)
{
	ctrl_shell_printf("Find help on a command using '%shelp <command>%s'\n", ANSI_INPUT, ANSI_RESET);
	ctrl_shell_printf("Press tab multiple times to find currently available commands.\n");
}

/* ---- pre-connect -------------------------------------------------------------------------------- */

void replace(char **field, const char *value)
{
	// Copying first keeps the old value when strdup fails, and still works if value points into
	// the old string.
	char *copy = strdup(value);
	if(!copy) {
		return;
	}
	if(*field) {
		// The field may hold a password, so the old text is wiped before its memory goes back to
		// the heap. OPENSSL_cleanse is used since a plain memset just before free may be optimised
		// away.
		OPENSSL_cleanse(*field, strlen(*field));
	}
	free(*field);
	*field = copy;
}

// Stores the credentials for a later connect. The username is the next word of the line or,
// without one, a prompted line, which may contain spaces. The password is not taken from the
// command line.
void command_auth(char **saveptr)
{
	char *username = strtok_r(nullptr, " ", saveptr);
	if(username) {
		replace(&data.username, username);
	} else {
		char buf[200];
		ctrl_shell_printf("%susername:%s ", ANSI_INPUT, ANSI_RESET);
		// When no input can be read, the stored username and password stay as they were.
		if(!ctrl_shell_fgets(buf, sizeof(buf))) {
			ctrl_shell_printf("\n");
			return;
		}
		ctrl_shell_rtrim(buf);
		replace(&data.username, buf);
	}
	char password[200];
	if(ctrl_shell_get_password(password, sizeof(password))) {
		replace(&data.password, password);
		// replace has made its own copy, so the stack buffer can be wiped at once.
		OPENSSL_cleanse(password, sizeof(password));
	} else {
		ctrl_shell_printf("No password.\n");
	}
}

void command_connect(char **saveptr)
{
	char *url = strtok_r(nullptr, " ", saveptr);
	if(url) {
		struct scheme_entry {
			const char *prefix;
			const char *scheme;
			int port;
			int transport;
		};
		// The strings are literals, so data.url_scheme can point at them after the input line is
		// freed. The port is the default for a URL that names none.
		static const scheme_entry schemes[] = {
			{"mqtt://", "mqtt", 1883, CORV_T_TCP},
			{"mqtts://", "mqtts", 8883, CORV_T_TCP},
			{"ws://", "ws", 1883, CORV_T_WEBSOCKETS},
			{"wss://", "wss", 8883, CORV_T_WEBSOCKETS},
		};
		char *rest = url;
		for(const auto &s : schemes) {
			size_t len = strlen(s.prefix);
			if(!strncasecmp(url, s.prefix, len)) {
				data.url_scheme = s.scheme;
				data.port = s.port;
				data.transport = s.transport;
				rest = url + len;
				break;
			}
		}
		// The search starts after the prefix, otherwise it would find the colon of "://". Cutting
		// the string there leaves just the host in rest.
		char *colon = strchr(rest, ':');
		if(colon) {
			*colon = '\0';
		}
		if(!rest[0]) {
			ctrl_shell_printf("connect mqtt[s]://<hostname>:port\n");
			return;
		}
		if(colon) {
			char *end = nullptr;
			long port = strtol(colon + 1, &end, 10);
			// Refuses an empty port ("host:"), trailing characters ("host:1883x") and numbers
			// outside 1 to 65535. An overflowing number comes back from strtol as its largest or
			// smallest value and fails the range test.
			if(end == colon + 1 || *end || port < 1 || port > 65535) {
				ctrl_shell_printf("connect mqtt[s]://<hostname>:port\n");
				return;
			}
			data.port = (int)port;
		}
		replace(&data.hostname, rest);
	} else {
		// Defaults fill in just what is unset, with -1 standing for no port, so values from an
		// earlier command are kept.
		if(!data.hostname) {
			replace(&data.hostname, "localhost");
		}
		if(data.port == -1) {
			data.port = 1883;
		}
	}
	ctrl_shell__connect();
}

void pre_connect_help(char **saveptr)
{
	char *word = strtok_r(nullptr, " ", saveptr);
	if(!word) {
		ctrl_shell__print_general_help();
	} else if(!strcasecmp(word, "auth")) {
		ctrl_shell_print_help_command("auth [username]");
		ctrl_shell_printf("\nSet a username and password prior to connecting to a broker.\n");
	} else if(!strcasecmp(word, "connect")) {
		ctrl_shell_print_help_command("connect");
		ctrl_shell_print_help_command("connect mqtt://hostname[:port]");
		ctrl_shell_print_help_command("connect mqtts://hostname[:port]");
		ctrl_shell_print_help_command("connect ws://hostname[:port]");
		ctrl_shell_print_help_command("connect wss://hostname[:port]");
		ctrl_shell_printf("\nConnect to a broker using the provided transport and port.\n");
		ctrl_shell_printf("If no URL is provided, connects to mqtt://localhost:1883\n");
	} else if(!strcasecmp(word, "exit")) {
		ctrl_shell_print_help_command("exit");
		ctrl_shell_printf("\nQuit the program\n");
	} else if(!strcasecmp(word, "help")) {
		ctrl_shell_print_help_command("help <command>");
		ctrl_shell_printf("\nFind help on a command using '%shelp <command>%s'\n", ANSI_INPUT, ANSI_RESET);
		ctrl_shell_printf("Press tab multiple times to find currently available commands.\n");
	} else {
		ctrl_shell_printf("Unknown command '%s'\n", word);
	}
}

// Owns line and frees it on both ways out. The command functions get pointers into it, so whatever
// must outlive this call has to be copied, as replace does.
void pre_connect_line(char *line)
{
	if(!line_prologue(line)) {
		free(line);
		return;
	}
	char *saveptr = nullptr;
	// strcasecmp needs a non-null command, which relies on line_prologue having turned blank lines
	// away.
	char *command = strtok_r(line, " ", &saveptr);
	if(!strcasecmp(command, "auth")) {
		command_auth(&saveptr);
	} else if(!strcasecmp(command, "connect")) {
		command_connect(&saveptr);
	} else if(!strcasecmp(command, "help")) {
		pre_connect_help(&saveptr);
	} else if(!ctrl_shell_callback_final(command)) {
		// Reached when ctrl_shell_callback_final declines the word too. "exit" is offered by
		// completion but not matched above, so it goes through that call.
		ctrl_shell_printf("Unknown command '%s'\n", command);
	}
	free(line);
}

/* ---- post-connect ------------------------------------------------------------------------------- */

struct mode_entry {
	const char *name;   /* the word that enters the mode */
	const char *prompt; /* the mode's name in the prompt */
	// Fills in the module that ctrl_shell__load_module is given this function for.
	void (*init)(struct ctrl_shell_module *mod);
};

// "dynsec" and "zirozu" are two words for one mode, and both show "dynsec" in the prompt. A new
// mode needs a row here, a name in the post-connect tree and a help branch in post_connect_line.
const mode_entry mod_data[] = {
	{"broker", "broker", ctrl_shell__broker_init},
	{"dynsec", "dynsec", ctrl_shell__zirozu_init},
	{"zirozu", "dynsec", ctrl_shell__zirozu_init},
};

void enter_mode(const mode_entry &m)
{
	snprintf(prompt, sizeof(prompt), "%s%s://%s:%d%s|%s%s%s>%s ", ANSI_URL, data.url_scheme, data.hostname,
			 data.port, ANSI_RESET, ANSI_MODULE, m.prompt, ANSI_INPUT, ANSI_RESET);
	ctrl_shell__load_module(m.init);
}

void post_connect_line(char *line)
{
	if(!line_prologue(line)) {
		free(line);
		return;
	}
	char *saveptr = nullptr;
	char *command = strtok_r(line, " ", &saveptr);
	// Mode names are tried first. "disconnect" and "exit" match nothing here and fall through to
	// ctrl_shell_callback_final.
	for(const auto &m : mod_data) {
		if(!strcasecmp(command, m.name)) {
			enter_mode(m);
			free(line);
			return;
		}
	}
	if(!strcasecmp(command, "help")) {
		char *word = strtok_r(nullptr, " ", &saveptr);
		if(!word) {
			ctrl_shell__print_general_help();
		} else if(!strcasecmp(word, "dynsec") || !strcasecmp(word, "zirozu")) {
			ctrl_shell_print_help_command("dynsec");
			ctrl_shell_printf("\nStart the dynamic-security control mode.\n");
		} else if(!strcasecmp(word, "broker")) {
			ctrl_shell_print_help_command("broker");
			ctrl_shell_printf("\nStart the broker control mode.\n");
		} else {
			ctrl_shell_print_help_final(word, nullptr);
		}
	} else if(!ctrl_shell_callback_final(command)) {
		ctrl_shell_printf("Unknown command '%s'\n", command);
	}
	free(line);
}

/* ---- broker mode ------------------------------------------------------------------------------- */

void broker_line(char *line)
{
	if(!line_prologue(line)) {
		free(line);
		return;
	}
	char *saveptr = nullptr;
	char *command = strtok_r(line, " ", &saveptr);
	if(!strcasecmp(command, "listPlugins")) {
		// The literal is sent instead of the typed word, so "listplugins" still goes out as
		// "listPlugins".
		ctrl_shell_command_generic_arg0("listPlugins");
	} else if(!strcasecmp(command, "listListeners")) {
		ctrl_shell_command_generic_arg0("listListeners");
	} else if(!strcasecmp(command, "help")) {
		char *word = strtok_r(nullptr, " ", &saveptr);
		if(!word) {
			ctrl_shell_printf("This is the corvelane_ctrl interactive shell, for controlling aspects of a corvelane broker.\n");
			ctrl_shell_printf("You are in broker mode, for controlling some core broker functionality.\n");
			ctrl_shell_printf("Use '%sreturn%s' to leave this mode.\n", ANSI_INPUT, ANSI_RESET);
			print_mode_help_tail();
		} else if(!strcasecmp(word, "listPlugins")) {
			ctrl_shell_print_help_command("listPlugins");
			ctrl_shell_printf("\nLists currently loaded plugins.\n");
		} else if(!strcasecmp(word, "listListeners")) {
			ctrl_shell_print_help_command("listListeners");
			ctrl_shell_printf("\nLists current listeners.\n");
		} else {
			ctrl_shell_print_help_final(word, "broker");
		}
	} else if(!ctrl_shell_callback_final(command)) {
		ctrl_shell_printf("Unknown command '%s'\n", command);
	}
	free(line);
}

// Prints the plugins in reply order. A missing "plugins" member makes the loop run zero times, so
// nothing is printed.
void broker_print_plugins(const cJSON *payload_data)
{
	const cJSON *plugins = cJSON_GetObjectItemCaseSensitive(payload_data, "plugins");
	const cJSON *p;
	cJSON_ArrayForEach(p, plugins)
	{
		const cJSON *name = cJSON_GetObjectItemCaseSensitive(p, "name");
		// A plugin without a string name ends the listing; entries before it have been printed
		// already.
		if(!cJSON_IsString(name)) {
			ctrl_shell_printf("Invalid response from broker.\n");
			return;
		}
		ctrl_shell_print_label(0, "Plugin:");
		ctrl_shell_print_value(1, "%s\n", name->valuestring);
		const cJSON *endpoints = cJSON_GetObjectItemCaseSensitive(p, "control-endpoints");
		if(endpoints) {
			ctrl_shell_print_label(0, "Control endpoints:");
			const cJSON *e;
			cJSON_ArrayForEach(e, endpoints)
			{
				// Endpoints that are not strings are skipped without ending the listing.
				if(cJSON_IsString(e)) {
					ctrl_shell_print_value(1, "%s\n", e->valuestring);
				}
			}
		}
		ctrl_shell_print_value(0, "\n");
	}
}

void broker_print_listeners(const cJSON *payload_data)
{
	const cJSON *listeners = cJSON_GetObjectItemCaseSensitive(payload_data, "listeners");
	const cJSON *l;
	cJSON_ArrayForEach(l, listeners)
	{
		const cJSON *port = cJSON_GetObjectItemCaseSensitive(l, "port");
		const cJSON *tls = cJSON_GetObjectItemCaseSensitive(l, "tls");
		// Port and TLS flag are required, and are checked before the first label so that a bad
		// entry is not half printed.
		if(!cJSON_IsNumber(port) || !cJSON_IsBool(tls)) {
			ctrl_shell_printf("Invalid response from broker.\n");
			return;
		}
		ctrl_shell_print_label(0, "Listener:");
		ctrl_shell_print_label(1, "Port:");
		ctrl_shell_print_value(2, "%d\n", port->valueint);
		/* Members a listener may lack (an HTTP API listener has no MQTT protocol). */
		static const struct {
			const char *key;
			const char *label;
		} optional[] = {{"protocol", "Protocol:"}, {"bind-address", "Bind address:"}, {"socket-path", "Socket path:"}};
		for(const auto &o : optional) {
			const cJSON *v = cJSON_GetObjectItemCaseSensitive(l, o.key);
			// cJSON_IsString is false for null, so this one test covers both an absent member and
			// one of the wrong type.
			if(cJSON_IsString(v)) {
				ctrl_shell_print_label(1, o.label);
				ctrl_shell_print_value(2, "%s\n", v->valuestring);
			}
		}
		ctrl_shell_print_label(1, "TLS:");
		ctrl_shell_print_value(2, "%s\n\n", cJSON_IsTrue(tls) ? "true" : "false");
	}
}

// Receives the reply to a broker mode command. A command without a printer of its own is shown
// with its raw payload.
void broker_response(const char *command, const cJSON *payload_data, const char *payload)
{
	if(!strcasecmp(command, "listPlugins")) {
		broker_print_plugins(payload_data);
	} else if(!strcasecmp(command, "listListeners")) {
		broker_print_listeners(payload_data);
	} else {
		ctrl_shell_printf("%s %s\n", command, payload);
	}
}

// Broker mode has no completion names to fetch, so its hook sends nothing.
void broker_on_subscribe(void)
{
}

} // namespace

// Shared by "help" before and after connecting. The prompts in the example are fixed text, not the
// current connection.
void ctrl_shell__print_general_help(void)
{
	ctrl_shell_printf("This is the corvelane_ctrl interactive shell, for controlling aspects of a corvelane broker.\n");
	ctrl_shell_printf("Find help on a command using '%shelp <command>%s'\n", ANSI_INPUT, ANSI_RESET);
	ctrl_shell_printf("Press tab multiple times to find currently available commands.\n\n");
	ctrl_shell_printf("Example workflow:\n\n");
	ctrl_shell_printf("> auth\n");
	ctrl_shell_printf("username: admin\n");
	ctrl_shell_printf("password:\n");
	ctrl_shell_printf("> connect mqtt://localhost\n");
	ctrl_shell_printf("mqtt://localhost:1883> dynsec\n");
	ctrl_shell_printf("mqtt://localhost:1883|dynsec> createGroup newgroup\n");
	ctrl_shell_printf("OK\n\n");
}

void ctrl_shell__pre_connect_init(void)
{
	if(!pre_connect_tree) {
		static const char *const names[] = {"auth", "connect", "exit"};
		// The count must match the array above, as build_tree reads exactly that many names.
		pre_connect_tree = build_tree(names, 3);
	}
	snprintf(prompt, sizeof(prompt), "%s>%s ", ANSI_INPUT, ANSI_RESET);
	// Clearing topic and callback drops whatever a mode had set there.
	data.request_topic = nullptr;
	data.response_callback = nullptr;
	ctrl_shell_line_callback_set(pre_connect_line);
	ctrl_shell_completion_commands_set(pre_connect_tree);
}

void ctrl_shell__pre_connect_cleanup(void)
{
	completion_tree_free(pre_connect_tree);
	pre_connect_tree = nullptr;
}

// Needs the scheme, host and port in data to be set already, since the prompt is made from them.
void ctrl_shell__post_connect_init(void)
{
	if(!post_connect_tree) {
		static const char *const names[] = {"broker", "disconnect", "dynsec", "exit"};
		post_connect_tree = build_tree(names, 4);
	}
	snprintf(prompt, sizeof(prompt), "%s%s://%s:%d%s>%s ", ANSI_URL, data.url_scheme, data.hostname, data.port,
			 ANSI_INPUT, ANSI_RESET);
	data.request_topic = nullptr;
	data.response_callback = nullptr;
	ctrl_shell_line_callback_set(post_connect_line);
	ctrl_shell_completion_commands_set(post_connect_tree);
}

void ctrl_shell__post_connect_cleanup(void)
{
	// Detach the tree before freeing it if it is the active one, or data.commands would point at
	// freed memory.
	if(data.commands == post_connect_tree) {
		ctrl_shell_completion_commands_set(nullptr);
	}
	completion_tree_free(post_connect_tree);
	post_connect_tree = nullptr;
}

// Fills in the module and leaves installing it to the loader. The tree stays owned by this file
// and is released through the cleanup hook.
void ctrl_shell__broker_init(struct ctrl_shell_module *mod)
{
	if(!broker_tree) {
		static const char *const names[] = {"listPlugins", "listListeners", "disconnect", "return", "exit"};
		broker_tree = build_tree(names, 5);
	}
	mod->completion_commands = broker_tree;
	mod->request_topic = "$CONTROL/broker/v1";
	mod->response_topic = "$CONTROL/broker/v1/response";
	mod->response_callback = broker_response;
	mod->line_callback = broker_line;
	mod->on_subscribe = broker_on_subscribe;
	mod->cleanup = ctrl_shell__broker_cleanup;
}

void ctrl_shell__broker_cleanup(void)
{
	if(data.commands == broker_tree) {
		ctrl_shell_completion_commands_set(nullptr);
	}
	completion_tree_free(broker_tree);
	broker_tree = nullptr;
}
