/* Client settings: numbered options, credentials, will, TLS, reconnect delays. Settings take
 * effect on the next connect. */
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <openssl/engine.h>
#include <openssl/ssl.h>

#include "client_internal.h"
#include "net_corv.h"

namespace {

/* Replaces an owned string with a copy of `value` (NULL clears it). */
int replace_string(char **field, const char *value)
{
	// The copy is made before the old string is freed. A failed allocation thus leaves the setting
	// unchanged, and `value` may even point at the current string.
	char *copy = NULL;
	if(value) {
		copy = corvelane_strdup(value);
		if(!copy) return CORV_ERR_NOMEM;
	}
	corvelane_free(*field);
	*field = copy;
	return CORV_ERR_SUCCESS;
}

// Tests by really opening the file, so the answer reflects the permissions of the running process
// at this moment; the file is opened again when it is used.
bool file_readable(const char *path)
{
	FILE *f = fopen(path, "rb");
	if(!f) return false;
	fclose(f);
	return true;
}

bool engine_exists(const char *id)
{
	/* The engine API is deprecated in OpenSSL 3 but still the only way to reach keys in an engine. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
	ENGINE *engine = ENGINE_by_id(id);
	if(!engine) return false;
	// ENGINE_by_id hands out a reference, which has to be given back even though only the engine's
	// existence was asked.
	ENGINE_free(engine);
#pragma GCC diagnostic pop
	return true;
}

} // namespace

extern "C" {

// Options whose value is a number or a switch. For switches, any nonzero value means on. An
// unknown option and a value out of range both give CORV_ERR_INVAL, with nothing changed.
int corvelane_int_option(struct corvelane *corv, int option, int value)
{
	if(!corv) return CORV_ERR_INVAL;
	switch(option) {
		case CORV_OPT_PROTOCOL_VERSION:
			if(value != PROTOCOL_VERSION_v31 && value != PROTOCOL_VERSION_v311 && value != PROTOCOL_VERSION_v5) {
				return CORV_ERR_INVAL;
			}
			corv->protocol = value;
			return CORV_ERR_SUCCESS;
		case CORV_OPT_SSL_CTX_WITH_DEFAULTS:
			corv->tls_ctx_defaults = value != 0;
			return CORV_ERR_SUCCESS;
		case CORV_OPT_RECEIVE_MAXIMUM:
			// The protocol carries this limit in two bytes and forbids zero, hence 1 to 65535.
			if(value < 1 || value > UINT16_MAX) return CORV_ERR_INVAL;
			{
				// The maximum and the quota counted down from it change together under the list's
				// mutex, so no other holder of that lock sees one without the other.
				CORV_CLIENT_LOCK(lock, corv->msgs_in.mutex);
				corv->msgs_in.inflight_maximum = (uint16_t)value;
				corv->msgs_in.inflight_quota = value;
			}
			return CORV_ERR_SUCCESS;
		case CORV_OPT_SEND_MAXIMUM:
			if(value < 1 || value > UINT16_MAX) return CORV_ERR_INVAL;
			{
				CORV_CLIENT_LOCK(lock, corv->msgs_out.mutex);
				// The value goes into send_maximum as well as into the outgoing window, so both
				// fields have to be kept in step here.
				corv->send_maximum = (uint16_t)value;
				corv->msgs_out.inflight_maximum = (uint16_t)value;
				corv->msgs_out.inflight_quota = value;
			}
			return CORV_ERR_SUCCESS;
		case CORV_OPT_TLS_OCSP_REQUIRED:
			corv->tls_ocsp_required = value != 0;
			return CORV_ERR_SUCCESS;
		case CORV_OPT_TCP_NODELAY:
			corv->tcp_nodelay = value != 0;
			return CORV_ERR_SUCCESS;
		case CORV_OPT_TLS_USE_OS_CERTS:
			corv->tls_use_os_certs = value != 0;
			return CORV_ERR_SUCCESS;
		case CORV_OPT_TRANSPORT:
			/* Takes effect at the next (re)connection. */
			if(value == CORV_T_TCP) {
				corv->transport = corv_t_tcp;
				return CORV_ERR_SUCCESS;
			}
			if(value == CORV_T_WEBSOCKETS) {
				corv->transport = corv_t_ws;
				return CORV_ERR_SUCCESS;
			}
			return CORV_ERR_INVAL;
		default:
			return CORV_ERR_INVAL;
	}
}

