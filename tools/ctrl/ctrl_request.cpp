/* One request and its reply: connect, subscribe to the response topic, publish the request once the
 * subscription is in place (so the reply cannot be missed), hand the reply to the module's printer. */
#include "ctrl.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "corvelane.h"

namespace {

struct exchange {
	ctrl_request_ctx *ctx;
	pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
	pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
	bool done = false;
	int result = 0;
	char tls_error[256] = ""; /* the TLS library's reason for a failed handshake, from the log */
};

void finish(exchange *ex, int result)
{
	pthread_mutex_lock(&ex->lock);
	if(!ex->done) {
		ex->done = true;
		ex->result = result;
	}
	pthread_cond_signal(&ex->cond);
	pthread_mutex_unlock(&ex->lock);
}

void on_connect(struct corvelane *corv, void *userdata, int rc, int, const corvelane_property *)
{
	exchange *ex = static_cast<exchange *>(userdata);
	if(rc) {
		fprintf(stderr, "Error: Connection refused: %s\n", corvelane_reason_string(rc));
		finish(ex, CORV_ERR_CONN_REFUSED);
		return;
	}
	int src = corvelane_subscribe(corv, nullptr, ex->ctx->response_topic, 1);
	if(src) {
		fprintf(stderr, "Error: Unable to subscribe: %s.\n", corvelane_strerror(src));
		finish(ex, src);
	}
}

void on_subscribe(struct corvelane *corv, void *userdata, int, int qos_count, const int *granted,
				  const corvelane_property *)
{
	exchange *ex = static_cast<exchange *>(userdata);
	if(qos_count < 1 || granted[0] >= 128) {
		fprintf(stderr, "Error: Subscribe failed, check you have permission to access this module.\n");
		finish(ex, CORV_ERR_ACL_DENIED);
		return;
	}
	const char *payload = ex->ctx->payload ? ex->ctx->payload : "";
	int prc = corvelane_publish(corv, nullptr, ex->ctx->request_topic, (int)strlen(payload), payload, 1, false);
	if(prc) {
		fprintf(stderr, "Error: Unable to publish: %s.\n", corvelane_strerror(prc));
		finish(ex, prc);
	}
}

void on_publish(struct corvelane *, void *userdata, int, int reason_code, const corvelane_property *)
{
	if(reason_code >= 128) {
		fprintf(stderr, "Error: Publish failed, check you have permission to access this module.\n");
		finish(static_cast<exchange *>(userdata), CORV_ERR_ACL_DENIED);
	}
}

void on_message(struct corvelane *, void *userdata, const struct corvelane_message *msg, const corvelane_property *)
{
	exchange *ex = static_cast<exchange *>(userdata);
	if(!msg->topic || strcmp(msg->topic, ex->ctx->response_topic)) {
		return;
	}
	pthread_mutex_lock(&ex->lock);
	bool already = ex->done;
	pthread_mutex_unlock(&ex->lock);
	if(already) {
		return;
	}
	int rc = 0;
	if(ex->ctx->payload_callback) {
		rc = ex->ctx->payload_callback(ex->ctx, msg->payloadlen, msg->payload);
	}
	finish(ex, rc);
}

/* An OpenSSL error line reads "OpenSSL Error ...: error:<code>:<library>::<reason>"; the reason is
 * what tells a certificate that failed verification from other failures. */
void on_log(struct corvelane *, void *userdata, int level, const char *str)
{
	exchange *ex = static_cast<exchange *>(userdata);
	const char *ssl_text = str && (level & CORV_LOG_ERR) && !strncmp(str, "OpenSSL", 7) ? strstr(str, "error:") : nullptr;
	if(!ssl_text) {
		return;
	}
	const char *reason = strstr(ssl_text, "::");
	pthread_mutex_lock(&ex->lock);
	snprintf(ex->tls_error, sizeof(ex->tls_error), "%s", reason ? reason + 2 : ssl_text);
	pthread_mutex_unlock(&ex->lock);
}

void on_disconnect(struct corvelane *, void *userdata, int rc, const corvelane_property *)
{
	exchange *ex = static_cast<exchange *>(userdata);
	pthread_mutex_lock(&ex->lock);
	bool already = ex->done;
	char tls_error[sizeof(ex->tls_error)];
	snprintf(tls_error, sizeof(tls_error), "%s", ex->tls_error);
	pthread_mutex_unlock(&ex->lock);
	if(!already) {
		if(tls_error[0]) {
			fprintf(stderr, "Error: Connection lost: TLS error: %s.\n", tls_error);
		} else {
			fprintf(stderr, "Error: Connection lost: %s.\n",
					rc >= 128 ? corvelane_reason_string(rc) : corvelane_strerror(rc));
		}
		finish(ex, CORV_ERR_CONN_LOST);
	}
}

} // namespace

