/* Acknowledgements, pings and the generic small packets. */
#include "corvelane_internal.h"
#include "broker_seams.h"
#include "proto_hooks.h"
#include "proto_io_log.h"
#include "send_corv.h"

int send__command_with_mid(struct corvelane *ctx, uint8_t command, uint16_t mid, bool dup, uint8_t reason_code,
						   const corvelane_property *properties)
{
	uint32_t remaining_length = 2;
	bool v5 = ctx->protocol == PROTOCOL_VERSION_v5;
	if(v5 && (reason_code != 0 || properties)) {
		remaining_length += 1;
		if(properties) {
			remaining_length += corvelane_property_get_remaining_length(properties);
		}
	}

#ifdef WITH_BROKER
	/* The common acknowledgement is four bytes: no packet record for a byte-stream connection. */
	if(remaining_length == 2) {
		const uint8_t bytes[4] = {static_cast<uint8_t>(command | (dup ? 0x08 : 0)), 2, static_cast<uint8_t>(mid >> 8),
								  static_cast<uint8_t>(mid & 0xFF)};
		int rc = packet__queue_bytes(ctx, bytes, sizeof(bytes));
		if(rc != CORV_ERR_NOT_SUPPORTED) return rc;
	}
#endif
	struct corvelane__packet *packet = nullptr;
	int rc = packet__alloc(&packet, static_cast<uint8_t>(command | (dup ? 0x08 : 0)), remaining_length);
	if(rc) return rc;
	packet->mid = mid;

	packet__write_uint16(packet, mid);
	if(remaining_length > 2) {
		packet__write_byte(packet, reason_code);
		if(properties) {
			rc = property__write_all(packet, properties, true);
			if(rc) {
				packet__free(packet);
				return rc;
			}
		}
	}
	return packet__queue(ctx, packet);
}

int send__simple_command(struct corvelane *ctx, uint8_t command)
{
#ifdef WITH_BROKER
	const uint8_t bytes[2] = {command, 0};
	int queued = packet__queue_bytes(ctx, bytes, sizeof(bytes));
	if(queued != CORV_ERR_NOT_SUPPORTED) return queued;
#endif
	struct corvelane__packet *packet = nullptr;
	int rc = packet__alloc(&packet, command, 0);
	if(rc) return rc;
	return packet__queue(ctx, packet);
}

int send__puback(struct corvelane *ctx, uint16_t mid, uint8_t reason_code, const corvelane_property *properties)
{
	log__printf(PROTO_LOG_CTX(ctx), CORV_LOG_DEBUG, "Sending PUBACK to %s (m%d, rc%d)", proto__log_id(ctx), mid,
				reason_code);
	util__increment_receive_quota(ctx);
	proto__metric_add(corv_metric_puback_sent, 1);
	return send__command_with_mid(ctx, CMD_PUBACK, mid, false, reason_code, properties);
}

int send__pubrec(struct corvelane *ctx, uint16_t mid, uint8_t reason_code, const corvelane_property *properties)
{
	log__printf(PROTO_LOG_CTX(ctx), CORV_LOG_DEBUG, "Sending PUBREC to %s (m%d, rc%d)", proto__log_id(ctx), mid,
				reason_code);
	if(ctx->protocol == PROTOCOL_VERSION_v5 && reason_code >= 0x80) {
		/* A refused QoS 2 message ends its flow here: no PUBREL/PUBCOMP will follow. */
		util__increment_receive_quota(ctx);
	}
	proto__metric_add(corv_metric_pubrec_sent, 1);
	return send__command_with_mid(ctx, CMD_PUBREC, mid, false, reason_code, properties);
}

int send__pubrel(struct corvelane *ctx, uint16_t mid, const corvelane_property *properties)
{
	log__printf(PROTO_LOG_CTX(ctx), CORV_LOG_DEBUG, "Sending PUBREL to %s (m%d)", proto__log_id(ctx), mid);
	proto__metric_add(corv_metric_pubrel_sent, 1);
	return send__command_with_mid(ctx, CMD_PUBREL | 0x02, mid, false, 0, properties);
}

int send__pubcomp(struct corvelane *ctx, uint16_t mid, const corvelane_property *properties)
{
	log__printf(PROTO_LOG_CTX(ctx), CORV_LOG_DEBUG, "Sending PUBCOMP to %s (m%d)", proto__log_id(ctx), mid);
	util__increment_receive_quota(ctx);
	proto__metric_add(corv_metric_pubcomp_sent, 1);
	return send__command_with_mid(ctx, CMD_PUBCOMP, mid, false, 0, properties);
}

int send__pingreq(struct corvelane *ctx)
{
	log__printf(PROTO_LOG_CTX(ctx), CORV_LOG_DEBUG, "Sending PINGREQ to %s", proto__log_id(ctx));
	proto__metric_add(corv_metric_pingreq_sent, 1);
	int rc = send__simple_command(ctx, CMD_PINGREQ);
	if(rc == CORV_ERR_SUCCESS) {
		CORV_CLIENT_LOCK(lock, ctx->msgtime_mutex);
		ctx->ping_sent = corvelane_time();
	}
	return rc;
}

int send__pingresp(struct corvelane *ctx)
{
	log__printf(PROTO_LOG_CTX(ctx), CORV_LOG_DEBUG, "Sending PINGRESP to %s", proto__log_id(ctx));
	proto__metric_add(corv_metric_pingresp_sent, 1);
	return send__simple_command(ctx, CMD_PINGRESP);
}
