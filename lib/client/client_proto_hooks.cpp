/* The client library's answers to the protocol layer's questions about limits and the first packet. */
#include "client_internal.h"
#include "proto_hooks.h"

void proto__limits(struct proto_limits *limits)
{
	/* A client accepts whatever the server sends, up to the protocol maximum. */
	*limits = {};
	limits->connect_packet_limit = UINT32_MAX;
	limits->ack_packet_limit = UINT32_MAX;
	limits->subscribe_packet_limit = UINT32_MAX;
	limits->auth_packet_limit = UINT32_MAX;
}

bool proto__first_packet_must_be_connect(struct corvelane *)
{
	return false; /* a client's first packet is CONNACK */
}
