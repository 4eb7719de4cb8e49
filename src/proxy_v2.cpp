/* PROXY protocol version 2: a 16-byte binary header, the address block and TLVs (all big-endian). */
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include "broker_internal.h"
#include "proxy.h"

namespace {

const uint8_t signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

constexpr uint8_t fam_unspec = 0x00;
constexpr uint8_t fam_tcp4 = 0x11;
constexpr uint8_t fam_tcp6 = 0x21;
constexpr uint8_t fam_unix = 0x31;
constexpr uint16_t block_tcp4 = 12;
constexpr uint16_t block_tcp6 = 36;
constexpr uint16_t block_unix = 216;
constexpr uint16_t unix_path_len = 108;

constexpr uint8_t tlv_ssl = 0x20;
constexpr uint8_t subtlv_version = 0x21;
constexpr uint8_t subtlv_cn = 0x22;
constexpr uint8_t subtlv_cipher = 0x23;
constexpr uint8_t ssl_client_ssl = 0x01;
constexpr uint8_t ssl_client_cert_sess = 0x04;

uint16_t be16(const uint8_t *p)
{
	return (uint16_t)((p[0] << 8) | p[1]);
}

uint32_t be32(const uint8_t *p)
{
	return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

/* A refusal: logged with the client's address as the header gave it. */
int reject(struct corvelane *context, const char *why)
{
	log__printf(nullptr, CORV_LOG_NOTICE, "Connection from %s:%d rejected, %s", context->address ? context->address : "",
				context->remote_port, why);
	proxy__context_cleanup(context);
	return CORV_ERR_PROXY;
}

/* Replaces *text with a copy of the TLV value; it must be valid UTF-8. false = corrupt. */
bool take_text(char **text, const uint8_t *value, uint16_t len)
{
	if(corvelane_validate_utf8((const char *)value, len) != 0) {
		return false;
	}
	char *copy = corvelane_strndup((const char *)value, len);
	if(!copy) {
		return false;
	}
	corvelane_free(*text);
	*text = copy;
	return true;
}

/* Sub-TLVs of the SSL TLV. false = corrupt. */
bool parse_ssl_subtlvs(struct corvelane *context, const uint8_t *p, size_t len)
{
	struct proxy_header_state &st = context->proxy;
	size_t off = 0;
	while(off < len) {
		if(len - off < 3) {
			return false;
		}
		uint8_t type = p[off];
		uint16_t vlen = be16(&p[off + 1]);
		off += 3;
		if(vlen > len - off) {
			return false;
		}
		const uint8_t *value = &p[off];
		switch(type) {
			case subtlv_cn:
				if(context->listener && context->listener->identity_from_proxy) {
					if(context->username) {
						return false;
					}
					if(!take_text(&context->username, value, vlen)) {
						return false;
					}
				}
				break;
			case subtlv_cipher:
				if(!take_text(&st.cipher, value, vlen)) {
					return false;
				}
				break;
			case subtlv_version:
				if(!take_text(&st.tls_version, value, vlen)) {
					return false;
				}
				break;
			default:
				break;
		}
		off += vlen;
	}
	return true;
}

/* TLVs behind the address block. false = corrupt. */
bool parse_tlvs(struct corvelane *context, const uint8_t *p, size_t len)
{
	struct proxy_header_state &st = context->proxy;
	size_t off = 0;
	while(off < len) {
		if(len - off < 3) {
			return false;
		}
		uint8_t type = p[off];
		uint16_t vlen = be16(&p[off + 1]);
		off += 3;
		if(vlen > len - off) {
			return false;
		}
		if(type == tlv_ssl) {
			if(vlen < 5) {
				return false;
			}
			uint8_t client = p[off];
			uint32_t verify = be32(&p[off + 1]);
			if(!parse_ssl_subtlvs(context, &p[off + 5], vlen - 5)) {
				return false;
			}
			st.have_tls = true;
			if((client & ssl_client_ssl) && (client & ssl_client_cert_sess) && verify == 0) {
				st.have_certificate = true;
			}
		}
		off += vlen;
	}
	return true;
}

/* Reads towards `want` bytes held. 0 complete, 1 wait for more, else the result to return. */
int fill(struct corvelane *context, uint16_t want)
{
	struct proxy_header_state &st = context->proxy;
	while(st.pos < want) {
		ssize_t n = net__read(context, &st.buffer[st.pos], want - st.pos);
		if(n < 1) {
			if(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && st.pos > 0) {
				return 1;
			}
			proxy__context_cleanup(context);
			return CORV_ERR_CONN_LOST;
		}
		st.pos = (uint16_t)(st.pos + n);
	}
	return 0;
}

/* A refusal of the fixed part, logged with the proxy's own address (the header gave none yet) so
 * that an operator can tell a misconfigured load balancer from a client. */
int refuse_fixed(struct corvelane *context, const char *why, int rc)
{
	log__printf(nullptr, CORV_LOG_NOTICE, "Connection from %s:%d rejected, PROXY v2 header %s.",
				context->address ? context->address : "", context->remote_port, why);
	proxy__context_cleanup(context);
	return rc;
}

/* The 16 fixed bytes: signature, version/command, family, length. 0 or the result to return. */
int check_fixed(struct corvelane *context)
{
	struct proxy_header_state &st = context->proxy;
	const uint8_t *h = st.buffer;
	if(memcmp(h, signature, sizeof(signature)) != 0 || (h[12] >> 4) != 2) {
		return refuse_fixed(context, "expected, signature or version wrong", CORV_ERR_INVAL);
	}
	st.cmd = h[12] & 0x0F;
	if(st.cmd > 1) {
		return refuse_fixed(context, "with unknown command", CORV_ERR_INVAL);
	}
	st.fam = h[13];
	if((st.fam != fam_unspec && st.fam != fam_tcp4 && st.fam != fam_tcp6 && st.fam != fam_unix)
	   || (st.fam == fam_unspec && st.cmd == 1)) {
		return refuse_fixed(context, "with unsupported address family", CORV_ERR_NOMEM);
	}
	uint16_t len = be16(&h[14]);
	if(len == 0) {
		if(st.cmd != 0 || st.fam != fam_unspec) {
			return refuse_fixed(context, "without address block", CORV_ERR_PROTOCOL);
		}
	} else {
		/* The address block must fit: a shorter length would leave it half outside the header. */
		uint16_t least = st.fam == fam_tcp4 ? block_tcp4 : st.fam == fam_tcp6 ? block_tcp6
						 : st.fam == fam_unix ? block_unix : 0;
		if(len < least || len > PROXY_V2_MAX_BODY) {
			return refuse_fixed(context, "with bad length", CORV_ERR_INVAL);
		}
	}
	st.len = (uint16_t)(PROXY_V2_FIXED + len);
	return CORV_ERR_SUCCESS;
}

/* Sets address and port from the block; the offset of the TLVs, or -1 (result in *rc). */
int apply_addresses(struct corvelane *context, const uint8_t *body, int *rc)
{
	struct proxy_header_state &st = context->proxy;
	char text[INET6_ADDRSTRLEN + 1];
	char *address = nullptr;
	int tlv_offset;
	uint16_t port;
	switch(st.fam) {
		case fam_tcp4:
			if(!inet_ntop(AF_INET, body, text, sizeof(text))) {
				*rc = reject(context, "corrupt PROXY header.");
				return -1;
			}
			address = corvelane_strdup(text);
			port = be16(&body[8]);
			tlv_offset = block_tcp4;
			break;
		case fam_tcp6:
			if(!inet_ntop(AF_INET6, body, text, sizeof(text))) {
				*rc = reject(context, "corrupt PROXY header.");
				return -1;
			}
			address = corvelane_strdup(text);
			port = be16(&body[32]);
			tlv_offset = block_tcp6;
			break;
		case fam_unix:
			address = corvelane_strndup((const char *)body, unix_path_len);
			port = 0;
			tlv_offset = block_unix;
			break;
		default:
			/* LOCAL and unspecified: no client address to take (a proxy's own health check). */
			log__printf(nullptr, CORV_LOG_NOTICE, "Connection from %s:%d closed, PROXY v2 header names no client.",
						context->address ? context->address : "", context->remote_port);
			corvelane_free(context->address);
			context->address = nullptr;
			context->remote_port = 0;
			proxy__context_cleanup(context);
			*rc = CORV_ERR_PROXY;
			return -1;
	}
	if(!address) {
		proxy__context_cleanup(context);
		*rc = CORV_ERR_NOMEM;
		return -1;
	}
	corvelane_free(context->address);
	context->address = address;
	context->remote_port = port;
	return tlv_offset;
}

} // namespace

int proxy_v2__read(struct corvelane *context)
{
	struct proxy_header_state &st = context->proxy;
	if(!st.buffer) {
		/* Room for the largest header; zeroed, and one spare byte. */
		st.buffer = (uint8_t *)corvelane_calloc(1, PROXY_V2_FIXED + PROXY_V2_MAX_BODY + 1);
		if(!st.buffer) {
			return CORV_ERR_NOMEM;
		}
		st.len = 0;
		st.pos = 0;
		st.have_tls = false;
		st.have_certificate = false;
	}
	if(st.len == 0) {
		int rc = fill(context, PROXY_V2_FIXED);
		if(rc) {
			return rc == 1 ? CORV_ERR_SUCCESS : rc;
		}
		rc = check_fixed(context);
		if(rc) {
			return rc;
		}
	}
	int rc = fill(context, st.len);
	if(rc) {
		return rc == 1 ? CORV_ERR_SUCCESS : rc;
	}

	const uint8_t *body = &st.buffer[PROXY_V2_FIXED];
	const size_t body_len = st.len - PROXY_V2_FIXED;
	int tlv_offset = apply_addresses(context, body, &rc);
	if(tlv_offset < 0) {
		return rc;
	}
	st.have_tls = false;
	st.have_certificate = false;
	if(!parse_tlvs(context, &body[tlv_offset], body_len - (size_t)tlv_offset)) {
		return reject(context, "corrupt PROXY header.");
	}
	corvelane_free(st.buffer);
	st.buffer = nullptr;

	struct listener *listener = context->listener;
	if(listener && listener->proxy_require_tls && !st.have_tls) {
		return reject(context, "client did not connect using TLS.");
	}
	/* A listener that terminates TLS itself checks the certificate in its own handshake. */
	if(listener && listener->require_client_certificate && !listener->ssl_ctx && !st.have_certificate) {
		return reject(context, "client did not provide a certificate.");
	}
	if(st.cipher && st.tls_version) {
		log__printf(nullptr, CORV_LOG_NOTICE, "Connection from %s:%d negotiated %s cipher %s",
					context->address ? context->address : "", context->remote_port, st.tls_version, st.cipher);
	}
	proxy__context_cleanup(context);
	return proxy__switch_transport(context);
}
