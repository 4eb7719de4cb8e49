/* Client build of the protocol layer's hooks that do not depend on the client library. The rest
 * (proto__limits, proto__first_packet_must_be_connect, log__printf, handle__packet and the
 * callbacks) are the client library's (lib/client/); test programs of the layer alone link their
 * own doubles. Compiles to nothing in the broker build. */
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

#endif
