/* The option parser of the command-line clients: one table of options shared by the command line
 * and the option-file lines, each entry naming the programs that accept it. */
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client_shared.h"
#include "client_url.h"

namespace {

// Each mask is one bit placed at the program's CLIENT_* number, so that client_config_line_proc
// can test membership with 1U << kind. The numbers must therefore stay distinct and below 32.
constexpr unsigned K_PUB = 1U << CLIENT_PUB;
constexpr unsigned K_SUB = 1U << CLIENT_SUB;
constexpr unsigned K_RR = 1U << CLIENT_RR;
constexpr unsigned K_ALL = K_PUB | K_SUB | K_RR;

/* Handler of one option; `value` is NULL for flags. 0 or CLIENT_CFG_* result. */
using opt_fn = int (*)(corv_config *cfg, int kind, const char *value);

// One row of the options table. A non-NULL missing is what makes client_config_line_proc consume
// the next argument, so a handler that reads its value must have it set; otherwise the handler
// would receive NULL and pass it on to functions such as strcmp or strlen.
struct option_def {
	const char *name;
	const char *long_name; /* may be NULL */
	unsigned kinds;
	/* What a missing value lacks ("host" gives "... but no host specified."); NULL for flags. */
	const char *missing;
	// Gets the kind as well, because -t and -L act according to the program that is running. Any
	// non-zero return ends the parse at once.
	opt_fn fn;
	/* Full missing-value message where it differs from the pattern. */
	const char *missing_msg = nullptr;
};

/* Replaces an owned string field. */
int set_str(corv_config *cfg, char **field, const char *value)
{
	// The copy is made before the old string is released, so when memory runs out the field still
	// holds its former value and cleanup stays valid.
	char *copy = corvelane_strdup(value);
	if(!copy) {
		err_printf(cfg, "Error: Out of memory.\n");
		return CLIENT_CFG_ERROR;
	}
	corvelane_free(*field);
	*field = copy;
	return CLIENT_CFG_OK;
}

/* Whole-argument decimal integer. */
bool parse_int(const char *text, long long *out)
{
	// Empty text must be refused here: strtoll would return 0 for it with the end pointer on the
	// terminator, which looks like a good number.
	if(!text || !*text) return false;
	char *end = nullptr;
	// strtoll reports overflow only through errno and does not clear it on success, so a stale
	// value would reject good input.
	errno = 0;
	long long v = strtoll(text, &end, 10);
	// Text left after the number is refused, so "10s" and "5 " fail, while leading blanks, which
	// strtoll skips, pass. The output is left untouched on failure.
	if(errno || *end) return false;
	*out = v;
	return true;
}

// Floating-point counterpart of parse_int, with the same whole-argument rule. Infinity gets
// through, so callers must check an upper bound.
bool parse_double(const char *text, double *out)
{
	if(!text || !*text) return false;
	char *end = nullptr;
	errno = 0;
	double v = strtod(text, &end);
	// NaN has to be stopped here, because it compares false with everything and would slip through
	// range tests written as "d < low or d > high".
	if(errno || *end || std::isnan(v)) return false;
	*out = v;
	return true;
}

// Claims the single message source. The mode starts as MSGMODE_NONE, so a second -m, -f, -l, -n or
// -s fails, even when it repeats the first one or when the first came from the options file.
int message_source(corv_config *cfg, int mode)
{
	if(cfg->pub_mode != MSGMODE_NONE) {
		err_printf(cfg, "Error: Only one type of message can be sent at once.\n\n");
		return CLIENT_CFG_ERROR;
	}
	cfg->pub_mode = mode;
	return CLIENT_CFG_OK;
}

// Validates a topic filter and appends a copy to a growing array, shared by -T and -U. The argname
// and what parameters only shape the error messages.
int append_filter(corv_config *cfg, char ***list, int *count, const char *value, const char *argname,
				  const char *what)
{
	// The length scan stops at 65537, which keeps the cast to int in range while still showing
	// that a string is longer than the 65535 bytes an MQTT string can hold.
	if(corvelane_validate_utf8(value, (int)strnlen(value, 65537))) {
		err_printf(cfg, "Error: Malformed UTF-8 in %s argument.\n\n", argname);
		return CLIENT_CFG_ERROR;
	}
	if(corvelane_sub_topic_check(value)) {
		err_printf(cfg, "Error: Invalid %s topic '%s', are all '+' and '#' wildcards correct?\n", what, value);
		return CLIENT_CFG_ERROR;
	}
	// The array grows by one slot per call. The result goes to a separate variable because a
	// failed realloc leaves the old block alive, and *list must keep pointing to it for cleanup.
	char **grown = static_cast<char **>(corvelane_realloc(*list, sizeof(char *) * (size_t)(*count + 1)));
	if(!grown) {
		err_printf(cfg, "Error: Out of memory.\n");
		return CLIENT_CFG_ERROR;
	}
	*list = grown;
	// The count is raised only after the copy has succeeded. A failure here leaves one spare slot
	// that free_list does not visit.
	grown[*count] = corvelane_strdup(value);
	if(!grown[*count]) {
		err_printf(cfg, "Error: Out of memory.\n");
		return CLIENT_CFG_ERROR;
	}
	(*count)++;
	return CLIENT_CFG_OK;
}

// Defines a handler that stores its value unchecked, apart from running out of memory. A repeated
// option replaces the earlier string, so the last one wins.
#define STR_OPT(fname, field)                                                                                \
	int fname(corv_config *cfg, int, const char *v) { return set_str(cfg, &cfg->field, v); }
// Defines a handler for an option without a value. The statement may be several assignments joined
// by semicolons, as in opt_latency, but a comma outside parentheses would split the macro
// argument.
#define FLAG_OPT(fname, stmt)                                                                                \
	int fname(corv_config *cfg, int, const char *)                                                           \
	{                                                                                                        \
		stmt;                                                                                                \
		return CLIENT_CFG_OK;                                                                                \
	}

STR_OPT(opt_bind, bind_address)
STR_OPT(opt_cafile, cafile)
STR_OPT(opt_capath, capath)
STR_OPT(opt_cert, certfile)
STR_OPT(opt_key, keyfile)
STR_OPT(opt_keyform, keyform)
STR_OPT(opt_ciphers, ciphers)
STR_OPT(opt_tls_version, tls_version)
STR_OPT(opt_tls_alpn, tls_alpn)
STR_OPT(opt_tls_engine, tls_engine)
STR_OPT(opt_tls_kpass, tls_engine_kpass_sha1)
STR_OPT(opt_tls_keylog, tls_keylog)
STR_OPT(opt_host, host)
STR_OPT(opt_password, password)
STR_OPT(opt_psk, psk)
STR_OPT(opt_psk_identity, psk_identity)
STR_OPT(opt_username, username)

FLAG_OPT(opt_clean, cfg->clean_session = false)
FLAG_OPT(opt_debug, cfg->debug = true)
FLAG_OPT(opt_exit_after_sub, cfg->exit_after_sub = true)
FLAG_OPT(opt_insecure, cfg->insecure = true)
FLAG_OPT(opt_latency, cfg->measure_latency = true; cfg->nodelay = true)
FLAG_OPT(opt_message_rate, cfg->message_rate = true)
FLAG_OPT(opt_nodelay, cfg->nodelay = true)
FLAG_OPT(opt_no_tls, cfg->no_tls = true)
FLAG_OPT(opt_no_eol, cfg->eol = false)
FLAG_OPT(opt_pretty, cfg->pretty = true)
FLAG_OPT(opt_quiet, cfg->quiet = true)
FLAG_OPT(opt_retain, cfg->retain = true)
FLAG_OPT(opt_no_retain, cfg->no_retain = true; cfg->sub_opts |= MQTT_SUB_OPT_SEND_RETAIN_NEVER)
FLAG_OPT(opt_remove_retained, cfg->remove_retained = true)
FLAG_OPT(opt_retain_as_published, cfg->sub_opts |= MQTT_SUB_OPT_RETAIN_AS_PUBLISHED)
FLAG_OPT(opt_retained_only, cfg->retained_only = true)
FLAG_OPT(opt_os_certs, cfg->tls_use_os_certs = true)
FLAG_OPT(opt_verbose, cfg->verbose = true)
FLAG_OPT(opt_watch, cfg->watch = true)
FLAG_OPT(opt_ws, cfg->transport = CORV_T_WEBSOCKETS)
FLAG_OPT(opt_will_retain, cfg->will_retain = true)

int opt_help(corv_config *, int, const char *) { return CLIENT_CFG_HELP; }
// Like opt_help, returns a non-zero result, which stops the parse: arguments after --version are
// not looked at, and an error before it is reported instead.
int opt_version(corv_config *, int, const char *) { return CLIENT_CFG_VERSION; }
// -l, -n and -s only record where the message comes from. They go through message_source so that
// they exclude each other as well as -m and -f.
int opt_l(corv_config *cfg, int, const char *) { return message_source(cfg, MSGMODE_STDIN_LINE); }
int opt_n(corv_config *cfg, int, const char *) { return message_source(cfg, MSGMODE_NULL); }
int opt_s(corv_config *cfg, int, const char *) { return message_source(cfg, MSGMODE_STDIN_FILE); }

int opt_count(corv_config *cfg, int, const char *v)
{
	long long n = 0;
	// The upper bound keeps the later cast to int from changing the value. Zero is refused as
	// input, although it is the starting value for programs other than CLIENT_RR.
	if(!parse_int(v, &n) || n < 1 || n > INT32_MAX) {
		err_printf(cfg, "Error: Invalid message count \"%s\".\n\n", v);
		return CLIENT_CFG_ERROR;
	}
	cfg->msg_count = (int)n;
	return CLIENT_CFG_OK;
}

int opt_response_topic(corv_config *cfg, int, const char *v)
{
	// Passes the pseudo-kind CLIENT_RESPONSE_TOPIC instead of the running program's kind, so that
	// the topic lands in response_topic and not in topic.
	return cfg_add_topic(cfg, CLIENT_RESPONSE_TOPIC, v, "-e");
}

int opt_file(corv_config *cfg, int, const char *v)
{
	// Claiming the source comes first, so a conflicting -f leaves the stored file name alone.
	if(message_source(cfg, MSGMODE_FILE)) return CLIENT_CFG_ERROR;
	return set_str(cfg, &cfg->file, v);
}

int opt_format(corv_config *cfg, int, const char *v)
{
	// The format is checked while parsing, so a bad one fails before it is stored.
	if(client_format_check(cfg, v)) return CLIENT_CFG_ERROR;
	return set_str(cfg, &cfg->format, v);
}

// Refuses an id once a prefix is set; opt_id_prefix does the reverse, so the pair is caught in
// either order and also when one half stands in the options file. Repeating -i alone simply
// replaces the id.
int opt_id(corv_config *cfg, int, const char *v)
{
	if(cfg->id_prefix) {
		err_printf(cfg, "Error: -i and -I argument cannot be used together.\n\n");
		return CLIENT_CFG_ERROR;
	}
	return set_str(cfg, &cfg->id, v);
}

int opt_id_prefix(corv_config *cfg, int, const char *v)
{
	if(cfg->id) {
		err_printf(cfg, "Error: -i and -I argument cannot be used together.\n\n");
		return CLIENT_CFG_ERROR;
	}
	return set_str(cfg, &cfg->id_prefix, v);
}

int opt_keepalive(corv_config *cfg, int, const char *v)
{
	long long n = 0;
	// A keepalive of 0, which in MQTT turns the mechanism off, is refused here too. 65535 is the
	// largest value the protocol's two-byte field can carry.
	if(!parse_int(v, &n) || n < 5 || n > 65535) {
		err_printf(cfg, "Error: Invalid keepalive given, it must be between 5 and 65535 inclusive.\n\n");
		return CLIENT_CFG_ERROR;
	}
	cfg->keepalive = (int)n;
	return CLIENT_CFG_OK;
}

// The URL parser needs the kind too. Whatever non-zero code it returns is folded into
// CLIENT_CFG_ERROR, so that it cannot be taken for the help or version result.
int opt_url(corv_config *cfg, int kind, const char *v) { return client_url_parse(cfg, kind, v) ? CLIENT_CFG_ERROR : 0; }
int opt_proxy(corv_config *cfg, int, const char *v) { return client_proxy_parse(cfg, v) ? CLIENT_CFG_ERROR : 0; }

// Stores the message text together with its length. The mode is claimed first, so a second source
// is refused before the stored message changes.
int opt_message(corv_config *cfg, int, const char *v)
{
	if(message_source(cfg, MSGMODE_CMD)) return CLIENT_CFG_ERROR;
	size_t len = strlen(v);
	if(len > CLIENT_MAX_PAYLOAD) {
		err_printf(cfg, "Error: Message length must be less than %u bytes.\n\n", CLIENT_MAX_PAYLOAD);
		return CLIENT_CFG_ERROR;
	}
	if(set_str(cfg, &cfg->message, v)) return CLIENT_CFG_ERROR;
	// The length is set only after the copy succeeded, so msglen keeps describing the string in
	// message. client_config_cleanup resets the two together.
	cfg->msglen = (long)len;
	return CLIENT_CFG_OK;
}

int opt_max_inflight(corv_config *cfg, int, const char *v)
{
	long long n = 0;
	// The bound is the unsigned 32-bit maximum because the field is unsigned int. parse_int works
	// in long long, so larger input is seen as too large instead of wrapping.
	if(!parse_int(v, &n) || n < 1 || n > UINT32_MAX) {
		err_printf(cfg, "Error: Maximum inflight messages must be greater than 0.\n\n");
		return CLIENT_CFG_ERROR;
	}
	cfg->max_inflight = (unsigned int)n;
	return CLIENT_CFG_OK;
}

int opt_port(corv_config *cfg, int, const char *v)
{
	long long n = 0;
	// Port 0 is accepted, the same value --unix stores. The default of -1 cannot be given here, so
	// it still tells that no port was chosen.
	if(!parse_int(v, &n) || n < 0 || n > 65535) {
		err_printf(cfg, "Error: Invalid port given: %s\n", v);
		return CLIENT_CFG_ERROR;
	}
	cfg->port = (int)n;
	return CLIENT_CFG_OK;
}

int opt_qos(corv_config *cfg, int, const char *v)
{
	long long n = 0;
	if(!parse_int(v, &n) || n < 0 || n > 2) {
		err_printf(cfg, "Error: Invalid QoS given: %s\n", v);
		return CLIENT_CFG_ERROR;
	}
	cfg->qos = (int)n;
	return CLIENT_CFG_OK;
}

// Stores the percentage as whole hundredths: 0.1 becomes 10, 33.33 becomes 3333 and 100 becomes
// 10000, the default set in config_defaults.
int opt_random_filter(corv_config *cfg, int, const char *v)
{
	double pct = 0;
	if(!parse_double(v, &pct) || pct < 0.1 || pct > 100.0) {
		err_printf(cfg, "Error: --random-filter chance must be between 0.1-100.0\n\n");
		return CLIENT_CFG_ERROR;
	}
	// Rounding is needed because a product such as 33.33 * 100 may fall just under the whole
	// number, and a plain cast would lose one unit.
	cfg->random_filter = (int)lround(pct * 100.0);
	return CLIENT_CFG_OK;
}

int opt_repeat(corv_config *cfg, int, const char *v)
{
	long long n = 0;
	if(!parse_int(v, &n) || n < 1 || n > INT32_MAX) {
		err_printf(cfg, "Error: --repeat argument must be >0.\n\n");
		return CLIENT_CFG_ERROR;
	}
	cfg->repeat_count = (int)n;
	return CLIENT_CFG_OK;
}

// Splits seconds into the whole and microsecond parts of repeat_delay: 1.25 gives 1 s and 250000
// us. The limit of 1e9 also turns away infinity, which parse_double lets through.
int opt_repeat_delay(corv_config *cfg, int, const char *v)
{
	double d = 0;
	if(!parse_double(v, &d) || d < 0.0 || d > 1e9) {
		err_printf(cfg, "Error: --repeat-delay argument must be >=0.0.\n\n");
		return CLIENT_CFG_ERROR;
	}
	double whole = floor(d);
	cfg->repeat_delay.tv_sec = (long)whole;
	cfg->repeat_delay.tv_usec = (long)lround((d - whole) * 1e6);
	// Rounding can yield a full second. For 1.9999999 the fraction gives 999999.9 us, rounded to
	// 1000000, which must carry to 2 s and 0 us so that tv_usec stays below one million.
	if(cfg->repeat_delay.tv_usec >= 1000000) {
		cfg->repeat_delay.tv_sec++;
		cfg->repeat_delay.tv_usec -= 1000000;
	}
	return CLIENT_CFG_OK;
}

int opt_retain_handling(corv_config *cfg, int, const char *v)
{
	// The earlier choice is cleared first, so the last --retain-handling wins and "always" needs
	// no bit of its own. Other bits in sub_opts, such as retain-as-published, survive.
	cfg->sub_opts &= ~(MQTT_SUB_OPT_SEND_RETAIN_NEW | MQTT_SUB_OPT_SEND_RETAIN_NEVER);
	if(!strcmp(v, "always")) {
		/* 0 */
	} else if(!strcmp(v, "new")) {
		cfg->sub_opts |= MQTT_SUB_OPT_SEND_RETAIN_NEW;
	} else if(!strcmp(v, "never")) {
		cfg->sub_opts |= MQTT_SUB_OPT_SEND_RETAIN_NEVER;
	} else {
		err_printf(cfg, "Error: Unknown value '%s' for --retain-handling.\n\n", v);
		return CLIENT_CFG_ERROR;
	}
	return CLIENT_CFG_OK;
}

// Uses the running program's kind: a subscriber collects each -t in a list, while the other two
// keep only the last one.
int opt_topic(corv_config *cfg, int kind, const char *v) { return cfg_add_topic(cfg, kind, v, "-t"); }

int opt_filter_out(corv_config *cfg, int, const char *v)
{
	return append_filter(cfg, &cfg->filter_outs, &cfg->filter_out_count, v, "-T", "filter");
}

int opt_unsubscribe(corv_config *cfg, int, const char *v)
{
	return append_filter(cfg, &cfg->unsub_topics, &cfg->unsub_topic_count, v, "-U", "unsubscribe");
}

// The socket path takes the place of the host name and the port becomes 0. Both fields are shared
// with -h and -p, so a later one of those overwrites its half.
int opt_unix(corv_config *cfg, int, const char *v)
{
	if(set_str(cfg, &cfg->host, v)) return CLIENT_CFG_ERROR;
	cfg->port = 0;
	return CLIENT_CFG_OK;
}

// Last choice wins. -D and -x also write this field, so cross_checks looks at the final value once
// everything has been read.
int opt_protocol_version(corv_config *cfg, int, const char *v)
{
	if(!strcmp(v, "mqttv31") || !strcmp(v, "31")) {
		cfg->protocol_version = PROTOCOL_VERSION_v31;
	} else if(!strcmp(v, "mqttv311") || !strcmp(v, "311")) {
		cfg->protocol_version = PROTOCOL_VERSION_v311;
	} else if(!strcmp(v, "mqttv5") || !strcmp(v, "5")) {
		cfg->protocol_version = PROTOCOL_VERSION_v5;
	} else {
		err_printf(cfg, "Error: Invalid protocol version argument given.\n\n");
		return CLIENT_CFG_ERROR;
	}
	return CLIENT_CFG_OK;
}

int opt_timeout(corv_config *cfg, int, const char *v)
{
	long long n = 0;
	if(!parse_int(v, &n) || n < 1 || n > INT32_MAX) {
		err_printf(cfg, "Error: Invalid timeout \"%s\".\n\n", v);
		return CLIENT_CFG_ERROR;
	}
	cfg->timeout = (int)n;
	return CLIENT_CFG_OK;
}

int opt_will_payload(corv_config *cfg, int, const char *v)
{
	size_t len = strlen(v);
	if(len > CLIENT_MAX_PAYLOAD) {
		err_printf(cfg, "Error: Message length must be less than %u bytes.\n\n", CLIENT_MAX_PAYLOAD);
		return CLIENT_CFG_ERROR;
	}
	// The payload may come before or after --will-topic; whether a topic exists at all is decided
	// in cross_checks.
	if(set_str(cfg, &cfg->will_payload, v)) return CLIENT_CFG_ERROR;
	cfg->will_payloadlen = (long)len;
	return CLIENT_CFG_OK;
}

int opt_will_qos(corv_config *cfg, int, const char *v)
{
	long long n = 0;
	if(!parse_int(v, &n) || n < 0 || n > 2) {
		err_printf(cfg, "Error: Invalid will QoS %s.\n\n", v);
		return CLIENT_CFG_ERROR;
	}
	cfg->will_qos = (int)n;
	return CLIENT_CFG_OK;
}

int opt_will_topic(corv_config *cfg, int, const char *v)
{
	if(corvelane_validate_utf8(v, (int)strnlen(v, 65537))) {
		err_printf(cfg, "Error: Malformed UTF-8 in --will-topic argument.\n\n");
		return CLIENT_CFG_ERROR;
	}
	// A will is published by the broker, so its topic must be a plain publish topic without
	// wildcards.
	if(corvelane_pub_topic_check(v)) {
		err_printf(cfg, "Error: Invalid will topic '%s', does it contain '+' or '#'?\n", v);
		return CLIENT_CFG_ERROR;
	}
	return set_str(cfg, &cfg->will_topic, v);
}

// Accepts a number of seconds, -1 or the infinity sign, the last two both stored as UINT32_MAX,
// which MQTT v5 reads as a session that does not expire. Also switches the protocol to v5.
int opt_session_expiry(corv_config *cfg, int, const char *v)
{
	long long n = 0;
	if(!strcmp(v, "\xE2\x88\x9E")) { /* the infinity sign */
		n = UINT32_MAX;
	} else {
		char *end = nullptr;
		errno = 0;
		// Base 0 lets the prefix choose the notation: "60" and "0x3C" both give 60, but "010" is
		// octal and gives 8. This is why parse_int, fixed to base 10, is not used.
		n = strtoll(v, &end, 0);
		if(!*v || *end || errno == EINVAL) {
			err_printf(cfg, "Error: session-expiry-interval not a number.\n\n");
			return CLIENT_CFG_ERROR;
		}
		// Overflow is tested apart from malformed text so that a huge number is reported as out of
		// range and not as no number.
		if(errno == ERANGE || n < -1 || n > UINT32_MAX) {
			err_printf(cfg, "Error: session-expiry-interval out of range.\n\n");
			return CLIENT_CFG_ERROR;
		}
		if(n == -1) n = UINT32_MAX;
	}
	cfg->session_expiry_interval = n;
	cfg->protocol_version = PROTOCOL_VERSION_v5;
	return CLIENT_CFG_OK;
}

/* -o is taken by the pre-scan; here it only skips its value. */
int opt_options_file(corv_config *, int, const char *) { return CLIENT_CFG_OK; }

// Looked up by find_option for the command line and the options file alike. In missing-value
// errors the first name is printed whichever spelling was typed: a bare --host at the end gives
// "-h argument given but no host specified". -D is absent because client_config_line_proc handles
// it before the lookup.
const option_def options[] = {
	{"-A", nullptr, K_ALL, "address", opt_bind},
	{"--cafile", nullptr, K_ALL, "file", opt_cafile},
	{"--capath", nullptr, K_ALL, "directory", opt_capath},
	{"--cert", nullptr, K_ALL, "file", opt_cert},
	{"--key", nullptr, K_ALL, "file", opt_key},
	{"--keyform", nullptr, K_ALL, "keyform", opt_keyform},
	{"--ciphers", nullptr, K_ALL, "ciphers", opt_ciphers},
	{"--tls-version", nullptr, K_ALL, "version", opt_tls_version},
	{"--tls-alpn", nullptr, K_ALL, "protocol", opt_tls_alpn},
	{"--tls-engine", nullptr, K_ALL, "engine_id", opt_tls_engine},
	{"--tls-engine-kpass-sha1", nullptr, K_ALL, "kpass sha1", opt_tls_kpass},
	{"--tls-keylog", nullptr, K_ALL, "file", opt_tls_keylog},
	{"-c", "--disable-clean-session", K_ALL, nullptr, opt_clean},
	{"-C", nullptr, K_SUB, "count", opt_count},
	{"-d", "--debug", K_ALL, nullptr, opt_debug},
	{"-e", nullptr, K_RR, "response topic", opt_response_topic},
	{"-E", nullptr, K_SUB, nullptr, opt_exit_after_sub},
	{"-f", "--file", K_PUB | K_RR, "file", opt_file},
	{"-F", nullptr, K_SUB | K_RR, "format", opt_format},
	{"--help", nullptr, K_ALL, nullptr, opt_help},
	{"-h", "--host", K_ALL, "host", opt_host},
	{"--insecure", nullptr, K_ALL, nullptr, opt_insecure},
	{"-i", "--id", K_ALL, "id", opt_id},
	{"-I", "--id-prefix", K_ALL, "id prefix", opt_id_prefix},
	{"-k", "--keepalive", K_ALL, "keepalive", opt_keepalive},
	{"-L", "--url", K_ALL, "URL", opt_url},
	{"-l", "--stdin-line", K_PUB, nullptr, opt_l},
	{"--latency", nullptr, K_RR, nullptr, opt_latency},
	{"-m", "--message", K_PUB | K_RR, "message", opt_message},
	{"-M", nullptr, K_ALL, "max_inflight", opt_max_inflight,
	 "Error: -M argument given but max_inflight not specified.\n\n"},
	{"--message-rate", nullptr, K_SUB, nullptr, opt_message_rate},
	{"--nodelay", nullptr, K_ALL, nullptr, opt_nodelay},
	{"--no-tls", nullptr, K_ALL, nullptr, opt_no_tls},
	{"-n", "--null-message", K_PUB | K_RR, nullptr, opt_n},
	{"-N", nullptr, K_SUB | K_RR, nullptr, opt_no_eol},
	{"-o", nullptr, K_ALL, "file", opt_options_file,
	 "Error: -o argument given but no options file specified.\n\n"},
	{"-p", "--port", K_ALL, "port", opt_port},
	{"--pretty", nullptr, K_SUB | K_RR, nullptr, opt_pretty},
	{"-P", "--pw", K_ALL, "password", opt_password},
	{"--proxy", nullptr, K_ALL, "proxy URL", opt_proxy},
	{"--psk", nullptr, K_ALL, "key", opt_psk},
	{"--psk-identity", nullptr, K_ALL, "identity", opt_psk_identity},
	{"-q", "--qos", K_ALL, "QoS", opt_qos},
	{"--quiet", nullptr, K_ALL, nullptr, opt_quiet},
	{"-r", "--retain", K_PUB, nullptr, opt_retain},
	{"-R", nullptr, K_SUB | K_RR, nullptr, opt_no_retain},
	{"--random-filter", nullptr, K_SUB, "chance", opt_random_filter},
	{"--remove-retained", nullptr, K_SUB, nullptr, opt_remove_retained},
	{"--repeat", nullptr, K_PUB, "count", opt_repeat},
	{"--repeat-delay", nullptr, K_PUB, "time", opt_repeat_delay},
	{"--retain-as-published", nullptr, K_SUB | K_RR, nullptr, opt_retain_as_published},
	{"--retain-handling", nullptr, K_SUB | K_RR, "value", opt_retain_handling},
	{"--retained-only", nullptr, K_SUB, nullptr, opt_retained_only},
	{"-s", "--stdin-file", K_PUB | K_RR, nullptr, opt_s},
	{"-t", "--topic", K_ALL, "topic", opt_topic},
	{"-T", "--filter-out", K_SUB, "topic", opt_filter_out},
	{"--tls-use-os-certs", nullptr, K_ALL, nullptr, opt_os_certs},
	{"-U", "--unsubscribe", K_SUB, "topic", opt_unsubscribe},
	{"-u", "--username", K_ALL, "username", opt_username},
	{"--unix", nullptr, K_ALL, "socket path", opt_unix},
	{"-V", "--protocol-version", K_ALL, "protocol version", opt_protocol_version},
	{"-v", "--verbose", K_SUB | K_RR, nullptr, opt_verbose},
	{"--version", nullptr, K_ALL, nullptr, opt_version},
	{"-W", nullptr, K_SUB | K_RR, "timeout", opt_timeout},
	{"-w", "--watch", K_SUB, nullptr, opt_watch},
	{"--will-payload", nullptr, K_ALL, "payload", opt_will_payload},
	{"--will-qos", nullptr, K_ALL, "will QoS", opt_will_qos},
	{"--will-retain", nullptr, K_ALL, nullptr, opt_will_retain},
	{"--will-topic", nullptr, K_ALL, "will topic", opt_will_topic},
	{"--ws", nullptr, K_ALL, nullptr, opt_ws},
	{"-x", nullptr, K_ALL, "session expiry interval", opt_session_expiry},
};

// Compares whole strings, so abbreviations, joined flags such as "-dv" and the form "--host=name"
// are not recognised. Returns NULL if no row matches, and leaves the check of the program to the
// caller.
const option_def *find_option(const char *arg)
{
	for(const auto &opt : options) {
		if(!strcmp(arg, opt.name) || (opt.long_name && !strcmp(arg, opt.long_name))) return &opt;
	}
	return nullptr;
}

void config_defaults(corv_config *cfg, int kind)
{
	// Clears every pointer without freeing it, so a configuration that was used before must go
	// through client_config_cleanup first or its strings leak.
	memset(cfg, 0, sizeof(*cfg));
	cfg->kind = kind;
	// The request/response client starts with v5 because it depends on properties that older
	// versions lack; cross_checks refuses it if -V lowers the version.
	cfg->protocol_version = kind == CLIENT_RR ? PROTOCOL_VERSION_v5 : PROTOCOL_VERSION_v311;
	cfg->keepalive = 60;
	cfg->port = -1;
	cfg->max_inflight = 20;
	cfg->clean_session = true;
	cfg->repeat_count = 1;
	cfg->msg_count = kind == CLIENT_RR ? 1 : 0;
	cfg->eol = true;
	// A marker that -x was not given, which must differ from 0 because 0 is a valid interval.
	// cross_checks resolves it for v5 and uses it to detect a stray -x otherwise.
	cfg->session_expiry_interval = CLIENT_EXPIRY_UNSET;
	cfg->random_filter = 10000;
	cfg->transport = CORV_T_TCP;
}

const char *program_name(int kind)
{
	switch(kind) {
		case CLIENT_PUB:
			return "corvelane_pub";
		case CLIENT_SUB:
			return "corvelane_sub";
		default:
			return "corvelane_rr";
	}
}

/* The option file: -o, else XDG_CONFIG_HOME/<program>, else HOME/.config/<program>. Lines are
 * "option" or "option argument" (the argument is the whole rest of the line). */
int load_options_file(corv_config *cfg, int kind)
{
	char *path = nullptr;
	if(cfg->options_file) {
		path = corvelane_strdup(cfg->options_file);
	} else {
		const char *base = getenv("XDG_CONFIG_HOME");
		const char *fmt = "%s/%s";
		// An empty variable counts as unset, for HOME as well. With neither present there is no
		// default path, and loading succeeds without reading anything.
		if(!base || !*base) {
			base = getenv("HOME");
			fmt = "%s/.config/%s";
		}
		if(base && *base) {
			// The first snprintf only measures the path and the second writes it, so a long
			// directory name is not cut off. The extra byte holds the terminator.
			int n = snprintf(nullptr, 0, fmt, base, program_name(kind));
			path = static_cast<char *>(corvelane_malloc((size_t)n + 1));
			if(path) snprintf(path, (size_t)n + 1, fmt, base, program_name(kind));
		} else {
			return CLIENT_CFG_OK;
		}
	}
	if(!path) {
		err_printf(cfg, "Error: Out of memory.\n");
		return CLIENT_CFG_ERROR;
	}
	FILE *fptr = fopen(path, "r");
	if(!fptr) {
		/* The per-user default file is optional; one named with -o may hold settings the user relies
		 * on (TLS, credentials), so going on without it would be wrong. */
		int rc = CLIENT_CFG_OK;
		if(cfg->options_file) {
			err_printf(cfg, "Error: Unable to open options file \"%s\": %s.\n", path, strerror(errno));
			rc = CLIENT_CFG_ERROR;
		}
		corvelane_free(path);
		return rc;
	}
	int rc = CLIENT_CFG_OK;
	char *line = nullptr;
	size_t cap = 0;
	ssize_t len;
	/* A directory opens fine and then fails every read: that must not pass as an empty file. */
	struct stat st;
	const char *why = nullptr;
	// Checked on the open descriptor, so the answer is about the very file that will be read. As
	// with a failed open, only a file named with -o turns this into an error.
	if(fstat(fileno(fptr), &st) != 0) why = strerror(errno);
	else if(S_ISDIR(st.st_mode)) why = strerror(EISDIR);
	if(why) {
		if(cfg->options_file) {
			err_printf(cfg, "Error: Unable to read options file \"%s\": %s.\n", path, why);
			rc = CLIENT_CFG_ERROR;
		}
		fclose(fptr);
		corvelane_free(path);
		return rc;
	}
	// getline reuses and grows one buffer, so line lengths have no fixed limit. The loop ends at
	// the first line whose result is not CLIENT_CFG_OK, including --help or --version.
	while(rc == CLIENT_CFG_OK && (len = getline(&line, &cap, fptr)) >= 0) {
		while(len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';
		// Both line endings were stripped above, so blank lines from CRLF files are skipped too. A
		// '#' marks a comment only in the first column.
		if(len == 0 || line[0] == '#') continue;
		// Builds a small argv for client_config_line_proc, with the program name in slot 0 because
		// parsing starts at index 1. The pointers lead into the getline buffer, so they hold only
		// until the next read; set_str makes its own copies.
		char *args[3] = {const_cast<char *>(program_name(kind)), line, nullptr};
		int argc = 2;
		// Only the first space splits: "-t my topic" gives "-t" and "my topic". Quotes are not
		// interpreted, and a second space would become part of the value.
		char *space = strchr(line, ' ');
		if(space) {
			*space = '\0';
			args[2] = space + 1;
			argc = 3;
		}
		rc = client_config_line_proc(cfg, kind, argc, args);
	}
	// getline returns -1 at the end of the file and on a failed read alike, so ferror tells a
	// complete file from a truncated one.
	if(rc == CLIENT_CFG_OK && ferror(fptr)) {
		err_printf(cfg, "Error: Unable to read options file \"%s\": %s.\n", path, strerror(errno));
		rc = CLIENT_CFG_ERROR;
	}
	corvelane_free(path);
	// The buffer comes from getline and so belongs to the C library's free, unlike path, which was
	// allocated through the corvelane functions.
	free(line);
	fclose(fptr);
	return rc;
}

// Rules that involve several options, run once after the options file and the command line are
// both applied, so that option order does not matter. It also fills in the session expiry and the
// host when they are still unset.
int cross_checks(corv_config *cfg, int kind)
{
	if(cfg->will_payload && !cfg->will_topic) {
		err_printf(cfg, "Error: Will payload given, but no will topic given.\n");
		return CLIENT_CFG_ERROR;
	}
	if(cfg->will_retain && !cfg->will_topic) {
		err_printf(cfg, "Error: Will retain given, but no will topic given.\n");
		return CLIENT_CFG_ERROR;
	}
	static const char *kpass_msg =
		"Error: when using tls-engine-kpass-sha1, both tls-engine and keyform must also be provided.\n";
	static const char *pair_msg = "Error: Both certfile and keyfile must be provided if one of them is set.\n";
	// Certificate and key are required as a pair. keyform and the engine key hash describe that
	// key, so without the pair they are refused, and the hash additionally needs both keyform and
	// tls_engine.
	if(cfg->certfile) {
		if(!cfg->keyfile) {
			err_printf(cfg, "%s", pair_msg);
			return CLIENT_CFG_ERROR;
		}
		if(cfg->tls_engine_kpass_sha1 && (!cfg->keyform || !cfg->tls_engine)) {
			err_printf(cfg, "%s", kpass_msg);
			return CLIENT_CFG_ERROR;
		}
	} else {
		if(cfg->keyfile) {
			err_printf(cfg, "%s", pair_msg);
			return CLIENT_CFG_ERROR;
		}
		if(cfg->keyform) {
			err_printf(cfg, "Error: If keyform is set, keyfile must be also specified.\n");
			return CLIENT_CFG_ERROR;
		}
		if(cfg->tls_engine_kpass_sha1) {
			err_printf(cfg, "%s", kpass_msg);
			return CLIENT_CFG_ERROR;
		}
	}
	if((cfg->cafile || cfg->capath) && cfg->psk) {
		err_printf(cfg, "Error: Only one of --psk or --cafile/--capath may be used at once.\n");
		return CLIENT_CFG_ERROR;
	}
	// Two hexadecimal digits make one byte, so 1024 digits are 512 bytes. The limit itself is
	// accepted.
	if(cfg->psk && strlen(cfg->psk) > 1024) {
		err_printf(cfg, "Error: --psk is longer than 512 bytes (1024 hexadecimal digits).\n");
		return CLIENT_CFG_ERROR;
	}
	if(cfg->psk && !cfg->psk_identity) {
		err_printf(cfg, "Error: --psk-identity required if --psk used.\n");
		return CLIENT_CFG_ERROR;
	}
	if(cfg->protocol_version == PROTOCOL_VERSION_v5) {
		// Without -x the interval follows the clean flag: 0 normally, UINT32_MAX with -c. An
		// explicit value stays, so "-c -x 3600" keeps 3600 and passes the next test without an id.
		if(cfg->session_expiry_interval == CLIENT_EXPIRY_UNSET) {
			cfg->session_expiry_interval = cfg->clean_session ? 0 : UINT32_MAX;
		}
		// A prefix from -I does not satisfy this. An id built from it by clientid_generate
		// contains the process id, so another run would normally not find the lasting session
		// again.
		if(cfg->session_expiry_interval == UINT32_MAX && !cfg->id) {
			err_printf(cfg, "Error: You must provide a client id if you are using an infinite session expiry "
							"interval.\n");
			return CLIENT_CFG_ERROR;
		}
		// An interval of 0 is not sent, since MQTT v5 treats a missing property as 0. This runs
		// before the property lists are checked below, so the CONNECT check covers the added
		// entry.
		if(cfg->session_expiry_interval > 0) {
			if(corvelane_property_add_int32(&cfg->connect_props, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
											(uint32_t)cfg->session_expiry_interval)) {
				err_printf(cfg, "Error adding property session-expiry-interval\n");
			}
		}
	} else if(!cfg->clean_session && !cfg->id) {
		err_printf(cfg, "Error: You must provide a client id if you are using the -c option.\n");
		return CLIENT_CFG_ERROR;
	}
	if(cfg->protocol_version != PROTOCOL_VERSION_v5) {
		/* -D and -x choose MQTT v5; a later -V 31/311 would otherwise drop them without a word (or
		 * make every publish or subscribe fail). */
		corvelane_property *lists[] = {cfg->connect_props, cfg->publish_props, cfg->subscribe_props,
									   cfg->unsubscribe_props, cfg->disconnect_props, cfg->will_props};
		for(corvelane_property *list : lists) {
			if(list) {
				err_printf(cfg, "Error: -D properties need MQTT v5, they cannot be used with -V 31 or -V 311.\n");
				return CLIENT_CFG_ERROR;
			}
		}
		// The v5 branch above is the only place in this function that replaces the marker, so here
		// any other value came from the user, for example through "-x 60 -V 311".
		if(cfg->session_expiry_interval != CLIENT_EXPIRY_UNSET) {
			err_printf(cfg, "Error: -x needs MQTT v5, it cannot be used with -V 31 or -V 311.\n");
			return CLIENT_CFG_ERROR;
		}
		if(kind == CLIENT_RR) {
			/* Without Response Topic and Correlation Data no answer can be told from any other message. */
			err_printf(cfg, "Error: corvelane_rr needs MQTT v5, it cannot be used with -V 31 or -V 311.\n");
			return CLIENT_CFG_ERROR;
		}
	} else {
		// Pairs each list with the command it belongs to, as a property allowed in one packet may
		// be illegal in another. The name is used only for the message.
		struct {
			int command;
			const corvelane_property *list;
			const char *name;
		} lists[] = {{CMD_CONNECT, cfg->connect_props, "CONNECT"}, {CMD_PUBLISH, cfg->publish_props, "PUBLISH"},
					 {CMD_SUBSCRIBE, cfg->subscribe_props, "SUBSCRIBE"},
					 {CMD_UNSUBSCRIBE, cfg->unsubscribe_props, "UNSUBSCRIBE"},
					 {CMD_DISCONNECT, cfg->disconnect_props, "DISCONNECT"}, {CMD_WILL, cfg->will_props, "will"}};
		for(const auto &l : lists) {
			// An empty list is NULL and is skipped as valid. The first list that fails ends the
			// check.
			int prc = l.list ? corvelane_property_check_all(l.command, l.list) : CORV_ERR_SUCCESS;
			if(prc) {
				err_printf(cfg, "Error in %s properties: %s.\n", l.name, corvelane_strerror(prc));
				return CLIENT_CFG_ERROR;
			}
		}
	}
	// A subscriber may run with -U alone, so either list is enough.
	if(kind == CLIENT_SUB && cfg->topic_count == 0 && cfg->unsub_topic_count == 0) {
		err_printf(cfg, "Error: You must specify a topic to subscribe to (-t) or unsubscribe from (-U).\n");
		return CLIENT_CFG_ERROR;
	}
	// Filled in last, so -h, --unix or a host from the options file takes precedence. It is a heap
	// copy because cleanup frees the field like any other string.
	if(!cfg->host) {
		cfg->host = corvelane_strdup("localhost");
		if(!cfg->host) {
			err_printf(cfg, "Error: Out of memory.\n");
			return CLIENT_CFG_ERROR;
		}
	}
	return CLIENT_CFG_OK;
}

// Frees the strings, then the array, and resets both caller variables so that the pair again
// describes an empty list.
void free_list(char ***list, int *count)
{
	for(int i = 0; i < *count; i++) corvelane_free((*list)[i]);
	corvelane_free(*list);
	*list = nullptr;
	*count = 0;
}

/* Overwrites a secret before freeing it, so it does not linger in freed memory. */
void free_secret(char **field)
{
	if(*field) {
		// The volatile pointer keeps the compiler from dropping writes to memory that is about to
		// be freed. The loop stops at the terminator, so it depends on the secret being a C
		// string.
		volatile char *p = *field;
		while(*p) *p++ = '\0';
	}
	corvelane_free(*field);
	*field = nullptr;
}

} // namespace

extern "C" {

// Prints to stderr unless quiet is set; a NULL cfg prints as well. During parsing --quiet works
// only from the point where it is read, so an error in an earlier argument still appears.
void err_printf(const corv_config *cfg, const char *fmt, ...)
{
	if(cfg && cfg->quiet) return;
	va_list va;
	va_start(va, fmt);
	vfprintf(stderr, fmt, va);
	va_end(va);
}

// Checks a topic and stores it where the kind requires. Publish and response topics replace the
// previous string, while subscriptions are appended. argname appears only in the UTF-8 error.
int cfg_add_topic(corv_config *cfg, int kind, const char *topic, const char *argname)
{
	if(corvelane_validate_utf8(topic, (int)strnlen(topic, 65537))) {
		err_printf(cfg, "Error: Malformed UTF-8 in %s argument.\n\n", argname);
		return CLIENT_CFG_ERROR;
	}
	switch(kind) {
		case CLIENT_PUB:
		case CLIENT_RR:
			if(corvelane_pub_topic_check(topic)) {
				err_printf(cfg, "Error: Invalid publish topic '%s', does it contain '+' or '#'?\n", topic);
				return CLIENT_CFG_ERROR;
			}
			return set_str(cfg, &cfg->topic, topic);
		case CLIENT_RESPONSE_TOPIC:
			if(corvelane_pub_topic_check(topic)) {
				err_printf(cfg, "Error: Invalid response topic '%s', does it contain '+' or '#'?\n", topic);
				return CLIENT_CFG_ERROR;
			}
			return set_str(cfg, &cfg->response_topic, topic);
		case CLIENT_SUB: {
			if(corvelane_sub_topic_check(topic)) {
				err_printf(cfg, "Error: Invalid subscription topic '%s', are all '+' and '#' wildcards correct?\n",
						   topic);
				return CLIENT_CFG_ERROR;
			}
			char **grown =
				static_cast<char **>(corvelane_realloc(cfg->topics, sizeof(char *) * (size_t)(cfg->topic_count + 1)));
			if(!grown) {
				err_printf(cfg, "Error: Out of memory.\n");
				return CLIENT_CFG_ERROR;
			}
			// Stored right away, because realloc may have moved the block and the old pointer
			// would then be invalid. As in append_filter, the count follows only once the copy
			// exists.
			cfg->topics = grown;
			grown[cfg->topic_count] = corvelane_strdup(topic);
			if(!grown[cfg->topic_count]) {
				err_printf(cfg, "Error: Out of memory.\n");
				return CLIENT_CFG_ERROR;
			}
			cfg->topic_count++;
			return CLIENT_CFG_OK;
		}
		default:
			return CLIENT_CFG_ERROR;
	}
}

// Walks the arguments from index 1 and applies each to cfg as it is met. It serves the real
// command line and the two- or three-entry argv built for a line of the options file. Settings
// applied before an error stay in cfg.
int client_config_line_proc(corv_config *cfg, int kind, int argc, char *argv[])
{
	for(int i = 1; i < argc; i++) {
		const char *arg = argv[i];
		if(!strcmp(arg, "-D") || !strcmp(arg, "--property")) {
			// A property spans several arguments, more than the table's single value allows, so
			// the parser receives the whole argv and moves i forward itself.
			if(cfg_parse_property(cfg, argc, argv, &i)) return CLIENT_CFG_ERROR;
			cfg->protocol_version = PROTOCOL_VERSION_v5;
			continue;
		}
		const option_def *opt = find_option(arg);
		// An option that exists but belongs to another program gets the same message as a misspelt
		// one: -C is unknown to corvelane_pub.
		if(!opt || !(opt->kinds & (1U << kind))) {
			err_printf(cfg, "Error: Unknown option '%s'.\n", arg);
			return CLIENT_CFG_ERROR;
		}
		const char *value = nullptr;
		if(opt->missing) {
			// Only the end of the arguments counts as a missing value. Anything else is taken as
			// it is, even with a leading dash, so "-m -d" sends the text "-d".
			if(i == argc - 1) {
				if(opt->missing_msg) {
					err_printf(cfg, "%s", opt->missing_msg);
				} else {
					err_printf(cfg, "Error: %s argument given but no %s specified.\n\n", opt->name, opt->missing);
				}
				return CLIENT_CFG_ERROR;
			}
			value = argv[++i];
		}
		int rc = opt->fn(cfg, kind, value);
		// Passes the handler's code on unchanged, so that help and version requests reach the
		// caller as results distinct from an error.
		if(rc) return rc;
	}
	return CLIENT_CFG_OK;
}

// Entry point: defaults, search for -o, options file, command line, then the combined checks.
// Later steps overwrite plain settings, so "-q 1" in the file yields to "-q 2" typed by the user,
// while lists such as subscriptions add up. After a failure cfg may be partly filled, and
// client_config_cleanup releases what it holds.
int client_config_load(corv_config *cfg, int kind, int argc, char *argv[])
{
	config_defaults(cfg, kind);

	// -o must be found before the normal parse, because the file it names has to be applied first
	// for the command line to override it. The duplicate test relies on options_file being NULL
	// from the defaults.
	for(int i = 1; i < argc; i++) {
		if(strcmp(argv[i], "-o")) continue;
		if(cfg->options_file) {
			err_printf(cfg, "Error: Duplicate -o argument given.\n\n");
			return CLIENT_CFG_ERROR;
		}
		if(i == argc - 1) {
			err_printf(cfg, "Error: -o argument given but no options file specified.\n\n");
			return CLIENT_CFG_ERROR;
		}
		if(set_str(cfg, &cfg->options_file, argv[i + 1])) return CLIENT_CFG_ERROR;
		i++;
	}

	// An -o written inside the options file is accepted but has no effect, as its handler does
	// nothing; files therefore do not nest.
	int rc = load_options_file(cfg, kind);
	if(rc) return rc;
	rc = client_config_line_proc(cfg, kind, argc, argv);
	if(rc) return rc;
	return cross_checks(cfg, kind);
}

// Releases what the configuration owns and resets the string pointers and lists. A new owned
// string field has to be added here, either to the array or, if it is confidential, to the
// free_secret calls.
void client_config_cleanup(corv_config *cfg)
{
	char **strings[] = {&cfg->id, &cfg->id_prefix, &cfg->host, &cfg->file, &cfg->topic, &cfg->bind_address,
						&cfg->username, &cfg->will_topic, &cfg->will_payload, &cfg->cafile, &cfg->capath,
						&cfg->certfile, &cfg->keyfile, &cfg->keyform, &cfg->ciphers, &cfg->tls_version,
						&cfg->tls_alpn, &cfg->tls_engine, &cfg->tls_keylog, &cfg->psk_identity, &cfg->format,
						&cfg->proxy_host, &cfg->proxy_username, &cfg->response_topic, &cfg->options_file};
	for(char **s : strings) {
		corvelane_free(*s);
		*s = nullptr;
	}
	// These four hold passwords or key material, so they are kept out of the plain array above and
	// wiped first.
	free_secret(&cfg->password);
	free_secret(&cfg->psk);
	free_secret(&cfg->proxy_password);
	free_secret(&cfg->tls_engine_kpass_sha1);
	corvelane_free(cfg->message);
	cfg->message = nullptr;
	cfg->msglen = 0;
	free_list(&cfg->topics, &cfg->topic_count);
	free_list(&cfg->filter_outs, &cfg->filter_out_count);
	free_list(&cfg->unsub_topics, &cfg->unsub_topic_count);
	corvelane_property_free_all(&cfg->connect_props);
	corvelane_property_free_all(&cfg->publish_props);
	corvelane_property_free_all(&cfg->subscribe_props);
	corvelane_property_free_all(&cfg->unsubscribe_props);
	corvelane_property_free_all(&cfg->disconnect_props);
	corvelane_property_free_all(&cfg->will_props);
	client_tls_ctx_free(cfg);
}

// Makes sure cfg->id is set. A prefix gives prefix plus process id, an explicit id is kept, and
// with neither the program's name serves as prefix: a subscriber with process id 4321 becomes
// "corvelane_sub_4321". Returns 0 on success and 1 when memory runs out.
int clientid_generate(corv_config *cfg)
{
	const char *prefix = cfg->id_prefix;
	if(!prefix) {
		if(cfg->id) return 0;
		/* No id given: the program's name and the process id (MQTT v3.1 cannot do without one). */
		switch(cfg->kind) {
			case CLIENT_SUB:
				prefix = "corvelane_sub_";
				break;
			case CLIENT_RR:
				prefix = "corvelane_rr_";
				break;
			default:
				prefix = "corvelane_pub_";
				break;
		}
	}
	int n = snprintf(nullptr, 0, "%s%d", prefix, (int)getpid());
	char *id = static_cast<char *>(corvelane_malloc((size_t)n + 1));
	if(!id) {
		err_printf(cfg, "Error: Out of memory.\n");
		return 1;
	}
	snprintf(id, (size_t)n + 1, "%s%d", prefix, (int)getpid());
	// The old id is dropped only once the new one is complete, so a failed allocation leaves the
	// configuration as it was.
	corvelane_free(cfg->id);
	cfg->id = id;
	return 0;
}

} // extern "C"
