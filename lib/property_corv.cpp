/* MQTT v5 property blocks on the wire: reading a block into a property list (validated for the
 * packet type it came in) and writing a list into an outgoing packet. */
#include "corvelane_internal.h"
#include "property_common.h"
#include "proto_hooks.h"

namespace {

void log_unsupported(int identifier)
{
#ifdef WITH_BROKER
	log__printf(NULL, CORV_LOG_DEBUG, "Unsupported property type: %d", identifier);
#else
	(void)identifier;
#endif
}

/* Reads one value of `type` into `prop`; *size receives the bytes it took. */
int read_value(struct corvelane__packet_in *packet, struct mqtt5__property *prop, int type, uint32_t *size)
{
	int rc;
	switch(type) {
	case MQTT_PROP_TYPE_BYTE:
		*size = 1;
		return packet__read_byte(packet, &prop->value.i8);
	case MQTT_PROP_TYPE_INT16:
		*size = 2;
		return packet__read_uint16(packet, &prop->value.i16);
	case MQTT_PROP_TYPE_INT32:
		*size = 4;
		return packet__read_uint32(packet, &prop->value.i32);
	case MQTT_PROP_TYPE_VARINT: {
		uint8_t bytes = 0;
		rc = packet__read_varint(packet, &prop->value.varint, &bytes);
		*size = bytes;
		return rc;
	}
	case MQTT_PROP_TYPE_BINARY:
		rc = packet__read_binary(packet, (uint8_t **)&prop->value.bin.v, &prop->value.bin.len);
		*size = 2U + prop->value.bin.len;
		return rc;
	case MQTT_PROP_TYPE_STRING:
		rc = packet__read_string(packet, &prop->value.s.v, &prop->value.s.len);
		*size = 2U + prop->value.s.len;
		return rc;
	case MQTT_PROP_TYPE_STRING_PAIR:
		rc = packet__read_string(packet, &prop->name.v, &prop->name.len);
		if(rc) return rc;
		rc = packet__read_string(packet, &prop->value.s.v, &prop->value.s.len);
		*size = 4U + prop->name.len + prop->value.s.len;
		return rc;
	default:
		return CORV_ERR_MALFORMED_PACKET;
	}
}

} // namespace

int property__read_all(int command, struct corvelane__packet_in *packet, corvelane_property **properties)
{
	if(!packet || !properties) return CORV_ERR_INVAL;
	*properties = NULL;

	uint32_t block_length;
	int rc = packet__read_varint(packet, &block_length, NULL);
	if(rc) return rc;

	corvelane_property *head = NULL;
	corvelane_property *tail = NULL;
	int64_t remaining = block_length;

	while(remaining > 0) {
		auto *prop = (struct mqtt5__property *)corvelane_calloc(1, sizeof(struct mqtt5__property));
		if(!prop) {
			corvelane_property_free_all(&head);
			return CORV_ERR_NOMEM;
		}

		uint32_t identifier;
		uint8_t id_bytes = 0;
		rc = packet__read_varint(packet, &identifier, &id_bytes);
		if(!rc) {
			remaining -= id_bytes;
			int type = identifier <= INT32_MAX ? property__identifier_type((int)identifier) : 0;
			prop->identifier = (int32_t)identifier;
			prop->property_type = (uint8_t)type;
			if(type == 0) {
				log_unsupported((int)identifier);
				rc = CORV_ERR_MALFORMED_PACKET;
			} else {
				uint32_t size = 0;
				rc = read_value(packet, prop, type, &size);
				remaining -= size;
				/* The property ran past the length the block declared. */
				if(!rc && remaining < 0) rc = CORV_ERR_MALFORMED_PACKET;
			}
		}
		if(rc) {
			corvelane_property_free(&prop); /* frees whatever strings were read for it */
			corvelane_property_free_all(&head);
			return rc;
		}

		if(tail) {
			tail->next = prop;
		} else {
			head = prop;
		}
		tail = prop;
	}

	rc = corvelane_property_check_all(command, head);
	if(rc) {
		corvelane_property_free_all(&head);
		return rc;
	}
	*properties = head;
	return CORV_ERR_SUCCESS;
}

int property__write_all(struct corvelane__packet *packet, const corvelane_property *properties, bool write_len)
{
	int rc;
	if(write_len) {
		rc = packet__write_varint(packet, corvelane_property_get_length_all(properties));
		if(rc) return rc;
	}

	for(const struct mqtt5__property *p = properties; p; p = p->next) {
		if(p->property_type == 0 || p->property_type > MQTT_PROP_TYPE_STRING_PAIR) {
			log_unsupported(p->identifier);
			return CORV_ERR_INVAL;
		}
		rc = packet__write_varint(packet, (uint32_t)p->identifier);
		if(rc) return rc;

		switch(p->property_type) {
		case MQTT_PROP_TYPE_BYTE:
			packet__write_byte(packet, p->value.i8);
			break;
		case MQTT_PROP_TYPE_INT16:
			packet__write_uint16(packet, p->value.i16);
			break;
		case MQTT_PROP_TYPE_INT32:
			packet__write_uint32(packet, p->value.i32);
			break;
		case MQTT_PROP_TYPE_VARINT:
			rc = packet__write_varint(packet, p->value.varint);
			break;
		case MQTT_PROP_TYPE_BINARY:
			rc = packet__write_string(packet, p->value.bin.v, p->value.bin.len);
			break;
		case MQTT_PROP_TYPE_STRING:
			rc = packet__write_string(packet, p->value.s.v, p->value.s.len);
			break;
		case MQTT_PROP_TYPE_STRING_PAIR:
			rc = packet__write_string(packet, p->name.v, p->name.len);
			if(!rc) rc = packet__write_string(packet, p->value.s.v, p->value.s.len);
			break;
		}
		if(rc) return rc;
	}
	return CORV_ERR_SUCCESS;
}
