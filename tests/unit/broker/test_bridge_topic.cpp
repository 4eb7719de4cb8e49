/* Bridge topic rules (validation and incoming rewrite) and the bridge CONNACK's refusal paths. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "bridge.h"
#include "broker_internal.h"

namespace {

// Holds the bridge settings for one test. The destructor releases the topic rules, which also
// covers tests that leave early through a failed ASSERT. The name is a string literal, so it must
// never be freed.
struct BridgeRecord {
	struct bridge_settings settings {};
	BridgeRecord()
	{
		settings.name = (char *)"test";
		settings.announce_accepted = true;
		settings.max_topic_alias = 10;
	}
	~BridgeRecord() { bridge__cleanup_topics(&settings); }
};

// A typed null, so that table rows can show a missing topic or prefix as something different from
// an empty string.
const char *none = nullptr;

struct AddCase {
	const char *label;
	const char *topic;
	// Direction and QoS are plain ints so that rows can hold values outside the valid range, such
	// as 3; the test casts them at the call.
	int direction;
	int qos;
	const char *local_prefix;
	const char *remote_prefix;
	int rc;
	const char *local_topic; /* expected when rc == 0 */
	const char *remote_topic;
};

// Accepted rows expect each filter to be its own prefix followed by the topic, so "pattern" with
// "L/" and "R/" gives "L/pattern" and "R/pattern". Without a topic the two prefixes themselves are
// the filters, which is why both are then required. The joined text has to be a valid filter too:
// "a" and "#" are fine alone, but "a#" is not, since "#" must fill a whole level.
const AddCase add_cases[] = {
	{"plain pattern", "a/#", bridge_dir_out, 0, none, none, 0, "a/#", "a/#"},
	{"both prefixes", "pattern", bridge_dir_in, 1, "L/", "R/", 0, "L/pattern", "R/pattern"},
	{"local prefix only", "pattern", bridge_dir_both, 2, "L/", none, 0, "L/pattern", "pattern"},
	{"remote prefix only", "pattern", bridge_dir_in, 0, none, "R/", 0, "pattern", "R/pattern"},
	{"no topic, both prefixes", none, bridge_dir_in, 0, "local", "remote", 0, "local", "remote"},
	{"quoted empty topic, both prefixes", "\"\"", bridge_dir_in, 0, "local", "remote", 0, "local", "remote"},
	{"no topic, local prefix only", none, bridge_dir_in, 0, "local", none, 3, none, none},
	{"no topic, remote prefix only", none, bridge_dir_in, 0, none, "remote", 3, none, none},
	{"no topic, no prefix", none, bridge_dir_in, 0, none, none, 3, none, none},
	{"quoted empty topic, no prefix", "\"\"", bridge_dir_out, 0, none, none, 3, none, none},
	{"local prefix + '#' makes a#", "#", bridge_dir_out, 0, "a", none, 3, none, none},
	{"remote prefix + '#' makes a#", "#", bridge_dir_out, 0, none, "a", 3, none, none},
	{"wildcard in local prefix", "x", bridge_dir_out, 0, "a/+/", none, 3, none, none},
	{"wildcard in remote prefix", "x", bridge_dir_out, 0, none, "a/#", 3, none, none},
	{"direction out of range", "x", 3, 0, none, none, 3, none, none},
	{"qos out of range", "x", bridge_dir_out, 3, none, none, 3, none, none},
	{"empty prefix text is not a topic", "x/#", bridge_dir_out, 0, "", "r/", 3, none, none},
};

class AddTopic : public ::testing::TestWithParam<AddCase> {};

