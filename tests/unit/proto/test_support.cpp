/* Test doubles for the client-library functions the protocol layer calls (the message-store and
 * callback doubles of the acknowledgement tests are in test_handle_ack.cpp). */
#include <cstdarg>
#include <cstdio>

#include <gtest/gtest.h>

#include "client_seams.h"
#include "proto_test_support.h"

TestHooks g_hooks;

void TestHooks::reset()
{
	*this = TestHooks{};
	limits.connect_packet_limit = UINT32_MAX;
	limits.ack_packet_limit = UINT32_MAX;
	limits.subscribe_packet_limit = UINT32_MAX;
	limits.auth_packet_limit = UINT32_MAX;
}

int handle__packet(struct corvelane *ctx)
{
	const corvelane__packet_in &in = ctx->in_packet;
	DispatchedPacket p{in.command, {}};
	if(in.remaining_length) p.body.assign(in.payload, in.payload + in.remaining_length);
	g_hooks.dispatched.push_back(std::move(p));
	return g_hooks.dispatch_result;
}

int log__printf(struct corvelane *, unsigned int, const char *fmt, ...)
{
	char buf[1024];
	va_list va;
	va_start(va, fmt);
	vsnprintf(buf, sizeof(buf), fmt, va);
	va_end(va);
	g_hooks.log_lines.emplace_back(buf);
	return 0;
}

void proto__limits(struct proto_limits *limits)
{
	*limits = g_hooks.limits;
}

bool proto__first_packet_must_be_connect(struct corvelane *ctx)
{
	return g_hooks.first_packet_rule && ctx->state == corv_cs_new;
}

void callback__on_disconnect(struct corvelane *, int rc, const corvelane_property *)
{
	g_hooks.disconnect_callbacks.push_back(rc);
}

/* Frees a record the way the client library's store does. */
void message__cleanup(struct corvelane_msg_record **message)
{
	if(!message || !*message) return;
	corvelane_free((*message)->msg.topic);
	corvelane_free((*message)->msg.payload);
	corvelane_property_free_all(&(*message)->properties);
	corvelane_free(*message);
	*message = NULL;
}
