/* Outgoing bridges: the "connection" blocks of the configuration file, the bridge connections
 * (non-blocking connect, CONNECT, subscriptions once accepted, keepalive, reconnect with back-off)
 * and their cleanup at shutdown.
 *
 * A bridge is one connection record that lives for the whole run: between connections it is an
 * offline session listed by its local client id, so messages for the remote broker queue on it
 * like on any persistent session. */
#include <errno.h>
#include <limits.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "bridge.h"
#include "broker_internal.h"
#include "conf_values.h"
#include "net_corv.h"
#include "send_corv.h"

namespace {

constexpr uint16_t default_port = 1883;

/* ---- Configuration ---------------------------------------------------------------------------- */

struct conf_pos {
	// Borrows all three strings from the caller, so a position is good only while the line that
	// produced it is being handled.
	const char *setting;
	const char *file;
	int line;
};

int err_value(const conf_pos &pos, const char *value)
{
	log__printf(nullptr, CORV_LOG_ERR, "Error: Invalid value '%s' for setting '%s' in %s line %d.", value,
				pos.setting, pos.file, pos.line);
	return CORV_ERR_INVAL;
}

// For errors where the value itself isn't the problem, such as a duplicate name or a setting in
// the wrong place. Like err_value it logs and returns CORV_ERR_INVAL, so callers can report and
// leave in one statement.
int err_text(const conf_pos &pos, const char *what)
{
	log__printf(nullptr, CORV_LOG_ERR, "Error: %s for setting '%s' in %s line %d.", what, pos.setting, pos.file,
				pos.line);
	return CORV_ERR_INVAL;
}

// Splits on runs of spaces and tabs; an empty or blank value gives an empty vector. Quotes have no
// special meaning here, so a word written as "" comes out as those two characters, which
// parse_topic relies on to recognise a prefix left out on purpose.
std::vector<std::string> split_words(const char *value)
{
	std::vector<std::string> words;
	const char *p = value;
	while(*p) {
		while(*p == ' ' || *p == '\t') {
			p++;
		}
		if(!*p) {
			break;
		}
		const char *start = p;
		while(*p && *p != ' ' && *p != '\t') {
			p++;
		}
		words.emplace_back(start, (size_t)(p - start));
	}
	return words;
}

/* "host", "host:port", "[v6 address]:port", or a bare IPv6 address (default port). */
int add_address(struct bridge_settings *bridge, const std::string &word, const conf_pos &pos)
{
	std::string host = word;
	long long port = default_port;
	if(!word.empty() && word[0] == '[') {
		size_t close = word.find(']');
		if(close == std::string::npos) {
			return err_value(pos, word.c_str());
		}
		host = word.substr(1, close - 1);
		// With "[::1]" the bracket is the last character and the default port stays. With
		// "[::1]:1884" the character after the bracket must be a colon and the number starts two
		// past the bracket, giving host "::1" and port 1884. Anything else after the bracket is
		// refused.
		if(close + 1 < word.size()) {
			if(word[close + 1] != ':' || !config__parse_int(word.c_str() + close + 2, 1, 65535, &port)) {
				return err_value(pos, word.c_str());
			}
		}
	} else {
		size_t colon = word.find(':');
		// Exactly one colon separates host and port, as in "broker:1884". Two or more mean a bare
		// IPv6 address: "fe80::1" is kept whole as the host with the default port, so an IPv6
		// address with a port has to use the bracket form.
		if(colon != std::string::npos && word.find(':', colon + 1) == std::string::npos) {
			host = word.substr(0, colon);
			if(!config__parse_int(word.c_str() + colon + 1, 1, 65535, &port)) {
				return err_value(pos, word.c_str());
			}
		}
	}
	if(host.empty()) {
		return err_value(pos, word.c_str());
	}
	struct bridge_address *grown = (struct bridge_address *)corvelane_realloc(
		bridge->addresses, sizeof(struct bridge_address) * (size_t)(bridge->address_count + 1));
	if(!grown) {
		return CORV_ERR_NOMEM;
	}
	// Stored at once because the realloc may have moved the array and the old pointer is then
	// invalid. The count goes up only after the host has been copied, so if that copy fails the
	// half-filled last slot is not seen by bridge__settings_free.
	bridge->addresses = grown;
	bridge->addresses[bridge->address_count].host = corvelane_strdup(host.c_str());
	if(!bridge->addresses[bridge->address_count].host) {
		return CORV_ERR_NOMEM;
	}
	bridge->addresses[bridge->address_count].port = (uint16_t)port;
	bridge->address_count++;
	return CORV_ERR_SUCCESS;
}

/* topic <pattern> [in|out|both [<qos> [<local prefix> [<remote prefix>]]]]; "" for an empty
 * pattern or no prefix. */
int parse_topic(struct bridge_settings *bridge, const char *value, const conf_pos &pos)
{
	// For "sensors/# both 1 home/ site/" the words give the pattern "sensors/#", both directions,
	// QoS 1, local prefix "home/" and remote prefix "site/". With the pattern alone the topic goes
	// out at QoS 0 without prefixes. A sixth word is an error.
	std::vector<std::string> words = split_words(value);
	if(words.empty() || words.size() > 5) {
		return err_value(pos, value);
	}
	enum corv_bridge_direction direction = bridge_dir_out;
	if(words.size() > 1) {
		if(words[1] == "out") {
			direction = bridge_dir_out;
		} else if(words[1] == "in") {
			direction = bridge_dir_in;
		} else if(words[1] == "both") {
			direction = bridge_dir_both;
		} else {
			return err_value(pos, value);
		}
	}
	long long qos = 0;
	if(words.size() > 2 && !config__parse_int(words[2].c_str(), 0, 2, &qos)) {
		return err_value(pos, value);
	}
	// Turns both a missing word and a quoted empty one into a null prefix, so a remote prefix can
	// be given without a local one. The returned pointers point into words and must not be used
	// after it is gone.
	auto prefix = [&](size_t i) -> const char * {
		if(words.size() <= i || words[i] == "\"\"") {
			return nullptr;
		}
		return words[i].c_str();
	};
	int rc = bridge__add_topic(bridge, words[0].c_str(), direction, (uint8_t)qos, prefix(3), prefix(4));
	// Only an invalid topic is logged here, with its place in the file; other errors go up to the
	// caller unlogged.
	if(rc == CORV_ERR_INVAL) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Invalid bridge topic for setting 'topic' in %s line %d.", pos.file,
					pos.line);
	}
	return rc;
}

