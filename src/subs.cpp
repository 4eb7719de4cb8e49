/* Subscription trees, shared groups and the fan-out of a published message.
 *
 * The fan-out is the broker's hot path: it tokenises the topic into stack buffers when it fits, walks
 * the trees with hash lookups only (no allocation per level), and hands every subscriber a reference
 * to the one stored message. */
#include <cstdio>
#include <cstring>

#include <utlist.h>

#include "broker_internal.h"
#include "database.h"
#include "plugin_host.h"
#include "retain.h"
#include "subs.h"
#include "subs_tokens.h"

namespace {
// Hashes of the one-byte levels "+" and "#", computed by sub__init once the seed is set. They
// spare sub__search two hash runs at every node it visits, and they are valid for that seed alone.
unsigned hashv_plus;
unsigned hashv_hash;

/* Tree levels are short strings, looked up several times per published message: the byte-wise
 * default hash of the hash tables was the largest single cost of routing. This one mixes eight
 * bytes at a time. It is seeded once per process, so colliding level names cannot be prepared in
 * advance. Every lookup and insert of a tree table must use it. */
uint64_t level_hash_seed;

// Hashes whole 8-byte words first, then the 1 to 7 bytes left over, then mixes the result. An
// 11-byte level takes one loop round for bytes 0-7 and a tail load of bytes 3-10, which overlaps
// but stays inside the text. A 5-byte level combines bytes 0-3 with bytes 1-4.
unsigned level_hash(const char *level, size_t len)
{
	constexpr uint64_t mul = 0xff51afd7ed558ccdULL;
	// The length has to go in because the short tail repeats bytes: "a", "aa" and "aaa" all build
	// the same tail word, and their lengths are what sets them apart.
	uint64_t h = level_hash_seed ^ (len * 0x9E3779B97F4A7C15ULL);
	const char *end = level + len;
	while(end - level >= 8) {
		uint64_t word;
		memcpy(&word, level, 8);
		h = (h ^ word) * mul;
		h ^= h >> 32;
		level += 8;
	}
	/* The rest is read with fixed-size loads (overlapping where needed): a variable-length copy
	 * went through the stack and stalled every lookup. */
	size_t rest = static_cast<size_t>(end - level);
	// An empty level, which begins every topic without a leading '$', has no byte to load and
	// hashes from the seed alone.
	if(rest) {
		uint64_t word;
		if(len >= 8) {
			memcpy(&word, end - 8, 8);
		} else if(rest >= 4) {
			uint32_t lo, hi;
			memcpy(&lo, level, 4);
			memcpy(&hi, end - 4, 4);
			word = (static_cast<uint64_t>(lo) << 32) | hi;
		} else {
			word = (static_cast<uint64_t>(static_cast<uint8_t>(level[0])) << 16)
				   | (static_cast<uint64_t>(static_cast<uint8_t>(level[rest / 2])) << 8)
				   | static_cast<uint8_t>(end[-1]);
		}
		h = (h ^ word) * mul;
	}
	h ^= h >> 33;
	h *= 0xc4ceb9fe1a85ec53ULL;
	h ^= h >> 29;
	return static_cast<unsigned>(h);
}

constexpr uint8_t sub_opt_qos_mask = 0x03;

struct subhier *hier_find(struct subhier *table, const char *topic, size_t len)
{
	struct subhier *found = nullptr;
	HASH_FIND_BYHASHVALUE(hh, table, topic, len, level_hash(topic, len), found);
	return found;
}

// Lookup with a hash worked out beforehand. The key length is fixed at 1, so `topic` must be a
// one-character level and `hashv` the level_hash of that same character.
struct subhier *hier_find_hashed(struct subhier *table, const char *topic, unsigned hashv)
{
	struct subhier *found = nullptr;
	HASH_FIND_BYHASHVALUE(hh, table, topic, 1, hashv, found);
	return found;
}

// Node and level text share one allocation, and the table key points at the node's own copy, so
// the key lives exactly as long as the node. `len` must fit in 16 bits, because the stored key
// length is topic_len. A NULL `parent` makes a root, which hier_prune leaves standing.
struct subhier *hier_add(struct subhier *parent, struct subhier **table, const char *topic, size_t len)
{
	auto *node = static_cast<struct subhier *>(corvelane_calloc(1, sizeof(struct subhier) + len + 1));
	if(!node) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Out of memory.");
		return nullptr;
	}
	node->parent = parent;
	node->topic_len = static_cast<uint16_t>(len);
	memcpy(node->topic, topic, len);
	node->topic[len] = '\0';
	HASH_ADD_KEYPTR_BYHASHVALUE(hh, *table, node->topic, node->topic_len, level_hash(node->topic, len), node);
	return node;
}

