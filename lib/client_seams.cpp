/* Weak stand-ins for the client library's message stores and callbacks (see client_seams.h), so
 * the client build links before the client library exists. Compiles to nothing in the broker. */
#ifndef WITH_BROKER

#include "client_seams.h"

// Acts as an empty message store: lookups by packet identifier report not found, releasing queued
// messages succeeds with nothing sent, and callbacks discard their arguments. Only the record
// cleanup does real work. Being weak, each definition gives way to an ordinary one of the same
// name at link time.
__attribute__((weak)) int message__delete(struct corvelane *, uint16_t, int, int)
{
	return CORV_ERR_NOT_FOUND;
}

// Clears the caller's pointer before failing, so passing it on to message__cleanup is harmless.
__attribute__((weak)) int message__remove(struct corvelane *, uint16_t, int, struct corvelane_msg_record **message,
										  int)
{
	*message = NULL;
	return CORV_ERR_NOT_FOUND;
}

__attribute__((weak)) int message__out_update(struct corvelane *, uint16_t, int, int)
{
	return CORV_ERR_NOT_FOUND;
}

__attribute__((weak)) int message__release_to_inflight(struct corvelane *, int)
{
	// An empty store has nothing waiting, which counts as success.
	return CORV_ERR_SUCCESS;
}

__attribute__((weak)) void message__cleanup(struct corvelane_msg_record **message)
{
	// Makes a repeated call on the same variable a no-op, since the first one leaves it NULL.
	if(!message || !*message) return;
	corvelane_free((*message)->msg.topic);
	corvelane_free((*message)->msg.payload);
	corvelane_property_free_all(&(*message)->properties);
	// The record goes last because the calls above reach its members through it.
	corvelane_free(*message);
	*message = NULL;
}

__attribute__((weak)) void callback__on_publish(struct corvelane *, int, int, const corvelane_property *)
{
}

__attribute__((weak)) void callback__on_message(struct corvelane *, const struct corvelane_message *,
												const corvelane_property *)
{
}

__attribute__((weak)) void callback__on_subscribe(struct corvelane *, int, int, const int *, const corvelane_property *)
{
}

__attribute__((weak)) void callback__on_unsubscribe(struct corvelane *, int, int, const int *,
													const corvelane_property *)
{
}

#endif
