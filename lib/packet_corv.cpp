/* Outgoing packet buffers, the per-connection out-queue with its non-blocking writer, and the
 * non-blocking reader that assembles incoming packets and hands each complete one to the
 * dispatcher. Shared by both builds; the differences live behind proto_hooks.h. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>

#include "corvelane_internal.h"
#include "proto_hooks.h"

namespace {

/* What a full out-queue may drop: a QoS 0 PUBLISH only. Losing an acknowledgement, CONNACK, SUBACK,
 * PINGRESP or DISCONNECT would stall the peer's QoS flows or the session itself, and a QoS 1 or 2
 * PUBLISH is already in flight (bounded by the in-flight window) and would wait for an
 * acknowledgement that can never come. */
bool droppable_packet(uint8_t command)
{
	return (command & 0xF0) == CMD_PUBLISH && (command & 0x06) == 0;
}

/* The socket errno conventions shared by every reader and writer of the layer. */
int errno_to_result(int err)
{
	switch(err) {
	case EAGAIN:
#if EWOULDBLOCK != EAGAIN
	case EWOULDBLOCK:
#endif
	case EINTR:
		return CORV_ERR_SUCCESS;
	case EPROTO:
		return CORV_ERR_TLS;
	case EBADMSG: /* the WebSocket framing was broken */
		return CORV_ERR_PROTOCOL;
	case ECONNRESET:
		return CORV_ERR_CONN_LOST;
	default:
		return CORV_ERR_ERRNO;
	}
}

const char *peer_address(const struct corvelane *ctx)
{
	return ctx->address ? ctx->address : "";
}

/* Removes the out-queue head (caller holds the output lock) without touching the metrics. */
struct corvelane__packet *unlink_head_quiet(struct corvelane *ctx)
{
	struct corvelane__packet *head = ctx->out_packet;
	if(!head) return NULL;
	ctx->out_packet = head->next;
	if(!ctx->out_packet) ctx->out_packet_last = NULL;
	ctx->out_packet_count--;
	ctx->out_packet_bytes -= head->packet_length;
	head->next = NULL;
	return head;
}

/* Removes the out-queue head (caller holds the output lock); returns it. */
struct corvelane__packet *unlink_head(struct corvelane *ctx)
{
	struct corvelane__packet *head = unlink_head_quiet(ctx);
	if(!head) return NULL;
	proto__metric_add(PROTO_METRIC_OUT_COUNT, -1);
	proto__metric_add(PROTO_METRIC_OUT_BYTES, -(int64_t)head->packet_length);
	return head;
}

/* Refills the read-ahead buffer from the transport. */
int read_header(struct corvelane *ctx)
{
	struct corvelane__packet_in *in = &ctx->in_packet;
	in->read_count = 0;
	in->read_offset = 0;
	ssize_t n = proto__transport_read(ctx, in->read_buf, in->read_capacity);
	if(n > 0) {
		in->read_count = (uint16_t)n;
		proto__metric_add(PROTO_METRIC_BYTES_RECEIVED, n);
		return CORV_ERR_SUCCESS;
	}
	if(n == 0) return CORV_ERR_CONN_LOST; /* the peer closed */
	return errno_to_result(errno);
}

uint8_t take_byte(struct corvelane__packet_in *in)
{
	uint8_t byte = in->read_buf[in->read_offset];
	in->read_offset++;
	in->read_count--;
	if(in->read_count == 0) in->read_offset = 0;
	return byte;
}

/* Moves whatever the read-ahead buffer holds of the body into payload. */
void drain_read_ahead(struct corvelane__packet_in *in)
{
	uint32_t n = in->read_count < in->to_process ? in->read_count : in->to_process;
	if(n == 0) return;
	memcpy(&in->payload[in->pos], &in->read_buf[in->read_offset], n);
	in->pos += n;
	in->to_process -= n;
	in->read_offset = (uint16_t)(in->read_offset + n);
	in->read_count = (uint16_t)(in->read_count - n);
	if(in->read_count == 0) in->read_offset = 0;
}

/* Size limits once the remaining length is known. */
int check_limits(struct corvelane *ctx)
{
	const struct corvelane__packet_in *in = &ctx->in_packet;
	struct proto_limits limits;
	proto__limits(&limits);

	const uint64_t size = 1 + (uint64_t)corvelane_varint_bytes(in->remaining_length) + in->remaining_length;
	const bool v5 = ctx->protocol == PROTOCOL_VERSION_v5;

	switch(in->command & 0xF0) {
	case CMD_CONNECT:
		if(size > limits.connect_packet_limit) return CORV_ERR_OVERSIZE_PACKET;
		break;
	case CMD_PUBACK:
	case CMD_PUBREC:
	case CMD_PUBREL:
	case CMD_PUBCOMP:
	case CMD_UNSUBACK:
		if(v5) {
			if(size > limits.ack_packet_limit) return CORV_ERR_OVERSIZE_PACKET;
		} else if(in->remaining_length != 2) {
			return CORV_ERR_MALFORMED_PACKET;
		}
		break;
	case CMD_SUBSCRIBE:
	case CMD_UNSUBSCRIBE:
		if(v5 && size > limits.subscribe_packet_limit) return CORV_ERR_OVERSIZE_PACKET;
		break;
	case CMD_PINGREQ:
	case CMD_PINGRESP:
		if(in->remaining_length != 0) return CORV_ERR_MALFORMED_PACKET;
		break;
	case CMD_DISCONNECT:
		if(v5) {
			if(size > limits.ack_packet_limit) return CORV_ERR_OVERSIZE_PACKET;
		} else if(in->remaining_length != 0) {
			return CORV_ERR_MALFORMED_PACKET;
		}
		break;
	case CMD_AUTH:
		if(size > limits.auth_packet_limit) return CORV_ERR_OVERSIZE_PACKET;
		break;
	default:
		break;
	}

	if(limits.packet_size_limit > 0 && size > limits.packet_size_limit) {
		if(v5) send__disconnect(ctx, MQTT_RC_PACKET_TOO_LARGE, NULL);
		return CORV_ERR_OVERSIZE_PACKET;
	}
	return CORV_ERR_SUCCESS;
}