// Starts from zeroed memory, so strings are null, lists and counters are empty and flags not named
// below are false. Only defaults that differ from zero are set. The name is copied, so the caller
// keeps its own string.
struct bridge_settings *bridge_new(const char *name)
{
	struct bridge_settings *bridge = (struct bridge_settings *)corvelane_calloc(1, sizeof(struct bridge_settings));
	if(!bridge) {
		return nullptr;
	}
	bridge->name = corvelane_strdup(name);
	if(!bridge->name) {
		corvelane_free(bridge);
		return nullptr;
	}
	bridge->announce_accepted = true;
	bridge->protocol_version = PROTOCOL_VERSION_v311;
	bridge->max_topic_alias = 10;
	bridge->try_private = true;
	bridge->notifications = true;
	bridge->keepalive = 60;
	bridge->restart_timeout_base = 5;
	bridge->restart_timeout_cap = 30;
	bridge->threshold = 10;
	bridge->idle_timeout = 60;
	bridge->outgoing_retain = true;
	bridge->start_type = bst_automatic;
	return bridge;
}

/* String settings of a bridge block: keyword and field. */
struct string_setting {
	// The offset must belong to a char * field of bridge_settings, because parse_bridge_setting
	// casts the address to char ** without a check. A string that needs validation can't go in
	// this table; bridge_tls_version and notification_topic have their own branches for that
	// reason. A new field also has to be added to the list in bridge__settings_free, or it leaks.
	const char *name;
	size_t offset;
};

const string_setting string_settings[] = {
	{"remote_clientid", offsetof(bridge_settings, remote_clientid)},
	{"local_clientid", offsetof(bridge_settings, local_clientid)},
	{"remote_username", offsetof(bridge_settings, remote_username)},
	{"remote_password", offsetof(bridge_settings, remote_password)},
	{"local_username", offsetof(bridge_settings, local_username)},
	{"local_password", offsetof(bridge_settings, local_password)},
	{"bridge_bind_address", offsetof(bridge_settings, bind_address)},
	{"bridge_cafile", offsetof(bridge_settings, tls_cafile)},
	{"bridge_capath", offsetof(bridge_settings, tls_capath)},
	{"bridge_certfile", offsetof(bridge_settings, tls_certfile)},
	{"bridge_keyfile", offsetof(bridge_settings, tls_keyfile)},
	{"bridge_ciphers", offsetof(bridge_settings, tls_ciphers)},
	{"bridge_ciphers_tls1.3", offsetof(bridge_settings, tls_13_ciphers)},
	{"bridge_psk", offsetof(bridge_settings, tls_psk)},
	{"bridge_identity", offsetof(bridge_settings, tls_psk_identity)},
	{"bridge_alpn", offsetof(bridge_settings, tls_alpn)},
};

// Same scheme as string_setting, but the offset must belong to a bool field, since the value is
// written through a bool pointer.
struct bool_setting {
	const char *name;
	size_t offset;
};

const bool_setting bool_settings[] = {
	{"try_private", offsetof(bridge_settings, try_private)},
	{"notifications", offsetof(bridge_settings, notifications)},
	{"notifications_local_only", offsetof(bridge_settings, notifications_local_only)},
	{"cleansession", offsetof(bridge_settings, clean_start)},
	{"local_cleansession", offsetof(bridge_settings, clean_start_local)},
	{"bridge_outgoing_retain", offsetof(bridge_settings, outgoing_retain)},
	{"bridge_insecure", offsetof(bridge_settings, tls_insecure)},
	{"bridge_require_ocsp", offsetof(bridge_settings, tls_ocsp_required)},
	{"bridge_tls_use_os_certs", offsetof(bridge_settings, tls_use_os_certs)},
};

