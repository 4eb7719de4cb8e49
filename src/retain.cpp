/* Retained messages: at most one per topic, each a reference to the stored message. */
#include <cstring>

#include "broker_internal.h"
#include "database.h"
#include "plugin_host.h"
#include "retain.h"
#include "subs.h"
#include "subs_tokens.h"

namespace {
// Keeps retained messages in trees of topic levels rooted in db.retains and delivers the matching
// ones to new subscribers. A store walks or creates one node per level and swaps the message
// reference there; a subscription walks the same tree with its filter, and each hit passes expiry,
// access and QoS handling before it is queued. Whoever sets or clears a node's message must adjust
// the store reference and db.retained_count with it. Expired messages go either when a
// subscription meets them or in the periodic sweep, whose next due time is held here.
time_t next_expire_check = 0;

struct retain_node *node_find(struct retain_node *table, const char *topic)
{
	struct retain_node *found = nullptr;
	HASH_FIND(hh, table, topic, strlen(topic), found);
	return found;
}

struct retain_node *node_add(struct retain_node *parent, struct retain_node **table, const char *topic)
{
	size_t len = strlen(topic);
	// The level text lives in the same allocation, after the struct. The hash key points into it,
	// so a node must stay at its address while it is in a table, and one free releases both.
	auto *node = static_cast<struct retain_node *>(corvelane_calloc(1, sizeof(struct retain_node) + len + 1));
	if(!node) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Out of memory.");
		return nullptr;
	}
	node->parent = parent;
	node->topic_len = static_cast<uint16_t>(len);
	memcpy(node->topic, topic, len + 1);
	HASH_ADD_KEYPTR(hh, *table, node->topic, node->topic_len, node);
	return node;
}

bool is_expired(const struct base_msg *msg)
{
	// An expiry_time of 0 means no expiry. The boundary counts as expired: with expiry_time 1000,
	// the message is gone once now_real_s reaches 1000.
	return msg->expiry_time > 0 && db.now_real_s >= msg->expiry_time;
}

/* Drops the node's expired retained message (with the persistence delete event). */
void drop_retained(struct retain_node *node)
{
	// The event needs the message, so it fires before the reference is given up. The node itself
	// stays in the tree, because callers are still iterating over it and go on to read its
	// children.
	plugin_persist__handle_retain_msg_delete(node->retained);
	struct base_msg *msg = node->retained;
	node->retained = nullptr;
	db__msg_store_ref_dec(&msg);
	db.retained_count--;
}

/* Write access of the publisher of a retained message, checked again as if it published now. */
int recheck_publisher(const struct base_msg *msg)
{
	// A temporary client built from the source fields saved with the message, since the real
	// publisher may have disconnected long ago. It borrows those pointers and has no socket.
	struct corvelane publisher{};
	publisher.id = msg->source_id;
	publisher.username = msg->source_username;
	publisher.listener = msg->source_listener;
	publisher.sock = -1;
	return corvelane_acl_check(&publisher, msg->topic, msg->payloadlen, msg->payload, msg->qos, msg->retain,
							   msg->properties, CORV_ACL_WRITE);
}

void retain__process(struct retain_node *node, struct corvelane *context, const struct corvelane_subscription *sub)
{
	struct base_msg *msg = node->retained;
	// Expiry is tested first, so a message past its time is dropped here even if the periodic
	// sweep has not reached it yet.
	if(is_expired(msg)) {
		drop_retained(node);
		return;
	}
	if(corvelane_acl_check(context, msg->topic, msg->payloadlen, msg->payload, msg->qos, msg->retain,
						   msg->properties, CORV_ACL_READ)) {
		return;
	}
	// Messages from the broker itself, or without a source id, have no publisher to judge and skip
	// this check.
	if(db.config->retained_publisher_recheck && msg->origin != corv_origin_broker && msg->source_id) {
		if(recheck_publisher(msg)) {
			return;
		}
	}
	uint8_t qos = MQTT_SUB_OPT_GET_QOS(sub->options);
	// Delivery uses the lower of the two QoS values unless qos_upgrade is set: subscription 2 and
	// message 1 give 1, or 2 with the upgrade.
	if(!db.config->qos_upgrade && qos > msg->qos) {
		qos = msg->qos;
	}
	uint16_t mid = qos > 0 ? corvelane__mid_generate(context) : 0;
	db__message_insert_outgoing(context, 0, mid, qos, true, msg, sub->identifier, false, true);
}

