/* Listeners and the broker's network service: opening listening sockets (TCP on IPv4/IPv6, Unix
 * sockets), TLS server contexts (certificates, CA, client certificates, versions, ciphers, PSK),
 * accepting connections, local-only mode, stopping. */
#include <arpa/inet.h>
#include <ctype.h>
#include <stdlib.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "broker_internal.h"
#include "sys_tree.h"

// Opens the listening sockets, builds their TLS contexts and turns queued connections into
// connection records. net__broker_init has to run before a TLS connection is accepted, since it
// reserves the slot the PSK callback reads. listeners__start opens the sockets listener by
// listener, gathers them in g_listensock and registers that array with the multiplexer once it has
// stopped growing. Accepted sockets then pass through accept_one, which sets up the record, the
// TLS session and the event registration. When descriptors run out, accept_paused keeps the
// listeners out of the multiplexer until a connection goes or a timer ends.
struct listener_socket *g_listensock = nullptr;
int g_listensock_count = 0;
static int listensock_index = 0;

/* Extra-data slot of an accepted TLS session that holds its connection (PSK callback). */
static int tls_ex_index_context = -1;

/* --- Helpers -------------------------------------------------------------------------------------- */

static void log_ssl_errors(const char *what)
{
	unsigned long e;
	int n = 0;
	char buf[256];
	while((e = ERR_get_error()) != 0) {
		ERR_error_string_n(e, buf, sizeof(buf));
		log__printf(nullptr, CORV_LOG_ERR, "OpenSSL Error[%d] %s: %s", n++, what, buf);
	}
}

// Keeps the other flags. Listening sockets need this because net__socket_accept_all accepts until
// the queue is empty; a blocking socket would then stall the main thread. On failure errno is left
// for the caller's message.
static int set_nonblock(int sock)
{
	int flags = fcntl(sock, F_GETFL, 0);
	if(flags == -1 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) == -1) {
		return CORV_ERR_ERRNO;
	}
	return CORV_ERR_SUCCESS;
}

// On failure the listener's array is unchanged and the descriptor still belongs to the caller, who
// must close it.
static int add_socket(struct listener *listener, int sock)
{
	int *grown = (int *)corvelane_realloc(listener->socks, sizeof(int) * (size_t)(listener->sock_count + 1));
	if(!grown) {
		return CORV_ERR_NOMEM;
	}
	listener->socks = grown;
	listener->socks[listener->sock_count++] = sock;
	return CORV_ERR_SUCCESS;
}

// Returns the number of bytes written, or 0 for empty, odd-length, oversized or non-hexadecimal
// text. "0aff" gives the bytes 0x0a and 0xff and returns 2; "abc" returns 0. Bytes before a bad
// pair may already be in bin.
static int hex_to_bin(const char *hex, unsigned char *bin, unsigned int max)
{
	size_t len = strlen(hex);
	if(len == 0 || len % 2 || len / 2 > max) {
		return 0;
	}
	for(size_t i = 0; i < len / 2; i++) {
		unsigned int v;
		char pair[3] = {hex[2 * i], hex[2 * i + 1], 0};
		char *end;
		v = (unsigned int)strtoul(pair, &end, 16);
		// strtoul alone would accept a leading blank or sign, as in "+7", so both characters are
		// checked as digits too.
		if(*end != '\0' || !isxdigit((unsigned char)pair[0]) || !isxdigit((unsigned char)pair[1])) {
			return 0;
		}
		bin[i] = (unsigned char)v;
	}
	return (int)(len / 2);
}

/* --- TLS ---------------------------------------------------------------------------------------- */