// Tries the two tables first, then the settings that need a range, a fixed set of words or several
// words. Numbers are parsed as long long and narrowed only after the range check, so the casts to
// the field types can't lose digits. A rejected value is logged with its file position and leaves
// its field unchanged.
int parse_bridge_setting(struct bridge_settings *bridge, const char *name, const char *value, const conf_pos &pos)
{
	for(const auto &s : string_settings) {
		if(!strcmp(s.name, name)) {
			return config__set_string((char **)((char *)bridge + s.offset), value);
		}
	}
	for(const auto &s : bool_settings) {
		if(!strcmp(s.name, name)) {
			bool b;
			if(!config__parse_bool(value, &b)) {
				return err_value(pos, value);
			}
			*(bool *)((char *)bridge + s.offset) = b;
			// Records that the setting was given at all. An explicit false looks just like the
			// default, and finish_bridge would otherwise overwrite it with the value of
			// cleansession.
			if(!strcmp(name, "local_cleansession")) {
				bridge->clean_start_local_set = true;
			}
			return CORV_ERR_SUCCESS;
		}
	}
	long long v;
	if(!strcmp(name, "address") || !strcmp(name, "addresses")) {
		std::vector<std::string> words = split_words(value);
		// Addresses are appended, so repeated lines add up, and their order is the order in which
		// attempt_failed moves through them. A blank value adds nothing and passes here;
		// finish_bridge then refuses a bridge without an address.
		for(const std::string &w : words) {
			int rc = add_address(bridge, w, pos);
			if(rc) {
				return rc;
			}
		}
		return CORV_ERR_SUCCESS;
	}
	if(!strcmp(name, "topic")) {
		return parse_topic(bridge, value, pos);
	}
	if(!strcmp(name, "bridge_protocol_version")) {
		if(!strcmp(value, "mqttv31")) {
			bridge->protocol_version = PROTOCOL_VERSION_v31;
		} else if(!strcmp(value, "mqttv311")) {
			bridge->protocol_version = PROTOCOL_VERSION_v311;
		} else if(!strcmp(value, "mqttv50")) {
			bridge->protocol_version = PROTOCOL_VERSION_v5;
		} else {
			return err_value(pos, value);
		}
		return CORV_ERR_SUCCESS;
	}
	if(!strcmp(name, "bridge_tls_version")) {
		if(strcmp(value, "tlsv1.2") && strcmp(value, "tlsv1.3")) {
			return err_value(pos, value);
		}
		return config__set_string(&bridge->tls_version, value);
	}
	if(!strcmp(name, "notification_topic")) {
		// Must be a topic that can be published to, so wildcards are refused: the bridge publishes
		// its state there and also uses it as the will topic.
		if(corvelane_pub_topic_check(value) != CORV_ERR_SUCCESS) {
			return err_value(pos, value);
		}
		return config__set_string(&bridge->notification_topic, value);
	}
	if(!strcmp(name, "keepalive_interval")) {
		if(!config__parse_int(value, 0, 65535, &v)) {
			return err_value(pos, value);
		}
		bridge->keepalive = (uint16_t)v;
		return CORV_ERR_SUCCESS;
	}
	if(!strcmp(name, "restart_timeout")) {
		std::vector<std::string> words = split_words(value);
		long long base, cap;
		if(words.empty() || words.size() > 2 || !config__parse_int(words[0].c_str(), 1, 86400, &base)) {
			return err_value(pos, value);
		}
		// With one word the cap equals the base and the delay never grows: "7" means 7 seconds
		// between attempts. With two words the base is the lower limit for the cap, so "5 60" is
		// accepted and "10 5" is refused.
		cap = base;
		if(words.size() == 2 && (!config__parse_int(words[1].c_str(), base, 86400, &cap))) {
			return err_value(pos, value);
		}
		bridge->restart_timeout_base = (int)base;
		bridge->restart_timeout_cap = (int)cap;
		return CORV_ERR_SUCCESS;
	}
	if(!strcmp(name, "start_type")) {
		if(!strcmp(value, "automatic")) {
			bridge->start_type = bst_automatic;
		} else if(!strcmp(value, "lazy")) {
			bridge->start_type = bst_lazy;
		} else if(!strcmp(value, "once")) {
			bridge->start_type = bst_once;
		} else {
			return err_value(pos, value);
		}
		return CORV_ERR_SUCCESS;
	}
	if(!strcmp(name, "threshold")) {
		// The minimum of 1 keeps a lazy bridge from connecting with nothing waiting.
		if(!config__parse_int(value, 1, INT_MAX, &v)) {
			return err_value(pos, value);
		}
		bridge->threshold = (int)v;
		return CORV_ERR_SUCCESS;
	}
	if(!strcmp(name, "idle_timeout")) {
		// 0 is allowed and means that a lazy bridge is not stopped for being idle; check_one tests
		// for it.
		if(!config__parse_int(value, 0, INT_MAX, &v)) {
			return err_value(pos, value);
		}
		bridge->idle_timeout = (int)v;
		return CORV_ERR_SUCCESS;
	}
	if(!strcmp(name, "bridge_max_topic_alias")) {
		if(!config__parse_int(value, 0, 65535, &v)) {
			return err_value(pos, value);
		}
		bridge->max_topic_alias = (uint16_t)v;
		return CORV_ERR_SUCCESS;
	}
	if(!strcmp(name, "bridge_receive_maximum")) {
		if(!config__parse_int(value, 1, 65535, &v)) {
			return err_value(pos, value);
		}
		bridge->receive_maximum = (uint16_t)v;
		return CORV_ERR_SUCCESS;
	}
	if(!strcmp(name, "bridge_session_expiry_interval")) {
		// Zero means the property is left out of CONNECT, which MQTT 5 treats the same as an
		// expiry of 0: the remote session ends with the connection.
		if(!config__parse_int(value, 0, UINT32_MAX, &v)) {
			return err_value(pos, value);
		}
		bridge->session_expiry_interval = (uint32_t)v;
		return CORV_ERR_SUCCESS;
	}
	if(!strcmp(name, "bridge_max_packet_size")) {
		if(!config__parse_int(value, 0, 268435460, &v)) {
			return err_value(pos, value);
		}
		bridge->max_packet_size = (uint32_t)v;
		return CORV_ERR_SUCCESS;
	}
	// Not reached for names that is_bridge_keyword accepts, as long as its list and the branches
	// above are kept in step.
	return CORV_ERR_NOT_FOUND;
}

/* Names that belong to a bridge block, to tell "outside a connection block" from "unknown". */
bool is_bridge_keyword(const char *name)
{
	// Has to name every setting that parse_bridge_setting handles outside its two tables. A
	// setting missing here is reported to the caller as unknown before it reaches its branch.
	static const char *const others[] = {
		"address", "addresses", "topic", "bridge_protocol_version", "bridge_tls_version", "notification_topic",
		"keepalive_interval", "restart_timeout", "start_type", "threshold", "idle_timeout", "bridge_max_topic_alias",
		"bridge_receive_maximum", "bridge_session_expiry_interval", "bridge_max_packet_size",
	};
	for(const auto &s : string_settings) {
		if(!strcmp(s.name, name)) {
			return true;
		}
	}
	for(const auto &s : bool_settings) {
		if(!strcmp(s.name, name)) {
			return true;
		}
	}
	for(const char *o : others) {
		if(!strcmp(o, name)) {
			return true;
		}
	}
	return false;
}

