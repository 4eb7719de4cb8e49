/* Built-in security as a whole: the "builtin-security" records that carry the password, ACL and PSK
 * file callbacks, their start-up and cleanup, and re-judging connected clients after a reload. */
#include <stdio.h>
#include <string.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <vector>

#include "broker_internal.h"
#include "plugin_host.h"
#include "security_default.h"
#include "send_corv.h"

namespace {

constexpr const char *builtin_name = "builtin-security";

bool scoped(void)
{
	return db.config && db.config->listener_scoped_security;
}

int add_record(struct security_settings *set, struct listener *listener)
{
	auto *pid = (struct corvelane_plugin_identifier *)corvelane_calloc(1, sizeof(struct corvelane_plugin_identifier));
	if(pid) {
		pid->plugin_name = corvelane_strdup(builtin_name);
	}
	if(!pid || !pid->plugin_name) {
		corvelane_free(pid);
		log__printf(nullptr, CORV_LOG_ERR, "Error: Out of memory.");
		return CORV_ERR_NOMEM;
	}
	pid->self = pid;
	pid->listener = listener;
	int rc = config__plugin_add_secopt(pid, set);
	if(rc) {
		corvelane_free(pid->plugin_name);
		corvelane_free(pid);
		log__printf(nullptr, CORV_LOG_ERR, "Error: Out of memory.");
		return rc;
	}
	set->pid = pid;
	return CORV_ERR_SUCCESS;
}

void free_record(struct security_settings *set)
{
	struct corvelane_plugin_identifier *pid = set->pid;
	if(!pid) {
		return;
	}
	/* Whatever is still registered goes with the record. */
	plugin__callback_unregister_all(pid);
	corvelane_free(pid->plugin_name);
	corvelane_free(pid->security_options);
	corvelane_free(pid);
	set->pid = nullptr;
	if(set->pid_count > 0) {
		set->pid_count--;
	}
}

/* --- Re-judging clients after a reload ----------------------------------------------------------- */

bool anonymous_admitted(const struct listener *listener)
{
	const struct security_settings *ls = listener->security_options;
	if(!ls) {
		return false;
	}
	if(ls->allow_anonymous == 1) {
		return true;
	}
	const struct security_settings *global = db.config ? &db.config->global_security_options : nullptr;
	return !scoped() && global && global->allow_anonymous == 1 && ls->allow_anonymous != 0;
}

/* The client's username taken again from its verified peer certificate. 0, 1 or 11. */
int username_from_certificate(struct corvelane *context)
{
	const struct listener *listener = context->listener;
	X509 *cert = SSL_get1_peer_certificate(context->ssl);
	if(!cert) {
		return CORV_ERR_AUTH;
	}
	/* Only a certificate that passed verification may name an identity. */
	X509_NAME *name = SSL_get_verify_result(context->ssl) == X509_V_OK ? X509_get_subject_name(cert) : nullptr;
	if(!name) {
		X509_free(cert);
		return CORV_ERR_AUTH;
	}
	char *username = nullptr;
	int rc = CORV_ERR_AUTH;
	if(listener->identity_from_certificate_cn) {
		int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
		X509_NAME_ENTRY *entry = i >= 0 ? X509_NAME_get_entry(name, i) : nullptr;
		ASN1_STRING *data = entry ? X509_NAME_ENTRY_get_data(entry) : nullptr;
		unsigned char *utf8 = nullptr;
		int len = data ? ASN1_STRING_to_UTF8(&utf8, data) : -1;
		/* An embedded zero would let the name say one thing and be read as another. */
		if(len >= 0 && utf8 && (size_t)len == strlen((const char *)utf8)) {
			username = corvelane_strdup((const char *)utf8);
			rc = username ? CORV_ERR_SUCCESS : CORV_ERR_NOMEM;
		}
		OPENSSL_free(utf8);
	} else {
		BIO *bio = BIO_new(BIO_s_mem());
		if(bio) {
			X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
			char *text = nullptr;
			long len = BIO_get_mem_data(bio, &text);
			if(len >= 0 && len < 65536 && text && !memchr(text, 0, (size_t)len)) {
				username = corvelane_strndup(text, (size_t)len);
				rc = username ? CORV_ERR_SUCCESS : CORV_ERR_NOMEM;
			}
			BIO_free(bio);
		} else {
			rc = CORV_ERR_NOMEM;
		}
	}
	X509_free(cert);
	if(rc == CORV_ERR_SUCCESS) {
		corvelane_free(context->username);
		context->username = username;
	}
	return rc;
}

bool uses_psk(const struct corvelane *context)
{
	return context->ssl && SSL_get_psk_identity(context->ssl) != nullptr;
}

/* Whether the client may stay; *cert_failure tells that the certificate path refused it. */
bool still_admitted(struct corvelane *context, bool *cert_failure)
{
	*cert_failure = false;
	struct listener *listener = context->listener;
	if(!context->username && !anonymous_admitted(listener)) {
		return false;
	}
	bool cert_identity = listener->require_client_certificate &&
						 (listener->identity_from_certificate_cn || listener->identity_from_certificate_subject);
	if(cert_identity && context->ssl && !uses_psk(context)) {
		corvelane_free(context->username);
		context->username = nullptr;
		corvelane_free(context->password);
		context->password = nullptr;
		context->password_len = 0;
		if(username_from_certificate(context) != CORV_ERR_SUCCESS) {
			*cert_failure = true;
			return false;
		}
		return true;
	}
	return corvelane_basic_auth(context) == CORV_ERR_SUCCESS;
}

} // namespace

