/* Inert stand-ins for the client-library functions the protocol layer calls, for the fuzz target that
 * drives the layer alone: nothing is logged, no packet is handled, no store holds anything. */
#include "client_seams.h"
#include "proto_hooks.h"

void proto__limits(struct proto_limits *limits)
{
	*limits = {};
	limits->connect_packet_limit = UINT32_MAX;
	limits->ack_packet_limit = UINT32_MAX;
	limits->subscribe_packet_limit = UINT32_MAX;
	limits->auth_packet_limit = UINT32_MAX;
}

bool proto__first_packet_must_be_connect(struct corvelane *)
{
	return false;
}

int log__printf(struct corvelane *, unsigned int, const char *, ...)
{
	return 0;
}

int handle__packet(struct corvelane *)
{
	return CORV_ERR_NOT_SUPPORTED;
}

void callback__on_disconnect(struct corvelane *, int, const corvelane_property *)
{
}

int message__delete(struct corvelane *, uint16_t, int, int)
{
	return CORV_ERR_NOT_FOUND;
}

int message__remove(struct corvelane *, uint16_t, int, struct corvelane_msg_record **message, int)
{
	*message = nullptr;
	return CORV_ERR_NOT_FOUND;
}

int message__out_update(struct corvelane *, uint16_t, int, int)
{
	return CORV_ERR_NOT_FOUND;
}

int message__release_to_inflight(struct corvelane *, int)
{
	return CORV_ERR_SUCCESS;
}

void message__cleanup(struct corvelane_msg_record **message)
{
	if(!message || !*message) return;
	corvelane_free((*message)->msg.topic);
	corvelane_free((*message)->msg.payload);
	corvelane_property_free_all(&(*message)->properties);
	corvelane_free(*message);
	*message = nullptr;
}

void callback__on_publish(struct corvelane *, int, int, const corvelane_property *)
{
}

void callback__on_message(struct corvelane *, const struct corvelane_message *, const corvelane_property *)
{
}

void callback__on_subscribe(struct corvelane *, int, int, const int *, const corvelane_property *)
{
}

void callback__on_unsubscribe(struct corvelane *, int, int, const int *, const corvelane_property *)
{
}