#ifdef WITH_BROKER
/* The broker allocates and frees a packet per delivery on one thread: small packets come from
 * per-size freelists instead of malloc. Bounded, so a burst does not keep its memory for ever. */
constexpr size_t pool_sizes[] = {128, 256, 512, 1024};
constexpr int pool_class_count = sizeof(pool_sizes) / sizeof(pool_sizes[0]);
constexpr size_t pool_keep_bytes = 2 * 1024 * 1024; /* per size class */

/* A stack of pointers rather than a list through the packets: taking one reads the dense array,
 * not the (often cold) packet itself. */
struct packet_pool {
	struct corvelane__packet **free = NULL;
	size_t count = 0;
	size_t capacity = 0;
};
packet_pool pools[pool_class_count];

struct corvelane__packet *pool_alloc(size_t bytes)
{
	for(int i = 0; i < pool_class_count; i++) {
		if(bytes > pool_sizes[i]) continue;
		struct corvelane__packet *p;
		if(pools[i].count) {
			p = pools[i].free[--pools[i].count];
		} else {
			p = (struct corvelane__packet *)corvelane_malloc(pool_sizes[i]);
			if(!p) return NULL;
		}
		memset(p, 0, sizeof(*p));
		p->pool_class = (uint8_t)(i + 1);
		return p;
	}
	auto *p = (struct corvelane__packet *)corvelane_malloc(bytes);
	if(p) memset(p, 0, sizeof(*p));
	return p;
}

void pool_free(struct corvelane__packet *p)
{
	int i = p->pool_class - 1;
	if(CORV_RECYCLE_ALLOCATIONS && i >= 0 && i < pool_class_count) {
		packet_pool &pool = pools[i];
		if(pool.count == pool.capacity) {
			size_t limit = pool_keep_bytes / pool_sizes[i];
			size_t grown = pool.capacity ? pool.capacity * 2 : 256;
			if(grown > limit) grown = limit;
			if(grown > pool.capacity) {
				auto **arr = (struct corvelane__packet **)corvelane_realloc(pool.free, grown * sizeof(struct corvelane__packet *));
				if(arr) {
					pool.free = arr;
					pool.capacity = grown;
				}
			}
		}
		if(pool.count < pool.capacity) {
			pool.free[pool.count++] = p;
			return;
		}
	}
	corvelane_free(p);
}
#endif

#ifdef WITH_BROKER
/* The last PUBLISH built for sharing, referenced where it waits in its connection's out-queue
 * (no copy until a second subscriber asks for it); forgotten when that packet is freed. */
struct publish_cache_entry {
	struct publish_cache_key key;
	const struct corvelane__packet *packet;
	uint32_t mid_offset; /* of the packet identifier in payload[]; 0 = none */
	/* The packet went into a byte stream (or was dropped) rather than a packet list: nobody else
	 * holds it, the cache frees it when it keeps the next one. */
	bool owned;
};
publish_cache_entry publish_cache;

void publish_cache_forget(void)
{
	if(publish_cache.owned && publish_cache.packet) pool_free(const_cast<struct corvelane__packet *>(publish_cache.packet));
	publish_cache.packet = NULL;
	publish_cache.owned = false;
}

bool same_key(const struct publish_cache_key &a, const struct publish_cache_key &b)
{
	return a.store_id == b.store_id && a.topic == b.topic && a.payload == b.payload && a.properties == b.properties
		   && a.payloadlen == b.payloadlen && a.remaining_length == b.remaining_length
		   && a.expiry_interval == b.expiry_interval && a.subscription_identifier == b.subscription_identifier
		   && a.proplen == b.proplen && a.topic_len == b.topic_len && a.topic_alias == b.topic_alias
		   && a.command == b.command && a.send_topic == b.send_topic && a.v5 == b.v5;
}
#endif

} // namespace

#ifdef WITH_BROKER
uint64_t proto__publish_store_id = 0;

struct corvelane__packet *publish_cache__copy(const struct publish_cache_key *key, uint16_t mid)
{
	const struct corvelane__packet *kept = publish_cache.packet;
	if(!kept || !same_key(publish_cache.key, *key)) return NULL;
	struct corvelane__packet *p = pool_alloc(sizeof(*p) + kept->packet_length);
	if(!p) return NULL;
	p->command = kept->command;
	p->remaining_length = kept->remaining_length;
	p->remaining_count = kept->remaining_count;
	p->packet_length = kept->packet_length;
	p->mid = mid;
	/* Its frame-header area and cursors belong to its own queue; the wire bytes are shared. */
	memcpy(&p->payload[CORV_WS_FRAME_RESERVE], &kept->payload[CORV_WS_FRAME_RESERVE],
		   kept->packet_length - CORV_WS_FRAME_RESERVE);
	p->pos = kept->packet_length;
	if(publish_cache.mid_offset) {
		p->payload[publish_cache.mid_offset] = (uint8_t)(mid >> 8);
		p->payload[publish_cache.mid_offset + 1] = (uint8_t)(mid & 0xFF);
	}
	return p;
}

