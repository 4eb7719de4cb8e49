/* The network loop: one pass waits for the socket (or a wake-up), reads, writes and runs the
 * keepalive check; loop_forever repeats passes and reconnects after a lost connection until a
 * requested disconnect completes or loop_stop clears loop_running. */
#include <errno.h>
#include <poll.h>
#include <pthread.h>

#include <openssl/ssl.h>

#include "client_internal.h"
#include "net_corv.h"

namespace {

/* Results after which reconnecting cannot help. */
bool is_fatal(int rc)
{
	switch(rc) {
		case CORV_ERR_NOMEM:
		case CORV_ERR_PROTOCOL:
		case CORV_ERR_INVAL:
		case CORV_ERR_NOT_FOUND:
		case CORV_ERR_TLS:
		case CORV_ERR_PAYLOAD_SIZE:
		case CORV_ERR_NOT_SUPPORTED:
		case CORV_ERR_AUTH:
		case CORV_ERR_ACL_DENIED:
		case CORV_ERR_UNKNOWN:
		case CORV_ERR_EAI:
		case CORV_ERR_PROXY:
		case CORV_ERR_MALFORMED_PACKET:
		case CORV_ERR_MALFORMED_UTF8:
		case CORV_ERR_DUPLICATE_PROPERTY:
		case CORV_ERR_TLS_HANDSHAKE:
		case CORV_ERR_OCSP:
			return true;
		default:
			return false;
	}
}

/* A forced loop_stop cancels the network thread only while it waits here, holding no lock and no
 * packet or message: elsewhere (inside a callback, say) cancellation is off, so the callback
 * finishes and nothing it was handed is lost. */
int cancellable_poll(struct pollfd *pfds, nfds_t count, int timeout)
{
	int old_state;
	pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old_state);
	int n = poll(pfds, count, timeout);
	int saved = errno;
	pthread_setcancelstate(old_state, NULL);
	errno = saved;
	return n;
}

bool disconnect_wanted(struct corvelane *corv)
{
	return corvelane__get_request_disconnect(corv) || corvelane__get_state(corv) == corv_cs_disconnecting;
}

/* Closes the socket of a completed, requested disconnect and tells the application. */
void finish_disconnect(struct corvelane *corv)
{
	net__socket_close(corv);
	callback__on_disconnect(corv, CORV_ERR_SUCCESS, NULL);
}

/* Sleeps `seconds`, woken early by loop_stop or a disconnect request through the socket pair. */
void interruptible_sleep(struct corvelane *corv, unsigned int seconds)
{
	client__drain_wake(corv);
	struct pollfd pfd = {corv->wake_read_fd, POLLIN, 0};
	long long remaining_ms = (long long)seconds * 1000;
	while(remaining_ms > 0 && corv->loop_running && !disconnect_wanted(corv)) {
		int step = remaining_ms > 1000 ? 1000 : (int)remaining_ms;
		if(pfd.fd >= 0) {
			int n = cancellable_poll(&pfd, 1, step);
			if(n > 0) client__drain_wake(corv);
		} else {
			cancellable_poll(NULL, 0, step);
		}
		remaining_ms -= step;
	}
}

unsigned int reconnect_delay(struct corvelane *corv)
{
	if(corv->reconnect_delay_max <= corv->reconnect_delay) return corv->reconnect_delay;
	unsigned long long delay;
	if(corv->reconnect_backoff) {
		/* Exponential: delay × 2^attempts, with the shift bounded before it can overflow. */
		unsigned int shift = corv->reconnects > 31 ? 31 : corv->reconnects;
		delay = (unsigned long long)corv->reconnect_delay << shift;
	} else {
		delay = (unsigned long long)corv->reconnect_delay * ((unsigned long long)corv->reconnects + 1);
	}
	if(delay > corv->reconnect_delay_max) delay = corv->reconnect_delay_max;
	return (unsigned int)delay;
}

} // namespace

int client__loop_forever(struct corvelane *corv, int timeout, int max_packets)
{
	int rc = CORV_ERR_SUCCESS;
	corv->reconnects = 0;
	while(true) {
		do {
			rc = corvelane_loop(corv, timeout, max_packets);
		} while(rc == CORV_ERR_SUCCESS && corv->loop_running);

		if(!corv->loop_running) return rc;
		if(disconnect_wanted(corv)) return CORV_ERR_SUCCESS;
		if(is_fatal(rc)) return rc;

		/* Lost: try again until connected, asked to stop, or told to disconnect. */
		do {
			interruptible_sleep(corv, reconnect_delay(corv));
			if(!corv->loop_running) return CORV_ERR_SUCCESS;
			if(disconnect_wanted(corv)) return CORV_ERR_SUCCESS;
			rc = client__reconnect_lost(corv);
			if(rc) {
				corv->reconnects++;
				if(rc == CORV_ERR_INVAL || rc == CORV_ERR_NOMEM) return rc;
			}
		} while(rc != CORV_ERR_SUCCESS);
	}
}

