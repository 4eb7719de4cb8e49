/* Level-triggered epoll back end. Output interest is registered only while output is pending, so
 * idle connections cost nothing. Event data points at a listener_socket (item_kind 1) or at a
 * connection record (item_kind 2). */
#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include "broker_internal.h"
#include "proto_hooks.h"

// Waits for socket events and turns them into accepts, reads, writes and disconnects. A connection
// enters through mux_epoll__new, and later changes of interest go through set_events, which
// compares them with context->events, the record of what was last asked for. mux_epoll__handle
// runs one round: it waits, refreshes the clocks in db, then serves the batch with writes deferred
// until its end. db.epoll_fd is shared with the listener code, which takes a value above 0 as
// open, so mux_epoll__init has to come first.
#define MAX_EVENTS 1000

static struct epoll_event ep_events[MAX_EVENTS];

int mux_epoll__init(void)
{
	memset(ep_events, 0, sizeof(ep_events));
	db.epoll_fd = epoll_create(MAX_EVENTS);
	if(db.epoll_fd == -1) {
		log__printf(nullptr, CORV_LOG_ERR, "Error in epoll creating: %s", strerror(errno));
		db.epoll_fd = 0;
		return CORV_ERR_UNKNOWN;
	}
	return CORV_ERR_SUCCESS;
}

int mux_epoll__add_listeners(struct listener_socket *listensock, int listensock_count)
{
	for(int i = 0; i < listensock_count; i++) {
		struct epoll_event ev;
		memset(&ev, 0, sizeof(ev));
		ev.events = EPOLLIN;
		// The kernel hands this address back with each event, so the array must not move or be
		// freed while its sockets are registered.
		ev.data.ptr = &listensock[i];
		if(epoll_ctl(db.epoll_fd, EPOLL_CTL_ADD, listensock[i].sock, &ev) == -1) {
			log__printf(nullptr, CORV_LOG_ERR, "Error in epoll initial registering: %s", strerror(errno));
			return CORV_ERR_UNKNOWN;
		}
	}
	return CORV_ERR_SUCCESS;
}

int mux_epoll__delete_listeners(struct listener_socket *listensock, int listensock_count)
{
	for(int i = 0; i < listensock_count; i++) {
		if(listensock[i].sock == -1) {
			continue;
		}
		struct epoll_event ev;
		memset(&ev, 0, sizeof(ev));
		if(epoll_ctl(db.epoll_fd, EPOLL_CTL_DEL, listensock[i].sock, &ev) == -1) {
			return CORV_ERR_UNKNOWN;
		}
	}
	return CORV_ERR_SUCCESS;
}

static int rearm(struct corvelane *context, uint32_t events, const char *errmsg)
{
	struct epoll_event ev;
	memset(&ev, 0, sizeof(ev));
	ev.events = events;
	ev.data.ptr = context;
	if(epoll_ctl(db.epoll_fd, EPOLL_CTL_MOD, context->sock, &ev) == -1) {
		// A descriptor epoll does not know (ENOENT) is added instead of modified. errmsg serves as
		// the format string, so it needs exactly one %s.
		if(errno != ENOENT || epoll_ctl(db.epoll_fd, EPOLL_CTL_ADD, context->sock, &ev) == -1) {
			log__printf(nullptr, CORV_LOG_DEBUG, errmsg, strerror(errno));
		}
	}
	return 0;
}

/* The interest to register: reading unless paused (then only the peer's close), writing when asked for. */
static void set_events(struct corvelane *context, uint32_t want, const char *errmsg)
{
	if(context->sock != -1 && (uint32_t)context->events != want) {
		rearm(context, want, errmsg);
	}
	context->events = (int)want;
}

int mux_epoll__add_out(struct corvelane *context)
{
	set_events(context, (context->input_paused ? (uint32_t)EPOLLRDHUP : (uint32_t)EPOLLIN) | EPOLLOUT, "Error in epoll re-registering to EPOLLOUT: %s");
	return CORV_ERR_SUCCESS;
}

int mux_epoll__remove_out(struct corvelane *context)
{
	set_events(context, context->input_paused ? (uint32_t)EPOLLRDHUP : (uint32_t)EPOLLIN, "Error in epoll re-registering to EPOLLIN: %s");
	return CORV_ERR_SUCCESS;
}

void mux_epoll__set_input(struct corvelane *context, bool paused)
{
	context->input_paused = paused;
	// The output bit is carried over from the recorded interest: pausing a connection at EPOLLIN |
	// EPOLLOUT gives EPOLLRDHUP | EPOLLOUT, so pending output can still drain.
	set_events(context, (paused ? (uint32_t)EPOLLRDHUP : (uint32_t)EPOLLIN) | ((uint32_t)context->events & EPOLLOUT),
			   "Error in epoll re-registering: %s");
}

int mux_epoll__new(struct corvelane *context)
{
	struct epoll_event ev;
	memset(&ev, 0, sizeof(ev));
	ev.events = EPOLLIN;
	ev.data.ptr = context;
	if(epoll_ctl(db.epoll_fd, EPOLL_CTL_ADD, context->sock, &ev) == -1) {
		if(errno != EEXIST) {
			log__printf(nullptr, CORV_LOG_ERR, "Error in epoll accepting: %s", strerror(errno));
		}
	}
	context->events = EPOLLIN;
	return CORV_ERR_SUCCESS;
}

int mux_epoll__delete(struct corvelane *context)
{
	if(context->sock != -1) {
		struct epoll_event ev;
		memset(&ev, 0, sizeof(ev));
		if(epoll_ctl(db.epoll_fd, EPOLL_CTL_DEL, context->sock, &ev) == -1) {
			return 1;
		}
		/* Its descriptor is about to be closed: a listener paused for lack of them may go on. */
		net__descriptor_freed();
	}
	return 0;
}

