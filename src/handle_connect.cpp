/* CONNECT handling: protocol checks, flags, properties, will, client id, identity and the start of
 * basic, extended or delayed authentication. A refused connection is answered with a CONNACK in the
 * layout of the client's protocol version and leaves no session behind. */
#include "handle_connect.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <utlist.h>

#include "broker_internal.h"
#include "connect_authorised.h"
#include "handle_auth.h"
#include "keepalive.h"
#include "property_common.h"

extern "C" int corvelane_validate_utf8(const char *str, int len);

namespace {

/* The connection as log lines name it: its client id once known, else its address. */
const char *who(const struct corvelane *context)
{
	if(context->id) return context->id;
	return context->address ? context->address : "unknown";
}

const char *peer(const struct corvelane *context)
{
	return context->address ? context->address : "unknown";
}

void free_will(struct corvelane_msg_record *will)
{
	if(!will) return;
	corvelane_property_free_all(&will->properties);
	corvelane_free(will->msg.topic);
	corvelane_free(will->msg.payload);
	corvelane_free(will);
}

/* Everything one CONNECT has read that the connection does not own yet. */
struct connect_locals {
	corvelane_property *properties = nullptr;
	void *auth_data = nullptr;
	uint16_t auth_data_len = 0;
	char *client_id = nullptr;
	char *username = nullptr;
	char *password = nullptr;
	uint16_t password_len = 0;
	struct corvelane_msg_record *will = nullptr;

