/* Broker configuration: command line and configuration file.
 *
 * File syntax: one setting per line, "name value"; '#' starts a comment line; blank lines are
 * ignored. "listener <port> [<bind address>]" opens a listener block that the following listener
 * settings belong to. Every setting is documented in docs/configuration.md. A broken file stops
 * start-up with an "Error: " line naming the file, the line and the setting (result 3). */
#include <errno.h>
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>
#include <string_view>

#include "bridge.h"
#include "broker_internal.h"
#include "conf_values.h"

// The match is exact and case-sensitive: "True", "1" and "yes" are all refused. On refusal *out
// keeps its old value, so callers must test the result before they use it.
bool config__parse_bool(const char *value, bool *out)
{
	if(!strcmp(value, "true")) {
		*out = true;
		return true;
	}
	if(!strcmp(value, "false")) {
		*out = false;
		return true;
	}
	return false;
}

// Parses a whole decimal number and checks it against the inclusive range min..max. *out is
// written only on success, so a refused line leaves a setting at its earlier value.
bool config__parse_int(const char *value, long long min, long long max, long long *out)
{
	if(!value[0]) {
		return false;
	}
	// strtoll reports overflow only through errno and never clears it, so an old error code would
	// otherwise make a good number fail.
	errno = 0;
	char *end = nullptr;
	long long v = strtoll(value, &end, 10);
	// end == value means no digits were found, and *end != '\0' catches trailing text: "10x" stops
	// at 'x' and fails. With min 0 and max 65535, "70000" parses but fails the range test.
	if(errno || end == value || *end != '\0' || v < min || v > max) {
		return false;
	}
	*out = v;
	return true;
}

// Replaces an owned string with a copy of value. The caller keeps ownership of value, and the
// field's old string is freed here.
int config__set_string(char **field, const char *value)
{
	// The copy is made before the old string is freed, so running out of memory leaves the field
	// as it was, and value may even point into the old string.
	char *copy = corvelane_strdup(value);
	if(!copy) {
		return CORV_ERR_NOMEM;
	}
	corvelane_free(*field);
	*field = copy;
	return CORV_ERR_SUCCESS;
}

