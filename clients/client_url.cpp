/* -L and --proxy URL parsing. */
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "client_url.h"

namespace {

// Turns the -L and --proxy URLs into corv_config fields by cutting the text at its delimiters.
// client_url_parse looks the scheme up in a table, splits off the topic at the first slash, takes
// user info and port from what is before it, and ends by adding the topic. client_proxy_parse
// checks its URL to the end before it writes the first proxy field. Both set strings through
// store, which makes the new copy before it frees the old one, so a field keeps its old value when
// memory runs out.
int store(corv_config *cfg, char **field, const std::string &value)
{
	char *copy = corvelane_strdup(value.c_str());
	if(!copy) {
		err_printf(cfg, "Error: Out of memory.\n");
		return 1;
	}
	corvelane_free(*field);
	*field = copy;
	return 0;
}

/* Whole-string decimal number, or -1. */
long parse_port(const std::string &text)
{
	// The limit of six digits keeps strtol far from overflow, yet lets a value such as 70000
	// through, so that the caller's range check can refuse it.
	if(text.empty() || text.size() > 6) return -1;
	for(char c : text) {
		// strtol alone would also take leading blanks, a sign or trailing text such as "80x".
		if(c < '0' || c > '9') return -1;
	}
	return strtol(text.c_str(), nullptr, 10);
}

/* Only the escapes a user name or password needs in this URL form are accepted. */
bool percent_decode(const std::string &in, std::string &out)
{
	out.clear();
	for(size_t i = 0; i < in.size(); i++) {
		if(in[i] != '%') {
			out += in[i];
			continue;
		}
		// Two characters must follow the percent sign: "%25" passes (0 + 2 is below size 3), "%2"
		// fails (2 is not below size 2).
		if(i + 2 >= in.size()) return false;
		std::string esc = in.substr(i + 1, 2);
		if(esc == "25") {
			out += '%';
		} else if(esc == "3A" || esc == "3a") {
			out += ':';
		} else if(esc == "40") {
			out += '@';
		} else {
			// On failure out holds the text decoded so far, so callers must not use it.
			return false;
		}
		i += 2;
	}
	return true;
}

} // namespace

