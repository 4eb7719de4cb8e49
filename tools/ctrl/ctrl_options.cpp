/* Connection options of corvelane_ctrl. They come before the module word; the first word that is
 * not an option ends them. */
#include "ctrl.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <openssl/crypto.h>

#include "corvelane.h"

namespace {

int set_text(char **field, const char *value)
{
	free(*field);
	*field = strdup(value);
	return *field ? 0 : CORV_ERR_NOMEM;
}

bool parse_int(const char *text, long lo, long hi, int *out)
{
	char *end = nullptr;
	errno = 0;
	long v = strtol(text, &end, 10);
	if(errno || end == text || *end || v < lo || v > hi) {
		return false;
	}
	*out = (int)v;
	return true;
}

/* -L mqtt[s]://host[:port]: credentials in the URL are not accepted, they would sit in the process
 * list; use -u and -P (or the shell's prompt) instead. */
int parse_url(corv_config *cfg, const char *url)
{
	const char *rest;
	if(!strncasecmp(url, "mqtt://", 7)) {
		rest = url + 7;
		cfg->port = 1883;
		cfg->use_tls = false;
	} else if(!strncasecmp(url, "mqtts://", 8)) {
		rest = url + 8;
		cfg->port = 8883;
		cfg->use_tls = true;
	} else {
		fprintf(stderr, "Error: Unsupported URL scheme.\n");
		return 1;
	}
	if(strchr(rest, '@') || strchr(rest, '/')) {
		fprintf(stderr, "Error: Invalid URL for -L argument specified - give the username and password with -u and -P, no path.\n");
		return 1;
	}
	const char *colon = strrchr(rest, ':');
	size_t hostlen = colon ? (size_t)(colon - rest) : strlen(rest);
	if(hostlen == 0) {
		fprintf(stderr, "Error: Invalid URL for -L argument specified - no host.\n");
		return 1;
	}
	if(colon && !parse_int(colon + 1, 1, 65535, &cfg->port)) {
		fprintf(stderr, "Error: Invalid port given: %s\n", colon + 1);
		return 1;
	}
	free(cfg->host);
	cfg->host = strndup(rest, hostlen);
	return cfg->host ? 0 : CORV_ERR_NOMEM;
}

struct text_option {
	const char *short_name;
	const char *long_name;
	size_t offset; /* of the char * field in corv_config */
};

const text_option text_options[] = {
	{"-h", "--host", offsetof(corv_config, host)},
	{"-i", "--id", offsetof(corv_config, id)},
	{"-u", "--username", offsetof(corv_config, username)},
	{"-P", "--pw", offsetof(corv_config, password)},
	{nullptr, "--cafile", offsetof(corv_config, cafile)},
	{nullptr, "--capath", offsetof(corv_config, capath)},
	{nullptr, "--cert", offsetof(corv_config, certfile)},
	{nullptr, "--key", offsetof(corv_config, keyfile)},
	{"-f", nullptr, offsetof(corv_config, data_file)},
};

bool is(const char *word, const char *name)
{
	return name && !strcmp(word, name);
}

} // namespace

void init_config(ctrl_request_ctx *ctx)
{
	memset(&ctx->cfg, 0, sizeof(ctx->cfg));
	ctx->cfg.port = -1;
	ctx->cfg.timeout = 10;
}

int ctrl_config_parse(ctrl_request_ctx *ctx, int *argc, char ***argv)
{
	corv_config *cfg = &ctx->cfg;
	int i = 0;
	for(; i < *argc; i++) {
		const char *word = (*argv)[i];
		if(word[0] != '-') {
			break;
		}
		const char *next = i + 1 < *argc ? (*argv)[i + 1] : nullptr;

		const text_option *opt = nullptr;
		for(const auto &t : text_options) {
			if(is(word, t.short_name) || is(word, t.long_name)) {
				opt = &t;
				break;
			}
		}
		if(opt) {
			if(!next) {
				fprintf(stderr, "Error: %s argument given but no value specified.\n", word);
				return 1;
			}
			char **field = reinterpret_cast<char **>(reinterpret_cast<char *>(cfg) + opt->offset);
			if(set_text(field, next)) {
				fprintf(stderr, "Error: Out of memory.\n");
				return CORV_ERR_NOMEM;
			}
			if(opt->offset == offsetof(corv_config, password)) {
				/* Out of the process list (/proc/PID/cmdline) for as long as we run. */
				OPENSSL_cleanse((*argv)[i + 1], strlen((*argv)[i + 1]));
			}
			i++;
		} else if(is(word, "-p") || is(word, "--port")) {
			if(!next) {
				fprintf(stderr, "Error: -p argument given but no port specified.\n");
				return 1;
			}
			if(!parse_int(next, 1, 65535, &cfg->port)) {
				fprintf(stderr, "Error: Invalid port given: %s\n", next);
				return 1;
			}
			i++;
		} else if(is(word, "-W")) {
			if(!next || !parse_int(next, 1, 3600, &cfg->timeout)) {
				fprintf(stderr, "Error: -W argument given but no valid timeout (1 to 3600 seconds) specified.\n");
				return 1;
			}
			i++;
		} else if(is(word, "-L") || is(word, "--url")) {
			if(!next) {
				fprintf(stderr, "Error: -L argument given but no URL specified.\n");
				return 1;
			}
			int rc = parse_url(cfg, next);
			if(rc) {
				return rc;
			}
			i++;
		} else if(is(word, "--insecure")) {
			cfg->insecure = true;
		} else if(is(word, "--tls-use-os-certs")) {
			cfg->use_tls = true;
		} else if(is(word, "--no-colour") || is(word, "--no-color")) {
			cfg->no_colour = true;
		} else if(is(word, "--help")) {
			return 1;
		} else {
			fprintf(stderr, "Error: Unknown option '%s'.\n", word);
			return 1;
		}
	}
	/* Skipping the host-name check is a TLS setting: alone it would mean a plain-text connection
	 * carrying the password, so it needs a TLS option to go with it. */
	if(cfg->insecure && !(cfg->use_tls || cfg->cafile || cfg->capath)) {
		fprintf(stderr, "Error: --insecure needs TLS (--cafile, --capath, --tls-use-os-certs or an mqtts:// URL).\n");
		return 1;
	}
	if((cfg->certfile && !cfg->keyfile) || (cfg->keyfile && !cfg->certfile)) {
		fprintf(stderr, "Error: Both certfile and keyfile must be provided if one of them is set.\n");
		return 1;
	}
	*argc -= i;
	*argv += i;
	return 0;
}

void client_config_cleanup(ctrl_request_ctx *ctx)
{
	corv_config *cfg = &ctx->cfg;
	if(cfg->password) {
		OPENSSL_cleanse(cfg->password, strlen(cfg->password));
	}
	char **fields[] = {&cfg->id, &cfg->host, &cfg->username, &cfg->password, &cfg->cafile,
					   &cfg->capath, &cfg->certfile, &cfg->keyfile, &cfg->data_file};
	for(char **f : fields) {
		free(*f);
		*f = nullptr;
	}
}