extern "C" {

int corvelane_loop(struct corvelane *corv, int timeout, int max_packets)
{
	if(!corv || max_packets < 1) return CORV_ERR_INVAL;
	if(timeout < 0) timeout = 1000;

	if(!net__is_connected(corv)) return CORV_ERR_NO_CONN;
	if(client__disconnect_done(corv)) {
		finish_disconnect(corv);
		return CORV_ERR_SUCCESS;
	}

	/* A TLS session may hold decrypted input the socket no longer signals. */
	bool tls_pending = false;
	if(corv->tls_conn) {
		CORV_CLIENT_LOCK(tls_user, corv->current_out_packet_mutex);
		tls_pending = SSL_pending(corv->tls_conn) > 0;
	}
	if(tls_pending) {
		int rc = corvelane_loop_read(corv, max_packets);
		if(rc) {
			client__connection_lost(corv, rc);
			return rc;
		}
	}

	/* Never sleep past a keepalive deadline: a caller's long timeout (the network thread waits up
	 * to one keepalive period) would otherwise send PINGREQ late enough for the server to give up. */
	if(corv->keepalive > 0) {
		time_t due;
		{
			CORV_CLIENT_LOCK(lock, corv->msgtime_mutex);
			due = corv->next_send_due < corv->last_msg_in + corv->keepalive ? corv->next_send_due
																			 : corv->last_msg_in + corv->keepalive;
		}
		long long wait_ms = ((long long)due - (long long)corvelane_time()) * 1000;
		if(wait_ms < 0) wait_ms = 0;
		if(wait_ms < timeout) timeout = (int)wait_ms;
	}

	struct pollfd pfds[2];
	pfds[0].fd = corv->sock;
	pfds[0].events = POLLIN;
	pfds[0].revents = 0;
	if(corvelane_want_write(corv)) pfds[0].events |= POLLOUT;
	pfds[1].fd = corv->wake_read_fd; /* -1 is ignored by poll */
	pfds[1].events = POLLIN;
	pfds[1].revents = 0;

	int n = cancellable_poll(pfds, 2, timeout);
	if(n < 0) {
		if(errno == EINTR) return CORV_ERR_SUCCESS;
		return CORV_ERR_ERRNO;
	}
	if(pfds[1].revents & POLLIN) client__drain_wake(corv);

	if(net__is_connected(corv)) {
		if(pfds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
			int rc = corvelane_loop_read(corv, max_packets);
			if(rc || !net__is_connected(corv)) {
				client__connection_lost(corv, rc ? rc : CORV_ERR_CONN_LOST);
				return rc;
			}
		}
		if(pfds[0].revents & POLLOUT) {
			int rc = corvelane_loop_write(corv, max_packets);
			if(rc) {
				client__connection_lost(corv, rc);
				return rc;
			}
		}
	}
	if(client__disconnect_done(corv)) {
		finish_disconnect(corv);
		return CORV_ERR_SUCCESS;
	}
	return corvelane_loop_misc(corv);
}

int corvelane_loop_forever(struct corvelane *corv, int timeout, int max_packets)
{
	if(!corv) return CORV_ERR_INVAL;
	corv->loop_running = true;
	int rc = client__loop_forever(corv, timeout, max_packets);
	corv->loop_running = false;
	return rc;
}

int corvelane_loop_read(struct corvelane *corv, int max_packets)
{
	if(!corv || max_packets < 1) return CORV_ERR_INVAL;
	if(!net__is_connected(corv)) return CORV_ERR_NO_CONN;
	/* Whatever arrives may be what a stalled TLS write waited for: let it try again. */
	corv->tls_write_waits_for_read = false;
	if(socks5__active(corv)) return socks5__read(corv);
	if(ws__client_upgrading(corv)) return ws__client_read_upgrade(corv);
	int rc;
	do {
		rc = packet__read(corv);
	} while(rc == CORV_ERR_SUCCESS && corv->tls_conn && net__is_connected(corv) && SSL_pending(corv->tls_conn) > 0);
	return rc;
}

int corvelane_loop_write(struct corvelane *corv, int max_packets)
{
	if(!corv || max_packets < 1) return CORV_ERR_INVAL;
	if(!net__is_connected(corv)) return CORV_ERR_NO_CONN;
	int rc = packet__write(corv);
	/* OpenSSL answered the write with "wants to read" (SSL_write drives the handshake): the socket
	 * stays writable, so asking for writability again would return at once, for ever. */
	corv->tls_write_waits_for_read = rc == CORV_ERR_SUCCESS && corv->ssl && SSL_want_read(corv->ssl) &&
									 client__output_pending(corv);
	return rc;
}

int corvelane_loop_misc(struct corvelane *corv)
{
	if(!corv) return CORV_ERR_INVAL;
	if(!net__is_connected(corv)) return CORV_ERR_NO_CONN;
	return corvelane__check_keepalive(corv);
}

} // extern "C"
