/* The few places where the broker build and the client build of the protocol layer differ.
 *
 * Shared code in lib/ calls only these hooks; lib/proto_broker.cpp implements them over the
 * broker (global state, multiplexer, metrics, keepalive buckets) and lib/proto_client.cpp over the
 * client object (mutexes, network-loop wake-up). Each file compiles to nothing in the other build. */
#ifndef CORVELANE_PROTO_HOOKS_H
#define CORVELANE_PROTO_HOOKS_H

#include <stdint.h>
#include <time.h>

#include "corvelane_internal.h"
#include "send_corv.h" /* send__disconnect, send__pingreq */

#ifdef WITH_BROKER
#include "broker_internal.h" /* log__printf, handle__packet, db */

/* WebSocket deframing reader (lib/ws_frame.cpp). */
ssize_t net__read_ws(struct corvelane *ctx, void *buf, size_t count);

/* PUBLISH bytes shared between the subscribers of one stored message. The client queues set
 * proto__publish_store_id to the message's store id around a send whose bytes depend only on the
 * message and the connection's encoding choices (no message-out plugin, not a bridge), else 0.
 * send__real_publish then copies the bytes it built for the previous subscriber when every input
 * of the encoding matches, patching only the packet identifier. (lib/packet_corv.cpp) */
extern uint64_t proto__publish_store_id;
struct publish_cache_key {
	uint64_t store_id;
	const char *topic; /* as sent: points into the stored message's topic */
	const void *payload;
	const corvelane_property *properties;
	uint32_t payloadlen;
	uint32_t remaining_length;
	uint32_t expiry_interval;
	uint32_t subscription_identifier;
	uint32_t proplen;
	uint16_t topic_len;
	uint16_t topic_alias;
	uint8_t command;
	bool send_topic;
	bool v5;
};
/* A fresh packet with the kept bytes and `mid`, or NULL when the key does not match. */
struct corvelane__packet *publish_cache__copy(const struct publish_cache_key *key, uint16_t mid);
/* Queues the kept bytes with `mid` for `ctx` (straight into its byte stream where it has one);
 * CORV_ERR_NOT_FOUND when the key does not match. */
int publish_cache__queue(struct corvelane *ctx, const struct publish_cache_key *key, uint16_t mid);
/* Remembers a just-built PUBLISH (not yet queued) for the next subscriber; it is copied from
 * where it waits in its out-queue and forgotten when packet__free frees it. */
void publish_cache__keep(const struct publish_cache_key *key, const struct corvelane__packet *packet);
#else
#include <pthread.h>

/* Functions of the client library (lib/client/). */
/* Logs one line through the client's on_log callback. */
int log__printf(struct corvelane *corv, unsigned int priority, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));
/* Dispatches the complete packet in ctx->in_packet to the client's handlers. */
int handle__packet(struct corvelane *ctx);
/* Runs the client's on_disconnect / on_disconnect_v5 callbacks. */
void callback__on_disconnect(struct corvelane *ctx, int rc, const corvelane_property *properties);
#endif


/* Metric indices of the broker's $SYS table that the protocol layer raises. */
enum proto_metric {
	PROTO_METRIC_MESSAGES_RECEIVED = 12,
	PROTO_METRIC_MESSAGES_SENT = 13,
	PROTO_METRIC_BYTES_RECEIVED = 14,
	PROTO_METRIC_BYTES_SENT = 15,
	PROTO_METRIC_OUT_COUNT = 18,
	PROTO_METRIC_OUT_BYTES = 19,
	PROTO_METRIC_PUBLISH_DROPPED = 25,
};

/* Size limits applied by packet__read, in whole-packet bytes. */
struct proto_limits {
	uint32_t packet_size_limit; /* 0 = none */
	uint32_t connect_packet_limit;
	uint32_t ack_packet_limit;
	uint32_t subscribe_packet_limit;
	uint32_t auth_packet_limit;
	int queued_message_limit; /* 0 or less = none */
};

/* Current monotonic second (broker: the sampled db.now_s; client: corvelane_time()). */
time_t proto__now(void);
/* Adds `amount` to a broker metric (client build: nothing). */
void proto__metric_add(int index, int64_t amount);
void proto__limits(struct proto_limits *limits);
/* A packet was queued: the client wakes its network loop (broker: nothing, it writes at once). */
void proto__output_queued(struct corvelane *ctx);
/* Output is pending: the broker asks the multiplexer for writability (client: nothing). */
void proto__want_write(struct corvelane *ctx);
/* True when the write of a just-queued packet is left to packet__flush_deferred (broker, inside a
 * multiplexer round); false to write at once. */
bool proto__defer_write(struct corvelane *ctx);
/* The connection's output is being freed: drop it from the deferred-write list. */
void proto__forget_deferred_write(struct corvelane *ctx);
#ifdef WITH_BROKER
/* The multiplexer brackets each round of ready sockets with these: packets queued in between are
 * written by packet__flush_deferred, one gathered write per connection. */
void packet__defer_writes_begin(void);
void packet__flush_deferred(void);
#endif
/* The out-queue drained: broker withdraws writability interest. */
void proto__output_idle(struct corvelane *ctx);
/* True when the next packet read must be CONNECT (broker: a new, non-bridge connection). */
bool proto__first_packet_must_be_connect(struct corvelane *ctx);
/* Something was received: broker refreshes the keepalive deadline, the client last_msg_in. */
void proto__keepalive_refresh(struct corvelane *ctx);
/* Reads from the connection's transport (WebSocket deframing where used). */
ssize_t proto__transport_read(struct corvelane *ctx, void *buf, size_t count);
/* Frames an outgoing packet for the WebSocket transport in its 16 reserved bytes and sets pos and
 * to_process (lib/ws_frame.cpp). */
void ws__prepare_packet(struct corvelane *ctx, struct corvelane__packet *packet);

/* Scoped lock of a client mutex; nothing in the broker build, which has no locks. */
#ifdef WITH_BROKER
#define CORV_CLIENT_LOCK(name, mutex) ((void)0)
#else
class corv_mutex_guard {
public:
	explicit corv_mutex_guard(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
	~corv_mutex_guard() { pthread_mutex_unlock(m_); }
	corv_mutex_guard(const corv_mutex_guard &) = delete;
	corv_mutex_guard &operator=(const corv_mutex_guard &) = delete;

private:
	pthread_mutex_t *m_;
};
#define CORV_CLIENT_LOCK(name, mutex) corv_mutex_guard name(&(mutex))
#endif

#endif