bool hier_is_empty(const struct subhier *node)
{
	return !node->children && !node->subs && !node->shared;
}

/* Removes `node` and then its ancestors while they hold nothing; roots stay. */
void hier_prune(struct subhier *node)
{
	// Call this after the leaf has been unlinked. Dropping the last subscription to a/b frees "b",
	// then "a", then the inner empty level, and stops at the root, which has no parent. The parent
	// is read before the node is freed.
	while(node && node->parent && hier_is_empty(node)) {
		struct subhier *parent = node->parent;
		HASH_DELETE(hh, parent->children, node);
		corvelane_free(node);
		node = parent;
	}
}

// Returns the address of the table head, not the head itself, because adding a root may change the
// head.
struct subhier **tree_for(bool shared)
{
	return shared ? &db.shared_subs : &db.normal_subs;
}

// Does nothing for a NULL group, which is what a plain subscription passes. After the call the
// caller must not follow `group` any more, as it may have been freed.
void shared_group_remove_if_empty(struct subhier *node, struct shared *group)
{
	if(group && !group->subs) {
		HASH_DELETE(hh, node->shared, group);
		corvelane_free(group);
	}
}

void count_leaf(const struct leaf *leaf, int delta)
{
	if(leaf->shared) {
		db.shared_subscription_count += delta;
	} else {
		db.subscription_count += delta;
	}
}

/* Queues the message for one subscriber. Per-subscriber failures are logged and skipped so that
 * one bad subscriber cannot stop the fan-out or get the publisher disconnected. */
void deliver(struct leaf *leaf, uint8_t qos, struct base_msg *msg)
{
	struct corvelane *ctx = leaf->context;
	uint8_t out_qos = leaf->options & sub_opt_qos_mask;
	// Without qos_upgrade the lower QoS wins: a QoS 2 subscription gets a QoS 1 message at QoS 1,
	// and a QoS 0 subscription gets it at QoS 0. With qos_upgrade the subscription's QoS is used
	// as it is.
	if(!db.config->qos_upgrade && out_qos > qos) {
		out_qos = qos;
	}
	// QoS 0 messages carry no packet identifier in MQTT, so no id is used up for them.
	uint16_t mid = out_qos > 0 ? corvelane__mid_generate(ctx) : 0;
	bool retain = (leaf->options & MQTT_SUB_OPT_RETAIN_AS_PUBLISHED) ? msg->retain : false;
	int rc = db__message_insert_outgoing(ctx, 0, mid, out_qos, retain, msg, leaf->identifier, true, true);
	if(rc == CORV_ERR_NOMEM) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Out of memory.");
	}
}

/* Read access of one subscriber: true to deliver. Errors other than a denial are logged. */
bool read_allowed(struct leaf *leaf, uint8_t qos, struct base_msg *msg)
{
	int rc = corvelane_acl_check(leaf->context, msg->topic, msg->payloadlen, msg->payload, qos, msg->retain,
								 msg->properties, CORV_ACL_READ);
	if(rc == CORV_ERR_SUCCESS) {
		return true;
	}
	if(rc != CORV_ERR_ACL_DENIED) {
		log__printf(nullptr, CORV_LOG_WARNING,
					"Warning: Access check for client %s on '%s' failed (%d); message not delivered to it.",
					leaf->context->id ? leaf->context->id : "", msg->topic, rc);
	}
	return false;
}

