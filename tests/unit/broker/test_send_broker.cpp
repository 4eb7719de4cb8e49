/* Broker build of the builders and handlers: the outgoing PUBLISH path (mount point, retain
 * availability, bridge topic remapping), bridge CONNECT/DISCONNECT, and the bridge-only checks of
 * the SUBACK and PINGRESP handlers. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "broker_internal.h"
#include "broker_seams.h"
#include "read_handle.h"
#include "send_corv.h"

namespace {

using Bytes = std::vector<uint8_t>;

class SendBrokerTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// db is global and gets a pointer into this fixture object, so the old pointer is kept and
		// put back in TearDown before the object dies.
		saved_config = db.config;
		config = broker_config{};
		config.retain_available = true;
		db.config = &config;

		ctx = static_cast<corvelane *>(corvelane_calloc(1, sizeof(corvelane)));
		ctx->item_kind = CORV_ITEM_KIND_CONTEXT;
		ctx->protocol = PROTOCOL_VERSION_v311;
		ctx->state = corv_cs_active;
		ctx->retain_available = true;
		int sv[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
		fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
		fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
		ctx->sock = sv[0];
		peer = sv[1];
		listener = listener_rec{};
	}
	void TearDown() override
	{
		packet__cleanup_all(ctx);
		alias__free_all(ctx);
		if(ctx->sock >= 0) close(ctx->sock);
		close(peer);
		corvelane_free(ctx->in_packet.payload);
		corvelane_free(ctx);
		db.config = saved_config;
	}

	// Reads until the non-blocking socket has nothing more, so silence gives an empty vector
	// instead of a hang. The bytes are consumed: a later call returns just what was sent since.
	Bytes received() const
	{
		Bytes out;
		uint8_t buf[1024];
		ssize_t n;
		while((n = read(peer, buf, sizeof(buf))) > 0) out.insert(out.end(), buf, buf + n);
		return out;
	}

	// Puts a raw packet into in_packet as if it had been read from the network. wire needs at
	// least two bytes, and wire[1] is taken as the whole remaining length, which limits it to
	// packets below 128 bytes. A two-byte packet leaves payload null.
	void load(const Bytes &wire)
	{
		corvelane_free(ctx->in_packet.payload);
		ctx->in_packet = corvelane__packet_in{};
		ctx->in_packet.command = wire[0];
		ctx->in_packet.remaining_length = wire[1];
		if(wire.size() > 2) {
			ctx->in_packet.payload = static_cast<uint8_t *>(corvelane_malloc(wire.size() - 2));
			memcpy(ctx->in_packet.payload, wire.data() + 2, wire.size() - 2);
		}
	}

	using listener_rec = struct listener;
	broker_config config{};
	broker_config *saved_config = nullptr;
	corvelane *ctx = nullptr;
	int peer = -1;
	listener_rec listener{};
};

// Expected QoS 0 PUBLISH with no payload: topic "a" gives 30 03 00 01 61. The remaining length is
// written as one byte, so the topic may have at most 125 characters.
Bytes publish_bytes(const std::string &topic, uint8_t command = 0x30)
{
	Bytes out{command, static_cast<uint8_t>(2 + topic.size()), 0x00, static_cast<uint8_t>(topic.size())};
	for(char c : topic) {
		out.push_back(static_cast<uint8_t>(c));
	}
	return out;
}

} // namespace

TEST_F(SendBrokerTest, MountPointIsRemovedOnlyWhereItIsThere)
{
	char mount_point[] = "mp/";
	listener.mount_point = mount_point;
	ctx->listener = &listener;
	struct Case {
		const char *topic;
		Bytes want;
	};
	const Case cases[] = {
		{"mp/", {}},						/* nothing left once the mount point is off */
		{"mp/a", publish_bytes("a")},		/* only the last character remains */
		{"other/x", publish_bytes("other/x")}, /* does not carry the mount point: unchanged */
		{"mp", publish_bytes("mp")},			   /* shorter, and not under the mount point either */
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.topic);
		EXPECT_EQ(send__publish(ctx, 0, c.topic, 0, nullptr, 0, false, false, 0, nullptr, 0), 0);
		// For "mp/" the call still returns 0, and the empty read shows that no packet was sent at
		// all.
		EXPECT_EQ(received(), c.want);
	}
}

TEST_F(SendBrokerTest, RetainFlagFollowsTheBridgePeer)
{
	// The first of the two flags is retain; it sets bit 0 of the command byte, turning 0x30 into
	// 0x31.
	EXPECT_EQ(send__publish(ctx, 0, "t", 0, nullptr, 0, true, false, 0, nullptr, 0), 0);
	EXPECT_EQ(received(), publish_bytes("t", 0x31));

	bridge_settings bridge{};
	ctx->bridge = &bridge;
	ctx->retain_available = false; /* the remote broker said it has no retained messages */
	EXPECT_EQ(send__publish(ctx, 0, "t", 0, nullptr, 0, true, false, 0, nullptr, 0), 0);
	EXPECT_EQ(received(), publish_bytes("t", 0x30));
	// The bridge is a local variable while ctx lives on into TearDown, so the pointer is dropped
	// before the function returns.
	ctx->bridge = nullptr;
}

