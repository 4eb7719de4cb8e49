/* Keepalive bucket ring: its size and which checks cut a connection. */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "broker_internal.h"
#include "keepalive.h"

namespace {

class KeepaliveTest : public ::testing::Test {
protected:
	broker_config config{};
	int peers[4] = {-1, -1, -1, -1};

	void SetUp() override
	{
		db = broker_state{};
		db.config = &config;
		db.now_s = 1000;
		db.now_real_s = time(nullptr);
	}

	void TearDown() override
	{
		context__free_disused();
		keepalive__cleanup();
		for(int fd : peers) {
			if(fd != -1) close(fd);
		}
		db = broker_state{};
	}

	/* A connected record (socket pair) with `keepalive`, last heard of at `last_in`. */
	corvelane *client(int slot, uint16_t keepalive, time_t last_in)
	{
		int fds[2];
		EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
		peers[slot] = fds[1];
		corvelane *c = context__init(fds[0]);
		c->keepalive = keepalive;
		c->last_msg_in = last_in;
		keepalive__add(c);
		return c;
	}

	void check_at(time_t now)
	{
		db.now_s = now;
		keepalive__check();
	}
};

TEST_F(KeepaliveTest, RingSizeFollowsMaxKeepalive)
{
	config.max_keepalive = 2000;
	ASSERT_EQ(keepalive__init(), 0);
	EXPECT_EQ(keepalive__list_size(), 3001);
	config.max_keepalive = 0;
	ASSERT_EQ(keepalive__init(), 0);
	EXPECT_EQ(keepalive__list_size(), 98304); /* 65535 x 1.5 rounded up, + 1 */
	config.max_keepalive = 1;
	ASSERT_EQ(keepalive__init(), 0);
	EXPECT_EQ(keepalive__list_size(), 3);
}

/* An odd keepalive's one and a half rounds up: the cut never comes before it. */
TEST_F(KeepaliveTest, OddKeepaliveIsNotCutEarly)
{
	const struct {
		uint16_t keepalive;
		time_t deadline;
	} cases[] = {{1, 1002}, {3, 1005}, {65535, 1000 + 98303}};
	for(const auto &k : cases) {
		SCOPED_TRACE(k.keepalive);
		config.max_keepalive = k.keepalive == 65535 ? 0 : k.keepalive;
		ASSERT_EQ(keepalive__init(), 0);
		corvelane *c = client(0, k.keepalive, 1000);
		check_at(k.deadline); /* visits seconds before the deadline only */
		EXPECT_NE(c->sock, -1);
		check_at(k.deadline + 1);
		EXPECT_EQ(c->sock, -1);
		context__free_disused();
		keepalive__cleanup();
		close(peers[0]);
		peers[0] = -1;
		db.now_s = 1000;
	}
}

TEST_F(KeepaliveTest, SilentClientIsCutAfterOneAndAHalfKeepalives)
{
	ASSERT_EQ(keepalive__init(), 0);
	corvelane *c = client(0, 10, 1000);
	check_at(1010);
	check_at(1015); /* visits seconds up to 1014: deadline 1015 not yet passed */
	EXPECT_NE(c->sock, -1);
	check_at(1016);
	EXPECT_EQ(c->sock, -1);
}

TEST_F(KeepaliveTest, ConnectionMovedThisSecondIsSpared)
{
	ASSERT_EQ(keepalive__init(), 0);
	check_at(1014);
	/* Put into the bucket of second 1014 (already due) during second 1015. */
	db.now_s = 1015;
	corvelane *c = client(0, 10, 999);
	check_at(1015);
	EXPECT_NE(c->sock, -1);
	/* A later pass over that bucket does cut it. */
	check_at(1015 + keepalive__list_size());
	EXPECT_EQ(c->sock, -1);
}

TEST_F(KeepaliveTest, TrafficMovesTheDeadline)
{
	ASSERT_EQ(keepalive__init(), 0);
	corvelane *c = client(0, 10, 1000);
	check_at(1014);
	keepalive__update(c); /* a packet at 1014: new deadline 1029 */
	check_at(1020);
	check_at(1029);
	EXPECT_NE(c->sock, -1);
	check_at(1030);
	EXPECT_EQ(c->sock, -1);
}

} // namespace
