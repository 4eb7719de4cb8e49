/* Outgoing sockets (TCP and Unix-domain, non-blocking), the shared TLS initialisation, and
 * reading/writing through TLS or the plain socket with MQTT's errno conventions: EAGAIN means try
 * again later, EPROTO a TLS failure, ECONNRESET a lost connection. */
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <mutex>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/ui.h>

#include <openssl/engine.h>

#include "corvelane_internal.h"
#include "net_corv.h"
#include "proto_hooks.h"

namespace {

std::mutex g_tls_init_mutex; /* the client build may connect from several threads */
bool g_tls_initialised = false;
int g_tls_ex_index = -1;
UI_METHOD *g_ui_method = nullptr;
BIO_METHOD *g_bio_method = nullptr;

struct addrinfo_deleter {
	void operator()(struct addrinfo *ai) const { freeaddrinfo(ai); }
};
using addrinfo_ptr = std::unique_ptr<struct addrinfo, addrinfo_deleter>;

/* Engine prompts go to OpenSSL's own console user interface. */
int ui_open(UI *ui)
{
	return UI_method_get_opener(UI_OpenSSL())(ui);
}

int ui_read(UI *ui, UI_STRING *uis)
{
	return UI_method_get_reader(UI_OpenSSL())(ui, uis);
}

int ui_write(UI *ui, UI_STRING *uis)
{
	return UI_method_get_writer(UI_OpenSSL())(ui, uis);
}

int ui_close(UI *ui)
{
	return UI_method_get_closer(UI_OpenSSL())(ui);
}

int connect_unix(const char *path, int *sock)
{
	size_t len = strlen(path);
	struct sockaddr_un addr;
	if(len == 0 || len > sizeof(addr.sun_path) - 1) {
		return CORV_ERR_INVAL;
	}
	memset(&addr, 0, sizeof(addr));
	addr.sun_family = AF_UNIX;
	memcpy(addr.sun_path, path, len);

	int s = socket(AF_UNIX, SOCK_STREAM, 0);
	if(s < 0) return CORV_ERR_ERRNO;
	if(net__socket_nonblock(&s)) return CORV_ERR_ERRNO;
	if(connect(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) < 0) {
		int saved = errno;
		close(s);
		errno = saved;
		return CORV_ERR_ERRNO;
	}
	*sock = s;
	return CORV_ERR_SUCCESS;
}

void close_keep_errno(int s)
{
	int saved = errno;
	close(s);
	errno = saved;
}

/* TLS writes go through send(MSG_NOSIGNAL) as plain writes do: OpenSSL's socket BIO uses write(),
 * which raises SIGPIPE when the peer has gone, and the client library cannot rely on its host
 * program ignoring that signal. Everything but the write is the standard socket BIO. */
int bio_write_nosignal(BIO *bio, const char *data, int len)
{
	int fd = -1;
	BIO_get_fd(bio, &fd);
	errno = 0;
	int ret = static_cast<int>(send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL));
	BIO_clear_retry_flags(bio);
	if(ret <= 0 && BIO_sock_should_retry(ret)) {
		BIO_set_retry_write(bio);
	}
	return ret;
}