void publish_cache__keep(const struct publish_cache_key *key, const struct corvelane__packet *packet)
{
	if(publish_cache.packet != packet) publish_cache_forget();
	publish_cache.packet = packet;
	publish_cache.owned = false;
	publish_cache.key = *key;
	/* Fixed header, topic (or its empty stand-in when aliased), then the identifier for QoS > 0. */
	uint32_t topic_bytes = (key->send_topic && key->topic_len > 0) ? key->topic_len : 0;
	publish_cache.mid_offset = (packet->command & 0x06)
								   ? CORV_WS_FRAME_RESERVE + 1 + packet->remaining_count + 2 + topic_bytes
								   : 0;
}
#endif

int packet__alloc(struct corvelane__packet **packet, uint8_t command, uint32_t remaining_length)
{
	if(!packet) return CORV_ERR_INVAL;
	*packet = NULL;
	if(remaining_length > MQTT_MAX_PAYLOAD) return CORV_ERR_PAYLOAD_SIZE;

	uint8_t length_bytes[4];
	uint8_t count = 0;
	uint32_t rl = remaining_length;
	do {
		uint8_t byte = (uint8_t)(rl % 128);
		rl /= 128;
		if(rl > 0) byte |= 0x80;
		length_bytes[count++] = byte;
	} while(rl > 0);

	const uint32_t packet_length = remaining_length + count + 1 + CORV_WS_FRAME_RESERVE;
#ifdef WITH_BROKER
	auto *p = pool_alloc(sizeof(struct corvelane__packet) + packet_length);
	if(!p) return CORV_ERR_NOMEM;
#else
	auto *p = (struct corvelane__packet *)corvelane_malloc(sizeof(struct corvelane__packet) + packet_length);
	if(!p) return CORV_ERR_NOMEM;
	memset(p, 0, sizeof(*p));
#endif
	p->command = command;
	p->remaining_length = remaining_length;
	p->remaining_count = count;
	p->packet_length = packet_length;
	p->payload[CORV_WS_FRAME_RESERVE] = command;
	memcpy(&p->payload[CORV_WS_FRAME_RESERVE + 1], length_bytes, count);
	p->pos = CORV_WS_FRAME_RESERVE + 1 + count;
	*packet = p;
	return CORV_ERR_SUCCESS;
}

void packet__free(struct corvelane__packet *packet)
{
#ifdef WITH_BROKER
	if(!packet) return;
	if(packet == publish_cache.packet) {
		publish_cache.packet = NULL;
		publish_cache.owned = false;
	}
	pool_free(packet);
#else
	corvelane_free(packet);
#endif
}

int packet__check_oversize(struct corvelane *ctx, uint32_t remaining_length)
{
	if(ctx->maximum_packet_size == 0) return CORV_ERR_SUCCESS;
	const uint64_t size = 1 + (uint64_t)corvelane_varint_bytes(remaining_length) + remaining_length;
	return size > ctx->maximum_packet_size ? CORV_ERR_OVERSIZE_PACKET : CORV_ERR_SUCCESS;
}

#ifdef WITH_BROKER
namespace {

/* Small to start with: most streams only ever hold an acknowledgement or a CONNACK, and a burst of
 * new connections holds one each until the end of the round. Busy ones grow, and keep their size
 * through the spares below. */
constexpr uint32_t stream_initial_capacity = 256;
constexpr uint32_t stream_initial_lengths = 16; /* a power of two */

/* Drained streams give their blocks back here, so a connection that is busy round after round
 * neither hits malloc nor grows its buffer again each time, while an idle one holds nothing.
 * Bounded in count and bytes; very large blocks are not kept. */
struct spare_blocks {
	static constexpr int max_count = 512;
	static constexpr uint64_t max_bytes = 16u * 1024 * 1024;
	static constexpr uint64_t max_item_bytes = 1024 * 1024;
	struct corvelane__out_stream *items[max_count];
	int count = 0;
	uint64_t bytes = 0;

