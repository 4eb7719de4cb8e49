/* A small, stateless HTTP/1.x parser: request lines, status lines, header blocks, and an
 * incremental decoder of the chunked transfer coding.
 *
 * Nothing is allocated and nothing is copied: every pointer handed back points into the caller's
 * buffer, so the buffer must outlive the results. The parsers may be called again on the same buffer
 * after more bytes were appended; pass the length of the previous attempt as `last_len` so the
 * search for the end of the head does not start from the beginning. */
#ifndef PICOHTTPPARSER_H
#define PICOHTTPPARSER_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One header line. A continuation line (starting with space or tab) has name NULL, name_len 0 and
 * belongs to the header before it. */
struct phr_header {
	const char *name;
	size_t name_len;
	const char *value;
	size_t value_len;
};

/* Parses a request head ("METHOD path HTTP/1.x", headers, empty line).
 * On entry *num_headers is the capacity of `headers`; on return the number filled.
 * Returns the length of the whole head in bytes, -1 when it is malformed, -2 when it is incomplete.
 * All outputs are reset first (method/path NULL, lengths 0, minor_version -1, *num_headers 0
 * until the headers are filled). */
int phr_parse_request(const char *buf, size_t len, const char **method, size_t *method_len, const char **path,
					  size_t *path_len, int *minor_version, struct phr_header *headers, size_t *num_headers,
					  size_t last_len);

/* Parses a response head ("HTTP/1.x NNN message", headers, empty line). Results as above; the
 * message has its leading spaces removed and may be empty. */
int phr_parse_response(const char *buf, size_t len, int *minor_version, int *status, const char **msg,
					   size_t *msg_len, struct phr_header *headers, size_t *num_headers, size_t last_len);

/* Parses a block of header lines up to and including the empty line. Results as above. */
int phr_parse_headers(const char *buf, size_t len, struct phr_header *headers, size_t *num_headers, size_t last_len);

/* State of the chunked decoder. Zero it before the first call; set consume_trailer to also read the
 * trailer section up to its empty line. The underscore fields are private. */
struct phr_chunked_decoder {
	size_t bytes_left_in_chunk;
	char consume_trailer;
	char _hex_count;
	char _state; /* 0 size, 1 size-line rest, 2 data, 3 CR LF after data, 4 trailer line start, 5 in trailer */
};

/* Decodes the chunked body in buf[0..*bufsz) in place: the decoded data is moved to the front and
 * *bufsz is set to its length. Returns the number of bytes left behind the body (they follow the
 * decoded data) once the body is complete, -1 on malformed input, -2 when more input is needed (the
 * decoder keeps its state; call again with the next bytes). */
ssize_t phr_decode_chunked(struct phr_chunked_decoder *decoder, char *buf, size_t *bufsz);

/* True while the decoder is inside chunk data. */
int phr_decode_chunked_is_in_data(struct phr_chunked_decoder *decoder);

#ifdef __cplusplus
}
#endif

#endif
