/* PROXY protocol version 1: one text line "PROXY TCP4|TCP6|UNKNOWN ..." ending in CR LF. */
#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "broker_internal.h"
#include "proxy.h"

namespace {

int corrupt(struct corvelane *context)
{
	log__printf(nullptr, CORV_LOG_NOTICE, "Connection rejected, corrupt PROXY header.");
	proxy__context_cleanup(context);
	return CORV_ERR_INVAL;
}

/* The socket's own peer (the proxy itself) as text. */
bool socket_peer_address(int sock, char *buf, size_t len)
{
	struct sockaddr_storage addr;
	socklen_t addrlen = sizeof(addr);
	if(getpeername(sock, (struct sockaddr *)&addr, &addrlen) != 0) {
		return false;
	}
	if(addr.ss_family == AF_INET) {
		return inet_ntop(AF_INET, &((struct sockaddr_in *)&addr)->sin_addr, buf, (socklen_t)len) != nullptr;
	}
	if(addr.ss_family == AF_INET6) {
		return inet_ntop(AF_INET6, &((struct sockaddr_in6 *)&addr)->sin6_addr, buf, (socklen_t)len) != nullptr;
	}
	return false;
}

int apply_unknown(struct corvelane *context)
{
	proxy__context_cleanup(context);
	char address[1024];
	if(socket_peer_address(context->sock, address, sizeof(address))) {
		char *copy = corvelane_strdup(address);
		if(!copy) {
			return CORV_ERR_NOMEM;
		}
		corvelane_free(context->address);
		context->address = copy;
	} else if(!context->address) {
		return CORV_ERR_NOMEM;
	}
	return proxy__switch_transport(context);
}

bool valid_port(const char *text)
{
	int port = atoi(text);
	return port >= 1 && port <= 65535;
}

int apply_tcp(struct corvelane *context, int family)
{
	char *line = (char *)context->proxy.buffer;
	/* The line ends in CR LF (checked by the caller); cut it off. */
	line[context->proxy.len - 2] = '\0';
	line[context->proxy.len - 1] = '\0';

	char *fields[4];
	int count = 0;
	char *save = nullptr;
	for(char *tok = strtok_r(line + 11, " ", &save); tok; tok = strtok_r(nullptr, " ", &save)) {
		if(count == 4) {
			return corrupt(context);
		}
		fields[count++] = tok;
	}
	if(count != 4 || !valid_port(fields[2]) || !valid_port(fields[3])) {
		return corrupt(context);
	}
	unsigned char bin[sizeof(struct in6_addr)];
	if(inet_pton(family, fields[0], bin) != 1 || inet_pton(family, fields[1], bin) != 1) {
		return corrupt(context);
	}
	char *address = corvelane_strdup(fields[0]);
	if(!address) {
		proxy__context_cleanup(context);
		return CORV_ERR_NOMEM;
	}
	corvelane_free(context->address);
	context->address = address;
	context->remote_port = (uint16_t)atoi(fields[2]);
	proxy__context_cleanup(context);
	return proxy__switch_transport(context);
}

} // namespace

int proxy_v1__read(struct corvelane *context)
{
	struct proxy_header_state &st = context->proxy;
	if(!st.buffer) {
		/* One spare byte keeps the text NUL-terminated. */
		st.buffer = (uint8_t *)corvelane_calloc(1, PROXY_V1_MAX_LINE + 1);
		if(!st.buffer) {
			return CORV_ERR_NOMEM;
		}
		st.len = 0;
	}
	/* One byte at a time: nothing behind the line may be taken from the MQTT stream. */
	for(;;) {
		uint8_t byte;
		ssize_t n = net__read(context, &byte, 1);
		if(n < 1) {
			if(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
				return CORV_ERR_SUCCESS; /* the rest of the line comes with a later segment */
			}
			proxy__context_cleanup(context);
			return CORV_ERR_CONN_LOST;
		}
		st.buffer[st.len++] = byte;
		/* Anything else than a PROXY line is known from its first bytes: no need to wait for more. */
		static const char prefix[] = "PROXY ";
		if(st.len <= sizeof(prefix) - 1 && byte != (uint8_t)prefix[st.len - 1]) {
			return corrupt(context);
		}
		if(st.len >= 3 && st.buffer[st.len - 2] == '\r' && st.buffer[st.len - 1] == '\n') {
			break;
		}
		if(st.len >= PROXY_V1_MAX_LINE) {
			return corrupt(context);
		}
	}

	const char *line = (const char *)st.buffer;
	if(st.len > 13 && !strncmp(line, "PROXY UNKNOWN ", 14)) {
		return apply_unknown(context);
	}
	if(st.len > 10 && !strncmp(line, "PROXY TCP4 ", 11)) {
		return apply_tcp(context, AF_INET);
	}
	if(st.len > 10 && !strncmp(line, "PROXY TCP6 ", 11)) {
		return apply_tcp(context, AF_INET6);
	}
	return corrupt(context);
}