int retain__search(struct retain_node *node, char **levels, struct corvelane *context,
				   const struct corvelane_subscription *sub, int level)
{
	struct retain_node *branch, *tmp;
	// A final "#" takes everything below this node. The levels are not advanced, so the same "#"
	// applies at each depth. The result -1 tells the caller that its own node matches too, as
	// "a/#" also covers "a" in MQTT.
	if(!strcmp(levels[0], "#") && !levels[1]) {
		HASH_ITER(hh, node->children, branch, tmp)
		{
			if(branch->retained) {
				retain__process(branch, context, sub);
			}
			if(branch->children) {
				retain__search(branch, levels, context, sub, level + 1);
			}
		}
		return -1;
	}

	auto visit = [&](struct retain_node *child) {
		if(levels[1]) {
			int rc = retain__search(child, levels + 1, context, sub, level + 1);
			bool hash_next = !strcmp(levels[1], "#") && !levels[2];
			if((rc == -1 || (hash_next && level > 0)) && child->retained) {
				retain__process(child, context, sub);
			}
		} else if(child->retained) {
			retain__process(child, context, sub);
		}
	};
	if(!strcmp(levels[0], "+")) {
		HASH_ITER(hh, node->children, branch, tmp)
		{
			visit(branch);
		}
	} else {
		branch = node_find(node->children, levels[0]);
		if(branch) {
			visit(branch);
		}
	}
	return 0;
}
} // namespace

int retain__init(void)
{
	// Looking first makes a repeated call harmless: a root that exists is kept.
	if(!node_find(db.retains, "") && !node_add(nullptr, &db.retains, "")) {
		return CORV_ERR_NOMEM;
	}
	if(!node_find(db.retains, "$SYS") && !node_add(nullptr, &db.retains, "$SYS")) {
		return CORV_ERR_NOMEM;
	}
	return CORV_ERR_SUCCESS;
}

void retain__clean_empty_hierarchy(struct retain_node *node)
{
	// Stops at the first node with children or a message, and at roots, which have no parent. With
	// only "a/b/c" stored, clearing it removes c, b and a in turn.
	while(node && node->parent && !node->children && !node->retained) {
		struct retain_node *parent = node->parent;
		HASH_DELETE(hh, parent->children, node);
		corvelane_free(node);
		node = parent;
	}
}

int retain__store(const char *topic, struct base_msg *msg, char **levels, bool persist)
{
	if(!msg || !levels || !levels[0]) {
		return CORV_ERR_INVAL;
	}
	struct retain_node *node = node_find(db.retains, levels[0]);
	if(!node) {
		node = node_add(nullptr, &db.retains, levels[0]);
	}
	// Starts again at index 0, so the first level names both the root and its child: levels {"",
	// "a", "b"} end at root "", then "", "a", "b". retain__search consumes the levels the same
	// way, and the two must agree.
	for(int i = 0; node && levels[i]; i++) {
		struct retain_node *child = node_find(node->children, levels[i]);
		node = child ? child : node_add(node, &node->children, levels[i]);
	}
	if(!node) {
		return CORV_ERR_NOMEM;
	}
	if(strncmp(topic, "$SYS", 4)) {
		db.persistence_changes++;
	}

	struct base_msg *old = node->retained;
	// Storing the same message again must not reach the code below, where giving up the old
	// reference could free the message about to be kept.
	if(old == msg) {
		return CORV_ERR_SUCCESS;
	}
	if(old) {
		// A delete event is fired only when the topic is being cleared. A replacement is reported
		// by the set event further down.
		if(persist && old->topic && old->topic[0] != '$' && msg->payloadlen == 0) {
			plugin_persist__handle_retain_msg_delete(old);
		}
		node->retained = nullptr;
		db__msg_store_ref_dec(&old);
		db.retained_count--;
	}
	if(msg->payloadlen == 0) {
		/* Clearing (or clearing nothing): also drop the nodes the walk may just have created, so
		 * empty retained publishes to fresh topics cannot grow the tree without bound. */
		retain__clean_empty_hierarchy(node);
		return CORV_ERR_SUCCESS;
	}
	node->retained = msg;
	db__msg_store_ref_inc(msg);
	db.retained_count++;
	if(persist && topic[0] != '$') {
		// The message is announced before the retained entry that refers to it.
		plugin_persist__handle_base_msg_add(msg);
		plugin_persist__handle_retain_msg_set(msg);
	}
	return CORV_ERR_SUCCESS;
}

