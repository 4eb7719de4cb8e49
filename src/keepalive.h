/* Keepalive deadlines: a ring of one-second buckets indexed by each connection's deadline
 * (last packet + 1.5 x keepalive, rounded up to the second), so the periodic check only visits the seconds that passed. */
#ifndef CORVELANE_KEEPALIVE_H
#define CORVELANE_KEEPALIVE_H

#include <time.h>

struct corvelane;

/* Allocates the ring (1.5 x max_keepalive rounded up, + 1 buckets; max_keepalive 0 counts as 65535,
 * giving 98304) and puts
 * every connected client with a keepalive into it. 0, or 1 when out of memory. */
int keepalive__init(void);
/* Empties every bucket and frees the ring. */
void keepalive__cleanup(void);
/* Disconnects every connection whose deadline passed since the last check and tells the main loop
 * when the next deadline falls (1 to 5 s). */
void keepalive__check(void);
/* Puts a connection into the bucket of its deadline; nothing for keepalive 0 or a closed socket. */
void keepalive__add(struct corvelane *context);
/* Takes a connection out of its bucket; nothing when it is not in one. */
void keepalive__remove(struct corvelane *context);
/* A packet arrived: the deadline moves to now + 1.5 x keepalive. */
void keepalive__update(struct corvelane *context);
/* Number of buckets of the ring (0 before keepalive__init). */
int keepalive__list_size(void);

#endif
