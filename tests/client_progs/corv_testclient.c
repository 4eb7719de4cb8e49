/* Test driver for libcorvelane: connects with the options given, subscribes on every CONNACK,
 * runs a list of commands and reports every event as one line on standard output, so that the
 * program tests can check the library against independent peers.
 *
 *   corv_testclient --port N [options] [command ...]
 *
 * Options: --host H, --id ID, --no-clean, --version 3|4|5, --keepalive N, --will T:P:Q:R,
 *   --user U, --pass P, --socks HOST:PORT[:USER:PASS], --thread (library network thread),
 *   --send-max N, --recv-max N, --sub TOPIC:QOS[:OPTIONS] (repeatable, done in the connect callback),
 *   --auth-method M (MQTT 5 extended authentication, answering challenges with the same method),
 *   --session-expiry N, --reconnect-delay N, --async, --cafile F, --cert F, --key F, --insecure,
 *   --thread-first (with --thread: loop_start before the connect call), --pre-connect-ms N (the
 *   pre-connect callback of the first connection takes N ms), --pub-before-connack T:P:Q:R (publish
 *   right after the connect call, before CONNACK can have arrived), --slow-message-ms N (the message
 *   callback takes N ms and reports "MSG-DONE" when it returns).
 *   --simple TOPIC:COUNT[:RETAINED] runs corvelane_subscribe_simple instead and prints what it got.
 * Commands: pub:TOPIC:PAYLOAD:QOS[:RETAIN], unsub:TOPIC, wait-msgs:N, wait-pubs:N, wait-connacks:N,
 *   sleep:MS, disconnect, exit (ends without DISCONNECT), forever (loop_forever until a
 *   disconnect; with --disconnect-after N the message callback disconnects after N messages),
 *   stop-force (with --thread: once a message callback has begun, corvelane_loop_stop(force); then
 *   "STOPPED").
 * Events: "CONNACK rc flags", "SUBACK mid q,q", "UNSUBACK mid", "MSG topic qos retain payload",
 *   "PUB mid rc", "DISCONNECT rc", "AUTH method", "RESULT rc", "ERROR text". */
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "corvelane.h"

#define MAX_SUBS 8

static struct {
	pthread_mutex_t lock;
	int connacks;
	int connack_rc;
	int messages;
	int pubs;
	int subacks;
	int disconnects;
	int disconnect_after;
	const char *subs[MAX_SUBS];
	int sub_qos[MAX_SUBS];
	int sub_opts[MAX_SUBS];
	int sub_count;
	const char *auth_method;
	bool threaded;
	int pre_connect_ms;
	int pre_connects;
	int slow_message_ms;
	int callbacks_begun;
} g = {PTHREAD_MUTEX_INITIALIZER, 0, -1, 0, 0, 0, 0, 0, {0}, {0}, {0}, 0, NULL, false, 0, 0, 0, 0};