static unsigned int psk_server_callback(SSL *ssl, const char *identity, unsigned char *psk, unsigned int max_psk_len)
{
	// Returning 0 tells OpenSSL that there is no key, which makes the PSK handshake fail; the
	// error exits here use it.
	if(!identity || tls_ex_index_context < 0) {
		return 0;
	}
	struct corvelane *context = (struct corvelane *)SSL_get_ex_data(ssl, tls_ex_index_context);
	if(!context || !context->listener) {
		return 0;
	}
	/* Room for the key as hexadecimal text. */
	int max_hex = (int)max_psk_len * 2 + 1;
	// For a limit of 256 key bytes this is 513 characters: 512 digits and the terminator.
	char *key = (char *)corvelane_calloc(1, (size_t)max_hex);
	if(!key) {
		return 0;
	}
	int rc = corvelane_psk_key_get(context, context->listener->psk_hint, identity, key, max_hex);
	int len = 0;
	if(rc == CORV_ERR_SUCCESS) {
		len = hex_to_bin(key, psk, max_psk_len);
	}
	// The whole buffer is wiped before it is freed; unlike a plain memset, this call is not
	// optimised away.
	OPENSSL_cleanse(key, (size_t)max_hex);
	corvelane_free(key);
	// An unknown identity and malformed key text both end here, before the username is set.
	if(len <= 0) {
		return 0;
	}
	if(!context->username) {
		/* The PSK identity is the client's identity. */
		context->username = corvelane_strdup(identity);
	}
	return (unsigned int)len;
}

int net__load_certificates(struct listener *listener)
{
	if(!listener->ssl_ctx || !listener->certfile || !listener->keyfile) {
		return CORV_ERR_SUCCESS;
	}
	if(SSL_CTX_use_certificate_chain_file(listener->ssl_ctx, listener->certfile) != 1) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Unable to load server certificate \"%s\". Check certfile.",
					listener->certfile);
		log_ssl_errors("while loading the certificate");
		return CORV_ERR_TLS;
	}
	if(SSL_CTX_use_PrivateKey_file(listener->ssl_ctx, listener->keyfile, SSL_FILETYPE_PEM) != 1) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Unable to load server key file \"%s\". Check keyfile.",
					listener->keyfile);
		log_ssl_errors("while loading the private key");
		return CORV_ERR_TLS;
	}
	// Both files can load and still not belong together, so the pair is checked separately.
	if(SSL_CTX_check_private_key(listener->ssl_ctx) != 1) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Server certificate/key are inconsistent.");
		log_ssl_errors("while checking the private key");
		return CORV_ERR_TLS;
	}
	return CORV_ERR_SUCCESS;
}

static bool listener_uses_tls(const struct listener *listener)
{
	// CA settings alone do not turn TLS on.
	return listener->certfile || listener->keyfile || listener->psk_hint;
}