/* Reads by transport; loops while TLS still holds decrypted input (it gives no new epoll event). */
static void loop_handle_reads(struct corvelane *context)
{
	do {
		int rc;
		switch(context->transport) {
			case corv_t_tcp:
			case corv_t_ws:
				rc = packet__read(context);
				break;
			case corv_t_http:
				rc = http__read(context);
				break;
			case corv_t_proxy_v2:
				rc = proxy_v2__read(context);
				break;
			case corv_t_proxy_v1:
				rc = proxy_v1__read(context);
				break;
			default:
				rc = CORV_ERR_INVAL;
				break;
		}
		if(rc) {
			do_disconnect(context, rc);
			return;
		}
		if(context->state == corv_cs_delayed_auth) {
			/* Its CONNECT waits for its check; the rest is handled once that is done. */
			mux__pause_input(context);
			// Bytes TLS has already decrypted stay with the session until mux__resume_input reads
			// on.
			return;
		}
	} while(context->sock != -1 && context->ssl && SSL_pending(context->ssl));
}

void mux_epoll__read_now(struct corvelane *context)
{
	if(context->sock != -1) {
		loop_handle_reads(context);
	}
}

/* Writes pending output; false when the connection was ended. */
static bool loop_handle_write(struct corvelane *context)
{
	if(context->state == corv_cs_connect_pending) {
		int err = 0;
		socklen_t len = sizeof(err);
		// An asynchronous connect reports its outcome through SO_ERROR once the socket turns
		// writable; 0 means it is established.
		if(getsockopt(context->sock, SOL_SOCKET, SO_ERROR, &err, &len) == -1) {
			do_disconnect(context, CORV_ERR_CONN_LOST);
			return false;
		}
		if(err == 0) {
			corvelane__set_state(context, corv_cs_new);
		}
	}
	int rc = packet__write(context);
	if(rc) {
		do_disconnect(context, rc);
		return false;
	}
	return true;
}

int mux_epoll__handle(void)
{
	net__accept_check_resume();
	// With password checks waiting the loop polls without sleeping. Otherwise it wakes after 100
	// ms at the latest, which also bounds how late a pause in accepting is noticed to be over.
	int count = epoll_wait(db.epoll_fd, ep_events, MAX_EVENTS, password_file__checks_waiting() ? 0 : 100);
	// Saved at once, because the clock calls below may overwrite errno.
	int wait_errno = errno;

	db.now_s = corvelane_time();
	clock_gettime(CLOCK_REALTIME, &db.now_real_ts);
	db.now_real_s = db.now_real_ts.tv_sec;

	if(count == -1) {
		if(wait_errno != EINTR) {
			log__printf(nullptr, CORV_LOG_ERR, "Error in epoll waiting: %s.", strerror(wait_errno));
		}
		return CORV_ERR_SUCCESS;
	}

	// The early return above comes before this call, and the loop below leaves a connection with
	// continue, so the flush at the end is reached whenever deferral began.
	packet__defer_writes_begin();
	for(int i = 0; i < count; i++) {
		struct epoll_event *ev = &ep_events[i];
		// Both record types must begin with their 32-bit item_kind, since it is read before the
		// type is known.
		uint32_t kind = *(uint32_t *)ev->data.ptr;

		if(kind == CORV_ITEM_KIND_LISTENER) {
			if(ev->events & (EPOLLIN | EPOLLPRI)) {
				struct listener_socket *ls = (struct listener_socket *)ev->data.ptr;
				net__socket_accept_all(ls);
			}
			continue;
		}

		struct corvelane *context = (struct corvelane *)ev->data.ptr;
		// An earlier event of this batch may have closed the connection; its record must therefore
		// stay allocated until the batch is done.
		if(context->sock == -1) {
			continue;
		}
		if(context->input_paused && (ev->events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
			/* It left before its CONNECT was judged; what it sent after it is of no use now. */
			do_disconnect(context, CORV_ERR_CONN_LOST);
			continue;
		}
		// Taken before the write, which may change the state. During a handshake TLS may need
		// either direction whatever the event says, so both a write and a read are tried.
		bool tls_handshaking = context->ssl && context->state == corv_cs_new;
		if((ev->events & EPOLLOUT) || context->want_write) {
			if(!loop_handle_write(context)) {
				continue;
			}
			if((ev->events & EPOLLIN) || tls_handshaking) {
				loop_handle_reads(context);
			} else if(ev->events & (EPOLLERR | EPOLLHUP)) {
				do_disconnect(context, CORV_ERR_CONN_LOST);
			}
		} else {
			if(tls_handshaking) {
				if(!loop_handle_write(context)) {
					continue;
				}
				if(context->sock != -1) {
					loop_handle_reads(context);
				}
			} else if(ev->events & EPOLLIN) {
				loop_handle_reads(context);
			} else if(ev->events & (EPOLLERR | EPOLLHUP)) {
				// Reached without EPOLLIN; when input is also reported, it is read first, so data
				// sent just before a hang-up still gets its turn.
				do_disconnect(context, CORV_ERR_CONN_LOST);
			}
		}
	}
	packet__flush_deferred();
	return CORV_ERR_SUCCESS;
}

int mux_epoll__cleanup(void)
{
	if(db.epoll_fd > 0) {
		close(db.epoll_fd);
	}
	db.epoll_fd = 0;
	return CORV_ERR_SUCCESS;
}
