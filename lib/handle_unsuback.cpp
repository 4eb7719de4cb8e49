/* Incoming UNSUBACK (client library; in the broker only on outgoing bridge connections). */
#include "corvelane_internal.h"
#include "proto_hooks.h"
#include "proto_io_log.h"
#include "read_handle.h"
#ifdef WITH_BROKER
#include "broker_internal.h"
#else
#include "client_seams.h"
#endif

// Validates an UNSUBACK and reads its identifier, then, for MQTT 5 only, its properties and one
// reason code per remaining byte. The client build passes the outcome to callback__on_unsubscribe,
// while the broker build discards it after parsing. Reads advance the shared in_packet.pos cursor
// and so must follow the wire order.
int handle__unsuback(struct corvelane *ctx)
{
	if(!ctx) return CORV_ERR_INVAL;
	if(corvelane__get_state(ctx) != corv_cs_active) {
#ifdef WITH_BROKER
		log__printf(nullptr, CORV_LOG_INFO, "Protocol error from %s: UNSUBACK before session is active.",
					proto__log_id(ctx));
#endif
		return CORV_ERR_PROTOCOL;
	}
	if(ctx->in_packet.command != CMD_UNSUBACK) return CORV_ERR_MALFORMED_PACKET;
#ifdef WITH_BROKER
	/* The broker never sends UNSUBSCRIBE on a client connection, so only a bridge may answer one. */
	if(!ctx->bridge) {
		log__printf(nullptr, CORV_LOG_INFO, "Protocol error from %s: UNSUBACK when not a bridge.", proto__log_id(ctx));
		return CORV_ERR_PROTOCOL;
	}
	log__printf(nullptr, CORV_LOG_DEBUG, "Received UNSUBACK from %s", proto__log_id(ctx));
#else
	log__printf(ctx, CORV_LOG_DEBUG, "Client %s received UNSUBACK", proto__log_id(ctx));
#endif

	uint16_t mid = 0;
	int rc = packet__read_uint16(&ctx->in_packet, &mid);
	if(rc) return rc;
	if(mid == 0) return CORV_ERR_PROTOCOL;

	corvelane_property *properties = nullptr;
	// Stays null with a count of 0 before MQTT 5, where check_limits in packet_corv.cpp accepts
	// only a remaining length of 2, and also when an MQTT 5 packet carries no codes. The callback
	// gets that pair as it is.
	int *reason_codes = nullptr;
	int reason_code_count = 0;
	if(ctx->protocol == PROTOCOL_VERSION_v5) {
		rc = property__read_all(CMD_UNSUBACK, &ctx->in_packet, &properties);
		if(rc) return rc;
		// Example: remaining_length 5 less 2 identifier bytes and 1 byte for an empty property
		// list leaves 2 codes.
		uint32_t left = ctx->in_packet.remaining_length - ctx->in_packet.pos;
		if(left > 0) {
			reason_codes = static_cast<int *>(corvelane_calloc(left, sizeof(int)));
			if(!reason_codes) {
				// From here on this function owns the properties, so each later exit has to free
				// them.
				corvelane_property_free_all(&properties);
				return CORV_ERR_NOMEM;
			}
			for(uint32_t i = 0; i < left; i++) {
				uint8_t byte = 0;
				rc = packet__read_byte(&ctx->in_packet, &byte);
				if(rc) {
					corvelane_free(reason_codes);
					corvelane_property_free_all(&properties);
					return rc;
				}
				reason_codes[i] = byte;
			}
			reason_code_count = static_cast<int>(left);
		}
	}

#ifndef WITH_BROKER
	callback__on_unsubscribe(ctx, mid, reason_code_count, reason_codes, properties);
#else
	(void)reason_code_count; /* a bridge has nothing to report them to */
#endif
	corvelane_free(reason_codes);
	corvelane_property_free_all(&properties);
	return CORV_ERR_SUCCESS;
}
