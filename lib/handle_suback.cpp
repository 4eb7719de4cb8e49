/* Incoming SUBACK (broker: only on its own outgoing bridge connections). */
#include "corvelane_internal.h"
#include "proto_hooks.h"
#include "proto_io_log.h"
#include "read_handle.h"
#ifdef WITH_BROKER
#include "broker_internal.h"
#else
#include "client_seams.h"
#endif

// Validates a SUBACK already held in ctx->in_packet, then reads the packet identifier, the
// properties (MQTT 5 only) and one result byte per remaining byte. The reads share the
// in_packet.pos cursor, so their order must match the wire layout. The client build hands the
// results to callback__on_subscribe; the broker build only parses and logs them.
int handle__suback(struct corvelane *ctx)
{
	if(!ctx) return CORV_ERR_INVAL;
	if(corvelane__get_state(ctx) != corv_cs_active) {
		log__printf(PROTO_LOG_CTX(ctx), CORV_LOG_INFO, "Protocol error from %s: SUBACK before session is active.",
					proto__log_id(ctx));
		return CORV_ERR_PROTOCOL;
	}
	if(ctx->in_packet.command != CMD_SUBACK) return CORV_ERR_MALFORMED_PACKET;
#ifdef WITH_BROKER
	if(!ctx->bridge) {
		log__printf(nullptr, CORV_LOG_INFO, "Protocol error from %s: SUBACK when not a bridge.", proto__log_id(ctx));
		return CORV_ERR_PROTOCOL;
	}
	log__printf(nullptr, CORV_LOG_DEBUG, "Received SUBACK from %s", proto__log_id(ctx));
#else
	log__printf(ctx, CORV_LOG_DEBUG, "Client %s received SUBACK", proto__log_id(ctx));
#endif

	uint16_t mid = 0;
	int rc = packet__read_uint16(&ctx->in_packet, &mid);
	if(rc) return rc;
	if(mid == 0) return CORV_ERR_PROTOCOL;

	corvelane_property *properties = nullptr;
	if(ctx->protocol == PROTOCOL_VERSION_v5) {
		rc = property__read_all(CMD_SUBACK, &ctx->in_packet, &properties);
		if(rc) return rc;
	}

	// With remaining_length 5 and no properties, pos is 2 after the identifier, leaving 3 result
	// bytes. The check below must precede any use of count: a SUBACK without results is a protocol
	// error.
	uint32_t count = ctx->in_packet.remaining_length - ctx->in_packet.pos;
	if(ctx->in_packet.pos >= ctx->in_packet.remaining_length) {
		corvelane_property_free_all(&properties);
		return CORV_ERR_PROTOCOL;
	}
	int *granted_qos = static_cast<int *>(corvelane_calloc(count, sizeof(int)));
	if(!granted_qos) {
		corvelane_property_free_all(&properties);
		return CORV_ERR_NOMEM;
	}
	for(uint32_t i = 0; i < count; i++) {
		uint8_t qos = 0;
		rc = packet__read_byte(&ctx->in_packet, &qos);
		if(rc) {
			corvelane_free(granted_qos);
			corvelane_property_free_all(&properties);
			return rc;
		}
		// Stored unchanged, so a refusal byte of 0x80 becomes 128.
		granted_qos[i] = qos;
	}

#ifndef WITH_BROKER
	// The array and properties are freed right after this call.
	callback__on_subscribe(ctx, mid, static_cast<int>(count), granted_qos, properties);
#endif
	corvelane_free(granted_qos);
	corvelane_property_free_all(&properties);
	return CORV_ERR_SUCCESS;
}
