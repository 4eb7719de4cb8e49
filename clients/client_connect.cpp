/* Applying the option record to a library client, the TLS key-log file, connecting, and the
 * start-up steps all clients share (reporting a failed option load, reading a message file). */
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include "client_shared.h"

namespace {

int keylog_ex_index()
{
	static int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
	return index;
}

/* Appends one key-log line; the file is created readable and writable by its owner only, since the
 * keys it holds decrypt the recorded session. */
void keylog_callback(const SSL *ssl, const char *line)
{
	SSL_CTX *ctx = SSL_get_SSL_CTX(ssl);
	auto *cfg = static_cast<corv_config *>(SSL_CTX_get_ex_data(ctx, keylog_ex_index()));
	if(!cfg || !cfg->tls_keylog) return;
	int fd = open(cfg->tls_keylog, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
	if(fd < 0) {
		err_printf(cfg, "Error: Unable to open key-log file \"%s\": %s.\n", cfg->tls_keylog, strerror(errno));
		return;
	}
	size_t len = strlen(line);
	bool ok = write(fd, line, len) == (ssize_t)len && write(fd, "\n", 1) == 1;
	if(!ok) err_printf(cfg, "Error: Unable to write key-log file \"%s\".\n", cfg->tls_keylog);
	close(fd);
}

int set_string_option(struct corvelane *corv, int option, const char *value)
{
	return value ? corvelane_string_option(corv, option, value) : CORV_ERR_SUCCESS;
}

int tls_opts_set(struct corvelane *corv, corv_config *cfg)
{
	if(cfg->tls_keylog) {
		SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
		if(!ctx) {
			err_printf(cfg, "Error: Unable to create SSL_CTX.\n");
			return 1;
		}
		client_tls_ctx_free(cfg);
		cfg->tls_keylog_ctx = ctx;
		if(!SSL_CTX_set_ex_data(ctx, keylog_ex_index(), cfg)) {
			err_printf(cfg, "Error: Unable to set SSL_CTX ex data.\n");
			return 1;
		}
		SSL_CTX_set_keylog_callback(ctx, keylog_callback);
		if(corvelane_void_option(corv, CORV_OPT_SSL_CTX, ctx) ||
		   corvelane_int_option(corv, CORV_OPT_SSL_CTX_WITH_DEFAULTS, 1)) {
			err_printf(cfg, "Error: Unable to create SSL_CTX.\n");
			return 1;
		}
	}
	if(cfg->cafile || cfg->capath) {
		int rc = corvelane_tls_set(corv, cfg->cafile, cfg->capath, cfg->certfile, cfg->keyfile, nullptr);
		if(rc == CORV_ERR_INVAL) {
			err_printf(cfg, "Error: Problem setting TLS options: File not found.\n");
			return 1;
		}
		if(rc) {
			err_printf(cfg, "Error: Problem setting TLS options: %s.\n", corvelane_strerror(rc));
			return 1;
		}
	} else if(cfg->psk) {
		if(corvelane_tls_psk_set(corv, cfg->psk, cfg->psk_identity, nullptr)) {
			err_printf(cfg, "Error: Problem setting TLS-PSK options.\n");
			return 1;
		}
	} else if(cfg->port == 8883) {
		corvelane_int_option(corv, CORV_OPT_TLS_USE_OS_CERTS, 1);
	}
	if(cfg->tls_use_os_certs) corvelane_int_option(corv, CORV_OPT_TLS_USE_OS_CERTS, 1);
	if(cfg->insecure && corvelane_tls_insecure_set(corv, true)) {
		err_printf(cfg, "Error: Problem setting TLS insecure option.\n");
		return 1;
	}
	if(set_string_option(corv, CORV_OPT_TLS_ENGINE, cfg->tls_engine)) {
		err_printf(cfg, "Error: Problem setting TLS engine, is %s a valid engine?\n", cfg->tls_engine);
		return 1;
	}
	if(set_string_option(corv, CORV_OPT_TLS_KEYFORM, cfg->keyform)) {
		err_printf(cfg, "Error: Problem setting key form, it must be one of 'pem' or 'engine'.\n");
		return 1;
	}
	if(set_string_option(corv, CORV_OPT_TLS_ENGINE_KPASS_SHA1, cfg->tls_engine_kpass_sha1)) {
		err_printf(cfg, "Error: Problem setting TLS engine key pass sha, is it a 40 character hex string?\n");
		return 1;
	}
	if(set_string_option(corv, CORV_OPT_TLS_ALPN, cfg->tls_alpn)) {
		err_printf(cfg, "Error: Problem setting TLS ALPN protocol.\n");
		return 1;
	}
	/* Always verify the chain: --insecure only skips the host-name check (set above). */
	if((cfg->tls_version || cfg->ciphers) && corvelane_tls_opts_set(corv, 1, cfg->tls_version, cfg->ciphers)) {
		err_printf(cfg, "Error: Problem setting TLS options, check the options are valid.\n");
		return 1;
	}
	return 0;
}

} // namespace

extern "C" {

void client_tls_ctx_free(corv_config *cfg)
{
	if(cfg->tls_keylog_ctx) {
		SSL_CTX_free(cfg->tls_keylog_ctx);
		cfg->tls_keylog_ctx = nullptr;
	}
}

int client_opts_set(struct corvelane *corv, corv_config *cfg)
{
	if(corvelane_int_option(corv, CORV_OPT_PROTOCOL_VERSION, cfg->protocol_version)) {
		err_printf(cfg, "Error: Problem setting the protocol version.\n");
		return 1;
	}
	int rc = corvelane_int_option(corv, CORV_OPT_TRANSPORT, cfg->transport);
	if(rc) {
		if(rc == CORV_ERR_NOT_SUPPORTED) {
			err_printf(cfg, "Error: WebSockets are not supported by this build of libcorvelane.\n");
		} else {
			err_printf(cfg, "Error: Problem setting the transport.\n");
		}
		return 1;
	}
	if(cfg->will_topic) {
		rc = corvelane_will_set_v5(corv, cfg->will_topic, (int)cfg->will_payloadlen, cfg->will_payload,
								   cfg->will_qos, cfg->will_retain, cfg->will_props);
		if(rc) {
			err_printf(cfg, "Error: Problem setting will.\n");
			return 1;
		}
		cfg->will_props = nullptr; /* the library owns them now */
	}
	if((cfg->username || cfg->password) && corvelane_username_pw_set(corv, cfg->username, cfg->password)) {
		err_printf(cfg, "Error: Problem setting username and/or password.\n");
		return 1;
	}
	if(!cfg->no_tls && tls_opts_set(corv, cfg)) return 1;

	corvelane_max_inflight_messages_set(corv, cfg->max_inflight);
	if(cfg->proxy_host) {
		rc = corvelane_socks5_set(corv, cfg->proxy_host, cfg->proxy_port, cfg->proxy_username, cfg->proxy_password);
		if(rc) return rc;
	}
	if(cfg->nodelay) corvelane_int_option(corv, CORV_OPT_TCP_NODELAY, 1);
	if(cfg->msg_count > 0 && cfg->msg_count < 20) {
		corvelane_int_option(corv, CORV_OPT_RECEIVE_MAXIMUM, cfg->msg_count);
	}
	return 0;
}

int client_connect(struct corvelane *corv, corv_config *cfg)
{
	signal(SIGPIPE, SIG_IGN);
	int port = cfg->port;
	if(port < 0) port = (cfg->cafile || cfg->capath || cfg->psk) ? 8883 : 1883;
	int rc = corvelane_connect_bind_v5(corv, cfg->host, port, cfg->keepalive, cfg->bind_address,
									   cfg->connect_props);
	/* The server took the connection and dropped it while the first bytes went out (TLS writes its
	 * greeting at once, so it sees this where plain TCP sees a lost connection a moment later): the
	 * subscriber reconnects from its loop, as after any lost connection. */
	bool lost = rc == CORV_ERR_CONN_LOST || (rc == CORV_ERR_ERRNO && (errno == EPIPE || errno == ECONNRESET));
	if(lost && cfg->kind == CLIENT_SUB) return CORV_ERR_SUCCESS;
	if(rc > 0) {
		if(rc == CORV_ERR_ERRNO) {
			err_printf(cfg, "Error: %s\n", strerror(errno));
		} else {
			err_printf(cfg, "Unable to connect (%s).\n", corvelane_strerror(rc));
		}
		corvelane_lib_cleanup();
	}
	return rc;
}


void client_config_load_report(const corv_config *cfg, int rc, const char *program, void (*print_usage)(void),
							   void (*print_version)(void))
{
	if(rc == CLIENT_CFG_HELP) {
		print_usage();
	} else if(rc == CLIENT_CFG_VERSION) {
		print_version();
	} else {
		err_printf(cfg, "\nUse '%s --help' to see usage.\n", program);
	}
}

int client_load_file(corv_config *cfg)
{
	char *buf = nullptr;
	uint64_t len = 0;
	int rc = corvelane_read_file(cfg->file, false, &buf, &len);
	if(rc) {
		err_printf(cfg, "Error: Unable to read file \"%s\": %s.\n", cfg->file,
				   rc == CORV_ERR_ERRNO ? strerror(errno) : corvelane_strerror(rc));
		return 1;
	}
	if(len > CLIENT_MAX_PAYLOAD) {
		corvelane_free(buf);
		err_printf(cfg, "Error: File must be less than %u bytes.\n\n", CLIENT_MAX_PAYLOAD);
		return 1;
	}
	corvelane_free(cfg->message);
	cfg->message = buf; /* NULL for an empty file: an empty message */
	cfg->msglen = (long)len;
	return 0;
}

} // extern "C"
