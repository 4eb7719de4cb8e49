/* The client side of MQTT over WebSockets: once the socket (and TLS, and a SOCKS5 proxy) is up, a
 * client with the WebSocket transport sends the HTTP upgrade request and reads the server's reply
 * raw, with the transport set to corv_t_http meanwhile so that nothing is framed; a valid
 * "101 Switching Protocols" switches it to framing (lib/ws_frame.cpp) and CONNECT follows. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string_view>

#include "client_internal.h"
#include "net_corv.h"
#include "send_corv.h"

namespace {

/* The resource the broker's WebSocket listeners serve MQTT on (any path is accepted there). */
constexpr const char *ws_path = "/mqtt";
/* Upper bound on the server's reply header; a real one is a few hundred bytes. */
constexpr uint32_t reply_capacity = 4096;
constexpr size_t ws_nonce_len = 16;

bool equals_nocase(std::string_view a, std::string_view b)
{
	return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view v)
{
	while(!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
	while(!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
	return v;
}

/* Does a comma-separated header value list `token` (any case)? */
bool list_has_token(std::string_view value, std::string_view token)
{
	while(true) {
		size_t comma = value.find(',');
		if(equals_nocase(trim(value.substr(0, comma)), token)) return true;
		if(comma == std::string_view::npos) return false;
		value.remove_prefix(comma + 1);
	}
}

/* Ends a failed upgrade: the log line says why; the caller ends the connection. */
int refuse(struct corvelane *corv, const char *why, std::string_view detail = {})
{
	if(detail.empty()) {
		log__printf(corv, CORV_LOG_ERR, "Error: WebSocket upgrade failed: %s.", why);
	} else {
		log__printf(corv, CORV_LOG_ERR, "Error: WebSocket upgrade failed: %s: \"%.*s\".", why,
					(int)(detail.size() > 200 ? 200 : detail.size()), detail.data());
	}
	packet__cleanup(&corv->in_packet);
	return CORV_ERR_PROTOCOL;
}

/* Checks the server's reply header (everything before the blank line). */
int check_reply(struct corvelane *corv, std::string_view reply)
{
	size_t eol = reply.find("\r\n");
	std::string_view status_line = reply.substr(0, eol);
	/* "HTTP/1.1 101 Switching Protocols": the version, then the three-digit status code. */
	if(status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || status_line[8] != ' '
	   || (status_line.size() > 12 && status_line[12] != ' ')) {
		return refuse(corv, "malformed reply from the server", status_line);
	}
	if(status_line.substr(9, 3) != "101") {
		return refuse(corv, "the server refused it", status_line);
	}

	bool upgrade_seen = false, connection_seen = false, accept_ok = false, accept_seen = false;
	std::string_view rest = eol == std::string_view::npos ? std::string_view{} : reply.substr(eol + 2);
	while(!rest.empty()) {
		eol = rest.find("\r\n");
		std::string_view line = rest.substr(0, eol);
		rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 2);
		size_t colon = line.find(':');
		if(colon == std::string_view::npos || colon == 0) {
			return refuse(corv, "malformed header line in the server's reply", line);
		}
		std::string_view name = trim(line.substr(0, colon));
		std::string_view value = trim(line.substr(colon + 1));
		if(equals_nocase(name, "Upgrade")) {
			upgrade_seen = equals_nocase(value, "websocket");
		} else if(equals_nocase(name, "Connection")) {
			connection_seen = list_has_token(value, "upgrade");
		} else if(equals_nocase(name, "Sec-WebSocket-Accept")) {
			accept_seen = true;
			accept_ok = value == std::string_view(corv->ws_accept);
		} else if(equals_nocase(name, "Sec-WebSocket-Protocol")) {
			/* We offered only "mqtt"; a server may leave the header out but not pick another. */
			if(!equals_nocase(value, "mqtt")) {
				return refuse(corv, "the server chose another subprotocol", value);
			}
		}
	}
	if(!upgrade_seen || !connection_seen) {
		return refuse(corv, "the server's reply does not upgrade the connection to websocket");
	}
	if(!accept_seen) {
		return refuse(corv, "no Sec-WebSocket-Accept in the server's reply");
	}
	if(!accept_ok) {
		return refuse(corv, "the server's Sec-WebSocket-Accept does not match our key");
	}
	return CORV_ERR_SUCCESS;
}

/* Queues the upgrade request (unframed: the transport is corv_t_http) and readies the in-packet
 * to collect the reply. */
int send_upgrade(struct corvelane *corv)
{
	unsigned char nonce[ws_nonce_len];
	if(corvelane_getrandom(nonce, sizeof(nonce))) return CORV_ERR_UNKNOWN;
	char *key = NULL;
	if(corvelane_base64_encode(nonce, sizeof(nonce), &key)) return CORV_ERR_NOMEM;
	char *accept = NULL;
	int rc = ws__create_accept_key(key, strlen(key), &accept);
	if(rc == CORV_ERR_SUCCESS && strlen(accept) != WS_ACCEPT_LEN) rc = CORV_ERR_UNKNOWN;
	if(rc) {
		corvelane_free(key);
		corvelane_free(accept);
		return rc;
	}
	memcpy(corv->ws_accept, accept, WS_ACCEPT_LEN + 1);
	corvelane_free(accept);

	/* Host names the server as we reached it; an IPv6 literal goes in brackets. A Unix socket has
	 * no host name of its own. */
	const char *host = corv->broker_host ? corv->broker_host : "localhost";
	bool v6 = strchr(host, ':') != NULL && host[0] != '[';
	char host_field[300];
	if(corv->broker_port == 0) {
		snprintf(host_field, sizeof(host_field), "localhost");
	} else {
		snprintf(host_field, sizeof(host_field), "%s%.256s%s:%u", v6 ? "[" : "", host, v6 ? "]" : "",
				 (unsigned)corv->broker_port);
	}
	char request[700];
	int len = snprintf(request, sizeof(request),
					   "GET %s HTTP/1.1\r\n"
					   "Host: %s\r\n"
					   "Upgrade: websocket\r\n"
					   "Connection: Upgrade\r\n"
					   "Sec-WebSocket-Key: %s\r\n"
					   "Sec-WebSocket-Version: 13\r\n"
					   "Sec-WebSocket-Protocol: mqtt\r\n"
					   "\r\n",
					   ws_path, host_field, key);
	corvelane_free(key);
	if(len < 0 || (size_t)len >= sizeof(request)) return CORV_ERR_INVAL;

	struct corvelane__packet_in *in = &corv->in_packet;
	packet__cleanup(in);
	in->payload = (uint8_t *)corvelane_malloc(reply_capacity + 1);
	if(!in->payload) return CORV_ERR_NOMEM;
	in->remaining_length = reply_capacity;
	in->to_process = reply_capacity;
	in->pos = 0;

	auto *packet = (struct corvelane__packet *)corvelane_calloc(1, sizeof(struct corvelane__packet)
																	   + CORV_WS_FRAME_RESERVE + (size_t)len);
	if(!packet) return CORV_ERR_NOMEM;
	packet->packet_length = CORV_WS_FRAME_RESERVE + (uint32_t)len;
	memcpy(&packet->payload[CORV_WS_FRAME_RESERVE], request, (size_t)len);
	corv->transport = corv_t_http;
	return packet__queue(corv, packet);
}

} // namespace