// Runs once a bridge block is complete: checks rules that involve several settings, which can't be
// tested line by line because their order in the file is free, and fills in the ids and topic that
// were not given. Afterwards both client ids and the notification topic are set, which the
// connection code uses without testing for null.
int finish_bridge(struct bridge_settings *bridge)
{
	if(bridge->address_count == 0) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Bridge %s has no address.", bridge->name);
		return CORV_ERR_INVAL;
	}
	if(bridge->topic_count == 0) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Bridge %s has no topic.", bridge->name);
		return CORV_ERR_INVAL;
	}
	// The derived names build on one another, so the order matters. On host "gw1" a bridge "cloud"
	// gets the remote id "gw1.cloud", then the local id "local.gw1.cloud", and further down the
	// topic "$SYS/broker/connection/gw1.cloud/state".
	if(!bridge->remote_clientid) {
		char host[256] = "";
		// One byte less than the buffer is offered and the buffer starts zeroed, so the name is
		// terminated even if gethostname cuts it off without a terminator.
		if(gethostname(host, sizeof(host) - 1) != 0 || !host[0]) {
			snprintf(host, sizeof(host), "corvelane");
		}
		std::string id = std::string(host) + "." + bridge->name;
		if(config__set_string(&bridge->remote_clientid, id.c_str())) {
			return CORV_ERR_NOMEM;
		}
	}
	if(!bridge->local_clientid) {
		std::string id = std::string("local.") + bridge->remote_clientid;
		if(config__set_string(&bridge->local_clientid, id.c_str())) {
			return CORV_ERR_NOMEM;
		}
	}
	if(!bridge->clean_start_local_set) {
		bridge->clean_start_local = bridge->clean_start;
	}
	// MQTT 3.1 and 3.1.1 don't allow a password without a user name in CONNECT; MQTT 5 does.
	if(bridge->remote_password && !bridge->remote_username && bridge->protocol_version != PROTOCOL_VERSION_v5) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Bridge %s has remote_password without remote_username.",
					bridge->name);
		return CORV_ERR_INVAL;
	}
	if((bridge->tls_psk != nullptr) != (bridge->tls_psk_identity != nullptr)) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Bridge %s needs both bridge_psk and bridge_identity.", bridge->name);
		return CORV_ERR_INVAL;
	}
	if(bridge->tls_psk && (bridge->tls_cafile || bridge->tls_capath)) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Bridge %s cannot use both certificates and a PSK.", bridge->name);
		return CORV_ERR_INVAL;
	}
	if((bridge->tls_certfile != nullptr) != (bridge->tls_keyfile != nullptr)) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Bridge %s needs both bridge_certfile and bridge_keyfile.",
					bridge->name);
		return CORV_ERR_INVAL;
	}
	if(bridge->tls_certfile && !bridge->tls_cafile && !bridge->tls_capath && !bridge->tls_use_os_certs) {
		log__printf(nullptr, CORV_LOG_ERR,
					"Error: Bridge %s has bridge_certfile but no bridge_cafile, bridge_capath or "
					"bridge_tls_use_os_certs.",
					bridge->name);
		return CORV_ERR_INVAL;
	}
	if(bridge->tls_psk) {
		unsigned char key[512];
		// The key is decoded only to find mistakes at load time; the decoded bytes are dropped and
		// the setting stays in hexadecimal form.
		if(corvelane__hex2bin(bridge->tls_psk, key, (int)sizeof(key)) <= 0) {
			log__printf(nullptr, CORV_LOG_ERR, "Error: Bridge %s has an invalid bridge_psk (an even number of hexadecimal digits expected).",
						bridge->name);
			return CORV_ERR_INVAL;
		}
	}
	if(!bridge->notification_topic) {
		std::string topic = std::string("$SYS/broker/connection/") + bridge->remote_clientid + "/state";
		// The id becomes part of the topic, so one containing '+' or '#' is refused here. Setting
		// notification_topic explicitly avoids the check, since this branch is then skipped.
		if(corvelane_pub_topic_check(topic.c_str()) != CORV_ERR_SUCCESS) {
			log__printf(nullptr, CORV_LOG_ERR, "Error: Bridge %s: remote_clientid does not make a valid notification topic.",
						bridge->name);
			return CORV_ERR_INVAL;
		}
		if(config__set_string(&bridge->notification_topic, topic.c_str())) {
			return CORV_ERR_NOMEM;
		}
	}
	return CORV_ERR_SUCCESS;
}

/* ---- Connections ------------------------------------------------------------------------------ */

/* The connection record borrows the bridge's TLS strings (the settings own them). */
void copy_tls_settings(struct corvelane *ctx, const struct bridge_settings *bridge)
{
	ctx->tls_cafile = bridge->tls_cafile;
	ctx->tls_capath = bridge->tls_capath;
	ctx->tls_certfile = bridge->tls_certfile;
	ctx->tls_keyfile = bridge->tls_keyfile;
	ctx->tls_version = bridge->tls_version;
	ctx->tls_ciphers = bridge->tls_ciphers;
	ctx->tls_13_ciphers = bridge->tls_13_ciphers;
	ctx->tls_psk = bridge->tls_psk;
	ctx->tls_psk_identity = bridge->tls_psk_identity;
	ctx->tls_alpn = bridge->tls_alpn;
	ctx->tls_keyform = corv_k_pem;
	ctx->tls_use_os_certs = bridge->tls_use_os_certs;
	ctx->tls_ocsp_required = bridge->tls_ocsp_required;
	ctx->tls_skip_host_check = bridge->tls_insecure;
	// The remote certificate is verified only when there is something to verify it against: a CA
	// file, a CA directory or the system certificates.
	ctx->tls_verify_mode = (bridge->tls_cafile || bridge->tls_capath || bridge->tls_use_os_certs) ? SSL_VERIFY_PEER
																							 : SSL_VERIFY_NONE;
}

// Undoes the borrowing without freeing anything. The strings and the SSL_CTX are released by
// bridge__settings_free, so the record has to let go of them before it is cleaned up itself.
void clear_tls_settings(struct corvelane *ctx)
{
	ctx->tls_cafile = nullptr;
	ctx->tls_capath = nullptr;
	ctx->tls_certfile = nullptr;
	ctx->tls_keyfile = nullptr;
	ctx->tls_version = nullptr;
	ctx->tls_ciphers = nullptr;
	ctx->tls_13_ciphers = nullptr;
	ctx->tls_psk = nullptr;
	ctx->tls_psk_identity = nullptr;
	ctx->tls_alpn = nullptr;
	ctx->tls_ctx = nullptr;
}

