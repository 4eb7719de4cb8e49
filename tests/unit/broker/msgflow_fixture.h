/* Shared fixture of the message-flow tests: a fresh message database, a configuration, and
 * clients that are either offline sessions or connected over a socket pair. */
#ifndef CORV_TEST_MSGFLOW_FIXTURE_H
#define CORV_TEST_MSGFLOW_FIXTURE_H

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <utlist.h>

#include "broker_internal.h"
#include "database.h"
#include "plugin_host.h"
#include "retain.h"
#include "subs.h"

class MsgflowTest : public ::testing::Test {
public:
	broker_config config{};
	std::vector<corvelane *> clients;
	std::vector<int> peer_fds;

	void SetUp() override
	{
		db = broker_state{};
		config.retain_available = true;
		db.config = &config;
		db.now_real_s = time(nullptr);
		db.now_s = 1000;
		ASSERT_EQ(db__open(&config), 0);
	}

	void TearDown() override
	{
		for(corvelane *c : clients) {
			sub__clean_session(c);
			db__messages_delete(c, true);
			if(c->sock != -1) {
				close(c->sock);
			}
			packet__cleanup_all(c);
			corvelane_free(c->id);
			corvelane_free(c->in_packet.read_buf);
			corvelane_free(c);
		}
		for(int fd : peer_fds) {
			close(fd);
		}
		db__close();
		EXPECT_EQ(db.msg_store_count, 0);
		EXPECT_EQ(db.msg_store_bytes, 0u);
		db = broker_state{};
	}

	/* A client session; `online` makes it an active connection over a socket pair. */
	corvelane *client(const char *id, int protocol = PROTOCOL_VERSION_v5, bool online = false)
	{
		int sock = -1;
		if(online) {
			int fds[2];
			EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
			sock = fds[0];
			peer_fds.push_back(fds[1]);
		}
		corvelane *c = context__init(sock);
		c->id = corvelane_strdup(id);
		c->protocol = protocol;
		c->max_qos = 2;
		/* An offline session is not active: nothing is written or moved in flight for it. */
		c->state = online ? corv_cs_active : corv_cs_new;
		clients.push_back(c);
		return c;
	}

	static int subscribe(corvelane *c, const char *filter, uint8_t options, uint32_t identifier = 0)
	{
		corvelane_subscription sub{};
		sub.topic_filter = const_cast<char *>(filter);
		sub.options = options;
		sub.identifier = identifier;
		return sub__add(c, &sub);
	}

	/* A registered message as a client would have published it. */
	static base_msg *make_msg(const char *topic, const char *payload, uint8_t qos = 1, bool retain = false,
							  uint32_t expiry = 0)
	{
		auto *m = static_cast<base_msg *>(corvelane_calloc(1, sizeof(base_msg)));
		m->topic = corvelane_strdup(topic);
		m->payloadlen = static_cast<uint32_t>(strlen(payload));
		if(m->payloadlen) {
			m->payload = corvelane_strdup(payload);
		}
		m->qos = qos;
		m->retain = retain;
		EXPECT_EQ(db__message_store(nullptr, m, &expiry, corv_origin_client), 0);
		return m;
	}

	/* Publishes through the fan-out, as the PUBLISH handler does. */
	static int publish(const char *topic, const char *payload, uint8_t qos = 1, bool retain = false,
					   const char *source = "publisher", uint32_t expiry = 0)
	{
		base_msg *m = make_msg(topic, payload, qos, retain, expiry);
		return sub__messages_queue(source, qos, &m);
	}

	static int queued(const corvelane *c)
	{
		return c->msgs_out.queued_count;
	}
	static int inflight(const corvelane *c)
	{
		return c->msgs_out.inflight_count;
	}
	/* Topics of every outgoing entry (in flight, then queued). */
	static std::vector<std::string> out_topics(const corvelane *c)
	{
		std::vector<std::string> topics;
		client_msg *m;
		DL_FOREACH(c->msgs_out.inflight, m)
		{
			topics.emplace_back(m->base_msg->topic);
		}
		DL_FOREACH(c->msgs_out.queued, m)
		{
			topics.emplace_back(m->base_msg->topic);
		}
		return topics;
	}
};

/* Installs an ACL callback in the global security set for the lifetime of the object. */
class AclHook {
public:
	using fn = int (*)(int, void *, void *);
	explicit AclHook(fn cb)
	{
		node_.cb = cb;
		DL_APPEND(db.config->global_security_options.plugin_callbacks.acl_check, &node_);
	}
	~AclHook()
	{
		DL_DELETE(db.config->global_security_options.plugin_callbacks.acl_check, &node_);
	}

private:
	plugin_callback node_{};
};

#endif
