/* The $SYS tree: publishes the metric table, the uptime and moving-average loads as retained
 * messages under "$SYS/broker/" every sys_interval_seconds. */
#include <cmath>
#include <cstdio>
#include <cstring>

#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
#define CORV_ASAN_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORV_ASAN_HEAP 1
#endif
#endif
#ifdef CORV_ASAN_HEAP
/* The sanitizer runtime's allocator keeps its own count; glibc's figures do not see its blocks. */
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

#include "broker_internal.h"
#include "database.h"
#include "sys_tree.h"

namespace {

struct metric_load_entry {
	double load;
	const char *topic;
	int metric;
	int period;	  /* 1, 5 or 15 minutes */
	int64_t base; /* metric value when the load was last computed */
};

#define LOAD_B "$SYS/broker/load/"
#define LOADS(name, index)                                                                                 \
	{0.0, LOAD_B name "/1min", index, 1, 0}, {0.0, LOAD_B name "/5min", index, 2, 0},                      \
	{                                                                                                      \
		0.0, LOAD_B name "/15min", index, 3, 0                                                             \
	}

metric_load_entry metric_loads[] = {
	LOADS("messages/received", corv_metric_messages_received),
	LOADS("messages/sent", corv_metric_messages_sent),
	LOADS("publish/dropped", corv_metric_publish_dropped),
	LOADS("publish/received", corv_metric_publish_received),
	LOADS("publish/sent", corv_metric_publish_sent),
	LOADS("bytes/received", corv_metric_bytes_received),
	LOADS("bytes/sent", corv_metric_bytes_sent),
	LOADS("sockets", corv_metric_socket_count),
	LOADS("connections", corv_metric_connect_received),
};
static_assert(sizeof(metric_loads) / sizeof(metric_loads[0]) == 27, "nine loads, three periods each");

std::atomic<time_t> start_time{0};
time_t last_update = 0;
time_t last_update_real = 0;
bool initialised = false;
time_t last_gauge_refresh = 0;
int64_t heap_peak = 0;
int64_t clients_peak = 0; /* highest clients/total seen: the HTTP API reads the gauge itself */

int interval(void)
{
	return db.config ? db.config->sys_interval_seconds : 0;
}

void publish_text(const char *topic, const char *text)
{
	/* QoS 2 retained: a late subscriber gets the last value at once. Failures only mean nobody
	 * gets this value; the next round publishes again. */
	db__messages_easy_queue(nullptr, topic, 2, static_cast<uint32_t>(strlen(text)), text, 1, 0, nullptr);
}

void publish_metric(const metric_entry &m, int64_t value)
{
	char buf[32];
	snprintf(buf, sizeof(buf), "%lu", static_cast<unsigned long>(value));
	if(m.topic) {
		publish_text(m.topic, buf);
	}
	if(m.topic2) {
		publish_text(m.topic2, buf);
	}
}

void publish_load(const metric_load_entry &l)
{
	char buf[48];
	snprintf(buf, sizeof(buf), "%.2f", l.load);
	publish_text(l.topic, buf);
}

void set_gauge(int index, int64_t value)
{
	metrics[index].value.store(value, std::memory_order_relaxed);
}

/* Bytes the allocator has handed out and not had back (the sanitizer's allocator in that build). */
int64_t heap_in_use(void)
{
#ifdef CORV_ASAN_HEAP
	return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
	struct mallinfo2 mi = mallinfo2();
	return static_cast<int64_t>(mi.uordblks + mi.hblkhd);
#endif
}

/* The gauges come from the broker's own counters rather than from events. */
void refresh_gauges(void)
{
	set_gauge(corv_metric_messages_stored, db.msg_store_count);
	set_gauge(corv_metric_messages_stored_bytes, static_cast<int64_t>(db.msg_store_bytes));
	set_gauge(corv_metric_subscriptions, db.subscription_count);
	set_gauge(corv_metric_shared_subscriptions, db.shared_subscription_count);
	set_gauge(corv_metric_retained_messages, db.retained_count);
	int64_t heap = heap_in_use();
	if(heap > heap_peak) heap_peak = heap;
	set_gauge(corv_metric_heap_current, heap);
	set_gauge(corv_metric_heap_maximum, heap_peak);

	int64_t total = HASH_CNT(hh_id, db.contexts_by_id);
	int64_t connected = HASH_CNT(hh_sock, db.contexts_by_sock);
	/* Sessions without a connection, counted directly: subtracting the socket count would go
	 * negative (and wrap) while connections that have not sent CONNECT yet are open. */
	int64_t disconnected = 0;
	struct corvelane *ctx, *tmp;
	HASH_ITER(hh_id, db.contexts_by_id, ctx, tmp)
	{
		if(!ctx->in_by_sock) {
			disconnected++;
		}
	}
	set_gauge(corv_metric_clients_total, total);
	if(total > clients_peak) clients_peak = total;
	set_gauge(corv_metric_clients_maximum, clients_peak);
	set_gauge(corv_metric_clients_disconnected, disconnected);
	set_gauge(corv_metric_clients_connected, connected);
}

/* The rate is taken against the value seen at the previous computation rather than the value last
 * published: a round in which the monotonic second did not advance (wall and monotonic seconds tick
 * at different moments) then carries its traffic over instead of losing it. */
void update_loads(void)
{
	if(db.now_s <= last_update) {
		return;
	}
	double dt = static_cast<double>(db.now_s - last_update);
	for(auto &l : metric_loads) {
		int64_t value = metrics[l.metric].value.load(std::memory_order_relaxed);
		double rate = static_cast<double>(value - l.base) * 60.0 / dt;
		l.base = value;
		double period = l.period == 1 ? 60.0 : (l.period == 2 ? 300.0 : 900.0);
		double fresh = rate + (l.load - rate) * exp(-dt / period);
		if(fabs(fresh - l.load) >= 0.01) {
			l.load = fresh;
			publish_load(l);
		} else {
			l.load = fresh;
		}
	}
}

} // namespace