/* Local subscriptions carry what goes to the remote broker. A two-way topic must not send back
 * what came from the remote (no local); the retain flag is forwarded as published. */
int add_local_subscriptions(struct corvelane *ctx, struct bridge_settings *bridge)
{
	for(struct bridge_topic_entry *cur = bridge->topics; cur; cur = cur->next) {
		// Inward topics have no local subscription; bridge__on_connect subscribes to those on the
		// remote side. An entry without a local topic has nothing to subscribe to.
		if(cur->direction == bridge_dir_in || !cur->local_topic) {
			continue;
		}
		struct corvelane_subscription sub = {};
		sub.clientid = ctx->id;
		sub.topic_filter = cur->local_topic;
		sub.options = (uint8_t)(cur->qos | MQTT_SUB_OPT_RETAIN_AS_PUBLISHED);
		if(cur->direction == bridge_dir_both) {
			sub.options |= MQTT_SUB_OPT_NO_LOCAL;
		}
		int rc = sub__add(ctx, &sub);
		// An existing subscription is expected when the session was restored by persistence, so it
		// doesn't count as a failure.
		if(rc && rc != CORV_ERR_SUB_EXISTS) {
			log__printf(nullptr, CORV_LOG_ERR, "Error: Bridge %s could not subscribe locally to '%s': %s.", bridge->name,
						cur->local_topic, corvelane_strerror(rc));
			return rc;
		}
	}
	return CORV_ERR_SUCCESS;
}

/* Creates (or takes over, when persistence restored the session) the bridge's connection record. */
struct corvelane *bridge_context_new(struct bridge_settings *bridge)
{
	struct corvelane *ctx = nullptr;
	HASH_FIND(hh_id, db.contexts_by_id, bridge->local_clientid, strlen(bridge->local_clientid), ctx);
	// Only an offline session that belongs to no bridge may be taken over. One with a socket is a
	// live client, and one with a bridge already serves another block.
	if(ctx && (ctx->sock != -1 || ctx->bridge)) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Bridge %s: client id %s is already in use.", bridge->name,
					bridge->local_clientid);
		return nullptr;
	}
	if(ctx) {
		/* A restored session: its queue is the bridge's; it must no longer expire. */
		session_expiry__remove(ctx);
	} else {
		ctx = context__init(-1);
		if(!ctx) {
			return nullptr;
		}
		ctx->id = corvelane_strdup(bridge->local_clientid);
		// The record isn't in the id table yet, so it is simply cleaned up. It may be listed only
		// once it has an id, because that is the table's key.
		if(!ctx->id) {
			context__cleanup(ctx, true);
			return nullptr;
		}
		context__add_to_by_id(ctx);
	}
	ctx->bridge = bridge;
	bridge->context = ctx;
	ctx->protocol = bridge->protocol_version;
	ctx->max_qos = 2;
	ctx->retain_available = bridge->outgoing_retain;
	ctx->clean_start = false;
	/* The session outlives every single connection: it is the bridge's queue. */
	ctx->session_expiry_interval = UINT32_MAX;
	ctx->keepalive = bridge->keepalive;
	// A restored session may carry an old user name. Unlike the TLS strings this one is owned by
	// the record, hence the free and the copy.
	corvelane_free(ctx->username);
	ctx->username = nullptr;
	if(bridge->local_username) {
		ctx->username = corvelane_strdup(bridge->local_username);
	}
	copy_tls_settings(ctx, bridge);

	// Has to come before the local subscriptions are added: it drops what a restored session
	// brought along, and done later it would remove the new subscriptions too.
	if(bridge->clean_start_local) {
		sub__clean_session(ctx);
		db__messages_delete(ctx, false);
	}
	if(add_local_subscriptions(ctx, bridge)) {
		return nullptr;
	}
	return ctx;
}

// Doubles the base for each failure after the first, up to the cap. With the defaults of 5 and 30,
// the first failure waits 5 seconds, the second 10, the third 20, and the fourth 30 because 40
// exceeds the cap. With no failures counted, as after a lost working connection, the base applies.
time_t backoff_delay(const struct bridge_settings *bridge)
{
	int shift = bridge->failed_attempts > 1 ? bridge->failed_attempts - 1 : 0;
	// The shift is limited because failed_attempts grows for as long as the remote can't be
	// reached. The largest base, 86400, shifted by 16 still fits easily in a long long.
	if(shift > 16) {
		shift = 16;
	}
	long long delay = (long long)bridge->restart_timeout_base << shift;
	if(delay > bridge->restart_timeout_cap) {
		delay = bridge->restart_timeout_cap;
	}
	return (time_t)delay;
}

/* An attempt that never got an accepted CONNACK: next address, longer wait. */
void attempt_failed(struct bridge_settings *bridge)
{
	// Counted before the delay is computed, so the first failure already sees 1 and waits the base
	// time. With two addresses the index goes 0, 1, 0, and so on.
	bridge->failed_attempts++;
	if(bridge->address_count > 0) {
		bridge->cur_address = (bridge->cur_address + 1) % bridge->address_count;
	}
	bridge->restart_t = db.now_s + backoff_delay(bridge);
}

// Publishes the state as a retained message at QoS 1, so local clients that subscribe later still
// learn it. The payload length is fixed at 1, so state must be a single character.
void publish_local_state(struct bridge_settings *bridge, const char *state)
{
	if(!bridge->notifications || !bridge->context) {
		return;
	}
	corvelane_property *props = nullptr;
	db__messages_easy_queue(bridge->context, bridge->notification_topic, 1, 1, state, 1, 0, &props);
}