static int tls_server_context(struct listener *listener)
{
	if(!listener_uses_tls(listener)) {
		return CORV_ERR_SUCCESS;
	}
	if((listener->certfile != nullptr) != (listener->keyfile != nullptr)) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Listener on port %d needs both certfile and keyfile.", listener->port);
		return CORV_ERR_INVAL;
	}
	if(listener->require_client_certificate && !listener->cafile && !listener->capath) {
		log__printf(nullptr, CORV_LOG_ERR,
					"Error: require_client_certificate on port %d needs cafile or capath.", listener->port);
		return CORV_ERR_INVAL;
	}
	SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
	if(!ctx) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Unable to create TLS context.");
		log_ssl_errors("while creating the TLS context");
		return CORV_ERR_TLS;
	}
	// Stored before the settings are applied, so the error returns below leave it with the
	// listener, and listeners__stop frees it.
	listener->ssl_ctx = ctx;

	// This is a floor, not an exact version: "tlsv1.2" still lets a client use TLS 1.3.
	int min_version = TLS1_2_VERSION;
	if(listener->tls_version) {
		if(!strcmp(listener->tls_version, "tlsv1.3")) {
			min_version = TLS1_3_VERSION;
		} else if(strcmp(listener->tls_version, "tlsv1.2") != 0) {
			log__printf(nullptr, CORV_LOG_ERR, "Error: Unsupported tls_version \"%s\".", listener->tls_version);
			return CORV_ERR_INVAL;
		}
	}
	SSL_CTX_set_min_proto_version(ctx, min_version);
	SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
	// Idle sessions give their record buffers back, which saves memory with many quiet
	// connections.
	SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);

	if(listener->ciphers && SSL_CTX_set_cipher_list(ctx, listener->ciphers) != 1) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Unable to set TLS ciphers. Check cipher list \"%s\".",
					listener->ciphers);
		log_ssl_errors("while setting the cipher list");
		return CORV_ERR_TLS;
	}
	if(listener->ciphers_tls13 && SSL_CTX_set_ciphersuites(ctx, listener->ciphers_tls13) != 1) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Unable to set TLS 1.3 ciphersuites. Check list \"%s\".",
					listener->ciphers_tls13);
		log_ssl_errors("while setting the TLS 1.3 cipher suites");
		return CORV_ERR_TLS;
	}
	if(listener->cafile || listener->capath) {
		if(SSL_CTX_load_verify_locations(ctx, listener->cafile, listener->capath) != 1) {
			log__printf(nullptr, CORV_LOG_ERR, "Error: Unable to load CA certificates. Check cafile \"%s\" / capath \"%s\".",
						listener->cafile ? listener->cafile : "", listener->capath ? listener->capath : "");
			log_ssl_errors("while loading the CA certificates");
			return CORV_ERR_TLS;
		}
	}
	if(listener->require_client_certificate) {
		// SSL_VERIFY_PEER alone would still admit a client that sends no certificate; the second
		// flag ends that handshake.
		SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
	} else {
		SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
	}
	if(listener->crlfile) {
		X509_STORE *store = SSL_CTX_get_cert_store(ctx);
		X509_LOOKUP *lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
		if(!lookup || X509_load_crl_file(lookup, listener->crlfile, X509_FILETYPE_PEM) < 1) {
			log__printf(nullptr, CORV_LOG_ERR, "Error: Unable to load certificate revocation file \"%s\".",
						listener->crlfile);
			log_ssl_errors("while loading the CRL");
			return CORV_ERR_TLS;
		}
		// Loading the list is not enough: this flag makes verification consult it. It covers the
		// client's own certificate, not the CA certificates above it.
		X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
	}
	if(listener->psk_hint) {
		if(SSL_CTX_use_psk_identity_hint(ctx, listener->psk_hint) != 1) {
			log__printf(nullptr, CORV_LOG_ERR, "Error: Unable to set TLS-PSK identity hint.");
			return CORV_ERR_TLS;
		}
		SSL_CTX_set_psk_server_callback(ctx, psk_server_callback);
		if(!listener->certfile && !listener->ciphers) {
			/* PSK only: no certificate-based suites can work. */
			SSL_CTX_set_cipher_list(ctx, "PSK");
		}
	}
	return net__load_certificates(listener);
}

/* --- Listening ---------------------------------------------------------------------------------- */

static int listen_unix(struct listener *listener)
{
	const char *path = listener->unix_socket_path;
	struct sockaddr_un addr;
	// The comparison is >= because the terminator needs a place too: with 108 bytes, as on Linux,
	// the longest path is 107.
	if(strlen(path) >= sizeof(addr.sun_path)) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Unix socket path \"%s\" is too long.", path);
		return CORV_ERR_INVAL;
	}
	/* A socket file left by an earlier run is replaced; any other file is left alone. */
	struct stat st;
	// lstat looks at the path itself, so a symbolic link is not taken for a socket and stays.
	if(lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) {
		unlink(path);
	}
	int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if(sock == -1) {
		log__printf(nullptr, CORV_LOG_ERR, "Error creating Unix socket: %s.", strerror(errno));
		return CORV_ERR_ERRNO;
	}
	memset(&addr, 0, sizeof(addr));
	addr.sun_family = AF_UNIX;
	strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
	if(bind(sock, (struct sockaddr *)&addr, sizeof(addr)) == -1 || listen(sock, SOMAXCONN) == -1 || set_nonblock(sock)) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Unable to listen on Unix socket %s: %s.", path, strerror(errno));
		close(sock);
		return CORV_ERR_ERRNO;
	}
	log__printf(nullptr, CORV_LOG_INFO, "Opening unix listen socket on path %s.", path);
	if(add_socket(listener, sock)) {
		close(sock);
		return CORV_ERR_NOMEM;
	}
	return CORV_ERR_SUCCESS;
}

