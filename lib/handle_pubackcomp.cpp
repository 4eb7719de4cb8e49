/* Incoming PUBACK and PUBCOMP: the end of an outgoing QoS 1 or QoS 2 flow. */
#include <string.h>

#include "corvelane_internal.h"
#include "handle_ack_common.h"
#include "proto_hooks.h"
#include "proto_io_log.h"
#include "read_handle.h"
#ifdef WITH_BROKER
#include "broker_internal.h"
#else
#include "client_seams.h"
#endif

int handle__pubackcomp(struct corvelane *ctx, const char *type)
{
	if(!ctx || !type) return CORV_ERR_INVAL;
	const bool is_puback = !strcmp(type, "PUBACK");
	const uint8_t expected_command = is_puback ? CMD_PUBACK : CMD_PUBCOMP;
	const int qos = is_puback ? 1 : 2;

	if(corvelane__get_state(ctx) != corv_cs_active) {
		log__printf(PROTO_LOG_CTX(ctx), CORV_LOG_INFO, "Protocol error from %s: %s before session is active.",
					proto__log_id(ctx), type);
		return CORV_ERR_PROTOCOL;
	}
	if(ctx->protocol != PROTOCOL_VERSION_v31 && (ctx->in_packet.command & 0x0F) != 0) {
		return CORV_ERR_MALFORMED_PACKET;
	}

	{
		/* Every acknowledgement gives its unit back, even one for an unknown identifier. */
		CORV_CLIENT_LOCK(lock, ctx->msgs_out.mutex);
		util__increment_send_quota(ctx);
	}

	uint16_t mid = 0;
	int rc = packet__read_uint16(&ctx->in_packet, &mid);
	if(rc) return rc;
	if(ctx->in_packet.command != expected_command) return CORV_ERR_MALFORMED_PACKET;
	if(mid == 0) {
		log__printf(PROTO_LOG_CTX(ctx), CORV_LOG_INFO, "Protocol error from %s: %s with mid = 0.", proto__log_id(ctx),
					type);
		return CORV_ERR_PROTOCOL;
	}

	uint8_t reason_code = 0;
	corvelane_property *properties = nullptr;
	if(ctx->protocol == PROTOCOL_VERSION_v5 && ctx->in_packet.remaining_length > 2) {
		rc = packet__read_byte(&ctx->in_packet, &reason_code);
		if(rc) return rc;
		if(ctx->in_packet.remaining_length > 3) {
			/* PUBACK and PUBCOMP allow the same properties. */
			rc = property__read_all(CMD_PUBACK, &ctx->in_packet, &properties);
			if(rc) return rc;
		}
		bool allowed = is_puback ? ack__puback_reason_allowed(reason_code) : ack__pubcomp_reason_allowed(reason_code);
		if(!allowed) {
			corvelane_property_free_all(&properties);
			log__printf(PROTO_LOG_CTX(ctx), CORV_LOG_INFO, "Protocol error from %s: %s with reason code = %d.",
						proto__log_id(ctx), type, reason_code);
			return CORV_ERR_PROTOCOL;
		}
	}
	if(ctx->in_packet.pos < ctx->in_packet.remaining_length) {
		corvelane_property_free_all(&properties);
		return CORV_ERR_MALFORMED_PACKET;
	}

	log__printf(PROTO_LOG_CTX(ctx), CORV_LOG_DEBUG, "Received %s from %s (Mid: %d, RC:%d)", type, proto__log_id(ctx),
				mid, reason_code);

#ifdef WITH_BROKER
	corvelane_property_free_all(&properties);
	rc = db__message_delete_outgoing(ctx, mid, corv_ms_wait_for_pubcomp, qos);
	if(rc == CORV_ERR_NOT_FOUND) {
		log__printf(ctx, CORV_LOG_WARNING, "Warning: Received %s from %s for an unknown packet identifier %d.", type,
					proto__log_id(ctx), mid);
		return CORV_ERR_SUCCESS;
	}
	return rc;
#else
	rc = message__delete(ctx, mid, corv_md_out, qos);
	if(rc == CORV_ERR_SUCCESS) {
		callback__on_publish(ctx, mid, reason_code, properties);
	} else if(rc == CORV_ERR_NOT_FOUND) {
		log__printf(ctx, CORV_LOG_WARNING, "Warning: Received %s from %s for an unknown packet identifier %d.", type,
					proto__log_id(ctx), mid);
	} else {
		corvelane_property_free_all(&properties);
		return rc;
	}
	corvelane_property_free_all(&properties);

	/* The freed unit may let a waiting message go out. */
	CORV_CLIENT_LOCK(lock, ctx->msgs_out.mutex);
	return message__release_to_inflight(ctx, corv_md_out);
#endif
}