// Options whose value is text. Each value is checked before it is stored, so a refused one leaves
// the previous setting in place, and NULL is refused rather than taken as a request to clear.
int corvelane_string_option(struct corvelane *corv, int option, const char *value)
{
	if(!corv) return CORV_ERR_INVAL;
	switch(option) {
		case CORV_OPT_TLS_KEYFORM:
			if(!value) return CORV_ERR_INVAL;
			if(!strcmp(value, "pem")) {
				corv->tls_keyform = corv_k_pem;
			} else if(!strcmp(value, "engine")) {
				corv->tls_keyform = corv_k_engine;
			} else {
				return CORV_ERR_INVAL;
			}
			return CORV_ERR_SUCCESS;
		case CORV_OPT_TLS_ENGINE:
			// The engine must already be known to OpenSSL when the option is set, not just by the
			// time of the connect.
			if(!value || !engine_exists(value)) return CORV_ERR_INVAL;
			return replace_string(&corv->tls_engine, value);
		case CORV_OPT_TLS_ENGINE_KPASS_SHA1: {
			if(!value) return CORV_ERR_INVAL;
			unsigned char *sha1 = NULL;
			// The decoding serves only as a check that the text is a proper hexadecimal SHA-1. The
			// bytes are dropped and the text itself is stored.
			int rc = corvelane__hex2bin_sha1(value, &sha1);
			if(rc) return rc;
			corvelane_free(sha1);
			return replace_string(&corv->tls_engine_kpass_sha1, value);
		}
		case CORV_OPT_TLS_ALPN:
			// ALPN puts one length byte before a protocol name, which leaves no room for long
			// names and makes an empty one meaningless. Names of 1 to 254 characters pass.
			if(!value || value[0] == '\0' || strlen(value) > 254) return CORV_ERR_INVAL;
			return replace_string(&corv->tls_alpn, value);
		default:
			return CORV_ERR_INVAL;
	}
}

int corvelane_void_option(struct corvelane *corv, int option, void *value)
{
	if(!corv) return CORV_ERR_INVAL;
	switch(option) {
		case CORV_OPT_SSL_CTX: {
			/* We keep a reference of our own and release it when the client is destroyed. */
			SSL_CTX *ctx = static_cast<SSL_CTX *>(value);
			// The new reference is taken before the old one is released. If the application passes
			// the context already in use, the count never reaches zero in between. NULL just drops
			// the stored context.
			if(ctx) SSL_CTX_up_ref(ctx);
			if(corv->caller_tls_ctx) SSL_CTX_free(corv->caller_tls_ctx);
			corv->caller_tls_ctx = ctx;
			return CORV_ERR_SUCCESS;
		}
		default:
			return CORV_ERR_INVAL;
	}
}

// Single entry point with an untyped value: for CORV_OPT_SSL_CTX the pointer is the context
// itself, for the numeric options it points to an int. Text options are not reachable this way and
// give CORV_ERR_INVAL.
int corvelane_opts_set(struct corvelane *corv, int option, void *value)
{
	if(!corv) return CORV_ERR_INVAL;
	switch(option) {
		case CORV_OPT_SSL_CTX:
			return corvelane_void_option(corv, option, value);
		case CORV_OPT_PROTOCOL_VERSION:
		case CORV_OPT_SSL_CTX_WITH_DEFAULTS:
		case CORV_OPT_RECEIVE_MAXIMUM:
		case CORV_OPT_SEND_MAXIMUM:
		case CORV_OPT_TCP_NODELAY:
		case CORV_OPT_TLS_USE_OS_CERTS:
		case CORV_OPT_TRANSPORT:
		case CORV_OPT_TLS_OCSP_REQUIRED:
			// A NULL context is meaningful, but here the pointer is about to be read, so NULL must
			// be refused first.
			if(!value) return CORV_ERR_INVAL;
			return corvelane_int_option(corv, option, *static_cast<int *>(value));
		default:
			return CORV_ERR_INVAL;
	}
}