	static uint64_t size_of(const struct corvelane__out_stream *st)
	{
		return st->capacity + (uint64_t)st->lengths_capacity * sizeof(uint32_t);
	}
	/* True when it took `st`. */
	bool put(struct corvelane__out_stream *st)
	{
		const uint64_t size = size_of(st);
		if(!CORV_RECYCLE_ALLOCATIONS || count == max_count || size > max_item_bytes || bytes + size > max_bytes) {
			return false;
		}
		items[count++] = st;
		bytes += size;
		return true;
	}
	struct corvelane__out_stream *take(void)
	{
		if(count == 0) return NULL;
		struct corvelane__out_stream *st = items[--count];
		bytes -= size_of(st);
		return st;
	}
};
spare_blocks spare_streams;

uint8_t *stream_data(struct corvelane__out_stream *st)
{
	return reinterpret_cast<uint8_t *>(st + 1);
}

bool has_pending_stream(const struct corvelane *ctx)
{
	return ctx->out_stream && ctx->out_stream->end != ctx->out_stream->start;
}

bool uses_stream(const struct corvelane *ctx)
{
	if(has_pending_stream(ctx)) return true; /* keep the order of what is already there */
	return !ctx->out_packet && ctx->transport == corv_t_tcp && !ctx->ssl;
}

void stream_free(struct corvelane__out_stream *st)
{
	corvelane_free(st->lengths);
	corvelane_free(st);
}

void stream_release(struct corvelane *ctx)
{
	struct corvelane__out_stream *st = ctx->out_stream;
	if(!st) return;
	ctx->out_stream = NULL;
	st->start = st->end = 0;
	st->head_written = 0;
	st->lengths_head = 0;
	st->lengths_count = 0;
	if(!spare_streams.put(st)) stream_free(st);
}

/* Room for `more` bytes after the queued ones; NULL when out of memory. */
struct corvelane__out_stream *stream_reserve(struct corvelane *ctx, uint32_t more)
{
	struct corvelane__out_stream *st = ctx->out_stream;
	if(!st) {
		st = spare_streams.take();
		if(st) ctx->out_stream = st;
	}
	if(st && st->capacity - st->end >= more) return st;
	const uint64_t pending = st ? st->end - st->start : 0;
	if(pending + more > UINT32_MAX / 2) return NULL;
	/* Moving the pending bytes to the front costs no more than what was written since the last
	 * move; otherwise grow. */
	if(st && st->start > 0 && st->start >= pending && st->capacity - pending >= more) {
		memmove(stream_data(st), stream_data(st) + st->start, pending);
		st->start = 0;
		st->end = (uint32_t)pending;
		return st;
	}
	/* A new block at least twice the old one, the pending bytes at its front. */
	uint64_t want = st ? (uint64_t)st->capacity * 2 : stream_initial_capacity;
	while(want < pending + more) want *= 2;
	if(want > UINT32_MAX) want = pending + more;
	auto *grown = (struct corvelane__out_stream *)corvelane_malloc(sizeof(struct corvelane__out_stream) + want);
	if(!grown) return NULL;
	if(st) {
		*grown = *st;
		if(pending) memcpy(stream_data(grown), stream_data(st) + st->start, pending);
		corvelane_free(st);
	} else {
		*grown = {};
	}
	grown->capacity = (uint32_t)want;
	grown->start = 0;
	grown->end = (uint32_t)pending;
	ctx->out_stream = grown;
	return grown;
}

bool stream_push_length(struct corvelane__out_stream *st, uint32_t len)
{
	if(st->lengths_count == st->lengths_capacity) {
		uint32_t cap = st->lengths_capacity ? st->lengths_capacity * 2 : stream_initial_lengths;
		auto *ring = (uint32_t *)corvelane_malloc(sizeof(uint32_t) * cap);
		if(!ring) return false;
		for(uint32_t i = 0; i < st->lengths_count; i++) {
			ring[i] = st->lengths[(st->lengths_head + i) & (st->lengths_capacity - 1)];
		}
		corvelane_free(st->lengths);
		st->lengths = ring;
		st->lengths_capacity = cap;
		st->lengths_head = 0;
	}
	st->lengths[(st->lengths_head + st->lengths_count) & (st->lengths_capacity - 1)] = len;
	st->lengths_count++;
	return true;
}

/* Appends one packet's wire bytes, with its packet identifier written at `mid_offset` (0 = leave
 * the bytes as they are). */
int stream_append(struct corvelane *ctx, const uint8_t *bytes, uint32_t len, uint32_t mid_offset, uint16_t mid)
{
	struct corvelane__out_stream *st = stream_reserve(ctx, len);
	if(!st || !stream_push_length(st, len)) {
		if(!has_pending_stream(ctx)) stream_release(ctx);
		return CORV_ERR_NOMEM;
	}
	uint8_t *dst = stream_data(st) + st->end;
	memcpy(dst, bytes, len);
	if(mid_offset) {
		dst[mid_offset] = (uint8_t)(mid >> 8);
		dst[mid_offset + 1] = (uint8_t)(mid & 0xFF);
	}
	st->end += len;
	ctx->out_packet_count++;
	ctx->out_packet_bytes += len + CORV_WS_FRAME_RESERVE;
	proto__metric_add(PROTO_METRIC_OUT_COUNT, 1);
	proto__metric_add(PROTO_METRIC_OUT_BYTES, len + CORV_WS_FRAME_RESERVE);
	return CORV_ERR_SUCCESS;
}

/* Accounts `n` written bytes: the packets they complete leave the counters. */
void stream_advance(struct corvelane *ctx, size_t n)
{
	struct corvelane__out_stream *st = ctx->out_stream;
	st->start += (uint32_t)n;
	int64_t done = 0, done_bytes = 0;
	n += st->head_written;
	while(st->lengths_count > 0) {
		uint32_t len = st->lengths[st->lengths_head];
		if(n < len) break;
		n -= len;
		done++;
		done_bytes += len + CORV_WS_FRAME_RESERVE;
		st->lengths_head = (st->lengths_head + 1) & (st->lengths_capacity - 1);
		st->lengths_count--;
	}
	st->head_written = (uint32_t)n;
	if(done) {
		ctx->out_packet_count -= (int32_t)done;
		ctx->out_packet_bytes -= (uint64_t)done_bytes;
		proto__metric_add(PROTO_METRIC_MESSAGES_SENT, done);
		proto__metric_add(PROTO_METRIC_OUT_COUNT, -done);
		proto__metric_add(PROTO_METRIC_OUT_BYTES, -done_bytes);
	}
	if(st->start == st->end) stream_release(ctx);
}

/* A queued packet record is no longer needed once its bytes are in the stream; the shared
 * PUBLISH build stays with the cache for the next subscriber. */
void release_queued_packet(struct corvelane__packet *packet)
{
	if(packet == publish_cache.packet) {
		publish_cache.owned = true;
	} else {
		packet__free(packet);
	}
}

bool at_queue_limit(struct corvelane *ctx, int queued_message_limit)
{
	/* The limit is for packets the socket cannot take: write what waits for the end of the round
	 * before deciding to drop (an error here surfaces again when the round is flushed). */
	if(queued_message_limit > 0 && ctx->out_packet_count >= queued_message_limit && ctx->write_deferred) {
		packet__write(ctx);
	}
	return queued_message_limit > 0 && ctx->out_packet_count >= queued_message_limit;
}

void note_dropped_publish(struct corvelane *ctx)
{
	if(!ctx->is_dropping) {
		ctx->is_dropping = true;
		log__printf(NULL, CORV_LOG_NOTICE, "Outgoing messages are being dropped for client %s.",
					ctx->id ? ctx->id : "");
	}
	proto__metric_add(PROTO_METRIC_PUBLISH_DROPPED, 1);
}

/* packet__queue for a connection whose output is a byte stream: `bytes` are copied (identifier
 * patched at `mid_offset` when not 0); `packet`, when given, is released either way. */
int queue_to_stream(struct corvelane *ctx, uint8_t command, const uint8_t *bytes, uint32_t len, uint32_t mid_offset,
					uint16_t mid, struct corvelane__packet *packet)
{
	const int queued_message_limit = db.config ? db.config->queued_message_limit : 0;
	int rc = CORV_ERR_SUCCESS;
	/* Only QoS 0 PUBLISH packets may be dropped (see droppable_packet). */
	const bool full = at_queue_limit(ctx, queued_message_limit);
	if(full && droppable_packet(command)) {
		note_dropped_publish(ctx);
	} else {
		rc = stream_append(ctx, bytes, len, mid_offset, mid);
	}
	if(packet) release_queued_packet(packet);
	if(rc) return rc;
	proto__output_queued(ctx);
	if(proto__defer_write(ctx)) return CORV_ERR_SUCCESS;
	return packet__write(ctx);
}

} // namespace