static int listen_tcp(struct listener *listener)
{
	struct addrinfo hints;
	struct addrinfo *ainfo = nullptr;
	char service[10];

	memset(&hints, 0, sizeof(hints));
	// With no host given, AI_PASSIVE asks for the wildcard addresses, and AF_UNSPEC allows one for
	// each family, so one listener can end up with two sockets.
	hints.ai_family = AF_UNSPEC;
	hints.ai_flags = AI_PASSIVE;
	hints.ai_socktype = SOCK_STREAM;
	snprintf(service, sizeof(service), "%d", listener->port);

	int rc = getaddrinfo(listener->host, service, &hints, &ainfo);
	if(rc) {
		log__printf(nullptr, CORV_LOG_ERR, "Error creating listener: %s.", gai_strerror(rc));
		return CORV_ERR_INVAL;
	}
	int result = CORV_ERR_SUCCESS;
	for(struct addrinfo *rp = ainfo; rp; rp = rp->ai_next) {
		if(rp->ai_family != AF_INET && rp->ai_family != AF_INET6) {
			continue;
		}
		int sock = socket(rp->ai_family, rp->ai_socktype | SOCK_CLOEXEC, rp->ai_protocol);
		if(sock == -1) {
			if(rp->ai_family == AF_INET6 && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
				continue; /* no IPv6 on this host */
			}
			log__printf(nullptr, CORV_LOG_WARNING, "Warning: %s", strerror(errno));
			continue;
		}
		int on = 1;
		setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
		if(rp->ai_family == AF_INET6) {
			/* Separate IPv4 and IPv6 sockets, so both families can bind the same port. */
			setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
		}
		char host[NI_MAXHOST] = "";
		getnameinfo(rp->ai_addr, rp->ai_addrlen, host, sizeof(host), nullptr, 0, NI_NUMERICHOST);
		if(bind(sock, rp->ai_addr, rp->ai_addrlen) == -1 || listen(sock, SOMAXCONN) == -1 || set_nonblock(sock)) {
			log__printf(nullptr, CORV_LOG_ERR, "Error: Unable to listen on %s port %d: %s.", host, listener->port,
						strerror(errno));
			close(sock);
			// One address that cannot be bound fails the listener as a whole; net__socket_listen
			// closes those opened before it.
			result = CORV_ERR_ERRNO;
			break;
		}
		log__printf(nullptr, CORV_LOG_INFO, "Opening %s listen socket on port %d.",
					rp->ai_family == AF_INET ? "ipv4" : "ipv6", listener->port);
		if(add_socket(listener, sock)) {
			close(sock);
			result = CORV_ERR_NOMEM;
			break;
		}
	}
	freeaddrinfo(ainfo);
	if(result == CORV_ERR_SUCCESS && listener->sock_count == 0) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: No usable address for listener on port %d.", listener->port);
		result = CORV_ERR_ERRNO;
	}
	return result;
}

// Meant for sockets not yet copied to g_listensock, which would otherwise keep closed descriptor
// numbers. Clearing the array and count makes a second call harmless.
static void close_listener_sockets(struct listener *listener)
{
	for(int i = 0; i < listener->sock_count; i++) {
		if(listener->socks[i] != -1) {
			close(listener->socks[i]);
		}
	}
	corvelane_free(listener->socks);
	listener->socks = nullptr;
	listener->sock_count = 0;
}

int net__socket_listen(struct listener *listener)
{
	if(!listener) {
		return CORV_ERR_INVAL;
	}
	// TLS comes first, so a bad certificate or option is found before a port is opened.
	int rc = tls_server_context(listener);
	if(rc) {
		return rc;
	}
	rc = listener->unix_socket_path ? listen_unix(listener) : listen_tcp(listener);
	if(rc) {
		/* Nothing of a half-opened listener stays open. */
		close_listener_sockets(listener);
	}
	return rc;
}

/* --- Accepting ---------------------------------------------------------------------------------- */

/* Out of descriptors, a listening socket stays readable and every round would fail to accept
 * again at once: the listeners leave the multiplexer until a connection closes or a short time
 * has passed, and the condition is logged once per interval, not once per attempt. */