extern "C" {

int client_url_parse(corv_config *cfg, int kind, const char *url)
{
	struct scheme {
		const char *prefix;
		int port;
		bool tls;
		bool ws;
	};
	static const scheme schemes[] = {
		{"mqtt://", 1883, false, false},
		{"mqtts://", 8883, true, false},
		{"ws://", 1883, false, true},
		{"wss://", 8883, true, true},
	};
	const scheme *found = nullptr;
	for(const auto &s : schemes) {
		if(!strncasecmp(url, s.prefix, strlen(s.prefix))) {
			found = &s;
			break;
		}
	}
	if(!found) {
		err_printf(cfg, "Error: Unsupported URL scheme.\n\n");
		return 1;
	}
	std::string rest(url + strlen(found->prefix));
	// The first slash ends the host part and later ones belong to the topic: "host/a/b" gives
	// "host" and "a/b".
	size_t slash = rest.find('/');
	if(slash == std::string::npos) {
		err_printf(cfg, "Error: Invalid URL for -L argument specified - topic missing.\n");
		return 1;
	}
	std::string topic = rest.substr(slash + 1);
	std::string authority = rest.substr(0, slash);

	// The scheme's port is a default that an explicit port further down replaces.
	cfg->port = found->port;
	if(found->tls) cfg->tls_use_os_certs = true;
	if(found->ws) cfg->transport = CORV_T_WEBSOCKETS;

	size_t at = authority.find('@');
	if(at != std::string::npos) {
		std::string userinfo = authority.substr(0, at);
		authority = authority.substr(at + 1);
		size_t colon = userinfo.find(':');
		if(colon != std::string::npos) {
			// The split is at the first colon, so the password may hold more of them: "u:a:b"
			// gives user "u" and password "a:b".
			if(store(cfg, &cfg->password, userinfo.substr(colon + 1))) return 1;
			userinfo.resize(colon);
		}
		if(store(cfg, &cfg->username, userinfo)) return 1;
	}
	size_t colon = authority.find(':');
	if(colon != std::string::npos) {
		std::string port_text = authority.substr(colon + 1);
		long port = parse_port(port_text);
		if(port < 0 || port > 65535) {
			err_printf(cfg, "Error: Invalid port given: %s\n", port_text.c_str());
			return 1;
		}
		cfg->port = (int)port;
		authority.resize(colon);
	}
	if(!authority.empty() && store(cfg, &cfg->host, authority)) return 1;
	return cfg_add_topic(cfg, kind, topic.c_str(), "-L topic");
}

int client_proxy_parse(corv_config *cfg, const char *url)
{
	static const char prefix[] = "socks5h://";
	if(strncmp(url, prefix, strlen(prefix))) {
		/* The URL may carry a password: never echo its user part. */
		std::string shown(url);
		size_t scheme_end = shown.find("://");
		size_t at = shown.rfind('@');
		if(scheme_end != std::string::npos && at != std::string::npos && at > scheme_end) {
			shown.replace(scheme_end + 3, at - scheme_end - 3, "****");
		}
		err_printf(cfg, "Error: Unsupported proxy protocol: %s\n", shown.c_str());
		return 1;
	}
	std::string rest(url + strlen(prefix));
	std::string username, password;
	bool have_user = false, have_password = false;

	size_t at = rest.find('@');
	if(at != std::string::npos) {
		std::string userinfo = rest.substr(0, at);
		rest = rest.substr(at + 1);
		std::string user_part = userinfo, pw_part;
		size_t colon = userinfo.find(':');
		if(colon != std::string::npos) {
			user_part = userinfo.substr(0, colon);
			pw_part = userinfo.substr(colon + 1);
			// A colon inside the password has to be written as %3A. The split is done before
			// decoding, so a decoded colon is not taken for the separator.
			if(pw_part.find(':') != std::string::npos) {
				err_printf(cfg, "Error: Username cannot contain ':'.\n");
				return 1;
			}
			have_password = true;
		}
		if(!percent_decode(user_part, username) || (have_password && !percent_decode(pw_part, password))) {
			err_printf(cfg, "Error: Invalid percent-encoding in proxy user name or password.\n");
			return 1;
		}
		have_user = true;
	}

	std::string host, port_text;
	bool have_port = false;
	if(!rest.empty() && rest[0] == '[') {
		size_t close = rest.find(']');
		if(close == std::string::npos) {
			err_printf(cfg, "Error: Invalid proxy.\n");
			return 1;
		}
		host = rest.substr(1, close - 1);
		if(host.find('[') != std::string::npos || rest.find('[', close) != std::string::npos) {
			err_printf(cfg, "Error: Duplicate IPv6 address.\n");
			return 1;
		}
		std::string after = rest.substr(close + 1);
		if(!after.empty()) {
			if(after[0] != ':') {
				err_printf(cfg, "Error: Invalid proxy.\n");
				return 1;
			}
			port_text = after.substr(1);
			have_port = true;
		}
	} else {
		size_t colon = rest.find(':');
		// Without a colon, colon is npos and substr returns the whole rest.
		host = rest.substr(0, colon);
		if(colon != std::string::npos) {
			port_text = rest.substr(colon + 1);
			have_port = true;
		}
	}
	if(host.empty()) {
		err_printf(cfg, "Error: Invalid proxy.\n");
		return 1;
	}
	int port = 1080;
	if(have_port) {
		long p = parse_port(port_text);
		if(p < 1 || p > 65535) {
			// parse_port gives -1 for text it refuses, so atoi supplies the number to show:
			// "1234567" appears as it is, "abc" as 0.
			err_printf(cfg, "Error: Invalid proxy port %d\n", p < 0 ? atoi(port_text.c_str()) : (int)p);
			return 1;
		}
		port = (int)p;
	}
	if(store(cfg, &cfg->proxy_host, host)) return 1;
	cfg->proxy_port = port;
	if(have_user && store(cfg, &cfg->proxy_username, username)) return 1;
	if(have_password && store(cfg, &cfg->proxy_password, password)) return 1;
	return 0;
}

} // extern "C"
