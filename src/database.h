/* The broker's message store and the per-client message queues.
 *
 * Every application message the broker holds lives once, as a reference-counted `base_msg` in
 * `db.msg_store`; client queues (`client_msg`) and retained-tree nodes only point at it. Everything
 * here runs on the main thread and takes no locks. */
#ifndef CORVELANE_DATABASE_H
#define CORVELANE_DATABASE_H

#include <stdbool.h>
#include <stdint.h>

#include <uthash.h>

#include "corvelane.h"

struct corvelane;
struct listener;
struct msg_data;
struct broker_config;

/* Origin of a stored message. */
enum corv_msg_origin {
	corv_origin_client = 0,
	corv_origin_broker = 1,
};

/* One stored message. Allocated zeroed by its maker, then registered with db__message_store; from
 * then on it and everything it points to belong to the store. */
struct base_msg {
	UT_hash_handle hh; /* db.msg_store, keyed by the 8 bytes of store_id */
	/* Data block: persistence readers/writers copy these field by field. */
	uint64_t store_id;
	int64_t expiry_time; /* wall-clock second of expiry; 0 = never */
	char *topic;		 /* NULL only for a refused QoS 2 message kept to finish its handshake */
	void *payload;		 /* payloadlen bytes; broker-built payloads have one uncounted NUL after them */
	char *source_id;	 /* publisher's client id; "" for broker-made messages */
	char *source_username;
	corvelane_property *properties;
	uint32_t payloadlen;
	uint16_t source_mid;
	uint16_t source_port;
	uint8_t qos;
	bool retain;
	/* End of the data block. */
	struct listener *source_listener; /* not owned */
	char **delivered_to;			  /* client ids already served, for duplicate suppression */
	int delivered_count;
	int ref_count; /* client_msg entries, retained nodes and a fan-out in progress */
	int origin;	   /* enum corv_msg_origin */
	bool announced; /* a persist base-message-add event has been fired for it */
	uint8_t dup_count; /* retransmissions of an unreleased incoming QoS 2 message */
	/* End of the parts (topic, payload, publisher id/username) allocated in one block right after the
	 * message itself; NULL when every part is its own allocation. Parts in the block are never freed
	 * separately: release replaced parts with db__msg_part_free. */
	char *inline_end;
};

/* State of one client message entry. 8 is not used. */
enum corv_msg_state {
	corv_ms_invalid = 0,
	corv_ms_send_qos0 = 1,
	corv_ms_send_qos1 = 2,
	corv_ms_wait_for_puback = 3,
	corv_ms_send_qos2 = 4,
	corv_ms_wait_for_pubrec = 5,
	corv_ms_resend_pubrel = 6,
	corv_ms_wait_for_pubrel = 7,
	corv_ms_wait_for_pubcomp = 9,
	corv_ms_send_pubrec = 10,
	corv_ms_queued = 11,
};

enum corv_msg_direction {
	corv_md_in = 0,
	corv_md_out = 1,
};

/* One client's reference to a stored message, with its per-connection QoS state. */
struct client_msg {
	struct client_msg *prev; /* utlist DL links; the head's prev is the tail */
	struct client_msg *next;
	struct base_msg *base_msg; /* holds one reference */
	uint64_t cmsg_id;
	uint32_t subscription_identifier; /* 0 = none */
	uint16_t mid;
	uint8_t qos;
	bool retain;
	bool dup;
	uint8_t direction; /* enum corv_msg_direction */
	uint8_t state;	   /* enum corv_msg_state */
};

/* ---- Message store ---------------------------------------------------------------------------- */

/* Opens the message database at start-up: subscription and retained trees, then the persistence
 * file restore. 0, 1 (restore failed) or 3 (no configuration). */
int db__open(struct broker_config *config);
/* Frees the trees and every stored message (no events). 0. */
int db__close(void);
/* Next store id: node id in bits 63..54, seconds since 1637168273 in 53..23, ns/128 in 22..0;
 * strictly increasing over db.last_db_id. */
uint64_t db__new_msg_id(void);
/* Inserts into db.msg_store without touching the counters; 0 or CORV_ERR_ALREADY_EXISTS. */
int db__msg_store_add(struct base_msg *msg);
/* Registers a message the caller built. `source` may be NULL, `expiry_interval` may be NULL (keep
 * the preset expiry_time). On any failure the message is destroyed. 0, 1 or 31. */
int db__message_store(const struct corvelane *source, struct base_msg *msg, const uint32_t *expiry_interval,
					  int origin);
void db__msg_store_ref_inc(struct base_msg *msg);
/* Drops one reference; at zero removes the message (delete event) and sets *msg to NULL. */
void db__msg_store_ref_dec(struct base_msg **msg);
/* Unregisters and destroys now, whatever the count; `notify` fires the delete event first. */
void db__msg_store_remove(struct base_msg *msg, bool notify);
/* Destroys an unregistered message and everything it owns. */
void db__msg_store_free(struct base_msg *msg);
/* Frees one part of `msg` (topic, payload, source id or username) unless it lives in the message's
 * own block. */
