/* PUBLISH bytes shared between subscribers of one stored message: every copy must be exactly what
 * a fresh build gives for that connection, and a different message must never get the previous
 * message's bytes, even when its topic and payload sit at the same addresses. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "broker_internal.h"
#include "broker_seams.h"
#include "proto_hooks.h"
#include "send_corv.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Peer {
	corvelane *ctx = nullptr;
	int fd = -1;
};

class PublishShareTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		saved_config = db.config;
		config = broker_config{};
		db.config = &config;
	}
	void TearDown() override
	{
		proto__publish_store_id = 0;
		for(Peer &p : peers) {
			packet__cleanup_all(p.ctx);
			alias__free_all(p.ctx);
			close(p.ctx->sock);
			close(p.fd);
			corvelane_free(p.ctx);
		}
		db.config = saved_config;
	}

	corvelane *connection(int protocol)
	{
		auto *ctx = static_cast<corvelane *>(corvelane_calloc(1, sizeof(corvelane)));
		ctx->item_kind = CORV_ITEM_KIND_CONTEXT;
		ctx->protocol = protocol;
		ctx->state = corv_cs_active;
		int sv[2];
		EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
		fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
		fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
		ctx->sock = sv[0];
		peers.push_back({ctx, sv[1]});
		return ctx;
	}

	Bytes received(const corvelane *ctx) const
	{
		Bytes out;
		for(const Peer &p : peers) {
			if(p.ctx != ctx) continue;
			uint8_t buf[1024];
			ssize_t n;
			while((n = read(p.fd, buf, sizeof(buf))) > 0) out.insert(out.end(), buf, buf + n);
		}
		return out;
	}

	/* Sends as the client queues do: shared under `store_id` (0 = not shareable). */
	Bytes send(corvelane *ctx, uint64_t store_id, uint16_t mid, const char *topic, const char *payload, uint8_t qos)
	{
		proto__publish_store_id = store_id;
		EXPECT_EQ(send__real_publish(ctx, mid, topic, static_cast<uint32_t>(strlen(payload)), payload, qos, false,
									 false, 0, nullptr, 0),
				  0);
		proto__publish_store_id = 0;
		return received(ctx);
	}

	broker_config config{};
	broker_config *saved_config = nullptr;
	std::vector<Peer> peers;
};

} // namespace

TEST_F(PublishShareTest, EachCopyIsWhatAFreshBuildGives)
{
	struct Case {
		int protocol;
		uint8_t qos;
		uint16_t mid;
	};
	/* Same message to subscribers with different versions, QoS and packet ids, in an order that
	 * alternates between hits and misses. */
	const Case cases[] = {
		{PROTOCOL_VERSION_v311, 1, 7}, {PROTOCOL_VERSION_v311, 1, 0x1234}, {PROTOCOL_VERSION_v5, 1, 9},
		{PROTOCOL_VERSION_v5, 1, 0xFFFF}, {PROTOCOL_VERSION_v311, 0, 0},	  {PROTOCOL_VERSION_v311, 2, 3},
	};
	char topic[] = "share/t";
	char payload[] = "hello";
	for(const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "v" << c.protocol << " q" << int(c.qos) << " m" << c.mid);
		Bytes shared = send(connection(c.protocol), 42, c.mid, topic, payload, c.qos);
		Bytes fresh = send(connection(c.protocol), 0, c.mid, topic, payload, c.qos);
		EXPECT_EQ(shared, fresh);
		ASSERT_FALSE(fresh.empty());
	}
}

TEST_F(PublishShareTest, AnotherMessageAtTheSameAddressesIsBuiltAgain)
{
	char topic[] = "reuse/t";
	char payload[] = "first";
	corvelane *a = connection(PROTOCOL_VERSION_v311);
	Bytes first = send(a, 100, 0, topic, payload, 0);

	/* The first message is gone; the next one happens to reuse its buffers. */
	memcpy(payload, "other", 5);
	Bytes second = send(a, 101, 0, topic, payload, 0);
	Bytes fresh = send(connection(PROTOCOL_VERSION_v311), 0, 0, topic, payload, 0);
	EXPECT_EQ(second, fresh);
	EXPECT_NE(second, first);
}
