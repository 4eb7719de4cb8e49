/* TLS client contexts and sessions of outgoing connections: protocol versions, ciphers, ALPN, SNI,
 * CA file/directory/system paths, client certificate and key (PEM or engine), PSK, host-name and
 * IP checks of the peer certificate. */
#include <arpa/inet.h>
#include <string.h>

#include <memory>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <openssl/engine.h>

#include "corvelane_internal.h"
#include "net_corv.h"
#include "proto_hooks.h"

/* The engine API is deprecated in OpenSSL 3 but is still the only way to reach keys held by an
 * engine (HSMs, smart cards): silence the warnings for this file's engine calls only. */
#define CORV_ENGINE_CALLS_BEGIN _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wdeprecated-declarations\"")
#define CORV_ENGINE_CALLS_END _Pragma("GCC diagnostic pop")

/* In the broker these files come from a bridge's settings, which the message names; a client
 * program has its own option names, so there the message names only the file. */
#ifdef WITH_BROKER
#define SETTING_HINT(name) ", check " name
#else
#define SETTING_HINT(name) ""
#endif

namespace {

/* Engine commands for passing a SHA-1 of the key password. */
constexpr const char *ENGINE_SECRET_MODE = "SECRET_MODE";
constexpr long ENGINE_SECRET_MODE_SHA = 0x1000;
constexpr const char *ENGINE_PIN = "PIN";

CORV_ENGINE_CALLS_BEGIN
/* Structural + functional engine reference, released on every path out of net__init_ssl_ctx; the
 * context's default methods and the loaded key keep their own references. */
class engine_ref {
public:
	engine_ref() = default;
	~engine_ref() { reset(); }
	engine_ref(const engine_ref &) = delete;
	engine_ref &operator=(const engine_ref &) = delete;