/* Starts one connection attempt. 0 when a socket was opened (connected or connecting). */
int bridge_connect(struct corvelane *ctx)
{
	struct bridge_settings *bridge = ctx->bridge;
	if(ctx->sock != -1) {
		return CORV_ERR_SUCCESS;
	}
	// The index is valid because finish_bridge refuses a bridge without addresses and
	// attempt_failed wraps it.
	const struct bridge_address *addr = &bridge->addresses[bridge->cur_address];

	/* Nothing of the previous connection may go out on the new one before CONNECT. */
	packet__cleanup_all(ctx);
	alias__free_all(ctx);
	ctx->ping_sent = 0;
	ctx->last_msg_in = db.now_s;
	ctx->next_send_due = db.now_s;
	ctx->protocol = bridge->protocol_version;
	ctx->keepalive = bridge->keepalive;
	ctx->maximum_packet_size = 0;
	ctx->alias_max_broker = 0;
	corvelane__set_state(ctx, corv_cs_new);
	db__message_reconnect_reset(ctx);

	log__printf(nullptr, CORV_LOG_NOTICE, "Connecting bridge %s (%s:%d)", bridge->name, addr->host, addr->port);
	// Start of the period in which check_one waits for an accepted CONNACK; it covers the network
	// connect as well.
	bridge->connect_started = db.now_s;
	int rc = net__socket_connect(ctx, addr->host, addr->port, bridge->bind_address, false);
	// Taken over before rc is checked, so a context created for a failed attempt is also released
	// with the settings.
	bridge->tls_ctx = ctx->tls_ctx;
	// Positive codes are real failures. CORV_ERR_CONN_PENDING is not among them: it means the
	// non-blocking connect is under way and is handled further down.
	if(rc > 0) {
		if(rc == CORV_ERR_EAI) {
			log__printf(nullptr, CORV_LOG_ERR, "Error creating bridge %s: %s.", bridge->name, gai_strerror(errno));
		} else if(rc == CORV_ERR_ERRNO) {
			log__printf(nullptr, CORV_LOG_ERR, "Error creating bridge %s: %s.", bridge->name, strerror(errno));
		} else {
			log__printf(nullptr, CORV_LOG_ERR, "Error creating bridge %s: %s.", bridge->name, corvelane_strerror(rc));
		}
		// Called directly because attempt_active is still false here, so check_one won't count
		// this failure a second time through connection_ended.
		attempt_failed(bridge);
		return rc;
	}
	// From here on the end of the attempt is handled by connection_ended, even if the socket is
	// closed elsewhere: check_one finds this flag set and the socket gone.
	bridge->attempt_active = true;
	HASH_ADD(hh_sock, db.contexts_by_sock, sock, sizeof(ctx->sock), ctx);
	ctx->in_by_sock = true;
	mux__new(ctx);
	if(rc == CORV_ERR_CONN_PENDING) {
		corvelane__set_state(ctx, corv_cs_connect_pending);
		// A pending connect is reported by the socket becoming writable, so the record must wait
		// for output and not just for input.
		mux__add_out(ctx);
	}

	if(bridge->notifications && !bridge->notifications_local_only) {
		/* The remote announces our loss of connection itself; the same text goes out on connect. */
		will__set(ctx, bridge->notification_topic, 1, "0", 1, true, nullptr);
	}
	corvelane_property *props = nullptr;
	if(ctx->protocol == PROTOCOL_VERSION_v5) {
		if(bridge->session_expiry_interval) {
			corvelane_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, bridge->session_expiry_interval);
		}
		if(bridge->receive_maximum) {
			corvelane_property_add_int16(&props, MQTT_PROP_RECEIVE_MAXIMUM, bridge->receive_maximum);
		}
		if(bridge->max_packet_size) {
			corvelane_property_add_int32(&props, MQTT_PROP_MAXIMUM_PACKET_SIZE, bridge->max_packet_size);
		}
	}
	// The will has to be set before this call, as CONNECT carries it. Properties are built for
	// MQTT 5 only, and settings left at 0 are not sent.
	rc = send__connect(ctx, bridge->keepalive, bridge->clean_start, props);
	corvelane_property_free_all(&props);
	/* The will lives on the remote broker only; locally the disconnect is announced by the bridge
	 * module, so the record must not publish it here as well. */
	will__clear(ctx);
	if(rc) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Bridge %s could not send CONNECT: %s.", bridge->name,
					corvelane_strerror(rc));
		// attempt_active stays true on purpose: the next bridge__check sees the closed socket and
		// runs connection_ended, which sets the wait and the next address.
		do_disconnect(ctx, rc);
		return rc;
	}
	return CORV_ERR_SUCCESS;
}

/* The current attempt or connection has ended (its socket is closed). */
void connection_ended(struct bridge_settings *bridge)
{
	bridge->attempt_active = false;
	if(bridge->online) {
		bridge->online = false;
		bridge->failed_attempts = 0;
		bridge->restart_t = db.now_s + backoff_delay(bridge);
		log__printf(nullptr, CORV_LOG_NOTICE, "Bridge %s disconnected.", bridge->name);
		publish_local_state(bridge, "0");
	} else {
		attempt_failed(bridge);
	}
	if(bridge->start_type == bst_once) {
		bridge->stopped = true;
		log__printf(nullptr, CORV_LOG_NOTICE, "Bridge %s will not reconnect (start_type once).", bridge->name);
	} else if(bridge->start_type == bst_automatic) {
		log__printf(nullptr, CORV_LOG_INFO, "Bridge %s reconnecting in %d seconds.", bridge->name,
					(int)(bridge->restart_t - db.now_s));
	}
}