TEST_P(AddTopic, ValidatesAndBuildsFilters)
{
	const AddCase &c = GetParam();
	BridgeRecord b;
	int rc = bridge__add_topic(&b.settings, c.topic, (enum corv_bridge_direction)c.direction, (uint8_t)c.qos,
							   c.local_prefix, c.remote_prefix);
	ASSERT_EQ(rc, c.rc);
	// A refused rule must leave no trace: neither a list entry nor a raised count.
	if(rc != 0) {
		EXPECT_EQ(b.settings.topics, nullptr);
		EXPECT_EQ(b.settings.topic_count, 0);
		return;
	}
	ASSERT_NE(b.settings.topics, nullptr);
	EXPECT_EQ(b.settings.topic_count, 1);
	const struct bridge_topic_entry *e = b.settings.topics;
	EXPECT_STREQ(e->local_topic, c.local_topic);
	EXPECT_STREQ(e->remote_topic, c.remote_topic);
	// One prefix on either side is enough to turn remapping on.
	EXPECT_EQ(b.settings.topic_remapping, c.local_prefix != nullptr || c.remote_prefix != nullptr);
	EXPECT_EQ((int)e->direction, c.direction);
	EXPECT_EQ(e->qos, c.qos);
	// The topic text of two quote characters counts as no topic, just like a null pointer, and
	// both are stored as null. strcmp returns non-zero for any other text, which must be stored
	// unchanged.
	if(c.topic && strcmp(c.topic, "\"\"")) {
		EXPECT_STREQ(e->topic, c.topic);
	} else {
		EXPECT_EQ(e->topic, nullptr);
	}
}

// Cases are named by index because the labels contain spaces and punctuation, which gtest does not
// allow in test names.
INSTANTIATE_TEST_SUITE_P(Cases, AddTopic, ::testing::ValuesIn(add_cases),
						 [](const ::testing::TestParamInfo<AddCase> &info) { return "case" + std::to_string(info.index); });

TEST(BridgeTopic, DuplicatesAreSkippedOnlyWhenEveryPartAgrees)
{
	BridgeRecord b;
	ASSERT_EQ(bridge__add_topic(&b.settings, "a/#", bridge_dir_out, 1, nullptr, nullptr), 0);
	ASSERT_EQ(bridge__add_topic(&b.settings, "a/#", bridge_dir_out, 1, nullptr, nullptr), 0);
	// The second, identical call succeeds but adds nothing, so a repeated line is not an error.
	EXPECT_EQ(b.settings.topic_count, 1);
	/* A remapped rule is its own rule next to the unmapped one, whichever comes first. */
	ASSERT_EQ(bridge__add_topic(&b.settings, "a/#", bridge_dir_out, 1, "L/", "R/"), 0);
	EXPECT_EQ(b.settings.topic_count, 2);
	EXPECT_TRUE(b.settings.topic_remapping);
	ASSERT_EQ(bridge__add_topic(&b.settings, "a/#", bridge_dir_out, 1, "L/", "R/"), 0);
	EXPECT_EQ(b.settings.topic_count, 2);
	/* One prefix different or missing is another rule too. */
	ASSERT_EQ(bridge__add_topic(&b.settings, "a/#", bridge_dir_out, 1, "L/", nullptr), 0);
	ASSERT_EQ(bridge__add_topic(&b.settings, "a/#", bridge_dir_out, 1, "L/", "S/"), 0);
	EXPECT_EQ(b.settings.topic_count, 4);
	/* Another QoS or direction is a new rule. */
	ASSERT_EQ(bridge__add_topic(&b.settings, "a/#", bridge_dir_out, 2, nullptr, nullptr), 0);
	ASSERT_EQ(bridge__add_topic(&b.settings, "a/#", bridge_dir_in, 1, nullptr, nullptr), 0);
	EXPECT_EQ(b.settings.topic_count, 6);
	/* Configuration order is kept. */
	std::vector<int> qos;
	for(auto *e = b.settings.topics; e; e = e->next) {
		qos.push_back(e->qos);
	}
	// One value per kept rule, in the order added: the plain rule, the three prefixed ones, then
	// the QoS 2 rule and the incoming rule. The skipped duplicates do not appear.
	EXPECT_EQ(qos, (std::vector<int>{1, 1, 1, 1, 2, 1}));
}

struct Rule {
	const char *topic;
	int direction;
	const char *local_prefix;
	const char *remote_prefix;
};

