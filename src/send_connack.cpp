/* CONNACK builder. */
#include "connect_authorised.h"

#include "broker_internal.h"

namespace {

/* Metric index of CONNACK packets sent. */
constexpr int METRIC_CONNACK_SENT = 24;

// Ties the property chain to the scope of send__connack: each return, early or late, frees
// whatever was copied or added so far.
struct property_list {
	corvelane_property *head = nullptr;
	~property_list() { corvelane_property_free_all(&head); }
};

} // namespace

int send__connack(struct corvelane *context, uint8_t ack_flags, uint8_t reason_code,
				  const corvelane_property *properties)
{
	property_list props;
	int rc;

	if(!context) return CORV_ERR_INVAL;
	if(properties){
		// The broker's own properties are appended below, so they go on a private copy and the
		// caller's const list stays as it was.
		rc = corvelane_property_copy_all(&props.head, properties);
		if(rc) return rc;
	}
	log__printf(nullptr, CORV_LOG_DEBUG, "Sending CONNACK to %s (%d, %d)",
			context->id ? context->id : (context->address ? context->address : "unknown"), ack_flags, reason_code);

	// Ack flags and reason code take one byte each; MQTT 5 adds its property block to this further
	// down.
	uint32_t remaining_length = 2;
	if(context->protocol == 5){
		const struct broker_config *config = db.config;
		// Reason codes from 128 up are refusals in MQTT 5, and a refused client has no use for
		// these limits.
		if(reason_code < 128 && config){
			if(!config->retain_available){
				rc = corvelane_property_add_byte(&props.head, MQTT_PROP_RETAIN_AVAILABLE, 0);
				if(rc) return rc;
			}
			if(config->packet_size_limit){
				rc = corvelane_property_add_int32(&props.head, MQTT_PROP_MAXIMUM_PACKET_SIZE, config->packet_size_limit);
				if(rc) return rc;
			}
			if(config->broker_receive_maximum){
				rc = corvelane_property_add_int16(&props.head, MQTT_PROP_RECEIVE_MAXIMUM, config->broker_receive_maximum);
				if(rc) return rc;
			}
		}
		// MQTT 5 has no value 2 for this property: leaving it out means QoS 2 is supported.
		if(context->listener && context->listener->max_qos != 2){
			rc = corvelane_property_add_byte(&props.head, MQTT_PROP_MAXIMUM_QOS, context->listener->max_qos);
			if(rc) return rc;
		}
		remaining_length += corvelane_property_get_remaining_length(props.head);
	}

	if(packet__check_oversize(context, remaining_length)) return CORV_ERR_OVERSIZE_PACKET;

	struct corvelane__packet *packet = nullptr;
	rc = packet__alloc(&packet, CMD_CONNACK, remaining_length);
	if(rc) return rc;
	packet__write_byte(packet, ack_flags);
	packet__write_byte(packet, reason_code);
	if(context->protocol == 5){
		rc = property__write_all(packet, props.head, true);
		if(rc){
			// The packet has not been queued yet, so it still has to be freed here.
			packet__free(packet);
			return rc;
		}
	}
	metrics__int_inc(METRIC_CONNACK_SENT, 1);
	return packet__queue(context, packet);
}
