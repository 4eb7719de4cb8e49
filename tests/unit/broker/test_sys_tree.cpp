/* The metric table and the $SYS publisher, over a real message database: what is published shows
 * up as the retained message of its topic. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "msgflow_fixture.h"
#include "sys_tree.h"

namespace {

class SysTreeTest : public MsgflowTest {
public:
	void SetUp() override
	{
		MsgflowTest::SetUp();
		metrics__reset();
		config.sys_interval_seconds = 10;
		db.now_s = corvelane_time(); /* sys_tree__init starts the clock from corvelane_time() */
		db.now_real_s = 1000;
	}

	void TearDown() override
	{
		metrics__reset();
		MsgflowTest::TearDown();
	}

	/* Payload of the retained message of "$SYS/broker/<name>", or "(none)". */
	static std::string sys(const std::string &name)
	{
		std::string topic = "$SYS/broker/" + name;
		struct base_msg *m, *tmp;
		HASH_ITER(hh, db.msg_store, m, tmp)
		{
			if(m->topic && topic == m->topic) {
				return std::string(static_cast<const char *>(m->payload), m->payloadlen);
			}
		}
		return "(none)";
	}

	/* One main-loop pass at these clocks. */
	static void pass(time_t mono, time_t real)
	{
		db.now_s = mono;
		db.now_real_s = real;
		sys_tree__update(false);
	}
};

TEST_F(SysTreeTest, IndicesOutsideTheTableAreIgnored)
{
	for(int index : {-1, CORV_METRIC_COUNT, 1000}) {
		metrics__int_inc(index, 5);
		metrics__int_dec(index, 5);
		EXPECT_EQ(metrics__value(index), 0);
		EXPECT_EQ(metrics__topic(index), nullptr);
	}
	metrics__int_inc(corv_metric_bytes_received, 7);
	metrics__int_dec(corv_metric_bytes_received, 2);
	EXPECT_EQ(metrics__value(corv_metric_bytes_received), 5);
	EXPECT_STREQ(metrics__topic(corv_metric_retained_messages), "$SYS/broker/retained messages/count");
	EXPECT_EQ(metrics__topic(corv_metric_connect_received), nullptr);
}

TEST_F(SysTreeTest, OffMeansNothingPublished)
{
	config.sys_interval_seconds = 0;
	sys_tree__init();
	pass(db.now_s + 10, 1010);
	EXPECT_EQ(db.msg_store_count, 0);
}

TEST_F(SysTreeTest, PublishesOnMultiplesOfTheIntervalOnce)
{
	time_t t = db.now_s;
	sys_tree__init();
	EXPECT_EQ(sys("version"), "corvelane version " CORV_BROKER_VERSION);
	EXPECT_EQ(sys("messages/received"), "0");
	EXPECT_EQ(sys("clients/maximum"), "(none)"); /* rise-only, 0 is no rise */
	EXPECT_GT(std::stoll(sys("heap/current")), 0); /* the allocator's own figure */

	metrics__int_inc(corv_metric_messages_received, 3);
	pass(t + 5, 1005); /* not a multiple of 10 */
	EXPECT_EQ(sys("messages/received"), "0");
	pass(t + 10, 1010);
	EXPECT_EQ(sys("messages/received"), "3");
	EXPECT_EQ(sys("uptime"), "10 seconds");

	metrics__int_inc(corv_metric_messages_received, 1);
	pass(t + 10, 1010); /* the same wall-clock second again */
	EXPECT_EQ(sys("messages/received"), "3");
	pass(t + 20, 1020);
	EXPECT_EQ(sys("messages/received"), "4");
	sys_tree__update(true); /* forced: at once */
	EXPECT_EQ(sys("uptime"), "20 seconds");
}

TEST_F(SysTreeTest, LoadIsAMovingAverageOfTheRate)
{
	time_t t = db.now_s;
	sys_tree__init();
	EXPECT_EQ(sys("load/publish/received/1min"), "0.00");
	metrics__int_inc(corv_metric_publish_received, 60);
	pass(t + 10, 1010);
	/* 360 per minute over 10 s: 360 * (1 - e^(-10/60)) for one minute, e^(-10/300) for five. */
	EXPECT_EQ(sys("load/publish/received/1min"), "55.27");
	EXPECT_EQ(sys("load/publish/received/5min"), "11.80");
	EXPECT_EQ(sys("load/publish/received/15min"), "3.98");
	EXPECT_EQ(sys("load/bytes/received/1min"), "0.00");
}

/* Wall-clock and monotonic seconds tick at different moments, so a round may see no monotonic
 * step. Its traffic must count in the next round instead of vanishing from the loads. */
TEST_F(SysTreeTest, RoundWithoutMonotonicStepKeepsItsTraffic)
{
	time_t t = db.now_s;
	sys_tree__init();
	metrics__int_inc(corv_metric_publish_received, 60);
	pass(t, 1010); /* published, but no time step for the loads */
	EXPECT_EQ(sys("publish/messages/received"), "60");
	EXPECT_EQ(sys("load/publish/received/1min"), "0.00");
	pass(t + 10, 1020);
	EXPECT_EQ(sys("load/publish/received/1min"), "55.27");
}

TEST_F(SysTreeTest, UptimeNeverNegative)
{
	db.now_s = corvelane_time() - 1; /* sampled a second before the tree starts */
	sys_tree__init();
	EXPECT_EQ(sys("uptime"), "0 seconds");
	EXPECT_EQ(broker_uptime(), 0);
}

} // namespace