// One incoming topic run against a list of rules. The order of the rules matters, since the first
// match decides.
struct RemapCase {
	const char *label;
	std::vector<Rule> rules;
	const char *incoming;
	const char *expected;
};

// In the wildcard row, "there/s/1/t" matches the remote filter "there/s/+/t"; taking off "there/"
// leaves "s/1/t", and "here/" goes in front. In the last row the outgoing rule is passed over, and
// "r/#" takes "r/x/y" although the later "r/x/#" is more specific.
const std::vector<RemapCase> remap_cases = {
	{"both prefixes", {{"pattern", bridge_dir_in, "L/", "R/"}}, "R/pattern", "L/pattern"},
	{"local prefix only", {{"pattern", bridge_dir_in, "L/", nullptr}}, "pattern", "L/pattern"},
	{"remote prefix only", {{"pattern", bridge_dir_in, nullptr, "R/"}}, "R/pattern", "pattern"},
	{"no prefixes: untouched", {{"pattern", bridge_dir_in, nullptr, nullptr}}, "pattern", "pattern"},
	{"no topic: prefixes swap", {{nullptr, bridge_dir_in, "local", "remote"}}, "remote", "local"},
	{"wildcard rule", {{"s/+/t", bridge_dir_both, "here/", "there/"}}, "there/s/1/t", "here/s/1/t"},
	{"out rules are not used inbound", {{"pattern", bridge_dir_out, "L/", "R/"}}, "R/pattern", "R/pattern"},
	{"no match: untouched", {{"pattern", bridge_dir_in, "L/", "R/"}}, "R/other", "R/other"},
	{"first matching rule wins",
	 {{"x/#", bridge_dir_out, "o/", "p/"}, {"#", bridge_dir_in, "first/", "r/"}, {"x/#", bridge_dir_in, "second/", "r/"}},
	 "r/x/y",
	 "first/x/y"},
};

TEST(BridgeTopic, RemapIncoming)
{
	for(const RemapCase &c : remap_cases) {
		SCOPED_TRACE(c.label);
		BridgeRecord b;
		for(const Rule &r : c.rules) {
			ASSERT_EQ(bridge__add_topic(&b.settings, r.topic, (enum corv_bridge_direction)r.direction, 0,
										r.local_prefix, r.remote_prefix),
					  0);
		}
		// Only the bridge pointer is set; the rest of the connection stays zeroed.
		struct corvelane ctx {};
		ctx.bridge = &b.settings;
		// The topic must be on the heap because the remap may replace the pointer. Whatever string
		// comes back belongs to the caller, who frees it.
		char *topic = corvelane_strdup(c.incoming);
		ASSERT_EQ(bridge__remap_topic_in(&ctx, &topic), 0);
		EXPECT_STREQ(topic, c.expected);
		corvelane_free(topic);
	}
}

TEST(BridgeTopic, MatchWithoutTheRemotePrefixTextOnlyGainsTheLocalPrefix)
{
	/* Validation never builds such a record; a filter that matches topics not starting with the
	 * prefix text shows that the prefix is only taken off where it is really there. */
	BridgeRecord b;
	ASSERT_EQ(bridge__add_topic(&b.settings, "pattern", bridge_dir_in, 0, "L/", "R/"), 0);
	// The old filter is freed and its replacement comes from the same allocator, because the
	// record's cleanup later releases it like one that was built normally.
	corvelane_free(b.settings.topics->remote_topic);
	b.settings.topics->remote_topic = corvelane_strdup("+/pattern");
	struct corvelane ctx {};
	ctx.bridge = &b.settings;
	char *topic = corvelane_strdup("Q/pattern");
	ASSERT_EQ(bridge__remap_topic_in(&ctx, &topic), 0);
	// "+/pattern" matches "Q/pattern", but the text does not begin with "R/". So nothing is cut
	// off and "L/" is put in front of the whole topic.
	EXPECT_STREQ(topic, "L/Q/pattern");
	corvelane_free(topic);
}