// Serves the subscribers of one matched node: one member of each shared group, then the plain
// subscribers. Success means that the node has subscriptions, not that a message went out; a
// refused read or a failed insert does not change the result.
int subs__process(struct subhier *node, const char *source_id, uint8_t qos, struct base_msg *msg)
{
	if(!node->subs && !node->shared) {
		return CORV_ERR_NO_SUBSCRIBERS;
	}

	struct shared *group, *group_tmp;
	HASH_ITER(hh, node->shared, group, group_tmp)
	{
		struct leaf *member = group->subs;
		if(!member) {
			continue;
		}
		if(member->context && member->context->id && read_allowed(member, msg->qos, msg)) {
			deliver(member, qos, msg);
		}
		/* Round robin: the member served (or refused) goes to the back. */
		if(member->next) {
			// With members A, B, C this message is tried on A and the list becomes B, C, A, so B
			// is first in line for the next one. A single member needs no move.
			DL_DELETE(group->subs, member);
			DL_APPEND(group->subs, member);
		}
	}

	if(source_id) {
		struct leaf *leaf;
		DL_FOREACH(node->subs, leaf)
		{
			struct corvelane *ctx = leaf->context;
			if(!ctx || !ctx->id) {
				continue;
			}
			// No-local compares client ids, so a client does not get back its own message. The
			// groups above have no such test: MQTT 5 forbids the option on shared subscriptions.
			if((leaf->options & MQTT_SUB_OPT_NO_LOCAL) && !strcmp(ctx->id, source_id)) {
				continue;
			}
			if(!read_allowed(leaf, msg->qos, msg)) {
				continue;
			}
			deliver(leaf, qos, msg);
		}
	}
	return CORV_ERR_SUCCESS;
}

// Matches the remaining `levels` against the children of `node`, whose own level has been matched
// already. Topic a/b arrives as "", "a", "b" at the root "", so the first step finds the inner
// empty level, the next "a", and the last one both "b" and "+". Every matching branch is followed,
// so one call may serve many nodes.
int sub__search(struct subhier *node, char *const *levels, const char *source_id, uint8_t qos,
				struct base_msg *msg)
{
	if(!node->children) {
		return CORV_ERR_NO_SUBSCRIBERS;
	}
	bool found = false;
	auto note = [&found](int rc) {
		if(rc == CORV_ERR_SUCCESS) {
			found = true;
		}
	};

	if(levels[0]) {
		bool last = levels[1] == nullptr;
		struct subhier *branch = hier_find(node->children, levels[0], strlen(levels[0]));
		if(branch) {
			// The recursion runs even for the last level. It then starts with no levels left,
			// skips the exact and "+" lookups and tests just for a "#" child, which is how a/#
			// gets a message sent to a.
			note(sub__search(branch, levels + 1, source_id, qos, msg));
			if(last) {
				note(subs__process(branch, source_id, qos, msg));
			}
		}
		branch = hier_find_hashed(node->children, "+", hashv_plus);
		if(branch) {
			note(sub__search(branch, levels + 1, source_id, qos, msg));
			if(last) {
				note(subs__process(branch, source_id, qos, msg));
			}
		}
	}

	/* a/# also matches a itself. */
	struct subhier *branch = hier_find_hashed(node->children, "#", hashv_hash);
	if(branch && !branch->children) {
		note(subs__process(branch, source_id, qos, msg));
	}
	return found ? CORV_ERR_SUCCESS : CORV_ERR_NO_SUBSCRIBERS;
}

// Takes the leaf off its list and out of the counters, nothing more. Freeing the leaf, clearing
// its slot in context->subs and pruning the node are left to the caller. The node must still
// exist, so prune afterwards.
void leaf_unlink(struct leaf *leaf)
{
	struct subhier *node = leaf->hier;
	if(leaf->shared) {
		struct shared *group = leaf->shared;
		DL_DELETE(group->subs, leaf);
		shared_group_remove_if_empty(node, group);
	} else {
		DL_DELETE(node->subs, leaf);
	}
	// The group may be gone by now; count_leaf merely tests whether leaf->shared is set and does
	// not follow it.
	count_leaf(leaf, -1);
}

