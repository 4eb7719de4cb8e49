// The WebSocket front end on arbitrary bytes from one client: the HTTP upgrade (http__read) and then
// the frame reader (net__read_ws, as the packet reader calls it), over a socket pair.
//
// Input layout: one selector byte, then the client's bytes.
//   bit 0: 0 = a valid upgrade request is sent first, 1 = the input is read by http__read as it is
//          (its own upgrade request, if any) before frames
//   bit 1: deliver the bytes in small chunks, reading after each
//   bit 2: the listener allows only the origin "https://ok.example"
//   bits 3-7: read size of the frame reader (1 + value * 97)
// The PONGs and the upgrade reply the broker writes are drained and dropped. Every allocation of the
// connection is released per input.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "broker_internal.h"
#include "proto_hooks.h"
#include "websockets.h"

// The broker's global state lives in main.cpp, which is not part of corvelane_core.
__attribute__((weak)) struct broker_state db;

namespace {

const char upgrade[] = "GET /mqtt HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
					   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
					   "Sec-WebSocket-Protocol: mqtt\r\n\r\n";
char origin_ok[] = "https://ok.example";
char *origins[] = {origin_ok};

void drain(int fd)
{
	char buf[65536];
	while(read(fd, buf, sizeof(buf)) > 0) {
	}
}

// One reading pass as the multiplexer would run it: false once the connection would be ended.
bool read_pass(struct corvelane *ctx, size_t read_size)
{
	std::vector<uint8_t> buf(read_size);
	for(int guard = 0; guard < 100000; guard++) {
		if(ctx->transport == corv_t_http) {
			if(http__read(ctx) != 0) return false;
			if(ctx->transport == corv_t_http) return true; /* waiting for more of the request */
			continue;
		}
		errno = 0;
		ssize_t n = net__read_ws(ctx, buf.data(), buf.size());
		if(n == 0) return false;
		if(n < 0) {
			if(errno != EAGAIN) return false;
			uint8_t probe;
			if(recv(ctx->sock, &probe, 1, MSG_PEEK | MSG_DONTWAIT) < 1) return true;
		}
		packet__write(ctx);
	}
	return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if(size < 1) return 0;
	const uint8_t sel = data[0];
	std::string input;
	if(!(sel & 1)) input = upgrade;
	input.append((const char *)data + 1, size - 1);

	int sv[2];
	if(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
	fcntl(sv[0], F_SETFL, O_NONBLOCK);
	fcntl(sv[1], F_SETFL, O_NONBLOCK);

	struct listener listener {};
	if(sel & 4) {
		listener.http_origins = origins;
		listener.http_origin_count = 1;
	}
	auto *ctx = (struct corvelane *)corvelane_calloc(1, sizeof(struct corvelane));
	ctx->item_kind = CORV_ITEM_KIND_CONTEXT;
	ctx->sock = sv[0];
	ctx->listener = &listener;
	http__context_init(ctx);

	const size_t read_size = 1 + (size_t)(sel >> 3) * 97;
	const size_t chunk = (sel & 2) ? 3 : input.size();
	bool alive = true;
	for(size_t at = 0; alive && at < input.size(); at += chunk) {
		size_t n = std::min(chunk, input.size() - at);
		if(write(sv[1], input.data() + at, n) != (ssize_t)n) break;
		alive = read_pass(ctx, read_size);
		drain(sv[1]);
	}

	http__context_cleanup(ctx);
	packet__cleanup_all(ctx);
	close(sv[0]);
	close(sv[1]);
	corvelane_free(ctx->in_packet.read_buf);
	corvelane_free(ctx);
	return 0;
}
