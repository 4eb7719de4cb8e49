/* Message output of corvelane_sub and corvelane_rr: the plain and verbose forms, the -F format
 * language, JSON output, the random filter and the --watch fixed-line mode. */
#ifndef CORV_CLIENT_OUTPUT_H
#define CORV_CLIENT_OUTPUT_H

#include <time.h>

#include "client_shared.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Seeds the random filter; in watch mode clears the screen and prints the broker line. 0 or 1. */
int output_init(corv_config *cfg);
/* Prints one message by the record's settings and flushes standard output. Returns 0, or 1 when
 * standard output failed (the caller disconnects). */
int print_message(corv_config *cfg, const struct corvelane_message *message, const corvelane_property *properties);
/* The message as one JSON object (payload as a string when `escaped`, else embedded as JSON),
 * printed compactly or indented without a trailing newline. 0, 1 (out of memory, nothing printed)
 * or 3 (payload is not JSON: printed as with `escaped`, for the caller to warn). `ti` is the
 * receive time in local time and `ns` its nanoseconds. */
int json_print(const struct corvelane_message *message, const corvelane_property *properties, const struct tm *ti,
			   long ns, bool escaped, bool pretty);
/* Payload bytes (hex 0), lower-case (1) or upper-case (2) hexadecimal, with flag ('-', '0' or 0),
 * field width (0: none), precision (0: no separators) and separator. */
void write_payload(const unsigned char *payload, int payloadlen, int hex, char flag, int width, int precision,
				   char separator);
/* `text` as printf's "%*.*s" would (precision < 0: whole text); '-' left-justifies, '0' pads with
 * zeros. */
void formatted_print_str(const char *text, int width, int precision, char flag);

#ifdef __cplusplus
}
#endif

#endif