// context->subs may have holes, left by sub__remove, and sub_count counts the used slots. With
// slots A, NULL, C the new leaf fills index 1 and the capacity stays 3; with no hole the array
// grows by one.
int slot_store(struct corvelane *context, struct leaf *leaf)
{
	for(int i = 0; i < context->subs_capacity; i++) {
		if(!context->subs[i]) {
			context->subs[i] = leaf;
			context->sub_count++;
			return CORV_ERR_SUCCESS;
		}
	}
	// The result goes into a separate variable so that a failed call does not overwrite the
	// pointer to the existing array.
	auto *slots = static_cast<struct leaf **>(
		corvelane_realloc(context->subs, sizeof(struct leaf *) * static_cast<size_t>(context->subs_capacity + 1)));
	if(!slots) {
		return CORV_ERR_NOMEM;
	}
	context->subs = slots;
	context->subs[context->subs_capacity] = leaf;
	context->subs_capacity++;
	context->sub_count++;
	return CORV_ERR_SUCCESS;
}
} // namespace

// The share name points into *topics just as the levels do, so it must be used or copied before
// the caller frees that copy. Topic a/b gives "", "a", "b"; "$share/g/t" gives "", "t" and the
// name "g".
int sub__topic_tokenise(const char *topic, char **topics, char ***levels, const char **sharename)
{
	*topics = nullptr;
	*levels = nullptr;
	if(sharename) {
		*sharename = nullptr;
	}
	if(!topic || !topic[0]) {
		return CORV_ERR_INVAL;
	}
	size_t len = strlen(topic);
	char *copy = static_cast<char *>(corvelane_malloc(len + 1));
	if(!copy) {
		return CORV_ERR_NOMEM;
	}
	// Counted on the untouched topic, since split overwrites the separators. For a/b this gives 5
	// slots, of which three levels and the closing NULL use 4.
	size_t count = topic_tokens::level_slots(topic);
	auto **array = static_cast<char **>(corvelane_calloc(count, sizeof(char *)));
	if(!array) {
		corvelane_free(copy);
		return CORV_ERR_NOMEM;
	}
	int rc = topic_tokens::split(topic, len, copy, array, sharename);
	if(rc) {
		corvelane_free(copy);
		corvelane_free(array);
		if(sharename) {
			*sharename = nullptr;
		}
		return rc;
	}
	*topics = copy;
	*levels = array;
	return CORV_ERR_SUCCESS;
}

int sub__mount_filter(const char *mount_point, char **filter)
{
	if(!mount_point || !filter || !*filter) return CORV_ERR_SUCCESS;
	const char *topic = *filter;
	size_t share_len = 0;
	if(!strncmp(topic, "$share/", 7)){
		/* Checked as sent: with the mount point added "$share/g" would pass as a plain filter and
		 * "$share/g/" as a share of "mp/". */
		char *copy;
		char **levels;
		const char *sharename = nullptr;
		int rc = sub__topic_tokenise(topic, &copy, &levels, &sharename);
		if(rc) return rc;
		corvelane_free(copy);
		corvelane_free(levels);
		// The check above guarantees a second slash, so strchr finds one. In "$share/g/t/#" it is
		// at index 8, which makes the prefix "$share/g/" 9 bytes long.
		share_len = (size_t)(strchr(topic + 7, '/') - topic) + 1;
	}
	size_t mount_len = strlen(mount_point);
	size_t len = strlen(topic) + mount_len + 1;
	char *mounted = static_cast<char *>(corvelane_malloc(len));
	if(!mounted) return CORV_ERR_NOMEM;
	memcpy(mounted, topic, share_len);
	memcpy(mounted + share_len, mount_point, mount_len);
	// The last part includes the terminating NUL. For "$share/g/t/#" under "mp/" the three copies
	// are 9, 3 and 4 bytes and fill the 16 allocated.
	memcpy(mounted + share_len + mount_len, topic + share_len, strlen(topic) - share_len + 1);
	// `topic` still points into the old filter, so it can be freed only after the last copy.
	corvelane_free(*filter);
	*filter = mounted;
	return CORV_ERR_SUCCESS;
}

