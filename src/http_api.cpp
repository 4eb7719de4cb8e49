/* The HTTP API server (libmicrohttpd) and the hand-over of its access checks to the main thread. */
#include "http_api.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <cjson/cJSON.h>
#include <microhttpd.h>

#include "broker_internal.h"
#include "plugin_host.h"
#include "sys_tree.h"

#ifndef CORV_HTTP_API_DIR
/* Static files of the local-only HTTP API when no http_dir is configured. */
#define CORV_HTTP_API_DIR "/usr/share/corvelane/http_api"
#endif

namespace {

// Serves broker metrics, the listener list, the version and static files over HTTP, with each GET
// first cleared by the broker's login and access checks. Requests arrive on libmicrohttpd threads,
// but the checks run on the main thread: check_access queues an entry, pokes an eventfd and sleeps
// until http_api__serve_checks has filled in the result. The eventfd is wrapped in a fake
// connection, the waker, which all running servers share. It is created by the first start and
// removed by the last stop. Stopping must refuse waiting requests before joining a server's
// thread, because the main thread cannot serve them meanwhile.
constexpr uint16_t local_port = 9883;
constexpr size_t file_block = 65536;
constexpr size_t max_path = 1024;
const char realm[] = "Corvelane API";

/* ---- Access checks on the main thread --------------------------------------------------------- */

struct access_check {
	struct listener *listener = nullptr;
	bool has_username = false;
	bool has_password = false;
	std::string username;
	std::string password;
	std::string path;
	// Starts as a refusal, so an entry that was never evaluated cannot read as success.
	int result = CORV_ERR_AUTH;
	bool done = false;
};

std::mutex checks_mutex;
std::condition_variable checks_done;
std::deque<std::shared_ptr<access_check>> pending_checks; /* guarded by checks_mutex */
bool checks_stopping = false;							  /* guarded by checks_mutex */

/* Main thread only. */
struct corvelane *waker = nullptr;
int running_servers = 0;

// Does nothing if the waker exists, so every server start may call it. On failure nothing stays
// allocated and the descriptor is closed.
int waker_start(void)
{
	if(waker) {
		return CORV_ERR_SUCCESS;
	}
	// Non-blocking is required: http_api__serve_checks reads until the read fails, and would
	// otherwise hang the main thread.
	int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
	if(fd < 0) {
		return CORV_ERR_ERRNO;
	}
	waker = (struct corvelane *)corvelane_calloc(1, sizeof(struct corvelane));
	if(!waker) {
		close(fd);
		return CORV_ERR_NOMEM;
	}
	/* Looks like a connection awaiting its HTTP upgrade, so the multiplexer passes its readiness to
	 * http__read, which recognises it. It is in no client table. */
	waker->item_kind = CORV_ITEM_KIND_CONTEXT;
	waker->sock = fd;
	waker->state = corv_cs_new;
	waker->transport = corv_t_http;
	mux__new(waker);
	{
		std::lock_guard<std::mutex> lock(checks_mutex);
		// Stopping the last server leaves this flag set, so a later start has to clear it or every
		// request would be refused.
		checks_stopping = false;
	}
	return CORV_ERR_SUCCESS;
}

// Takes the waker out of the multiplexer before closing its descriptor, so no closed descriptor
// stays registered. To be called only when no HTTP thread can still poke it.
void waker_stop(void)
{
	if(!waker) {
		return;
	}
	mux__delete(waker);
	close(waker->sock);
	corvelane_free(waker);
	waker = nullptr;
}

/* Wakes the main thread; the eventfd counter keeps it readable until served. */
void waker_poke(int fd)
{
	uint64_t one = 1;
	ssize_t rc = write(fd, &one, sizeof(one));
	(void)rc; /* a full counter is still readable: the wake-up is not lost */
}

/* Runs the two security events for one request, as a short-lived connection record. */
int run_check(const access_check &check)
{
	auto *tmp = (struct corvelane *)corvelane_calloc(1, sizeof(struct corvelane));
	if(!tmp) {
		return CORV_ERR_NOMEM;
	}
	/* No socket: a callback that writes to this record must not reach descriptor 0. */
	tmp->sock = -1;
	tmp->listener = check.listener;
	tmp->id = corvelane_strdup("http-api");
	int rc = tmp->id ? CORV_ERR_SUCCESS : CORV_ERR_NOMEM;
	if(rc == CORV_ERR_SUCCESS && check.has_username) {
		tmp->username = corvelane_strdup(check.username.c_str());
		rc = tmp->username ? rc : CORV_ERR_NOMEM;
	}
	if(rc == CORV_ERR_SUCCESS && check.has_password) {
		tmp->password = corvelane_strdup(check.password.c_str());
		tmp->password_len = (uint16_t)(check.password.size() > UINT16_MAX ? UINT16_MAX : check.password.size());
		rc = tmp->password ? rc : CORV_ERR_NOMEM;
	}
	if(rc == CORV_ERR_SUCCESS) {
		rc = corvelane_basic_auth(tmp);
	}
	if(rc == CORV_ERR_SUCCESS) {
		rc = corvelane_acl_check(tmp, check.path.c_str(), 0, nullptr, 0, false, nullptr, CORV_ACL_READ);
	}
	corvelane_free(tmp->id);
	corvelane_free(tmp->username);
	corvelane_free(tmp->password);
	corvelane_free(tmp);
	return rc;
}

/* HTTP thread: 0 when the request may go on. */
int check_access(struct listener *listener, struct MHD_Connection *connection, const char *path)
{
	auto check = std::make_shared<access_check>();
	check->listener = listener;
	check->path = path;
	char *password = nullptr;
	char *username = MHD_basic_auth_get_username_password(connection, &password);
	if(username) {
		check->has_username = true;
		check->username = username;
		MHD_free(username);
	}
	if(password) {
		check->has_password = true;
		check->password = password;
		memset(password, 0, strlen(password));
		MHD_free(password);
	}

	std::unique_lock<std::mutex> lock(checks_mutex);
	// Tested under the same lock as the push, so no entry can be queued after http_api__stop has
	// set the flag and emptied the queue.
	if(checks_stopping || !waker) {
		return CORV_ERR_AUTH;
	}
	pending_checks.push_back(check);
	waker_poke(waker->sock);
	// wait() releases the mutex while sleeping, which lets the main thread take the entry and
	// store its result. The predicate covers spurious wake-ups and those meant for another
	// request.
	checks_done.wait(lock, [&] { return check->done || checks_stopping; });
	// A finished check keeps its real result even if a stop began at the same moment; only an
	// unanswered one is refused.
	return check->done ? check->result : CORV_ERR_AUTH;
}

/* ---- Responses -------------------------------------------------------------------------------- */

MHD_Result send_text(struct MHD_Connection *connection, unsigned int status, const char *text, bool cors = false)
{
	struct MHD_Response *response =
		MHD_create_response_from_buffer(strlen(text), (void *)text, MHD_RESPMEM_PERSISTENT);
	if(!response) {
		return MHD_NO;
	}
	if(cors) {
		MHD_add_response_header(response, "Access-Control-Allow-Origin", "*");
	}
	MHD_Result rc = MHD_queue_response(connection, status, response);
	// Queueing takes its own reference, so dropping ours here does not cut the response short.
	MHD_destroy_response(response);
	return rc;
}

MHD_Result send_not_found(struct MHD_Connection *connection)
{
	return send_text(connection, MHD_HTTP_NOT_FOUND, "Not found.\n");
}

MHD_Result send_internal_error(struct MHD_Connection *connection)
{
	return send_text(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "Internal server error.\n");
}

// Takes ownership of `json` and deletes it in every case. A null tree, as the builders return when
// out of memory, becomes a 500 response.
MHD_Result send_json(struct MHD_Connection *connection, cJSON *json)
{
	char *text = json ? cJSON_Print(json) : nullptr;
	cJSON_Delete(json);
	if(!text) {
		return send_internal_error(connection);
	}
	// From here libmicrohttpd frees the text; only if no response could be created does it still
	// have to be freed here.
	struct MHD_Response *response = MHD_create_response_from_buffer(strlen(text), text, MHD_RESPMEM_MUST_FREE);
	if(!response) {
		cJSON_free(text);
		return MHD_NO;
	}
	MHD_add_response_header(response, "Access-Control-Allow-Origin", "*");
	MHD_add_response_header(response, "Content-Type", "application/json");
	MHD_Result rc = MHD_queue_response(connection, MHD_HTTP_OK, response);
	MHD_destroy_response(response);
	return rc;
}

cJSON *systree_json(void)
{
	cJSON *root = cJSON_CreateObject();
	if(!root) {
		return nullptr;
	}
	for(int i = 0; i < CORV_METRIC_COUNT; i++) {
		const char *topic = metrics__topic(i);
		// Metrics without a topic are left out. Values pass through a double, so integers above
		// 2^53 may lose their last digits.
		if(topic && !cJSON_AddNumberToObject(root, topic, (double)metrics__value(i))) {
			cJSON_Delete(root);
			return nullptr;
		}
	}
	if(!cJSON_AddNumberToObject(root, "$SYS/broker/uptime", (double)broker_uptime())) {
		cJSON_Delete(root);
		return nullptr;
	}
	return root;
}

// Returns null for other kinds, in which case listeners_json leaves out the "protocol" field
// instead of failing.
const char *kind_name(int kind)
{
	switch(kind) {
		case 0:
			return "mqtt";
		case 1:
			return "mqtt-sn";
		case corv_lk_websockets:
			return "websockets";
		case corv_lk_http_api:
			return "httpapi";
		default:
			return nullptr;
	}
}

cJSON *listeners_json(void)
{
	cJSON *root = cJSON_CreateObject();
	cJSON *array = root ? cJSON_AddArrayToObject(root, "listeners") : nullptr;
	if(!array) {
		cJSON_Delete(root);
		return nullptr;
	}
	const struct broker_config *config = db.config;
	for(int i = 0; config && i < config->listener_count; i++) {
		const struct listener *l = &config->listeners[i];
		cJSON *item = cJSON_CreateObject();
		if(!item) {
			cJSON_Delete(root);
			return nullptr;
		}
		// Attached while still empty, so deleting the root on a later failure frees the item as
		// well.
		cJSON_AddItemToArray(array, item);
		bool ok;
		if(l->unix_socket_path) {
			ok = cJSON_AddStringToObject(item, "path", l->unix_socket_path) != nullptr;
		} else {
			ok = cJSON_AddNumberToObject(item, "port", l->port) != nullptr;
		}
		const char *protocol = kind_name(l->kind);
		if(protocol) {
			ok = ok && cJSON_AddStringToObject(item, "protocol", protocol);
		}
		// -1 means the listener has no setting of its own and the global one applies. If that is
		// -1 too, the output says false, as only 1 is reported as true.
		int8_t anonymous = l->security_options ? l->security_options->allow_anonymous : -1;
		if(anonymous == -1) {
			anonymous = config->global_security_options.allow_anonymous;
		}
		// Both files must be set for "tls" to be true; a certificate without a key is reported as
		// false.
		ok = ok && cJSON_AddBoolToObject(item, "tls", l->certfile && l->keyfile);
		ok = ok && cJSON_AddBoolToObject(item, "mtls", l->require_client_certificate);
		ok = ok && cJSON_AddBoolToObject(item, "allow_anonymous", anonymous == 1);
		if(!ok) {
			cJSON_Delete(root);
			return nullptr;
		}
	}
	return root;
}

/* ---- Static files ----------------------------------------------------------------------------- */

ssize_t http_file_read_cb(void *cls, uint64_t pos, char *buf, size_t max)
{
	int fd = (int)(intptr_t)cls;
	if(lseek(fd, (off_t)pos, SEEK_SET) == (off_t)-1) {
		return MHD_CONTENT_READER_END_WITH_ERROR;
	}
	ssize_t n = read(fd, buf, max);
	if(n <= 0) {
		/* The file shrank or failed under us: end the response rather than spin. */
		return n == 0 ? MHD_CONTENT_READER_END_OF_STREAM : MHD_CONTENT_READER_END_WITH_ERROR;
	}
	return n;
}

void http_file_free_cb(void *cls)
{
	close((int)(intptr_t)cls);
}

/* True when `resolved` is `dir` itself or lies below it. */
bool inside_dir(const char *resolved, const char *dir)
{
	size_t len = strlen(dir);
	if(strncmp(resolved, dir, len) != 0) {
		return false;
	}
	return resolved[len] == '\0' || resolved[len] == '/' || (len > 0 && dir[len - 1] == '/');
}

MHD_Result serve_file(struct MHD_Connection *connection, const struct listener *listener, const char *url)
{
	if(!listener->http_dir) {
		return send_not_found(connection);
	}
	// For http_dir "/srv/www" the URL "/" gives "/srv/www//", then "/srv/www//index.html", which
	// realpath reduces to "/srv/www/index.html".
	std::string joined = std::string(listener->http_dir) + "/" + url;
	if(!joined.empty() && joined.back() == '/') {
		joined += "index.html";
	}
	char *resolved = realpath(joined.c_str(), nullptr);
	// Compared after realpath has resolved ".." and symbolic links, so a link inside the directory
	// that leads out of it is answered with 404. Paths of 1024 bytes or more are refused as well.
	if(!resolved || strlen(resolved) >= max_path || !inside_dir(resolved, listener->http_dir)) {
		free(resolved);
		return send_not_found(connection);
	}
	int fd = open(resolved, O_RDONLY | O_CLOEXEC);
	free(resolved);
	if(fd < 0) {
		return send_not_found(connection);
	}
	// Examined through the open descriptor, so type and size belong to the very file being sent.
	// Directories and devices end in 404.
	struct stat st;
	if(fstat(fd, &st) != 0) {
		close(fd);
		return send_internal_error(connection);
	}
	if(!S_ISREG(st.st_mode)) {
		close(fd);
		return send_not_found(connection);
	}
	// On success the response owns the descriptor and http_file_free_cb closes it; closing it here
	// as well would hit a descriptor that may since have been reused.
	struct MHD_Response *response = MHD_create_response_from_callback(
		(uint64_t)st.st_size, file_block, http_file_read_cb, (void *)(intptr_t)fd, http_file_free_cb);
	if(!response) {
		close(fd);
		return send_internal_error(connection);
	}
	MHD_Result rc = MHD_queue_response(connection, MHD_HTTP_OK, response);
	MHD_destroy_response(response);
	return rc;
}

// Entry point for each request, run on a server's HTTP thread. The access check comes before any
// routing, so an unknown path also needs permission before it is answered with 404, and any error
// in the check, not just a denial, yields the 401 reply.
MHD_Result http_api_handler(void *cls, struct MHD_Connection *connection, const char *url, const char *method,
							const char *, const char *, size_t *, void **)
{
	auto *listener = (struct listener *)cls;
	if(strcmp(method, "GET") != 0) {
		return send_text(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Invalid HTTP Method\n");
	}
	if(check_access(listener, connection, url) != CORV_ERR_SUCCESS) {
		struct MHD_Response *response = MHD_create_response_from_buffer(strlen("Not authorised\n"),
																		(void *)"Not authorised\n", MHD_RESPMEM_PERSISTENT);
		if(!response) {
			return MHD_NO;
		}
		MHD_Result rc = MHD_queue_basic_auth_fail_response(connection, realm, response);
		MHD_destroy_response(response);
		return rc;
	}
	// The prefix ignores case but the endpoints do not: "/API/v1/version" is kept away from the
	// static files, matches no endpoint and gives 404.
	if(strncasecmp(url, "/api/", 5) != 0) {
		return serve_file(connection, listener, url);
	}
	if(!strcmp(url, "/api/v1/systree")) {
		return send_json(connection, systree_json());
	}
	if(!strcmp(url, "/api/v1/listeners")) {
		return send_json(connection, listeners_json());
	}
	if(!strcmp(url, "/api/v1/version")) {
		return send_text(connection, MHD_HTTP_OK, CORV_BROKER_VERSION, true);
	}
	return send_not_found(connection);
}

/* The configured directory in canonical form (the containment check compares resolved paths). */
void canonicalise_http_dir(struct listener *listener)
{
	if(!listener->http_dir && db.config && db.config->http_dir) {
		listener->http_dir = corvelane_strdup(db.config->http_dir);
	}
	if(!listener->http_dir) {
		return;
	}
	char *resolved = realpath(listener->http_dir, nullptr);
	char *copy = resolved ? corvelane_strdup(resolved) : nullptr;
	free(resolved);
	if(!copy) {
		log__printf(nullptr, CORV_LOG_WARNING, "Warning: http_dir %s not found; no static files are served.",
					listener->http_dir);
	}
	corvelane_free(listener->http_dir);
	listener->http_dir = copy;
}

} // namespace

bool http_api__is_waker(const struct corvelane *context)
{
	return context && context == waker;
}

// Drains the eventfd first and the queue second. A request queued after the queue was found empty
// pokes the eventfd again and brings the main thread back; draining last could swallow that
// wake-up and leave the request waiting.
int http_api__serve_checks(struct corvelane *context)
{
	uint64_t count;
	while(read(context->sock, &count, sizeof(count)) > 0) {
	}
	for(;;) {
		std::shared_ptr<access_check> check;
		{
			std::lock_guard<std::mutex> lock(checks_mutex);
			if(pending_checks.empty()) {
				break;
			}
			check = pending_checks.front();
			pending_checks.pop_front();
		}
		/* Plugin callbacks run here, on the main thread, without the queue lock. */
		int result = run_check(*check);
		{
			std::lock_guard<std::mutex> lock(checks_mutex);
			check->result = result;
			check->done = true;
		}
		// All waiting requests share one condition variable, so waking just one might pick a
		// thread whose own check is not done.
		checks_done.notify_all();
	}
	return CORV_ERR_SUCCESS;
}

// Starts one server, with steps ordered so that whatever can fail cheaply, such as reading
// certificates or resolving the host, comes before the shared waker is touched. On success the
// daemon is stored in the listener for http_api__stop.
int http_api__start(struct listener *listener)
{
	if(!listener->security_options) {
		listener->security_options = (struct security_settings *)corvelane_calloc(1, sizeof(struct security_settings));
		if(!listener->security_options) {
			return CORV_ERR_NOMEM;
		}
		// Marks the setting as unset; the zero left by calloc would read as an explicit "no".
		listener->security_options->allow_anonymous = -1;
	}
	listener->kind = corv_lk_http_api;

	char *cert = nullptr;
	char *key = nullptr;
	bool tls = false;
	if(listener->certfile && listener->keyfile) {
		uint64_t len;
		if(corvelane_read_file(listener->certfile, false, &cert, &len) != 0 || !cert) {
			log__printf(nullptr, CORV_LOG_ERR, "Error: Unable to load server certificate \"%s\". Check certfile.",
						listener->certfile);
			corvelane_free(cert);
			return CORV_ERR_INVAL;
		}
		if(corvelane_read_file(listener->keyfile, true, &key, &len) != 0 || !key) {
			log__printf(nullptr, CORV_LOG_ERR, "Error: Unable to load server key file \"%s\". Check keyfile.",
						listener->keyfile);
			corvelane_free(cert);
			corvelane_free(key);
			return CORV_ERR_INVAL;
		}
		tls = true;
	}
	auto release_texts = [&] {
		corvelane_free(cert);
		if(key) {
			memset(key, 0, strlen(key));
		}
		corvelane_free(key);
	};

	unsigned int flags = MHD_USE_AUTO | MHD_USE_INTERNAL_POLLING_THREAD;
	if(tls) {
		flags |= MHD_USE_TLS;
	}
	struct sockaddr_storage bind_addr;
	bool have_bind = false;
	if(listener->host) {
		struct addrinfo hints = {};
		hints.ai_flags = AI_PASSIVE;
		hints.ai_socktype = SOCK_STREAM;
		hints.ai_family = AF_UNSPEC;
		char port_text[8];
		snprintf(port_text, sizeof(port_text), "%u", listener->port);
		struct addrinfo *res = nullptr;
		int gai = getaddrinfo(listener->host, port_text, &hints, &res);
		if(gai != 0) {
			log__printf(nullptr, CORV_LOG_ERR, "Unable to start http api listener (%s).",
						gai == EAI_SYSTEM ? strerror(errno) : gai_strerror(gai));
			release_texts();
			return CORV_ERR_ERRNO;
		}
		// Takes the first IPv4 or IPv6 result that fits the buffer and ignores the rest, so a host
		// name with several addresses is bound to only one.
		for(struct addrinfo *ai = res; ai; ai = ai->ai_next) {
			if((ai->ai_family == AF_INET || ai->ai_family == AF_INET6) && ai->ai_addrlen <= sizeof(bind_addr)) {
				memcpy(&bind_addr, ai->ai_addr, ai->ai_addrlen);
				have_bind = true;
				if(ai->ai_family == AF_INET6) {
					flags |= MHD_USE_IPv6;
				}
				break;
			}
		}
		freeaddrinfo(res);
		if(!have_bind) {
			log__printf(nullptr, CORV_LOG_ERR, "Unable to start http api listener, could not find address.");
			release_texts();
			return CORV_ERR_INVAL;
		}
	} else {
		flags |= MHD_USE_DUAL_STACK;
	}

	canonicalise_http_dir(listener);
	int rc = waker_start();
	if(rc) {
		release_texts();
		log__printf(nullptr, CORV_LOG_ERR, "Error: Unable to start http api listener on port %d.", listener->port);
		return rc;
	}

	// Four slots are exactly enough: one for the address, two for TLS and one for the terminator.
	// Another option needs a larger array.
	struct MHD_OptionItem options[4];
	int n = 0;
	if(have_bind) {
		options[n++] = {MHD_OPTION_SOCK_ADDR, 0, &bind_addr};
	}
	if(tls) {
		options[n++] = {MHD_OPTION_HTTPS_MEM_CERT, 0, cert};
		options[n++] = {MHD_OPTION_HTTPS_MEM_KEY, 0, key};
	}
	options[n] = {MHD_OPTION_END, 0, nullptr};

	struct MHD_Daemon *daemon = MHD_start_daemon(flags, listener->port, nullptr, nullptr, &http_api_handler, listener,
												 MHD_OPTION_ARRAY, options, MHD_OPTION_END);
	release_texts();
	if(!daemon) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Unable to start http api listener on port %d.", listener->port);
		// The waker is removed only if no other server runs, since their requests depend on it.
		if(running_servers == 0) {
			waker_stop();
		}
		return CORV_ERR_UNKNOWN;
	}
	listener->http_daemon = daemon;
	running_servers++;
	log__printf(nullptr, CORV_LOG_INFO, "Opening http api listen socket on port %d.", listener->port);
	if(listener->http_dir) {
		log__printf(nullptr, CORV_LOG_INFO, "Using http_dir %s", listener->http_dir);
	}
	return CORV_ERR_SUCCESS;
}

