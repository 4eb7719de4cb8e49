/* Incoming PUBREC: the second step of an outgoing QoS 2 flow. */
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

int handle__pubrec(struct corvelane *ctx)
{
	if(!ctx) return CORV_ERR_INVAL;
	if(corvelane__get_state(ctx) != corv_cs_active) {
		log__printf(PROTO_LOG_CTX(ctx), CORV_LOG_INFO, "Protocol error from %s: PUBREC before session is active.",
					proto__log_id(ctx));
		return CORV_ERR_PROTOCOL;
	}
	if(ctx->in_packet.command != CMD_PUBREC) return CORV_ERR_MALFORMED_PACKET;

	uint16_t mid = 0;
	int rc = packet__read_uint16(&ctx->in_packet, &mid);
	if(rc) return rc;
	if(mid == 0) {
		log__printf(PROTO_LOG_CTX(ctx), CORV_LOG_INFO, "Protocol error from %s: PUBREC with mid = 0.",
					proto__log_id(ctx));
		return CORV_ERR_PROTOCOL;
	}

	uint8_t reason_code = 0;
	corvelane_property *properties = nullptr;
	if(ctx->protocol == PROTOCOL_VERSION_v5 && ctx->in_packet.remaining_length > 2) {
		rc = packet__read_byte(&ctx->in_packet, &reason_code);
		if(rc) return rc;
		if(!ack__puback_reason_allowed(reason_code)) {
			log__printf(PROTO_LOG_CTX(ctx), CORV_LOG_INFO, "Protocol error from %s: PUBREC with reason code = %d.",
						proto__log_id(ctx), reason_code);
			return CORV_ERR_PROTOCOL;
		}
		if(ctx->in_packet.remaining_length > 3) {
			rc = property__read_all(CMD_PUBREC, &ctx->in_packet, &properties);
			if(rc) {
				if(rc == CORV_ERR_PROTOCOL) {
					log__printf(PROTO_LOG_CTX(ctx), CORV_LOG_INFO, "Protocol error from %s: PUBREC with invalid properties.",
								proto__log_id(ctx));
				}
				return rc;
			}
#ifdef WITH_BROKER
			/* The broker has no use for them. */
			corvelane_property_free_all(&properties);
#endif
		}
	}
	if(ctx->in_packet.pos < ctx->in_packet.remaining_length) {
		corvelane_property_free_all(&properties);
		return CORV_ERR_MALFORMED_PACKET;
	}

	log__printf(PROTO_LOG_CTX(ctx), CORV_LOG_DEBUG, "Received PUBREC from %s (Mid: %d)", proto__log_id(ctx), mid);

	if(reason_code >= 0x80) {
		/* The peer refused the message: the flow ends here, without PUBREL. */
#ifdef WITH_BROKER
		util__increment_send_quota(ctx);
		return db__message_delete_outgoing(ctx, mid, corv_ms_wait_for_pubrec, 2);
#else
		{
			CORV_CLIENT_LOCK(lock, ctx->msgs_out.mutex);
			util__increment_send_quota(ctx);
		}
		rc = message__delete(ctx, mid, corv_md_out, 2);
		if(rc == CORV_ERR_SUCCESS) {
			callback__on_publish(ctx, mid, reason_code, properties);
		}
		corvelane_property_free_all(&properties);
		if(rc != CORV_ERR_SUCCESS && rc != CORV_ERR_NOT_FOUND) return rc;
		CORV_CLIENT_LOCK(lock, ctx->msgs_out.mutex);
		return message__release_to_inflight(ctx, corv_md_out);
#endif
	}

#ifdef WITH_BROKER
	rc = db__message_update_outgoing(ctx, mid, corv_ms_wait_for_pubcomp, 2, true);
#else
	corvelane_property_free_all(&properties);
	rc = message__out_update(ctx, mid, corv_ms_wait_for_pubcomp, 2);
#endif
	if(rc == CORV_ERR_NOT_FOUND) {
		log__printf(ctx, CORV_LOG_WARNING, "Warning: Received PUBREC from %s for an unknown packet identifier %d.",
					proto__log_id(ctx), mid);
	} else if(rc) {
		return rc;
	}
	/* Answered also for an unknown identifier, so the peer can finish its side. */
	return send__pubrel(ctx, mid, nullptr);
}
