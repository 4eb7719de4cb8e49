/* The read-only HTTP API: JSON views of the $SYS metrics, the listeners and the version, plus static
 * files, on listeners of kind 3. Each server runs libmicrohttpd's own polling thread.
 *
 * Requests are authenticated (basic-auth event) and authorised (read ACL check on the request path)
 * by the plugin host, whose callbacks are not thread-safe. The HTTP thread therefore hands each
 * check to the main thread: it queues the check, wakes the multiplexer through an eventfd that is
 * registered there like a connection, and waits for the result. The main thread runs the queued
 * checks in http_api__serve_checks, between its other work, so no plugin callback ever runs on two
 * threads at once. */
#ifndef CORVELANE_HTTP_API_H
#define CORVELANE_HTTP_API_H

#include <stdbool.h>

struct listener;
struct corvelane;

/* Starts the server of a kind 3 listener (TLS with certfile and keyfile; bound to host when set).
 * 0; 1 out of memory; 3 bad certificate/key or no address; 13 the server did not start; 14 address
 * lookup failed. Failures are logged and leave http_daemon empty. */
int http_api__start(struct listener *listener);
/* Local-only mode: 127.0.0.1:9883, anonymous access from the global allow_anonymous (allowed when
 * unset), then http_api__start. */
int http_api__start_local(struct listener *listener);
/* Stops the server, waiting for its thread; clears http_daemon. Main thread. */
void http_api__stop(struct listener *listener);

/* True for the multiplexer record that wakes the main thread for queued checks. */
bool http_api__is_waker(const struct corvelane *context);
/* Main thread: runs every queued check and hands back the results. 0. */
int http_api__serve_checks(struct corvelane *context);

#endif
