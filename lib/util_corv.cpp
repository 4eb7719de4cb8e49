/* Small helpers on the connection record used by both builds: packet identifiers, connection
 * state, MQTT v5 flow-control quotas, the keepalive check of outgoing connections, and hexadecimal
 * key conversion for TLS-PSK. */
#include <ctype.h>
#include <stdlib.h>
#include <string.h>


#include "corvelane_internal.h"
#include "proto_hooks.h"

uint16_t corvelane__mid_generate(struct corvelane *ctx)
{
	if(!ctx) abort(); /* programming error: every caller has a connection */
	CORV_CLIENT_LOCK(lock, ctx->mid_mutex);
	ctx->last_mid++;
	if(ctx->last_mid == 0) ctx->last_mid = 1; /* 0 is not a valid packet identifier */
	return ctx->last_mid;
}

int corvelane__set_state(struct corvelane *ctx, int state)
{
#ifdef WITH_BROKER
	/* A retired record keeps its state until it is freed. */
	if(ctx->state != corv_cs_disused) ctx->state = state;
#else
	CORV_CLIENT_LOCK(lock, ctx->state_mutex);
	ctx->state = state;
#endif
	return CORV_ERR_SUCCESS;
}

int corvelane__get_state(struct corvelane *ctx)
{
	CORV_CLIENT_LOCK(lock, ctx->state_mutex);
	return ctx->state;
}

#ifndef WITH_BROKER
void corvelane__set_request_disconnect(struct corvelane *ctx, bool request_disconnect)
{
	CORV_CLIENT_LOCK(lock, ctx->state_mutex);
	ctx->disconnect_requested = request_disconnect;
}

bool corvelane__get_request_disconnect(struct corvelane *ctx)
{
	CORV_CLIENT_LOCK(lock, ctx->state_mutex);
	return ctx->disconnect_requested;
}
#endif

/* The quota helpers take no lock: callers in the client hold the direction's mutex. */
void util__increment_receive_quota(struct corvelane *ctx)
{
	if(ctx->msgs_in.inflight_quota < ctx->msgs_in.inflight_maximum) ctx->msgs_in.inflight_quota++;
}

void util__increment_send_quota(struct corvelane *ctx)
{
	if(ctx->msgs_out.inflight_quota < ctx->msgs_out.inflight_maximum) ctx->msgs_out.inflight_quota++;
}

void util__decrement_receive_quota(struct corvelane *ctx)
{
	if(ctx->msgs_in.inflight_quota > 0) ctx->msgs_in.inflight_quota--;
}

void util__decrement_send_quota(struct corvelane *ctx)
{
	if(ctx->msgs_out.inflight_quota > 0) ctx->msgs_out.inflight_quota--;
}

int corvelane__check_keepalive(struct corvelane *ctx)
{
	if(!ctx) abort(); /* programming error */

	const time_t now = proto__now();
	time_t next_send_due, last_msg_in, ping_sent;
	{
		CORV_CLIENT_LOCK(lock, ctx->msgtime_mutex);
		next_send_due = ctx->next_send_due;
		last_msg_in = ctx->last_msg_in;
		ping_sent = ctx->ping_sent;
	}

	if(ctx->keepalive == 0 || !net__is_connected(ctx)) return CORV_ERR_SUCCESS;
	if(now < next_send_due && now - last_msg_in < ctx->keepalive) return CORV_ERR_SUCCESS;

	if(corvelane__get_state(ctx) == corv_cs_active && ping_sent == 0) {
		send__pingreq(ctx);
		/* The peer gets a whole keepalive period to answer. */
		CORV_CLIENT_LOCK(lock, ctx->msgtime_mutex);
		ctx->last_msg_in = now;
		ctx->next_send_due = now + ctx->keepalive;
		return CORV_ERR_SUCCESS;
	}

	net__socket_close(ctx);
#ifdef WITH_BROKER
	return CORV_ERR_SUCCESS; /* the broker notices the closed socket */
#else
	int rc = corvelane__get_state(ctx) == corv_cs_disconnecting ? CORV_ERR_SUCCESS : CORV_ERR_KEEPALIVE;
	callback__on_disconnect(ctx, rc, NULL);
	return rc;
#endif
}

int corvelane__hex2bin(const char *hex, unsigned char *bin, int bin_max_len)
{
	if(!hex || !bin || bin_max_len <= 0) return 0;

	/* Two digits per byte, as the broker reads its PSK file. A key with any character that is not
	 * a hex digit is refused: silently using only the digits before it would give a shorter,
	 * different key; so is an odd count, which has no byte value the broker would agree on. */
	size_t len = strlen(hex);
	if(len == 0 || len % 2 || len / 2 > (size_t)bin_max_len) return 0;
	for(size_t k = 0; k < len; k++) {
		if(!isxdigit((unsigned char)hex[k])) return 0;
	}
	auto digit = [](char c) -> unsigned char {
		if(c >= '0' && c <= '9') return (unsigned char)(c - '0');
		return (unsigned char)((c | 0x20) - 'a' + 10);
	};
	for(size_t i = 0; i < len / 2; i++) {
		bin[i] = (unsigned char)(digit(hex[2 * i]) << 4 | digit(hex[2 * i + 1]));
	}
	return (int)(len / 2);
}

int corvelane__hex2bin_sha1(const char *hex, unsigned char **bin)
{
	if(!hex || !bin) return CORV_ERR_INVAL;
	unsigned char sha1[20];
	if(corvelane__hex2bin(hex, sha1, (int)sizeof(sha1)) != (int)sizeof(sha1)) return CORV_ERR_INVAL;
	*bin = (unsigned char *)corvelane_malloc(sizeof(sha1));
	if(!*bin) return CORV_ERR_NOMEM;
	memcpy(*bin, sha1, sizeof(sha1));
	return CORV_ERR_SUCCESS;
}
