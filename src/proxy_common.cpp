/* What the two PROXY protocol readers share: releasing their state and handing the connection on. */
#include <openssl/ssl.h>

#include "broker_internal.h"
#include "proxy.h"
#include "websockets.h"

void proxy__context_cleanup(struct corvelane *context)
{
	if(!context) {
		return;
	}
	corvelane_free(context->proxy.buffer);
	context->proxy.buffer = nullptr;
	corvelane_free(context->proxy.cipher);
	context->proxy.cipher = nullptr;
	corvelane_free(context->proxy.tls_version);
	context->proxy.tls_version = nullptr;
	context->proxy.len = 0;
	context->proxy.pos = 0;
}

/* The accept step leaves TLS to us on PROXY listeners: the header precedes the handshake. */
static int start_tls(struct corvelane *context)
{
	struct listener *listener = context->listener;
	if(!listener || !listener->ssl_ctx || context->ssl) {
		return CORV_ERR_SUCCESS;
	}
	SSL *ssl = SSL_new(listener->ssl_ctx);
	BIO *bio = ssl ? BIO_new_socket(context->sock, BIO_NOCLOSE) : nullptr;
	if(!ssl || !bio) {
		SSL_free(ssl);
		log__printf(nullptr, CORV_LOG_ERR, "Error: Unable to start TLS for %s after its PROXY header.",
					context->address ? context->address : "");
		return CORV_ERR_NOMEM;
	}
	SSL_set_bio(ssl, bio, bio);
	SSL_set_accept_state(ssl);
	context->ssl = ssl;
	return CORV_ERR_SUCCESS;
}

int proxy__switch_transport(struct corvelane *context)
{
	if(context->listener && context->listener->kind == corv_lk_websockets) {
		http__context_init(context);
	} else {
		context->transport = corv_t_tcp;
	}
	return start_tls(context);
}