int packet__queue_bytes(struct corvelane *ctx, const uint8_t *bytes, uint32_t len)
{
	if(!uses_stream(ctx)) return CORV_ERR_NOT_SUPPORTED;
	return queue_to_stream(ctx, bytes[0], bytes, len, 0, 0, NULL);
}

int publish_cache__queue(struct corvelane *ctx, const struct publish_cache_key *key, uint16_t mid)
{
	const struct corvelane__packet *kept = publish_cache.packet;
	if(!kept || !same_key(publish_cache.key, *key)) return CORV_ERR_NOT_FOUND;
	if(uses_stream(ctx)) {
		uint32_t mid_offset = publish_cache.mid_offset ? publish_cache.mid_offset - CORV_WS_FRAME_RESERVE : 0;
		return queue_to_stream(ctx, kept->command, &kept->payload[CORV_WS_FRAME_RESERVE],
							   kept->packet_length - CORV_WS_FRAME_RESERVE, mid_offset, mid, NULL);
	}
	struct corvelane__packet *p = publish_cache__copy(key, mid);
	if(!p) return CORV_ERR_NOMEM;
	return packet__queue(ctx, p);
}
#endif

int packet__queue(struct corvelane *ctx, struct corvelane__packet *packet)
{
	if(!ctx || !packet) {
		packet__free(packet);
		return CORV_ERR_INVAL;
	}
#ifdef WITH_BROKER
	if(uses_stream(ctx)) {
		return queue_to_stream(ctx, packet->command, &packet->payload[CORV_WS_FRAME_RESERVE],
							   packet->packet_length - CORV_WS_FRAME_RESERVE, 0, 0, packet);
	}
#endif

	if(ctx->transport == corv_t_ws) {
		ws__prepare_packet(ctx, packet);
	} else {
		packet->next = NULL;
		packet->pos = CORV_WS_FRAME_RESERVE;
		packet->to_process = packet->packet_length - CORV_WS_FRAME_RESERVE;
	}

#ifdef WITH_BROKER
	/* Read straight from the configuration: this runs for every packet sent. */
	const int queued_message_limit = db.config ? db.config->queued_message_limit : 0;
	at_queue_limit(ctx, queued_message_limit);
#else
	struct proto_limits limits;
	proto__limits(&limits);
	const int queued_message_limit = limits.queued_message_limit;
#endif
	{
		CORV_CLIENT_LOCK(lock, ctx->out_packet_mutex);
		if(queued_message_limit > 0 && ctx->out_packet_count >= queued_message_limit
		   && droppable_packet(packet->command)) {
			packet__free(packet);
#ifdef WITH_BROKER
			note_dropped_publish(ctx);
#else
			if(!ctx->is_dropping) {
				ctx->is_dropping = true;
				log__printf(NULL, CORV_LOG_NOTICE, "Outgoing messages are being dropped for client %s.",
							ctx->id ? ctx->id : "");
			}
			proto__metric_add(PROTO_METRIC_PUBLISH_DROPPED, 1);
#endif
		} else {
			if(ctx->out_packet_last) {
				ctx->out_packet_last->next = packet;
			} else {
				ctx->out_packet = packet;
			}
			ctx->out_packet_last = packet;
			ctx->out_packet_count++;
			ctx->out_packet_bytes += packet->packet_length;
			proto__metric_add(PROTO_METRIC_OUT_COUNT, 1);
			proto__metric_add(PROTO_METRIC_OUT_BYTES, packet->packet_length);
		}
	}
	proto__output_queued(ctx);
	/* The broker writes once per multiplexer round, so one system call carries every packet queued
	 * for this connection meanwhile; outside a round it writes at once. */
	if(proto__defer_write(ctx)) return CORV_ERR_SUCCESS;
	return packet__write(ctx);
}

