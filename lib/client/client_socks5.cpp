/* Reaching the broker through a SOCKS5 proxy (RFC 1928) with optional user-name/password
 * authentication (RFC 1929). The handshake runs inside the network loop through the SOCKS5
 * connection states; its replies are read raw into the in-packet (no MQTT framing). */
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include "client_internal.h"
#include "net_corv.h"
#include "send_corv.h"

namespace {

constexpr uint8_t SOCKS_VERSION = 5;
constexpr uint8_t SOCKS_AUTH_NONE = 0;
constexpr uint8_t SOCKS_AUTH_USERPASS = 2;
// The user-name/password exchange has a version number of its own, so its replies are compared
// with 1 and not with SOCKS_VERSION.
constexpr uint8_t SOCKS_AUTH_VERSION = 1;
constexpr uint8_t SOCKS_CMD_CONNECT = 1;
constexpr uint8_t SOCKS_ATYPE_IPV4 = 1;
constexpr uint8_t SOCKS_ATYPE_DOMAIN = 3;
constexpr uint8_t SOCKS_ATYPE_IPV6 = 4;

/* A raw out-packet holding exactly `len` bytes (no MQTT header). */
int queue_raw(struct corvelane *corv, const uint8_t *bytes, uint32_t len)
{
	auto *packet = (struct corvelane__packet *)corvelane_calloc(1, sizeof(struct corvelane__packet) + CORV_WS_FRAME_RESERVE + len);
	if(!packet) return CORV_ERR_NOMEM;
	// The bytes start after the room kept for a WebSocket frame header, and packet_length counts
	// that room too. A 3-byte greeting therefore has a packet_length of CORV_WS_FRAME_RESERVE + 3.
	packet->packet_length = CORV_WS_FRAME_RESERVE + len;
	memcpy(&packet->payload[CORV_WS_FRAME_RESERVE], bytes, len);
	/* packet__queue sets pos and to_process for the plain transport. */
	return packet__queue(corv, packet);
}

/* Prepares the in-packet to receive a reply of n bytes. */
int expect(struct corvelane *corv, uint32_t n)
{
	struct corvelane__packet_in *in = &corv->in_packet;
	packet__cleanup(in);
	in->payload = (uint8_t *)corvelane_malloc(n);
	if(!in->payload) return CORV_ERR_NOMEM;
	// remaining_length keeps the full size while to_process counts down; socks5__read later uses
	// it to tell which part of the CONNECT reply it has.
	in->remaining_length = n;
	in->to_process = n;
	in->pos = 0;
	return CORV_ERR_SUCCESS;
}

/* A proxy's failure code as a result. */
int map_failure(uint8_t code)
{
	// Codes 3 to 5 say that the proxy worked but could not reach the broker, so they read as a
	// failed connection and not as a proxy error.
	switch(code) {
		case 1:
			return CORV_ERR_PROXY;
		case 2:
			return CORV_ERR_AUTH;
		case 3:
		case 4:
		case 5:
			return CORV_ERR_NO_CONN;
		case 6:
		case 7:
		case 8:
			return CORV_ERR_PROXY;
		default:
			return CORV_ERR_INVAL;
	}
}

int send_connect_request(struct corvelane *corv)
{
	// Sized for the longest form: four fixed bytes, a length byte, a 255-byte name and the port.
	// An IPv4 request uses only 4 + 4 + 2 = 10 of them.
	uint8_t buf[4 + 1 + 255 + 2];
	uint32_t len = 0;
	buf[len++] = SOCKS_VERSION;
	buf[len++] = SOCKS_CMD_CONNECT;
	buf[len++] = 0;

	const char *host = corv->broker_host ? corv->broker_host : "";
	struct in_addr v4;
	struct in6_addr v6;
	// Literal addresses are sent in binary, already in network order from inet_pton. Anything else
	// goes out as a name, which leaves the lookup to the proxy.
	if(inet_pton(AF_INET, host, &v4) == 1) {
		buf[len++] = SOCKS_ATYPE_IPV4;
		memcpy(&buf[len], &v4, 4);
		len += 4;
	} else if(inet_pton(AF_INET6, host, &v6) == 1) {
		buf[len++] = SOCKS_ATYPE_IPV6;
		memcpy(&buf[len], &v6, 16);
		len += 16;
	} else {
		size_t hlen = strlen(host);
		if(hlen == 0 || hlen > 255) return CORV_ERR_NOMEM;
		buf[len++] = SOCKS_ATYPE_DOMAIN;
		buf[len++] = (uint8_t)hlen;
		memcpy(&buf[len], host, hlen);
		len += (uint32_t)hlen;
	}
	// The port goes high byte first: 1883 becomes 0x07, 0x5B.
	buf[len++] = (uint8_t)(corv->broker_port >> 8);
	buf[len++] = (uint8_t)(corv->broker_port & 0xFF);

	corvelane__set_state(corv, corv_cs_socks_connect_wait);
	// Five bytes are the shortest start of a reply that reveals its full length: the address type
	// is the fourth byte and, for a name, its length is the fifth.
	int rc = expect(corv, 5);
	if(rc) return rc;
	return queue_raw(corv, buf, len);
}

// Needs a user name to be set; socks5__read gets here only after checking that. User "ab" with
// password "xyz" gives the 8 bytes 1, 2, a, b, 3, x, y, z, and a missing password is sent with
// length 0.
int send_credentials(struct corvelane *corv)
{
	size_t ulen = strlen(corv->proxy_username);
	size_t plen = corv->proxy_password ? strlen(corv->proxy_password) : 0;
	// Both lengths fit their single byte and this buffer because corvelane_socks5_set refuses 256
	// characters or more.
	uint8_t buf[3 + 255 + 255];
	uint32_t len = 0;
	buf[len++] = SOCKS_AUTH_VERSION;
	buf[len++] = (uint8_t)ulen;
	memcpy(&buf[len], corv->proxy_username, ulen);
	len += (uint32_t)ulen;
	buf[len++] = (uint8_t)plen;
	if(plen) memcpy(&buf[len], corv->proxy_password, plen);
	len += (uint32_t)plen;

	corvelane__set_state(corv, corv_cs_socks_auth_wait);
	int rc = expect(corv, 2);
	// A failed expect does not return at once, so the buffer is wiped on both paths.
	if(!rc) rc = queue_raw(corv, buf, len);
	OPENSSL_cleanse(buf, sizeof(buf)); /* held the proxy password */
	return rc;
}

/* The proxy connected us to the broker: TLS (when configured), then the WebSocket upgrade or CONNECT. */
int proxy_connected(struct corvelane *corv)
{
	corvelane__set_state(corv, corv_cs_new);
	int rc = net__socket_connect_step3(corv, corv->broker_host);
	if(rc) return rc;
	return client__transport_ready(corv);
}

} // namespace

