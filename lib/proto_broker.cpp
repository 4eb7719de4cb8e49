/* Broker build of the protocol layer's hooks: the broker's clock, metrics, configuration limits,
 * multiplexer and keepalive buckets. Compiles to nothing in the client build. */
#ifdef WITH_BROKER

#include <errno.h>

#include <vector>

#include "proto_hooks.h"
#include "sys_tree.h"
#include "ws_frame.h"

time_t proto__now(void)
{
	return db.now_s;
}

void proto__metric_add(int index, int64_t amount)
{
	/* Several times per packet: straight into the table. Only the main thread writes, so a relaxed
	 * load and store is enough (no locked read-modify-write). */
	if(index < 0 || index >= CORV_METRIC_COUNT) return;
	std::atomic<int64_t> &v = metrics[index].value;
	v.store(v.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

void proto__limits(struct proto_limits *limits)
{
	*limits = {};
	if(!db.config) {
		/* No configuration (unit tests of single modules): nothing but the protocol maximum. */
		limits->connect_packet_limit = UINT32_MAX;
		limits->ack_packet_limit = UINT32_MAX;
		limits->subscribe_packet_limit = UINT32_MAX;
		limits->auth_packet_limit = UINT32_MAX;
		return;
	}
	limits->packet_size_limit = db.config->packet_size_limit;
	limits->connect_packet_limit = db.config->connect_packet_limit;
	limits->ack_packet_limit = db.config->ack_packet_limit;
	limits->subscribe_packet_limit = db.config->subscribe_packet_limit;
	limits->auth_packet_limit = db.config->auth_packet_limit;
	limits->queued_message_limit = db.config->queued_message_limit;
}

void proto__output_queued(struct corvelane *)
{
}

/* Connections with output queued during the current multiplexer round. Writing them once at the
 * end of the round turns a fan-out of N messages to one subscriber into one system call instead
 * of N. */
namespace {
std::vector<struct corvelane *> deferred_writes;
bool deferring = false;
}

void packet__defer_writes_begin(void)
{
	deferring = true;
}

bool proto__defer_write(struct corvelane *ctx)
{
	if(!deferring) return false;
	if(!ctx->write_deferred) {
		ctx->write_deferred = true;
		deferred_writes.push_back(ctx);
	}
	return true;
}

void proto__forget_deferred_write(struct corvelane *ctx)
{
	if(!ctx->write_deferred) return;
	ctx->write_deferred = false;
	for(auto &entry : deferred_writes) {
		if(entry == ctx) entry = nullptr;
	}
}

void packet__flush_deferred(void)
{
	/* A failed write ends its connection, which may queue wills for others: those join the list
	 * and are written in this same pass. */
	for(size_t i = 0; i < deferred_writes.size(); i++) {
		struct corvelane *ctx = deferred_writes[i];
		if(!ctx) continue;
		ctx->write_deferred = false;
		int rc = packet__write(ctx);
		if(rc && rc != CORV_ERR_NO_CONN) {
			do_disconnect(ctx, rc);
		}
	}
	deferred_writes.clear();
	deferring = false;
}

void proto__want_write(struct corvelane *ctx)
{
	mux__add_out(ctx);
}

void proto__output_idle(struct corvelane *ctx)
{
	mux__remove_out(ctx);
}

bool proto__first_packet_must_be_connect(struct corvelane *ctx)
{
	return ctx->bridge == NULL && ctx->state == corv_cs_new;
}

void proto__keepalive_refresh(struct corvelane *ctx)
{
	keepalive__update(ctx);
}

namespace {

const char *ws_close_reason(const struct corvelane *ctx, unsigned status)
{
	switch(status) {
	case 1003:
		return "a text frame (MQTT travels in binary frames)";
	case 1009:
		return "a frame too big for any MQTT packet";
	default:
		return ws__fault_text(ctx->wsd.fault);
	}
}

/* A WebSocket framing error: say so, and tell the peer why with a CLOSE before the connection goes.
 * The write is attempted at once because the caller closes the socket next. */
void ws_protocol_error(struct corvelane *ctx)
{
	unsigned status = ws__close_status(ctx->wsd.close_status);
	log__printf(NULL, CORV_LOG_NOTICE, "WebSocket protocol error from %s: %s; closing with status %u.",
				ctx->id ? ctx->id : (ctx->address ? ctx->address : "unknown"), ws_close_reason(ctx, status), status);
	if(ws__queue_close(ctx, status) == CORV_ERR_SUCCESS) {
		packet__write(ctx);
	}
}

} // namespace

ssize_t proto__transport_read(struct corvelane *ctx, void *buf, size_t count)
{
	if(ctx->transport == corv_t_ws) {
		ssize_t n = net__read_ws(ctx, buf, count);
		if(n < 0 && errno == EPROTO && ctx->wsd.close_status) {
			ws_protocol_error(ctx);
			errno = EBADMSG; /* a protocol error, not the TLS failure EPROTO stands for */
		} else if(n == 0 && ctx->wsd.close_reply) {
			/* The client closes: answer with its status and let it go as a lost connection (its will
			 * is published unless a DISCONNECT came first). Nothing it sent after the CLOSE is read. */
			log__printf(NULL, CORV_LOG_DEBUG, "WebSocket CLOSE from %s with status %u.",
						ctx->id ? ctx->id : (ctx->address ? ctx->address : "unknown"), ctx->wsd.close_reply);
			if(ws__queue_close(ctx, ctx->wsd.close_reply) == CORV_ERR_SUCCESS) {
				packet__write(ctx);
			}
			ctx->wsd.close_reply = 0;
		}
		return n;
	}
	return net__read(ctx, buf, count);
}

#endif