namespace {

constexpr int max_include_depth = 8;
constexpr uint32_t max_packet_bytes = 268435460U; /* 1 + 4 length bytes + 268,435,455 */

/* Reading state of one file. */
struct parse_ctx {
	struct broker_config *config;
	const char *file;
	// Counts from 1: config__read_file raises it before it looks at a line, blank lines and
	// comments included, so messages match what an editor shows.
	int line;
	// 0 for the main file and one more for each step of inclusion; parse_line accepts include_dir
	// only at 0.
	int level;
	int listener_index; /* listener block being read in this file; -1 = global level */
	bool reloading; /* SIGHUP: plugins and listeners are not created again */
	bool in_skipped_listener; /* reload: inside a listener block, whose settings stay as they are */
};

// Set only while config__reload reads the file. Each parse_ctx copies it when config__read_file
// starts, which is how files pulled in by include_dir learn that they belong to a reload.
bool g_reloading = false;
/* Security or listener lines seen: listener_scoped_security may no longer change. */
bool g_scope_fixed = false;

// For lines where the value itself is not the problem, such as a missing value or a line in the
// wrong place; err_value is the counterpart that quotes the refused value.
void err_line(const parse_ctx &pc, const char *setting, const char *what)
{
	log__printf(nullptr, CORV_LOG_ERR, "Error: %s for setting '%s' in %s line %d.", what, setting, pc.file, pc.line);
}

void err_value(const parse_ctx &pc, const char *setting, const char *value)
{
	log__printf(nullptr, CORV_LOG_ERR, "Error: Invalid value '%s' for setting '%s' in %s line %d.", value, setting,
				pc.file, pc.line);
}

/* --- Setting tables ---------------------------------------------------------------------------- */

enum class kind { boolean, i32, u16, u32, u64, string };

// One table row: it ties a keyword to a field by byte offset, so one apply() can fill fields of
// either struct. The range is used by the numeric kinds only; boolean and string rows carry 0, 0.
struct setting {
	const char *name;
	// Must fit the C type of the field, because apply() writes through a cast pointer that the
	// compiler cannot check against the struct. A u32 row for a 16-bit field would overwrite the
	// field behind it.
	kind type;
	size_t offset;
	long long min;
	long long max;
};

// #name turns the field name into the file keyword, so renaming a struct field also renames the
// setting that users write in their files.
#define CFG(name, type, min, max) {#name, kind::type, offsetof(struct broker_config, name), min, max}
#define LSN(name, type, min, max) {#name, kind::type, offsetof(struct listener, name), min, max}

/* Plain global settings: file keyword = field name. */
const setting global_settings[] = {
	CFG(clientid_prefixes, string, 0, 0),
	CFG(log_connection_messages, boolean, 0, 0),
	CFG(max_client_connections, i32, -1, INT_MAX),
	CFG(max_message_payload, i32, 0, 268435455),
	CFG(max_keepalive, u16, 0, 65535),
	CFG(persistence_location, string, 0, 0),
	CFG(persistence_file, string, 0, 0),
	CFG(retain_available, boolean, 0, 0),
	CFG(sys_interval_seconds, i32, 0, INT_MAX),
	CFG(run_as_user, string, 0, 0),
	CFG(packet_size_limit, u32, 0, max_packet_bytes),
	CFG(connect_packet_limit, u32, 2, max_packet_bytes),
	CFG(ack_packet_limit, u32, 2, max_packet_bytes),
	CFG(subscribe_packet_limit, u32, 2, max_packet_bytes),
	CFG(auth_packet_limit, u32, 2, max_packet_bytes),
	CFG(queued_message_limit, i32, 0, INT_MAX),
	CFG(queued_byte_limit, u64, 0, LLONG_MAX),
	CFG(inflight_byte_limit, u64, 0, LLONG_MAX),
	CFG(qos0_queueing, boolean, 0, 0),
	CFG(duplicate_delivery, boolean, 0, 0),
	CFG(qos_upgrade, boolean, 0, 0),
	CFG(retained_sweep_period, i32, 0, INT_MAX),
	CFG(retained_publisher_recheck, boolean, 0, 0),
	CFG(broker_receive_maximum, u16, 0, 65535),
	CFG(persistent_client_expiration, u32, 0, UINT32_MAX),
	CFG(persistence, boolean, 0, 0),
	CFG(persist_qos0, boolean, 0, 0),
	CFG(autosave_interval, i32, 0, INT_MAX),
	CFG(autosave_on_changes, boolean, 0, 0),
	CFG(broker_control_enabled, boolean, 0, 0),
	CFG(ws_header_buffer_size, u32, 256, 1048576),
	CFG(http_dir, string, 0, 0),
	CFG(log_file, string, 0, 0),
	CFG(log_timestamp, boolean, 0, 0),
	CFG(log_timestamp_format, string, 0, 0),
	CFG(log_facility, i32, -1, 7),
};

/* Settings of the current listener block. */
const setting listener_settings[] = {
	LSN(max_connections, i32, -1, INT_MAX),
	LSN(mount_point, string, 0, 0),
	LSN(use_username_as_clientid, boolean, 0, 0),
	LSN(max_qos, u16, 0, 2),
	LSN(max_topic_alias, u16, 0, 65535),
	LSN(max_topic_alias_broker, u16, 0, 65535),
	LSN(certfile, string, 0, 0),
	LSN(keyfile, string, 0, 0),
	LSN(cafile, string, 0, 0),
	LSN(capath, string, 0, 0),
	LSN(crlfile, string, 0, 0),
	LSN(tls_version, string, 0, 0),
	LSN(ciphers, string, 0, 0),
	LSN(ciphers_tls13, string, 0, 0),
	LSN(require_client_certificate, boolean, 0, 0),
	LSN(psk_hint, string, 0, 0),
	LSN(identity_from_certificate_cn, boolean, 0, 0),
	LSN(identity_from_certificate_subject, boolean, 0, 0),
	LSN(identity_from_proxy, boolean, 0, 0),
	LSN(proxy_require_tls, boolean, 0, 0),
	LSN(unix_socket_path, string, 0, 0),
	LSN(refuse_v3, boolean, 0, 0),
	LSN(refuse_v4, boolean, 0, 0),
	LSN(refuse_v5, boolean, 0, 0),
};

#undef CFG
#undef LSN

/* Stores `value` into the field at base+offset. 0, 1 (no memory) or 3 (bad value). */
int apply(const setting &s, void *base, const char *value)
{
	// The offset counts bytes, so base is cast to char * before the addition. base must point to
	// the struct the table was built for: broker_config for global_settings, listener for
	// listener_settings.
	char *field = (char *)base + s.offset;
	long long v;
	switch(s.type) {
		case kind::boolean:
			// The parser writes straight into the field, which stays unchanged when the value is
			// neither "true" nor "false".
			return config__parse_bool(value, (bool *)field) ? 0 : CORV_ERR_INVAL;
		case kind::i32:
			if(!config__parse_int(value, s.min, s.max, &v)) {
				return CORV_ERR_INVAL;
			}
			*(int *)field = (int)v;
			return 0;
		case kind::u16:
			if(!config__parse_int(value, s.min, s.max, &v)) {
				return CORV_ERR_INVAL;
			}
			*(uint16_t *)field = (uint16_t)v;
			return 0;
		case kind::u32:
			if(!config__parse_int(value, s.min, s.max, &v)) {
				return CORV_ERR_INVAL;
			}
			*(uint32_t *)field = (uint32_t)v;
			return 0;
		case kind::u64:
			// The number passes through a signed long long, so the largest value a u64 setting can
			// take is LLONG_MAX, which is the upper bound its table rows give.
			if(!config__parse_int(value, s.min, s.max, &v)) {
				return CORV_ERR_INVAL;
			}
			*(uint64_t *)field = (uint64_t)v;
			return 0;
		case kind::string:
			return config__set_string((char **)field, value);
	}
	return CORV_ERR_INVAL;
}

// Linear search by exact name. A null result means "not in this table" and is no error yet:
// parse_line then goes on to the next group of settings.
const setting *find(const setting *table, size_t count, const char *name)
{
	for(size_t i = 0; i < count; i++) {
		if(!strcmp(table[i].name, name)) {
			return &table[i];
		}
	}
	return nullptr;
}

/* --- Listeners ----------------------------------------------------------------------------------- */

void security_settings_free_strings(struct security_settings *set)
{
	// Frees the strings but not the struct, since the global set is embedded in broker_config and
	// only the listeners' sets are allocated. Pointers are reset so that the set can be filled
	// again.
	corvelane_free(set->auto_id_prefix);
	set->auto_id_prefix = nullptr;
	set->auto_id_prefix_len = 0;
	corvelane_free(set->password_file);
	set->password_file = nullptr;
	corvelane_free(set->acl_file);
	set->acl_file = nullptr;
	corvelane_free(set->psk_file);
	set->psk_file = nullptr;
}

void listener_free(struct listener *l)
{
	// Releases what the listener owns, not the listener itself, which is an element of the
	// config->listeners array. A new owned field in struct listener needs a line here, or each
	// configuration that sets it leaks.
	corvelane_free(l->host);
	corvelane_free(l->mount_point);
	corvelane_free(l->socks);
	corvelane_free(l->certfile);
	corvelane_free(l->keyfile);
	corvelane_free(l->cafile);
	corvelane_free(l->capath);
	corvelane_free(l->crlfile);
	corvelane_free(l->tls_version);
	corvelane_free(l->ciphers);
	corvelane_free(l->ciphers_tls13);
	corvelane_free(l->psk_hint);
	corvelane_free(l->unix_socket_path);
	corvelane_free(l->http_dir);
	for(int i = 0; i < l->http_origin_count; i++) {
		corvelane_free(l->http_origins[i]);
	}
	corvelane_free(l->http_origins);
	if(l->security_options) {
		// The strings go first because their pointers live inside the set that the next line
		// frees.
		security_settings_free_strings(l->security_options);
		corvelane_free(l->security_options);
	}
	/* ssl_ctx is released by the network service when the listeners stop. */
	*l = {};
}

/* Appends one default MQTT listener on all addresses: a "listener" line, or a -p port while the file
 * has listeners. */
int add_port_listener(struct broker_config *config, uint16_t port)
{
	// The result goes to a separate variable so that the old array is still reachable through
	// config when the allocation fails. On success every earlier pointer into the array is
	// invalid.
	struct listener *grown = (struct listener *)corvelane_realloc(
		config->listeners, sizeof(struct listener) * (size_t)(config->listener_count + 1));
	if(!grown) {
		return CORV_ERR_NOMEM;
	}
	// Stored at once, before the next allocation can fail, because the old array pointer may
	// already be gone.
	config->listeners = grown;
	struct listener *l = &config->listeners[config->listener_count];
	*l = {};
	// The set is a separate allocation, so its address stays the same when a later listener moves
	// the array. Plugins rely on that, as config__plugin_add_secopt keeps pointers to these sets.
	l->security_options = (struct security_settings *)corvelane_calloc(1, sizeof(struct security_settings));
	if(!l->security_options) {
		return CORV_ERR_NOMEM;
	}
	// Counted only after both allocations succeeded; until then cleanup does not look at the new
	// slot.
	config->listener_count++;
	// Needs the zeroed struct from above, because it frees the old mount point, origins and
	// security strings before it resets them.
	listener__set_defaults(l);
	l->port = port;
	return CORV_ERR_SUCCESS;
}

/* "listener <port> [<bind address or, for port 0, socket path>]". */
int add_listener(parse_ctx &pc, const char *value)
{
	// Splits the value at the first run of blanks: "1883 localhost" gives port_text "1883" and
	// rest "localhost". Everything after the blanks belongs to rest, so a socket path may contain
	// spaces.
	struct broker_config *config = pc.config;
	std::string v(value);
	std::string port_text = v.substr(0, v.find_first_of(" \t"));
	std::string rest;
	size_t sp = v.find_first_of(" \t");
	if(sp != std::string::npos) {
		size_t start = v.find_first_not_of(" \t", sp);
		if(start != std::string::npos) {
			rest = v.substr(start);
		}
	}
	long long port;
	// 0 is inside the range here because it selects a Unix socket; the next check then insists on
	// the path.
	if(!config__parse_int(port_text.c_str(), 0, 65535, &port)) {
		err_value(pc, "listener", value);
		return CORV_ERR_INVAL;
	}
	if(port == 0 && rest.empty()) {
		err_line(pc, "listener", "Port 0 needs a Unix socket path");
		return CORV_ERR_INVAL;
	}

	if(add_port_listener(config, (uint16_t)port)) {
		return CORV_ERR_NOMEM;
	}
	/* Earlier listener pointers moved; the current block is always the new last one. */
	struct listener *l = &config->listeners[config->listener_count - 1];
	if(!rest.empty()) {
		// The same second word means two things: for port 0 it is the socket path, for any other
		// port the bind address. Without a second word host stays null.
		char **target = (port == 0) ? &l->unix_socket_path : &l->host;
		if(config__set_string(target, rest.c_str())) {
			return CORV_ERR_NOMEM;
		}
	}
	// Marks a listener that came from the file. The ones added for -p ports lack the mark, and
	// config__reload leaves those out when it looks for matching blocks.
	l->config_block = true;
	// From here on, listener settings of this file go to the new block, until the next "listener"
	// line or the end of the file.
	pc.listener_index = config->listener_count - 1;
	return CORV_ERR_SUCCESS;
}

/* The listener block being read (by index, so it survives a realloc of the array). */
struct listener *current_listener(parse_ctx &pc)
{
	// The index is -1 before the first "listener" line of a file, so null means global level. The
	// pointer returned must not be kept across add_port_listener, which can move the array.
	if(pc.listener_index < 0 || pc.listener_index >= pc.config->listener_count) {
		return nullptr;
	}
	return &pc.config->listeners[pc.listener_index];
}

/* --- Special settings ---------------------------------------------------------------------------- */

int parse_log_dest(parse_ctx &pc, const char *value)
{
	struct broker_config *config = pc.config;
	// The first log_dest line drops the built-in default and later ones add to it. With stderr as
	// the default, "syslog" followed by "stdout" ends as syslog plus stdout, without stderr.
	if(!config->log_dest_set) {
		config->log_dest = CORV_LOG_DEST_NONE;
		config->log_dest_set = true;
	}
	std::string_view v(value);
	if(v == "stderr") {
		config->log_dest |= CORV_LOG_DEST_STDERR;
	} else if(v == "stdout") {
		config->log_dest |= CORV_LOG_DEST_STDOUT;
	} else if(v == "syslog") {
		config->log_dest |= CORV_LOG_DEST_SYSLOG;
	} else if(v == "none") {
		// Assigned, not combined: "none" wipes the destinations of earlier lines, while lines
		// after it can still add new ones.
		config->log_dest = CORV_LOG_DEST_NONE;
	} else if(v.substr(0, 4) == "file" && (v.size() == 4 || v[4] == ' ' || v[4] == '\t')) {
		// The test on v[4] keeps words such as "files" from matching. For "file /tmp/a.log" the
		// search starts at index 4, finds the path at 5 and takes the rest of the line, spaces
		// included.
		size_t start = v.find_first_not_of(" \t", 4);
		if(start == std::string_view::npos) {
			err_line(pc, "log_dest", "Missing file name");
			return CORV_ERR_INVAL;
		}
		std::string path(v.substr(start));
		// The name is stored before the flag is set, so a failed copy does not switch on file
		// logging without a name.
		if(config__set_string(&config->log_file, path.c_str())) {
			return CORV_ERR_NOMEM;
		}
		config->log_dest |= CORV_LOG_DEST_FILE;
	} else {
		err_value(pc, "log_dest", value);
		return CORV_ERR_INVAL;
	}
	return CORV_ERR_SUCCESS;
}

int parse_log_type(parse_ctx &pc, const char *value)
{
	static const struct {
		const char *name;
		unsigned int bits;
	} types[] = {
		{"error", CORV_LOG_ERR},
		{"warning", CORV_LOG_WARNING},
		{"notice", CORV_LOG_NOTICE},
		{"information", CORV_LOG_INFO},
		{"debug", CORV_LOG_DEBUG},
		{"subscribe", CORV_LOG_SUBSCRIBE},
		{"unsubscribe", CORV_LOG_UNSUBSCRIBE},
		{"websockets", CORV_LOG_WEBSOCKETS},
		{"all", CORV_LOG_ALL},
		{"none", CORV_LOG_NONE},
	};
	struct broker_config *config = pc.config;
	// Same rule as for log_dest: the first log_type line replaces the default types and the
	// following ones add to them.
	if(!config->log_type_set) {
		config->log_type = CORV_LOG_NONE;
		config->log_type_set = true;
	}
	for(const auto &t : types) {
		if(!strcmp(value, t.name)) {
			// "none" clears instead of adding, so the order of lines matters: "error", "none",
			// "debug" leaves only debug switched on.
			if(t.bits == CORV_LOG_NONE) {
				config->log_type = CORV_LOG_NONE;
			} else {
				config->log_type |= t.bits;
			}
			return CORV_ERR_SUCCESS;
		}
	}
	err_value(pc, "log_type", value);
	return CORV_ERR_INVAL;
}

/* Security option set the line applies to: the listener's in scoped mode, else the global one. */
struct security_settings *security_target(parse_ctx &pc)
{
	// In unscoped mode an access setting inside a listener block still changes the global set. The
	// scope must therefore be known before the first such line, which is why parse_line refuses a
	// late change of listener_scoped_security.
	struct listener *l = current_listener(pc);
	if(pc.config->listener_scoped_security && l) {
		return l->security_options;
	}
	return &pc.config->global_security_options;
}

// Tries the access settings. When *handled comes back false the name is not one of them and the
// return value says nothing; parse_line then asks the next parser.
int parse_security(parse_ctx &pc, const char *name, const char *value, bool *handled)
{
	*handled = true;
	struct security_settings *set = security_target(pc);
	bool b;
	if(!strcmp(name, "allow_anonymous")) {
		if(!config__parse_bool(value, &b)) {
			err_value(pc, name, value);
			return CORV_ERR_INVAL;
		}
		// Stored as a number, not a bool, because the defaults put -1 here: that way "no line
		// given" stays distinct from an explicit false (0) or true (1).
		set->allow_anonymous = b ? 1 : 0;
	} else if(!strcmp(name, "allow_zero_length_clientid")) {
		if(!config__parse_bool(value, &b)) {
			err_value(pc, name, value);
			return CORV_ERR_INVAL;
		}
		set->allow_zero_length_clientid = b;
	} else if(!strcmp(name, "auto_id_prefix")) {
		/* The generated id's prefix is always taken from the listener's set. */
		struct listener *l = current_listener(pc);
		struct security_settings *target = l ? l->security_options : &pc.config->global_security_options;
		size_t len = strlen(value);
		// The length is kept in a uint16_t, so 65535 is the most it can hold; a longer prefix
		// would be stored with a wrong length.
		if(len > 65535) {
			err_value(pc, name, value);
			return CORV_ERR_INVAL;
		}
		if(config__set_string(&target->auto_id_prefix, value)) {
			return CORV_ERR_NOMEM;
		}
		// Set only after the string was replaced, so that text and length always describe the same
		// prefix.
		target->auto_id_prefix_len = (uint16_t)len;
	} else if(!strcmp(name, "password_file")) {
		return config__set_string(&set->password_file, value);
	} else if(!strcmp(name, "acl_file")) {
		return config__set_string(&set->acl_file, value);
	} else if(!strcmp(name, "psk_file")) {
		return config__set_string(&set->psk_file, value);
	} else {
		*handled = false;
		return CORV_ERR_SUCCESS;
	}
	g_scope_fixed = true;
	return CORV_ERR_SUCCESS;
}

// Handles the plugin lines, with the same *handled contract as parse_security. Option lines carry
// no plugin name and depend on order: they belong after the "plugin" line they are meant for.
int parse_plugin(parse_ctx &pc, const char *name, const char *value, bool *handled)
{
	*handled = true;
	if(!strcmp(name, "plugin")) {
		if(pc.reloading) {
			return CORV_ERR_SUCCESS; /* plugins are loaded once, at start-up */
		}
		// The plugin is bound to the set that security_target picks now, so changing the scope
		// afterwards would leave it attached to the wrong set.
		g_scope_fixed = true;
		int rc = plugin__config_add(security_target(pc), value);
		// Told apart from other failures so that a build without plugin support does not blame the
		// value, which may be correct.
		if(rc == CORV_ERR_NOT_SUPPORTED) {
			err_line(pc, name, "Plugin support is not available in this build");
			return CORV_ERR_INVAL;
		}
		if(rc) {
			err_value(pc, name, value);
			// Callers only distinguish lack of memory from everything else, so other plugin errors
			// are folded into "invalid".
			return rc == CORV_ERR_NOMEM ? rc : CORV_ERR_INVAL;
		}
		return CORV_ERR_SUCCESS;
	}
	if(!strncmp(name, "plugin_opt_", 11)) {
		// Option lines are not on the list in reloadable(), so a reload does bring them here. The
		// plugin records belong to the running configuration and must not be changed by a second
		// reading.
		if(pc.reloading) {
			return CORV_ERR_SUCCESS;
		}
		// 11 is the length of "plugin_opt_", so name[11] is the first character of the option's
		// own name: "plugin_opt_db" passes on "db".
		if(name[11] == '\0') {
			err_line(pc, name, "Missing option name");
			return CORV_ERR_INVAL;
		}
		int rc = plugin__config_add_option(&name[11], value);
		if(rc) {
			err_line(pc, name, rc == CORV_ERR_NOMEM ? "Out of memory" : "No plugin defined before this option");
			return rc == CORV_ERR_NOMEM ? rc : CORV_ERR_INVAL;
		}
		return CORV_ERR_SUCCESS;
	}
	if(!strcmp(name, "plugin_deny_wildcard_identities")) {
		if(pc.reloading) {
			return CORV_ERR_SUCCESS;
		}
		bool b;
		if(!config__parse_bool(value, &b)) {
			err_value(pc, name, value);
			return CORV_ERR_INVAL;
		}
		// Applies to the plugin added last, so the line has to follow its "plugin" line.
		struct corvelane_plugin_identifier *last = plugin__config_last();
		if(!last) {
			err_line(pc, name, "No plugin defined before this option");
			return CORV_ERR_INVAL;
		}
		last->deny_wildcard_identities = b;
		return CORV_ERR_SUCCESS;
	}
	*handled = false;
	return CORV_ERR_SUCCESS;
}

// Listener settings that the table cannot express: words mapped to enum values, a list that grows,
// and a name that also exists globally. l must not be null; *handled works as in parse_security.
int parse_listener_special(parse_ctx &pc, struct listener *l, const char *name, const char *value, bool *handled)
{
	*handled = true;
	if(!strcmp(name, "protocol")) {
		if(!strcmp(value, "mqtt")) {
			l->kind = corv_lk_mqtt;
		} else if(!strcmp(value, "websockets")) {
			l->kind = corv_lk_websockets;
		} else if(!strcmp(value, "httpapi")) {
			l->kind = corv_lk_http_api;
		} else {
			err_value(pc, name, value);
			return CORV_ERR_INVAL;
		}
		return CORV_ERR_SUCCESS;
	}
	if(!strcmp(name, "proxy_protocol")) {
		if(!strcmp(value, "none")) {
			l->proxy_protocol = corv_proxy_none;
		} else if(!strcmp(value, "v1")) {
			l->proxy_protocol = corv_proxy_v1;
		} else if(!strcmp(value, "v2")) {
			l->proxy_protocol = corv_proxy_v2;
		} else {
			err_value(pc, name, value);
			return CORV_ERR_INVAL;
		}
		return CORV_ERR_SUCCESS;
	}
	if(!strcmp(name, "http_origin")) {
		// Each http_origin line adds one entry, so the setting may be repeated; duplicates are
		// kept.
		char **grown =
			(char **)corvelane_realloc(l->http_origins, sizeof(char *) * (size_t)(l->http_origin_count + 1));
		if(!grown) {
			return CORV_ERR_NOMEM;
		}
		// The grown array is stored before the string is copied, because the old pointer is no
		// longer valid whether or not the copy succeeds.
		l->http_origins = grown;
		l->http_origins[l->http_origin_count] = corvelane_strdup(value);
		if(!l->http_origins[l->http_origin_count]) {
			return CORV_ERR_NOMEM;
		}
		// Raised last: a failed copy leaves a null slot beyond the count, which listener_free does
		// not visit.
		l->http_origin_count++;
		return CORV_ERR_SUCCESS;
	}
	// Must be caught here, before parse_line searches the global table, which has a setting of the
	// same name. Otherwise a block's directory would replace the global one.
	if(!strcmp(name, "http_dir")) {
		return config__set_string(&l->http_dir, value);
	}
	*handled = false;
	return CORV_ERR_SUCCESS;
}

/* Settings whose new value a reload (SIGHUP) takes over. */
bool reloadable(const char *name)
{
	static const char *const fixed[] = {
		"listener", "run_as_user", "pid_file", "persistence", "persistence_location", "persistence_file",
		"listener_scoped_security", "daemon", "plugin", "sys_interval_seconds", "max_keepalive",
	};
	for(const char *f : fixed) {
		if(!strcmp(f, name)) {
			return false;
		}
	}
	return true;
}

int parse_line(parse_ctx &pc, const char *name, const char *value);

int read_include_dir(parse_ctx &pc, const char *dir)
{
	if(pc.level >= max_include_depth) {
		err_line(pc, "include_dir", "Too many nested include directories");
		return CORV_ERR_INVAL;
	}
	char **files = nullptr;
	int count = 0;
	if(config__get_dir_files(dir, &files, &count)) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Unable to read include_dir for setting 'include_dir' in %s line %d.",
					pc.file, pc.line);
		return CORV_ERR_INVAL;
	}
	int rc = CORV_ERR_SUCCESS;
	for(int i = 0; i < count; i++) {
		// After a failure the loop keeps going without reading, so that the remaining file names
		// are still freed. The first error is the one returned.
		if(rc == CORV_ERR_SUCCESS) {
			// Each file gets its own parse_ctx, but all write into the same configuration: for a
			// plain setting the file read last wins.
			rc = config__read_file(pc.config, files[i], pc.level + 1);
		}
		corvelane_free(files[i]);
	}
	corvelane_free(files);
	return rc;
}

