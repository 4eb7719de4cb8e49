/* Outgoing sockets and TLS client sessions of the protocol layer (both builds). net__is_connected,
 * net__read, net__write and net__socket_close are declared in corvelane_internal.h.
 *
 * In the broker these serve the outgoing bridge connections and the read/write path of every client
 * connection (accepting and listening live in src/); the client library uses them for its own
 * connection. */
#ifndef CORVELANE_NET_CORV_H
#define CORVELANE_NET_CORV_H

#include <stdbool.h>
#include <stdint.h>

#include <openssl/ssl.h>
#include <openssl/ui.h>

struct corvelane;

/* Where the TLS client's private key comes from (`tls_keyform`). */
enum corvelane__keyform {
	corv_k_pem = 0,	  /* PEM file (tls_keyfile) */
	corv_k_engine = 1, /* key id inside the OpenSSL engine tls_engine */
};

/* 0; nothing to set up for plain sockets. */
int net__init(void);
/* Once per process: built-in engines loaded, the session extra-data index reserved. */
void net__init_tls(void);
/* Releases the engine user-interface method and lets net__init_tls run again. */
void net__cleanup(void);

/* Connects to host:port (port 0: host is a Unix socket path), optionally bound to bind_address,
 * then prepares TLS when configured. 0 connected, CORV_ERR_CONN_PENDING (-1) while a non-blocking
 * connect runs, 3 bad arguments, 8 TLS setup failed, 14 socket error (errno), 15 resolver error
 * (errno holds the getaddrinfo code), 26 OCSP could not be activated. */
int net__socket_connect(struct corvelane *ctx, const char *host, uint16_t port, const char *bind_address,
						bool blocking);
/* The socket part of net__socket_connect. The socket is non-blocking on success (and on -1). */
int net__try_connect(const char *host, uint16_t port, int *sock, const char *bind_address, bool blocking);
/* TLS context and session for a connected socket (no-op without TLS settings). 0, 8 or 26; the
 * socket is closed on failure. */
int net__socket_connect_step3(struct corvelane *ctx, const char *host);
/* Puts the session in client mode (with OCSP stapling when required); the handshake runs inside the
 * first reads and writes. 0 or 26. */
int net__socket_connect_tls(struct corvelane *ctx);
/* Builds ctx->tls_ctx from the connection's TLS settings; 0 without TLS settings, 3 for an
 * unsupported TLS version, 8 for any OpenSSL failure (logged). */
int net__init_ssl_ctx(struct corvelane *ctx);

/* shutdown(SHUT_WR); 0 when no socket is open. */
int net__socket_shutdown(struct corvelane *ctx);
/* Makes *sock non-blocking; on failure closes it, sets -1 and returns 14. */
int net__socket_nonblock(int *sock);
/* Logs every queued OpenSSL error as "OpenSSL Error %s[%d]: %s"; context may be NULL. */
void net__print_ssl_error(struct corvelane *ctx, const char *context);
/* Socket BIO that does not close the socket and writes with MSG_NOSIGNAL (no SIGPIPE). */
BIO *net__bio_new_socket(int sock);
/* User-interface method forwarding to OpenSSL's default one (engine key prompts). */
UI_METHOD *net__get_ui_method(void);

/* Expected peer identity: IP address for an IPv4/IPv6 literal, else DNS name. 0 or 8. Nothing is
 * set with the insecure flag, without CA settings, or for Unix sockets (port 0). */
int tls__set_verify_hostname(struct corvelane *ctx, const char *hostname);
/* Verify callback: keeps OpenSSL's verdict. */
int corvelane__server_certificate_verify(int preverify_ok, X509_STORE_CTX *store_ctx);
/* OCSP stapling status callback (arg = the connection): 1 accept, 0 reject. */
int corvelane__verify_ocsp_status_cb(SSL *ssl, void *arg);
/* The connection stored in a session's extra-data slot, or NULL. */
struct corvelane *net__ssl_connection(const SSL *ssl);
/* Stores the connection in the session's extra-data slot; 1 on success (SSL_set_ex_data). */
int net__ssl_set_connection(SSL *ssl, struct corvelane *ctx);

#endif