	~connect_locals()
	{
		corvelane_property_free_all(&properties);
		corvelane_free(auth_data);
		corvelane_free(client_id);
		corvelane_free(username);
		corvelane_free(password);
		free_will(will);
	}
};

uint8_t v5_or(const struct corvelane *context, uint8_t v5_reason, uint8_t v3_reason)
{
	return context->protocol == 5 ? v5_reason : v3_reason;
}

/* CONNACK only for MQTT 5 clients. */
void connack_v5(struct corvelane *context, uint8_t reason)
{
	if(context->protocol == 5) send__connack(context, 0, reason, nullptr);
}

bool zero_length_id_allowed(const struct corvelane *context)
{
	if(db.config->listener_scoped_security && context->listener->security_options){
		return context->listener->security_options->allow_zero_length_clientid;
	}
	return db.config->global_security_options.allow_zero_length_clientid;
}

/* Username from the peer certificate's common name or RFC 2253 subject. Only a certificate that
 * passed verification against the listener's CA counts: a self-made certificate must not let its
 * holder choose an identity. 0, 1 (out of memory) or 11. */
int identity_from_certificate(struct corvelane *context)
{
	const struct listener *listener = context->listener;

	if(!context->ssl) return CORV_ERR_AUTH;
	if(listener->psk_hint){
		/* PSK listener: the identity was set from the PSK identity during the handshake. */
		return context->username ? CORV_ERR_SUCCESS : CORV_ERR_AUTH;
	}

	X509 *cert = SSL_get1_peer_certificate(context->ssl);
	if(!cert) return CORV_ERR_AUTH;
	if(SSL_get_verify_result(context->ssl) != X509_V_OK){
		X509_free(cert);
		return CORV_ERR_AUTH;
	}

	X509_NAME *name = X509_get_subject_name(cert);
	if(!name){
		X509_free(cert);
		return CORV_ERR_AUTH;
	}

	int rc = CORV_ERR_AUTH;
	if(listener->identity_from_certificate_cn){
		int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
		X509_NAME_ENTRY *entry = i >= 0 ? X509_NAME_get_entry(name, i) : nullptr;
		ASN1_STRING *data = entry ? X509_NAME_ENTRY_get_data(entry) : nullptr;
		unsigned char *utf8 = nullptr;
		int len = data ? ASN1_STRING_to_UTF8(&utf8, data) : -1;
		if(len >= 0 && (size_t)len == strlen((const char *)utf8)
				&& corvelane_validate_utf8((const char *)utf8, len) == 0){
			char *copy = corvelane_strdup((const char *)utf8);
			if(copy){
				corvelane_free(context->username);
				context->username = copy;
				rc = CORV_ERR_SUCCESS;
			}else{
				rc = CORV_ERR_NOMEM;
			}
		}
		OPENSSL_free(utf8);
	}else{
		BIO *bio = BIO_new(BIO_s_mem());
		if(!bio){
			X509_free(cert);
			return CORV_ERR_NOMEM;
		}
		X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
		char *text = nullptr;
		long len = BIO_get_mem_data(bio, &text);
		if(len >= 0 && len < 65536 && text && memchr(text, 0, (size_t)len) == nullptr
				&& corvelane_validate_utf8(text, (int)len) == 0){
			char *copy = corvelane_strndup(text, (size_t)len);
			if(copy){
				corvelane_free(context->username);
				context->username = copy;
				rc = CORV_ERR_SUCCESS;
			}else{
				rc = CORV_ERR_NOMEM;
			}
		}
		BIO_free(bio);
	}
	X509_free(cert);
	return rc;
}

/* The will part of the CONNECT body. `*connack_sent` tells the caller not to answer again. */
int read_will(struct corvelane *context, connect_locals &locals, uint8_t will_qos, bool will_retain,
			  bool *connack_sent)
{
	struct corvelane__packet_in *in = &context->in_packet;
	int rc;

	locals.will = static_cast<struct corvelane_msg_record *>(corvelane_calloc(1, sizeof(struct corvelane_msg_record)));
	if(!locals.will) return CORV_ERR_NOMEM;
	locals.will->expiry_interval = UINT32_MAX;

	if(context->protocol == 5){
		corvelane_property *will_props = nullptr;
		rc = property__read_all(CMD_WILL, in, &will_props);
		if(rc) return rc;
		rc = property__process_will(context, locals.will, &will_props);
		corvelane_property_free_all(&will_props);
		if(rc) return rc;
	}

	char *topic = nullptr;
	uint16_t topic_len = 0;
	rc = packet__read_string(in, &topic, &topic_len);
	if(rc) return rc;
	if(!topic){
		log__printf(nullptr, CORV_LOG_INFO, "Protocol error from %s: Will with empty topic.", who(context));
		return CORV_ERR_PROTOCOL;
	}

	const char *mount_point = context->listener->mount_point;
	if(mount_point){
		size_t len = strlen(mount_point) + topic_len + 1;
		char *full = static_cast<char *>(corvelane_malloc(len));
		if(!full){
			corvelane_free(topic);
			return CORV_ERR_NOMEM;
		}
		snprintf(full, len, "%s%s", mount_point, topic);
		corvelane_free(topic);
		topic = full;
	}
	locals.will->msg.topic = topic;

	if(!strncmp(topic, "$CONTROL/", strlen("$CONTROL/"))) return CORV_ERR_ACL_DENIED;
	rc = corvelane_pub_topic_check(topic);
	if(rc) return rc;

	uint16_t payloadlen = 0;
	rc = packet__read_uint16(in, &payloadlen);
	if(rc) return rc;
	if(db.config->max_message_payload > 0 && payloadlen > db.config->max_message_payload){
		log__printf(nullptr, CORV_LOG_DEBUG, "Client %s connected with too large Will payload", who(context));
		send__connack(context, 0, v5_or(context, MQTT_RC_PACKET_TOO_LARGE, CONNACK_REFUSED_NOT_AUTHORIZED), nullptr);
		*connack_sent = true;
		return CORV_ERR_PAYLOAD_SIZE;
	}
	if(payloadlen){
		locals.will->msg.payload = corvelane_malloc(payloadlen);
		if(!locals.will->msg.payload) return CORV_ERR_NOMEM;
		rc = packet__read_bytes(in, locals.will->msg.payload, payloadlen);
		if(rc) return rc;
	}
	locals.will->msg.payloadlen = payloadlen;
	locals.will->msg.qos = will_qos;
	locals.will->msg.retain = will_retain;
	return CORV_ERR_SUCCESS;
}

/* Steps 18 and later need the client id on the connection. Everything before returns here. */
int connect_steps(struct corvelane *context, connect_locals &locals, bool *handed_over)
{
	struct corvelane__packet_in *in = &context->in_packet;
	int rc;

	if(context->state != corv_cs_new){
		log__printf(nullptr, CORV_LOG_NOTICE, "Bad client %s:%d sending multiple CONNECT messages.",
				peer(context), context->remote_port);
		return CORV_ERR_PROTOCOL;
	}

	/* A TLS handshake record (0x16) reads as a CONNECT with flags 6. */
	if(in->command == 0x16 && !context->listener->ssl_ctx){
		log__printf(nullptr, CORV_LOG_NOTICE,
				"Client from %s:%d appears to be using TLS to connect to a non-TLS listener.",
				peer(context), context->remote_port);
		return CORV_ERR_PROTOCOL;
	}

	/* Protocol name and version. */
	uint16_t name_len;
	if(packet__read_uint16(in, &name_len)){
		log__printf(nullptr, CORV_LOG_INFO, "Protocol error from %s:%d: CONNECT with missing protocol string length.",
				peer(context), context->remote_port);
		return CORV_ERR_PROTOCOL;
	}
	if(name_len != 4 && name_len != 6){
		log__printf(nullptr, CORV_LOG_INFO,
				"Protocol error from %s:%d: CONNECT with incorrect protocol string length (%d).",
				peer(context), context->remote_port, name_len);
		return CORV_ERR_PROTOCOL;
	}
	char protocol_name[7] = {0};
	if(packet__read_bytes(in, protocol_name, name_len)){
		log__printf(nullptr, CORV_LOG_INFO, "Protocol error from %s:%d: CONNECT with missing protocol string.",
				peer(context), context->remote_port);
		return CORV_ERR_PROTOCOL;
	}
	uint8_t raw_version;
	if(packet__read_byte(in, &raw_version)){
		log__printf(nullptr, CORV_LOG_INFO, "Protocol error from %s:%d: CONNECT with missing protocol version.",
				peer(context), context->remote_port);
		return CORV_ERR_PROTOCOL;
	}

	uint8_t version = raw_version & 0x7F;
	const struct listener *listener = context->listener;
	bool refused = (version == 3 && listener->refuse_v3) || (version == 4 && listener->refuse_v4)
			|| (version == 5 && listener->refuse_v5) || (version < 3 || version > 5);
	if(refused){
		log__printf(nullptr, CORV_LOG_NOTICE, "Refused connection from %s:%d: protocol version %d is not accepted here.",
				peer(context), context->remote_port, version);
		if(raw_version == 3 || raw_version == 4){
			context->protocol = 4;
			send__connack(context, 0, CONNACK_REFUSED_PROTOCOL_VERSION, nullptr);
		}else{
			context->protocol = 5;
			send__connack(context, 0, MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION, nullptr);
		}
		return CORV_ERR_NOT_SUPPORTED;
	}

	bool is_mqisdp = name_len == 6 && !memcmp(protocol_name, PROTOCOL_NAME_v31, 6);
	bool is_mqtt = name_len == 4 && !memcmp(protocol_name, PROTOCOL_NAME, 4);
	if(is_mqisdp && version == 3){
		context->protocol = 3;
		context->is_bridge = (raw_version & 0x80) != 0;
	}else if(is_mqtt && version == 4){
		context->protocol = 4;
		context->is_bridge = (raw_version & 0x80) != 0;
	}else if(is_mqtt && version == 5){
		context->protocol = 5;
	}else if(is_mqisdp || is_mqtt){
		if(db.config->log_connection_messages){
			log__printf(nullptr, CORV_LOG_INFO, "Protocol error from %s:%d: CONNECT with invalid protocol version (%d).",
					peer(context), context->remote_port, raw_version);
		}
		send__connack(context, 0, CONNACK_REFUSED_PROTOCOL_VERSION, nullptr);
		return CORV_ERR_PROTOCOL;
	}else{
		if(db.config->log_connection_messages){
			/* The name may hold anything; print it as far as it is text. */
			log__printf(nullptr, CORV_LOG_INFO, "Protocol error from %s:%d: CONNECT with invalid protocol \"%.*s\".",
					peer(context), context->remote_port, (int)strnlen(protocol_name, name_len), protocol_name);
		}
		return CORV_ERR_PROTOCOL;
	}

	if(context->protocol != 3 && (in->command & 0x0F) != 0){
		log__printf(nullptr, CORV_LOG_INFO, "Protocol error from %s:%d: CONNECT with non-zero reserved flags (%02X).",
				peer(context), context->remote_port, in->command);
		return CORV_ERR_PROTOCOL;
	}

	/* Connect flags. */
	uint8_t connect_flags;
	if(packet__read_byte(in, &connect_flags)){
		log__printf(nullptr, CORV_LOG_INFO, "Protocol error from %s:%d: CONNECT with missing connect flags.",
				peer(context), context->remote_port);
		return CORV_ERR_PROTOCOL;
	}
	if(context->protocol != 3 && (connect_flags & 0x01)){
		log__printf(nullptr, CORV_LOG_INFO,
				"Protocol error from %s:%d: CONNECT with non-zero connect reserved flag (%02X).",
				peer(context), context->remote_port, connect_flags);
		return CORV_ERR_PROTOCOL;
	}
	bool clean_start = (connect_flags & 0x02) != 0;
	bool will_flag = (connect_flags & 0x04) != 0;
	uint8_t will_qos = (connect_flags & 0x18) >> 3;
	bool will_retain = (connect_flags & 0x20) != 0;
	bool password_flag = (connect_flags & 0x40) != 0;
	bool username_flag = (connect_flags & 0x80) != 0;
	context->session_expiry_interval = (raw_version != 5 && !clean_start) ? UINT32_MAX : 0;

	/* Keepalive. */
	keepalive__remove(context);
	if(packet__read_uint16(in, &context->keepalive)){
		log__printf(nullptr, CORV_LOG_INFO, "%s sent CONNECT with missing keepalive.", who(context));
		return CORV_ERR_PROTOCOL;
	}
	keepalive__add(context);

	/* Properties. */
	if(raw_version == 5){
		rc = property__read_all(CMD_CONNECT, in, &locals.properties);
		if(rc == CORV_ERR_PROTOCOL || rc == CORV_ERR_DUPLICATE_PROPERTY){
			send__connack(context, 0, MQTT_RC_PROTOCOL_ERROR, nullptr);
			return rc;
		}else if(rc == CORV_ERR_MALFORMED_PACKET){
			send__connack(context, 0, MQTT_RC_MALFORMED_PACKET, nullptr);
			return rc;
		}else if(rc){
			return rc;
		}
		rc = property__process_connect(context, &locals.properties);
		if(rc){
			send__connack(context, 0, MQTT_RC_PROTOCOL_ERROR, nullptr);
			return rc;
		}
	}

	if(will_qos == 3){
		log__printf(nullptr, CORV_LOG_INFO, "Protocol error from %s:%d: CONNECT with invalid Will QoS (%d).",
				peer(context), context->remote_port, will_qos);
		return CORV_ERR_PROTOCOL;
	}
	if(will_flag){
		if(will_retain && !db.config->retain_available){
			log__printf(nullptr, CORV_LOG_NOTICE,
					"Refused connection from %s:%d: a retained will, but retain_available is false.",
					peer(context), context->remote_port);
			connack_v5(context, MQTT_RC_RETAIN_NOT_SUPPORTED);
			return CORV_ERR_NOT_SUPPORTED;
		}
		if(will_qos > listener->max_qos){
			log__printf(nullptr, CORV_LOG_NOTICE, "Refused connection from %s:%d: will QoS %d is above max_qos %d.",
					peer(context), context->remote_port, will_qos, listener->max_qos);
			connack_v5(context, MQTT_RC_QOS_NOT_SUPPORTED);
			return CORV_ERR_NOT_SUPPORTED;
		}
	}

	/* Authentication method and data. */
	char *auth_method = nullptr;
	if(corvelane_property_read_string(locals.properties, MQTT_PROP_AUTHENTICATION_METHOD, &auth_method, false)){
		corvelane_free(context->auth_method);
		context->auth_method = auth_method;
	}
	void *auth_data = nullptr;
	uint16_t auth_data_len = 0;
	if(corvelane_property_read_binary(locals.properties, MQTT_PROP_AUTHENTICATION_DATA, &auth_data, &auth_data_len, false)){
		locals.auth_data = auth_data;
		locals.auth_data_len = auth_data_len;
	}
	corvelane_property_free_all(&locals.properties);
	if(locals.auth_data && !context->auth_method){
		send__connack(context, 0, MQTT_RC_PROTOCOL_ERROR, nullptr);
		log__printf(nullptr, CORV_LOG_INFO,
				"Protocol error from %s:%d: CONNECT with authentication data but no authentication method.",
				peer(context), context->remote_port);
		return CORV_ERR_PROTOCOL;
	}

	/* Client id. */
	uint16_t id_len = 0;
	rc = packet__read_string(in, &locals.client_id, &id_len);
	if(rc == CORV_ERR_MALFORMED_UTF8){
		connack_v5(context, MQTT_RC_CLIENTID_NOT_VALID);
		return MQTT_RC_CLIENTID_NOT_VALID;
	}else if(rc){
		return CORV_ERR_PROTOCOL;
	}

	if(id_len == 0){
		if(context->protocol == 3){
			log__printf(nullptr, CORV_LOG_INFO, "Protocol error from %s:%d: v3.1 CONNECT with zero length clientid.",
					peer(context), context->remote_port);
			send__connack(context, 0, CONNACK_REFUSED_IDENTIFIER_REJECTED, nullptr);
			return CORV_ERR_PROTOCOL;
		}
		if((context->protocol == 4 && !clean_start) || !zero_length_id_allowed(context)){
			log__printf(nullptr, CORV_LOG_INFO,
					"Protocol error from %s:%d: CONNECT with zero length clientid when forbidden.",
					peer(context), context->remote_port);
			send__connack(context, 0, v5_or(context, MQTT_RC_UNSPECIFIED, CONNACK_REFUSED_IDENTIFIER_REJECTED), nullptr);
			return CORV_ERR_PROTOCOL;
		}
		corvelane_free(locals.client_id);
		locals.client_id = nullptr;
		rc = connect__generate_client_id(context, &locals.client_id);
		if(rc) return CORV_ERR_NOMEM;
		context->assigned_id = true;
	}

	const char *prefixes = db.config->clientid_prefixes;
	if(prefixes && strncmp(prefixes, locals.client_id, strlen(prefixes))){
		send__connack(context, 0, v5_or(context, MQTT_RC_NOT_AUTHORIZED, CONNACK_REFUSED_NOT_AUTHORIZED), nullptr);
		return CORV_ERR_AUTH;
	}

	/* Will. */
	if(will_flag){
		bool connack_sent = false;
		rc = read_will(context, locals, will_qos, will_retain, &connack_sent);
		if(rc){
			if(context->protocol == 5 && !connack_sent){
				if(rc == CORV_ERR_PROTOCOL || rc == CORV_ERR_DUPLICATE_PROPERTY){
					send__connack(context, 0, MQTT_RC_PROTOCOL_ERROR, nullptr);
				}else if(rc == CORV_ERR_MALFORMED_PACKET){
					send__connack(context, 0, MQTT_RC_MALFORMED_PACKET, nullptr);
				}
			}
			return rc;
		}
	}else if(context->protocol != 3 && (will_qos != 0 || will_retain)){
		log__printf(nullptr, CORV_LOG_INFO,
				"Protocol error from %s: CONNECT without Will with non-zero QoS (%d) or retain (%d).",
				locals.client_id, will_qos, will_retain);
		return CORV_ERR_PROTOCOL;
	}

	/* User name and password. */
	if(username_flag){
		uint16_t len;
		rc = packet__read_string(in, &locals.username, &len);
		if(rc == CORV_ERR_NOMEM) return CORV_ERR_NOMEM;
		if(rc){
			if(context->protocol == 3){
				/* MQTT 3.1 clients may set the flag without a name; carry on anonymously. */
				password_flag = false;
			}else{
				log__printf(nullptr, CORV_LOG_INFO, "Protocol error from %s: CONNECT with username flag but no username.",
						locals.client_id);
				return CORV_ERR_PROTOCOL;
			}
		}
	}else if(context->protocol != 5 && password_flag){
		log__printf(nullptr, CORV_LOG_ERR, "Protocol error from %s: password without username, closing connection.",
				locals.client_id);
		return CORV_ERR_PROTOCOL;
	}
	if(password_flag){
		rc = packet__read_binary(in, reinterpret_cast<uint8_t **>(&locals.password), &locals.password_len);
		if(rc == CORV_ERR_NOMEM) return CORV_ERR_NOMEM;
		if(rc && context->protocol != 3){
			log__printf(nullptr, CORV_LOG_INFO, "Protocol error from %s: CONNECT with password flag but no password.",
					locals.client_id);
			return CORV_ERR_PROTOCOL;
		}
	}

	if(in->pos != in->remaining_length){
		log__printf(nullptr, CORV_LOG_INFO, "Protocol error from %s: CONNECT packet with overlong remaining length (%d:%d).",
				locals.client_id, in->pos, in->remaining_length);
		if(raw_version == 5) send__connack(context, 0, MQTT_RC_MALFORMED_PACKET, nullptr);
		return CORV_ERR_PROTOCOL;
	}

	/* The id belongs to the connection from here on. */
	corvelane_free(context->id);
	context->id = locals.client_id;
	locals.client_id = nullptr;

	/* Identity. */
	bool cert_identity = listener->ssl_ctx
			&& (listener->identity_from_certificate_cn || listener->identity_from_certificate_subject);
	if(cert_identity){
		corvelane_free(locals.username);
		locals.username = nullptr;
		corvelane_free(locals.password);
		locals.password = nullptr;
		rc = identity_from_certificate(context);
		if(rc){
			send__connack(context, 0, v5_or(context, MQTT_RC_BAD_USERNAME_OR_PASSWORD, CONNACK_REFUSED_BAD_USERNAME_PASSWORD), nullptr);
			return rc == CORV_ERR_NOMEM ? CORV_ERR_NOMEM : CORV_ERR_AUTH;
		}
	}else if(listener->identity_from_proxy){
		/* The PROXY header is the only source of the identity; the packet cannot override it. */
		corvelane_free(locals.username);
		locals.username = nullptr;
		corvelane_free(locals.password);
		locals.password = nullptr;
		if(!context->username){
			send__connack(context, 0, v5_or(context, MQTT_RC_BAD_USERNAME_OR_PASSWORD, CONNACK_REFUSED_BAD_USERNAME_PASSWORD), nullptr);
			return CORV_ERR_AUTH;
		}
	}else{
		corvelane_free(context->username);
		context->username = locals.username;
		locals.username = nullptr;
		corvelane_free(context->password);
		context->password = locals.password;
		context->password_len = locals.password_len;
		locals.password = nullptr;
	}

	if(listener->use_username_as_clientid){
		if(!context->username){
			send__connack(context, 0, v5_or(context, MQTT_RC_NOT_AUTHORIZED, CONNACK_REFUSED_NOT_AUTHORIZED), nullptr);
			return CORV_ERR_AUTH;
		}
		char *copy = corvelane_strdup(context->username);
		if(!copy) return CORV_ERR_NOMEM;
		corvelane_free(context->id);
		context->id = copy;
	}

	struct corvelane *delayed = nullptr;
	HASH_FIND(hh_id, db.contexts_delayed_auth, context->id, strlen(context->id), delayed);
	if(delayed){
		log__printf(nullptr, CORV_LOG_NOTICE,
				"Refused client %s: a connection with the same id is still waiting for its authentication.",
				context->id);
		return CORV_ERR_CONN_REFUSED;
	}
	if(listener->security_unmatched){
		/* The listener's block left the configuration: its security is unknown, so nobody gets in. */
		send__connack(context, 0, v5_or(context, MQTT_RC_NOT_AUTHORIZED, CONNACK_REFUSED_NOT_AUTHORIZED), nullptr);
		return CORV_ERR_AUTH;
	}

	will__clear(context);
	context->will = locals.will;
	locals.will = nullptr;
	context->clean_start = clean_start;

	if(context->auth_method){
		void *out = nullptr;
		uint16_t out_len = 0;
		rc = corvelane_security_auth_start(context, false, locals.auth_data, locals.auth_data_len, &out, &out_len);
		corvelane_free(locals.auth_data);
		locals.auth_data = nullptr;
		if(rc == CORV_ERR_SUCCESS){
			*handed_over = true;
			return connect__on_authorised(context, out, out_len);
		}else if(rc == CORV_ERR_AUTH_CONTINUE){
			corvelane__set_state(context, corv_cs_authenticating);
			rc = send__auth(context, MQTT_RC_CONTINUE_AUTHENTICATION, out, out_len);
			corvelane_free(out);
			return rc;
		}
		corvelane_free(out);
		will__clear(context);
		if(rc == CORV_ERR_AUTH){
			send__connack(context, 0, MQTT_RC_NOT_AUTHORIZED, nullptr);
		}else if(rc == CORV_ERR_NOT_SUPPORTED){
			send__connack(context, 0, MQTT_RC_BAD_AUTHENTICATION_METHOD, nullptr);
		}
		corvelane_free(context->id);
		context->id = nullptr;
		return rc;
	}

	if(cert_identity){
		*handed_over = true;
		return connect__on_authorised(context, nullptr, 0);
	}

	rc = corvelane_basic_auth(context);
	switch(rc){
		case CORV_ERR_SUCCESS:
			*handed_over = true;
			return connect__on_authorised(context, nullptr, 0);
		case CORV_ERR_AUTH_DELAYED:
			corvelane__set_state(context, corv_cs_delayed_auth);
			HASH_ADD_KEYPTR(hh_id, db.contexts_delayed_auth, context->id, strlen(context->id), context);
			*handed_over = true;
			return CORV_ERR_SUCCESS;
		case CORV_ERR_AUTH:
			send__connack(context, 0, v5_or(context, MQTT_RC_NOT_AUTHORIZED, CONNACK_REFUSED_NOT_AUTHORIZED), nullptr);
			return CORV_ERR_AUTH;
		case MQTT_RC_UNSPECIFIED:
		case MQTT_RC_IMPLEMENTATION_SPECIFIC:
		case MQTT_RC_CLIENTID_NOT_VALID:
		case MQTT_RC_BAD_USERNAME_OR_PASSWORD:
		case MQTT_RC_SERVER_UNAVAILABLE:
		case MQTT_RC_SERVER_BUSY:
		case MQTT_RC_BANNED:
		case MQTT_RC_BAD_AUTHENTICATION_METHOD:
		case MQTT_RC_CONNECTION_RATE_EXCEEDED:
			send__connack(context, 0, v5_or(context, (uint8_t)rc, CONNACK_REFUSED_NOT_AUTHORIZED), nullptr);
			return rc;
		default:
			return CORV_ERR_UNKNOWN;
	}
}

} // namespace

