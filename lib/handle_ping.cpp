/* Incoming PINGREQ and PINGRESP. */
#include "corvelane_internal.h"
#include "proto_hooks.h"
#include "proto_io_log.h"
#include "read_handle.h"
#include "send_corv.h"
#ifdef WITH_BROKER
#include "broker_internal.h"
#endif

int handle__pingreq(struct corvelane *ctx)
{
	if(!ctx) return CORV_ERR_INVAL;
	if(corvelane__get_state(ctx) != corv_cs_active) {
		log__printf(PROTO_LOG_CTX(ctx), CORV_LOG_INFO, "Protocol error from %s: PINGREQ before session is active.",
					proto__log_id(ctx));
		return CORV_ERR_PROTOCOL;
	}
	if(ctx->in_packet.command != CMD_PINGREQ || ctx->in_packet.remaining_length != 0) {
		return CORV_ERR_MALFORMED_PACKET;
	}
	log__printf(PROTO_LOG_CTX(ctx), CORV_LOG_DEBUG, "Received PINGREQ from %s", proto__log_id(ctx));
	return send__pingresp(ctx);
}

int handle__pingresp(struct corvelane *ctx)
{
	if(!ctx) return CORV_ERR_INVAL;
	if(corvelane__get_state(ctx) != corv_cs_active) {
		log__printf(PROTO_LOG_CTX(ctx), CORV_LOG_INFO, "Protocol error from %s: PINGRESP before session is active.",
					proto__log_id(ctx));
		return CORV_ERR_PROTOCOL;
	}
	if(ctx->in_packet.command != CMD_PINGRESP || ctx->in_packet.remaining_length != 0) {
		return CORV_ERR_MALFORMED_PACKET;
	}
	{
		CORV_CLIENT_LOCK(lock, ctx->msgtime_mutex);
		ctx->ping_sent = 0;
	}
#ifdef WITH_BROKER
	/* The broker only pings on its own bridge connections. */
	if(!ctx->bridge) {
		log__printf(nullptr, CORV_LOG_INFO, "Protocol error from %s: PINGRESP when not a bridge.", proto__log_id(ctx));
		return CORV_ERR_PROTOCOL;
	}
#endif
	log__printf(PROTO_LOG_CTX(ctx), CORV_LOG_DEBUG, "Received PINGRESP from %s", proto__log_id(ctx));
	return CORV_ERR_SUCCESS;
}