TEST(BridgeTopic, RemapLeavesNonBridgeConnectionsAlone)
{
	// With no bridge set, the call must succeed and leave the topic as it was.
	struct corvelane ctx {};
	char *topic = corvelane_strdup("R/pattern");
	EXPECT_EQ(bridge__remap_topic_in(&ctx, &topic), 0);
	EXPECT_STREQ(topic, "R/pattern");
	corvelane_free(topic);
}

/* ---- CONNACK ---------------------------------------------------------------------------------- */

class Connack : public ::testing::Test {
protected:
	BridgeRecord b;
	struct corvelane ctx {};
	// Backs the packet payload, which points into this vector, so the bytes stay valid for as long
	// as the fixture does.
	std::vector<uint8_t> body;

	void SetUp() override
	{
		ctx.bridge = &b.settings;
		ctx.id = (char *)"bridge-test";
		ctx.max_qos = 2;
		ctx.retain_available = true;
		ctx.msgs_out.inflight_maximum = 20;
	}

	// Feeds one CONNACK to the handler. The bytes are what follows the fixed header: acknowledge
	// flags, reason code and, for version 5, the properties. The read position is reset each time,
	// but the rest of ctx and the bridge settings carry over, so several runs in one test build on
	// each other.
	int run(uint8_t command, int protocol, std::vector<uint8_t> bytes)
	{
		body = std::move(bytes);
		ctx.protocol = protocol;
		ctx.in_packet.command = command;
		ctx.in_packet.payload = body.data();
		ctx.in_packet.remaining_length = (uint32_t)body.size();
		ctx.in_packet.pos = 0;
		return handle__connack(&ctx);
	}
};

// 0x21 sets a reserved flag bit that must be zero in a CONNACK header, and a one-byte body lacks
// the reason code. The bridge pointer is cleared only after these checks, so that they fail for
// the header and the length alone.
TEST_F(Connack, NotABridgeOrBadHeader)
{
	EXPECT_EQ(run(0x21, 4, {0, 0}), CORV_ERR_MALFORMED_PACKET);
	EXPECT_EQ(run(0x20, 4, {0}), CORV_ERR_MALFORMED_PACKET);
	ctx.bridge = nullptr;
	EXPECT_EQ(run(0x20, 4, {0, 0}), CORV_ERR_PROTOCOL);
	EXPECT_EQ(handle__connack(nullptr), CORV_ERR_INVAL);
}

TEST_F(Connack, V311Refusals)
{
	// Only reason 1, the refused protocol version, turns the announcement off; the other reasons
	// leave it on.
	const struct {
		uint8_t reason;
		bool announce_after;
	} cases[] = {{1, false}, {2, true}, {3, true}, {4, true}, {5, true}, {6, true}};
	for(const auto &c : cases) {
		SCOPED_TRACE(c.reason);
		// Set again for each case, because reason 1 has just cleared it.
		b.settings.announce_accepted = true;
		EXPECT_EQ(run(0x20, 4, {0, c.reason}), CORV_ERR_CONN_LOST);
		EXPECT_EQ(b.settings.announce_accepted, c.announce_after);
	}
}

TEST_F(Connack, V5TwoByteVersionRefusalFallsBackTo311)
{
	b.settings.protocol_version = 5;
	// A version 5 CONNACK has a property length after the reason code, so a body of only two bytes
	// is in the 3.1.1 form. Both the live connection and the stored setting drop to 4, so the next
	// attempt uses it too.
	EXPECT_EQ(run(0x20, 5, {0, 1}), CORV_ERR_PROTOCOL);
	EXPECT_EQ(ctx.protocol, 4);
	EXPECT_EQ(b.settings.protocol_version, 4);
}

TEST_F(Connack, V5ReasonOneWithPropertiesIsAnOrdinaryRefusal)
{
	b.settings.protocol_version = 5;
	// The third byte is a property length of zero. It makes this a real version 5 answer, so the
	// protocol must not change.
	EXPECT_EQ(run(0x20, 5, {0, 1, 0}), CORV_ERR_CONN_LOST);
	EXPECT_EQ(ctx.protocol, 5);
	EXPECT_EQ(b.settings.protocol_version, 5);
}