// Finds the owner of one setting by trying the groups in turn: names handled here, access, plugin,
// listener table, special listener settings, global table, and finally bridge settings. The order
// decides who gets a name that two groups share.
int parse_line(parse_ctx &pc, const char *name, const char *value)
{
	struct broker_config *config = pc.config;
	bool handled = false;
	int rc;

	// Holds for every setting, so a string cannot be set to empty in the file; leaving the line
	// out is the way to keep the default.
	if(value[0] == '\0') {
		err_line(pc, name, "Missing value");
		return CORV_ERR_INVAL;
	}
	if(!strcmp(name, "listener")) {
		if(pc.reloading) {
			pc.listener_index = -1; /* listener settings of a reload are skipped */
			pc.in_skipped_listener = true;
			return CORV_ERR_SUCCESS;
		}
		g_scope_fixed = true;
		return add_listener(pc, value);
	}
	if(!strcmp(name, "include_dir")) {
		// Only the main file may include others, which also rules out a directory that includes
		// itself.
		if(pc.level > 0) {
			err_line(pc, name, "include_dir is not allowed in an included file");
			return CORV_ERR_INVAL;
		}
		return read_include_dir(pc, value);
	}
	if(!strcmp(name, "listener_scoped_security")) {
		bool b;
		if(!config__parse_bool(value, &b)) {
			err_value(pc, name, value);
			return CORV_ERR_INVAL;
		}
		// Repeating the current value is allowed at any point; only a real change is refused. Once
		// a listener exists, "true" after "false" would split access settings between the global
		// set and the listener's.
		if(g_scope_fixed && b != config->listener_scoped_security && !pc.reloading) {
			err_line(pc, name, "Must come before any listener, plugin or security setting");
			return CORV_ERR_INVAL;
		}
		if(!pc.reloading) {
			config->listener_scoped_security = b;
		}
		return CORV_ERR_SUCCESS;
	}
	if(!strcmp(name, "pid_file")) {
		return config__set_string(&config->pid_file_path, value);
	}
	if(!strcmp(name, "daemon")) {
		bool b;
		if(!config__parse_bool(value, &b)) {
			err_value(pc, name, value);
			return CORV_ERR_INVAL;
		}
		// Combined with the earlier value because -d is applied before the file is read: "daemon
		// false" does not cancel -d, and one "true" is enough.
		config->run_as_daemon = config->run_as_daemon || b;
		return CORV_ERR_SUCCESS;
	}
	if(!strcmp(name, "log_dest")) {
		return parse_log_dest(pc, value);
	}
	if(!strcmp(name, "log_type")) {
		return parse_log_type(pc, value);
	}
	// The prefix of a running listener is not replaced by a reload, so a block's line is dropped
	// instead of being stored.
	if(pc.in_skipped_listener && !strcmp(name, "auto_id_prefix")) {
		return CORV_ERR_SUCCESS;
	}
	rc = parse_security(pc, name, value, &handled);
	if(handled) {
		return rc;
	}
	rc = parse_plugin(pc, name, value, &handled);
	if(handled) {
		return rc;
	}

	if(const setting *ls = find(listener_settings, sizeof(listener_settings) / sizeof(listener_settings[0]), name)) {
		// Sockets, TLS and limits of running listeners stay as they are, so the line is ignored on
		// a reload, its value unchecked.
		if(pc.reloading) {
			return CORV_ERR_SUCCESS;
		}
		struct listener *l = current_listener(pc);
		if(!l) {
			err_line(pc, name, "Listener setting outside a listener block");
			return CORV_ERR_INVAL;
		}
		// max_qos is written here as a uint8_t. Its table row says u16, and apply() would write
		// two bytes and spill into the neighbouring field, so the row serves only to recognise the
		// name.
		if(ls->offset == offsetof(struct listener, max_qos)) {
			long long v;
			if(!config__parse_int(value, 0, 2, &v)) {
				err_value(pc, name, value);
				return CORV_ERR_INVAL;
			}
			l->max_qos = (uint8_t)v;
			return CORV_ERR_SUCCESS;
		}
		rc = apply(*ls, l, value);
		// apply() does not log, because it knows neither file nor line. Lack of memory is reported
		// further up, in config__read_file.
		if(rc == CORV_ERR_INVAL) {
			err_value(pc, name, value);
		}
		return rc;
	}
	// At global level these names are not tried, so http_dir falls through to the global table.
	if(struct listener *l = current_listener(pc)) {
		rc = parse_listener_special(pc, l, name, value, &handled);
		if(handled) {
			return rc;
		}
	} else if(pc.reloading && (!strcmp(name, "protocol") || !strcmp(name, "proxy_protocol") ||
								 !strcmp(name, "http_origin"))) {
		return CORV_ERR_SUCCESS;
	}

	if(const setting *gs = find(global_settings, sizeof(global_settings) / sizeof(global_settings[0]), name)) {
		/* http_dir inside a listener block was handled above as the listener's. */
		rc = apply(*gs, config, value);
		if(rc == CORV_ERR_INVAL) {
			err_value(pc, name, value);
		}
		return rc;
	}

	// Asked last, once no other group knows the name. NOT_FOUND means that the bridge parser does
	// not know it either, which makes it an unknown setting; any other failure becomes "invalid".
	rc = config__bridge_setting(config, name, value, pc.file, pc.line);
	if(rc != CORV_ERR_NOT_FOUND) {
		return rc == CORV_ERR_SUCCESS ? rc : CORV_ERR_INVAL;
	}

	log__printf(nullptr, CORV_LOG_ERR, "Error: Unknown setting '%s' in %s line %d.", name, pc.file, pc.line);
	return CORV_ERR_INVAL;
}