struct subhier *sub__hier_find(struct subhier *table, const char *level, size_t len)
{
	return hier_find(table, level, len);
}

int sub__init(void)
{
	/* Seeded only once: the trees may already hold levels hashed with it. */
	while(level_hash_seed == 0) {
		// Zero stands for "not seeded yet", so a random value that happens to be zero is drawn
		// again.
		if(corvelane_getrandom(&level_hash_seed, sizeof(level_hash_seed))) {
			return CORV_ERR_UNKNOWN;
		}
	}
	// Must follow the seeding and come before the first search, or the wildcard lookups would miss
	// their nodes.
	hashv_plus = level_hash("+", 1);
	hashv_hash = level_hash("#", 1);
	// Looking before adding lets sub__init run again without putting a second root of the same
	// name in the table.
	if(!hier_find(db.shared_subs, "", 0) && !hier_add(nullptr, &db.shared_subs, "", 0)) {
		return CORV_ERR_NOMEM;
	}
	if(!hier_find(db.normal_subs, "", 0) && !hier_add(nullptr, &db.normal_subs, "", 0)) {
		return CORV_ERR_NOMEM;
	}
	if(!hier_find(db.normal_subs, "$SYS", 4) && !hier_add(nullptr, &db.normal_subs, "$SYS", 4)) {
		return CORV_ERR_NOMEM;
	}
	return CORV_ERR_SUCCESS;
}

int sub__add(struct corvelane *context, const struct corvelane_subscription *sub)
{
	if(!sub || !sub->topic_filter) {
		return CORV_ERR_INVAL;
	}
	char *local_sub;
	char **levels;
	const char *sharename = nullptr;
	int rc = sub__topic_tokenise(sub->topic_filter, &local_sub, &levels, &sharename);
	if(rc) {
		return rc;
	}
	for(int i = 0; levels[i]; i++) {
		// topic_len has 16 bits: a level of 65536 bytes would be stored with length 0 and not be
		// found again. The test runs before any node is created.
		if(strlen(levels[i]) > UINT16_MAX) {
			corvelane_free(local_sub);
			corvelane_free(levels);
			return CORV_ERR_INVAL;
		}
	}

	struct subhier **tree = tree_for(sharename != nullptr);
	struct subhier *node = hier_find(*tree, levels[0], strlen(levels[0]));
	if(!node) {
		node = hier_add(nullptr, tree, levels[0], strlen(levels[0]));
	}
	// Starts at levels[0] again, below the root of the same name. sub__remove and sub__search walk
	// the same doubled first level, so the three have to agree.
	for(int i = 0; node && levels[i]; i++) {
		size_t len = strlen(levels[i]);
		struct subhier *child = hier_find(node->children, levels[i], len);
		node = child ? child : hier_add(node, &node->children, levels[i], len);
	}
	if(!node) {
		corvelane_free(local_sub);
		corvelane_free(levels);
		return CORV_ERR_NOMEM;
	}

	if(!context || !context->id) {
		corvelane_free(local_sub);
		corvelane_free(levels);
		return CORV_ERR_SUCCESS;
	}

	struct shared *group = nullptr;
	struct leaf **list = &node->subs;
	if(sharename) {
		// Group tables use uthash's default hash for both lookup and insert, unlike the tree
		// tables, which go through level_hash.
		HASH_FIND(hh, node->shared, sharename, strlen(sharename), group);
		if(!group) {
			size_t nlen = strlen(sharename);
			group = static_cast<struct shared *>(corvelane_calloc(1, sizeof(struct shared) + nlen + 1));
			if(!group) {
				corvelane_free(local_sub);
				corvelane_free(levels);
				return CORV_ERR_NOMEM;
			}
			memcpy(group->name, sharename, nlen + 1);
			HASH_ADD_KEYPTR(hh, node->shared, group->name, nlen, group);
		}
		list = &group->subs;
	}
	// `sharename` points into local_sub, so the copy is released only after the group has been
	// looked up or has taken its own copy of the name.
	corvelane_free(local_sub);
	corvelane_free(levels);

	struct leaf *leaf;
	DL_FOREACH(*list, leaf)
	{
		// The same client id in the same list means an update: identifier and options change in
		// place, and the leaf keeps its position, its slot and its share of the counters.
		if(leaf->context && leaf->context->id && !strcmp(leaf->context->id, context->id)) {
			leaf->identifier = sub->identifier;
			leaf->options = sub->options;
			if(context->protocol == PROTOCOL_VERSION_v31 || context->protocol == PROTOCOL_VERSION_v5) {
				return CORV_ERR_SUB_EXISTS;
			}
			return CORV_ERR_SUCCESS;
		}
	}

	size_t flen = strlen(sub->topic_filter);
	leaf = static_cast<struct leaf *>(corvelane_calloc(1, sizeof(struct leaf) + flen + 1));
	if(!leaf) {
		// The group may have been created a moment ago for this very leaf; one that has other
		// members stays.
		shared_group_remove_if_empty(node, group);
		return CORV_ERR_NOMEM;
	}
	leaf->context = context;
	leaf->hier = node;
	leaf->shared = group;
	leaf->identifier = sub->identifier;
	leaf->options = sub->options;
	memcpy(leaf->topic_filter, sub->topic_filter, flen + 1);
	DL_APPEND(*list, leaf);
	count_leaf(leaf, +1);

	// sub__clean_session finds leaves through context->subs. A leaf without a slot there would
	// outlive its client, so the subscription is undone.
	if(slot_store(context, leaf)) {
		leaf_unlink(leaf);
		corvelane_free(leaf);
		return CORV_ERR_NOMEM;
	}
	return CORV_ERR_SUCCESS;
}

