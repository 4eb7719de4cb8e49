/* MQTT 5 AUTH: the exchange that continues an extended authentication begun in CONNECT, and
 * re-authentication of an active session. Where this handler sends a DISCONNECT itself it returns
 * the reason code it sent, which the dispatcher does not answer with a second DISCONNECT. */
#include "handle_auth.h"

#include <cstring>

#include "broker_internal.h"
#include "connect_authorised.h"

namespace {

/* Metric index of AUTH packets sent. */
constexpr int METRIC_AUTH_SENT = 51;

const char *who(const struct corvelane *context)
{
	if(context->id) return context->id;
	return context->address ? context->address : "unknown";
}

struct property_list {
	corvelane_property *head = nullptr;
	~property_list() { corvelane_property_free_all(&head); }
};

int disconnect_with(struct corvelane *context, uint8_t reason)
{
	send__disconnect(context, reason, nullptr);
	return reason;
}

} // namespace

int send__auth(struct corvelane *context, uint8_t reason_code, const void *auth_data, uint16_t auth_data_len)
{
	if(!context || !context->auth_method) return CORV_ERR_INVAL;
	if(context->protocol != 5){
		log__printf(nullptr, CORV_LOG_INFO, "Protocol error from %s: Sending AUTH packet when session not MQTT v5.0.",
				who(context));
		return CORV_ERR_PROTOCOL;
	}
	log__printf(nullptr, CORV_LOG_DEBUG, "Sending AUTH to %s (rc%d, %s)", who(context), reason_code,
			context->auth_method);

	property_list props;
	int rc = corvelane_property_add_string(&props.head, MQTT_PROP_AUTHENTICATION_METHOD, context->auth_method);
	if(rc) return rc;
	if(auth_data && auth_data_len > 0){
		rc = corvelane_property_add_binary(&props.head, MQTT_PROP_AUTHENTICATION_DATA, auth_data, auth_data_len);
		if(rc) return rc;
	}

	uint32_t remaining_length = corvelane_property_get_remaining_length(props.head) + 1;
	if(packet__check_oversize(context, remaining_length)) return CORV_ERR_OVERSIZE_PACKET;

	struct corvelane__packet *packet = nullptr;
	rc = packet__alloc(&packet, CMD_AUTH, remaining_length);
	if(rc) return rc;
	packet__write_byte(packet, reason_code);
	rc = property__write_all(packet, props.head, true);
	if(rc){
		packet__free(packet);
		return rc;
	}
	metrics__int_inc(METRIC_AUTH_SENT, 1);
	return packet__queue(context, packet);
}

