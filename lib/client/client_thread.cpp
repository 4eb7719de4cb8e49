/* The library's own network thread, the internal logger that feeds the application's log
 * callback, and the continuation of an MQTT v5 extended authentication. */
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include "client_internal.h"
#include "send_corv.h"

namespace {

void *network_thread_main(void *arg)
{
	auto *corv = static_cast<struct corvelane *>(arg);
	/* Cancellation (a forced loop_stop, destroy) takes effect only where the loop waits for the
	 * network or sleeps (see cancellable_poll): never in a callback or half-way through a packet. */
	pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, NULL);

	/* Nothing to run before the application's connect call has returned: the socket it opens
	 * does not exist before, and a pass now would take it for a lost connection. */
	while(corv->loop_running) {
		bool started;
		{
			CORV_CLIENT_LOCK(lock, corv->state_mutex);
			started = corv->connect_started || corv->conn_state != corv_cs_new;
		}
		if(started) {
			/* The state changes inside a connect call: wait for that call to return. */
			CORV_CLIENT_LOCK(connecting, corv->connect_mutex);
			break;
		}
		struct timespec ts = {0, 10 * 1000 * 1000};
		pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, NULL);
		nanosleep(&ts, NULL);
		pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, NULL);
	}

	if(corv->loop_running) {
		int timeout = corv->keepalive ? (int)corv->keepalive * 1000 : 86400000;
		client__loop_forever(corv, timeout, 1);
	}

	bool destroy;
	{
		CORV_CLIENT_LOCK(lock, corv->callback_mutex);
		destroy = corv->destroy_pending;
	}
	if(destroy) {
		/* The application destroyed the client from one of its callbacks; the thread is detached. */
		corv->thread_mode = 0;
		client__free(corv);
		return NULL;
	}
	/* thread_mode stays 1: the thread still has to be joined, by loop_stop or destroy. Clearing it
	 * here would leave no one to join it. */
	return NULL;
}

} // namespace

int log__printf(struct corvelane *corv, unsigned int priority, const char *fmt, ...)
{
	if(!corv || !fmt) return CORV_ERR_SUCCESS;

	corvelane_cb_log on_log;
	{
		CORV_CLIENT_LOCK(lock, corv->callback_mutex);
		on_log = corv->destroy_pending ? NULL : corv->on_log;
	}
	if(!on_log) return CORV_ERR_SUCCESS;

	size_t len = strlen(fmt) + 500;
	char *text = (char *)corvelane_malloc(len);
	if(!text) return CORV_ERR_NOMEM;

	va_list va;
	va_start(va, fmt);
	vsnprintf(text, len, fmt, va);
	va_end(va);
	text[len - 1] = '\0';

	on_log(corv, corv->user_data, (int)priority, text);
	corvelane_free(text);
	return CORV_ERR_SUCCESS;
}

extern "C" {

int corvelane_loop_start(struct corvelane *corv)
{
	if(!corv || corv->thread_mode != 0) return CORV_ERR_INVAL;

	corv->loop_running = true;
	corv->thread_mode = 1;
	pthread_t thread;
	if(pthread_create(&thread, NULL, network_thread_main, corv) != 0) {
		corv->thread_mode = 0;
		corv->loop_running = false;
		return CORV_ERR_ERRNO;
	}
	corv->thread_id = thread;
	return CORV_ERR_SUCCESS;
}

int corvelane_loop_stop(struct corvelane *corv, bool force)
{
	if(!corv || corv->thread_mode != 1) return CORV_ERR_INVAL;

	corv->loop_running = false;
	client__wake(corv);
	/* From a callback on the network thread itself: the loop ends when the callback returns; the
	 * thread stays joinable for a later loop_stop or destroy from another thread. */
	if(pthread_equal(corv->thread_id, pthread_self())) return CORV_ERR_SUCCESS;
	if(force) pthread_cancel(corv->thread_id);
	pthread_join(corv->thread_id, NULL);
	corv->thread_id = pthread_self();
	corv->thread_mode = 0;
	return CORV_ERR_SUCCESS;
}

int corvelane_threaded_set(struct corvelane *corv, bool threaded)
{
	if(!corv) return CORV_ERR_INVAL;
	corv->thread_mode = threaded ? 2 : 0;
	return CORV_ERR_SUCCESS;
}

int corvelane_ext_auth_continue(struct corvelane *corv, const char *auth_method, uint16_t auth_data_len,
								const void *auth_data, const corvelane_property *properties)
{
	corvelane_property *props = NULL;
	int rc = corvelane_property_copy_all(&props, properties);
	if(rc) return rc;

	if(!corv || corv->protocol != PROTOCOL_VERSION_v5 || !auth_method) {
		corvelane_property_free_all(&props);
		return CORV_ERR_PROTOCOL;
	}

	rc = corvelane_property_add_string(&props, MQTT_PROP_AUTHENTICATION_METHOD, auth_method);
	if(!rc && auth_data && auth_data_len > 0) {
		rc = corvelane_property_add_binary(&props, MQTT_PROP_AUTHENTICATION_DATA, auth_data, auth_data_len);
	}
	if(rc) {
		corvelane_property_free_all(&props);
		return rc;
	}

	uint32_t remaining_length = corvelane_property_get_remaining_length(props) + 1;
	if(packet__check_oversize(corv, remaining_length)) {
		corvelane_property_free_all(&props);
		return CORV_ERR_OVERSIZE_PACKET;
	}

	struct corvelane__packet *packet = NULL;
	rc = packet__alloc(&packet, CMD_AUTH, remaining_length);
	if(rc) {
		corvelane_property_free_all(&props);
		return rc;
	}
	packet__write_byte(packet, MQTT_RC_CONTINUE_AUTHENTICATION);
	rc = property__write_all(packet, props, true);
	corvelane_property_free_all(&props);
	if(rc) {
		packet__free(packet);
		return rc;
	}
	return packet__queue(corv, packet);
}

} // extern "C"