// Prepares a loopback-only listener and hands it to http_api__start. Anonymous access follows the
// global setting and is allowed when that is unset: -1 becomes 1, while 0 and 1 are kept.
int http_api__start_local(struct listener *listener)
{
	listener->security_options = (struct security_settings *)corvelane_calloc(1, sizeof(struct security_settings));
	if(!listener->security_options) {
		return CORV_ERR_NOMEM;
	}
	listener->host = corvelane_strdup("127.0.0.1");
	if(!listener->host) {
		corvelane_free(listener->security_options);
		listener->security_options = nullptr;
		return CORV_ERR_NOMEM;
	}
	listener->port = local_port;
	int8_t global = db.config ? db.config->global_security_options.allow_anonymous : -1;
	listener->security_options->allow_anonymous = global == -1 ? 1 : global;
	if(!listener->http_dir) {
		/* Static files only when the default directory exists; the API itself works without. */
		const char *dir = (db.config && db.config->http_dir) ? db.config->http_dir : CORV_HTTP_API_DIR;
		char *resolved = realpath(dir, nullptr);
		// A missing default directory leaves http_dir null, so the start goes on without the
		// warning given for a configured one.
		if(resolved) {
			listener->http_dir = corvelane_strdup(resolved);
			free(resolved);
		}
	}
	return http_api__start(listener);
}

void http_api__stop(struct listener *listener)
{
	if(!listener || !listener->http_daemon) {
		return;
	}
	{
		/* Requests still waiting for the main thread get a refusal, so the thread can be joined. */
		std::lock_guard<std::mutex> lock(checks_mutex);
		// Stays set while the daemon is being stopped, so requests arriving in that time are
		// refused at once instead of waiting for a main thread that is busy joining.
		checks_stopping = true;
		pending_checks.clear();
	}
	checks_done.notify_all();
	MHD_stop_daemon((struct MHD_Daemon *)listener->http_daemon);
	listener->http_daemon = nullptr;
	// Counted down only after the daemon has stopped, because its thread could use the waker's
	// descriptor until then.
	if(--running_servers == 0) {
		waker_stop();
	} else {
		std::lock_guard<std::mutex> lock(checks_mutex);
		checks_stopping = false;
	}
}