int connect__generate_client_id(struct corvelane *context, char **client_id)
{
	const struct security_settings *secopts = context->listener ? context->listener->security_options : nullptr;
	const char *prefix = "";
	size_t prefix_len = 0;
	if(!secopts || !secopts->auto_id_prefix) secopts = &db.config->global_security_options;
	if(secopts->auto_id_prefix){
		prefix = secopts->auto_id_prefix;
		prefix_len = secopts->auto_id_prefix_len ? secopts->auto_id_prefix_len : strlen(prefix);
	}

	unsigned char rnd[16];
	if(corvelane_getrandom(rnd, sizeof(rnd))) return CORV_ERR_UNKNOWN;

	char *id = static_cast<char *>(corvelane_calloc(prefix_len + 36 + 1, 1));
	if(!id) return CORV_ERR_NOMEM;
	memcpy(id, prefix, prefix_len);

	static const char hex[] = "0123456789ABCDEF";
	size_t pos = prefix_len;
	int digits = 0;
	for(unsigned char byte : rnd){
		/* Low nibble first, then high nibble. */
		for(int nibble : {byte & 0x0F, byte >> 4}){
			id[pos++] = hex[nibble];
			digits++;
			if(digits == 8 || digits == 12 || digits == 16 || digits == 20) id[pos++] = '-';
		}
	}
	*client_id = id;
	return CORV_ERR_SUCCESS;
}

