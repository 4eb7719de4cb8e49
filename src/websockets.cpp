/* MQTT over WebSockets (RFC 6455), broker side: the HTTP upgrade. The frames are read and written by
 * the shared lib/ws_frame.cpp. */
#include "websockets.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string_view>

#include "broker_internal.h"
#include "http_api.h"
#include "picohttpparser.h"
#include "proto_hooks.h"

namespace {

constexpr size_t default_header_buffer = 4096;
constexpr size_t max_headers = 100;
constexpr size_t reply_room = 1024;

bool equals_nocase(std::string_view a, std::string_view b)
{
	return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

size_t header_buffer_capacity()
{
	size_t cap = (db.config && db.config->ws_header_buffer_size) ? db.config->ws_header_buffer_size
																  : default_header_buffer;
	return cap < 2 ? 2 : cap;
}

void free_header_buffer(struct corvelane *context)
{
	corvelane_free(context->http_header_buffer);
	context->http_header_buffer = nullptr;
	context->http_header_len = 0;
}

/* A new outgoing record with `room` bytes behind the 16 reserved ones (plus one spare). */
struct corvelane__packet *raw_packet_new(size_t room)
{
	auto *p = (struct corvelane__packet *)corvelane_calloc(1, sizeof(struct corvelane__packet) + CORV_WS_FRAME_RESERVE
																 + room + 1);
	return p;
}

/* Does the Connection header list the "upgrade" token? */
bool connection_has_upgrade(std::string_view value)
{
	while(!value.empty()) {
		size_t comma = value.find(',');
		std::string_view token = value.substr(0, comma);
		while(!token.empty() && (token.front() == ' ' || token.front() == '\t')) {
			token.remove_prefix(1);
		}
		while(!token.empty() && (token.back() == ' ' || token.back() == '\t')) {
			token.remove_suffix(1);
		}
		if(equals_nocase(token, "upgrade")) {
			return true;
		}
		if(comma == std::string_view::npos) {
			break;
		}
		value.remove_prefix(comma + 1);
	}
	return false;
}

/* Exact, case-sensitive match against the listener's allowed origins. A prefix is not a match: an
 * allowed "https://a.example" must not let "https://a.example.evil" or "https://a" through. */
bool origin_allowed(const struct listener *listener, std::string_view origin)
{
	if(!listener || listener->http_origin_count <= 0) {
		return true;
	}
	for(int i = 0; i < listener->http_origin_count; i++) {
		const char *allowed = listener->http_origins[i];
		if(allowed && origin == std::string_view(allowed)) {
			return true;
		}
	}
	return false;
}

} // namespace

int http__context_init(struct corvelane *context)
{
	context->transport = corv_t_http;
	return CORV_ERR_SUCCESS;
}

int http__context_cleanup(struct corvelane *context)
{
	if(!context) {
		return CORV_ERR_SUCCESS;
	}
	free_header_buffer(context);
	packet__free(context->wsd.control_packet);
	context->wsd.control_packet = nullptr;
	return CORV_ERR_SUCCESS;
}

void ws__context_init(struct corvelane *context)
{
	context->transport = corv_t_ws;
	corvelane__set_state(context, corv_cs_new);
	/* The broker is the server side of the connections it accepts: its frames go out unmasked,
	 * unless whoever set the record up said otherwise. */
	ws__frame_state_init(context, context->wsd.mask_outgoing);
}

int http__read(struct corvelane *context)
{
	if(!context) {
		return CORV_ERR_INVAL;
	}
	/* The HTTP API's wake-up record shares this transport: its readiness means queued checks. */
	if(http_api__is_waker(context)) {
		return http_api__serve_checks(context);
	}
	if(context->sock == -1) {
		return CORV_ERR_NO_CONN;
	}
	if(context->state == corv_cs_connect_pending) {
		return CORV_ERR_SUCCESS;
	}

	const size_t capacity = header_buffer_capacity();
	if(!context->http_header_buffer) {
		context->http_header_buffer = (char *)corvelane_calloc(1, capacity);
		if(!context->http_header_buffer) {
			return CORV_ERR_NOMEM;
		}
		context->http_header_len = 0;
	}
	/* One byte stays for the terminating NUL. */
	size_t room = capacity - 1 - context->http_header_len;
	if(room == 0) {
		log__printf(nullptr, CORV_LOG_NOTICE,
					"WebSocket upgrade request from %s is larger than ws_header_buffer_size (%zu bytes).",
					context->address ? context->address : "", capacity);
		free_header_buffer(context);
		return CORV_ERR_OVERSIZE_PACKET;
	}
	ssize_t n = net__read(context, context->http_header_buffer + context->http_header_len, room);
	if(n == 0) {
		free_header_buffer(context);
		return CORV_ERR_CONN_LOST;
	}
	if(n < 0) {
		if(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
			return CORV_ERR_SUCCESS;
		}
		free_header_buffer(context);
		return errno == ECONNRESET ? CORV_ERR_CONN_LOST : CORV_ERR_ERRNO;
	}
	context->http_header_len += (uint32_t)n;
	context->http_header_buffer[context->http_header_len] = '\0';

	const char *method = nullptr;
	const char *path = nullptr;
	size_t method_len = 0;
	size_t path_len = 0;
	int minor_version = 0;
	struct phr_header headers[max_headers];
	size_t header_count = max_headers;
	int parsed = phr_parse_request(context->http_header_buffer, context->http_header_len, &method, &method_len, &path,
								   &path_len, &minor_version, headers, &header_count, 0);
	if(parsed == -2) {
		return CORV_ERR_SUCCESS;
	}

	int rc = CORV_ERR_SUCCESS;
	std::string_view protocol;
	std::string_view key;
	bool upgrade_seen = false;
	bool connection_seen = false;
	const char *why = nullptr; /* for the refusal's log line */

	if(parsed < 0) {
		rc = CORV_ERR_UNKNOWN;
		why = "not an HTTP request";
	} else if((size_t)parsed < context->http_header_len) {
		/* The client may not send frames before it has the reply. */
		rc = CORV_ERR_MALFORMED_PACKET;
		why = "data after the request";
	} else {
		std::string_view m(method, method_len);
		if((m != "GET" && m != "HEAD") || header_count == 0) {
			rc = CORV_ERR_UNKNOWN;
			why = "not a GET request with headers";
		}
	}
	for(size_t i = 0; rc == CORV_ERR_SUCCESS && i < header_count; i++) {
		if(!headers[i].name) {
			continue; /* continuation lines carry nothing the upgrade needs */
		}
		std::string_view name(headers[i].name, headers[i].name_len);
		std::string_view value(headers[i].value, headers[i].value_len);
		if(equals_nocase(name, "Upgrade")) {
			if(equals_nocase(value, "websocket")) {
				upgrade_seen = true;
			}
		} else if(equals_nocase(name, "Connection")) {
			if(connection_has_upgrade(value)) {
				connection_seen = true;
			}
		} else if(equals_nocase(name, "Sec-WebSocket-Key")) {
			key = value;
		} else if(equals_nocase(name, "Sec-WebSocket-Version")) {
			if(value != "13") {
				rc = CORV_ERR_NOT_SUPPORTED;
				why = "unsupported Sec-WebSocket-Version";
			}
		} else if(equals_nocase(name, "Sec-WebSocket-Protocol")) {
			if(value == "mqtt" || value == "mqttv3.1") {
				protocol = value;
			}
		} else if(equals_nocase(name, "Origin")) {
			if(!origin_allowed(context->listener, value)) {
				log__printf(nullptr, CORV_LOG_NOTICE, "Connection from %s rejected, bad http origin \"%.*s\".",
							context->address ? context->address : "", (int)value.size(), value.data());
				rc = CORV_ERR_HTTP_BAD_ORIGIN;
			}
		}
	}
	if(rc == CORV_ERR_SUCCESS && (protocol.empty() || !upgrade_seen || !connection_seen || key.empty())) {
		rc = CORV_ERR_UNKNOWN;
		why = protocol.empty() ? "no mqtt Sec-WebSocket-Protocol"
			  : !upgrade_seen  ? "no Upgrade: websocket header"
			  : !connection_seen ? "no Connection: Upgrade header"
								 : "no Sec-WebSocket-Key";
	}

	char *accept = nullptr;
	if(rc == CORV_ERR_SUCCESS) {
		rc = ws__create_accept_key(key.data(), key.size(), &accept);
	}
	struct corvelane__packet *reply = nullptr;
	if(rc == CORV_ERR_SUCCESS) {
		reply = raw_packet_new(reply_room);
		if(!reply) {
			rc = CORV_ERR_NOMEM;
		}
	}
	if(rc == CORV_ERR_SUCCESS) {
		int len = snprintf((char *)&reply->payload[CORV_WS_FRAME_RESERVE], reply_room,
						   "HTTP/1.1 101 Switching Protocols\r\n"
						   "Upgrade: WebSocket\r\n"
						   "Connection: Upgrade\r\n"
						   "Sec-WebSocket-Accept: %s\r\n"
						   "Sec-WebSocket-Protocol: %.*s\r\n"
						   "\r\n",
						   accept, (int)protocol.size(), protocol.data());
		if(len < 0 || (size_t)len >= reply_room) {
			rc = CORV_ERR_UNKNOWN;
			corvelane_free(reply);
			reply = nullptr;
		} else {
			reply->packet_length = (uint32_t)len + CORV_WS_FRAME_RESERVE;
		}
	}
	corvelane_free(accept);
	/* The request text is no longer needed either way; the strings above pointed into it. */
	free_header_buffer(context);
	if(rc != CORV_ERR_SUCCESS) {
		if(why) {
			log__printf(nullptr, CORV_LOG_NOTICE, "Connection from %s:%d rejected, WebSocket upgrade refused: %s.",
						context->address ? context->address : "", context->remote_port, why);
		}
		return rc;
	}
	/* Queued while the transport is still HTTP, so the reply goes out unframed. */
	rc = packet__queue(context, reply);
	ws__context_init(context);
	return rc;
}
