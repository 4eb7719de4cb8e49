/* Retained messages: a tree of topic levels shaped like the subscription trees, each node holding
 * at most one reference to a stored message. */
#ifndef CORVELANE_RETAIN_H
#define CORVELANE_RETAIN_H

#include <stdbool.h>
#include <stdint.h>

#include <uthash.h>

#include "corvelane_plugin.h"

struct corvelane;
struct base_msg;

struct retain_node {
	UT_hash_handle hh; /* parent's children (or the root table), keyed by level text */
	struct retain_node *parent;
	struct retain_node *children;
	struct base_msg *retained; /* one reference, or NULL */
	uint16_t topic_len;
	char topic[];
};

/* Creates the "" and "$SYS" roots. 0 or 1. */
int retain__init(void);
/* Sets, replaces or (empty payload) clears the retained message of `topic`; `levels` are the
 * tokenised topic. `persist` fires the persistence events. 0 or 1. */
int retain__store(const char *topic, struct base_msg *msg, char **levels, bool persist);
/* Queues the retained messages matching a new subscription for `context`. 0 or a tokenise error. */
int retain__queue(struct corvelane *context, const struct corvelane_subscription *sub);
/* Periodic sweep of expired retained messages (main loop). */
void retain__expiry_check(void);
/* Removes expired retained messages below `table`. */
void retain__expire(struct retain_node **table);
/* Frees a tree, dropping every retained reference. */
void retain__clean(struct retain_node **table);
/* Removes `node` and its ancestors while they hold nothing. */
void retain__clean_empty_hierarchy(struct retain_node *node);

#endif