	// ENGINE_finish gives back the functional reference from ENGINE_init, ENGINE_free the
	// structural one from ENGINE_by_id. Clearing both fields makes a second call do nothing.
	void reset()
	{
		if(engine_) {
			if(initialised_) ENGINE_finish(engine_);
			ENGINE_free(engine_);
		}
		engine_ = nullptr;
		initialised_ = false;
	}
	// Takes over the reference without releasing an earlier one, so the holder must be empty. Null
	// is fine: reset() skips it.
	void set(ENGINE *e) { engine_ = e; }
	// Call only after ENGINE_init succeeded, or reset() would finish a reference that was never
	// obtained.
	void mark_initialised() { initialised_ = true; }
	ENGINE *get() const { return engine_; }

private:
	ENGINE *engine_ = nullptr;
	bool initialised_ = false;
};
CORV_ENGINE_CALLS_END

struct pkey_deleter {
	void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};

// OpenSSL calls this during the handshake for the identity and key. The return value is the key
// length in bytes, so hex "0a1b" counts as 2; returning 0 means no key and the handshake fails.
unsigned int psk_client_callback(SSL *ssl, const char *, char *identity, unsigned int max_identity_len,
								 unsigned char *psk, unsigned int max_psk_len)
{
	struct corvelane *ctx = net__ssl_connection(ssl);
	if(!ctx || !ctx->tls_psk) return 0;

	if(max_identity_len > 0) {
		snprintf(identity, max_identity_len, "%s", ctx->tls_psk_identity ? ctx->tls_psk_identity : "");
	}
	int len = corvelane__hex2bin(ctx->tls_psk, psk, static_cast<int>(max_psk_len));
	if(len <= 0) return 0;
	return static_cast<unsigned int>(len);
}

// Decides whether net__init_ssl_ctx configures anything. A client certificate, key or engine alone
// does not count.
bool tls_configured(const struct corvelane *ctx)
{
	return ctx->tls_cafile || ctx->tls_capath || ctx->tls_psk || ctx->tls_use_os_certs;
}

// Like tls_configured but without the PSK: true when there is a CA source to check the peer
// against. It decides between the PSK and certificate setups and whether the host name is checked.
bool ca_configured(const struct corvelane *ctx)
{
	return ctx->tls_cafile || ctx->tls_capath || ctx->tls_use_os_certs;
}

/* The context the session is made from. */
SSL_CTX *session_ctx(const struct corvelane *ctx)
{
#ifndef WITH_BROKER
	// The application's context wins even when ctx->tls_ctx is set too.
	if(ctx->caller_tls_ctx) return ctx->caller_tls_ctx;
#endif
	return ctx->tls_ctx;
}

// Here tls_keyfile is the key id handed to the engine, not a path this code opens. With a password
// hash the engine gets it through control commands and no UI method is used; without one, prompts
// go through net__get_ui_method().
int load_engine_key(struct corvelane *ctx, SSL_CTX *tls_ctx, ENGINE *engine)
{
	CORV_ENGINE_CALLS_BEGIN
	UI_METHOD *ui_method = nullptr;
	if(ctx->tls_engine_kpass_sha1) {
		// The mode is set before the PIN, so that the engine already expects a SHA-1 when the
		// value arrives.
		if(!ENGINE_ctrl_cmd(engine, ENGINE_SECRET_MODE, ENGINE_SECRET_MODE_SHA, nullptr, nullptr, 0)) {
			log__printf(ctx, CORV_LOG_ERR, "Error: Unable to set engine secret mode sha1");
			net__print_ssl_error(ctx, "while trying to set the engine ctrl cmd SECRET_MODE");
			return CORV_ERR_TLS;
		}
		if(!ENGINE_ctrl_cmd(engine, ENGINE_PIN, 0, ctx->tls_engine_kpass_sha1, nullptr, 0)) {
			log__printf(ctx, CORV_LOG_ERR, "Error: Unable to set engine pin");
			net__print_ssl_error(ctx, "while trying to set the engine ctrl cmd PIN");
			return CORV_ERR_TLS;
		}
	} else {
		ui_method = net__get_ui_method();
	}
	std::unique_ptr<EVP_PKEY, pkey_deleter> pkey(ENGINE_load_private_key(engine, ctx->tls_keyfile, ui_method, nullptr));
	CORV_ENGINE_CALLS_END
	if(!pkey) {
		log__printf(ctx, CORV_LOG_ERR, "Error: Unable to load engine private key file \"%s\".", ctx->tls_keyfile);
		net__print_ssl_error(ctx, "while trying to load the private key");
		return CORV_ERR_TLS;
	}
	// The context takes its own reference to the key, so pkey can drop its one on return.
	if(SSL_CTX_use_PrivateKey(tls_ctx, pkey.get()) <= 0) {
		log__printf(ctx, CORV_LOG_ERR, "Error: Unable to use engine private key file \"%s\".", ctx->tls_keyfile);
		net__print_ssl_error(ctx, "while trying to use the private key");
		return CORV_ERR_TLS;
	}
	return CORV_ERR_SUCCESS;
}

} // namespace

// Passes OpenSSL's verdict on through unchanged. Host names need no work here, because
// tls__set_verify_hostname puts them into the session's verify parameters.
int corvelane__server_certificate_verify(int preverify_ok, X509_STORE_CTX *)
{
	return preverify_ok;
}

