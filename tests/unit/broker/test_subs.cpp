/* Subscription trees: tokenising, tree shape, matching, options, shared-group rotation. */
#include "msgflow_fixture.h"

#include <algorithm>

namespace {

// When rc is not 0, levels and share are ignored. A null share skips the check of the share name.
struct TokenCase {
	const char *topic;
	bool want_share;
	int rc;
	std::vector<std::string> levels;
	const char *share;
};

TEST(SubTokenise, Table)
{
	// A topic that does not begin with "$" gets an extra empty level in front, so "/a" has two
	// empty levels before "a", while "$SYS/x" gets none. With a share name removed, the extra
	// level is there even for a "$SYS" filter.
	const TokenCase cases[] = {
		{"a/b", false, 0, {"", "a", "b"}, nullptr},
		{"/a", false, 0, {"", "", "a"}, nullptr},
		{"$SYS/x", false, 0, {"$SYS", "x"}, nullptr},
		{"a//b/", false, 0, {"", "a", "", "b", ""}, nullptr},
		{"$share/g/a/b", true, 0, {"", "a", "b"}, "g"},
		{"$share/g/$SYS/#", true, 0, {"", "$SYS", "#"}, "g"},
		{"$share/g//", true, 0, {"", "", ""}, "g"},
		{"$share/g", true, CORV_ERR_PROTOCOL, {}, nullptr},
		{"$share/g/", true, CORV_ERR_PROTOCOL, {}, nullptr},
		{"$share/g+/a", true, CORV_ERR_PROTOCOL, {}, nullptr},
		{"$share/#/a", true, CORV_ERR_PROTOCOL, {}, nullptr},
		{"$share//a", true, CORV_ERR_PROTOCOL, {}, nullptr}, /* empty share name */
		{"$share/g+/a", false, 0, {"", "a"}, nullptr}, /* no share name wanted: not checked */
		{"", false, CORV_ERR_INVAL, {}, nullptr},
	};
	for(const auto &c : cases) {
		SCOPED_TRACE(c.topic);
		char *copy;
		char **levels;
		const char *share = nullptr;
		// Passing null instead of &share tells the tokeniser that no share name is wanted.
		int rc = sub__topic_tokenise(c.topic, &copy, &levels, c.want_share ? &share : nullptr);
		ASSERT_EQ(rc, c.rc);
		if(rc) {
			// Both pointers were uninitialised before the call, so a failing call must set them to
			// null itself, and there is nothing to free.
			EXPECT_EQ(copy, nullptr);
			EXPECT_EQ(levels, nullptr);
			continue;
		}
		std::vector<std::string> got;
		for(int i = 0; levels[i]; i++) {
			got.emplace_back(levels[i]);
		}
		EXPECT_EQ(got, c.levels);
		if(c.share) {
			ASSERT_NE(share, nullptr);
			EXPECT_STREQ(share, c.share);
		}
		// The two results are separate allocations owned by the caller. got holds its own copies
		// of the strings, so freeing here is fine.
		corvelane_free(copy);
		corvelane_free(levels);
	}
}

using SubsTest = MsgflowTest;

/* Levels that differ in one byte anywhere (each length class reads its bytes differently) must
 * spread over the buckets: a hash that skips bytes puts them on one chain and routing slows down
 * with every subscription. */
TEST_F(SubsTest, LevelsSpreadOverTheBuckets)
{
	corvelane *c = client("c1");
	std::vector<std::string> levels;
	// For each length, every position runs through the 26 letters while the rest stays 'm'. The
	// lengths add up to 90, which makes 2340 strings.
	for(size_t len : {1, 2, 3, 4, 5, 7, 8, 9, 12, 16, 23}) {
		for(size_t pos = 0; pos < len; pos++) {
			for(char v = 'a'; v <= 'z'; v++) {
				std::string level(len, 'm');
				level[pos] = v;
				levels.push_back(level);
			}
		}
	}
	std::sort(levels.begin(), levels.end());
	// The all-'m' string turns up once per position, so a length of len leaves 25 * len + 1
	// different levels, 2261 in total. Without this step the count check below would not hold.
	levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
	for(const auto &level : levels) {
		ASSERT_EQ(subscribe(c, ("t/" + level).c_str(), 0), 0) << level;
	}

	subhier *root = sub__hier_find(db.normal_subs, "", 0);
	ASSERT_NE(root, nullptr);
	// A normal topic hangs below two empty levels: the root entry and the extra empty level from
	// the tokeniser.
	subhier *t = sub__hier_find(root->children, "", 0);
	ASSERT_NE(t, nullptr);
	t = sub__hier_find(t->children, "t", 1);
	ASSERT_NE(t, nullptr);
	ASSERT_EQ(HASH_COUNT(t->children), levels.size());
	for(const auto &level : levels) {
		EXPECT_NE(sub__hier_find(t->children, level.data(), level.size()), nullptr) << level;
	}
	// In uthash the table belongs to the whole hash and is reached through the head item; a
	// bucket's count is the length of its chain.
	const UT_hash_table *table = t->children->hh.tbl;
	unsigned longest = 0;
	for(unsigned b = 0; b < table->num_buckets; b++) {
		longest = std::max(longest, table->buckets[b].count);
	}
	EXPECT_LE(longest, 16u) << levels.size() << " levels in " << table->num_buckets << " buckets";
	// uthash sets noexpand when repeated doubling of the buckets does not shorten the chains
	// enough. A zero means that the table can still grow.
	EXPECT_EQ(table->noexpand, 0u);
}

TEST_F(SubsTest, TreeShapeAndPruning)
{
	corvelane *c = client("c1");
	ASSERT_EQ(subscribe(c, "a/b/c/d/e", 1), 0);

	subhier *root = sub__hier_find(db.normal_subs, "", 0);
	ASSERT_NE(root, nullptr);
	subhier *node = root;
	// Walks one level per step and expects exactly one child each time, so a stray sibling node
	// fails the test. Subscribers may hang on the last node "e" alone.
	for(const char *level : {"", "a", "b", "c", "d", "e"}) {
		ASSERT_EQ(HASH_COUNT(node->children), 1u) << level;
		subhier *child = sub__hier_find(node->children, level, strlen(level));
		ASSERT_NE(child, nullptr) << level;
		if(strcmp(level, "e")) {
			EXPECT_EQ(child->subs, nullptr) << level;
		}
		node = child;
	}
	ASSERT_NE(node->subs, nullptr);
	EXPECT_EQ(node->children, nullptr);
	EXPECT_EQ(c->sub_count, 1);
	EXPECT_EQ(db.subscription_count, 1);

	// Preset to 0x11 so that a successful removal has to overwrite it with 0.
	uint8_t reason = 0x11;
	EXPECT_EQ(sub__remove(c, "a/b/c/d/e", &reason), 0);
	EXPECT_EQ(reason, 0);
	EXPECT_EQ(c->sub_count, 0);
	EXPECT_EQ(db.subscription_count, 0);
	/* Everything below the root went, including the duplicated empty level; roots stay. */
	EXPECT_EQ(root->children, nullptr);
	EXPECT_EQ(HASH_COUNT(db.normal_subs), 2u);

	reason = 0x11;
	EXPECT_EQ(sub__remove(c, "a/b/c/d/e", &reason), 0);
	// Removing a subscription that no longer exists still returns 0; the reason is what tells the
	// two outcomes apart.
	EXPECT_EQ(reason, 0x11);
}

TEST_F(SubsTest, ResubscribeUpdatesInPlaceByProtocol)
{
	// CORV_ERR_SUB_EXISTS is not a refusal here: in all three rows the options and the identifier
	// are replaced, and the protocol decides just the return code.
	struct {
		int protocol;
		int second_rc;
	} cases[] = {{PROTOCOL_VERSION_v5, CORV_ERR_SUB_EXISTS},
				 {PROTOCOL_VERSION_v31, CORV_ERR_SUB_EXISTS},
				 {PROTOCOL_VERSION_v311, 0}};
	int n = 0;
	for(const auto &tc : cases) {
		std::string id = std::string(1, 'c').append(std::to_string(n++));
		corvelane *c = client(id.c_str(), tc.protocol);
		ASSERT_EQ(subscribe(c, "x/y", 0, 7), 0);
		EXPECT_EQ(subscribe(c, "x/y", 2 | MQTT_SUB_OPT_NO_LOCAL, 9), tc.second_rc);
		EXPECT_EQ(c->sub_count, 1);
		leaf *l = c->subs[0];
		EXPECT_EQ(l->options, 2 | MQTT_SUB_OPT_NO_LOCAL);
		EXPECT_EQ(l->identifier, 9u);
		EXPECT_EQ(l->next, nullptr); /* no second leaf */
	}
}

TEST_F(SubsTest, MatchingTable)
{
	/* One offline subscriber per filter; QoS 1 entries are queued for offline clients. */
	const char *filters[] = {"#", "+", "a", "a/#", "a/+", "+/b", "a/b", "+/+", "$SYS/#", "+/broker/x",
							 "$SYS/broker/+", "/a", "+/a"};
	// "a/#" also matches its parent "a", and "/a" counts as two levels, the first one empty, so
	// "+/+" takes it. Filters starting with a wildcard do not match a topic starting with "$",
	// which keeps "#" and "+/broker/x" out of the "$SYS/broker/x" row.
	struct {
		const char *topic;
		std::vector<std::string> matches;
	} cases[] = {
		{"a", {"#", "+", "a", "a/#"}},
		{"a/b", {"#", "a/#", "a/+", "+/b", "a/b", "+/+"}},
		{"a/b/c", {"#", "a/#"}},
		{"$SYS/broker/x", {"$SYS/#", "$SYS/broker/+"}},
		{"/a", {"#", "+/+", "/a", "+/a"}},
		{"b", {"#", "+"}},
	};
	std::vector<corvelane *> subs;
	for(const char *f : filters) {
		// The filter doubles as the client id, and subs keeps the order of filters, so index i
		// means the same subscriber in both.
		corvelane *c = client(f);
		ASSERT_EQ(subscribe(c, f, 1), 0) << f;
		subs.push_back(c);
	}
	for(const auto &tc : cases) {
		SCOPED_TRACE(tc.topic);
		// The queues are not emptied between cases, so a match shows as growth over the count
		// taken here.
		int before[sizeof(filters) / sizeof(filters[0])];
		for(size_t i = 0; i < subs.size(); i++) {
			before[i] = queued(subs[i]);
		}
		EXPECT_EQ(publish(tc.topic, "x"), 0);
		std::vector<std::string> got;
		for(size_t i = 0; i < subs.size(); i++) {
			if(queued(subs[i]) > before[i]) {
				got.emplace_back(filters[i]);
			}
		}
		std::sort(got.begin(), got.end());
		auto want = tc.matches;
		std::sort(want.begin(), want.end());
		EXPECT_EQ(got, want);
	}
	/* A message nobody takes is freed by the fan-out. */
	int stored = db.msg_store_count;
	// A "#" subscriber exists, but it does not take topics starting with "$", so this message has
	// no receiver.
	EXPECT_EQ(publish("$nobody/here", "x"), CORV_ERR_NO_SUBSCRIBERS);
	EXPECT_EQ(db.msg_store_count, stored);
}

TEST_F(SubsTest, OneStoredMessageForManySubscribers)
{
	std::vector<corvelane *> subs;
	for(int i = 0; i < 50; i++) {
		std::string id = std::string(1, 's').append(std::to_string(i));
		subs.push_back(client(id.c_str()));
		ASSERT_EQ(subscribe(subs.back(), "fan/#", 1), 0);
	}
	EXPECT_EQ(publish("fan/out", "payload"), 0);
	EXPECT_EQ(db.msg_store_count, 1);
	// Seven bytes is the length of "payload" counted once, not fifty times.
	EXPECT_EQ(db.msg_store_bytes, 7u);
	const base_msg *first = subs[0]->msgs_out.queued->base_msg;
	for(corvelane *c : subs) {
		ASSERT_EQ(queued(c), 1);
		EXPECT_EQ(c->msgs_out.queued->base_msg, first);
	}
	// One reference per queue entry; after the fan-out the publishing side holds none.
	EXPECT_EQ(first->ref_count, 50);
}

TEST_F(SubsTest, NoLocalQosAndRetainAsPublished)
{
	corvelane *self = client("self");
	corvelane *q1 = client("q1");
	corvelane *rap = client("rap");
	// No-local works on the client id: the first publish below names "self" as its source, so this
	// subscriber is passed over.
	ASSERT_EQ(subscribe(self, "t", 1 | MQTT_SUB_OPT_NO_LOCAL), 0);
	ASSERT_EQ(subscribe(q1, "t", 1), 0);
	ASSERT_EQ(subscribe(rap, "t", 2 | MQTT_SUB_OPT_RETAIN_AS_PUBLISHED), 0);

	EXPECT_EQ(publish("t", "m2", 2, true, "self"), 0);
	EXPECT_EQ(queued(self), 0);
	ASSERT_EQ(queued(q1), 1);
	EXPECT_EQ(q1->msgs_out.queued->qos, 1); /* QoS 2 message, QoS 1 subscription */
	// The message was published with retain set, but without retain-as-published the flag is
	// cleared on delivery.
	EXPECT_FALSE(q1->msgs_out.queued->retain);
	ASSERT_EQ(queued(rap), 1);
	EXPECT_EQ(rap->msgs_out.queued->qos, 2);
	EXPECT_TRUE(rap->msgs_out.queued->retain);

	// Needed for the QoS 0 messages below to reach the queues of these offline clients.
	config.qos0_queueing = true;
	EXPECT_EQ(publish("t", "m0", 0, false, "other"), 0);
	// In a utlist doubly linked list the head's prev points to the tail, so this is the newest
	// entry.
	EXPECT_EQ(q1->msgs_out.queued->prev->qos, 0); /* lowered to the message's QoS */

	config.qos_upgrade = true;
	EXPECT_EQ(publish("t", "m0b", 0, false, "other"), 0);
	// With the upgrade on, a QoS 0 message is raised to the subscription's QoS 1.
	EXPECT_EQ(q1->msgs_out.queued->prev->qos, 1);
}

TEST_F(SubsTest, SharedGroupRoundRobin)
{
	corvelane *m[3] = {client("m1"), client("m2"), client("m3")};
	for(corvelane *c : m) {
		ASSERT_EQ(subscribe(c, "$share/g/job/+", 1), 0);
	}
	corvelane *other = client("other");
	ASSERT_EQ(subscribe(other, "$share/h/job/+", 1), 0);
	EXPECT_EQ(db.shared_subscription_count, 4);

	// Four messages over three members: 0, 1 and 2 go to m1, m2 and m3 in the order they
	// subscribed, and 3 wraps round to m1.
	for(int i = 0; i < 4; i++) {
		std::string topic = "job/" + std::to_string(i);
		EXPECT_EQ(publish(topic.c_str(), "x"), 0);
	}
	EXPECT_EQ(out_topics(m[0]), (std::vector<std::string>{"job/0", "job/3"}));
	EXPECT_EQ(out_topics(m[1]), (std::vector<std::string>{"job/1"}));
	EXPECT_EQ(out_topics(m[2]), (std::vector<std::string>{"job/2"}));
	EXPECT_EQ(queued(other), 4); /* every group gets every message once */

	/* $-topics never reach shared subscriptions, even a $SYS filter. */
	ASSERT_EQ(subscribe(other, "$share/s/$SYS/#", 1), 0);
	EXPECT_EQ(publish("$SYS/broker/x", "x"), CORV_ERR_NO_SUBSCRIBERS);

	uint8_t reason = 0x11;
	// Takes the second of three members out of the group, which must lower that client's own count
	// as well.
	EXPECT_EQ(sub__remove(m[1], "$share/g/job/+", &reason), 0);
	EXPECT_EQ(reason, 0);
	EXPECT_EQ(m[1]->sub_count, 0);
}

// Acts on read checks alone, so subscribing and publishing pass. It picks clients by id: m2 gets a
// plain denial and m3 a different error, to cover both ways a delivery can be turned down.
int deny_m2_error_m3(int, void *data, void *)
{
	auto *ed = static_cast<corvelane_event_acl_check *>(data);
	if(ed->access != CORV_ACL_READ) {
		return 0;
	}
	if(!strcmp(ed->client->id, "m2")) {
		return CORV_ERR_ACL_DENIED;
	}
	if(!strcmp(ed->client->id, "m3")) {
		return CORV_ERR_UNKNOWN;
	}
	return 0;
}

TEST_F(SubsTest, AclDenialAndErrorsSkipOnlyThatSubscriber)
{
	AclHook hook(deny_m2_error_m3);
	corvelane *m[3] = {client("m1"), client("m2"), client("m3")};
	for(corvelane *c : m) {
		ASSERT_EQ(subscribe(c, "$share/g/t", 1), 0);
	}
	corvelane *plain2 = client("m2"); /* same id, normal subscription: denied as well */
	corvelane *plain3 = client("m3");
	corvelane *ok = client("ok");
	// The client whose check fails with an error subscribes ahead of ok, so ok would miss messages
	// if an error ended the loop.
	ASSERT_EQ(subscribe(plain3, "t", 1), 0);
	ASSERT_EQ(subscribe(ok, "t", 1), 0);
	ASSERT_EQ(subscribe(plain2, "t", 1), 0);

	/* The failing ACL of one subscriber neither stops the fan-out nor fails the publish. */
	for(int i = 0; i < 3; i++) {
		EXPECT_EQ(publish("t", "x", 1, true), 0);
	}
	// A member that is turned down uses up its turn: the message is not passed on to the next
	// member of the group.
	EXPECT_EQ(queued(m[0]), 1); /* message 1 only; 2 denied for m2, 3 failed for m3 */
	EXPECT_EQ(queued(m[1]), 0);
	EXPECT_EQ(queued(m[2]), 0);
	EXPECT_EQ(queued(plain2), 0);
	EXPECT_EQ(queued(plain3), 0);
	EXPECT_EQ(queued(ok), 3);
	// Three retained messages went to one topic, each replacing the one before, so one remains.
	EXPECT_EQ(db.retained_count, 1); /* the retained store still ran */
}

TEST_F(SubsTest, CleanSessionRemovesEverything)
{
	corvelane *c = client("c");
	// Covers three kinds of filter: normal, shared and one starting with "$". The shared one is
	// counted separately, hence the two counters checked below.
	ASSERT_EQ(subscribe(c, "a/b", 1), 0);
	ASSERT_EQ(subscribe(c, "$share/g/a/b", 1), 0);
	ASSERT_EQ(subscribe(c, "$other/x", 1), 0);
	EXPECT_EQ(c->sub_count, 3);
	EXPECT_EQ(sub__clean_session(c), 0);
	EXPECT_EQ(c->sub_count, 0);
	EXPECT_EQ(c->subs, nullptr);
	EXPECT_EQ(db.subscription_count, 0);
	EXPECT_EQ(db.shared_subscription_count, 0);
	EXPECT_EQ(publish("a/b", "x"), CORV_ERR_NO_SUBSCRIBERS);
}

} // namespace
