/* Dispatch of one complete incoming packet to its handler, with the MQTT 5 DISCONNECT that tells
 * the client why its connection is being closed. */
#include "broker_internal.h"

#include "broker_seams.h" /* metric indices */

#if __has_include("read_handle.h")
#include "read_handle.h"
#endif

/* Reason code of the DISCONNECT that an MQTT 5 client gets for a handler result; 0 = none. */
static uint8_t disconnect_reason_for(int rc)
{
	switch(rc) {
		case CORV_ERR_NOMEM:
		case CORV_ERR_UNKNOWN:
			return MQTT_RC_UNSPECIFIED;
		case CORV_ERR_PROTOCOL:
		case CORV_ERR_DUPLICATE_PROPERTY:
			return MQTT_RC_PROTOCOL_ERROR;
		case CORV_ERR_MALFORMED_PACKET:
		case CORV_ERR_MALFORMED_UTF8:
			return MQTT_RC_MALFORMED_PACKET;
		case CORV_ERR_QOS_NOT_SUPPORTED:
			return MQTT_RC_QOS_NOT_SUPPORTED;
		case MQTT_RC_RECEIVE_MAXIMUM_EXCEEDED:
		case MQTT_RC_TOPIC_ALIAS_INVALID:
		case MQTT_RC_RETAIN_NOT_SUPPORTED:
			return (uint8_t)rc;
		default:
			return 0;
	}
}

int handle__packet(struct corvelane *context)
{
	if(!context) {
		return CORV_ERR_INVAL;
	}
	int rc;
	switch(context->in_packet.command & 0xF0) {
		case CMD_CONNECT:
			metrics__int_inc(corv_metric_connect_received, 1);
			/* A refused CONNECT is answered with CONNACK, never with DISCONNECT. */
			return handle__connect(context);
		case CMD_CONNACK:
			metrics__int_inc(corv_metric_connack_received, 1);
			rc = handle__connack(context);
			break;
		case CMD_PUBLISH:
			metrics__int_inc(corv_metric_publish_received, 1);
			rc = handle__publish(context);
			break;
		case CMD_PUBACK:
			metrics__int_inc(corv_metric_puback_received, 1);
			rc = handle__pubackcomp(context, "PUBACK");
			break;
		case CMD_PUBREC:
			metrics__int_inc(corv_metric_pubrec_received, 1);
			rc = handle__pubrec(context);
			break;
		case CMD_PUBREL:
			metrics__int_inc(corv_metric_pubrel_received, 1);
			rc = handle__pubrel(context);
			break;
		case CMD_PUBCOMP:
			metrics__int_inc(corv_metric_pubcomp_received, 1);
			rc = handle__pubackcomp(context, "PUBCOMP");
			break;
		case CMD_SUBSCRIBE:
			metrics__int_inc(corv_metric_subscribe_received, 1);
			rc = handle__subscribe(context);
			break;
		case CMD_SUBACK:
			metrics__int_inc(corv_metric_suback_received, 1);
			rc = handle__suback(context);
			break;
		case CMD_UNSUBSCRIBE:
			metrics__int_inc(corv_metric_unsubscribe_received, 1);
			rc = handle__unsubscribe(context);
			break;
		case CMD_UNSUBACK:
			metrics__int_inc(corv_metric_unsuback_received, 1);
			rc = handle__unsuback(context);
			break;
		case CMD_PINGREQ:
			metrics__int_inc(corv_metric_pingreq_received, 1);
			rc = handle__pingreq(context);
			break;
		case CMD_PINGRESP:
			metrics__int_inc(corv_metric_pingresp_received, 1);
			rc = handle__pingresp(context);
			break;
		case CMD_DISCONNECT:
			metrics__int_inc(corv_metric_disconnect_received, 1);
			rc = handle__disconnect(context);
			break;
		case CMD_AUTH:
			metrics__int_inc(corv_metric_auth_received, 1);
			rc = handle__auth(context);
			break;
		default:
			/* Reserved type 0. */
			rc = CORV_ERR_PROTOCOL;
			break;
	}

	if(context->protocol == 5 && rc != CORV_ERR_SUCCESS) {
		uint8_t reason = disconnect_reason_for(rc);
		/* A handler that has already sent its own DISCONNECT (state disconnecting) gets no second. */
		if(reason != 0 && context->state != corv_cs_disconnecting && context->state != corv_cs_disused &&
		   context->sock != -1) {
			send__disconnect(context, reason, nullptr);
		}
	}
	return rc;
}