time_t broker_uptime(void)
{
	/* db.now_s is one aligned word the main loop stores whole; read it as such from any thread.
	 * The start is sampled after db.now_s during start-up, so the difference may be -1 at first. */
	time_t up = __atomic_load_n(&db.now_s, __ATOMIC_RELAXED) - start_time.load(std::memory_order_relaxed);
	return up > 0 ? up : 0;
}

void sys_tree__init(void)
{
	/* The uptime and the gauges are read by the HTTP API too, with or without $SYS. */
	if(start_time.load(std::memory_order_relaxed) == 0) {
		start_time.store(corvelane_time(), std::memory_order_relaxed);
	}
	refresh_gauges();
	last_gauge_refresh = db.now_real_s;
	if(interval() <= 0) {
		return;
	}
	initialised = true;
	char buf[64];
	snprintf(buf, sizeof(buf), "corvelane version %s", CORV_BROKER_VERSION);
	publish_text("$SYS/broker/version", buf);

	last_update = corvelane_time();
	for(auto &l : metric_loads) {
		l.base = metrics[l.metric].value.load(std::memory_order_relaxed);
	}
	sys_tree__update(true);
	for(const auto &l : metric_loads) {
		publish_load(l);
	}
}

void sys_tree__update(bool force)
{
	int period = interval();
	if(period <= 0) {
		/* No $SYS, but the HTTP API still shows the table: keep its gauges current once a second. */
		if(db.now_real_s != last_gauge_refresh) {
			refresh_gauges();
			last_gauge_refresh = db.now_real_s;
		}
		return;
	}
	if(!initialised) {
		/* $SYS was switched on by a reload: start the tree now. */
		sys_tree__init();
		return;
	}
	/* Come back at the next multiple of the interval on the wall clock. */
	time_t wait_s = period - db.now_real_s % period;
	loop__update_next_event(wait_s * 1000);

	if(!force && (db.now_real_s % period != 0 || db.now_real_s == last_update_real)) {
		return;
	}

	char buf[48];
	snprintf(buf, sizeof(buf), "%lu seconds", static_cast<unsigned long>(broker_uptime()));
	publish_text("$SYS/broker/uptime", buf);

	refresh_gauges();
	update_loads();

	for(auto &m : metrics) {
		int64_t value = m.value.load(std::memory_order_relaxed);
		if(m.rise_only ? value > m.last : value != m.last) {
			m.last = value;
			publish_metric(m, value);
		}
	}
	if(db.now_s > last_update) {
		last_update = db.now_s; /* else the next round's time step spans this one too */
	}
	last_update_real = db.now_real_s;
}

void metrics__reset(void)
{
	for(auto &m : metrics) {
		m.value.store(0, std::memory_order_relaxed);
		m.last = 1;
	}
	for(auto &l : metric_loads) {
		l.load = 0.0;
		l.base = 0;
	}
	start_time.store(0, std::memory_order_relaxed);
	last_update = 0;
	last_update_real = 0;
	last_gauge_refresh = 0;
	heap_peak = 0;
	clients_peak = 0;
	initialised = false;
}
