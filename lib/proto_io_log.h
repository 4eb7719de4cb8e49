/* Logging helpers shared by the builders and the acknowledgement handlers. */
#ifndef CORVELANE_PROTO_IO_LOG_H
#define CORVELANE_PROTO_IO_LOG_H

#include "corvelane_internal.h"
#include "proto_hooks.h"

/* Client identifier for log lines; "null" while the connection has none. */
inline const char *proto__log_id(const struct corvelane *ctx)
{
	return (ctx && ctx->id) ? ctx->id : "null";
}

/* The connection a debug/information line is logged on: the broker logs these without one; the
 * client library needs it to reach the application's log callback. */
#ifdef WITH_BROKER
#define PROTO_LOG_CTX(ctx) ((struct corvelane *)NULL)
#else
#define PROTO_LOG_CTX(ctx) (ctx)
#endif

#endif