namespace {

#ifdef WITH_BROKER
/* The broker's gathered writes run on the main thread only. */
constexpr size_t gather_small_packet = 512;
uint8_t gather_buf[65536];
#endif

/* Drops the fully written packets at the queue head after a gathered write of `n` bytes. */
void advance_written(struct corvelane *ctx, size_t n)
{
	/* The metrics move once per write, not once per packet. */
	int64_t done = 0, done_bytes = 0;
	while(n > 0) {
		struct corvelane__packet *head = ctx->out_packet;
		size_t part = n < head->to_process ? n : head->to_process;
		head->to_process -= (uint32_t)part;
		head->pos += (uint32_t)part;
		n -= part;
		if(head->to_process == 0) {
			done++;
			done_bytes += head->packet_length;
			packet__free(unlink_head_quiet(ctx));
		}
	}
	if(done) {
		proto__metric_add(PROTO_METRIC_MESSAGES_SENT, done);
		proto__metric_add(PROTO_METRIC_OUT_COUNT, -done);
		proto__metric_add(PROTO_METRIC_OUT_BYTES, -done_bytes);
	}
}

/* Writes the out-queue until it is empty or the socket is full. Plain sockets gather up to
 * IOV_BATCH packets per system call; TLS writes packet by packet. `may_wait` registers for
 * writability when the socket is full (not when the connection is being closed anyway). */
#ifdef WITH_BROKER
/* write_queue for a byte stream: one send for everything queued. */
int write_stream(struct corvelane *ctx, bool may_wait)
{
	if(ctx->state == corv_cs_connect_pending) {
		if(may_wait) proto__want_write(ctx);
		return CORV_ERR_SUCCESS;
	}
	while(has_pending_stream(ctx)) {
		struct corvelane__out_stream *st = ctx->out_stream;
		ssize_t n = net__write(ctx, stream_data(st) + st->start, st->end - st->start);
		if(n <= 0) {
			int rc = errno_to_result(errno);
			if(rc == CORV_ERR_SUCCESS && may_wait) proto__want_write(ctx);
			return rc;
		}
		proto__metric_add(PROTO_METRIC_BYTES_SENT, n);
		stream_advance(ctx, (size_t)n);
	}
	ctx->next_send_due = proto__now() + ctx->keepalive;
	proto__output_idle(ctx);
	return CORV_ERR_SUCCESS;
}
#endif

int write_queue(struct corvelane *ctx, bool may_wait)
{
	constexpr int IOV_BATCH = 64;
#ifdef WITH_BROKER
	if(has_pending_stream(ctx)) return write_stream(ctx, may_wait);
#endif
	struct corvelane__packet *head;
	{
		CORV_CLIENT_LOCK(lock, ctx->out_packet_mutex);
		head = ctx->out_packet;
	}
	if(!head) return CORV_ERR_SUCCESS;

	if(ctx->state == corv_cs_connect_pending) {
		if(may_wait) proto__want_write(ctx);
		return CORV_ERR_SUCCESS;
	}

	bool wrote = false;
	while(head) {
		ssize_t n;
		if(!ctx->ssl) {
			struct iovec iov[IOV_BATCH];
			int count = 0;
			{
				CORV_CLIENT_LOCK(lock, ctx->out_packet_mutex);
#ifdef WITH_BROKER
				/* Small packets are copied into one contiguous run: the kernel's cost per iovec
				 * segment is far above a short memcpy. Large ones are referenced where they are. */
				size_t used = 0;
				for(struct corvelane__packet *p = head; p && count < IOV_BATCH; p = p->next) {
					const uint8_t *src = &p->payload[p->pos];
					size_t len = p->to_process;
					if(len <= gather_small_packet) {
						if(used + len > sizeof(gather_buf)) break;
						uint8_t *dst = gather_buf + used;
						memcpy(dst, src, len);
						used += len;
						if(count > 0 && (uint8_t *)iov[count - 1].iov_base + iov[count - 1].iov_len == dst) {
							iov[count - 1].iov_len += len;
							continue;
						}
						iov[count].iov_base = dst;
					} else {
						iov[count].iov_base = (void *)src;
					}
					iov[count].iov_len = len;
					count++;
				}
#else
				for(struct corvelane__packet *p = head; p && count < IOV_BATCH; p = p->next) {
					iov[count].iov_base = &p->payload[p->pos];
					iov[count].iov_len = p->to_process;
					count++;
				}
#endif
			}
			n = net__writev(ctx, iov, count);
		} else {
			n = net__write(ctx, &head->payload[head->pos], head->to_process);
		}
		if(n <= 0) {
			int rc = errno_to_result(errno);
			if(rc == CORV_ERR_SUCCESS && may_wait) proto__want_write(ctx);
			return rc;
		}
		proto__metric_add(PROTO_METRIC_BYTES_SENT, n);
		wrote = true;
		{
			CORV_CLIENT_LOCK(lock, ctx->out_packet_mutex);
			advance_written(ctx, (size_t)n);
			head = ctx->out_packet;
		}
	}
	if(wrote) {
		CORV_CLIENT_LOCK(lock, ctx->msgtime_mutex);
		ctx->next_send_due = proto__now() + ctx->keepalive;
	}
	proto__output_idle(ctx);
	return CORV_ERR_SUCCESS;
}

} // namespace

