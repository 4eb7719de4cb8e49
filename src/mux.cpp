/* Multiplexer front: every call goes to the epoll back end of the same name. */
#include "broker_internal.h"

// Forwards multiplexer calls to the epoll back end. Pausing and resuming input share one back-end
// call told apart by a flag, and resuming also reads at once.
int mux__init(void)
{
	return mux_epoll__init();
}

int mux__add_listeners(struct listener_socket *listensock, int listensock_count)
{
	return mux_epoll__add_listeners(listensock, listensock_count);
}

int mux__delete_listeners(struct listener_socket *listensock, int listensock_count)
{
	return mux_epoll__delete_listeners(listensock, listensock_count);
}

int mux__add_out(struct corvelane *context)
{
	return mux_epoll__add_out(context);
}

int mux__remove_out(struct corvelane *context)
{
	return mux_epoll__remove_out(context);
}

void mux__pause_input(struct corvelane *context)
{
	mux_epoll__set_input(context, true);
}

void mux__resume_input(struct corvelane *context)
{
	if(!context->input_paused) {
		return;
	}
	mux_epoll__set_input(context, false);
	// TLS may hold bytes decrypted before the pause, and epoll raises no event for those, so the
	// connection is read here without waiting for one.
	mux_epoll__read_now(context);
}

int mux__new(struct corvelane *context)
{
	return mux_epoll__new(context);
}

int mux__delete(struct corvelane *context)
{
	return mux_epoll__delete(context);
}

int mux__handle(void)
{
	return mux_epoll__handle();
}

int mux__cleanup(void)
{
	return mux_epoll__cleanup();
}
