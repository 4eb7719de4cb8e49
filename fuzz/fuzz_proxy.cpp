// The PROXY protocol readers on arbitrary bytes in front of one connection, over a socket pair.
//
// Input layout: one selector byte, then the bytes the load balancer would send.
//   bit 0: 0 = version 1 (text), 1 = version 2 (binary)
//   bit 1: deliver the bytes in small chunks, reading after each
//   bit 2: WebSocket listener (a good header leads to the HTTP upgrade)
//   bit 3: identity_from_proxy
//   bit 4: proxy_require_tls
//   bit 5: require_client_certificate
// Reading stops once the header was applied (the transport changed) or refused. Everything the
// header state and the connection hold is released per input.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "broker_internal.h"
#include "proxy.h"
#include "websockets.h"

// The broker's global state lives in main.cpp, which is not part of corvelane_core.
__attribute__((weak)) struct broker_state db;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if(size < 1) return 0;
	const uint8_t sel = data[0];
	const bool v2 = sel & 1;

	int sv[2];
	if(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
	fcntl(sv[0], F_SETFL, O_NONBLOCK);
	fcntl(sv[1], F_SETFL, O_NONBLOCK);

	struct listener listener {};
	listener.kind = (sel & 4) ? corv_lk_websockets : corv_lk_mqtt;
	listener.identity_from_proxy = sel & 8;
	listener.proxy_require_tls = sel & 16;
	listener.require_client_certificate = sel & 32;

	auto *ctx = (struct corvelane *)corvelane_calloc(1, sizeof(struct corvelane));
	ctx->item_kind = CORV_ITEM_KIND_CONTEXT;
	ctx->sock = sv[0];
	ctx->listener = &listener;
	ctx->address = corvelane_strdup("10.0.0.1");
	const uint8_t start = v2 ? corv_t_proxy_v2 : corv_t_proxy_v1;
	ctx->transport = start;

	const uint8_t *bytes = data + 1;
	const size_t len = size - 1;
	const size_t chunk = (sel & 2) ? 5 : (len ? len : 1);
	int rc = 0;
	for(size_t at = 0; rc == 0 && ctx->transport == start && at < len; at += chunk) {
		size_t n = len - at < chunk ? len - at : chunk;
		if(write(sv[1], bytes + at, n) != (ssize_t)n) break;
		rc = v2 ? proxy_v2__read(ctx) : proxy_v1__read(ctx);
		if(rc == 0 && ctx->transport == start) {
			// A second readable event on what is left, as the multiplexer would deliver.
			rc = v2 ? proxy_v2__read(ctx) : proxy_v1__read(ctx);
		}
	}
	if(rc == 0 && ctx->transport != start && !ctx->address) abort();

	proxy__context_cleanup(ctx);
	http__context_cleanup(ctx);
	close(sv[0]);
	close(sv[1]);
	corvelane_free(ctx->address);
	corvelane_free(ctx->username);
	corvelane_free(ctx);
	return 0;
}
