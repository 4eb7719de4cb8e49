/* The client object: library-wide start and end, version, creation, re-initialisation and
 * destruction, and the small accessors on the object. */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include <openssl/ssl.h>

#include "client_internal.h"
#include "net_corv.h"

namespace {

std::mutex g_init_mutex;
int g_init_count = 0;

void close_fd(int *fd)
{
	if(*fd >= 0) {
		close(*fd);
		*fd = -1;
	}
}

void free_str(char **s)
{
	corvelane_free(*s);
	*s = NULL;
}

void mutexes_init(struct corvelane *corv)
{
	pthread_mutex_init(&corv->out_packet_mutex, NULL);
	pthread_mutex_init(&corv->current_out_packet_mutex, NULL);
	pthread_mutex_init(&corv->callback_mutex, NULL);
	pthread_mutex_init(&corv->state_mutex, NULL);
	pthread_mutex_init(&corv->msgtime_mutex, NULL);
	pthread_mutex_init(&corv->msgs_in.mutex, NULL);
	pthread_mutex_init(&corv->msgs_out.mutex, NULL);
	pthread_mutex_init(&corv->mid_mutex, NULL);
	pthread_mutexattr_t attr;
	pthread_mutexattr_init(&attr);
	pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
	pthread_mutex_init(&corv->connect_mutex, &attr);
	pthread_mutexattr_destroy(&attr);
}

void mutexes_destroy(struct corvelane *corv)
{
	pthread_mutex_destroy(&corv->out_packet_mutex);
	pthread_mutex_destroy(&corv->current_out_packet_mutex);
	pthread_mutex_destroy(&corv->callback_mutex);
	pthread_mutex_destroy(&corv->state_mutex);
	pthread_mutex_destroy(&corv->msgtime_mutex);
	pthread_mutex_destroy(&corv->msgs_in.mutex);
	pthread_mutex_destroy(&corv->msgs_out.mutex);
	pthread_mutex_destroy(&corv->mid_mutex);
	pthread_mutex_destroy(&corv->connect_mutex);
}

/* Everything destroy releases, without freeing the object itself. `mutexes_ready` is false for an
 * object that was never initialised (a zeroed record from corvelane_new). */
void release_contents(struct corvelane *corv, bool mutexes_ready)
{
	if(corv->thread_mode == 1 && !pthread_equal(corv->thread_id, pthread_self())) {
		/* Asked to stop rather than cancelled: cancelling may hit the thread inside an application
		 * callback (printf is a cancellation point) and leave the application's locks held. The
		 * loop notices within one wake-up. */
		corv->loop_running = false;
		client__wake(corv);
		pthread_join(corv->thread_id, NULL);
		corv->thread_id = pthread_self();
		corv->thread_mode = 0;
	}

	if(mutexes_ready) {
		if(corv->sock != -1) net__socket_close(corv);
		message__cleanup_all(corv);
		mutexes_destroy(corv);
	} else if(corv->sock != -1) {
		close(corv->sock);
		corv->sock = -1;
	}
	will__clear(corv);
	alias__free_all(corv);
	packet__free(corv->wsd.control_packet); /* a half-read WebSocket PING */
	corv->wsd.control_packet = NULL;

	if(corv->tls_conn) {
		SSL_free(corv->tls_conn);
		corv->tls_conn = NULL;
	}
	/* Our reference to the caller's context, and the context we made ourselves (made before the
	 * caller set theirs, it would otherwise leak). The two are never the same object. */
	if(corv->caller_tls_ctx) {
		SSL_CTX_free(corv->caller_tls_ctx);
		corv->caller_tls_ctx = NULL;
	}
	if(corv->tls_ctx) {
		SSL_CTX_free(corv->tls_ctx);
		corv->tls_ctx = NULL;
	}

	char **strings[] = {
		&corv->tls_cafile,
		&corv->tls_capath,
		&corv->tls_certfile,
		&corv->tls_keyfile,
		&corv->tls_version,
		&corv->tls_ciphers,
		&corv->tls_13_ciphers,
		&corv->tls_psk,
		&corv->tls_psk_identity,
		&corv->tls_alpn,
		&corv->tls_engine,
		&corv->tls_engine_kpass_sha1,
		&corv->client_id,
		&corv->address,
		&corv->username,
		&corv->password,
		&corv->broker_host,
		&corv->bind_address,
		&corv->proxy_host,
		&corv->proxy_username,
		&corv->proxy_password,
	};
	for(char **s : strings) free_str(s);
	corv->tls_pw_callback = NULL;

	corvelane_free(corv->read_buffer);
	corv->read_buffer = NULL;
	corv->read_buffer_size = 4096;

	corvelane_property_free_all(&corv->connect_properties);
	packet__cleanup_all_no_locks(corv);

	close_fd(&corv->wake_read_fd);
	close_fd(&corv->wake_write_fd);
}

} // namespace