// Prepares the context that session_ctx() later returns. net__socket_connect_step3 calls it for
// each connection, so the settings are applied again to a context that already exists. Without TLS
// settings it succeeds and creates nothing.
int net__init_ssl_ctx(struct corvelane *ctx)
{
	net__init_tls();

	if(!tls_configured(ctx)) {
		return CORV_ERR_SUCCESS;
	}

	SSL_CTX *tls_ctx;
#ifndef WITH_BROKER
	if(ctx->caller_tls_ctx) {
		/* The application made its own context; apply our settings only when it asked for them. */
		if(!ctx->tls_ctx_defaults) return CORV_ERR_SUCCESS;
		tls_ctx = ctx->caller_tls_ctx;
	} else
#endif
	{
		if(!ctx->tls_ctx) {
			ctx->tls_ctx = SSL_CTX_new(TLS_client_method());
			if(!ctx->tls_ctx) {
				log__printf(ctx, CORV_LOG_ERR, "Error: Unable to create TLS context.");
				net__print_ssl_error(ctx, "while trying to create a SSL ctx");
				return CORV_ERR_TLS;
			}
		}
		tls_ctx = ctx->tls_ctx;
	}

	if(ctx->tls_psk) {
		/* TLS 1.3 PSK works differently (external PSK with its own callbacks); stay on 1.2. */
		SSL_CTX_set_options(tls_ctx, SSL_OP_NO_TLSv1_3);
	}

	// "tlsv1.2", also the default, is a lower bound: 1.3 stays available unless the PSK branch
	// above turned it off. "tlsv1.3" leaves only 1.3.
	if(!ctx->tls_version || !strcmp(ctx->tls_version, "tlsv1.2")) {
		SSL_CTX_set_options(tls_ctx, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
	} else if(!strcmp(ctx->tls_version, "tlsv1.3")) {
		SSL_CTX_set_options(tls_ctx, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2);
	} else {
		log__printf(ctx, CORV_LOG_ERR, "Error: Protocol %s not supported.", ctx->tls_version);
		return CORV_ERR_INVAL;
	}

	SSL_CTX_set_dh_auto(tls_ctx, 1);
	// Compressed lengths can reveal secrets in the encrypted data.
	SSL_CTX_set_options(tls_ctx, SSL_OP_NO_COMPRESSION);

	if(ctx->tls_alpn) {
		// ALPN wants a length byte before the name: "mqtt" becomes 4, 'm', 'q', 't', 't', five
		// bytes in all. The whole setting is sent as one protocol name, cut at 254 bytes to fit
		// the buffer.
		unsigned char alpn[255];
		size_t len = strlen(ctx->tls_alpn);
		if(len > 254) len = 254;
		alpn[0] = static_cast<unsigned char>(len);
		memcpy(alpn + 1, ctx->tls_alpn, len);
		SSL_CTX_set_alpn_protos(tls_ctx, alpn, static_cast<unsigned int>(len + 1));
	}

	// Lets OpenSSL free its read and write buffers while a connection is idle.
	SSL_CTX_set_mode(tls_ctx, SSL_MODE_RELEASE_BUFFERS);

	// Declared outside the block because the key loading further down still needs the engine.
	engine_ref engine;
	if(ctx->tls_engine) {
		CORV_ENGINE_CALLS_BEGIN
		engine.set(ENGINE_by_id(ctx->tls_engine));
		if(!engine.get()) {
			log__printf(ctx, CORV_LOG_ERR, "Error loading %s engine\n", ctx->tls_engine);
			return CORV_ERR_TLS;
		}
		// ENGINE_by_id gives only a structural reference; the engine can do cryptographic work
		// only after this call.
		if(!ENGINE_init(engine.get())) {
			log__printf(ctx, CORV_LOG_ERR, "Failed engine initialisation\n");
			return CORV_ERR_TLS;
		}
		engine.mark_initialised();
		// This sets OpenSSL's defaults for the whole process, not just for this context.
		ENGINE_set_default(engine.get(), ENGINE_METHOD_ALL);
		CORV_ENGINE_CALLS_END
	}

	if(ctx->tls_ciphers) {
		if(SSL_CTX_set_cipher_list(tls_ctx, ctx->tls_ciphers) != 1) {
			log__printf(ctx, CORV_LOG_ERR, "Error: Unable to set TLS ciphers. Check cipher list \"%s\".",
						ctx->tls_ciphers);
			net__print_ssl_error(ctx, "while trying to set the cipher list");
			return CORV_ERR_TLS;
		}
	}
	// TLS 1.3 suites have their own list in OpenSSL; set_cipher_list above covers only 1.2 and
	// older.
	if(ctx->tls_13_ciphers) {
		if(SSL_CTX_set_ciphersuites(tls_ctx, ctx->tls_13_ciphers) != 1) {
			log__printf(ctx, CORV_LOG_ERR, "Error: Unable to set TLS 1.3 ciphersuites. Check cipher_tls13 list \"%s\".",
						ctx->tls_13_ciphers);
			net__print_ssl_error(ctx, "while trying to set the cipher list");
			return CORV_ERR_TLS;
		}
	}

	// PSK alone: no certificates take part, so the CA, verify and client key steps below are
	// skipped. If a CA source is configured as well, the certificate path is taken and the PSK
	// callback is not installed.
	if(!ca_configured(ctx) && ctx->tls_psk) {
		SSL_CTX_set_psk_client_callback(tls_ctx, psk_client_callback);
		// Without a list of the user's own, offer only suites that use the PSK.
		if(!ctx->tls_ciphers) {
			SSL_CTX_set_cipher_list(tls_ctx, "PSK");
		}
		return CORV_ERR_SUCCESS;
	}

	// The three CA sources add up in one store, so they can be combined.
	if(ctx->tls_use_os_certs) {
		SSL_CTX_set_default_verify_paths(tls_ctx);
	}
	if(ctx->tls_cafile) {
		if(SSL_CTX_load_verify_file(tls_ctx, ctx->tls_cafile) != 1) {
			log__printf(ctx, CORV_LOG_ERR, "Error: Unable to load CA certificates" SETTING_HINT("bridge_cafile") " \"%s\".",
						ctx->tls_cafile);
			net__print_ssl_error(ctx, "while trying to load the ca");
			return CORV_ERR_TLS;
		}
	}
	// OpenSSL searches the directory only when it needs an issuer, so success here does not show
	// that it holds a usable CA.
	if(ctx->tls_capath) {
		if(SSL_CTX_load_verify_dir(tls_ctx, ctx->tls_capath) != 1) {
			log__printf(ctx, CORV_LOG_ERR, "Error: Unable to load CA certificates" SETTING_HINT("bridge_capath") " \"%s\".",
						ctx->tls_capath);
			net__print_ssl_error(ctx, "while trying to load the ca");
			return CORV_ERR_TLS;
		}
	}

	if(ctx->tls_verify_mode) {
		SSL_CTX_set_verify(tls_ctx, SSL_VERIFY_PEER, corvelane__server_certificate_verify);
	} else {
		SSL_CTX_set_verify(tls_ctx, SSL_VERIFY_NONE, corvelane__server_certificate_verify);
	}

	// Must come before the key file is loaded, since OpenSSL asks for the password during that
	// load.
	if(ctx->tls_pw_callback) {
		SSL_CTX_set_default_passwd_cb(tls_ctx, ctx->tls_pw_callback);
	}
	SSL_CTX_set_default_passwd_cb_userdata(tls_ctx, ctx);

	if(ctx->tls_certfile) {
		if(SSL_CTX_use_certificate_chain_file(tls_ctx, ctx->tls_certfile) != 1) {
			log__printf(ctx, CORV_LOG_ERR, "Error: Unable to load client certificate" SETTING_HINT("bridge_certfile") " \"%s\".",
						ctx->tls_certfile);
			net__print_ssl_error(ctx, "while trying to use the certificate chain file");
			return CORV_ERR_TLS;
		}
	}

	// The engine is used only if the key form asks for it and an engine was loaded above;
	// otherwise the key is read as a PEM file.
	if(ctx->tls_keyfile) {
		if(ctx->tls_keyform == corv_k_engine && engine.get()) {
			int rc = load_engine_key(ctx, tls_ctx, engine.get());
			if(rc) return rc;
		} else {
			if(SSL_CTX_use_PrivateKey_file(tls_ctx, ctx->tls_keyfile, SSL_FILETYPE_PEM) != 1) {
				log__printf(ctx, CORV_LOG_ERR, "Error: Unable to load client key file" SETTING_HINT("bridge_keyfile") " \"%s\".",
							ctx->tls_keyfile);
				net__print_ssl_error(ctx, "while trying to use the private key file");
				return CORV_ERR_TLS;
			}
		}
	}
	// Finds a mismatched pair now instead of during the handshake. It also fails if only one of
	// the two has been loaded.
	if(ctx->tls_certfile || ctx->tls_keyfile) {
		if(SSL_CTX_check_private_key(tls_ctx) != 1) {
			log__printf(ctx, CORV_LOG_ERR, "Error: Client certificate/key are inconsistent.");
			net__print_ssl_error(ctx, "while trying to check the private key");
			return CORV_ERR_TLS;
		}
	}
	return CORV_ERR_SUCCESS;
}

// Stores the expected peer name in the session, where OpenSSL compares it while verifying the
// certificate. It needs ctx->ssl, so it runs after SSL_new and before the handshake.
int tls__set_verify_hostname(struct corvelane *ctx, const char *hostname)
{
	if(ctx->tls_skip_host_check) return CORV_ERR_SUCCESS;
	if(!ca_configured(ctx)) return CORV_ERR_SUCCESS;
	if(ctx->connect_port == 0) return CORV_ERR_SUCCESS; /* Unix socket: no host to check */
	if(!ctx->ssl || !hostname) return CORV_ERR_TLS;

	X509_VERIFY_PARAM *param = SSL_get0_param(ctx->ssl);
	unsigned char addr[16];
	int ok;
	// addr only serves to tell an IP literal from a name. Literals are matched against the
	// certificate's IP entries, names against its DNS names.
	if(inet_pton(AF_INET6, hostname, addr) == 1 || inet_pton(AF_INET, hostname, addr) == 1) {
		ok = X509_VERIFY_PARAM_set1_ip_asc(param, hostname);
	} else {
		// Length 0 makes OpenSSL measure the string itself.
		ok = X509_VERIFY_PARAM_set1_host(param, hostname, 0);
	}
	return ok == 1 ? CORV_ERR_SUCCESS : CORV_ERR_TLS;
}

// Sets the client role and, if required, OCSP stapling; the handshake itself is not run here.
int net__socket_connect_tls(struct corvelane *ctx)
{
	// SSL_get_error looks at this thread's error queue, so old entries would distort later
	// results.
	ERR_clear_error();
	if(ctx->tls_ocsp_required) {
		SSL_CTX *tls_ctx = session_ctx(ctx);
		long res = SSL_set_tlsext_status_type(ctx->ssl, TLSEXT_STATUSTYPE_ocsp);
		if(res != 1) {
			log__printf(ctx, CORV_LOG_ERR, "Could not activate OCSP (error: %ld)", res);
			return CORV_ERR_OCSP;
		}
		// The status request belongs to this session, but the callback and its argument are set on
		// the context the session came from.
		res = SSL_CTX_set_tlsext_status_cb(tls_ctx, corvelane__verify_ocsp_status_cb);
		if(res != 1) {
			log__printf(ctx, CORV_LOG_ERR, "Could not activate OCSP (error: %ld)", res);
			return CORV_ERR_OCSP;
		}
		res = SSL_CTX_set_tlsext_status_arg(tls_ctx, ctx);
		if(res != 1) {
			log__printf(ctx, CORV_LOG_ERR, "Could not activate OCSP (error: %ld)", res);
			return CORV_ERR_OCSP;
		}
	}
	SSL_set_connect_state(ctx->ssl);
	return CORV_ERR_SUCCESS;
}

// Turns a connected socket into a TLS session: context, session, link to ctx, socket BIO, SNI,
// name check, client role. Each failure closes the socket before returning.
int net__socket_connect_step3(struct corvelane *ctx, const char *host)
{
	int rc = net__init_ssl_ctx(ctx);
	if(rc) {
		net__socket_close(ctx);
		return rc;
	}

	SSL_CTX *tls_ctx = session_ctx(ctx);
	// No context means a plain connection, which is ready as it is.
	if(!tls_ctx) return CORV_ERR_SUCCESS;

	// Drops the session left from an earlier connection, along with its BIO.
	if(ctx->ssl) {
		SSL_free(ctx->ssl);
		ctx->ssl = nullptr;
	}
	ctx->ssl = SSL_new(tls_ctx);
	if(!ctx->ssl) {
		net__print_ssl_error(ctx, "while creating a SSL object");
		net__socket_close(ctx);
		return CORV_ERR_TLS;
	}
	// Callbacks such as psk_client_callback receive only the SSL and find ctx through this link.
	if(net__ssl_set_connection(ctx->ssl, ctx) != 1) {
		net__print_ssl_error(ctx, "while setting SSL ex data");
		net__socket_close(ctx);
		return CORV_ERR_TLS;
	}
	BIO *bio = net__bio_new_socket(ctx->sock);
	if(!bio) {
		net__print_ssl_error(ctx, "while trying to create a new socket");
		net__socket_close(ctx);
		return CORV_ERR_TLS;
	}
	// One BIO serves both directions. The session owns it from here, and SSL_free releases it.
	SSL_set_bio(ctx->ssl, bio, bio);

	if(SSL_set_tlsext_host_name(ctx->ssl, host) != 1) {
		net__print_ssl_error(ctx, "while setting the server name indication");
		net__socket_close(ctx);
		return CORV_ERR_TLS;
	}
	if(tls__set_verify_hostname(ctx, host)) {
		net__socket_close(ctx);
		return CORV_ERR_TLS;
	}
	rc = net__socket_connect_tls(ctx);
	if(rc) {
		net__socket_close(ctx);
		return rc;
	}
	return CORV_ERR_SUCCESS;
}