// One step of the bridge's state machine, driven by the socket. With a socket it watches
// keepalive, idle time or the wait for CONNACK. Without one it first finishes the bookkeeping of
// the attempt that ended, then decides whether a new one is due.
void check_one(struct bridge_settings *bridge)
{
	struct corvelane *ctx = bridge->context;
	if(!ctx || bridge->stopped) {
		return;
	}
	if(ctx->state == corv_cs_disused) {
		/* Something else retired the record (a client took over its id): the bridge cannot go on. */
		log__printf(nullptr, CORV_LOG_ERR, "Error: Bridge %s lost its session; the bridge is stopped.", bridge->name);
		// The record is no longer the bridge's, so the pointer is dropped before it can dangle;
		// with stopped set, later checks return at once.
		bridge->context = nullptr;
		bridge->stopped = true;
		return;
	}
	if(ctx->sock != -1) {
		if(bridge->online) {
			corvelane__check_keepalive(ctx);
			// The keepalive check may have closed the socket. The end is then handled here
			// straight away and not on the next pass.
			if(ctx->sock == -1) {
				do_disconnect(ctx, CORV_ERR_KEEPALIVE);
				connection_ended(bridge);
				return;
			}
			if(bridge->start_type == bst_lazy && bridge->idle_timeout > 0) {
				// Idle means that nothing is waiting to go out. Messages queued or in flight move
				// the start of the idle period to now, so the bridge doesn't stop in the middle of
				// a delivery.
				if(ctx->msgs_out.inflight_count > 0 || ctx->msgs_out.queued_count > 0) {
					bridge->last_activity = db.now_s;
				} else if(db.now_s - bridge->last_activity >= bridge->idle_timeout) {
					log__printf(nullptr, CORV_LOG_NOTICE, "Bridge %s stopping after %d seconds idle.", bridge->name,
								bridge->idle_timeout);
					// DISCONNECT has to be sent while the socket is open. After a normal
					// DISCONNECT the remote broker discards the will, so it doesn't publish "0" by
					// itself.
					send__disconnect(ctx, 0, nullptr);
					do_disconnect(ctx, CORV_ERR_SUCCESS);
					connection_ended(bridge);
					// Overrides the back-off that connection_ended has just set. The bridge then
					// waits only for its threshold and not for a time.
					bridge->restart_t = 0; /* a lazy bridge starts again as soon as enough waits */
				}
			}
		} else {
			// A keepalive of 0 switches keepalive off but must not mean waiting forever for
			// CONNACK, so 60 seconds apply. The comparison is strict: with a limit of 60 the
			// attempt ends at 61.
			time_t limit = bridge->keepalive ? bridge->keepalive : 60;
			if(db.now_s - bridge->connect_started > limit) {
				log__printf(nullptr, CORV_LOG_NOTICE, "Bridge %s: no CONNACK within %d seconds.", bridge->name,
							(int)limit);
				do_disconnect(ctx, CORV_ERR_KEEPALIVE);
				connection_ended(bridge);
			}
		}
		return;
	}

	// The socket is gone but the record is still marked as listed by socket, so the disconnect was
	// not completed. This has to happen before a new attempt, which adds the record to that table
	// again.
	if(ctx->in_by_sock) {
		do_disconnect(ctx, CORV_ERR_CONN_LOST);
	}
	/* The bridge's session never expires while the bridge exists. */
	session_expiry__remove(ctx);
	if(bridge->attempt_active) {
		connection_ended(bridge);
	}
	// Tested after connection_ended, which may just have stopped the bridge or set a new waiting
	// time.
	if(bridge->stopped || db.now_s < bridge->restart_t) {
		return;
	}
	// With the default threshold of 10, nine waiting messages leave a lazy bridge offline and the
	// tenth lets it connect on the next check.
	if(bridge->start_type == bst_lazy && ctx->msgs_out.queued_count + ctx->msgs_out.inflight_count < bridge->threshold) {
		return;
	}
	bridge_connect(ctx);
}

} // namespace

/* ---- Public functions ------------------------------------------------------------------------- */

int config__bridge_setting(struct broker_config *config, const char *name, const char *value, const char *file,
						   int line)
{
	conf_pos pos{name, file, line};
	// A "connection" line opens a block and later settings go to the newest bridge, so the order
	// of lines in the file matters. Names must be unique.
	if(!strcmp(name, "connection")) {
		for(int i = 0; i < config->bridge_count; i++) {
			if(!strcmp(config->bridges[i]->name, value)) {
				return err_text(pos, "Duplicate bridge name");
			}
		}
		struct bridge_settings **grown = (struct bridge_settings **)corvelane_realloc(
			config->bridges, sizeof(struct bridge_settings *) * (size_t)(config->bridge_count + 1));
		if(!grown) {
			return CORV_ERR_NOMEM;
		}
		// The larger array is kept even if creating the bridge fails next. The count is still the
		// old one then, so config__bridge_free doesn't touch the unused slot.
		config->bridges = grown;
		struct bridge_settings *bridge = bridge_new(value);
		if(!bridge) {
			return CORV_ERR_NOMEM;
		}
		config->bridges[config->bridge_count++] = bridge;
		return CORV_ERR_SUCCESS;
	}
	// Checked before the test for an open block, so that a keyword unrelated to bridges is
	// returned as not found and doesn't cause an error about a missing block.
	if(!is_bridge_keyword(name)) {
		return CORV_ERR_NOT_FOUND;
	}
	if(config->bridge_count == 0) {
		return err_text(pos, "Bridge setting outside a connection block");
	}
	return parse_bridge_setting(config->bridges[config->bridge_count - 1], name, value, pos);
}

// Call it once the configuration has been read and before bridge__start_all, which needs the
// derived ids. Any failure is returned as CORV_ERR_INVAL, even when memory ran out.
int config__bridge_finish(struct broker_config *config)
{
	for(int i = 0; i < config->bridge_count; i++) {
		int rc = finish_bridge(config->bridges[i]);
		if(rc) {
			return CORV_ERR_INVAL;
		}
		// Compares only with earlier bridges, whose ids are already filled in, so a clash between
		// derived and explicit ids is found as well. Two bridges with one local id would compete
		// for the same session.
		for(int j = 0; j < i; j++) {
			if(!strcmp(config->bridges[j]->local_clientid, config->bridges[i]->local_clientid)) {
				log__printf(nullptr, CORV_LOG_ERR, "Error: Bridges %s and %s use the same local client id %s.",
							config->bridges[j]->name, config->bridges[i]->name, config->bridges[i]->local_clientid);
				return CORV_ERR_INVAL;
			}
		}
	}
	return CORV_ERR_SUCCESS;
}

