/* Session expiry: offline persistent sessions in a list sorted by wall-clock due time, so a check
 * only looks at the head. */
#ifndef CORVELANE_SESSION_EXPIRY_H
#define CORVELANE_SESSION_EXPIRY_H

#include <time.h>

struct corvelane;

/* One listed session. The list is doubly linked; the head's prev is the tail. */
struct session_expiry_item {
	struct corvelane *context;
	struct session_expiry_item *prev;
	struct session_expiry_item *next;
};

/* Lists the session, due after its interval (capped by persistent_client_expiration). Nothing when
 * already listed, or for a never-expiring interval without that cap. 0, or 1 when out of memory. */
int session_expiry__add(struct corvelane *context);
/* Lists a session restored from persistence with its saved due time. 0 or 1. */
int session_expiry__add_from_persistence(struct corvelane *context, time_t expiry_time);
/* Shutdown: lists every persisted session that would outlive the broker. */
void session_expiry__add_on_shutdown(void);
/* Unlists the session (nothing when not listed). */
void session_expiry__remove(struct corvelane *context);
/* Shutdown: closes every listed session's network side and empties the list. */
void session_expiry__remove_all(void);
/* Expires every session whose time has come (once per second) and tells the main loop when the
 * next one is due. */
void session_expiry__check(void);

#endif
