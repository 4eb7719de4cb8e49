// Clocks: a monotonic one for timeouts and deadlines, the wall clock for stamps and store ids.
#include <ctime>

#include "corvelane.h"

namespace {
// Which clock corvelane_time reads; monotonic so that wall-clock jumps never fire timers early.
clockid_t time_clock = CLOCK_MONOTONIC;
} // namespace

extern "C" {

void corvelane_time_init(void)
{
	time_clock = CLOCK_MONOTONIC;
}

time_t corvelane_time(void)
{
	struct timespec tp;
	if (clock_gettime(time_clock, &tp) != 0) {
		return -1;
	}
	return tp.tv_sec;
}

void corvelane_time_ns(time_t *s, long *ns)
{
	struct timespec tp;
	if (clock_gettime(CLOCK_REALTIME, &tp) != 0) {
		tp.tv_sec = 0;
		tp.tv_nsec = 0;
	}
	if (s) {
		*s = tp.tv_sec;
	}
	if (ns) {
		*ns = tp.tv_nsec;
	}
}

int64_t corvelane_time_cmp(time_t s1, long ns1, time_t s2, long ns2)
{
	if (s1 != s2) {
		return int64_t(s1) - int64_t(s2);
	}
	return int64_t(ns1) - int64_t(ns2);
}
}