void db__msg_part_free(const struct base_msg *msg, void *part);
/* Removes every message nobody references (with delete events). */
void db__msg_store_compact(void);
/* Removes every message, without events. */
void db__msg_store_clean(void);
/* Finds a registered message by store id, or NULL. */
struct base_msg *db__msg_store_find_by_id(uint64_t store_id);
/* Builds and publishes a broker-side message (e.g. $SYS). Takes over *properties (set to NULL).
 * Returns the fan-out result (0, CORV_ERR_NO_SUBSCRIBERS, ...), 1 or 3. */
int db__messages_easy_queue(struct corvelane *source, const char *topic, uint8_t qos, uint32_t payloadlen,
							const void *payload, int retain, uint32_t expiry_interval,
							corvelane_property **properties);

/* ---- Client queues ---------------------------------------------------------------------------- */

/* Counters helpers for the persistence restore. */
void db__msg_add_to_inflight_stats(struct msg_data *msg_data, struct client_msg *msg);
void db__msg_add_to_queued_stats(struct msg_data *msg_data, struct client_msg *msg);

/* Whether a message of `qos` may go in flight now in `direction` (enum corv_msg_direction). */
bool db__ready_for_flight(struct corvelane *context, int direction, int qos);
/* Whether a message of `qos` may be queued on `msg_data`. */
bool db__ready_for_queue(struct corvelane *context, int qos, struct msg_data *msg_data);

/* Hands a stored message to a client for delivery. 0 in flight (or queued for an offline client),
 * 2 queued for a connected client or dropped, 1 out of memory, 3 no context; with `update` the
 * result of writing the queue instead. */
int db__message_insert_outgoing(struct corvelane *context, uint64_t cmsg_id, uint16_t mid, uint8_t qos,
								bool retain, struct base_msg *base_msg, uint32_t subscription_identifier,
								bool update, bool persist);
/* Keeps an incoming QoS 2 message until PUBREL. 0 in flight, 2 queued/dropped, 1, 3. */
int db__message_insert_incoming(struct corvelane *context, uint64_t cmsg_id, struct base_msg *base_msg,
								bool persist);
/* Moves an in-flight outgoing entry to `state` (PUBREC). 0, 2 (QoS mismatch), 6 (not found). */
int db__message_update_outgoing(struct corvelane *context, uint16_t mid, int state, int qos, bool persist);
/* Removes an acknowledged outgoing entry, refills and writes. `expect_state` 255 accepts any. */
int db__message_delete_outgoing(struct corvelane *context, uint16_t mid, int expect_state, int qos);
/* Incoming entry whose message has source_mid == mid: 0 and *msg, 1 none, 3 no context. */
int db__message_store_find(struct corvelane *context, uint16_t mid, struct client_msg **msg);
/* Removes an in-flight incoming QoS 2 entry. 0, 2, 6, 3. */
int db__message_remove_incoming(struct corvelane *context, uint16_t mid);
/* PUBREL: fans the stored QoS 2 message out and removes the entry. 0, 1, 2, 6 (nothing), 3. */
int db__message_release_incoming(struct corvelane *context, uint16_t mid);

int db__message_write_inflight_out_all(struct corvelane *context);
int db__message_write_inflight_out_latest(struct corvelane *context);
int db__message_write_queued_in(struct corvelane *context);
int db__message_write_queued_out(struct corvelane *context);
/* Moves the first queued entry of `msg_data` to the in-flight tail. */
void db__message_dequeue_first(struct corvelane *context, struct msg_data *msg_data);

/* Session resume: recount, reset states for resending, refill. 0. */
int db__message_reconnect_reset(struct corvelane *context);
/* Removes every expired entry of all four lists. */
void db__expire_all_messages(struct corvelane *context);
/* Removes entries the client may no longer read (out) or write (in). */
void db__check_acl_of_all_messages(struct corvelane *context);

/* Frees lists by the session's clean-start rules (all of them with force_free). 0 or 3. */
int db__messages_delete(struct corvelane *context, bool force_free);
int db__messages_delete_incoming(struct corvelane *context);
int db__messages_delete_outgoing(struct corvelane *context);

/* ---- Functions of other modules used here (bridge_topic.cpp, control.cpp, persist_restore.cpp) ---- */

/* Rewrites an incoming topic by the bridge's topic rules (may replace *topic, freeing the old one).
 * 0 or an error. */
int bridge__remap_topic_in(struct corvelane *context, char **topic);
/* Hands a PUBLISH to a "$CONTROL/..." topic to the control endpoint registry. The message is not
 * registered in the store and stays the caller's (it is freed afterwards); the PUBLISH handler
 * sends the acknowledgement, the registry does not. */
int control__process(struct corvelane *context, struct base_msg *msg);
/* Restores the persistence file at start-up (db__open). 0 or error. */
int persist__restore(void);

#endif
