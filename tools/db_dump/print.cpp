/* Text printers of corvelane_db_dump, one per chunk kind. Strings from the file are printed with
 * anything that is not printable ASCII escaped, so a hostile file cannot drive the terminal. */
#include <ctype.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <cjson/cJSON.h>

#include "db_dump.h"

namespace {

// Writes each chunk to standard output as a heading, tab-indented "label: value" lines and a
// closing blank line. The print__ functions format numbers directly and send strings and payloads
// through print_text, which works on a pointer and a length and escapes bytes one at a time.
// Properties are rendered as JSON text instead. No state is kept between calls, so chunks can be
// printed in any order.
void print_text(const char *label, const void *data, size_t len)
{
	printf("\t%s: ", label);
	if(!data) {
		printf("(none)\n");
		return;
	}
	// Unsigned bytes matter: isprint is undefined for negative values other than EOF, and a
	// negative char would print as more than two hex digits.
	const auto *p = (const unsigned char *)data;
	for(size_t i = 0; i < len; i++) {
		// The backslash is escaped as well, so an escape in the output can't be confused with the
		// same characters in the data: byte 1b prints as \x1b, while a literal \x1b prints as
		// \x5cx1b.
		if(isprint(p[i]) && p[i] != '\\') {
			putchar(p[i]);
		} else {
			printf("\\x%02x", p[i]);
		}
	}
	putchar('\n');
}

void print_string(const char *label, const char *s)
{
	// The length test keeps strlen away from null; print_text then prints "(none)", whereas an
	// empty string prints nothing after the label.
	print_text(label, s, s ? strlen(s) : 0);
}

void print_properties(const corvelane_property *properties)
{
	if(!properties) {
		printf("\tProperties: (none)\n");
		return;
	}
	cJSON *json = corvelane_properties_to_json(properties);
	// The unformatted form keeps the properties on a single line. A failed conversion or a failed
	// rendering both leave text null and end up as "(unprintable)".
	char *text = json ? cJSON_PrintUnformatted(json) : nullptr;
	printf("\tProperties: %s\n", text ? text : "(unprintable)");
	// Text and tree are separate allocations, and both calls accept null, so the failure paths
	// need no branch of their own.
	cJSON_free(text);
	cJSON_Delete(json);
}

} // namespace

void print__base_msg(const struct chunk_base_msg *chunk, uint32_t length)
{
	printf("DB_CHUNK_BASE_MSG:\n");
	printf("\tLength: %" PRIu32 "\n", length);
	printf("\tStore ID: %" PRIu64 "\n", chunk->store_id);
	printf("\tExpiry Time: %" PRId64 "\n", chunk->expiry_time);
	print_string("Source ID", chunk->source.id);
	print_string("Source Username", chunk->source.username);
	printf("\tSource Port: %u\n", chunk->source_port);
	printf("\tSource MID: %u\n", chunk->source_mid);
	print_string("Topic", chunk->topic);
	printf("\tQoS: %u\n", chunk->qos);
	printf("\tRetain: %u\n", chunk->retain);
	printf("\tPayload Length: %" PRIu32 "\n", chunk->payloadlen);
	// Passed with its stored length, not through print_string, because a payload may contain zero
	// bytes that would end a C string early.
	print_text("Payload", chunk->payload, chunk->payloadlen);
	print_properties(chunk->properties);
	printf("\n");
}

void print__client_msg(const struct chunk_client_msg *chunk, uint32_t length)
{
	printf("DB_CHUNK_CLIENT_MSG:\n");
	printf("\tLength: %" PRIu32 "\n", length);
	print_string("Client ID", chunk->clientid);
	printf("\tStore ID: %" PRIu64 "\n", chunk->store_id);
	printf("\tMID: %u\n", chunk->mid);
	printf("\tQoS: %u\n", chunk->qos);
	// Same split as in the JSON output: 0x11 prints Retain 1 and DUP 1.
	printf("\tRetain: %u\n", (unsigned)(chunk->retain_dup >> 4));
	printf("\tDUP: %u\n", (unsigned)(chunk->retain_dup & 0x0F));
	printf("\tDirection: %u\n", chunk->direction);
	printf("\tState: %u\n", chunk->state);
	printf("\tSubscription identifier: %" PRIu32 "\n", chunk->subscription_identifier);
	printf("\n");
}

void print__sub(const struct chunk_sub *chunk, uint32_t length)
{
	printf("DB_CHUNK_SUB:\n");
	printf("\tLength: %" PRIu32 "\n", length);
	print_string("Client ID", chunk->clientid);
	print_string("Topic", chunk->topic);
	printf("\tQoS: %u\n", chunk->qos);
	// Printed in hex, unlike the JSON output, which gives the same field as a decimal number.
	printf("\tSubscription options: 0x%02x\n", chunk->options);
	printf("\tSubscription identifier: %" PRIu32 "\n", chunk->identifier);
	printf("\n");
}

void print__client(const struct chunk_client *chunk, uint32_t length)
{
	printf("DB_CHUNK_CLIENT:\n");
	printf("\tLength: %" PRIu32 "\n", length);
	print_string("Client ID", chunk->clientid);
	print_string("Username", chunk->username);
	printf("\tLast MID: %u\n", chunk->last_mid);
	printf("\tSession expiry time: %" PRId64 "\n", chunk->session_expiry_time);
	printf("\tSession expiry interval: %" PRIu32 "\n", chunk->session_expiry_interval);
	printf("\tListener port: %u\n", chunk->listener_port);
	printf("\n");
}