// True only while a reply from the proxy is awaited; the states in which a request is about to be
// built do not count.
bool socks5__active(struct corvelane *corv)
{
	int state = corvelane__get_state(corv);
	return state == corv_cs_socks_greet_wait || state == corv_cs_socks_connect_wait || state == corv_cs_socks_auth_wait;
}

int socks5__send(struct corvelane *corv)
{
	switch(corvelane__get_state(corv)) {
		case corv_cs_socks_greet_out: {
			// The second byte counts the methods offered. Without a user name the greeting is 5,
			// 1, 0; with one it is 5, 2, 0, 2.
			uint8_t greeting[4] = {SOCKS_VERSION, 1, SOCKS_AUTH_NONE, 0};
			uint32_t len = 3;
			if(corv->proxy_username) {
				greeting[1] = 2;
				greeting[3] = SOCKS_AUTH_USERPASS;
				len = 4;
			}
			// The state and the receive buffer are prepared before the bytes are queued, so the
			// reply finds both ready.
			corvelane__set_state(corv, corv_cs_socks_greet_wait);
			int rc = expect(corv, 2);
			if(rc) return rc;
			return queue_raw(corv, greeting, len);
		}
		case corv_cs_socks_connect_out:
			return send_connect_request(corv);
		case corv_cs_socks_auth_out:
			return send_credentials(corv);
		default:
			return CORV_ERR_SUCCESS;
	}
}

