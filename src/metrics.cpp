/* The broker's metric table: counters raised on the hot path by the protocol layer and the packet
 * handlers, refreshed gauges set by the $SYS publisher, read by the HTTP API thread.
 *
 * Only the main thread writes, so raising a counter is a relaxed load and store (no locked
 * read-modify-write); the atomic word keeps the other thread's reads whole. */
#include "sys_tree.h"

#define SYS_B "$SYS/broker/"
#define M(topic, topic2, rise) {0, 1, topic, topic2, rise}
#define M_NONE M(nullptr, nullptr, false)

struct metric_entry metrics[CORV_METRIC_COUNT] = {
	/* 0 */ M(SYS_B "clients/total", nullptr, false),
	/* 1 */ M(SYS_B "clients/maximum", nullptr, true),
	/* 2 */ M(SYS_B "clients/disconnected", SYS_B "clients/inactive", false),
	/* 3 */ M(SYS_B "clients/connected", SYS_B "clients/active", false),
	/* 4 */ M(SYS_B "clients/expired", nullptr, false),
	/* 5 */ M(SYS_B "messages/stored", SYS_B "store/messages/count", false),
	/* 6 */ M(SYS_B "store/messages/bytes", nullptr, false),
	/* 7 */ M(SYS_B "subscriptions/count", nullptr, false),
	/* 8 */ M(SYS_B "shared_subscriptions/count", nullptr, false),
	/* 9 */ M(SYS_B "retained messages/count", nullptr, false),
	/* 10 */ M(SYS_B "heap/current", nullptr, false),
	/* 11 */ M(SYS_B "heap/maximum", nullptr, true),
	/* 12 */ M(SYS_B "messages/received", nullptr, false),
	/* 13 */ M(SYS_B "messages/sent", nullptr, false),
	/* 14 */ M(SYS_B "bytes/received", nullptr, false),
	/* 15 */ M(SYS_B "bytes/sent", nullptr, false),
	/* 16 */ M(SYS_B "publish/bytes/received", nullptr, false),
	/* 17 */ M(SYS_B "publish/bytes/sent", nullptr, false),
	/* 18 */ M(SYS_B "packet/out/count", nullptr, false),
	/* 19 */ M(SYS_B "packet/out/bytes", nullptr, false),
	/* 20 */ M(SYS_B "connections/socket/count", nullptr, false),
	/* 21-24: CONNECT, CONNACK received/sent */
	M_NONE, M_NONE, M_NONE, M_NONE,
	/* 25 */ M(SYS_B "publish/messages/dropped", nullptr, false),
	/* 26 */ M(SYS_B "publish/messages/received", nullptr, false),
	/* 27 */ M(SYS_B "publish/messages/sent", nullptr, false),
	/* 28-51: the other packet types, received then sent */
	M_NONE, M_NONE, M_NONE, M_NONE, M_NONE, M_NONE, M_NONE, M_NONE,
	M_NONE, M_NONE, M_NONE, M_NONE, M_NONE, M_NONE, M_NONE, M_NONE,
	M_NONE, M_NONE, M_NONE, M_NONE, M_NONE, M_NONE, M_NONE, M_NONE,
};

static inline bool valid_index(int index)
{
	return index >= 0 && index < CORV_METRIC_COUNT;
}

void metrics__int_inc(int index, int64_t amount)
{
	if(!valid_index(index)) {
		return;
	}
	std::atomic<int64_t> &v = metrics[index].value;
	v.store(v.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

void metrics__int_dec(int index, int64_t amount)
{
	if(!valid_index(index)) {
		return;
	}
	std::atomic<int64_t> &v = metrics[index].value;
	v.store(v.load(std::memory_order_relaxed) - amount, std::memory_order_relaxed);
}

int64_t metrics__value(int index)
{
	return valid_index(index) ? metrics[index].value.load(std::memory_order_relaxed) : 0;
}

const char *metrics__topic(int index)
{
	return valid_index(index) ? metrics[index].topic : nullptr;
}