// *reason is written only when a subscription was removed, so the caller has to preset it with the
// code for "nothing found". An unknown filter still returns success.
int sub__remove(struct corvelane *context, const char *topic_filter, uint8_t *reason)
{
	char *local_sub;
	char **levels;
	const char *sharename = nullptr;
	int rc = sub__topic_tokenise(topic_filter, &local_sub, &levels, &sharename);
	if(rc) {
		return rc;
	}
	struct subhier *node = hier_find(*tree_for(sharename != nullptr), levels[0], strlen(levels[0]));
	for(int i = 0; node && levels[i]; i++) {
		node = hier_find(node->children, levels[i], strlen(levels[i]));
	}
	if(node) {
		struct leaf *list = node->subs;
		struct shared *group = nullptr;
		if(sharename) {
			HASH_FIND(hh, node->shared, sharename, strlen(sharename), group);
			list = group ? group->subs : nullptr;
		}
		struct leaf *leaf;
		DL_FOREACH(list, leaf)
		{
			if(leaf->context == context) {
				break;
			}
		}
		if(leaf) {
			// The slot is cleared before the leaf is freed, so that sub__clean_session does not
			// meet a stale pointer and slot_store can reuse the place.
			for(int i = 0; i < context->subs_capacity; i++) {
				if(context->subs[i] == leaf) {
					context->subs[i] = nullptr;
					context->sub_count--;
				}
			}
			leaf_unlink(leaf);
			corvelane_free(leaf);
			*reason = 0;
		}
		hier_prune(node);
	}
	corvelane_free(local_sub);
	corvelane_free(levels);
	return CORV_ERR_SUCCESS;
}

int sub__clean_session(struct corvelane *context)
{
	for(int i = 0; i < context->subs_capacity; i++) {
		struct leaf *leaf = context->subs[i];
		if(!leaf || !leaf->hier) {
			continue;
		}
		// Comes first because the filter text lives inside the leaf that is freed below.
		plugin_persist__handle_subscription_delete(context, leaf->topic_filter);
		// Kept in a local because the leaf is gone by the time the node is pruned. Nodes of the
		// client's remaining leaves are not empty, so pruning cannot take them away.
		struct subhier *node = leaf->hier;
		leaf_unlink(leaf);
		corvelane_free(leaf);
		context->subs[i] = nullptr;
		hier_prune(node);
	}
	corvelane_free(context->subs);
	context->subs = nullptr;
	context->subs_capacity = 0;
	context->sub_count = 0;
	return CORV_ERR_SUCCESS;
}