int client__transport_ready(struct corvelane *corv)
{
	if(corv->transport != corv_t_tcp) {
		ws__frame_state_init(corv, 1);
		return send_upgrade(corv);
	}
	return send__connect(corv, corv->keepalive, corv->clean_start, corv->connect_properties);
}

bool ws__client_upgrading(struct corvelane *corv)
{
	return corv->transport == corv_t_http;
}

int ws__client_read_upgrade(struct corvelane *corv)
{
	struct corvelane__packet_in *in = &corv->in_packet;
	if(!in->payload) return refuse(corv, "no upgrade request was sent");
	/* One byte at a time up to the blank line: whatever the server sends after its reply is
	 * WebSocket frames, which the frame reader must see. This runs once per connection. */
	while(true) {
		if(in->to_process == 0) {
			return refuse(corv, "the server's reply header is too long");
		}
		ssize_t n = net__read(corv, &in->payload[in->pos], 1);
		if(n == 0) {
			log__printf(corv, CORV_LOG_ERR, "Error: WebSocket upgrade failed: the server closed the connection.");
			packet__cleanup(in);
			return CORV_ERR_CONN_LOST;
		}
		if(n < 0) {
			if(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return CORV_ERR_SUCCESS;
			int err = errno;
			packet__cleanup(in);
			return err == ECONNRESET ? CORV_ERR_CONN_LOST : CORV_ERR_ERRNO;
		}
		in->pos++;
		in->to_process--;
		if(in->pos >= 4 && memcmp(&in->payload[in->pos - 4], "\r\n\r\n", 4) == 0) break;
	}
	proto__keepalive_refresh(corv);

	std::string_view reply((const char *)in->payload, in->pos - 4);
	int rc = check_reply(corv, reply);
	if(rc) return rc;
	packet__cleanup(in);
	memset(corv->ws_accept, 0, sizeof(corv->ws_accept));
	ws__frame_state_init(corv, 1);
	corv->transport = corv_t_ws;
	log__printf(corv, CORV_LOG_DEBUG, "WebSocket connection established.");
	return send__connect(corv, corv->keepalive, corv->clean_start, corv->connect_properties);
}