void print_usage(void)
{
	printf("corvelane version %s\n\n", CORV_BROKER_VERSION);
	printf("corvelane is an MQTT broker.\n\n");
	printf("Usage: corvelane [-c config_file] [-d] [-h] [-p port] [-t] [-v]\n\n");
	printf(" -c : read the configuration from a file. Without it the defaults are used\n");
	printf("      and the broker listens on the loopback addresses only.\n");
	printf(" -d : run in the background as a daemon.\n");
	printf(" -h : display this help.\n");
	printf(" -p : port to listen on (repeatable).\n");
	printf(" -t : test the configuration file and exit.\n");
	printf(" -v : verbose: log every message type to standard error.\n");
}

/* The finishing rules after the whole configuration is read. */
/* Settings that parse but could never work together: refused at start-up rather than leaving a broker
 * that turns every client away without saying why. */
int check_workable(const struct broker_config *config)
{
	// Stops at the first listener that cannot work, so one start reports one problem even when
	// there are several.
	for(int i = 0; i < config->listener_count; i++) {
		const struct listener *l = &config->listeners[i];
		// With both settings on, the common-name one is picked. This affects only which name the
		// message shows, as the checks are the same for both.
		const char *identity = l->identity_from_certificate_cn ? "identity_from_certificate_cn"
				: (l->identity_from_certificate_subject ? "identity_from_certificate_subject" : nullptr);
		if(identity && !l->require_client_certificate) {
			log__printf(nullptr, CORV_LOG_ERR,
					"Error: %s on the listener on port %d needs require_client_certificate true: without a "
					"client certificate no client could ever be identified.", identity, l->port);
			return CORV_ERR_INVAL;
		}
		/* Only a TLS handshake (or a PROXY v2 header from a TLS-terminating proxy) carries a client
		 * certificate; on a plain connection these settings would let everyone in, or no one. */
		bool tls = l->certfile || l->keyfile || l->psk_hint;
		// Taking the identity from a certificate needs TLS on this listener itself; unlike the
		// check below, a PROXY v2 header is not accepted in its place.
		if(identity && !tls) {
			log__printf(nullptr, CORV_LOG_ERR,
					"Error: %s and require_client_certificate on the listener on port %d need a TLS listener "
					"(certfile and keyfile): a plain connection carries no certificate to identify a client by.",
					identity, l->port);
			return CORV_ERR_INVAL;
		}
		// Here PROXY v2 is an alternative to local TLS; v1 is not, since its header has no room
		// for certificate information.
		if(l->require_client_certificate && !tls && l->proxy_protocol != corv_proxy_v2) {
			log__printf(nullptr, CORV_LOG_ERR,
					"Error: require_client_certificate on the listener on port %d needs a TLS listener or proxy_protocol 2: "
					"a plain connection carries no certificate to check.", l->port);
			return CORV_ERR_INVAL;
		}
	}
	if(config->log_timestamp_format) {
		/* The stamp is expanded into a fixed buffer; one that never fits would be dropped from every line. */
		char stamp[CORV_LOG_STAMP_MAX];
		time_t now = time(nullptr);
		struct tm tm_now;
		localtime_r(&now, &tm_now);
		// strftime returns 0 both when the result does not fit and when it is empty. An empty
		// format is let through first, so that it is not reported as too long.
		if(config->log_timestamp_format[0] && strftime(stamp, sizeof(stamp), config->log_timestamp_format, &tm_now) == 0) {
			log__printf(nullptr, CORV_LOG_ERR, "Error: log_timestamp_format gives a time stamp longer than %d characters.",
					CORV_LOG_STAMP_MAX - 1);
			return CORV_ERR_INVAL;
		}
	}
	return CORV_ERR_SUCCESS;
}

