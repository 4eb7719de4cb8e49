/* Retained messages: set, replace, clear with pruning, wildcard delivery, expiry and the sweep. */
#include "msgflow_fixture.h"

#include <algorithm>

namespace {

using RetainTest = MsgflowTest;

// Walks the retained tree from db.retains one level at a time: each level name is looked up in the
// hash of the node found before it, and that node's children become the next table. The first
// missing level ends the walk with nullptr, so callers can use the result to prove that a branch
// was pruned. The node returned still belongs to the tree.
retain_node *retain_node_at(std::initializer_list<const char *> path)
{
	retain_node *node = nullptr;
	retain_node *table = db.retains;
	for(const char *level : path) {
		HASH_FIND(hh, table, level, strlen(level), node);
		if(!node) {
			return nullptr;
		}
		table = node->children;
	}
	return node;
}

// Sorted because these tests care about which messages were queued, not about the order in which
// the tree walk met them.
std::vector<std::string> sorted_topics(const corvelane *c)
{
	auto topics = MsgflowTest::out_topics(c);
	std::sort(topics.begin(), topics.end());
	return topics;
}

// Runs only the retained-message step of a subscribe; no subscription is added. The low two bits
// of the options byte are the requested QoS, so the default asks for QoS 1.
int queue_retained(corvelane *c, const char *filter, uint8_t options = 1)
{
	corvelane_subscription sub{};
	sub.topic_filter = const_cast<char *>(filter);
	sub.options = options;
	return retain__queue(c, &sub);
}

TEST_F(RetainTest, SetReplaceClearAndPrune)
{
	// The publish reports that nobody is subscribed, yet the message must be stored all the same.
	EXPECT_EQ(publish("a/b", "one", 1, true), CORV_ERR_NO_SUBSCRIBERS);
	EXPECT_EQ(db.retained_count, 1);
	EXPECT_EQ(db.msg_store_count, 1); /* kept alive by the retained tree alone */
	retain_node *node = retain_node_at({"", "", "a", "b"});
	ASSERT_NE(node, nullptr);
	ASSERT_NE(node->retained, nullptr);
	EXPECT_STREQ(static_cast<char *>(node->retained->payload), "one");

	EXPECT_EQ(publish("a/b", "two", 1, true), CORV_ERR_NO_SUBSCRIBERS);
	EXPECT_EQ(db.retained_count, 1);
	EXPECT_EQ(db.msg_store_count, 1); /* the old message went with its last reference */
	// The node pointer from before the second publish is used again on purpose: replacing swaps
	// the message inside the node and leaves the node in place.
	EXPECT_STREQ(static_cast<char *>(node->retained->payload), "two");

	/* Storing the message that is already retained changes nothing. */
	base_msg *same = node->retained;
	char *copy;
	char **levels;
	ASSERT_EQ(sub__topic_tokenise("a/b", &copy, &levels, nullptr), 0);
	// The tree holds the only reference here. Dropping the old reference before noticing that old
	// and new are the same message would bring the count from 1 to 0 and release it, so the count
	// must still be 1 afterwards.
	EXPECT_EQ(retain__store("a/b", same, levels, false), 0);
	EXPECT_EQ(same->ref_count, 1);
	corvelane_free(copy);
	corvelane_free(levels);

	EXPECT_EQ(publish("a/b", "", 1, true), CORV_ERR_NO_SUBSCRIBERS);
	EXPECT_EQ(db.retained_count, 0);
	EXPECT_EQ(db.msg_store_count, 0);
	EXPECT_EQ(retain_node_at({"", ""}), nullptr); /* pruned back to the root */
	EXPECT_NE(retain_node_at({""}), nullptr);

	/* Clearing a topic that holds nothing leaves no nodes behind. */
	EXPECT_EQ(publish("x/y/z", "", 1, true), CORV_ERR_NO_SUBSCRIBERS);
	EXPECT_EQ(retain_node_at({"", ""}), nullptr);
}

TEST_F(RetainTest, PersistenceChangesSkipSys)
{
	// Starting from zero makes the expected values absolute. Only the $SYS topic leaves the
	// counter alone; $other raises it to 1, so a leading $ by itself is not the exemption.
	db.persistence_changes = 0;
	publish("$SYS/broker/x", "v", 0, true);
	EXPECT_EQ(db.persistence_changes, 0);
	publish("$other/x", "v", 0, true);
	EXPECT_EQ(db.persistence_changes, 1);
	publish("plain", "v", 0, true);
	EXPECT_EQ(db.persistence_changes, 2);
}

TEST_F(RetainTest, WildcardDelivery)
{
	for(const char *t : {"a", "a/b", "a/b/c", "a/c", "b", "$SYS/x", "$other/y"}) {
		publish(t, "v", 1, true);
	}
	// A trailing # also matches its parent level, so a/# yields "a" and +/b/# yields "a/b". A
	// wildcard in the first level skips topics that start with $, and a shared subscription gets
	// no retained messages.
	struct {
		const char *filter;
		std::vector<std::string> want;
	} cases[] = {
		{"a/#", {"a", "a/b", "a/b/c", "a/c"}},
		{"a/+", {"a/b", "a/c"}},
		{"+", {"a", "b"}},
		{"#", {"a", "a/b", "a/b/c", "a/c", "b"}},
		{"a/b", {"a/b"}},
		{"+/b/#", {"a/b", "a/b/c"}},
		{"$SYS/#", {"$SYS/x"}},
		{"$share/g/a", {}},
		{"nothing/+", {}},
	};
	int n = 0;
	for(const auto &tc : cases) {
		SCOPED_TRACE(tc.filter);
		// A new client for each filter keeps the messages queued by earlier rows out of the
		// comparison.
		std::string id = "sub" + std::to_string(n++);
		corvelane *c = client(id.c_str());
		EXPECT_EQ(queue_retained(c, tc.filter), 0);
		auto want = tc.want;
		std::sort(want.begin(), want.end());
		EXPECT_EQ(sorted_topics(c), want);
		client_msg *m;
		DL_FOREACH(c->msgs_out.queued, m)
		{
			EXPECT_TRUE(m->retain);
		}
	}
}

TEST_F(RetainTest, QosOfRetainedDelivery)
{
	publish("q", "v", 1, true);
	corvelane *c2 = client("c2");
	// Delivery uses the lower of the two QoS values: stored at 1 and requested at 2 gives 1. With
	// qos_upgrade the requested 2 is used instead.
	EXPECT_EQ(queue_retained(c2, "q", 2), 0);
	ASSERT_EQ(queued(c2), 1);
	EXPECT_EQ(c2->msgs_out.queued->qos, 1);
	EXPECT_NE(c2->msgs_out.queued->mid, 0);
	config.qos_upgrade = true;
	corvelane *c3 = client("c3");
	EXPECT_EQ(queue_retained(c3, "q", 2), 0);
	EXPECT_EQ(c3->msgs_out.queued->qos, 2);
}

TEST_F(RetainTest, ExpiryOnDeliveryAndSweep)
{
	publish("e/1", "v", 1, true, "p", 10);
	publish("e/2", "v", 1, true, "p", 100);
	publish("e/3", "v", 1, true);
	EXPECT_EQ(db.retained_count, 3);

	// At 50 seconds e/1 (10 s) has expired and e/2 (100 s) has not. Queueing for the subscriber
	// skips e/1 and also removes it from the tree, so the count drops to 2 without a sweep.
	db.now_real_s += 50;
	corvelane *c = client("c");
	EXPECT_EQ(queue_retained(c, "e/#"), 0);
	EXPECT_EQ(sorted_topics(c), (std::vector<std::string>{"e/2", "e/3"}));
	EXPECT_EQ(db.retained_count, 2);

	config.retained_sweep_period = 10;
	db.now_real_s += 100;
	retain__expiry_check();
	EXPECT_EQ(db.retained_count, 1);

	/* Within the same period nothing is swept again. */
	publish("e/4", "v", 1, true, "p", 1);
	// e/4 has outlived its one second, but only 5 of the 10 seconds between sweeps have passed, so
	// it stays. Moving db.now_s alone by 10 more makes the sweep due: the period runs on now_s,
	// the expiry on now_real_s.
	db.now_real_s += 5;
	db.now_s += 5;
	retain__expiry_check();
	EXPECT_EQ(db.retained_count, 2);
	db.now_s += 10;
	retain__expiry_check();
	EXPECT_EQ(db.retained_count, 1);
}

int deny_reads(int, void *data, void *)
{
	auto *ed = static_cast<corvelane_event_acl_check *>(data);
	return ed->access == CORV_ACL_READ ? CORV_ERR_ACL_DENIED : 0;
}

int deny_writer_w(int, void *data, void *)
{
	auto *ed = static_cast<corvelane_event_acl_check *>(data);
	return ed->access == CORV_ACL_WRITE && ed->client->id && !strcmp(ed->client->id, "w") ? CORV_ERR_ACL_DENIED : 0;
}

TEST_F(RetainTest, AccessChecksOnDelivery)
{
	publish("r", "v", 1, true);
	{
		AclHook hook(deny_reads);
		corvelane *c = client("c");
		// A denied read leaves the message out but does not fail the call, so the result is still
		// 0.
		EXPECT_EQ(queue_retained(c, "r"), 0);
		EXPECT_EQ(queued(c), 0);
	}
	/* Publisher re-check: the stored source id is checked for write access again. */
	base_msg *m = make_msg("w/t", "v", 1, true);
	corvelane_free(m->source_id);
	m->source_id = corvelane_strdup("w");
	sub__messages_queue("w", 1, &m);
	config.retained_publisher_recheck = true;
	AclHook hook(deny_writer_w);
	corvelane *c = client("c2");
	// The filter covers both "r" and "w/t", so only the write check on the stored source id can
	// keep "w/t" out.
	EXPECT_EQ(queue_retained(c, "#"), 0);
	EXPECT_EQ(sorted_topics(c), (std::vector<std::string>{"r"}));
}

TEST_F(RetainTest, PluginApiSetAndDelete)
{
	base_msg *m = make_msg("api/t", "v", 0, true);
	db__msg_store_ref_inc(m); /* hold it like a restore would */
	EXPECT_EQ(corvelane_persist_retain_msg_set("api/t", m->store_id), 0);
	EXPECT_EQ(db.retained_count, 1);
	EXPECT_EQ(corvelane_persist_retain_msg_set("api/t", m->store_id + 12345), CORV_ERR_UNKNOWN);
	EXPECT_EQ(corvelane_persist_retain_msg_set(nullptr, m->store_id), CORV_ERR_INVAL);
	// Drops the test's own reference. The tree's reference is then the last one, which is why the
	// delete below also empties the message store.
	db__msg_store_ref_dec(&m);
	EXPECT_EQ(corvelane_persist_retain_msg_delete("api/t"), 0);
	EXPECT_EQ(db.retained_count, 0);
	EXPECT_EQ(db.msg_store_count, 0);
}

} // namespace