int client_request_response(ctrl_request_ctx *ctx)
{
	corv_config *cfg = &ctx->cfg;
	if(!ctx->request_topic || !ctx->response_topic) {
		return CORV_ERR_INVAL;
	}
	corvelane_lib_init();
	exchange ex;
	ex.ctx = ctx;

	int rc = 0;
	struct corvelane *corv = corvelane_new(cfg->id, true, &ex);
	if(!corv) {
		fprintf(stderr, "Error: Unable to create the client (%s).\n", corvelane_strerror(cfg->id ? CORV_ERR_INVAL : CORV_ERR_NOMEM));
		corvelane_lib_cleanup();
		return 1;
	}
	corvelane_int_option(corv, CORV_OPT_PROTOCOL_VERSION, 5);
	if(cfg->username || cfg->password) {
		rc = corvelane_username_pw_set(corv, cfg->username, cfg->password);
	}
	if(!rc && (cfg->cafile || cfg->capath || cfg->certfile || cfg->keyfile)) {
		rc = corvelane_tls_set(corv, cfg->cafile, cfg->capath, cfg->certfile, cfg->keyfile, nullptr);
		if(rc) {
			fprintf(stderr, "Error: Problem setting TLS options: %s.\n",
					rc == CORV_ERR_INVAL ? "File not found" : corvelane_strerror(rc));
		}
	}
	if(!rc && cfg->use_tls) {
		rc = corvelane_int_option(corv, CORV_OPT_TLS_USE_OS_CERTS, 1);
	}
	if(!rc && cfg->insecure) {
		rc = corvelane_tls_insecure_set(corv, true);
	}
	if(rc) {
		corvelane_destroy(corv);
		corvelane_lib_cleanup();
		return rc;
	}
	corvelane_connect_v5_callback_set(corv, on_connect);
	corvelane_subscribe_v5_callback_set(corv, on_subscribe);
	corvelane_publish_v5_callback_set(corv, on_publish);
	corvelane_message_v5_callback_set(corv, on_message);
	corvelane_disconnect_v5_callback_set(corv, on_disconnect);
	corvelane_log_callback_set(corv, on_log);

	bool tls = cfg->use_tls || cfg->cafile || cfg->capath;
	int port = cfg->port != -1 ? cfg->port : (tls ? 8883 : 1883);
	rc = corvelane_connect(corv, cfg->host ? cfg->host : "localhost", port, 60);
	if(rc) {
		fprintf(stderr, "Error: Unable to connect (%s).\n",
				rc == CORV_ERR_ERRNO ? strerror(errno) : corvelane_strerror(rc));
		corvelane_destroy(corv);
		corvelane_lib_cleanup();
		return rc;
	}
	rc = corvelane_loop_start(corv);
	if(rc) {
		fprintf(stderr, "Error: %s.\n", corvelane_strerror(rc));
		corvelane_destroy(corv);
		corvelane_lib_cleanup();
		return rc;
	}

	struct timespec deadline;
	clock_gettime(CLOCK_REALTIME, &deadline);
	deadline.tv_sec += cfg->timeout;
	pthread_mutex_lock(&ex.lock);
	while(!ex.done) {
		if(pthread_cond_timedwait(&ex.cond, &ex.lock, &deadline) == ETIMEDOUT) {
			break;
		}
	}
	bool timed_out = !ex.done;
	ex.done = true; /* late callbacks change nothing now */
	rc = timed_out ? CORV_ERR_TIMEOUT : ex.result;
	pthread_mutex_unlock(&ex.lock);
	if(timed_out) {
		fprintf(stderr, "Error: Timed out waiting for a response.\n");
	}

	corvelane_disconnect(corv);
	corvelane_loop_stop(corv, false);
	corvelane_destroy(corv);
	corvelane_lib_cleanup();
	return rc;
}