int property__process_connect(struct corvelane *context, corvelane_property **properties)
{
	for(corvelane_property *p = *properties; p; p = corvelane_property_next(p)){
		switch(corvelane_property_identifier(p)){
			case MQTT_PROP_SESSION_EXPIRY_INTERVAL:
				context->session_expiry_interval = corvelane_property_int32_value(p);
				break;
			case MQTT_PROP_RECEIVE_MAXIMUM: {
				uint16_t value = corvelane_property_int16_value(p);
				if(value == 0){
					log__printf(nullptr, CORV_LOG_INFO, "Protocol error from %s: CONNECT packet with receive-maximum = 0.",
							who(context));
					return CORV_ERR_PROTOCOL;
				}
				context->msgs_out.inflight_maximum = value;
				context->msgs_out.inflight_quota = value;
				break;
			}
			case MQTT_PROP_TOPIC_ALIAS_MAXIMUM: {
				uint16_t value = corvelane_property_int16_value(p);
				uint16_t limit = context->listener ? context->listener->max_topic_alias_broker : 0;
				context->alias_max_broker = value < limit ? value : limit;
				break;
			}
			case MQTT_PROP_MAXIMUM_PACKET_SIZE: {
				uint32_t value = corvelane_property_int32_value(p);
				if(value == 0){
					log__printf(nullptr, CORV_LOG_INFO,
							"Protocol error from %s: CONNECT packet with maximum-packet-size = 0.", who(context));
					return CORV_ERR_PROTOCOL;
				}
				context->maximum_packet_size = value;
				break;
			}
			default:
				break;
		}
	}
	return CORV_ERR_SUCCESS;
}