// Collects the awaited reply, possibly over several calls, then moves to the next state and sends
// the next request itself. Outside the three waiting states it hands over to the normal MQTT
// reader.
int socks5__read(struct corvelane *corv)
{
	int state = corvelane__get_state(corv);
	if(state != corv_cs_socks_greet_wait && state != corv_cs_socks_connect_wait && state != corv_cs_socks_auth_wait) {
		return packet__read(corv);
	}

	struct corvelane__packet_in *in = &corv->in_packet;
	while(in->to_process > 0) {
		ssize_t n = net__read(corv, &in->payload[in->pos], in->to_process);
		if(n > 0) {
			in->to_process -= (uint32_t)n;
			in->pos += (uint32_t)n;
			continue;
		}
		// Not an error: pos and to_process keep the progress, and the next call continues from
		// there.
		if(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return CORV_ERR_SUCCESS;
		// errno is saved before the cleanup can change it, and is ignored for n == 0, where read
		// does not set it.
		int err = n == 0 ? 0 : errno;
		packet__cleanup(in);
		if(err == 0) return CORV_ERR_PROXY; /* the proxy closed the connection */
		if(err == ECONNRESET) return CORV_ERR_CONN_LOST;
		return CORV_ERR_ERRNO;
	}

	const uint8_t *reply = in->payload;
	if(state == corv_cs_socks_greet_wait) {
		// The values are copied out first because reply points into the buffer that
		// packet__cleanup disposes of.
		uint8_t version = reply[0], method = reply[1];
		packet__cleanup(in);
		if(version != SOCKS_VERSION) return CORV_ERR_PROXY;
		if(method == SOCKS_AUTH_NONE) {
			corvelane__set_state(corv, corv_cs_socks_connect_out);
			return socks5__send(corv);
		}
		// The password method counts only if it was offered, which requires a user name. Any other
		// answer, including the proxy's refusal of all methods, ends in CORV_ERR_AUTH.
		if(method == SOCKS_AUTH_USERPASS && corv->proxy_username) {
			corvelane__set_state(corv, corv_cs_socks_auth_out);
			return socks5__send(corv);
		}
		return CORV_ERR_AUTH;
	}

	if(state == corv_cs_socks_auth_wait) {
		uint8_t version = reply[0], status = reply[1];
		packet__cleanup(in);
		if(version != SOCKS_AUTH_VERSION) return CORV_ERR_PROXY;
		if(status == 0) {
			corvelane__set_state(corv, corv_cs_socks_connect_out);
			return socks5__send(corv);
		}
		return map_failure(status);
	}

	/* CONNECT reply: its length depends on the bound address type in the first five bytes. */
	if(in->remaining_length == 5) {
		uint32_t full;
		switch(reply[3]) {
			case SOCKS_ATYPE_IPV4:
				full = 10;
				break;
			case SOCKS_ATYPE_IPV6:
				full = 22;
				break;
			case SOCKS_ATYPE_DOMAIN:
				// Four leading bytes, the length byte, the name and two port bytes: a 9-character
				// name makes 16. The same sum gives 10 for IPv4 and 22 for IPv6.
				full = 7 + (uint32_t)reply[4];
				break;
			default:
				packet__cleanup(in);
				return CORV_ERR_PROTOCOL;
		}
		auto *grown = (uint8_t *)corvelane_realloc(in->payload, full);
		if(!grown) {
			packet__cleanup(in);
			return CORV_ERR_NOMEM;
		}
		in->payload = grown;
		in->remaining_length = full;
		// pos stays at 5, so the rest is appended to what has been read. The full length is at
		// least 7, so the repeated call cannot take this branch again.
		in->to_process = full - 5;
		/* The rest usually arrived with the first bytes. */
		return socks5__read(corv);
	}

	uint8_t version = reply[0], code = reply[1];
	packet__cleanup(in);
	if(version != SOCKS_VERSION) return CORV_ERR_PROXY;
	if(code != 0) {
		corvelane__set_state(corv, corv_cs_socks_greet_out);
		return map_failure(code);
	}
	return proxy_connected(corv);
}

extern "C" {

int corvelane_socks5_set(struct corvelane *corv, const char *host, int port, const char *username,
						 const char *password)
{
	if(!corv || !host || strlen(host) > 256 || port < 1 || port > 65535) return CORV_ERR_INVAL;

	char *copy = corvelane_strdup(host);
	if(!copy) return CORV_ERR_NOMEM;
	corvelane_free(corv->proxy_host);
	corv->proxy_host = copy;
	corv->proxy_port = (uint16_t)port;

	// The old credentials go first, so a call without a user name switches authentication off. A
	// password given without a user name is ignored.
	corvelane_free(corv->proxy_username);
	corv->proxy_username = NULL;
	if(corv->proxy_password) OPENSSL_cleanse(corv->proxy_password, strlen(corv->proxy_password));
	corvelane_free(corv->proxy_password);
	corv->proxy_password = NULL;

	if(!username) return CORV_ERR_SUCCESS;
	if(strlen(username) >= 256) return CORV_ERR_INVAL;
	corv->proxy_username = corvelane_strdup(username);
	if(!corv->proxy_username) return CORV_ERR_NOMEM;

	if(!password) return CORV_ERR_SUCCESS;
	if(strlen(password) >= 256) return CORV_ERR_INVAL;
	corv->proxy_password = corvelane_strdup(password);
	if(!corv->proxy_password) {
		// Without its password the user name is dropped too, so no half pair is left to be sent.
		corvelane_free(corv->proxy_username);
		corv->proxy_username = NULL;
		return CORV_ERR_NOMEM;
	}
	return CORV_ERR_SUCCESS;
}

} // extern "C"
