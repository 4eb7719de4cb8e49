/* Subscription trees (normal and shared) and the fan-out of published messages.
 *
 * Topics are tokenised into levels; a topic that does not begin with '$' gets an empty first level,
 * and the tree stores the first level twice (root, then the root's child): a/b lives at
 * root "" -> "" -> "a" -> "b". */
#ifndef CORVELANE_SUBS_H
#define CORVELANE_SUBS_H

#include <stdbool.h>
#include <stdio.h>
#include <stdint.h>

#include <uthash.h>

#include "corvelane.h"
#include "corvelane_plugin.h"

struct corvelane;
struct base_msg;
struct subhier;
struct shared;

/* One client's subscription at a node (or one member of a shared group). */
struct leaf {
	struct leaf *prev; /* node's subs list, or the group's member list */
	struct leaf *next;
	struct corvelane *context; /* not owned */
	struct subhier *hier;
	struct shared *shared; /* group of a shared subscription, else NULL */
	uint32_t identifier;   /* subscription identifier, 0 = none */
	uint8_t options;	   /* QoS bits 0-1, no-local 0x04, retain-as-published 0x08, retain handling 0x30 */
	char topic_filter[];   /* as subscribed, "$share/name/" prefix included */
};

/* A shared group at one node; the first member gets the next message. */
struct shared {
	UT_hash_handle hh; /* node's `shared` table, keyed by name */
	struct leaf *subs;
	char name[];
};

/* One topic level of a subscription tree. */
struct subhier {
	UT_hash_handle hh; /* parent's children (or the root table), keyed by level text */
	struct subhier *parent;
	struct subhier *children;
	struct leaf *subs;
	struct shared *shared;
	uint16_t topic_len;
	char topic[];
};

/* Splits `topic` into levels. *topics receives the private copy, *levels the NULL-terminated array
 * pointing into it (the caller frees both). A "$share/name/filter" gives the levels of the filter
 * (always with the empty first level) and, when `sharename` is non-NULL, the name. 0, 1 (no
 * memory), 2 (malformed shared filter, or a share name with '+'/'#' when one is wanted), 3 (NULL or
 * empty topic); on error both outputs are NULL. */
int sub__topic_tokenise(const char *topic, char **topics, char ***levels, const char **sharename);

/* Puts a listener's mount point in front of a subscription filter, replacing *filter (freed). A
 * shared filter keeps its "$share/name/" in front: the mount point belongs to the topic filter, so
 * "$share/g/t/#" under "mp/" becomes "$share/g/mp/t/#". A NULL mount point leaves the filter as it
 * is. A malformed shared filter is refused as sub__topic_tokenise refuses it, before the mount
 * point could make it look well formed. 0, 1 (no memory) or 2 (malformed shared filter); *filter
 * untouched on error. */
int sub__mount_filter(const char *mount_point, char **filter);

/* Creates the tree roots. 0 or 1. */
int sub__init(void);
/* Adds or updates a subscription of `context`. 0, CORV_ERR_SUB_EXISTS (update; MQTT 3.1 and 5
 * only), 1, 2, 3. */
int sub__add(struct corvelane *context, const struct corvelane_subscription *sub);
/* Removes `context`'s subscription to `topic_filter`; *reason becomes 0 when one was removed. 0 or
 * a tokenise error. */
int sub__remove(struct corvelane *context, const char *topic_filter, uint8_t *reason);
/* Removes every subscription of `context`. 0. */
int sub__clean_session(struct corvelane *context);
/* Fans `*msg` out to every matching subscriber and, for a retained message, stores it as retained.
 * Holds a reference during the call and drops it afterwards, so a message nobody took is freed and
 * *msg cleared. 0, CORV_ERR_NO_SUBSCRIBERS, 1, or the retained store's error. */
int sub__messages_queue(const char *source_id, uint8_t qos, struct base_msg **msg);
/* Debug print of a tree to stdout. */
void sub__tree_print(struct subhier *hier, int level);
/* The same print into `out` (any stdio stream, e.g. a memory stream). */
void sub__tree_fprint(FILE *out, struct subhier *hier, int level);
/* The node for one level (`len` bytes) in a table of tree nodes (a root table or a node's
 * children), or NULL. The tables use their own hash function, so plain uthash lookups miss. */
struct subhier *sub__hier_find(struct subhier *table, const char *level, size_t len);
/* Frees a whole tree. */
void subhier_clean(struct subhier **subhier);

#endif