static constexpr int64_t ACCEPT_PAUSE_MS = 250;
static constexpr int64_t ACCEPT_WARN_INTERVAL_MS = 10000;
static bool accept_paused = false;
static int64_t accept_resume_at_ms = 0;
// -1 means no warning has been given yet, so the first failure is logged at once.
static int64_t accept_warned_at_ms = -1;
static long accept_refusals = 0; /* out-of-descriptor failures since the last warning */

// The monotonic clock does not jump when the wall clock is set, which would stretch or cut the
// pause. 5 s and 250000000 ns give 5250.
static int64_t monotonic_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void accept_pause(int err)
{
	int64_t now = monotonic_ms();
	accept_refusals++;
	// Later failures are counted silently until 10000 ms have passed. With a retry every 250 ms,
	// the next warning reports about 40.
	if(accept_warned_at_ms < 0 || now - accept_warned_at_ms >= ACCEPT_WARN_INTERVAL_MS) {
		log__printf(nullptr, CORV_LOG_WARNING,
					"Unable to accept new connection, system socket count has been exceeded (%s, %ld time%s since "
					"the last warning). Try increasing \"ulimit -n\" or equivalent.",
					strerror(err), accept_refusals, accept_refusals == 1 ? "" : "s");
		accept_warned_at_ms = now;
		accept_refusals = 0;
	}
	// The flag keeps the listeners from being removed twice when a further failure arrives during
	// a pause; such a failure just moves the resume time.
	if(!accept_paused && db.epoll_fd > 0 && g_listensock) {
		mux__delete_listeners(g_listensock, g_listensock_count);
		accept_paused = true;
	}
	accept_resume_at_ms = now + ACCEPT_PAUSE_MS;
}

static void accept_resume(void)
{
	if(!accept_paused) {
		return;
	}
	accept_paused = false;
	// Connections queued during the pause can still be taken: epoll is level-triggered and reports
	// the sockets as readable again in the next wait.
	if(db.epoll_fd > 0 && g_listensock) {
		mux__add_listeners(g_listensock, g_listensock_count);
	}
}

// Ends a pause early, without regard to the timer. Outside a pause it does nothing, so calling it
// for each removed connection is cheap.
void net__descriptor_freed(void)
{
	accept_resume();
}

void net__accept_check_resume(void)
{
	if(accept_paused && monotonic_ms() >= accept_resume_at_ms) {
		accept_resume();
	}
}

/* One accept4 on `listensock`. *accept_errno is 0 when something was taken off the queue (the
 * result may still be nullptr: refused or failed to set up), else the errno of accept4. */
static struct corvelane *accept_one(struct listener_socket *listensock, int *accept_errno)
{
	struct sockaddr_storage addr;
	socklen_t addrlen = sizeof(addr);
	// An accepted socket does not inherit O_NONBLOCK on Linux, so both flags are set in the same
	// call; a fork in between cannot leak the descriptor.
	int new_sock = accept4(listensock->sock, (struct sockaddr *)&addr, &addrlen, SOCK_NONBLOCK | SOCK_CLOEXEC);
	if(new_sock == -1) {
		*accept_errno = errno;
		return nullptr;
	}
	*accept_errno = 0;
	struct listener *listener = listensock->listener;

