/* Setting and clearing a connection's will message. */
#include <string.h>

#include "corvelane_internal.h"
#include "proto_hooks.h"

namespace {

// Keeps the will message in ctx->will, a record that owns its topic, payload and property list.
// will_free releases all of these and accepts null, so will__set can call it whether or not an
// earlier will exists. will__set checks its arguments, builds a new record and swaps it in last;
// will__clear drops the record and zeroes the delay.
void will_free(struct corvelane_msg_record *will)
{
	if(!will) return;
	corvelane_free(will->msg.topic);
	corvelane_free(will->msg.payload);
	corvelane_property_free_all(&will->properties);
	corvelane_free(will);
}

} // namespace

int will__set(struct corvelane *ctx, const char *topic, int payloadlen, const void *payload, int qos, bool retain,
			  corvelane_property *properties)
{
	if(!ctx || !topic) return CORV_ERR_INVAL;
	// The cast also catches negative lengths: -1 becomes 4294967295 and is refused, while 65535
	// still passes.
	if((unsigned int)payloadlen > 65535U) return CORV_ERR_PAYLOAD_SIZE;
	if(payloadlen > 0 && !payload) return CORV_ERR_INVAL;
	if(corvelane_pub_topic_check(topic) != CORV_ERR_SUCCESS) return CORV_ERR_INVAL;
	size_t topic_len = strlen(topic);
	if(topic_len > 65535U) return CORV_ERR_INVAL;
	if(corvelane_validate_utf8(topic, (int)topic_len) != CORV_ERR_SUCCESS) return CORV_ERR_MALFORMED_UTF8;

	if(properties) {
		if(ctx->protocol != PROTOCOL_VERSION_v5) return CORV_ERR_NOT_SUPPORTED;
		for(const corvelane_property *p = properties; p; p = corvelane_property_next(p)) {
			int rc = corvelane_property_check_command(CMD_WILL, corvelane_property_identifier(p));
			if(rc) return rc;
		}
	}

	/* Build the new will completely before touching the old one, so that a failure keeps it. */
	auto *will = (struct corvelane_msg_record *)corvelane_calloc(1, sizeof(struct corvelane_msg_record));
	// Zeroed memory lets will_free run on a half-built record, whose payload and properties are
	// still null.
	if(!will) return CORV_ERR_NOMEM;
	will->msg.topic = corvelane_strdup(topic);
	if(!will->msg.topic) {
		will_free(will);
		return CORV_ERR_NOMEM;
	}
	will->msg.payloadlen = payloadlen;
	if(payloadlen > 0) {
		will->msg.payload = corvelane_malloc((size_t)payloadlen);
		if(!will->msg.payload) {
			will_free(will);
			return CORV_ERR_NOMEM;
		}
		memcpy(will->msg.payload, payload, (size_t)payloadlen);
	}
	will->msg.qos = qos;
	will->msg.retain = retain;
	will->expiry_interval = UINT32_MAX;

	will_free(ctx->will); /* will_delay_interval is kept */
	// Attached only now: on every earlier return the list still belongs to the caller, and
	// will_free must not release it.
	will->properties = properties;
	ctx->will = will;
	return CORV_ERR_SUCCESS;
}

int will__clear(struct corvelane *ctx)
{
	if(!ctx || !ctx->will) return CORV_ERR_SUCCESS;
	will_free(ctx->will);
	ctx->will = NULL;
	ctx->will_delay_interval = 0;
	return CORV_ERR_SUCCESS;
}
