/* HTTP/1.x head parser and chunked decoder; see picohttpparser.h.
 *
 * Every scan checks the end of the buffer before looking at a byte: running out of input is always
 * "incomplete" (-2), never a read past the end. */
#include "picohttpparser.h"

#include <assert.h>
#include <stdbool.h>
#include <string.h>

enum {
	PHR_BAD = -1,
	PHR_MORE = -2,
};

/* tchar of RFC 7230: the characters of methods and header names. */
static bool is_token_char(unsigned char c)
{
	if(c >= '0' && c <= '9') {
		return true;
	}
	if((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
		return true;
	}
	return c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != NULL;
}

/* Bytes allowed inside a header value or status message: visible ASCII, space, tab and (obs-text)
 * bytes of 128 and above. Control characters and DEL are not. */
static bool is_value_char(unsigned char c)
{
	return (c >= 0x20 && c != 0x7F) || c == '\t';
}

/* Advances *p over the value bytes, eight at a time while eight remain. Stops at the first byte that
 * is not a value byte (the end of line or an error) or at the end. */
static void skip_value_chars(const char **p, const char *end)
{
	const char *q = *p;
	while(end - q >= 8) {
		bool all = true;
		for(int i = 0; i < 8; i++) {
			if(!is_value_char((unsigned char)q[i])) {
				all = false;
				break;
			}
		}
		if(!all) {
			break;
		}
		q += 8;
	}
	while(q < end && is_value_char((unsigned char)*q)) {
		q++;
	}
	*p = q;
}

/* Consumes one end of line (CR LF or a bare LF) at *p. 0, PHR_BAD or PHR_MORE. */
static int take_eol(const char **p, const char *end)
{
	const char *q = *p;
	if(q == end) {
		return PHR_MORE;
	}
	if(*q == '\r') {
		q++;
		if(q == end) {
			return PHR_MORE;
		}
		if(*q != '\n') {
			return PHR_BAD;
		}
		*p = q + 1;
		return 0;
	}
	if(*q == '\n') {
		*p = q + 1;
		return 0;
	}
	return PHR_BAD;
}

/* With a previous attempt: is the empty line that ends the head present yet? Searched from 3 bytes
 * before the old end, so an end of line split across the two attempts is still found. */
static int head_is_complete(const char *buf, const char *end, size_t last_len)
{
	const char *p = last_len < 3 ? buf : buf + last_len - 3;
	int eols = 0;
	while(p < end) {
		if(*p == '\r') {
			p++;
			if(p == end) {
				return PHR_MORE;
			}
			if(*p != '\n') {
				return PHR_BAD;
			}
			p++;
			eols++;
		} else if(*p == '\n') {
			p++;
			eols++;
		} else {
			p++;
			eols = 0;
		}
		if(eols == 2) {
			return 0;
		}
	}
	return PHR_MORE;
}

static void skip_spaces(const char **p, const char *end)
{
	while(*p < end && **p == ' ') {
		(*p)++;
	}
}

/* "HTTP/1." and one digit. */
static int parse_version(const char **p, const char *end, int *minor_version)
{
	static const char prefix[] = "HTTP/1.";
	const size_t plen = sizeof(prefix) - 1;
	const char *q = *p;
	if((size_t)(end - q) < plen + 1) {
		return PHR_MORE;
	}
	if(memcmp(q, prefix, plen) != 0) {
		return PHR_BAD;
	}
	q += plen;
	if(*q < '0' || *q > '9') {
		return PHR_BAD;
	}
	*minor_version = *q - '0';
	*p = q + 1;
	return 0;
}

/* Header lines up to and including the empty line. */
static int parse_header_lines(const char **pp, const char *end, struct phr_header *headers, size_t *num_headers,
							  size_t max_headers)
{
	const char *p = *pp;
	size_t n = 0;
	for(;;) {
		if(p == end) {
			return PHR_MORE;
		}
		if(*p == '\r' || *p == '\n') {
			int rc = take_eol(&p, end);
			if(rc) {
				return rc;
			}
			break;
		}
		if(n == max_headers) {
			return PHR_BAD;
		}
		struct phr_header *h = &headers[n];
		if(n != 0 && (*p == ' ' || *p == '\t')) {
			/* Continuation of the previous header. */
			h->name = NULL;
			h->name_len = 0;
		} else {
			const char *name = p;
			while(p < end && is_token_char((unsigned char)*p)) {
				p++;
			}
			if(p == end) {
				return PHR_MORE;
			}
			if(*p != ':' || p == name) {
				return PHR_BAD;
			}
			h->name = name;
			h->name_len = (size_t)(p - name);
			p++;
		}
		while(p < end && (*p == ' ' || *p == '\t')) {
			p++;
		}
		const char *value = p;
		skip_value_chars(&p, end);
		if(p == end) {
			return PHR_MORE;
		}
		if(*p != '\r' && *p != '\n') {
			return PHR_BAD;
		}
		const char *value_end = p;
		int rc = take_eol(&p, end);
		if(rc) {
			return rc;
		}
		while(value_end > value && (value_end[-1] == ' ' || value_end[-1] == '\t')) {
			value_end--;
		}
		h->value = value;
		h->value_len = (size_t)(value_end - value);
		n++;
		*num_headers = n;
	}
	*num_headers = n;
	*pp = p;
	return 0;
}

int phr_parse_request(const char *buf, size_t len, const char **method, size_t *method_len, const char **path,
					  size_t *path_len, int *minor_version, struct phr_header *headers, size_t *num_headers,
					  size_t last_len)
{
	const char *p = buf;
	const char *end = buf + len;
	size_t max_headers = *num_headers;

	*method = NULL;
	*method_len = 0;
	*path = NULL;
	*path_len = 0;
	*minor_version = -1;
	*num_headers = 0;

	if(last_len != 0) {
		int rc = head_is_complete(buf, end, last_len);
		if(rc) {
			return rc;
		}
	}

	/* Tolerate one empty line before the request line. */
	if(p < end && (*p == '\r' || *p == '\n')) {
		int rc = take_eol(&p, end);
		if(rc) {
			return rc;
		}
	}

	const char *m = p;
	while(p < end && *p != ' ') {
		if(!is_token_char((unsigned char)*p)) {
			return PHR_BAD;
		}
		p++;
	}
	if(p == end) {
		return PHR_MORE;
	}
	if(p == m) {
		return PHR_BAD;
	}
	*method = m;
	*method_len = (size_t)(p - m);
	skip_spaces(&p, end);

	const char *u = p;
	while(p < end && *p != ' ') {
		unsigned char c = (unsigned char)*p;
		if(c < 0x20 || c == 0x7F) {
			return PHR_BAD;
		}
		p++;
	}
	if(p == end) {
		return PHR_MORE;
	}
	if(p == u) {
		return PHR_BAD;
	}
	*path = u;
	*path_len = (size_t)(p - u);
	skip_spaces(&p, end);

	/* Version and at least one byte of the line end. */
	if(end - p < 9) {
		return PHR_MORE;
	}
	int rc = parse_version(&p, end, minor_version);
	if(rc) {
		return rc;
	}
	rc = take_eol(&p, end);
	if(rc) {
		return rc;
	}
	rc = parse_header_lines(&p, end, headers, num_headers, max_headers);
	if(rc) {
		return rc;
	}
	return (int)(p - buf);
}

int phr_parse_response(const char *buf, size_t len, int *minor_version, int *status, const char **msg,
					   size_t *msg_len, struct phr_header *headers, size_t *num_headers, size_t last_len)
{
	const char *p = buf;
	const char *end = buf + len;
	size_t max_headers = *num_headers;

	*minor_version = -1;
	*status = 0;
	*msg = NULL;
	*msg_len = 0;
	*num_headers = 0;

	if(last_len != 0) {
		int rc = head_is_complete(buf, end, last_len);
		if(rc) {
			return rc;
		}
	}
	if(len < 9) {
		return PHR_MORE;
	}
	int rc = parse_version(&p, end, minor_version);
	if(rc) {
		return rc;
	}
	if(*p != ' ') {
		return PHR_BAD;
	}
	skip_spaces(&p, end);
	if(end - p < 4) {
		return PHR_MORE;
	}
	int code = 0;
	for(int i = 0; i < 3; i++) {
		if(p[i] < '0' || p[i] > '9') {
			return PHR_BAD;
		}
		code = code * 10 + (p[i] - '0');
	}
	p += 3;
	*status = code;

	if(*p != '\r' && *p != '\n') {
		if(*p != ' ') {
			return PHR_BAD;
		}
		skip_spaces(&p, end);
	}
	const char *m = p;
	skip_value_chars(&p, end);
	if(p == end) {
		return PHR_MORE;
	}
	if(*p != '\r' && *p != '\n') {
		return PHR_BAD;
	}
	*msg = m;
	*msg_len = (size_t)(p - m);
	rc = take_eol(&p, end);
	if(rc) {
		return rc;
	}
	rc = parse_header_lines(&p, end, headers, num_headers, max_headers);
	if(rc) {
		return rc;
	}
	return (int)(p - buf);
}

int phr_parse_headers(const char *buf, size_t len, struct phr_header *headers, size_t *num_headers, size_t last_len)
{
	const char *p = buf;
	const char *end = buf + len;
	size_t max_headers = *num_headers;
	*num_headers = 0;

	if(last_len != 0) {
		int rc = head_is_complete(buf, end, last_len);
		if(rc) {
			return rc;
		}
	}
	int rc = parse_header_lines(&p, end, headers, num_headers, max_headers);
	if(rc) {
		return rc;
	}
	return (int)(p - buf);
}

/* ---- Chunked transfer coding ------------------------------------------------------------------- */

enum {
	CHUNK_SIZE = 0,
	CHUNK_SIZE_LINE = 1,
	CHUNK_DATA = 2,
	CHUNK_DATA_END = 3,
	TRAILER_START = 4,
	TRAILER_LINE = 5,
};

static int hex_value(char c)
{
	if(c >= '0' && c <= '9') {
		return c - '0';
	}
	if(c >= 'a' && c <= 'f') {
		return c - 'a' + 10;
	}
	if(c >= 'A' && c <= 'F') {
		return c - 'A' + 10;
	}
	return -1;
}

ssize_t phr_decode_chunked(struct phr_chunked_decoder *decoder, char *buf, size_t *bufsz)
{
	const size_t size = *bufsz;
	size_t src = 0;
	size_t dst = 0;
	ssize_t result = PHR_MORE;
	bool complete = false;

	while(!complete && result == PHR_MORE) {
		switch(decoder->_state) {
			case CHUNK_SIZE:
				for(;;) {
					if(src == size) {
						goto out;
					}
					int v = hex_value(buf[src]);
					if(v < 0) {
						break;
					}
					/* 16 hex digits fill a 64-bit size; a 17th would overflow it. */
					if(decoder->_hex_count == 16) {
						result = PHR_BAD;
						goto out;
					}
					if(decoder->_hex_count == 0) {
						decoder->bytes_left_in_chunk = 0;
					}
					decoder->bytes_left_in_chunk = decoder->bytes_left_in_chunk * 16 + (size_t)v;
					decoder->_hex_count++;
					src++;
				}
				if(decoder->_hex_count == 0) {
					result = PHR_BAD;
					goto out;
				}
				decoder->_hex_count = 0;
				decoder->_state = CHUNK_SIZE_LINE;
				break;
			case CHUNK_SIZE_LINE:
				/* Chunk extensions are skipped up to the line end. */
				while(src < size && buf[src] != '\n') {
					src++;
				}
				if(src == size) {
					goto out;
				}
				src++;
				if(decoder->bytes_left_in_chunk == 0) {
					if(decoder->consume_trailer) {
						decoder->_state = TRAILER_START;
					} else {
						complete = true;
					}
				} else {
					decoder->_state = CHUNK_DATA;
				}
				break;
			case CHUNK_DATA: {
				size_t avail = size - src;
				size_t take = avail < decoder->bytes_left_in_chunk ? avail : decoder->bytes_left_in_chunk;
				if(dst != src) {
					memmove(buf + dst, buf + src, take);
				}
				src += take;
				dst += take;
				decoder->bytes_left_in_chunk -= take;
				if(decoder->bytes_left_in_chunk != 0) {
					goto out;
				}
				decoder->_state = CHUNK_DATA_END;
				break;
			}
			case CHUNK_DATA_END:
				while(src < size && buf[src] == '\r') {
					src++;
				}
				if(src == size) {
					goto out;
				}
				if(buf[src] != '\n') {
					result = PHR_BAD;
					goto out;
				}
				src++;
				decoder->_state = CHUNK_SIZE;
				break;
			case TRAILER_START:
				while(src < size && buf[src] == '\r') {
					src++;
				}
				if(src == size) {
					goto out;
				}
				if(buf[src++] == '\n') {
					complete = true;
				} else {
					decoder->_state = TRAILER_LINE;
				}
				break;
			case TRAILER_LINE:
				while(src < size && buf[src] != '\n') {
					src++;
				}
				if(src == size) {
					goto out;
				}
				src++;
				decoder->_state = TRAILER_START;
				break;
			default:
				assert(!"chunked decoder in an invalid state");
				result = PHR_BAD;
				goto out;
		}
	}
	if(complete) {
		/* Whatever follows the body stays behind the decoded data. */
		result = (ssize_t)(size - src);
		if(dst != src) {
			memmove(buf + dst, buf + src, size - src);
		}
	}
out:
	*bufsz = dst;
	return result;
}

int phr_decode_chunked_is_in_data(struct phr_chunked_decoder *decoder)
{
	return decoder->_state == CHUNK_DATA;
}