/* Maps a failed SSL_read/SSL_write onto errno; the caller returns -1 (or 0 at a clean close). */
ssize_t map_tls_failure(struct corvelane *ctx, int ret)
{
	int err = SSL_get_error(ctx->ssl, ret);
	switch(err) {
		case SSL_ERROR_WANT_READ:
			errno = EAGAIN;
			ret = -1;
			break;
		case SSL_ERROR_WANT_WRITE:
			ctx->want_write = true;
			proto__want_write(ctx);
			errno = EAGAIN;
			ret = -1;
			break;
		case SSL_ERROR_ZERO_RETURN:
			ret = 0; /* the peer closed the TLS session */
			break;
		case SSL_ERROR_SSL: {
			/* A peer that closes without a TLS close alert (a health check that only opens the port)
			 * ends the stream; it is no TLS failure worth an error line. */
			if(ERR_GET_LIB(ERR_peek_error()) == ERR_LIB_SSL &&
			   ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
				ERR_clear_error();
				return 0;
			}
			/* Plain text on a TLS port (an HTTP health check, a client without TLS) is the peer's
			 * mistake, not an OpenSSL fault: one line that says so. */
			unsigned long first = ERR_peek_error();
			int reason = ERR_GET_LIB(first) == ERR_LIB_SSL ? ERR_GET_REASON(first) : 0;
			if(reason == SSL_R_HTTP_REQUEST || reason == SSL_R_HTTPS_PROXY_REQUEST || reason == SSL_R_WRONG_VERSION_NUMBER) {
				ERR_clear_error();
				log__printf(ctx, CORV_LOG_NOTICE, "Client %s: not a TLS connection (%s); closing.",
							ctx->address ? ctx->address : "unknown",
							reason == SSL_R_WRONG_VERSION_NUMBER ? "no TLS handshake" : "plain HTTP request");
				errno = EPROTO;
				return -1;
			}
			unsigned long e;
			int num = 0;
			char buf[256];
			while((e = ERR_get_error()) != 0) {
				ERR_error_string_n(e, buf, sizeof(buf));
				log__printf(ctx, CORV_LOG_ERR, "OpenSSL Error %s[%d]: %s", "while trying to get the error", num, buf);
				num++;
			}
			errno = EPROTO;
			ret = -1;
			break;
		}
		default:
			/* SSL_ERROR_SYSCALL and the rest: errno is what the system call left. */
			if(ret == 0 && errno == 0) return 0; /* end of stream */
			ret = -1;
			break;
	}
	return ret;
}

} // namespace

int net__init(void)
{
	return CORV_ERR_SUCCESS;
}

void net__init_tls(void)
{
	std::lock_guard<std::mutex> lock(g_tls_init_mutex);
	if(g_tls_initialised) return;
	OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
	/* The engine API is deprecated in OpenSSL 3 but still the only way to reach keys held by an
	 * engine. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
	ENGINE_load_builtin_engines();
#pragma GCC diagnostic pop
	if(g_tls_ex_index == -1) {
		g_tls_ex_index = SSL_get_ex_new_index(0, (void *)"corvelane connection", nullptr, nullptr, nullptr);
	}
	g_tls_initialised = true;
}

void net__cleanup(void)
{
	std::lock_guard<std::mutex> lock(g_tls_init_mutex);
	if(g_ui_method) {
		UI_destroy_method(g_ui_method);
		g_ui_method = nullptr;
	}
	/* The extra-data index stays reserved: OpenSSL cannot give it back. */
	g_tls_initialised = false;
}

struct corvelane *net__ssl_connection(const SSL *ssl)
{
	if(!ssl || g_tls_ex_index < 0) return nullptr;
	return static_cast<struct corvelane *>(SSL_get_ex_data(ssl, g_tls_ex_index));
}

/* Used by tls_corv.cpp to attach the connection to its session. */
int net__ssl_set_connection(SSL *ssl, struct corvelane *ctx)
{
	return SSL_set_ex_data(ssl, g_tls_ex_index, ctx);
}

BIO *net__bio_new_socket(int sock)
{
	{
		std::lock_guard<std::mutex> lock(g_tls_init_mutex);
		if(!g_bio_method) {
			const BIO_METHOD *base = BIO_s_socket();
			BIO_METHOD *m = BIO_meth_new(BIO_TYPE_SOCKET, "corvelane socket");
			if(!m) return nullptr;
			BIO_meth_set_write(m, bio_write_nosignal);
			BIO_meth_set_read(m, BIO_meth_get_read(base));
			BIO_meth_set_puts(m, BIO_meth_get_puts(base));
			BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
			BIO_meth_set_create(m, BIO_meth_get_create(base));
			BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
			g_bio_method = m;
		}
	}
	BIO *bio = BIO_new(g_bio_method);
	if(!bio) return nullptr;
	BIO_set_fd(bio, sock, BIO_NOCLOSE);
	return bio;
}

