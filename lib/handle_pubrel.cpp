/* Incoming PUBREL: releases a received QoS 2 message. */
#include "corvelane_internal.h"
#include "handle_ack_common.h"
#include "proto_hooks.h"
#include "proto_io_log.h"
#include "read_handle.h"
#include "send_corv.h"
#ifdef WITH_BROKER
#include "broker_internal.h"
#else
#include "client_seams.h"
#endif

int handle__pubrel(struct corvelane *ctx)
{
	if(!ctx) return CORV_ERR_INVAL;
	if(corvelane__get_state(ctx) != corv_cs_active) {
		log__printf(PROTO_LOG_CTX(ctx), CORV_LOG_INFO, "Protocol error from %s: PUBREL before session is active.",
					proto__log_id(ctx));
		return CORV_ERR_PROTOCOL;
	}
	/* MQTT 3.1 peers historically sent PUBREL without its reserved flags. */
	if(ctx->protocol != PROTOCOL_VERSION_v31 && (ctx->in_packet.command & 0x0F) != 0x02) {
		log__printf(PROTO_LOG_CTX(ctx), CORV_LOG_INFO, "Protocol error from %s: PUBREL with non-zero reserved flags (%02X).",
					proto__log_id(ctx), ctx->in_packet.command);
		return CORV_ERR_PROTOCOL;
	}

	uint16_t mid = 0;
	int rc = packet__read_uint16(&ctx->in_packet, &mid);
	if(rc) return rc;
	if(mid == 0) {
		log__printf(PROTO_LOG_CTX(ctx), CORV_LOG_INFO, "Protocol error from %s: PUBREL with mid = 0.",
					proto__log_id(ctx));
		return CORV_ERR_PROTOCOL;
	}

	if(ctx->protocol == PROTOCOL_VERSION_v5 && ctx->in_packet.remaining_length > 2) {
		uint8_t reason_code = 0;
		rc = packet__read_byte(&ctx->in_packet, &reason_code);
		if(rc) return rc;
		if(!ack__pubcomp_reason_allowed(reason_code)) {
			log__printf(PROTO_LOG_CTX(ctx), CORV_LOG_INFO, "Protocol error from %s: PUBREL with reason code = %d.",
						proto__log_id(ctx), reason_code);
			return CORV_ERR_PROTOCOL;
		}
		if(ctx->in_packet.remaining_length > 3) {
			corvelane_property *properties = nullptr;
			rc = property__read_all(CMD_PUBREL, &ctx->in_packet, &properties);
			if(rc) {
				if(rc == CORV_ERR_PROTOCOL) {
					log__printf(PROTO_LOG_CTX(ctx), CORV_LOG_INFO, "Protocol error from %s: PUBREL with invalid properties.",
								proto__log_id(ctx));
				}
				return rc;
			}
			corvelane_property_free_all(&properties);
		}
	}
	if(ctx->in_packet.pos < ctx->in_packet.remaining_length) return CORV_ERR_MALFORMED_PACKET;

	log__printf(PROTO_LOG_CTX(ctx), CORV_LOG_DEBUG, "Received PUBREL from %s (Mid: %d)", proto__log_id(ctx), mid);

#ifdef WITH_BROKER
	rc = db__message_release_incoming(ctx, mid);
	if(rc != CORV_ERR_SUCCESS && rc != CORV_ERR_NOT_FOUND) return rc;
	if(rc == CORV_ERR_NOT_FOUND) {
		/* Nothing was held for this id: its PUBCOMP must not hand out a unit of the receive window
		 * that no message took, or PUBRELs for made-up ids would widen it without end. */
		int quota = ctx->msgs_in.inflight_quota;
		rc = send__pubcomp(ctx, mid, nullptr);
		ctx->msgs_in.inflight_quota = quota;
		return rc;
	}
#else
	struct corvelane_msg_record *message = nullptr;
	rc = message__remove(ctx, mid, corv_md_in, &message, 2);
	if(rc == CORV_ERR_SUCCESS) {
		if(message) {
			callback__on_message(ctx, &message->msg, message->properties);
			message__cleanup(&message);
		}
	} else if(rc != CORV_ERR_NOT_FOUND) {
		return rc;
	}
#endif
	/* Answered also when nothing was released: the peer may be resending after a reconnect. */
	return send__pubcomp(ctx, mid, nullptr);
}