int retain__queue(struct corvelane *context, const struct corvelane_subscription *sub)
{
	if(!context || !sub || !sub->topic_filter) {
		return CORV_ERR_INVAL;
	}
	// Shared subscriptions receive no retained messages, as MQTT 5 requires.
	if(!strncmp(sub->topic_filter, "$share/", 7)) {
		return CORV_ERR_SUCCESS;
	}
	topic_tokens tokens;
	int rc = tokens.tokenise(sub->topic_filter);
	if(rc) {
		return rc;
	}
	// Only one root is searched, so a filter under the "" root cannot reach anything below "$SYS".
	struct retain_node *root = node_find(db.retains, tokens.levels()[0]);
	if(root) {
		retain__search(root, tokens.levels(), context, sub, 0);
	}
	return CORV_ERR_SUCCESS;
}

void retain__expire(struct retain_node **table)
{
	struct retain_node *node, *tmp;
	HASH_ITER(hh, *table, node, tmp)
	{
		retain__expire(&node->children);
		if(node->retained && is_expired(node->retained)) {
			drop_retained(node);
		}
	}
}

void retain__expiry_check(void)
{
	if(!db.config || db.config->retained_sweep_period <= 0) {
		return;
	}
	// With now_s 500 and a period of 60 the next sweep is due after 560, so it runs at 561 at the
	// earliest.
	if(db.now_s > next_expire_check) {
		struct retain_node *root, *tmp;
		HASH_ITER(hh, db.retains, root, tmp)
		{
			retain__expire(&root->children);
			if(root->retained && is_expired(root->retained)) {
				drop_retained(root);
			}
		}
		next_expire_check = db.now_s + db.config->retained_sweep_period;
	}
}

void retain__clean(struct retain_node **table)
{
	struct retain_node *node, *tmp;
	// HASH_ITER fetches the next entry beforehand, which allows deleting the current one. Children
	// go before their parent, and no persistence events are fired.
	HASH_ITER(hh, *table, node, tmp)
	{
		if(node->retained) {
			db__msg_store_ref_dec(&node->retained);
			db.retained_count--;
		}
		retain__clean(&node->children);
		HASH_DELETE(hh, *table, node);
		corvelane_free(node);
	}
}

int corvelane_persist_retain_msg_set(const char *topic, uint64_t store_id)
{
	if(!topic) {
		return CORV_ERR_INVAL;
	}
	struct base_msg *msg = db__msg_store_find_by_id(store_id);
	if(!msg) {
		return CORV_ERR_UNKNOWN;
	}
	topic_tokens tokens;
	if(tokens.tokenise(topic)) {
		return CORV_ERR_NOMEM;
	}
	// With persist false, restoring an entry does not send set events back to the plugin it came
	// from.
	return retain__store(topic, msg, tokens.levels(), false);
}

int corvelane_persist_retain_msg_delete(const char *topic)
{
	if(!topic) {
		return CORV_ERR_INVAL;
	}
	topic_tokens tokens;
	if(tokens.tokenise(topic)) {
		return CORV_ERR_NOMEM;
	}
	// The zeroed message has payloadlen 0, so retain__store takes its clearing path and never
	// keeps a pointer to this stack object.
	struct base_msg empty{};
	return retain__store(topic, &empty, tokens.levels(), false);
}
