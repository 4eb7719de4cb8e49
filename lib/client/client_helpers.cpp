/* One-call helpers: connect, subscribe to one topic, hand messages to a callback (or collect
 * copies) until done, disconnect. */
#include <errno.h>
#include <string.h>

#include "client_internal.h"

namespace {

struct helper_state {
	int (*callback)(struct corvelane *, void *, const struct corvelane_message *);
	void *userdata;
	const char *topic;
	int qos;
	int rc; /* CONNACK refusal or subscribe failure */
};

void on_connect(struct corvelane *corv, void *obj, int rc)
{
	auto *state = static_cast<helper_state *>(obj);
	if(rc) {
		state->rc = rc;
		corvelane_disconnect(corv);
		return;
	}
	int src = corvelane_subscribe(corv, NULL, state->topic, state->qos);
	if(src) {
		state->rc = src;
		corvelane_disconnect(corv);
	}
}

void on_message(struct corvelane *corv, void *obj, const struct corvelane_message *message)
{
	auto *state = static_cast<helper_state *>(obj);
	if(state->callback(corv, state->userdata, message)) corvelane_disconnect(corv);
}

/* Collects copies for corvelane_subscribe_simple. */
struct simple_state {
	struct corvelane_message *messages;
	int max_count;
	int count;
	bool want_retained;
};

int collect(struct corvelane *, void *obj, const struct corvelane_message *message)
{
	auto *state = static_cast<simple_state *>(obj);
	if(state->count >= state->max_count) return 1;
	if(message->retain && !state->want_retained) return 0;
	if(corvelane_message_copy(&state->messages[state->count], message) == CORV_ERR_SUCCESS) state->count++;
	return state->count >= state->max_count ? 1 : 0;
}

} // namespace

extern "C" {

int corvelane_subscribe_callback(int (*callback)(struct corvelane *, void *, const struct corvelane_message *),
								 void *userdata, const char *topic, int qos, const char *host, int port,
								 const char *client_id, int keepalive, bool clean_session, const char *username,
								 const char *password, const struct libcorvelane_will *will,
								 const struct libcorvelane_tls *tls)
{
	if(!callback || !topic || !host) return CORV_ERR_INVAL;

	helper_state state = {callback, userdata, topic, qos, 0};
	struct corvelane *corv = corvelane_new(client_id, clean_session, &state);
	if(!corv) return errno == ENOMEM ? CORV_ERR_NOMEM : CORV_ERR_INVAL;

	int rc = CORV_ERR_SUCCESS;
	if(will) {
		rc = corvelane_will_set(corv, will->topic, will->payloadlen, will->payload, will->qos, will->retain);
	}
	if(!rc && (username || password)) rc = corvelane_username_pw_set(corv, username, password);
	if(!rc && tls) {
		rc = corvelane_tls_set(corv, tls->cafile, tls->capath, tls->certfile, tls->keyfile, tls->pw_callback);
		/* A zeroed struct (only the CA file set) must not switch verification off: 0 is the default. */
		if(!rc && tls->cert_reqs != 0 && tls->cert_reqs != 1) rc = CORV_ERR_INVAL;
		if(!rc) rc = corvelane_tls_opts_set(corv, 1, tls->tls_version, tls->ciphers);
	}
	if(rc) {
		corvelane_destroy(corv);
		return rc;
	}

	corvelane_connect_callback_set(corv, on_connect);
	corvelane_message_callback_set(corv, on_message);
	rc = corvelane_connect(corv, host, port, keepalive);
	if(!rc) rc = corvelane_loop_forever(corv, -1, 1);
	corvelane_destroy(corv);
	if(state.rc) return state.rc;
	return rc;
}

int corvelane_subscribe_simple(struct corvelane_message **messages, int msg_count, bool want_retained,
							   const char *topic, int qos, const char *host, int port, const char *client_id,
							   int keepalive, bool clean_session, const char *username, const char *password,
							   const struct libcorvelane_will *will, const struct libcorvelane_tls *tls)
{
	if(!messages || msg_count < 1) return CORV_ERR_INVAL;
	*messages = NULL;

	simple_state state = {NULL, msg_count, 0, want_retained};
	state.messages = (struct corvelane_message *)corvelane_calloc((size_t)msg_count, sizeof(struct corvelane_message));
	if(!state.messages) return CORV_ERR_NOMEM;

	int rc = corvelane_subscribe_callback(collect, &state, topic, qos, host, port, client_id, keepalive, clean_session,
										  username, password, will, tls);
	if(rc || state.count < msg_count) {
		for(int i = 0; i < state.count; i++) corvelane_message_free_contents(&state.messages[i]);
		corvelane_free(state.messages);
		return rc ? rc : CORV_ERR_CONN_LOST;
	}
	*messages = state.messages;
	return CORV_ERR_SUCCESS;
}

} // extern "C"