TEST_F(Connack, V5RefusalsShapeTheNextAttempt)
{
	EXPECT_EQ(run(0x20, 5, {0, MQTT_RC_RETAIN_NOT_SUPPORTED, 0}), CORV_ERR_CONN_LOST);
	EXPECT_FALSE(ctx.retain_available);

	// The first refusal lowers the limit from 2 to 1. Starting from 0, it must stay at 0 and
	// neither rise nor wrap around.
	EXPECT_EQ(run(0x20, 5, {0, MQTT_RC_QOS_NOT_SUPPORTED, 0}), CORV_ERR_CONN_LOST);
	EXPECT_EQ(ctx.max_qos, 1);
	ctx.max_qos = 0;
	EXPECT_EQ(run(0x20, 5, {0, MQTT_RC_QOS_NOT_SUPPORTED, 0}), CORV_ERR_CONN_LOST);
	EXPECT_EQ(ctx.max_qos, 0);

	EXPECT_EQ(run(0x20, 5, {0, MQTT_RC_NOT_AUTHORIZED, 0}), CORV_ERR_CONN_LOST);
}

TEST_F(Connack, V5PropertiesApplyEvenOnRefusal)
{
	ctx.maximum_packet_size = 1000;
	b.settings.max_topic_alias = 5;
	std::vector<uint8_t> bytes = {0, MQTT_RC_NOT_AUTHORIZED};
	std::vector<uint8_t> props = {
		MQTT_PROP_MAXIMUM_QOS, 1,
		MQTT_PROP_MAXIMUM_PACKET_SIZE, 0, 0, 0x01, 0x00, /* 256: smaller, taken */
		MQTT_PROP_RETAIN_AVAILABLE, 0,
		MQTT_PROP_SERVER_KEEP_ALIVE, 0, 30,
		MQTT_PROP_TOPIC_ALIAS_MAXIMUM, 0, 50, /* capped by the bridge's 5 */
	};
	// The property length is a variable byte integer, but 15 bytes of properties are below 128, so
	// a single byte holds it.
	bytes.push_back((uint8_t)props.size());
	bytes.insert(bytes.end(), props.begin(), props.end());
	EXPECT_EQ(run(0x20, 5, bytes), CORV_ERR_CONN_LOST);
	EXPECT_EQ(ctx.max_qos, 1);
	EXPECT_EQ(ctx.maximum_packet_size, 256u);
	EXPECT_FALSE(ctx.retain_available);
	EXPECT_EQ(ctx.keepalive, 30);
	EXPECT_EQ(ctx.alias_max_broker, 5);

	/* A larger packet size never raises the limit; retain available never comes back. */
	std::vector<uint8_t> again = {0, MQTT_RC_NOT_AUTHORIZED, 7, MQTT_PROP_MAXIMUM_PACKET_SIZE, 0, 0, 0x10, 0x00,
								  MQTT_PROP_RETAIN_AVAILABLE, 1};
	// The length 7 covers five bytes of packet size and two of retain available. 0x1000 is 4096,
	// above the current 256, so the limit stays.
	EXPECT_EQ(run(0x20, 5, again), CORV_ERR_CONN_LOST);
	EXPECT_EQ(ctx.maximum_packet_size, 256u);
	EXPECT_FALSE(ctx.retain_available);
}

TEST_F(Connack, V5MalformedPropertiesAreAnError)
{
	// The length promises five bytes of properties but only one follows. The reason code is 0, so
	// the failure can only come from the properties.
	EXPECT_NE(run(0x20, 5, {0, 0, 5, MQTT_PROP_MAXIMUM_QOS}), CORV_ERR_SUCCESS);
}

/* ---- Configuration ---------------------------------------------------------------------------- */