int packet__write(struct corvelane *ctx)
{
	if(!ctx) return CORV_ERR_INVAL;
	if(!net__is_connected(ctx)) return CORV_ERR_NO_CONN;

	/* One writer at a time (client build: application and network thread may both get here). */
	CORV_CLIENT_LOCK(writer, ctx->current_out_packet_mutex);
	return write_queue(ctx, true);
}

void packet__write_final(struct corvelane *ctx)
{
	if(!ctx || !net__is_connected(ctx)) return;
	CORV_CLIENT_LOCK(writer, ctx->current_out_packet_mutex);
	write_queue(ctx, false);
}

struct corvelane__packet *packet__get_next_out(struct corvelane *ctx)
{
	CORV_CLIENT_LOCK(lock, ctx->out_packet_mutex);
	unlink_head(ctx);
	return ctx->out_packet;
}

void packet__cleanup(struct corvelane__packet_in *packet)
{
	if(!packet) return;
#ifdef WITH_BROKER
	/* A body read in place points into the read-ahead buffer, which is not ours to free here. */
	const uintptr_t body = (uintptr_t)packet->payload, buf = (uintptr_t)packet->read_buf;
	if(!buf || body < buf || body >= buf + packet->read_capacity) corvelane_free(packet->payload);
#else
	corvelane_free(packet->payload);
#endif
	packet->payload = NULL;
	packet->command = 0;
	packet->remaining_count = 0;
	packet->remaining_mult = 1;
	packet->remaining_length = 0;
	packet->to_process = 0;
	packet->pos = 0;
}

void packet__cleanup_all_no_locks(struct corvelane *ctx)
{
	proto__forget_deferred_write(ctx);
	while(ctx->out_packet) {
		struct corvelane__packet *p = ctx->out_packet;
		ctx->out_packet = p->next;
		packet__free(p);
	}
#ifdef WITH_BROKER
	stream_release(ctx);
#endif
	proto__metric_add(PROTO_METRIC_OUT_COUNT, -(int64_t)ctx->out_packet_count);
	proto__metric_add(PROTO_METRIC_OUT_BYTES, -(int64_t)ctx->out_packet_bytes);
	ctx->out_packet_count = 0;
	ctx->out_packet_bytes = 0;
	ctx->out_packet_last = NULL;

	packet__cleanup(&ctx->in_packet);
	/* Unread bytes belong to this connection only; they go with it. */
	corvelane_free(ctx->in_packet.read_buf);
	ctx->in_packet.read_buf = NULL;
	ctx->in_packet.read_capacity = 0;
	ctx->in_packet.read_count = 0;
	ctx->in_packet.read_offset = 0;
}

void packet__cleanup_all(struct corvelane *ctx)
{
	CORV_CLIENT_LOCK(lock, ctx->out_packet_mutex);
	packet__cleanup_all_no_locks(ctx);
}

namespace {

#ifdef WITH_BROKER
/* An idle connection holds no read-ahead buffer: it is taken when a read starts and given back
 * when the read leaves it empty. One spare is kept, so busy connections do not hit malloc on every
 * round. */
uint8_t *spare_read_buf = NULL;

uint8_t *read_buf_take(void)
{
	uint8_t *buf = spare_read_buf;
	spare_read_buf = NULL;
	return buf ? buf : (uint8_t *)corvelane_malloc(CORV_READ_AHEAD_SIZE);
}

void read_buf_release_if_empty(struct corvelane__packet_in *in)
{
	if(!in->read_buf || in->read_count != 0 || in->read_capacity != CORV_READ_AHEAD_SIZE) return;
	if(spare_read_buf) {
		corvelane_free(in->read_buf);
	} else {
		spare_read_buf = in->read_buf;
	}
	in->read_buf = NULL;
	in->read_capacity = 0;
	in->read_offset = 0;
}
#else
uint8_t *read_buf_take(void)
{
	return (uint8_t *)corvelane_malloc(CORV_READ_AHEAD_SIZE);
}
#endif

int read_packets(struct corvelane *ctx);

} // namespace

int packet__read(struct corvelane *ctx)
{
	if(!ctx) return CORV_ERR_INVAL;
	if(!net__is_connected(ctx)) return CORV_ERR_NO_CONN;
	int rc = read_packets(ctx);
#ifdef WITH_BROKER
	read_buf_release_if_empty(&ctx->in_packet);
#endif
	return rc;
}