// Also handles a partly configured bridge, as fields not yet set are null or zero. No connection
// record may still borrow the strings or the SSL_CTX when this runs.
void bridge__settings_free(struct bridge_settings *bridge)
{
	if(!bridge) {
		return;
	}
	bridge__cleanup_topics(bridge);
	for(int i = 0; i < bridge->address_count; i++) {
		corvelane_free(bridge->addresses[i].host);
	}
	corvelane_free(bridge->addresses);
	char **strings[] = {
		&bridge->name, &bridge->remote_clientid, &bridge->remote_username, &bridge->remote_password,
		&bridge->local_username, &bridge->local_clientid, &bridge->local_password, &bridge->bind_address,
		&bridge->notification_topic, &bridge->tls_cafile, &bridge->tls_capath, &bridge->tls_certfile,
		&bridge->tls_keyfile, &bridge->tls_version, &bridge->tls_ciphers, &bridge->tls_13_ciphers,
		&bridge->tls_psk, &bridge->tls_psk_identity, &bridge->tls_alpn,
	};
	for(char **s : strings) {
		corvelane_free(*s);
	}
	if(bridge->tls_ctx) {
		SSL_CTX_free(bridge->tls_ctx);
	}
	corvelane_free(bridge);
}

void config__bridge_free(struct broker_config *config)
{
	if(!config) {
		return;
	}
	for(int i = 0; i < config->bridge_count; i++) {
		bridge__settings_free(config->bridges[i]);
	}
	corvelane_free(config->bridges);
	// Leaves an empty but usable configuration, so a second call finds no bridges to free.
	config->bridges = nullptr;
	config->bridge_count = 0;
}

int bridge__start_all(void)
{
	if(!db.config) {
		return CORV_ERR_SUCCESS;
	}
	for(int i = 0; i < db.config->bridge_count; i++) {
		struct bridge_settings *bridge = db.config->bridges[i];
		struct corvelane *ctx = bridge_context_new(bridge);
		// One bridge that can't start doesn't hold back the others. It is marked stopped so that
		// bridge__check leaves it alone, and the function still reports success.
		if(!ctx) {
			log__printf(nullptr, CORV_LOG_ERR, "Error: Unable to start bridge %s.", bridge->name);
			bridge->stopped = true;
			continue;
		}
		// A lazy bridge gets its record and subscriptions now, so messages can queue on it, but
		// connects only from bridge__check once its threshold is reached.
		if(bridge->start_type != bst_lazy) {
			bridge_connect(ctx);
		}
	}
	return CORV_ERR_SUCCESS;
}

// To be called when the remote broker has accepted the connection. It ends the CONNACK wait in
// check_one by setting online, clears the failure count, announces the state and only then
// subscribes on the remote side. An error is returned to the caller without closing the connection
// here.
int bridge__on_connect(struct corvelane *context)
{
	struct bridge_settings *bridge = context ? context->bridge : nullptr;
	if(!bridge) {
		return CORV_ERR_INVAL;
	}
	bridge->online = true;
	bridge->failed_attempts = 0;
	bridge->last_activity = db.now_s;
	log__printf(nullptr, CORV_LOG_NOTICE, "Bridge %s connected to %s:%d.", bridge->name,
				bridge->addresses[bridge->cur_address].host, bridge->addresses[bridge->cur_address].port);

	if(bridge->notifications) {
		publish_local_state(bridge, "1");
		if(!bridge->notifications_local_only) {
			// Retained on the same topic as the will, so this "1" replaces the "0" that the remote
			// broker published when an earlier connection was lost.
			int rc = send__real_publish(context, 0, bridge->notification_topic, 1, "1", 0, true, false, 0, nullptr, 0);
			if(rc) {
				return rc;
			}
		}
	}

	/* No local on our subscriptions to the remote: what we forward must not come back to us. With
	 * 3.1/3.1.1 only an announced bridge gets that from the remote broker. */
	int options = context->protocol == PROTOCOL_VERSION_v5
					  ? (MQTT_SUB_OPT_NO_LOCAL | MQTT_SUB_OPT_RETAIN_AS_PUBLISHED)
					  : 0;
	// Subscriptions are sent again on each connect, so it makes no difference whether the remote
	// broker kept the session.
	for(struct bridge_topic_entry *cur = bridge->topics; cur; cur = cur->next) {
		if(cur->direction == bridge_dir_out || !cur->remote_topic) {
			continue;
		}
		char *filter = cur->remote_topic;
		int rc = send__subscribe(context, nullptr, 1, &filter, cur->qos | options, nullptr);
		if(rc) {
			log__printf(nullptr, CORV_LOG_ERR, "Error: Bridge %s could not subscribe to '%s': %s.", bridge->name,
						cur->remote_topic, corvelane_strerror(rc));
			return rc;
		}
	}
	return CORV_ERR_SUCCESS;
}

void bridge__check(void)
{
	if(!db.config) {
		return;
	}
	for(int i = 0; i < db.config->bridge_count; i++) {
		check_one(db.config->bridges[i]);
	}
}

// Runs at shutdown, after the connection records. The settings are freed last, because until then
// a remaining record may point into their strings.
void bridge__db_cleanup(void)
{
	if(!db.config) {
		return;
	}
	for(int i = 0; i < db.config->bridge_count; i++) {
		struct bridge_settings *bridge = db.config->bridges[i];
		/* The shutdown frees every listed connection record before this runs; a record still listed
		 * under the bridge's id is freed here. Either way the record no longer borrows the
		 * bridge's strings once the settings go. */
		if(bridge->context && bridge->local_clientid) {
			struct corvelane *found = nullptr;
			HASH_FIND(hh_id, db.contexts_by_id, bridge->local_clientid, strlen(bridge->local_clientid), found);
			// bridge->context may already have been freed, so it is only compared and never
			// followed. What gets cleaned up is the record found in the table, and only if it is
			// the same one, not another client now using the id.
			if(found == bridge->context) {
				clear_tls_settings(found);
				context__cleanup(found, true);
			}
		}
		bridge->context = nullptr;
	}
	config__bridge_free(db.config);
}
