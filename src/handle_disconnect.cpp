/* Incoming DISCONNECT: the session-expiry property and whether the will is kept. */
#include "handle_disconnect.h"

#include "broker_internal.h"

namespace {

const char *who(const struct corvelane *context)
{
	if(context->id) return context->id;
	return context->address ? context->address : "unknown";
}

/* Reason codes a client may put in its DISCONNECT; any other byte makes the packet malformed. */
bool client_disconnect_reason(uint8_t reason)
{
	switch(reason){
		case MQTT_RC_NORMAL_DISCONNECTION:
		case MQTT_RC_DISCONNECT_WITH_WILL_MSG:
		case MQTT_RC_UNSPECIFIED:
		case MQTT_RC_MALFORMED_PACKET:
		case MQTT_RC_PROTOCOL_ERROR:
		case MQTT_RC_IMPLEMENTATION_SPECIFIC:
		case MQTT_RC_TOPIC_NAME_INVALID:
		case MQTT_RC_RECEIVE_MAXIMUM_EXCEEDED:
		case MQTT_RC_TOPIC_ALIAS_INVALID:
		case MQTT_RC_PACKET_TOO_LARGE:
		case MQTT_RC_MESSAGE_RATE_TOO_HIGH:
		case MQTT_RC_QUOTA_EXCEEDED:
		case MQTT_RC_ADMINISTRATIVE_ACTION:
		case MQTT_RC_PAYLOAD_FORMAT_INVALID:
			return true;
		default:
			return false;
	}
}

} // namespace

int property__process_disconnect(struct corvelane *context, corvelane_property **properties)
{
	uint32_t interval;
	if(corvelane_property_read_int32(*properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL, &interval, false)){
		/* A session that was to end with the connection cannot be made persistent at the end. */
		if(context->session_expiry_interval == 0 && interval != 0){
			log__printf(nullptr, CORV_LOG_INFO,
					"Protocol error from %s: DISCONNECT packet with mismatched session-expiry-interval (%d:%d).",
					who(context), 0, (int)interval);
			return CORV_ERR_PROTOCOL;
		}
		context->session_expiry_interval = interval;
	}
	return CORV_ERR_SUCCESS;
}

int handle__disconnect(struct corvelane *context)
{
	if(!context) return CORV_ERR_INVAL;
	struct corvelane__packet_in *in = &context->in_packet;

	if(context->protocol != 3 && (in->command & 0x0F) != 0){
		log__printf(nullptr, CORV_LOG_INFO, "Protocol error from %s: DISCONNECT packet with incorrect flags %02X.",
				who(context), in->command);
		return CORV_ERR_MALFORMED_PACKET;
	}

	uint8_t reason = 0;
	if(context->protocol == 5 && in->remaining_length > 0){
		int rc = packet__read_byte(in, &reason);
		if(rc) return rc;
		if(!client_disconnect_reason(reason)){
			/* Malformed: the connection ends as for any other bad packet, and the will goes out. */
			log__printf(nullptr, CORV_LOG_INFO, "Protocol error from %s: DISCONNECT packet with reason-code = %d.",
					who(context), reason);
			return CORV_ERR_MALFORMED_PACKET;
		}
		if(in->remaining_length > 1){
			corvelane_property *properties = nullptr;
			rc = property__read_all(CMD_DISCONNECT, in, &properties);
			if(rc) return rc;
			rc = property__process_disconnect(context, &properties);
			corvelane_property_free_all(&properties);
			if(rc) return rc;
		}
	}
	if(in->pos != in->remaining_length){
		log__printf(nullptr, CORV_LOG_INFO,
				"Protocol error from %s: DISCONNECT packet with overlong remaining length (%d:%d).", who(context),
				in->pos, in->remaining_length);
		return CORV_ERR_MALFORMED_PACKET;
	}

	log__printf(nullptr, CORV_LOG_DEBUG, "Received DISCONNECT from %s", who(context));
	/* Only a normal disconnection discards the will: a client that leaves with an error code is
	 * exactly the one whose will others are waiting for. */
	if(reason == MQTT_RC_NORMAL_DISCONNECTION){
		will__clear(context);
		corvelane__set_state(context, corv_cs_disconnecting);
	}else{
		corvelane__set_state(context, corv_cs_disconnect_with_will);
	}
	do_disconnect(context, CORV_ERR_SUCCESS);
	return CORV_ERR_SUCCESS;
}
