/* DISCONNECT. */
#include "corvelane_internal.h"
#include "broker_seams.h"
#include "proto_hooks.h"
#include "proto_io_log.h"
#include "send_corv.h"

// Builds one DISCONNECT and returns whatever packet__queue answers for it. A body is written only
// for an MQTT v5 connection that is not a bridge and has a nonzero reason code or properties;
// otherwise the remaining length stays 0.
int send__disconnect(struct corvelane *ctx, uint8_t reason_code, const corvelane_property *properties)
{
	bool with_body = false;
#ifdef WITH_BROKER
	if(ctx->bridge) {
		/* The bridge's DISCONNECT carries no reason: the remote may speak an older version. */
		log__printf(nullptr, CORV_LOG_DEBUG, "Bridge %s sending DISCONNECT", proto__log_id(ctx));
	} else
#endif
	{
		log__printf(PROTO_LOG_CTX(ctx), CORV_LOG_DEBUG, "Sending DISCONNECT to %s (rc%d)", proto__log_id(ctx),
					reason_code);
		with_body = ctx->protocol == PROTOCOL_VERSION_v5 && (reason_code != 0 || properties);
	}
	proto__metric_add(corv_metric_disconnect_sent, 1);

	uint32_t remaining_length = 0;
	if(with_body) {
		// The reason byte comes first on the wire, so reason 0 with properties still writes it.
		remaining_length = 1;
		if(properties) remaining_length += corvelane_property_get_remaining_length(properties);
	}

	struct corvelane__packet *packet = nullptr;
	int rc = packet__alloc(&packet, CMD_DISCONNECT, remaining_length);
	if(rc) return rc;
	if(with_body) {
		packet__write_byte(packet, reason_code);
		if(properties) {
			rc = property__write_all(packet, properties, true);
			if(rc) {
				// Not queued yet, so the packet is still owned here and must be freed.
				packet__free(packet);
				return rc;
			}
		}
	}
	return packet__queue(ctx, packet);
}
