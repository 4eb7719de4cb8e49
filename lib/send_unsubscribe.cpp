/* UNSUBSCRIBE (client side of a connection). */
#include <string.h>

#include "corvelane_internal.h"
#include "broker_seams.h"
#include "proto_hooks.h"
#include "proto_io_log.h"
#include "send_corv.h"

// Checks and measures every topic before allocating, then fills the packet in the order it was
// measured: message id, v5 properties, topics. The two passes must agree, since the packet is
// allocated for exactly the measured length.
int send__unsubscribe(struct corvelane *ctx, int *mid, int topic_count, char *const *const topic,
					  const corvelane_property *properties)
{
	if(!ctx || topic_count <= 0 || !topic) return CORV_ERR_INVAL;

	bool v5 = ctx->protocol == PROTOCOL_VERSION_v5;
	// Two bytes of message id, then a two-byte length plus the text per topic: "a/b" alone before
	// v5 gives 2 + 2 + 3 = 7.
	uint64_t remaining = 2;
	if(v5) remaining += corvelane_property_get_remaining_length(properties);
	for(int i = 0; i < topic_count; i++) {
		if(!topic[i]) return CORV_ERR_INVAL;
		size_t len = strlen(topic[i]);
		if(len > UINT16_MAX) return CORV_ERR_INVAL;
		remaining += 2 + len;
	}
	if(remaining > MQTT_MAX_PAYLOAD) return CORV_ERR_PAYLOAD_SIZE;

	struct corvelane__packet *packet = nullptr;
	// MQTT fixes the low four header bits of UNSUBSCRIBE at 0010.
	int rc = packet__alloc(&packet, CMD_UNSUBSCRIBE | 0x02, static_cast<uint32_t>(remaining));
	if(rc) return rc;

	uint16_t local_mid = corvelane__mid_generate(ctx);
	if(mid) *mid = local_mid;
	packet->mid = local_mid;
	packet__write_uint16(packet, local_mid);
	if(v5) {
		rc = property__write_all(packet, properties, true);
		if(rc) {
			packet__free(packet);
			return rc;
		}
	}
	for(int i = 0; i < topic_count; i++) {
		packet__write_string(packet, topic[i], strlen(topic[i]));
	}
	for(int i = 0; i < topic_count; i++) {
		log__printf(PROTO_LOG_CTX(ctx), CORV_LOG_DEBUG, "Client %s sending UNSUBSCRIBE (Mid: %d, Topic: %s)",
					proto__log_id(ctx), local_mid, topic[i]);
	}
	proto__metric_add(corv_metric_unsubscribe_sent, 1);
	return packet__queue(ctx, packet);
}
