/* Delayed wills: wills with a Will Delay Interval wait in a list sorted by due time. */
#ifndef CORVELANE_WILL_DELAY_H
#define CORVELANE_WILL_DELAY_H

#include <time.h>

struct corvelane;

struct will_delay_item {
	struct corvelane *context;
	struct will_delay_item *prev;
	struct will_delay_item *next;
};

/* Lists the connection's will, due after will_delay_interval. Nothing when already listed.
 * 0, or 1 when out of memory. */
int will_delay__add(struct corvelane *context);
/* Lists a restored session's will, due at `due` (wall-clock second), without persistence events.
 * Nothing when already listed. 0 or 1. */
int will_delay__add_from_persistence(struct corvelane *context, time_t due);
/* Unlists the will without sending it (nothing when not listed). */
void will_delay__remove(struct corvelane *context);
/* Publishes every will whose time has come (once per second); sessions that end with their will
 * are retired. */
void will_delay__check(void);
/* Shutdown: publishes every listed will now. */
void will_delay__send_all(void);

#endif