int sub__messages_queue(const char *source_id, uint8_t qos, struct base_msg **msg)
{
	if(!msg || !*msg || !(*msg)->topic) {
		return CORV_ERR_INVAL;
	}
	struct base_msg *m = *msg;
	// The level pointers belong to this object and hold until the function returns. Topics under
	// 256 bytes that need at most 36 slots stay in its inline buffers.
	topic_tokens tokens;
	if(tokens.tokenise(m->topic)) {
		return CORV_ERR_NOMEM;
	}
	char *const *levels = tokens.levels();
	size_t first_len = strlen(levels[0]);

	/* The fan-out's own reference keeps the message alive while subscribers take theirs. */
	db__msg_store_ref_inc(m);

	int rc = CORV_ERR_NO_SUBSCRIBERS;
	// The first level selects the root: "" for ordinary topics, the '$' level itself otherwise.
	// The filter "#" lives under "", so it does not receive $SYS topics.
	struct subhier *root = hier_find(db.normal_subs, levels[0], first_len);
	if(root && sub__search(root, levels, source_id, qos, m) == CORV_ERR_SUCCESS) {
		rc = CORV_ERR_SUCCESS;
	}
	root = hier_find(db.shared_subs, levels[0], first_len);
	if(root && sub__search(root, levels, source_id, qos, m) == CORV_ERR_SUCCESS) {
		rc = CORV_ERR_SUCCESS;
	}
	// Runs whether or not anybody was subscribed, since a retained message is kept for later
	// subscribers. A storing error replaces the result of the fan-out.
	if(m->retain) {
		int rc2 = retain__store(m->topic, m, tokens.levels(), true);
		if(rc2) {
			rc = rc2;
		}
	}
	// May free the message and clear *msg, so `m` must not be used after this.
	db__msg_store_ref_dec(msg);
	return rc;
}

void sub__tree_fprint(FILE *out, struct subhier *hier, int level)
{
	struct subhier *node, *tmp;
	HASH_ITER(hh, hier, node, tmp)
	{
		// A negative level is walked but not printed: starting at -1 hides the roots and shows
		// their children at level 0. The indent is 4 columns at level 0, 6 at level 1.
		if(level >= 0) {
			fprintf(out, "%*s%s", 2 * level + 4, "", node->topic);
			struct leaf *leaf;
			DL_FOREACH(node->subs, leaf)
			{
				fprintf(out, " (%s, %d)", leaf->context && leaf->context->id ? leaf->context->id : "",
						leaf->options & sub_opt_qos_mask);
			}
			fprintf(out, "\n");
		}
		sub__tree_fprint(out, node->children, level + 1);
	}
}

void sub__tree_print(struct subhier *hier, int level)
{
	sub__tree_fprint(stdout, hier, level);
}

// Frees leaves, groups, children and then the node itself, down the whole table. It leaves the
// clients' slot arrays and the subscription counters alone, so slots that pointed into this tree
// must not be followed afterwards.
void subhier_clean(struct subhier **subhier)
{
	struct subhier *node, *tmp;
	HASH_ITER(hh, *subhier, node, tmp)
	{
		struct leaf *leaf, *ltmp;
		DL_FOREACH_SAFE(node->subs, leaf, ltmp)
		{
			DL_DELETE(node->subs, leaf);
			corvelane_free(leaf);
		}
		struct shared *group, *gtmp;
		HASH_ITER(hh, node->shared, group, gtmp)
		{
			DL_FOREACH_SAFE(group->subs, leaf, ltmp)
			{
				DL_DELETE(group->subs, leaf);
				corvelane_free(leaf);
			}
			HASH_DELETE(hh, node->shared, group);
			corvelane_free(group);
		}
		subhier_clean(&node->children);
		HASH_DELETE(hh, *subhier, node);
		corvelane_free(node);
	}
}