	char address[NI_MAXHOST] = "";
	uint16_t remote_port = 0;
	if(addr.ss_family == AF_INET || addr.ss_family == AF_INET6) {
		char service[NI_MAXSERV] = "";
		getnameinfo((struct sockaddr *)&addr, addrlen, address, sizeof(address), service, sizeof(service),
					NI_NUMERICHOST | NI_NUMERICSERV);
		remote_port = (uint16_t)atoi(service);
		int on = 1;
		// Turns off Nagle's delay, so small packets go out without waiting for earlier ones to be
		// acknowledged.
		setsockopt(new_sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
	} else {
		// A Unix peer usually has no address of its own, so the listener's path is used for it.
		snprintf(address, sizeof(address), "%s",
				 listener->unix_socket_path ? listener->unix_socket_path : "unix-socket");
	}

	// A negative limit means none and 0 refuses everybody. With a limit of 2, the third client is
	// refused because 2 >= 2. The check follows accept4 so that a refused client leaves the queue.
	if(listener->max_connections >= 0 && listener->client_count >= listener->max_connections) {
		if(db.config && db.config->log_connection_messages) {
			log__printf(nullptr, CORV_LOG_NOTICE, "Client connection from %s denied: max_connections exceeded.", address);
		}
		close(new_sock);
		return nullptr;
	}

	struct corvelane *context = context__init(new_sock);
	if(context) {
		metrics__int_inc(corv_metric_socket_count, 1);
	}
	if(!context) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Out of memory.");
		close(new_sock);
		return nullptr;
	}
	context->address = corvelane_strdup(address);
	if(!context->address) {
		// Cleared before the cleanup, so that it does not find a descriptor that is closed here.
		context->sock = -1;
		close(new_sock);
		context__cleanup(context, true);
		return nullptr;
	}
	context->remote_port = remote_port;
	context->listener = listener;
	// From here on the connection counts against max_connections, so the TLS failure path below
	// has to take it back.
	listener->client_count++;
	switch(listener->proxy_protocol) {
		case corv_proxy_v2:
			context->transport = corv_t_proxy_v2;
			break;
		case corv_proxy_v1:
			context->transport = corv_t_proxy_v1;
			break;
		default:
			// A WebSocket connection begins as an HTTP request and so starts with the HTTP reader.
			context->transport = (listener->kind == corv_lk_websockets) ? corv_t_http : corv_t_tcp;
			break;
	}

	/* Behind a PROXY header the TLS session starts once the header is read (PROXY front end). */
	if(listener->ssl_ctx && listener->proxy_protocol == corv_proxy_none) {
		context->ssl = SSL_new(listener->ssl_ctx);
		// BIO_NOCLOSE leaves the descriptor with the connection record: freeing the session does
		// not close it.
		BIO *bio = context->ssl ? BIO_new_socket(new_sock, BIO_NOCLOSE) : nullptr;
		if(!context->ssl || !bio) {
			log_ssl_errors("while creating the TLS session");
			if(context->ssl) {
				SSL_free(context->ssl);
				context->ssl = nullptr;
			}
			listener->client_count--;
			context->sock = -1;
			close(new_sock);
			context__cleanup(context, true);
			return nullptr;
		}
		// psk_server_callback finds the connection through this slot, so it is filled before the
		// handshake can start.
		SSL_set_ex_data(context->ssl, tls_ex_index_context, context);
		// One BIO serves both directions, and the session now owns it.
		SSL_set_bio(context->ssl, bio, bio);
		SSL_set_accept_state(context->ssl);
	}

	// The key is the sock field inside the record, so sock must not change while the record is in
	// the table; in_by_sock tells that it is.
	HASH_ADD(hh_sock, db.contexts_by_sock, sock, sizeof(context->sock), context);
	context->in_by_sock = true;
	// Registration comes last, when the record is ready for its first event.
	mux__new(context);

	if(db.config && db.config->log_connection_messages) {
		log__printf(nullptr, CORV_LOG_NOTICE, "New connection from %s:%d on port %d.", context->address, remote_port,
					listener->port);
	}
	return context;
}

struct corvelane *net__socket_accept(struct listener_socket *listensock)
{
	int err = 0;
	struct corvelane *context = accept_one(listensock, &err);
	// These four mean the system is short of descriptors or memory, where another try at once
	// would likely fail the same way.
	if(err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
		accept_pause(err);
	}
	return context;
}

void net__socket_accept_all(struct listener_socket *listensock)
{
	/* The whole queue in one wake-up: a burst of connections must not wait a round per client. */
	while(!accept_paused) {
		int err = 0;
		accept_one(listensock, &err);
		if(err == 0 || err == EINTR || err == ECONNABORTED || err == EPROTO) {
			continue; /* taken (or the peer gave up while queued): there may be more */
		}
		if(err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
			accept_pause(err);
		} else if(err != EAGAIN && err != EWOULDBLOCK) {
			// An empty queue (EAGAIN) is the normal end and is not logged.
			log__printf(nullptr, CORV_LOG_ERR, "Error accepting a connection: %s.", strerror(err));
		}
		return;
	}
}