int client__socketpair(int *read_fd, int *write_fd)
{
	int sv[2];
	*read_fd = -1;
	*write_fd = -1;
	if(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return CORV_ERR_ERRNO;
	for(int fd : sv) {
		int flags = fcntl(fd, F_GETFL, 0);
		if(flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
			close(sv[0]);
			close(sv[1]);
			return CORV_ERR_ERRNO;
		}
	}
	*read_fd = sv[0];
	*write_fd = sv[1];
	return CORV_ERR_SUCCESS;
}

void client__wake(struct corvelane *corv)
{
	if(corv->wake_write_fd >= 0) {
		char byte = 0;
		ssize_t n = send(corv->wake_write_fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
		(void)n; /* a full pair already holds a wake-up */
	}
}

void client__drain_wake(struct corvelane *corv)
{
	if(corv->wake_read_fd < 0) return;
	char buf[64];
	while(read(corv->wake_read_fd, buf, sizeof(buf)) > 0) {
	}
}

void client__free(struct corvelane *corv)
{
	release_contents(corv, corv->read_buffer != NULL);
	corvelane_free(corv);
}

extern "C" {

int corvelane_lib_version(int *major, int *minor, int *revision)
{
	if(major) *major = 2;
	if(minor) *minor = 1;
	if(revision) *revision = 0;
	return 2001000;
}

int corvelane_lib_init(void)
{
	std::lock_guard<std::mutex> lock(g_init_mutex);
	if(g_init_count > 0) {
		g_init_count++;
		return CORV_ERR_SUCCESS;
	}
	corvelane_time_init();
	int rc = net__init();
	if(rc) return rc;
	net__init_tls();
	g_init_count = 1;
	return CORV_ERR_SUCCESS;
}

int corvelane_lib_cleanup(void)
{
	std::lock_guard<std::mutex> lock(g_init_mutex);
	if(g_init_count == 1) {
		net__cleanup();
		g_init_count = 0;
	} else if(g_init_count > 1) {
		g_init_count--;
	}
	return CORV_ERR_SUCCESS;
}

struct corvelane *corvelane_new(const char *id, bool clean_start, void *user_data)
{
	if(!id && !clean_start) {
		errno = EINVAL;
		return NULL;
	}
	auto *corv = (struct corvelane *)corvelane_calloc(1, sizeof(struct corvelane));
	if(!corv) {
		errno = ENOMEM;
		return NULL;
	}
	corv->net_socket = -1;
	corv->wake_read_fd = -1;
	corv->wake_write_fd = -1;
	corv->thread_id = pthread_self();

	int rc = corvelane_reinitialise(corv, id, clean_start, user_data);
	if(rc) {
		corvelane_destroy(corv);
		if(rc == CORV_ERR_INVAL) {
			errno = EINVAL;
		} else if(rc == CORV_ERR_NOMEM) {
			errno = ENOMEM;
		}
		return NULL;
	}
	return corv;
}

int corvelane_reinitialise(struct corvelane *corv, const char *id, bool clean_start, void *user_data)
{
	if(!corv) return CORV_ERR_INVAL;
	if(!id && !clean_start) return CORV_ERR_INVAL;

	/* A record fresh from corvelane_new has no mutexes yet (its read buffer is the sign). */
	release_contents(corv, corv->read_buffer != NULL);
	memset(corv, 0, sizeof(struct corvelane));

	mutexes_init(corv);
	corv->thread_id = pthread_self();
	corv->user_data = user_data ? user_data : corv;
	corv->net_socket = -1;
	corv->wake_read_fd = -1;
	corv->wake_write_fd = -1;

	corv->read_buffer = (uint8_t *)corvelane_calloc(1, 4096);
	if(!corv->read_buffer) return CORV_ERR_NOMEM;
	corv->read_buffer_size = 4096;

	corv->protocol = PROTOCOL_VERSION_v311;
	corv->keepalive = 60;
	corv->clean_start = clean_start;
	corv->transport = corv_t_tcp;
	ws__frame_state_init(corv, 1); /* no frame in progress; as the WebSocket client we mask */

	if(id) {
		size_t len = strlen(id);
		if(len == 0) return CORV_ERR_INVAL;
		if(corvelane_validate_utf8(id, (int)(len > 65536 ? 65536 : len)) || len > 65535) {
			return CORV_ERR_MALFORMED_UTF8;
		}
		corv->client_id = corvelane_strdup(id);
		if(!corv->client_id) return CORV_ERR_NOMEM;
	}

	corv->in_packet.remaining_mult = 1;
	corv->last_msg_in = corvelane_time();
	corv->next_send_due = corv->last_msg_in + corv->keepalive;
	corv->conn_state = corv_cs_new;
	corv->server_max_qos = 2;
	corv->msgs_in.inflight_maximum = 20;
	corv->msgs_in.inflight_quota = 20;
	corv->msgs_out.inflight_maximum = 20;
	corv->msgs_out.inflight_quota = 20;
	corv->send_maximum = 20;
	corv->broker_port = 1883;
	corv->reconnect_delay = 1;
	corv->reconnect_delay_max = 1;
	corv->tls_verify_mode = 1;
	corv->tls_ctx_defaults = true;

	/* Without the pair, packets queued from other threads wait for the loop's next pass. */
	if(client__socketpair(&corv->wake_read_fd, &corv->wake_write_fd)) {
		log__printf(corv, CORV_LOG_WARNING, "Warning: Unable to open socket pair, outgoing publish commands may be delayed.");
	}
	return CORV_ERR_SUCCESS;
}

void corvelane_destroy(struct corvelane *corv)
{
	if(!corv) return;
	if(corv->thread_mode == 1 && pthread_equal(corv->thread_id, pthread_self())) {
		/* Called from a callback on the network thread: the loop is still running below us, so the
		 * thread frees the client once the loop has returned, and nobody waits to join it. */
		{
			CORV_CLIENT_LOCK(lock, corv->callback_mutex);
			corv->destroy_pending = true;
		}
		corv->loop_running = false;
		pthread_detach(pthread_self());
		return;
	}
	client__free(corv);
}

int corvelane_socket(struct corvelane *corv)
{
	if(!corv) return -1;
	return corv->net_socket;
}

bool corvelane_want_write(struct corvelane *corv)
{
	if(!corv) return false;
	/* A TLS write waiting for the server's reply needs readability, not writability. */
	if(corv->tls_write_waits_for_read) return false;
	return client__output_pending(corv);
}

} // extern "C"
