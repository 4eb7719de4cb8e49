/* Client build of the protocol layer's hooks, and weak stand-ins for the client-library functions
 * the layer calls before the client library exists. The client library replaces a stand-in by
 * defining the function (corv_proto_client is linked whole, so the real one always wins).
 * Compiles to nothing in the broker build. */
#ifndef WITH_BROKER

#include <errno.h>
#include <sys/socket.h>

#include "proto_hooks.h"
#include "ws_frame.h"

time_t proto__now(void)
{
	return corvelane_time();
}

void proto__metric_add(int, int64_t)
{
}

/* Weak, like the first-packet rule below, so that unit tests can model the broker's settings. */
__attribute__((weak)) void proto__limits(struct proto_limits *limits)
{
	/* A client accepts whatever the server sends, up to the protocol maximum. */
	*limits = {};
	limits->connect_packet_limit = UINT32_MAX;
	limits->ack_packet_limit = UINT32_MAX;
	limits->subscribe_packet_limit = UINT32_MAX;
	limits->auth_packet_limit = UINT32_MAX;
}

void proto__want_write(struct corvelane *)
{
}

bool proto__defer_write(struct corvelane *)
{
	return false;
}

void proto__forget_deferred_write(struct corvelane *)
{
}

void proto__output_queued(struct corvelane *ctx)
{
	/* Wake a network loop waiting in select/poll so that it writes the new packet. */
	if(ctx->wake_write_fd >= 0) {
		char byte = 0;
		ssize_t n = send(ctx->wake_write_fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
		(void)n; /* a full pair already holds a wake-up */
	}
}

void proto__output_idle(struct corvelane *)
{
}

__attribute__((weak)) bool proto__first_packet_must_be_connect(struct corvelane *)
{
	return false; /* a client's first packet is CONNACK */
}

void proto__keepalive_refresh(struct corvelane *ctx)
{
	CORV_CLIENT_LOCK(lock, ctx->msgtime_mutex);
	ctx->last_msg_in = corvelane_time();
}

ssize_t proto__transport_read(struct corvelane *ctx, void *buf, size_t count)
{
	if(ctx->transport == corv_t_ws) {
		return net__read_ws(ctx, buf, count);
	}
	return net__read(ctx, buf, count);
}

/* ---- Weak stand-ins ---------------------------------------------------------------------------- */

__attribute__((weak)) int log__printf(struct corvelane *, unsigned int, const char *, ...)
{
	return 0;
}

/* Refuses: silently accepting packets nobody handles would lose them. */
__attribute__((weak)) int handle__packet(struct corvelane *)
{
	return CORV_ERR_NOT_SUPPORTED;
}

__attribute__((weak)) void callback__on_disconnect(struct corvelane *, int, const corvelane_property *)
{
}

#endif