// Fills in what depends on the complete configuration, then checks it. The -p listeners must be
// added first, as the later loop gives every listener its prefix and access values.
int config__finish(struct broker_config *config)
{
	if(config->listener_count == 0) {
		// In this case the -p ports stay in command_line_ports and no listener is made for them
		// here.
		config->local_only_mode = true;
	} else {
		/* -p ports with a configured file: extra default listeners. */
		for(int i = 0; i < config->command_line_port_count; i++) {
			if(add_port_listener(config, config->command_line_ports[i])) {
				return CORV_ERR_NOMEM;
			}
		}
	}
	// Filled in only now, because a null prefix is the sign that the file gave none. The length 5
	// is that of "auto-" and has to change together with the text.
	if(!config->global_security_options.auto_id_prefix) {
		if(config__set_string(&config->global_security_options.auto_id_prefix, "auto-")) {
			return CORV_ERR_NOMEM;
		}
		config->global_security_options.auto_id_prefix_len = 5;
	}
	for(int i = 0; i < config->listener_count; i++) {
		struct security_settings *set = config->listeners[i].security_options;
		if(set && !set->auto_id_prefix) {
			// Each listener receives its own copy, since each set frees its strings separately;
			// sharing one pointer would free it twice.
			if(config__set_string(&set->auto_id_prefix, config->global_security_options.auto_id_prefix)) {
				return CORV_ERR_NOMEM;
			}
			set->auto_id_prefix_len = config->global_security_options.auto_id_prefix_len;
		}
		if(set && !config->listener_scoped_security) {
			/* Unscoped: the global set decides, listeners mirror it for readers of their own set. */
			set->allow_anonymous = config->global_security_options.allow_anonymous;
			set->allow_zero_length_clientid = config->global_security_options.allow_zero_length_clientid;
		}
	}
	if(config__bridge_finish(config)) {
		return CORV_ERR_INVAL;
	}
	if(config->log_dest_set && (config->log_dest & CORV_LOG_DEST_FILE) && !config->log_file) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: log_dest file needs a file name.");
		return CORV_ERR_INVAL;
	}
	return check_workable(config);
}

} // namespace