// NULL for both removes the credentials. All checks and both copies come before the old values are
// touched, so any error leaves the previous pair in force.
int corvelane_username_pw_set(struct corvelane *corv, const char *username, const char *password)
{
	if(!corv) return CORV_ERR_INVAL;
	// Before MQTT 5 a password needs a user name. The test uses the protocol chosen so far, so
	// CORV_OPT_PROTOCOL_VERSION has to be set before a password alone is accepted.
	if(corv->protocol != PROTOCOL_VERSION_v5 && password && !username) return CORV_ERR_INVAL;

	size_t ulen = username ? strlen(username) : 0;
	size_t plen = password ? strlen(password) : 0;
	// CONNECT stores each length in two bytes. The limit also keeps the casts to int and uint16_t
	// below exact.
	if(ulen > UINT16_MAX || plen > UINT16_MAX) return CORV_ERR_INVAL;
	// Only the user name is checked as UTF-8, since MQTT treats the password as binary data.
	if(username && corvelane_validate_utf8(username, (int)ulen)) return CORV_ERR_MALFORMED_UTF8;

	char *u = NULL, *p = NULL;
	if(username && !(u = corvelane_strdup(username))) return CORV_ERR_NOMEM;
	if(password && !(p = corvelane_strdup(password))) {
		corvelane_free(u);
		return CORV_ERR_NOMEM;
	}
	corvelane_free(corv->username);
	if(corv->password) {
		/* Do not leave the old secret in freed memory. */
		OPENSSL_cleanse(corv->password, strlen(corv->password));
		corvelane_free(corv->password);
	}
	corv->username = u;
	corv->password = p;
	corv->password_len = (uint16_t)plen;
	return CORV_ERR_SUCCESS;
}

int corvelane_will_set_v5(struct corvelane *corv, const char *topic, int payloadlen, const void *payload, int qos,
						  bool retain, corvelane_property *properties)
{
	if(!corv || !topic) return CORV_ERR_INVAL;
	if(qos < 0 || qos > 2) return CORV_ERR_INVAL;
	if(payloadlen < 0) return CORV_ERR_PAYLOAD_SIZE;
	// Properties exist only in MQTT 5, so the protocol version has to be set before a will that
	// carries them.
	if(properties) {
		if(corv->protocol != PROTOCOL_VERSION_v5) return CORV_ERR_NOT_SUPPORTED;
		int rc = corvelane_property_check_all(CMD_WILL, properties);
		if(rc) return rc;
	}
	return will__set(corv, topic, payloadlen, payload, qos, retain, properties);
}

int corvelane_will_set(struct corvelane *corv, const char *topic, int payloadlen, const void *payload, int qos,
					   bool retain)
{
	return corvelane_will_set_v5(corv, topic, payloadlen, payload, qos, retain, NULL);
}

int corvelane_will_clear(struct corvelane *corv)
{
	if(!corv) return CORV_ERR_INVAL;
	return will__clear(corv);
}

int corvelane_tls_set(struct corvelane *corv, const char *cafile, const char *capath, const char *certfile,
					  const char *keyfile, int (*pw_callback)(char *buf, int size, int rwflag, void *userdata))
{
	// At least one source of CA certificates is required, and a client certificate and its key
	// come together or not at all.
	if(!corv || (!cafile && !capath)) return CORV_ERR_INVAL;
	if((certfile && !keyfile) || (keyfile && !certfile)) return CORV_ERR_INVAL;

	if(cafile && !file_readable(cafile)) return CORV_ERR_INVAL;
	if(capath) {
		struct stat st;
		if(stat(capath, &st) != 0 || !S_ISDIR(st.st_mode)) return CORV_ERR_INVAL;
	}
	if(certfile && !file_readable(certfile)) return CORV_ERR_INVAL;
	// With the key form "engine", keyfile names a key inside the engine and not a file, so there
	// is nothing to open. For that reason CORV_OPT_TLS_KEYFORM must be set before this call.
	if(keyfile && corv->tls_keyform == corv_k_pem && !file_readable(keyfile)) return CORV_ERR_INVAL;

	// The replacements run left to right and stop at the first failure. NULL clears a field, so
	// each call describes the whole configuration and keeps nothing from an earlier one.
	if(replace_string(&corv->tls_cafile, cafile) || replace_string(&corv->tls_capath, capath)
	   || replace_string(&corv->tls_certfile, certfile) || replace_string(&corv->tls_keyfile, keyfile)) {
		return CORV_ERR_NOMEM;
	}
	corv->tls_pw_callback = pw_callback;
	return CORV_ERR_SUCCESS;
}