int property__process_will(struct corvelane *context, struct corvelane_msg_record *will,
						   corvelane_property **properties)
{
	will->expiry_interval = UINT32_MAX;

	corvelane_property *p = *properties;
	while(p){
		corvelane_property *next = corvelane_property_next(p);
		int identifier = corvelane_property_identifier(p);
		switch(identifier){
			case MQTT_PROP_PAYLOAD_FORMAT_INDICATOR:
			case MQTT_PROP_CONTENT_TYPE:
			case MQTT_PROP_RESPONSE_TOPIC:
			case MQTT_PROP_CORRELATION_DATA:
			case MQTT_PROP_USER_PROPERTY: {
				/* Moved in order to the end of the will's own list. */
				corvelane_property_remove(properties, p);
				p->next = nullptr;
				corvelane_property **tail = &will->properties;
				while(*tail) tail = &(*tail)->next;
				*tail = p;
				break;
			}
			case MQTT_PROP_MESSAGE_EXPIRY_INTERVAL:
				will->expiry_interval = corvelane_property_int32_value(p);
				break;
			case MQTT_PROP_WILL_DELAY_INTERVAL:
				context->will_delay_interval = corvelane_property_int32_value(p);
				break;
			default:
				log__printf(nullptr, CORV_LOG_INFO, "Protocol error from %s: CONNECT packet invalid property (%d).",
						who(context), identifier);
				return CORV_ERR_PROTOCOL;
		}
		p = next;
	}
	return CORV_ERR_SUCCESS;
}

int handle__connect(struct corvelane *context)
{
	if(!context || !context->listener) return CORV_ERR_INVAL;

	connect_locals locals;
	bool handed_over = false;
	int rc = connect_steps(context, locals, &handed_over);
	if(rc && !handed_over){
		/* A refused connection leaves no session behind. */
		will__clear(context);
		context->clean_start = true;
		context->session_expiry_interval = 0;
		context->will_delay_interval = 0;
	}
	return rc;
}