// Brings a listener to its defaults and frees the values it replaces, so the struct must be zeroed
// or already valid. Port, host, socket path and TLS files are not touched.
void listener__set_defaults(struct listener *listener)
{
	listener->refuse_v3 = false;
	listener->refuse_v4 = false;
	listener->refuse_v5 = false;
	listener->max_connections = -1;
	listener->max_qos = 2;
	listener->max_topic_alias = 10;
	listener->max_topic_alias_broker = 10;
	listener->kind = corv_lk_mqtt;
	corvelane_free(listener->mount_point);
	listener->mount_point = nullptr;
	// An existing set is reset in place instead of being replaced, so pointers that plugins hold
	// to it stay valid, and its pid_count is kept.
	if(listener->security_options) {
		struct security_settings *set = listener->security_options;
		corvelane_free(set->password_file);
		set->password_file = nullptr;
		corvelane_free(set->acl_file);
		set->acl_file = nullptr;
		corvelane_free(set->psk_file);
		set->psk_file = nullptr;
		// -1 stands for "no allow_anonymous line seen"; parse_security stores 0 or 1.
		set->allow_anonymous = -1;
		set->allow_zero_length_clientid = true;
		corvelane_free(set->auto_id_prefix);
		set->auto_id_prefix = nullptr;
		set->auto_id_prefix_len = 0;
	}
	listener->use_username_as_clientid = false;
	listener->identity_from_certificate_cn = false;
	listener->identity_from_certificate_subject = false;
	listener->identity_from_proxy = false;
	for(int i = 0; i < listener->http_origin_count; i++) {
		corvelane_free(listener->http_origins[i]);
	}
	corvelane_free(listener->http_origins);
	listener->http_origins = nullptr;
	// The count must drop together with the array, or listener_free would walk entries that are
	// gone.
	listener->http_origin_count = 0;
}

// Overwrites the struct without freeing anything: call it on fresh or cleaned-up memory, since
// strings of a configuration in use would leak. It also clears the file-wide g_scope_fixed, which
// config__reload has to save and restore around the call.
void config__init(struct broker_config *config)
{
	*config = {};
	config->run_as_user = corvelane_strdup("corvelane");
	config->log_connection_messages = true;
	config->max_client_connections = -1;
	config->retain_available = true;
	config->sys_interval_seconds = 10;
	/* Every field a CONNECT can carry at its largest (65,535 bytes each) is well under 1 MiB; the
	 * protocol maximum would let an unauthenticated peer make the broker hold 256 MiB. */
	config->connect_packet_limit = 1048576;
	config->ack_packet_limit = max_packet_bytes;
	config->subscribe_packet_limit = max_packet_bytes;
	config->auth_packet_limit = max_packet_bytes;
	config->queued_message_limit = 1000;
	config->duplicate_delivery = true;
	config->broker_receive_maximum = 20;
	config->ws_header_buffer_size = 4096;
	config->persistence_file = corvelane_strdup("corvelane.db");
	config->autosave_interval = 1800;
	// These two logging defaults last only until the first log_dest or log_type line, which
	// replaces them.
	config->log_dest = CORV_LOG_DEST_STDERR;
	config->log_type = CORV_LOG_ERR | CORV_LOG_WARNING | CORV_LOG_NOTICE | CORV_LOG_INFO;
	config->log_timestamp = true;
	config->log_facility = -1;
	config->global_security_options.allow_anonymous = -1;
	config->global_security_options.allow_zero_length_clientid = true;
	g_scope_fixed = false;
}

// Reads one file line by line until the end or the first error, and calls itself through
// include_dir. Settings stored before an error stay in config, so after a failure the caller has
// to discard it or give up.
int config__read_file(struct broker_config *config, const char *path, int level)
{
	FILE *fp = fopen(path, "rt");
	if(!fp) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Unable to open config file %s: %s.", path, strerror(errno));
		return CORV_ERR_INVAL;
	}
	/* Every file starts at global level; an included file does not continue a listener block. */
	parse_ctx pc{config, path, 0, level, -1, g_reloading, false};

	int rc = CORV_ERR_SUCCESS;
	char *buf = nullptr;
	size_t cap = 0;
	ssize_t len;
	// rc is tested first, so no further line is read after an error. getline reuses and enlarges
	// buf, which makes the string_view below valid only until the next round.
	while(rc == CORV_ERR_SUCCESS && (len = getline(&buf, &cap, fp)) != -1) {
		pc.line++;
		// The parsers work on C strings, which end at the first NUL; without this check the rest
		// of such a line would silently vanish.
		if(memchr(buf, '\0', (size_t)len)) {
			log__printf(nullptr, CORV_LOG_ERR, "Error: Invalid character in %s line %d.", path, pc.line);
			rc = CORV_ERR_INVAL;
			break;
		}
		std::string_view line(buf, (size_t)len);
		// Removing '\r' makes files with Windows line ends work. It also means that a value cannot
		// end in a blank.
		while(!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
			line.remove_suffix(1);
		}
		size_t start = line.find_first_not_of(" \t");
		// '#' opens a comment only as the first non-blank character; later in a line it is part of
		// the value.
		if(start == std::string_view::npos || line[start] == '#') {
			continue;
		}
		line.remove_prefix(start);
		// For "  max_keepalive   60" the name is "max_keepalive" and the value "60". Blanks inside
		// a value are kept, and a name alone gives an empty value, which parse_line refuses.
		size_t name_end = line.find_first_of(" \t");
		std::string name(line.substr(0, name_end));
		std::string value;
		if(name_end != std::string_view::npos) {
			size_t vstart = line.find_first_not_of(" \t", name_end);
			if(vstart != std::string_view::npos) {
				value = std::string(line.substr(vstart));
			}
		}
		if(pc.reloading && !reloadable(name.c_str())) {
			if(!strcmp(name.c_str(), "listener")) {
				/* The block's reloadable settings go to a stand-in listener with the block's address;
				 * config__reload hands them to the running listener of that address. */
				pc.in_skipped_listener = true;
				// Adds to the temporary configuration of the reload, not to the running one, and
				// opens no socket. Its own parse errors are already logged, so only lack of memory
				// is reported below.
				rc = add_listener(pc, value.c_str());
				if(rc == CORV_ERR_NOMEM) {
					log__printf(nullptr, CORV_LOG_ERR, "Error: Out of memory in %s line %d.", path, pc.line);
				}
				if(rc) {
					break;
				}
			}
			continue;
		}
		rc = parse_line(pc, name.c_str(), value.c_str());
		if(rc == CORV_ERR_NOMEM) {
			log__printf(nullptr, CORV_LOG_ERR, "Error: Out of memory in %s line %d.", path, pc.line);
		}
	}
	// getline allocates with the C library's malloc, so the buffer goes back through free and not
	// corvelane_free.
	free(buf);
	fclose(fp);
	// Lack of memory was logged above and is returned as "invalid" too, so callers of this
	// function see just one kind of failure.
	return rc ? CORV_ERR_INVAL : CORV_ERR_SUCCESS;
}