/* --- Listener set ------------------------------------------------------------------------------- */

int listeners__start_single_mqtt(struct listener *listener)
{
	if(net__socket_listen(listener)) {
		return 1;
	}
	// Growing may move the array, and the multiplexer keeps addresses of its elements, so
	// listeners must be added before mux__add_listeners runs.
	struct listener_socket *grown = (struct listener_socket *)corvelane_realloc(
		g_listensock, sizeof(struct listener_socket) * (size_t)(g_listensock_count + listener->sock_count));
	if(!grown) {
		return 1;
	}
	g_listensock = grown;
	for(int i = 0; i < listener->sock_count; i++) {
		if(listener->socks[i] == -1) {
			return 1;
		}
		g_listensock[g_listensock_count].item_kind = CORV_ITEM_KIND_LISTENER;
		g_listensock[g_listensock_count].sock = listener->socks[i];
		g_listensock[g_listensock_count].listener = listener;
		g_listensock_count++;
		listensock_index = g_listensock_count;
	}
	return 0;
}

int listeners__add_local(const char *host, uint16_t port)
{
	struct broker_config *config = db.config;
	// Uses the slot just past the counted ones; the caller must have allocated it.
	struct listener *listener = &config->listeners[config->listener_count];
	*listener = {};
	listener->security_options = (struct security_settings *)corvelane_calloc(1, sizeof(struct security_settings));
	if(!listener->security_options) {
		return CORV_ERR_NOMEM;
	}
	listener__set_defaults(listener);
	listener->security_options->allow_anonymous = config->global_security_options.allow_anonymous != 0 ? 1 : 0;
	listener->security_options->auto_id_prefix = corvelane_strdup("auto-");
	if(!listener->security_options->auto_id_prefix) {
		corvelane_free(listener->security_options);
		listener->security_options = nullptr;
		return CORV_ERR_NOMEM;
	}
	// The length of "auto-"; the two must change together.
	listener->security_options->auto_id_prefix_len = 5;
	listener->port = port;
	listener->host = corvelane_strdup(host);
	if(!listener->host || listeners__start_single_mqtt(listener)) {
		corvelane_free(listener->security_options->auto_id_prefix);
		corvelane_free(listener->security_options);
		corvelane_free(listener->host);
		corvelane_free(listener->socks);
		*listener = {};
		// A result other than CORV_ERR_NOMEM lets the caller go on, so a host without IPv6 still
		// gets its IPv4 listener.
		return CORV_ERR_UNKNOWN;
	}
	// Counted on success alone, so the next attempt reuses a failed slot.
	config->listener_count++;
	return CORV_ERR_SUCCESS;
}

static void listeners__start_fail(void)
{
	/* The stores are freed by the shutdown sequence, after the sessions restored from the
	 * persistence file that still point into them. */
	if(db.config && db.config->pid_file_path) {
		remove(db.config->pid_file_path);
	}
}

static int listeners__start_local_only(void)
{
	struct broker_config *config = db.config;
	int port_count = config->command_line_port_count;
	// Two loopback addresses per port and one slot for the HTTP API: three ports need 7 slots, and
	// the single default port needs 3.
	int slots = port_count > 0 ? 2 * port_count + 1 : 3;

	struct listener *array = (struct listener *)corvelane_realloc(config->listeners, sizeof(struct listener) * (size_t)slots);
	if(!array) {
		listeners__start_fail();
		return 1;
	}
	memset(array, 0, sizeof(struct listener) * (size_t)slots);
	config->listeners = array;
	config->listener_count = 0;

	log__printf(nullptr, CORV_LOG_WARNING,
				"Starting in local only mode. Connections will only be possible from clients running on this machine.");
	log__printf(nullptr, CORV_LOG_WARNING, "Create a configuration file which defines a listener to allow remote access.");
	log__printf(nullptr, CORV_LOG_WARNING,
				"For more details see docs/configuration.md (authentication: allow_anonymous, password_file, plugins).");

	for(int i = 0; i < (port_count > 0 ? port_count : 1); i++) {
		uint16_t port = port_count > 0 ? config->command_line_ports[i] : 1883;
		if(listeners__add_local("127.0.0.1", port) == CORV_ERR_NOMEM ||
		   listeners__add_local("::1", port) == CORV_ERR_NOMEM) {
			listeners__start_fail();
			return 1;
		}
	}
	// Failures to bind were passed over above; with no loopback listener at all the start fails.
	if(config->listener_count == 0) {
		listeners__start_fail();
		return 1;
	}
	struct listener *http = &config->listeners[config->listener_count];
	config->listener_count++;
	http_api__start_local(http);
	mux__add_listeners(g_listensock, g_listensock_count);
	return 0;
}