int builtin_security__for_each(int (*fn)(struct security_settings *set, void *userdata), void *userdata)
{
	if(!db.config) {
		return CORV_ERR_SUCCESS;
	}
	if(scoped()) {
		/* Every set is loaded even after one failed: a set left unloaded would have no check at all. */
		int first = CORV_ERR_SUCCESS;
		for(int i = 0; i < db.config->listener_count; i++) {
			struct security_settings *set = db.config->listeners[i].security_options;
			if(set && set->pid) {
				int rc = fn(set, userdata);
				if(rc && !first) {
					first = rc;
				}
			}
		}
		return first;
	}
	struct security_settings *set = &db.config->global_security_options;
	return set->pid ? fn(set, userdata) : CORV_ERR_SUCCESS;
}

void builtin_security__each_set(void (*fn)(struct security_settings *set))
{
	if(!db.config) {
		return;
	}
	fn(&db.config->global_security_options);
	for(int i = 0; i < db.config->listener_count; i++) {
		if(db.config->listeners[i].security_options) {
			fn(db.config->listeners[i].security_options);
		}
	}
}

int builtin_security__read_lines(const char *path, const char *open_error,
								 const std::function<int(char *line)> &line_fn)
{
	FILE *fptr = corvelane_fopen(path, "rt", true);
	if(!fptr) {
		log__printf(nullptr, CORV_LOG_ERR, open_error, path);
		return CORV_ERR_UNKNOWN;
	}
	int buflen = 256;
	char *buf = (char *)corvelane_malloc((size_t)buflen);
	if(!buf) {
		fclose(fptr);
		log__printf(nullptr, CORV_LOG_ERR, "Error: Out of memory.");
		return CORV_ERR_NOMEM;
	}
	int rc = CORV_ERR_SUCCESS;
	while(corvelane_fgets(&buf, &buflen, fptr)) {
		rc = line_fn(buf);
		if(rc) {
			break;
		}
	}
	OPENSSL_cleanse(buf, (size_t)buflen);
	corvelane_free(buf);
	fclose(fptr);
	return rc;
}

int builtin_security__register(struct security_settings *set, int event, corvelane_event_callback callback,
							   void *data, int parse_rc)
{
	if(set->pid->security_option_count == 0 && config__plugin_add_secopt(set->pid, set)) {
		return CORV_ERR_NOMEM;
	}
	int reg = corvelane_callback_register(set->pid, event, callback, nullptr, data);
	if(parse_rc == CORV_ERR_SUCCESS && reg != CORV_ERR_SUCCESS && reg != CORV_ERR_ALREADY_EXISTS) {
		return reg;
	}
	return parse_rc;
}

int corvelane_security_init_default(void)
{
	if(!db.config) {
		return CORV_ERR_SUCCESS;
	}
	if(scoped()) {
		for(int i = 0; i < db.config->listener_count; i++) {
			struct listener *listener = &db.config->listeners[i];
			if(listener->security_options && !listener->security_options->pid) {
				int rc = add_record(listener->security_options, listener);
				if(rc) {
					return rc;
				}
			}
		}
	} else if(!db.config->global_security_options.pid) {
		int rc = add_record(&db.config->global_security_options, nullptr);
		if(rc) {
			return rc;
		}
	}
	/* All three are loaded whatever the first gives: on a reload the broker keeps running, and a
	 * file skipped because another one was bad would leave its check missing, which admits all. */
	int rc = broker_password_file__init();
	int acl_rc = broker_acl_file__init();
	int psk_rc = psk_file__init();
	if(!rc) {
		rc = acl_rc;
	}
	if(!rc) {
		rc = psk_rc;
	}
	return rc;
}

int corvelane_security_cleanup_default(void)
{
	if(!db.config) {
		return CORV_ERR_SUCCESS;
	}
	broker_password_file__cleanup();
	broker_acl_file__cleanup();
	int rc = psk_file__cleanup();

	builtin_security__each_set(free_record);
	return rc;
}

int corvelane_security_apply_default(void)
{
	/* Collected first: disconnecting takes records out of the table being walked. */
	struct refusal {
		struct corvelane *context;
		bool cert_failure;
	};
	std::vector<refusal> refused;
	struct corvelane *context, *tmp;
	password_file__rejudging(true);
	HASH_ITER(hh_id, db.contexts_by_id, context, tmp)
	{
		/* Only the broker's own outgoing bridges are exempt: the bridge bit of a CONNECT is a claim
		 * any client can make. Offline sessions have nothing to re-judge. */
		if(context->bridge || context->sock == -1 || !context->listener) {
			continue;
		}
		if(context->listener->security_unmatched) {
			refused.push_back({context, false});
			continue;
		}
		/* A plugin admitted these through extended or delayed authentication; the password file
		 * and the anonymous rule never judged them, so a reload of those does not either. */
		if(context->auth_method || context->admitted_delayed) {
			continue;
		}
		bool cert_failure = false;
		if(!still_admitted(context, &cert_failure)) {
			refused.push_back({context, cert_failure});
		}
	}
	password_file__rejudging(false);
	for(const refusal &r : refused) {
		if(r.cert_failure && r.context->protocol == 5) {
			send__disconnect(r.context, MQTT_RC_ADMINISTRATIVE_ACTION, nullptr);
		}
		/* No will: the client is thrown out, it did not lose its connection. */
		corvelane__set_state(r.context, corv_cs_disconnecting);
		will__clear(r.context);
		do_disconnect(r.context, CORV_ERR_AUTH);
	}
	return CORV_ERR_SUCCESS;
}