// Evaluates the options, reads the file if there is one, then runs config__finish. config must
// have been through config__init, because the port list is grown from its current pointer.
int config__parse_args(struct broker_config *config, int argc, char *argv[])
{
	const char *config_path = nullptr;

	for(int i = 1; i < argc; i++) {
		const char *arg = argv[i];
		if(!strcmp(arg, "-c") || !strcmp(arg, "--config-file")) {
			if(i + 1 >= argc) {
				log__printf(nullptr, CORV_LOG_ERR, "Error: -c argument given, but no config file specified.");
				return CORV_ERR_INVAL;
			}
			// Only remembered here and read after the loop, so -c may stand anywhere among the
			// options; when it is repeated, the last one counts.
			config_path = argv[++i];
		} else if(!strcmp(arg, "-d") || !strcmp(arg, "--daemon")) {
			config->run_as_daemon = true;
		} else if(!strcmp(arg, "-h") || !strcmp(arg, "--help")) {
			print_usage();
			// Help ends the evaluation: no file is read and config__finish is not run, so config
			// is not ready for use after this result.
			return 13;
		} else if(!strcmp(arg, "-p") || !strcmp(arg, "--port")) {
			long long port;
			if(i + 1 >= argc) {
				log__printf(nullptr, CORV_LOG_ERR, "Error: -p argument given, but no port specified.");
				return CORV_ERR_INVAL;
			}
			// Port 0 is refused, unlike in a "listener" line, because it would call for a socket
			// path that -p cannot give.
			if(!config__parse_int(argv[i + 1], 1, 65535, &port)) {
				log__printf(nullptr, CORV_LOG_ERR, "Error: Invalid port '%s' given on the command line.", argv[i + 1]);
				return CORV_ERR_INVAL;
			}
			// Steps over the port number, which would otherwise be read as an unknown option.
			i++;
			uint16_t *grown = (uint16_t *)corvelane_realloc(
				config->command_line_ports, sizeof(uint16_t) * (size_t)(config->command_line_port_count + 1));
			if(!grown) {
				return CORV_ERR_NOMEM;
			}
			config->command_line_ports = grown;
			config->command_line_ports[config->command_line_port_count++] = (uint16_t)port;
		} else if(!strcmp(arg, "-t") || !strcmp(arg, "--test-config")) {
			config->test_configuration_only = true;
		} else if(!strcmp(arg, "-v") || !strcmp(arg, "--verbose")) {
			config->verbose = true;
		} else {
			log__printf(nullptr, CORV_LOG_ERR, "Error: Unknown option '%s'. Use -h for help.", arg);
			return CORV_ERR_INVAL;
		}
	}

	if(config_path) {
		// The resolved absolute path is kept, so a reload finds the file even after the working
		// directory has changed. If it cannot be resolved, the path is used as typed and opening
		// it reports the reason.
		char *real = realpath(config_path, nullptr);
		corvelane_free(db.config_file);
		db.config_file = corvelane_strdup(real ? real : config_path);
		// realpath allocated this with malloc, hence plain free.
		free(real);
		if(!db.config_file) {
			return CORV_ERR_NOMEM;
		}
		int rc = config__read_file(config, db.config_file, 0);
		if(rc) {
			return rc;
		}
	}
	// Also runs without a file, since the defaults and the -p ports need the same finishing.
	return config__finish(config);
}