int listeners__start(void)
{
	g_listensock_count = 0;
	if(db.config->local_only_mode) {
		return listeners__start_local_only();
	}
	for(int i = 0; i < db.config->listener_count; i++) {
		struct listener *listener = &db.config->listeners[i];
		if(listener->kind == corv_lk_mqtt || listener->kind == corv_lk_websockets) {
			if(listeners__start_single_mqtt(listener)) {
				listeners__start_fail();
				return 1;
			}
		} else if(listener->kind == corv_lk_http_api) {
			// Adds nothing to g_listensock here, so a configuration with an HTTP API alone fails
			// the check below.
			http_api__start(listener);
		}
	}
	if(g_listensock_count == 0) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Unable to start any listening sockets, exiting.");
		return 1;
	}
	mux__add_listeners(g_listensock, g_listensock_count);
	return 0;
}

void listeners__stop(void)
{
	/* Paused listeners are out of the multiplexer already. */
	if(db.epoll_fd > 0 && g_listensock && !accept_paused) {
		mux__delete_listeners(g_listensock, g_listensock_count);
	}
	if(db.config) {
		for(int i = 0; i < db.config->listener_count; i++) {
			struct listener *listener = &db.config->listeners[i];
			// A sock_count above 0 shows that this run opened the socket file; a listener that did
			// not open leaves the path alone.
			if(listener->unix_socket_path && listener->sock_count > 0) {
				unlink(listener->unix_socket_path);
			}
			if(listener->http_daemon) {
				http_api__stop(listener);
			}
			// Frees the array of numbers; the descriptors themselves are closed below through
			// their copies in g_listensock.
			corvelane_free(listener->socks);
			listener->socks = nullptr;
			listener->sock_count = 0;
			if(listener->ssl_ctx) {
				// The context is reference counted, so sessions still open keep it until they are
				// freed.
				SSL_CTX_free(listener->ssl_ctx);
				listener->ssl_ctx = nullptr;
			}
		}
	}
	for(int i = 0; i < g_listensock_count; i++) {
		if(g_listensock[i].sock != -1) {
			close(g_listensock[i].sock);
		}
	}
	corvelane_free(g_listensock);
	g_listensock = nullptr;
	g_listensock_count = 0;
	listensock_index = 0;
	accept_paused = false;
}

void listeners__reload_all_certificates(void)
{
	if(!db.config) {
		return;
	}
	for(int i = 0; i < db.config->listener_count; i++) {
		struct listener *listener = &db.config->listeners[i];
		if(listener->ssl_ctx && listener->certfile && listener->keyfile) {
			// A failure is logged and the next listener still gets its turn. After a successful
			// load, new sessions use the new certificate and running ones keep theirs.
			if(net__load_certificates(listener)) {
				log__printf(nullptr, CORV_LOG_ERR, "Error when reloading certificate '%s' or key '%s'.",
							listener->certfile, listener->keyfile);
			}
		}
	}
}

int net__broker_init(void)
{
	OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
	// The slot is reserved once per process, so a repeated call does not use up another.
	if(tls_ex_index_context == -1) {
		tls_ex_index_context = SSL_get_ex_new_index(0, (void *)"client context", nullptr, nullptr, nullptr);
	}
	return CORV_ERR_SUCCESS;
}

void net__broker_cleanup(void)
{
}
