/* A client whose "server" is the other end of a local socket pair, so tests can read exactly what
 * the library sends and feed it packets. */
#ifndef CORV_CLIENT_TEST_SUPPORT_H
#define CORV_CLIENT_TEST_SUPPORT_H

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_internal.h"

using Bytes = std::vector<uint8_t>;

class ClientFixture : public ::testing::Test {
protected:
	struct corvelane *c = nullptr;
	int peer = -1;

	void SetUp() override
	{
		corvelane_lib_init();
		c = corvelane_new("unit", true, nullptr);
		ASSERT_NE(c, nullptr);
	}

	void TearDown() override
	{
		corvelane_destroy(c);
		if(peer >= 0) close(peer);
		corvelane_lib_cleanup();
	}

	/* Gives the client an open "connection" in `state`. */
	void attach(int protocol = PROTOCOL_VERSION_v311, int state = corv_cs_active)
	{
		int sv[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
		for(int fd : sv) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
		c->sock = sv[0];
		peer = sv[1];
		c->protocol = protocol;
		corvelane__set_state(c, state);
	}

	/* Everything the client has written so far. */
	Bytes sent()
	{
		Bytes out;
		uint8_t buf[4096];
		while(true) {
			struct pollfd pfd = {peer, POLLIN, 0};
			if(poll(&pfd, 1, 50) <= 0) break;
			ssize_t n = read(peer, buf, sizeof(buf));
			if(n <= 0) break;
			out.insert(out.end(), buf, buf + n);
		}
		return out;
	}

	/* Writes bytes as the server and lets the client read them. */
	int feed(const Bytes &bytes)
	{
		EXPECT_EQ(write(peer, bytes.data(), bytes.size()), (ssize_t)bytes.size());
		return corvelane_loop_read(c, 1);
	}
};

#endif
