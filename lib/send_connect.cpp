/* CONNECT: the broker's outgoing bridges and the client library. */
#include <string.h>

#include "corvelane_internal.h"
#include "broker_seams.h"
#include "proto_hooks.h"
#include "proto_io_log.h"
#include "send_corv.h"

int send__connect(struct corvelane *ctx, uint16_t keepalive, bool clean_session, const corvelane_property *properties)
{
	if(!ctx) return CORV_ERR_INVAL;

	const char *clientid = ctx->id;
	const char *username = ctx->username;
	const char *password = ctx->password;
	size_t password_len = password ? (ctx->password_len ? ctx->password_len : strlen(password)) : 0;
	struct corvelane_msg_record *will = ctx->will;
	bool will_retain_allowed = true;
	bool announce = false;

#ifdef WITH_BROKER
	struct bridge_settings *bridge = ctx->bridge;
	if(bridge) {
		if(bridge->remote_clientid) clientid = bridge->remote_clientid;
		if(bridge->remote_username) username = bridge->remote_username;
		if(bridge->remote_password) {
			password = bridge->remote_password;
			password_len = strlen(password);
		}
		if(bridge->suppress_will) will = nullptr;
		announce = bridge->try_private && bridge->announce_accepted;
	}
	will_retain_allowed = ctx->retain_available;
#endif

	const char *protocol_name;
	uint8_t protocol_level;
	switch(ctx->protocol) {
		case PROTOCOL_VERSION_v31:
			protocol_name = PROTOCOL_NAME_v31;
			protocol_level = PROTOCOL_VERSION_v31;
			if(!clientid) return CORV_ERR_PROTOCOL;
			break;
		case PROTOCOL_VERSION_v311:
			protocol_name = PROTOCOL_NAME;
			protocol_level = PROTOCOL_VERSION_v311;
			break;
		case PROTOCOL_VERSION_v5:
			protocol_name = PROTOCOL_NAME;
			protocol_level = PROTOCOL_VERSION_v5;
			break;
		default:
			return CORV_ERR_INVAL;
	}
	bool v5 = ctx->protocol == PROTOCOL_VERSION_v5;
	if(announce && !v5) {
		protocol_level |= 0x80;
	}
	if(!v5 && password && !username) return CORV_ERR_INVAL;

	size_t clientid_len = clientid ? strlen(clientid) : 0;
	size_t username_len = username ? strlen(username) : 0;
	size_t will_topic_len = (will && will->msg.topic) ? strlen(will->msg.topic) : 0;
	if(clientid_len > UINT16_MAX || username_len > UINT16_MAX || password_len > UINT16_MAX ||
	   will_topic_len > UINT16_MAX) {
		return CORV_ERR_INVAL;
	}
	if(will && static_cast<uint32_t>(will->msg.payloadlen) > UINT16_MAX) return CORV_ERR_PAYLOAD_SIZE;

	/* v5: the receive maximum given by the caller becomes ours; otherwise ours is announced. */
	bool add_receive_maximum = false;
	uint32_t proplen = 0;
	if(v5) {
		uint16_t receive_maximum = 0;
		if(corvelane_property_read_int16(properties, MQTT_PROP_RECEIVE_MAXIMUM, &receive_maximum, false)) {
			ctx->msgs_in.inflight_maximum = receive_maximum;
		} else if(ctx->msgs_in.inflight_maximum != 0) {
			add_receive_maximum = true;
		}
		proplen = corvelane_property_get_length_all(properties) + (add_receive_maximum ? 3 : 0);
	}

	uint64_t remaining = 2 + strlen(protocol_name) + 1 + 1 + 2 + 2 + clientid_len;
	if(v5) remaining += corvelane_varint_bytes(proplen) + proplen;
	if(will) {
		if(v5) remaining += corvelane_property_get_remaining_length(will->properties);
		remaining += 2 + will_topic_len + 2 + static_cast<uint32_t>(will->msg.payloadlen);
	}
	if(username) remaining += 2 + username_len;
	if(password) remaining += 2 + password_len;

	uint8_t flags = 0;
	if(clean_session) flags |= 0x02;
	if(will) {
		flags |= 0x04 | ((will->msg.qos & 0x03) << 3);
		if(will->msg.retain && will_retain_allowed) flags |= 0x20;
	}
	if(password) flags |= 0x40;
	if(username) flags |= 0x80;

	struct corvelane__packet *packet = nullptr;
	int rc = packet__alloc(&packet, CMD_CONNECT, static_cast<uint32_t>(remaining));
	if(rc) return rc;

	packet__write_string(packet, protocol_name, strlen(protocol_name));
	packet__write_byte(packet, protocol_level);
	packet__write_byte(packet, flags);
	packet__write_uint16(packet, keepalive);
	if(v5) {
		rc = packet__write_varint(packet, proplen);
		if(!rc && properties) rc = property__write_all(packet, properties, false);
		if(rc) {
			packet__free(packet);
			return rc;
		}
		if(add_receive_maximum) {
			packet__write_byte(packet, MQTT_PROP_RECEIVE_MAXIMUM);
			packet__write_uint16(packet, ctx->msgs_in.inflight_maximum);
		}
	}
	if(clientid) {
		packet__write_string(packet, clientid, clientid_len);
	} else {
		packet__write_uint16(packet, 0);
	}
	if(will) {
		if(v5) {
			rc = property__write_all(packet, will->properties, true);
			if(rc) {
				packet__free(packet);
				return rc;
			}
		}
		packet__write_string(packet, will->msg.topic ? will->msg.topic : "", will_topic_len);
		packet__write_string(packet, static_cast<const char *>(will->msg.payload), static_cast<size_t>(will->msg.payloadlen));
	}
	if(username) packet__write_string(packet, username, username_len);
	if(password) packet__write_string(packet, password, password_len);

	ctx->keepalive = keepalive;
#ifdef WITH_BROKER
	if(bridge) {
		log__printf(nullptr, CORV_LOG_DEBUG, "Bridge %s sending CONNECT", clientid ? clientid : "null");
	} else
#endif
	{
		log__printf(PROTO_LOG_CTX(ctx), CORV_LOG_DEBUG, "Client %s sending CONNECT", clientid ? clientid : "null");
	}
	proto__metric_add(corv_metric_connect_sent, 1);
	return packet__queue(ctx, packet);
}
