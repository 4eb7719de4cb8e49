/* Shared pieces of the protocol-layer tests: a connection record on one end of a socket pair, and
 * test doubles for the functions the layer calls (defined in test_support.cpp). */
#ifndef CORV_PROTO_TEST_SUPPORT_H
#define CORV_PROTO_TEST_SUPPORT_H

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvelane_internal.h"
#include "proto_hooks.h"

using Bytes = std::vector<uint8_t>;

/* What the fake dispatcher saw. */
struct DispatchedPacket {
	uint8_t command;
	Bytes body;
};

/* Test doubles' state; reset by ConnFixture. */
struct TestHooks {
	std::vector<DispatchedPacket> dispatched;
	int dispatch_result = 0;
	std::vector<std::string> log_lines;
	proto_limits limits{};
	bool first_packet_rule = false;
	std::vector<int> disconnect_callbacks;
	void reset();
};
extern TestHooks g_hooks;

/* Base fixture: every test starts from the client build's defaults. */
class ProtoTest : public ::testing::Test {
protected:
	void SetUp() override { g_hooks.reset(); }
};

/* A zeroed client-build connection whose socket is one end of a non-blocking socket pair. */
struct TestConn {
	corvelane *ctx = nullptr;
	int peer = -1;

	TestConn()
	{
		ctx = static_cast<corvelane *>(calloc(1, sizeof(corvelane)));
		for(pthread_mutex_t *m : {&ctx->out_packet_mutex, &ctx->current_out_packet_mutex, &ctx->callback_mutex,
								  &ctx->state_mutex, &ctx->msgtime_mutex, &ctx->msgs_in.mutex, &ctx->msgs_out.mutex,
								  &ctx->mid_mutex}) {
			pthread_mutex_init(m, nullptr);
		}
		ctx->wake_read_fd = ctx->wake_write_fd = -1;
		ctx->transport = corv_t_tcp;
		ctx->protocol = PROTOCOL_VERSION_v311;
		int sv[2];
		if(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
		fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
		fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
		ctx->sock = sv[0];
		peer = sv[1];
	}
	~TestConn()
	{
		packet__cleanup_all(ctx);
		alias__free_all(ctx);
		will__clear(ctx);
		if(ctx->sock >= 0) close(ctx->sock);
		if(peer >= 0) close(peer);
		free(ctx);
	}
	TestConn(const TestConn &) = delete;
	TestConn &operator=(const TestConn &) = delete;

	void send_bytes(const Bytes &b) const
	{
		if(!b.empty() && write(peer, b.data(), b.size()) != (ssize_t)b.size()) abort();
	}
	/* Everything the connection has written so far. */
	Bytes received() const
	{
		Bytes out;
		uint8_t buf[4096];
		ssize_t n;
		while((n = read(peer, buf, sizeof(buf))) > 0) out.insert(out.end(), buf, buf + n);
		return out;
	}
};

/* An incoming packet record over a copy of `body` (the record does not own it). */
inline corvelane__packet_in packet_over(Bytes &body)
{
	corvelane__packet_in in{};
	in.payload = body.empty() ? nullptr : body.data();
	in.remaining_length = (uint32_t)body.size();
	return in;
}

/* The wire bytes of an outgoing packet (from the command byte on). */
inline Bytes wire_bytes(const corvelane__packet *p)
{
	return Bytes(p->payload + CORV_WS_FRAME_RESERVE, p->payload + p->packet_length);
}

#endif