int corvelane_tls_opts_set(struct corvelane *corv, int cert_reqs, const char *tls_version, const char *ciphers)
{
	if(!corv) return CORV_ERR_INVAL;
	if(cert_reqs != 0 && cert_reqs != 1) return CORV_ERR_INVAL;
	// strcmp gives nonzero for a difference, so this refuses a version equal to neither name. NULL
	// passes and clears the stored choice.
	if(tls_version && strcmp(tls_version, "tlsv1.3") && strcmp(tls_version, "tlsv1.2")) return CORV_ERR_INVAL;
	corv->tls_verify_mode = cert_reqs;
	if(replace_string(&corv->tls_version, tls_version) || replace_string(&corv->tls_ciphers, ciphers)) {
		return CORV_ERR_NOMEM;
	}
	return CORV_ERR_SUCCESS;
}

int corvelane_tls_insecure_set(struct corvelane *corv, bool value)
{
	if(!corv) return CORV_ERR_INVAL;
	// True turns the host name check off; the verify mode set by corvelane_tls_opts_set is a
	// separate field and stays as it is.
	corv->tls_skip_host_check = value;
	return CORV_ERR_SUCCESS;
}

int corvelane_tls_psk_set(struct corvelane *corv, const char *psk, const char *identity, const char *ciphers)
{
	if(!corv || !psk || !identity) return CORV_ERR_INVAL;
	size_t len = strlen(psk);
	/* Two digits per byte, as the broker reads its PSK file; an odd count is refused here rather
	 * than failing every handshake. */
	if(len == 0 || len % 2 || strspn(psk, "0123456789abcdefABCDEF") != len) return CORV_ERR_INVAL;
	/* TLS carries at most 512 bytes of key; the broker refuses a longer one in its PSK file. */
	if(len / 2 > 512) return CORV_ERR_INVAL;
	// The cipher list is the same field that corvelane_tls_opts_set writes: the later call wins,
	// and NULL here clears a list set there.
	if(replace_string(&corv->tls_psk, psk) || replace_string(&corv->tls_psk_identity, identity)
	   || replace_string(&corv->tls_ciphers, ciphers)) {
		return CORV_ERR_NOMEM;
	}
	return CORV_ERR_SUCCESS;
}

int corvelane_reconnect_delay_set(struct corvelane *corv, unsigned int reconnect_delay,
								  unsigned int reconnect_delay_max, bool reconnect_exponential_backoff)
{
	if(!corv) return CORV_ERR_INVAL;
	// Keeps 1 <= reconnect_delay <= reconnect_delay_max by adjusting the values instead of
	// refusing them: 0 and 0 become 1 and 1, while 5 and 2 become 5 and 5.
	if(reconnect_delay == 0) reconnect_delay = 1;
	if(reconnect_delay_max < reconnect_delay) reconnect_delay_max = reconnect_delay;
	corv->reconnect_delay = reconnect_delay;
	corv->reconnect_delay_max = reconnect_delay_max;
	corv->reconnect_backoff = reconnect_exponential_backoff;
	return CORV_ERR_SUCCESS;
}

// Shares the range check of CORV_OPT_SEND_MAXIMUM, so 0 is an error and does not mean unlimited. A
// count too large for int turns negative in the cast and is refused as well.
int corvelane_max_inflight_messages_set(struct corvelane *corv, unsigned int max_inflight_messages)
{
	return corvelane_int_option(corv, CORV_OPT_SEND_MAXIMUM, (int)max_inflight_messages);
}

} // extern "C"