static void event(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void event(const char *fmt, ...)
{
	va_list va;
	va_start(va, fmt);
	pthread_mutex_lock(&g.lock);
	vprintf(fmt, va);
	putchar('\n');
	fflush(stdout);
	pthread_mutex_unlock(&g.lock);
	va_end(va);
}

static int counter(int *field)
{
	pthread_mutex_lock(&g.lock);
	int v = *field;
	pthread_mutex_unlock(&g.lock);
	return v;
}

static void bump(int *field)
{
	pthread_mutex_lock(&g.lock);
	(*field)++;
	pthread_mutex_unlock(&g.lock);
}

static void on_pre_connect(struct corvelane *corv, void *ud)
{
	(void)corv;
	(void)ud;
	bump(&g.pre_connects);
	if(counter(&g.pre_connects) == 1 && g.pre_connect_ms > 0) usleep((useconds_t)g.pre_connect_ms * 1000);
}

static void on_connect(struct corvelane *corv, void *ud, int rc, int flags, const corvelane_property *props)
{
	(void)ud;
	(void)props;
	event("CONNACK %d %d", rc, flags);
	if(rc == 0) {
		for(int i = 0; i < g.sub_count; i++) {
			int src = corvelane_subscribe_v5(corv, NULL, g.subs[i], g.sub_qos[i], g.sub_opts[i], NULL);
			if(src) event("ERROR subscribe %d", src);
		}
	}
	pthread_mutex_lock(&g.lock);
	g.connack_rc = rc;
	g.connacks++;
	pthread_mutex_unlock(&g.lock);
}

static void on_subscribe(struct corvelane *corv, void *ud, int mid, int count, const int *granted,
						 const corvelane_property *props)
{
	(void)corv;
	(void)ud;
	(void)props;
	char buf[256] = "";
	size_t len = 0;
	for(int i = 0; i < count && len < sizeof(buf) - 8; i++) {
		len += (size_t)snprintf(buf + len, sizeof(buf) - len, "%s%d", i ? "," : "", granted[i]);
	}
	event("SUBACK %d %s", mid, buf);
	bump(&g.subacks);
}

static void on_unsubscribe(struct corvelane *corv, void *ud, int mid)
{
	(void)corv;
	(void)ud;
	event("UNSUBACK %d", mid);
}

static void on_message(struct corvelane *corv, void *ud, const struct corvelane_message *msg,
					   const corvelane_property *props)
{
	(void)ud;
	(void)props;
	bump(&g.callbacks_begun);
	event("MSG %s %d %d %.*s", msg->topic, msg->qos, msg->retain ? 1 : 0, msg->payloadlen,
		  msg->payload ? (const char *)msg->payload : "");
	if(g.slow_message_ms > 0) {
		usleep((useconds_t)g.slow_message_ms * 1000);
		event("MSG-DONE");
	}
	bump(&g.messages);
	if(g.disconnect_after > 0 && counter(&g.messages) == g.disconnect_after) corvelane_disconnect(corv);
}

static void on_publish(struct corvelane *corv, void *ud, int mid, int rc, const corvelane_property *props)
{
	(void)corv;
	(void)ud;
	(void)props;
	event("PUB %d %d", mid, rc);
	bump(&g.pubs);
}

static void on_disconnect(struct corvelane *corv, void *ud, int rc)
{
	(void)corv;
	(void)ud;
	event("DISCONNECT %d", rc);
	bump(&g.disconnects);
}

static int on_ext_auth(struct corvelane *corv, void *ud, const char *method, uint16_t len, const void *data,
					   const corvelane_property *props)
{
	(void)ud;
	(void)props;
	event("AUTH %s %.*s", method ? method : "", (int)len, data ? (const char *)data : "");
	return corvelane_ext_auth_continue(corv, g.auth_method, 4, "resp", NULL);
}

static void on_log(struct corvelane *corv, void *ud, int level, const char *str)
{
	(void)corv;
	(void)ud;
	if(getenv("CORV_TESTCLIENT_LOG")) fprintf(stderr, "log %d: %s\n", level, str);
}

static double now_s(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Runs the network (or lets the library's thread run it) until *field reaches `want` or 10 s pass. */
static int pump_until(struct corvelane *corv, int *field, int want)
{
	double deadline = now_s() + 10.0;
	while(now_s() < deadline) {
		if(field && counter(field) >= want) return 0;
		if(g.threaded) {
			usleep(10 * 1000);
		} else {
			int rc = corvelane_loop(corv, 50, 1);
			if(rc && rc != CORV_ERR_NO_CONN) {
				event("ERROR loop %d", rc);
				return rc;
			}
			if(rc == CORV_ERR_NO_CONN) usleep(10 * 1000);
		}
	}
	if(!field) return 0;
	event("ERROR timeout waiting for %d", want);
	return CORV_ERR_TIMEOUT;
}

static void pump_for(struct corvelane *corv, int ms)
{
	double deadline = now_s() + ms / 1000.0;
	while(now_s() < deadline) {
		if(g.threaded) {
			usleep(10 * 1000);
		} else if(corvelane_loop(corv, 20, 1) == CORV_ERR_NO_CONN) {
			usleep(10 * 1000);
		}
	}
}

/* Splits "a:b:c" in place into at most n fields; returns the count. */
static int split(char *s, char **out, int n)
{
	int count = 0;
	while(s && count < n) {
		out[count++] = s;
		char *colon = strchr(s, ':');
		if(!colon) break;
		*colon = '\0';
		s = colon + 1;
	}
	return count;
}

int main(int argc, char *argv[])
{
	const char *host = "127.0.0.1", *id = NULL, *user = NULL, *pass = NULL;
	int port = 1883, version = 4, keepalive = 60, send_max = 0, recv_max = 0, reconnect_delay = 0, burst = 0;
	long session_expiry = -1;
	bool clean = true, async = false, thread_first = false;
	char *will = NULL, *socks = NULL, *early_pub = NULL;
	const char *cafile = NULL, *certfile = NULL, *keyfile = NULL;
	bool insecure = false;
	int i = 1;
	for(; i < argc; i++) {
		const char *a = argv[i];
		const char *v = i + 1 < argc ? argv[i + 1] : NULL;
		if(!strncmp(a, "--", 2) && strcmp(a, "--no-clean") && strcmp(a, "--thread") && strcmp(a, "--async") && strcmp(a, "--insecure") && strcmp(a, "--thread-first") && !v) {
			fprintf(stderr, "missing value for %s\n", a);
			return 2;
		}
		if(!strcmp(a, "--host")) host = argv[++i];
		else if(!strcmp(a, "--port")) port = atoi(argv[++i]);
		else if(!strcmp(a, "--id")) id = argv[++i];
		else if(!strcmp(a, "--no-clean")) clean = false;
		else if(!strcmp(a, "--thread")) g.threaded = true;
		else if(!strcmp(a, "--async")) async = true;
		else if(!strcmp(a, "--thread-first")) thread_first = true;
		else if(!strcmp(a, "--pre-connect-ms")) g.pre_connect_ms = atoi(argv[++i]);
		else if(!strcmp(a, "--pub-before-connack")) early_pub = argv[++i];
		else if(!strcmp(a, "--burst")) burst = atoi(argv[++i]);
		else if(!strcmp(a, "--slow-message-ms")) g.slow_message_ms = atoi(argv[++i]);
		else if(!strcmp(a, "--insecure")) insecure = true;
		else if(!strcmp(a, "--cafile")) cafile = argv[++i];
		else if(!strcmp(a, "--cert")) certfile = argv[++i];
		else if(!strcmp(a, "--key")) keyfile = argv[++i];
		else if(!strcmp(a, "--version")) version = atoi(argv[++i]);
		else if(!strcmp(a, "--keepalive")) keepalive = atoi(argv[++i]);
		else if(!strcmp(a, "--will")) will = argv[++i];
		else if(!strcmp(a, "--user")) user = argv[++i];
		else if(!strcmp(a, "--pass")) pass = argv[++i];
		else if(!strcmp(a, "--socks")) socks = argv[++i];
		else if(!strcmp(a, "--send-max")) send_max = atoi(argv[++i]);
		else if(!strcmp(a, "--recv-max")) recv_max = atoi(argv[++i]);
		else if(!strcmp(a, "--auth-method")) g.auth_method = argv[++i];
		else if(!strcmp(a, "--session-expiry")) session_expiry = atol(argv[++i]);
		else if(!strcmp(a, "--reconnect-delay")) reconnect_delay = atoi(argv[++i]);
		else if(!strcmp(a, "--disconnect-after")) g.disconnect_after = atoi(argv[++i]);
		else if(!strcmp(a, "--sub")) {
			char *f[3];
			int n = split(argv[++i], f, 3);
			if(g.sub_count < MAX_SUBS) {
				g.subs[g.sub_count] = f[0];
				g.sub_qos[g.sub_count] = n > 1 ? atoi(f[1]) : 0;
				g.sub_opts[g.sub_count] = n > 2 ? (int)strtol(f[2], NULL, 0) : 0;
				g.sub_count++;
			}
		} else break;
	}

	corvelane_lib_init();
	if(i + 1 < argc && !strcmp(argv[i], "--simple")) {
		char *f[3];
		int n = split(argv[i + 1], f, 3);
		int count = n > 1 ? atoi(f[1]) : 1;
		struct corvelane_message *msgs = NULL;
		/* Only the CA file set, everything else left zero as a caller's initialiser leaves it. */
		struct libcorvelane_tls tls;
		memset(&tls, 0, sizeof(tls));
		tls.cafile = (char *)cafile;
		int rc = corvelane_subscribe_simple(&msgs, count, n > 2 && atoi(f[2]), f[0], 1, host, port, id, 60, true,
											user, pass, NULL, cafile ? &tls : NULL);
		for(int k = 0; rc == 0 && k < count; k++) {
			event("MSG %s %d %d %.*s", msgs[k].topic, msgs[k].qos, msgs[k].retain ? 1 : 0, msgs[k].payloadlen,
				  msgs[k].payload ? (const char *)msgs[k].payload : "");
			corvelane_message_free_contents(&msgs[k]);
		}
		corvelane_free(msgs);
		event("RESULT %d", rc);
		corvelane_lib_cleanup();
		return rc ? 1 : 0;
	}
	struct corvelane *corv = corvelane_new(id, clean, NULL);
	if(!corv) {
		event("ERROR new %s", strerror(errno));
		return 1;
	}
	corvelane_int_option(corv, CORV_OPT_PROTOCOL_VERSION, version);
	corvelane_pre_connect_callback_set(corv, on_pre_connect);
	corvelane_connect_v5_callback_set(corv, on_connect);
	corvelane_subscribe_v5_callback_set(corv, on_subscribe);
	corvelane_unsubscribe_callback_set(corv, on_unsubscribe);
	corvelane_message_v5_callback_set(corv, on_message);
	corvelane_publish_v5_callback_set(corv, on_publish);
	corvelane_disconnect_callback_set(corv, on_disconnect);
	corvelane_ext_auth_callback_set(corv, on_ext_auth);
	corvelane_log_callback_set(corv, on_log);
	if(send_max) corvelane_int_option(corv, CORV_OPT_SEND_MAXIMUM, send_max);
	if(recv_max) corvelane_int_option(corv, CORV_OPT_RECEIVE_MAXIMUM, recv_max);
	if(reconnect_delay) corvelane_reconnect_delay_set(corv, (unsigned)reconnect_delay, (unsigned)reconnect_delay, false);
	if(user || pass) {
		int rc = corvelane_username_pw_set(corv, user, pass);
		if(rc) event("ERROR username_pw_set %d", rc);
	}
	if(will) {
		char *f[4];
		int n = split(will, f, 4);
		int rc = corvelane_will_set(corv, f[0], n > 1 ? (int)strlen(f[1]) : 0, n > 1 ? f[1] : NULL,
									n > 2 ? atoi(f[2]) : 0, n > 3 && atoi(f[3]));
		if(rc) event("ERROR will_set %d", rc);
	}
	if(socks) {
		char *f[4];
		int n = split(socks, f, 4);
		int rc = corvelane_socks5_set(corv, f[0], n > 1 ? atoi(f[1]) : 1080, n > 2 ? f[2] : NULL, n > 3 ? f[3] : NULL);
		if(rc) event("ERROR socks5_set %d", rc);
	}

	if(cafile) {
		int rc = corvelane_tls_set(corv, cafile, NULL, certfile, keyfile, NULL);
		if(rc) event("ERROR tls_set %d", rc);
	}
	if(insecure) corvelane_tls_insecure_set(corv, true);

	corvelane_property *props = NULL;
	if(session_expiry >= 0) {
		corvelane_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, (uint32_t)session_expiry);
	}
	if(g.auth_method) corvelane_property_add_string(&props, MQTT_PROP_AUTHENTICATION_METHOD, g.auth_method);

	int rc;
	if(g.threaded && thread_first && (rc = corvelane_loop_start(corv)) != 0) event("ERROR loop_start %d", rc);
	rc = async ? corvelane_connect_async(corv, host, port, keepalive)
				   : corvelane_connect_bind_v5(corv, host, port, keepalive, NULL, props);
	corvelane_property_free_all(&props);
	if(rc) {
		event("RESULT %d", rc);
		if(g.threaded && thread_first) corvelane_loop_stop(corv, false);
		corvelane_destroy(corv);
		corvelane_lib_cleanup();
		return 1;
	}
	if(early_pub) {
		char *f[4];
		int n = split(early_pub, f, 4);
		int mid = 0;
		rc = corvelane_publish(corv, &mid, f[0], n > 1 ? (int)strlen(f[1]) : 0, n > 1 ? f[1] : NULL,
							   n > 2 ? atoi(f[2]) : 0, n > 3 && atoi(f[3]));
		if(rc) event("ERROR publish %d", rc);
	}
	if(g.threaded && !thread_first && (rc = corvelane_loop_start(corv)) != 0) event("ERROR loop_start %d", rc);
	if(burst > 0) {
		/* QoS 0 publishes from this thread at once, while the network thread may still be in the
		 * TLS handshake or reading. */
		static char body[1751];
		memset(body, 'b', sizeof(body));
		int failed = 0, first_rc = 0;
		for(int k = 0; k < burst; k++) {
			rc = corvelane_publish(corv, NULL, "burst/t", (k % 7) * 250 + 1, body, 0, false);
			if(rc && !failed++) first_rc = rc;
		}
		event("BURST failed=%d first_rc=%d", failed, first_rc);
	}

	int result = 0;
	bool forever_done = false;
	if(pump_until(corv, &g.connacks, 1) || counter(&g.connack_rc) != 0) {
		result = 1;
		goto done;
	}
	if(g.sub_count && pump_until(corv, &g.subacks, g.sub_count)) {
		result = 1;
		goto done;
	}

	for(; i < argc && result == 0; i++) {
		char cmd[1024];
		snprintf(cmd, sizeof(cmd), "%s", argv[i]);
		char *f[5];
		int n = split(cmd, f, 5);
		if(!strcmp(f[0], "pub") && n >= 4) {
			int mid = 0;
			rc = corvelane_publish(corv, &mid, f[1], (int)strlen(f[2]), f[2], atoi(f[3]), n > 4 && atoi(f[4]));
			if(rc) event("ERROR publish %d", rc);
		} else if(!strcmp(f[0], "unsub") && n >= 2) {
			rc = corvelane_unsubscribe(corv, NULL, f[1]);
			if(rc) event("ERROR unsubscribe %d", rc);
		} else if(!strcmp(f[0], "wait-msgs") && n >= 2) {
			if(pump_until(corv, &g.messages, atoi(f[1]))) result = 1;
		} else if(!strcmp(f[0], "wait-pubs") && n >= 2) {
			if(pump_until(corv, &g.pubs, atoi(f[1]))) result = 1;
		} else if(!strcmp(f[0], "wait-connacks") && n >= 2) {
			if(pump_until(corv, &g.connacks, atoi(f[1]))) result = 1;
		} else if(!strcmp(f[0], "sleep") && n >= 2) {
			pump_for(corv, atoi(f[1]));
		} else if(!strcmp(f[0], "disconnect")) {
			int before = counter(&g.disconnects);
			rc = corvelane_disconnect(corv);
			if(rc) event("ERROR disconnect %d", rc);
			if(pump_until(corv, &g.disconnects, before + 1)) result = 1;
		} else if(!strcmp(f[0], "stop-force")) {
			if(pump_until(corv, &g.callbacks_begun, 1)) {
				result = 1;
			} else {
				rc = corvelane_loop_stop(corv, true);
				if(rc) event("ERROR loop_stop %d", rc);
				event("STOPPED");
				g.threaded = false; /* nothing left to stop */
			}
		} else if(!strcmp(f[0], "exit")) {
			fflush(stdout);
			_exit(0);
		} else if(!strcmp(f[0], "forever")) {
			if(g.threaded) {
				event("ERROR forever with --thread");
				result = 1;
			} else {
				rc = corvelane_loop_forever(corv, -1, 1);
				event("RESULT %d", rc);
				forever_done = true;
			}
		} else {
			event("ERROR unknown command %s", argv[i]);
			result = 2;
		}
	}

done:
	if(g.threaded) {
		/* Not forced: the thread ends once its loop returns after the disconnect. */
		if(counter(&g.disconnects) == 0) {
			corvelane_disconnect(corv);
			pump_until(corv, &g.disconnects, 1);
		}
		rc = corvelane_loop_stop(corv, false);
		if(rc) event("ERROR loop_stop %d", rc);
	}
	if(!forever_done) event("RESULT %d", result);
	corvelane_destroy(corv);
	corvelane_lib_cleanup();
	return result;
}