int handle__auth(struct corvelane *context)
{
	if(!context) return CORV_ERR_INVAL;
	struct corvelane__packet_in *in = &context->in_packet;

	if(context->protocol != 5){
		log__printf(nullptr, CORV_LOG_INFO, "Protocol error from %s: AUTH packet when session not MQTT v5.0.",
				who(context));
		return CORV_ERR_PROTOCOL;
	}
	if(!context->auth_method){
		log__printf(nullptr, CORV_LOG_INFO, "Protocol error from %s: AUTH packet without existing auth-method.",
				who(context));
		return CORV_ERR_PROTOCOL;
	}
	if(in->command != CMD_AUTH) return CORV_ERR_MALFORMED_PACKET;

	uint8_t reason = 0;
	void *data_in = nullptr;
	uint16_t data_in_len = 0;
	property_list props;

	if(in->remaining_length > 0){
		if(packet__read_byte(in, &reason)) return CORV_ERR_MALFORMED_PACKET;
		if(reason != MQTT_RC_CONTINUE_AUTHENTICATION && reason != MQTT_RC_REAUTHENTICATE){
			log__printf(nullptr, CORV_LOG_INFO, "Protocol error from %s: AUTH packet with reason-code = %d.",
					who(context), reason);
			return CORV_ERR_PROTOCOL; /* answered with DISCONNECT 0x82 by the dispatcher */
		}
	}
	/* Re-authentication starts only on an active session; anything else continues an exchange,
	 * which must be in progress (an empty AUTH counts as a continuation too). */
	bool state_ok = reason == MQTT_RC_REAUTHENTICATE
			? context->state == corv_cs_active
			: (context->state == corv_cs_authenticating || context->state == corv_cs_reauthenticating);
	if(!state_ok){
		log__printf(nullptr, CORV_LOG_INFO,
				"Protocol error from %s: AUTH reauthentication packet before session is active,", who(context));
		log__printf(nullptr, CORV_LOG_INFO,
				"     or attempted to continue authentication when no authentication in progress.");
		return CORV_ERR_PROTOCOL;
	}

	if(in->remaining_length > 0){
		int rc = property__read_all(CMD_AUTH, in, &props.head);
		if(rc) return disconnect_with(context, MQTT_RC_UNSPECIFIED);

		char *method = nullptr;
		if(!corvelane_property_read_string(props.head, MQTT_PROP_AUTHENTICATION_METHOD, &method, false)){
			log__printf(nullptr, CORV_LOG_INFO, "Protocol error from %s: AUTH packet without auth-method property.",
					who(context));
			return disconnect_with(context, MQTT_RC_UNSPECIFIED);
		}
		if(strcmp(method, context->auth_method)){
			log__printf(nullptr, CORV_LOG_INFO,
					"Protocol error from %s: AUTH packet with non-matching auth-method property (%s:%s).",
					who(context), context->auth_method, method);
			corvelane_free(method);
			return CORV_ERR_PROTOCOL;
		}
		corvelane_free(method);
		corvelane_property_read_binary(props.head, MQTT_PROP_AUTHENTICATION_DATA, &data_in, &data_in_len, false);
		corvelane_property_free_all(&props.head);
	}

	log__printf(nullptr, CORV_LOG_DEBUG, "Received AUTH from %s (rc%d, %s)", who(context), reason, context->auth_method);

	void *data_out = nullptr;
	uint16_t data_out_len = 0;
	int rc;
	if(reason == MQTT_RC_REAUTHENTICATE){
		corvelane__set_state(context, corv_cs_reauthenticating);
		rc = corvelane_security_auth_start(context, true, data_in, data_in_len, &data_out, &data_out_len);
	}else{
		if(context->state != corv_cs_reauthenticating) corvelane__set_state(context, corv_cs_authenticating);
		rc = corvelane_security_auth_continue(context, data_in, data_in_len, &data_out, &data_out_len);
	}
	corvelane_free(data_in);

	if(rc == CORV_ERR_SUCCESS){
		if(context->state == corv_cs_authenticating){
			return connect__on_authorised(context, data_out, data_out_len);
		}
		corvelane__set_state(context, corv_cs_active);
		rc = send__auth(context, MQTT_RC_SUCCESS, data_out, data_out_len);
		corvelane_free(data_out);
		return rc;
	}
	if(rc == CORV_ERR_AUTH_CONTINUE){
		rc = send__auth(context, MQTT_RC_CONTINUE_AUTHENTICATION, data_out, data_out_len);
		corvelane_free(data_out);
		return rc;
	}
	corvelane_free(data_out);

	if(context->state == corv_cs_reauthenticating){
		if(rc == CORV_ERR_AUTH) return disconnect_with(context, MQTT_RC_NOT_AUTHORIZED);
		if(rc == CORV_ERR_NOT_SUPPORTED) return disconnect_with(context, MQTT_RC_BAD_AUTHENTICATION_METHOD);
		return rc;
	}

	/* Refused during the first exchange: a CONNACK ends it, and nothing of the session stays. The
	 * results returned after a CONNACK are ones the dispatcher sends no DISCONNECT for. */
	will__clear(context);
	context->clean_start = true;
	context->session_expiry_interval = 0;
	context->will_delay_interval = 0;
	if(rc == CORV_ERR_AUTH){
		send__connack(context, 0, MQTT_RC_NOT_AUTHORIZED, nullptr);
	}else if(rc == CORV_ERR_NOT_SUPPORTED){
		send__connack(context, 0, MQTT_RC_BAD_AUTHENTICATION_METHOD, nullptr);
	}
	corvelane_free(context->id);
	context->id = nullptr;
	return rc;
}