TEST_F(SendBrokerTest, BridgeTopicsAreRemappedOutgoing)
{
	char pattern[] = "x/#", local_prefix[] = "L/", remote_prefix[] = "R/", local_topic[] = "L/x/#",
		 remote_topic[] = "R/x/#";
	bridge_topic_entry in_only{nullptr, pattern, local_prefix, remote_prefix, local_topic, remote_topic, bridge_dir_in, 0};
	bridge_topic_entry out{nullptr, pattern, local_prefix, remote_prefix, local_topic, remote_topic, bridge_dir_out, 0};
	// Both entries have the same pattern and prefixes, and the one for the incoming direction
	// comes first. The outgoing search has to get past it to reach the second entry.
	in_only.next = &out;
	bridge_settings bridge{};
	bridge.topics = &in_only;
	bridge.topic_count = 2;
	bridge.topic_remapping = true;
	ctx->bridge = &bridge;

	// The local prefix is taken off and the remote one put on: "L/x/1" becomes "x/1", then
	// "R/x/1".
	EXPECT_EQ(send__publish(ctx, 0, "L/x/1", 0, nullptr, 0, false, false, 0, nullptr, 0), 0);
	EXPECT_EQ(received(), publish_bytes("R/x/1"));
	EXPECT_EQ(send__publish(ctx, 0, "elsewhere", 0, nullptr, 0, false, false, 0, nullptr, 0), 0);
	EXPECT_EQ(received(), publish_bytes("elsewhere"));

	/* Without any prefixes no rewriting is tried. */
	bridge.topic_remapping = false;
	EXPECT_EQ(send__publish(ctx, 0, "L/x/1", 0, nullptr, 0, false, false, 0, nullptr, 0), 0);
	EXPECT_EQ(received(), publish_bytes("L/x/1"));
	ctx->bridge = nullptr;
}

TEST_F(SendBrokerTest, BridgeConnectAndDisconnect)
{
	char remote_id[] = "rid", remote_user[] = "ru", remote_pass[] = "rp", name[] = "b1";
	bridge_settings bridge{};
	bridge.name = name;
	bridge.remote_clientid = remote_id;
	bridge.remote_username = remote_user;
	bridge.remote_password = remote_pass;
	bridge.try_private = true;
	bridge.announce_accepted = true;
	bridge.suppress_will = true;
	ctx->bridge = &bridge;
	ctx->id = corvelane_strdup("local-id");
	// A will is set so that suppress_will has something to hold back; it must not show up in the
	// CONNECT below.
	ASSERT_EQ(will__set(ctx, "w", 1, "x", 0, false, nullptr), 0);

	ASSERT_EQ(send__connect(ctx, 60, true, nullptr), 0);
	// Byte 0x84 is protocol level 4 with the bridge bit 0x80. Flags 0xC2 are user name, password
	// and clean session, without the will bit 0x04. The length 0x17 is 23: 10 for the variable
	// header, 5 for the id and 4 each for user and password.
	Bytes want{0x10, 0x17, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x84, 0xC2, 0x00, 0x3C, 0x00, 0x03, 'r', 'i', 'd',
			   0x00, 0x02, 'r', 'u', 0x00, 0x02, 'r', 'p'};
	EXPECT_EQ(received(), want);

	/* Once the remote refused the bridge bit, the plain version byte goes out. */
	bridge.announce_accepted = false;
	ASSERT_EQ(send__connect(ctx, 60, true, nullptr), 0);
	// Index 8 is the version byte, after 2 bytes of fixed header, 2 of name length and 4 of
	// "MQTT".
	EXPECT_EQ(received()[8], 0x04);

	/* A bridge's DISCONNECT carries no reason, whatever the version. */
	ctx->protocol = PROTOCOL_VERSION_v5;
	ASSERT_EQ(send__disconnect(ctx, MQTT_RC_SESSION_TAKEN_OVER, nullptr), 0);
	EXPECT_EQ(received(), Bytes({0xE0, 0x00}));
	ctx->bridge = nullptr;
	ASSERT_EQ(send__disconnect(ctx, MQTT_RC_SESSION_TAKEN_OVER, nullptr), 0);
	EXPECT_EQ(received(), Bytes({0xE0, 0x01, 0x8E}));

	// TearDown frees the context struct but not its will or id, so both are released here.
	will__clear(ctx);
	corvelane_free(ctx->id);
	ctx->id = nullptr;
}

TEST_F(SendBrokerTest, SubackAndPingrespOnlyOnBridges)
{
	load({0x90, 0x03, 0x00, 0x01, 0x01});
	EXPECT_EQ(handle__suback(ctx), CORV_ERR_PROTOCOL);
	// Any non-zero value will do: it makes the reset visible even though the handler returns an
	// error.
	ctx->ping_sent = 99;
	load({0xD0, 0x00});
	EXPECT_EQ(handle__pingresp(ctx), CORV_ERR_PROTOCOL);
	EXPECT_EQ(ctx->ping_sent, 0); /* cleared for any connection */

	bridge_settings bridge{};
	ctx->bridge = &bridge;
	load({0x90, 0x03, 0x00, 0x01, 0x01});
	EXPECT_EQ(handle__suback(ctx), 0);
	load({0xD0, 0x00});
	EXPECT_EQ(handle__pingresp(ctx), 0);
	ctx->bridge = nullptr;
}
