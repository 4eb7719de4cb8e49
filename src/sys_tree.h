/* The broker's metric table and the $SYS tree that publishes it.
 *
 * Threads: only the main thread changes the table (metrics__int_inc/_dec, sys_tree__update); the HTTP
 * API thread reads it through metrics__value and broker_uptime. Every value is one 64-bit word stored
 * and loaded whole (relaxed atomics), so a reader sees the old or the new value, never a torn one,
 * and the hot path costs a plain load and store. */
#ifndef CORVELANE_SYS_TREE_H
#define CORVELANE_SYS_TREE_H

#include <stdbool.h>
#include <stdint.h>
#include <time.h>

/* Indices of the metric table. The protocol layer's client build names a subset of these in
 * lib/broker_seams.h under the same guard; in the broker build this full table is seen first. */
#ifndef CORV_METRIC_INDICES_DEFINED
#define CORV_METRIC_INDICES_DEFINED
enum corv_metric_index {
	corv_metric_clients_total = 0,		  /* sessions in contexts_by_id */
	corv_metric_clients_maximum = 1,	  /* highest clients_total seen (published when it rises) */
	corv_metric_clients_disconnected = 2, /* sessions without a network connection */
	corv_metric_clients_connected = 3,	  /* connections in contexts_by_sock */
	corv_metric_clients_expired = 4,	  /* sessions ended by session expiry */
	corv_metric_messages_stored = 5,	  /* messages in the store */
	corv_metric_messages_stored_bytes = 6,
	corv_metric_subscriptions = 7,
	corv_metric_shared_subscriptions = 8,
	corv_metric_retained_messages = 9,
	corv_metric_heap_current = 10,
	corv_metric_heap_maximum = 11,
	corv_metric_messages_received = 12, /* packets read */
	corv_metric_messages_sent = 13,		/* packets written */
	corv_metric_bytes_received = 14,
	corv_metric_bytes_sent = 15,
	corv_metric_publish_bytes_received = 16, /* PUBLISH payload bytes */
	corv_metric_publish_bytes_sent = 17,
	corv_metric_packet_out_count = 18, /* packets queued and not yet written */
	corv_metric_packet_out_bytes = 19,
	corv_metric_socket_count = 20, /* open sockets (network service) */
	corv_metric_connect_received = 21,
	corv_metric_connect_sent = 22,
	corv_metric_connack_received = 23,
	corv_metric_connack_sent = 24,
	corv_metric_publish_dropped = 25, /* messages dropped by queue limits */
	corv_metric_publish_received = 26,
	corv_metric_publish_sent = 27,
	corv_metric_puback_received = 28,
	corv_metric_puback_sent = 29,
	corv_metric_pubrec_received = 30,
	corv_metric_pubrec_sent = 31,
	corv_metric_pubrel_received = 32,
	corv_metric_pubrel_sent = 33,
	corv_metric_pubcomp_received = 34,
	corv_metric_pubcomp_sent = 35,
	corv_metric_subscribe_received = 36,
	corv_metric_subscribe_sent = 37, /* never raised by the broker */
	corv_metric_suback_received = 38,
	corv_metric_suback_sent = 39,
	corv_metric_unsubscribe_received = 40,
	corv_metric_unsubscribe_sent = 41, /* never raised by the broker */
	corv_metric_unsuback_received = 42,
	corv_metric_unsuback_sent = 43,
	corv_metric_pingreq_received = 44,
	corv_metric_pingreq_sent = 45,
	corv_metric_pingresp_received = 46,
	corv_metric_pingresp_sent = 47,
	corv_metric_disconnect_received = 48,
	corv_metric_disconnect_sent = 49,
	corv_metric_auth_received = 50,
	corv_metric_auth_sent = 51,
};
#endif

/* Number of entries of the metric table. */
#define CORV_METRIC_COUNT 52

/* Adds `amount` to / subtracts it from metric `index`; an index outside 0..51 is ignored.
 * Main thread only. */
void metrics__int_inc(int index, int64_t amount);
void metrics__int_dec(int index, int64_t amount);

/* Current value of metric `index` (0 outside 0..51). Safe from any thread. */
int64_t metrics__value(int index);
/* First $SYS topic of metric `index` ("$SYS/broker/..."), or NULL when it has none. */
const char *metrics__topic(int index);

/* Seconds since sys_tree__init (monotonic). Safe from any thread. */
time_t broker_uptime(void);

/* Starts the uptime clock and fills the gauges, then publishes the version, the first complete tree
 * and every load topic; publishes nothing when sys_interval_seconds is 0. */
void sys_tree__init(void);
/* Publishes uptime, changed metrics and changed loads at wall-clock seconds that are multiples of
 * sys_interval_seconds (at most once per second); `force` publishes now. With sys_interval_seconds 0
 * it only refreshes the gauges once a second, for the HTTP API. Called on every main-loop pass. */
void sys_tree__update(bool force);

/* Clears the table and the publication state (start of a run, unit tests). */
void metrics__reset(void);

#ifdef __cplusplus
#include <atomic>

/* One metric. `value` is the only field another thread reads; the rest is the main thread's. */
struct metric_entry {
	std::atomic<int64_t> value;
	int64_t last;		/* value at the last publication (1 before the first, so 0 is published) */
	const char *topic;	/* first $SYS topic, or NULL */
	const char *topic2; /* second $SYS topic, or NULL */
	bool rise_only;		/* published only when the value grows */
};

/* The table itself, for the $SYS publisher (sys_tree.cpp). */
extern struct metric_entry metrics[CORV_METRIC_COUNT];
#endif

#endif