namespace {

/* A fixed header that cannot be read as it stands: an MQTT 5 peer is told why before the close. */
int malformed_header(struct corvelane *ctx)
{
	if(ctx->protocol == PROTOCOL_VERSION_v5 && !proto__first_packet_must_be_connect(ctx)) {
		send__disconnect(ctx, MQTT_RC_MALFORMED_PACKET, NULL);
	}
	return CORV_ERR_MALFORMED_PACKET;
}

int read_packets(struct corvelane *ctx)
{
	struct corvelane__packet_in *in = &ctx->in_packet;
	if(!in->read_buf) {
		in->read_buf = read_buf_take();
		if(!in->read_buf) return CORV_ERR_NOMEM;
		in->read_capacity = CORV_READ_AHEAD_SIZE;
		in->read_count = 0;
		in->read_offset = 0;
	}

#ifdef WITH_BROKER
	/* A read that filled the buffer probably left more behind: read on a few times in this round.
	 * A fan-out then routes more messages per send and wake-up of each subscriber, and one busy
	 * connection still gets at most READ_ON_FILLS + 1 buffers per round. */
	constexpr int READ_ON_FILLS = 3;
	int fills_left = READ_ON_FILLS;
#endif
	[[maybe_unused]] bool last_read_filled = false;

	while(true) {
		if(ctx->state == corv_cs_connect_pending) return CORV_ERR_SUCCESS;
#ifdef WITH_BROKER
		/* The CONNECT is still being judged: what follows it waits in the buffer. */
		if(ctx->state == corv_cs_delayed_auth) return CORV_ERR_SUCCESS;
#endif
		/* A handler may have closed the connection while earlier packets of this read ran. */
		if(!net__is_connected(ctx) || !in->read_buf) return CORV_ERR_SUCCESS;

		if(in->command == 0) {
			if(in->read_count == 0) {
				int rc = read_header(ctx);
				if(rc) return rc;
				if(in->read_count == 0) return CORV_ERR_SUCCESS;
				last_read_filled = in->read_count == in->read_capacity;
			}
			uint8_t byte = take_byte(in);
			if(proto__first_packet_must_be_connect(ctx)) {
				if((byte & 0xF0) != CMD_CONNECT) {
					log__printf(NULL, CORV_LOG_INFO, "Protocol error from %s:%d: First packet not CONNECT (%02X).",
								peer_address(ctx), ctx->remote_port, byte);
					return CORV_ERR_PROTOCOL;
				}
			} else if(byte < 0x10) {
				if(ctx->protocol == PROTOCOL_VERSION_v5) send__disconnect(ctx, MQTT_RC_PROTOCOL_ERROR, NULL);
				log__printf(NULL, CORV_LOG_INFO, "Protocol error from %s:%d: RESERVED packet.", peer_address(ctx),
							ctx->remote_port);
				return CORV_ERR_PROTOCOL;
			}
			in->command = byte;
			in->remaining_count = 0;
			in->remaining_mult = 1;
			in->remaining_length = 0;
			in->to_process = 0;
			in->pos = 0;
		}

		if(in->remaining_count <= 0) {
			while(true) {
				if(in->read_count == 0) {
					int rc = read_header(ctx);
					if(rc) return rc;
					if(in->read_count == 0) return CORV_ERR_SUCCESS; /* the rest comes later */
					last_read_filled = in->read_count == in->read_capacity;
				}
				uint8_t byte = take_byte(in);
				in->remaining_count--;
				if(in->remaining_count < -4) return malformed_header(ctx);
				in->remaining_length += (uint32_t)(byte & 0x7F) * in->remaining_mult;
				in->remaining_mult *= 128;
				if((byte & 0x80) == 0) {
					/* A last length byte of zero after others means a longer encoding than the
					 * value needs (80 00 for 0): only the shortest one is well-formed. */
					if(byte == 0 && in->remaining_count < -1) return malformed_header(ctx);
					break;
				}
			}
			in->remaining_count = (int8_t)-in->remaining_count;

			int rc = check_limits(ctx);
			if(rc == CORV_ERR_MALFORMED_PACKET) return malformed_header(ctx);
			if(rc) return rc;

			if(in->remaining_length > 0) {
#ifdef WITH_BROKER
				if(in->read_count >= in->remaining_length) {
					/* The whole body is already in the read-ahead buffer: the handler reads it
					 * there (packet__cleanup knows not to free it). */
					in->payload = &in->read_buf[in->read_offset];
					in->read_offset = (uint16_t)(in->read_offset + in->remaining_length);
					in->read_count = (uint16_t)(in->read_count - in->remaining_length);
					if(in->read_count == 0) in->read_offset = 0;
					in->to_process = 0;
					in->pos = 0;
				} else
#endif
				{
					in->payload = (uint8_t *)corvelane_malloc(in->remaining_length);
					if(!in->payload) return CORV_ERR_NOMEM;
					in->to_process = in->remaining_length;
					in->pos = 0;
				}
			}
		}

		while(in->to_process > 0) {
			if(in->read_count > 0) {
				drain_read_ahead(in);
				continue;
			}
			ssize_t n = proto__transport_read(ctx, &in->payload[in->pos], in->to_process);
			if(n > 0) {
				if((size_t)n > in->to_process) return CORV_ERR_PROTOCOL;
				proto__metric_add(PROTO_METRIC_BYTES_RECEIVED, n);
				in->to_process -= (uint32_t)n;
				in->pos += (uint32_t)n;
			} else if(n == 0) {
				return CORV_ERR_CONN_LOST; /* closed in the middle of a packet */
			} else if(errno == EAGAIN || errno == EWOULDBLOCK) {
				/* A slow large upload is still traffic: keep the client from timing out. */
				if(in->to_process > 1000) proto__keepalive_refresh(ctx);
				return CORV_ERR_SUCCESS;
			} else if(errno == EINTR) {
				return CORV_ERR_SUCCESS;
			} else {
				return errno == ECONNRESET ? CORV_ERR_CONN_LOST : CORV_ERR_ERRNO;
			}
		}

		/* Complete. */
		in->pos = 0;
		proto__metric_add(PROTO_METRIC_MESSAGES_RECEIVED, 1);
		int rc = handle__packet(ctx);
		packet__cleanup(in);
		proto__keepalive_refresh(ctx);
		if(rc) return rc;
		if(in->read_count == 0) {
#ifdef WITH_BROKER
			if(last_read_filled && fills_left > 0) {
				fills_left--;
				last_read_filled = false;
				continue;
			}
#endif
			return CORV_ERR_SUCCESS;
		}
	}
}

} // namespace