UI_METHOD *net__get_ui_method(void)
{
	std::lock_guard<std::mutex> lock(g_tls_init_mutex);
	if(!g_ui_method) {
		g_ui_method = UI_create_method("OpenSSL application user interface");
		if(g_ui_method) {
			UI_method_set_opener(g_ui_method, ui_open);
			UI_method_set_reader(g_ui_method, ui_read);
			UI_method_set_writer(g_ui_method, ui_write);
			UI_method_set_closer(g_ui_method, ui_close);
		}
	}
	return g_ui_method;
}

bool net__is_connected(struct corvelane *ctx)
{
	return ctx && ctx->sock != -1;
}

int net__socket_nonblock(int *sock)
{
	int flags = fcntl(*sock, F_GETFL, 0);
	if(flags == -1 || fcntl(*sock, F_SETFL, flags | O_NONBLOCK) == -1) {
		close_keep_errno(*sock);
		*sock = -1;
		return CORV_ERR_ERRNO;
	}
	return CORV_ERR_SUCCESS;
}

int net__try_connect(const char *host, uint16_t port, int *sock, const char *bind_address, bool blocking)
{
	if(!host || !sock) return CORV_ERR_INVAL;
	*sock = -1;

	if(port == 0) {
		return connect_unix(host, sock);
	}

	struct addrinfo hints;
	memset(&hints, 0, sizeof(hints));
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = SOCK_STREAM;

	struct addrinfo *raw = nullptr;
	int s = getaddrinfo(host, nullptr, &hints, &raw);
	if(s != 0) {
		errno = s;
		return CORV_ERR_EAI;
	}
	addrinfo_ptr ainfo(raw);

	addrinfo_ptr ainfo_bind;
	if(bind_address) {
		raw = nullptr;
		s = getaddrinfo(bind_address, nullptr, &hints, &raw);
		if(s != 0) {
			errno = s;
			return CORV_ERR_EAI;
		}
		ainfo_bind.reset(raw);
	}

	int rc = CORV_ERR_ERRNO;
	for(struct addrinfo *rp = ainfo.get(); rp; rp = rp->ai_next) {
		int fd = socket(rp->ai_family, rp->ai_socktype, rp->ai_protocol);
		if(fd == -1) continue;

		if(rp->ai_family == AF_INET) {
			reinterpret_cast<struct sockaddr_in *>(rp->ai_addr)->sin_port = htons(port);
		} else if(rp->ai_family == AF_INET6) {
			reinterpret_cast<struct sockaddr_in6 *>(rp->ai_addr)->sin6_port = htons(port);
		} else {
			close(fd);
			continue;
		}

		if(ainfo_bind) {
			bool bound = false;
			for(struct addrinfo *rb = ainfo_bind.get(); rb; rb = rb->ai_next) {
				if(bind(fd, rb->ai_addr, rb->ai_addrlen) == 0) {
					bound = true;
					break;
				}
			}
			if(!bound) {
				close(fd);
				continue;
			}
		}

		if(!blocking) {
			if(net__socket_nonblock(&fd)) continue;
		}
		int c = connect(fd, rp->ai_addr, rp->ai_addrlen);
		if(c == 0) {
			if(blocking && net__socket_nonblock(&fd)) continue;
			*sock = fd;
			rc = CORV_ERR_SUCCESS;
			break;
		}
		if(!blocking && (errno == EINPROGRESS || errno == EAGAIN)) {
			*sock = fd;
			rc = CORV_ERR_CONN_PENDING;
			break;
		}
		close_keep_errno(fd);
	}
	return rc;
}

int net__socket_connect(struct corvelane *ctx, const char *host, uint16_t port, const char *bind_address,
						bool blocking)
{
	if(!ctx || !host) return CORV_ERR_INVAL;

	ctx->connect_port = port;
	int rc = net__try_connect(host, port, &ctx->sock, bind_address, blocking);
	if(rc > 0) return rc;

	if(port && ctx->tcp_nodelay) {
		int flag = 1;
		if(setsockopt(ctx->sock, IPPROTO_TCP, TCP_NODELAY, &flag, sizeof(flag)) != 0) {
			log__printf(ctx, CORV_LOG_WARNING, "Warning: Unable to set TCP_NODELAY.");
		}
	}

	int rc2 = net__socket_connect_step3(ctx, host);
	if(rc2) return rc2;
	return rc;
}