TEST(BridgeConfig, BlocksDefaultsAndErrors)
{
	struct broker_config config {};
	// All calls share one config, and settings go to the block opened last, so the order of the
	// lines below matters.
	auto set = [&](const char *name, const char *value) {
		return config__bridge_setting(&config, name, value, "test.conf", 1);
	};
	EXPECT_EQ(set("address", "127.0.0.1"), CORV_ERR_INVAL); /* outside a block */
	// A name that is no bridge setting gets its own result, distinct from a known setting with a
	// bad value.
	EXPECT_EQ(set("listener_thing", "1"), CORV_ERR_NOT_FOUND);
	ASSERT_EQ(set("connection", "b1"), 0);
	// A repeated name is refused, and the settings that follow still go to the first "b1" block.
	EXPECT_EQ(set("connection", "b1"), CORV_ERR_INVAL);
	// Addresses are separated by spaces. Brackets keep the colons of an IPv6 address apart from
	// the port.
	EXPECT_EQ(set("address", "127.0.0.1:1884 [::1]:1885 localhost"), 0);
	EXPECT_EQ(set("address", "host:99999"), CORV_ERR_INVAL);
	EXPECT_EQ(set("topic", "a/# both 2 L/ R/"), 0);
	EXPECT_EQ(set("topic", "b in"), 0);
	EXPECT_EQ(set("topic", "c sideways"), CORV_ERR_INVAL);
	EXPECT_EQ(set("topic", "\"\" in 0 \"\" R/"), CORV_ERR_INVAL); /* empty topic needs both prefixes */
	EXPECT_EQ(set("bridge_protocol_version", "mqttv50"), 0);
	EXPECT_EQ(set("bridge_protocol_version", "mqttv6"), CORV_ERR_INVAL);
	EXPECT_EQ(set("restart_timeout", "2 20"), 0);
	// The base may not exceed the cap. The refused pair must leave the earlier 2 and 20 in place.
	EXPECT_EQ(set("restart_timeout", "20 2"), CORV_ERR_INVAL);
	EXPECT_EQ(set("try_private", "maybe"), CORV_ERR_INVAL);
	EXPECT_EQ(set("remote_clientid", "remote-id"), 0);
	ASSERT_EQ(config__bridge_finish(&config), 0);

	ASSERT_EQ(config.bridge_count, 1);
	struct bridge_settings *b = config.bridges[0];
	// Still three: the refused "host:99999" has added nothing.
	ASSERT_EQ(b->address_count, 3);
	EXPECT_STREQ(b->addresses[0].host, "127.0.0.1");
	EXPECT_EQ(b->addresses[0].port, 1884);
	EXPECT_STREQ(b->addresses[1].host, "::1");
	EXPECT_EQ(b->addresses[1].port, 1885);
	// "localhost" came without a port and gets 1883, the usual MQTT port.
	EXPECT_EQ(b->addresses[2].port, 1883);
	EXPECT_EQ(b->topic_count, 2);
	EXPECT_EQ(b->protocol_version, 5);
	EXPECT_EQ(b->restart_timeout_base, 2);
	EXPECT_EQ(b->restart_timeout_cap, 20);
	EXPECT_TRUE(b->try_private);
	EXPECT_TRUE(b->notifications);
	EXPECT_EQ(b->keepalive, 60);
	// Both names derive from the remote client id, not from the block name "b1".
	EXPECT_STREQ(b->local_clientid, "local.remote-id");
	EXPECT_STREQ(b->notification_topic, "$SYS/broker/connection/remote-id/state");

	/* A block without an address or without a topic is refused. */
	ASSERT_EQ(set("connection", "b2"), 0);
	EXPECT_EQ(set("topic", "x"), 0);
	// "b2" has a topic but no address, so finishing fails even though "b1" is complete.
	EXPECT_EQ(config__bridge_finish(&config), CORV_ERR_INVAL);
	config__bridge_free(&config);
	EXPECT_EQ(config.bridge_count, 0);
	EXPECT_EQ(config.bridges, nullptr);
}

} // namespace
