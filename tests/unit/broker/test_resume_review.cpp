/* Session resume run twice before anything is written (a bridge resets again when the remote's
 * CONNACK changes its Receive Maximum): a QoS 2 message past PUBREC must stay at PUBREL. */
#include "msgflow_fixture.h"

namespace {

class ResumeTwiceTest : public MsgflowTest {};

TEST_F(ResumeTwiceTest, PubrelPhaseSurvivesASecondReset)
{
	corvelane *c = client("twice", PROTOCOL_VERSION_v5, false);
	c->msgs_out.inflight_maximum = 10;
	base_msg *m = make_msg("t", "b", 2);
	auto *e = static_cast<client_msg *>(corvelane_calloc(1, sizeof(client_msg)));
	e->base_msg = m;
	db__msg_store_ref_inc(m);
	e->mid = 3;
	e->qos = 2;
	e->state = corv_ms_wait_for_pubcomp;
	e->direction = corv_md_out;
	DL_APPEND(c->msgs_out.inflight, e);

	for(int round = 0; round < 2; round++) {
		EXPECT_EQ(db__message_reconnect_reset(c), 0);
		ASSERT_EQ(c->msgs_out.inflight, e);
		EXPECT_EQ(e->state, corv_ms_resend_pubrel) << "reset " << round;
	}
	EXPECT_EQ(c->msgs_out.inflight_quota, 9);
}

} // namespace