void net__print_ssl_error(struct corvelane *ctx, const char *context)
{
	unsigned long e;
	int num = 0;
	char buf[256];
	while((e = ERR_get_error()) != 0) {
		ERR_error_string_n(e, buf, sizeof(buf));
		log__printf(ctx, CORV_LOG_ERR, "OpenSSL Error %s[%d]: %s", context ? context : "", num, buf);
		num++;
	}
}

ssize_t net__read(struct corvelane *ctx, void *buf, size_t count)
{
	errno = 0;
	if(ctx->ssl) {
		int len = count > INT_MAX ? INT_MAX : static_cast<int>(count);
		/* One TLS call at a time: an application thread's publish writes under this lock, and a
		 * read may be driving the handshake; two threads in one session corrupt the stream. */
		CORV_CLIENT_LOCK(tls_user, ctx->current_out_packet_mutex);
		int ret = SSL_read(ctx->ssl, buf, len);
		ssize_t result = ret > 0 ? ret : map_tls_failure(ctx, ret);
		ERR_clear_error();
		return result;
	}
	return read(ctx->sock, buf, count);
}

ssize_t net__write(struct corvelane *ctx, const void *buf, size_t count)
{
	errno = 0;
	if(ctx->ssl) {
		ctx->want_write = false;
		int len = count > INT_MAX ? INT_MAX : static_cast<int>(count);
		int ret = SSL_write(ctx->ssl, buf, len);
		ssize_t result = ret > 0 ? ret : map_tls_failure(ctx, ret);
		ERR_clear_error();
		return result;
	}
	/* MSG_NOSIGNAL: a peer that went away must give EPIPE, not kill the process with SIGPIPE. */
	return send(ctx->sock, buf, count, MSG_NOSIGNAL);
}

ssize_t net__writev(struct corvelane *ctx, const struct iovec *iov, int count)
{
	errno = 0;
	struct msghdr msg = {};
	msg.msg_iov = const_cast<struct iovec *>(iov);
	msg.msg_iovlen = (size_t)count;
	return sendmsg(ctx->sock, &msg, MSG_NOSIGNAL);
}

int net__socket_shutdown(struct corvelane *ctx)
{
	if(!ctx || ctx->sock == -1) return 0;
	return shutdown(ctx->sock, SHUT_WR);
}

int net__socket_close(struct corvelane *ctx)
{
	int rc = 0;
	if(!ctx) return 0;

	/* Output is written in batches: what a handler queued just before ending the connection (a
	 * refusing CONNACK, a DISCONNECT) still goes out. */
	packet__write_final(ctx);

	if(ctx->ssl) {
		/* Not while another thread writes into the session. */
		CORV_CLIENT_LOCK(tls_user, ctx->current_out_packet_mutex);
		if(!SSL_in_init(ctx->ssl)) {
			SSL_shutdown(ctx->ssl);
		}
		SSL_free(ctx->ssl);
		ctx->ssl = nullptr;
	}

	if(ctx->sock != -1) {
#ifdef WITH_BROKER
		struct corvelane *found = nullptr;
		HASH_FIND(hh_sock, db.contexts_by_sock, &ctx->sock, sizeof(ctx->sock), found);
		/* in_by_sock stays set: the connection services read it to tell that this connection was
		 * online and still needs its disconnect handling, and clear it themselves. */
		if(found == ctx) {
			HASH_DELETE(hh_sock, db.contexts_by_sock, ctx);
		}
		if(ctx->listener && ctx->state != corv_cs_disused) {
			ctx->listener->client_count--;
		}
#endif
		rc = close(ctx->sock);
		ctx->sock = -1;
	}
	return rc;
}