// Reads the file into a temporary configuration and moves the reloadable parts over only if the
// whole file was accepted, so a broken file changes nothing in the running settings.
int config__reload(struct broker_config *config)
{
	// Started without -c: there is nothing to read again, and that counts as success.
	if(!db.config_file) {
		return CORV_ERR_SUCCESS;
	}
	struct broker_config fresh;
	bool scope_fixed = g_scope_fixed;
	config__init(&fresh);
	// The scope line is not taken over by a reload, yet it decides which set access lines are
	// stored in. The copy therefore has to start with the running value.
	fresh.listener_scoped_security = config->listener_scoped_security;
	g_reloading = true;
	int rc = config__read_file(&fresh, db.config_file, 0);
	g_reloading = false;
	// Restored before the result is examined, so that a failed reload leaves the flag as it was
	// too.
	g_scope_fixed = scope_fixed;
	if(rc) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Configuration reload failed; keeping the running configuration.");
		config__cleanup(&fresh);
		return rc;
	}

	/* Take over the reloadable settings; listeners, plugins and start-up settings stay. */
	auto take_string = [](char **dst, char **src) {
		// Moves ownership: src becomes null so that cleaning up the temporary copy does not free
		// the string again. A null source clears the target, so deleting a line from the file also
		// removes the running value.
		corvelane_free(*dst);
		*dst = *src;
		*src = nullptr;
	};
	take_string(&config->clientid_prefixes, &fresh.clientid_prefixes);
	take_string(&config->log_file, &fresh.log_file);
	take_string(&config->log_timestamp_format, &fresh.log_timestamp_format);
	take_string(&config->http_dir, &fresh.http_dir);
	// Plain values are copied whether or not the file names them. A setting whose line was deleted
	// therefore returns to its config__init default, not to its last value.
	config->log_connection_messages = fresh.log_connection_messages;
	config->max_client_connections = fresh.max_client_connections;
	config->max_message_payload = fresh.max_message_payload;
	config->retain_available = fresh.retain_available;
	config->persistent_client_expiration = fresh.persistent_client_expiration;
	config->packet_size_limit = fresh.packet_size_limit;
	config->connect_packet_limit = fresh.connect_packet_limit;
	config->ack_packet_limit = fresh.ack_packet_limit;
	config->subscribe_packet_limit = fresh.subscribe_packet_limit;
	config->auth_packet_limit = fresh.auth_packet_limit;
	config->queued_message_limit = fresh.queued_message_limit;
	config->queued_byte_limit = fresh.queued_byte_limit;
	config->inflight_byte_limit = fresh.inflight_byte_limit;
	config->qos0_queueing = fresh.qos0_queueing;
	config->duplicate_delivery = fresh.duplicate_delivery;
	config->qos_upgrade = fresh.qos_upgrade;
	config->broker_receive_maximum = fresh.broker_receive_maximum;
	config->retained_sweep_period = fresh.retained_sweep_period;
	config->retained_publisher_recheck = fresh.retained_publisher_recheck;
	config->broker_control_enabled = fresh.broker_control_enabled;
	config->persist_qos0 = fresh.persist_qos0;
	config->autosave_interval = fresh.autosave_interval;
	config->autosave_on_changes = fresh.autosave_on_changes;
	config->log_dest = fresh.log_dest;
	config->log_type = fresh.log_type;
	config->log_dest_set = fresh.log_dest_set;
	config->log_type_set = fresh.log_type_set;
	config->log_timestamp = fresh.log_timestamp;
	config->log_facility = fresh.log_facility;
	struct security_settings *g = &config->global_security_options;
	struct security_settings *f = &fresh.global_security_options;
	g->allow_anonymous = f->allow_anonymous;
	g->allow_zero_length_clientid = f->allow_zero_length_clientid;
	take_string(&g->password_file, &f->password_file);
	take_string(&g->acl_file, &f->acl_file);
	take_string(&g->psk_file, &f->psk_file);
	// config__finish is not run on the copy, so a null prefix here only means that the file has no
	// such line. The running prefix, possibly the built-in one, must then stay.
	if(f->auto_id_prefix) {
		take_string(&g->auto_id_prefix, &f->auto_id_prefix);
		g->auto_id_prefix_len = f->auto_id_prefix_len;
	}
	if(config->listener_scoped_security) {
		/* A block belongs to the running listener of the same address (port and bind address, or
		 * socket path): listeners are not created again by a reload, but their security settings
		 * are reloaded like the global ones. A listener whose block is gone refuses everyone. */
		auto same_address = [](const struct listener *a, const struct listener *b) {
			// Two missing strings count as equal, one missing and one present do not: a listener
			// without a bind address matches only a block without one.
			auto eq = [](const char *x, const char *y) { return (!x && !y) || (x && y && !strcmp(x, y)); };
			// With port 0 on either side the ports must agree and the socket paths are compared;
			// the bind address plays no part.
			if(a->port == 0 || b->port == 0) {
				return a->port == b->port && eq(a->unix_socket_path, b->unix_socket_path);
			}
			return a->port == b->port && eq(a->host, b->host);
		};
		auto address = [](const struct listener *l) {
			if(l->port == 0) {
				return std::string(l->unix_socket_path ? l->unix_socket_path : "");
			}
			// Text for messages only: port 1883 without a bind address reads "*:1883".
			return std::string(l->host ? l->host : "*") + ":" + std::to_string(l->port);
		};
		// Marks the new blocks already taken, so each serves one running listener. Two blocks with
		// the same address are paired in file order, and whatever stays unmarked is reported as
		// new at the end.
		std::vector<bool> used((size_t)fresh.listener_count, false);
		for(int i = 0; i < config->listener_count; i++) {
			struct listener *l = &config->listeners[i];
			struct security_settings *ls = l->security_options;
			// Listeners added for -p ports never had a block, so the missing one must not be
			// treated as removed; they keep their settings.
			if(!l->config_block || !ls) {
				continue;
			}
			int match = -1;
			for(int j = 0; j < fresh.listener_count; j++) {
				if(!used[(size_t)j] && fresh.listeners[j].security_options && same_address(l, &fresh.listeners[j])) {
					match = j;
					break;
				}
			}
			if(match < 0) {
				// Logged only when the block first goes missing, not again on every following
				// reload.
				if(!l->security_unmatched) {
					log__printf(nullptr, CORV_LOG_ERR,
						"Error: Listener %s has no block in the reloaded configuration; it refuses all clients until its block is restored.",
						address(l).c_str());
				}
				l->security_unmatched = true;
				continue;
			}
			used[(size_t)match] = true;
			// A block that has come back lifts the refusal and supplies fresh settings in the same
			// reload.
			l->security_unmatched = false;
			struct security_settings *fs = fresh.listeners[match].security_options;
			// The contents are replaced but the set itself stays where it is, because plugins hold
			// its address. The client id prefix is not part of the exchange.
			ls->allow_anonymous = fs->allow_anonymous;
			ls->allow_zero_length_clientid = fs->allow_zero_length_clientid;
			take_string(&ls->password_file, &fs->password_file);
			take_string(&ls->acl_file, &fs->acl_file);
			take_string(&ls->psk_file, &fs->psk_file);
		}
		for(int j = 0; j < fresh.listener_count; j++) {
			if(!used[(size_t)j]) {
				const struct listener *n = &fresh.listeners[j];
				log__printf(nullptr, CORV_LOG_WARNING,
					"Warning: Listener %s is new in the reloaded configuration; a new listener needs a restart.",
					address(n).c_str());
			}
		}
	} else {
		// Repeats the mirroring from config__finish for the two values just reloaded; otherwise
		// the listeners' sets would still show the old ones.
		for(int i = 0; i < config->listener_count; i++) {
			if(config->listeners[i].security_options) {
				config->listeners[i].security_options->allow_anonymous = g->allow_anonymous;
				config->listeners[i].security_options->allow_zero_length_clientid = g->allow_zero_length_clientid;
			}
		}
	}
	config__cleanup(&fresh);
	return CORV_ERR_SUCCESS;
}

// Links a plugin with a security set in both directions: the plugin lists the set, and the set
// counts its plugins. The set is borrowed, not owned. Duplicates are not filtered, so a second
// call for the same pair adds and counts it again.
int config__plugin_add_secopt(struct corvelane_plugin_identifier *plugin, struct security_settings *set)
{
	if(!plugin || !set) {
		return CORV_ERR_INVAL;
	}
	// Growing the list comes first, so a failure leaves both the plugin and the set's count
	// unchanged.
	struct security_settings **grown = (struct security_settings **)corvelane_realloc(
		plugin->security_options, sizeof(struct security_settings *) * (size_t)(plugin->security_option_count + 1));
	if(!grown) {
		return CORV_ERR_NOMEM;
	}
	plugin->security_options = grown;
	plugin->security_options[plugin->security_option_count++] = set;
	set->pid_count++;
	return CORV_ERR_SUCCESS;
}

// Frees all that a configuration owns and leaves it zeroed, but not the struct itself, which is on
// the stack in config__reload. Null is accepted. It serves the running configuration and temporary
// copies, and db.config tells the two apart.
void config__cleanup(struct broker_config *config)
{
	if(!config) {
		return;
	}
	if(config == db.config) {
		/* The plugin records belong to the running configuration only (not to a reload copy). */
		plugin__config_free_all();
	}
	// Each listener's contents must be released before the array that holds them.
	for(int i = 0; i < config->listener_count; i++) {
		listener_free(&config->listeners[i]);
	}
	corvelane_free(config->listeners);
	corvelane_free(config->command_line_ports);
	corvelane_free(config->clientid_prefixes);
	corvelane_free(config->persistence_location);
	corvelane_free(config->persistence_file);
	corvelane_free(config->pid_file_path);
	corvelane_free(config->run_as_user);
	corvelane_free(config->http_dir);
	corvelane_free(config->log_file);
	corvelane_free(config->log_timestamp_format);
	security_settings_free_strings(&config->global_security_options);
	config__bridge_free(config); /* bridges that never started (a reload copy, a failed start) */
	// The path is global state that later reloads need, so cleaning up a temporary copy must leave
	// it alone.
	if(config == db.config) {
		corvelane_free(db.config_file);
		db.config_file = nullptr;
	}
	*config = {};
}
