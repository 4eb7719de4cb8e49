/* The JSON output of corvelane_db_dump. 64-bit values are written as exact integer literals (a
 * double would round store ids). Payloads are Base64. */
#include <inttypes.h>
#include <stdio.h>

#include <initializer_list>

#include <cjson/cJSON.h>

#include "db_dump.h"

namespace {

// Builds one cJSON tree, held in this file-level pointer, with one array per kind of chunk. After
// json__init has made the document, each json__add call takes a fresh object from entry(), which
// is already linked into its array, and fills it from the chunk. The tree stays in memory until
// json__print_and_free or json__free deletes it and sets the pointer back to null, which turns
// later adds into no-ops.
cJSON *doc = nullptr;

cJSON *array(const char *name)
{
	// Normally finds the array json__init made; creating it here covers the case where that
	// earlier allocation failed.
	cJSON *a = cJSON_GetObjectItemCaseSensitive(doc, name);
	if(!a) {
		a = cJSON_AddArrayToObject(doc, name);
	}
	return a;
}

// The digits go in as raw JSON, bypassing cJSON's double: 9007199254740993 would otherwise become
// 9007199254740992. The largest value has 20 digits, so 32 bytes leave room for the terminator.
void add_u64(cJSON *obj, const char *name, uint64_t v)
{
	char text[32];
	snprintf(text, sizeof(text), "%" PRIu64, v);
	cJSON_AddRawToObject(obj, name, text);
}

void add_i64(cJSON *obj, const char *name, int64_t v)
{
	char text[32];
	snprintf(text, sizeof(text), "%" PRId64, v);
	cJSON_AddRawToObject(obj, name, text);
}

// A null pointer becomes JSON null and an empty string becomes "", so a reader can tell the two
// apart and the key is still written.
void add_string(cJSON *obj, const char *name, const char *s)
{
	if(s) {
		cJSON_AddStringToObject(obj, name, s);
	} else {
		cJSON_AddNullToObject(obj, name);
	}
}

/* A new entry appended to array `name`, or NULL when there is no document. */
cJSON *entry(const char *name)
{
	if(!doc) {
		return nullptr;
	}
	cJSON *a = array(name);
	cJSON *obj = cJSON_CreateObject();
	if(!a || !obj) {
		// Reached when either allocation failed; cJSON_Delete accepts null, so one call covers
		// both cases.
		cJSON_Delete(obj);
		return nullptr;
	}
	// The array owns the object from here on, so callers fill it in but must not delete it.
	cJSON_AddItemToArray(a, obj);
	return obj;
}

} // namespace

void json__init(void)
{
	doc = cJSON_CreateObject();
	if(!doc) {
		return;
	}
	// Adding the arrays up front fixes their order and makes a kind without chunks show up as [].
	for(const char *name : {"base-messages", "client-messages", "retained-messages", "subscriptions", "clients"}) {
		cJSON_AddArrayToObject(doc, name);
	}
}

void json__add_base_msg(const struct chunk_base_msg *chunk)
{
	cJSON *obj = entry("base-messages");
	if(!obj) return;
	add_u64(obj, "storeid", chunk->store_id);
	add_i64(obj, "expiry-time", chunk->expiry_time);
	add_string(obj, "source-id", chunk->source.id);
	add_string(obj, "source-username", chunk->source.username);
	cJSON_AddNumberToObject(obj, "source-port", chunk->source_port);
	cJSON_AddNumberToObject(obj, "source-mid", chunk->source_mid);
	add_string(obj, "topic", chunk->topic);
	cJSON_AddNumberToObject(obj, "qos", chunk->qos);
	cJSON_AddBoolToObject(obj, "retain", chunk->retain != 0);
	cJSON_AddNumberToObject(obj, "payloadlen", chunk->payloadlen);
	char *encoded = nullptr;
	// The encoder returns 0 on success. An absent payload or a failed encoding gives "" instead,
	// while payloadlen still reports the chunk's own length.
	if(chunk->payloadlen && chunk->payload
	   && !corvelane_base64_encode((const unsigned char *)chunk->payload, chunk->payloadlen, &encoded)) {
		cJSON_AddStringToObject(obj, "payload", encoded);
		corvelane_free(encoded);
	} else {
		cJSON_AddStringToObject(obj, "payload", "");
	}
	if(chunk->properties) {
		cJSON *props = corvelane_properties_to_json(chunk->properties);
		if(props) {
			// Ownership of the converted tree moves to the entry. Without properties the key is
			// left out, not set to null.
			cJSON_AddItemToObject(obj, "properties", props);
		}
	}
}

void json__add_client_msg(const struct chunk_client_msg *chunk)
{
	cJSON *obj = entry("client-messages");
	if(!obj) return;
	add_string(obj, "clientid", chunk->clientid);
	add_u64(obj, "storeid", chunk->store_id);
	cJSON_AddNumberToObject(obj, "mid", chunk->mid);
	cJSON_AddNumberToObject(obj, "qos", chunk->qos);
	cJSON_AddNumberToObject(obj, "state", chunk->state);
	// One field carries both flags: the bits above the low four are retain, the low four are dup.
	// 0x10 gives retain true and dup 0.
	cJSON_AddBoolToObject(obj, "retain", (chunk->retain_dup >> 4) != 0);
	cJSON_AddNumberToObject(obj, "dup", chunk->retain_dup & 0x0F);
	cJSON_AddNumberToObject(obj, "direction", chunk->direction);
	cJSON_AddNumberToObject(obj, "subscription-identifier", chunk->subscription_identifier);
}

void json__add_retain(const struct chunk_retain *chunk)
{
	cJSON *obj = entry("retained-messages");
	if(!obj) return;
	add_u64(obj, "storeid", chunk->store_id);
}

void json__add_sub(const struct chunk_sub *chunk)
{
	cJSON *obj = entry("subscriptions");
	if(!obj) return;
	add_string(obj, "clientid", chunk->clientid);
	add_string(obj, "topic", chunk->topic);
	cJSON_AddNumberToObject(obj, "qos", chunk->qos);
	cJSON_AddNumberToObject(obj, "options", chunk->options);
	cJSON_AddNumberToObject(obj, "identifier", chunk->identifier);
}

void json__add_client(const struct chunk_client *chunk)
{
	cJSON *obj = entry("clients");
	if(!obj) return;
	add_string(obj, "clientid", chunk->clientid);
	add_string(obj, "username", chunk->username);
	cJSON_AddNumberToObject(obj, "last-mid", chunk->last_mid);
	add_i64(obj, "session-expiry-time", chunk->session_expiry_time);
	cJSON_AddNumberToObject(obj, "session-expiry-interval", chunk->session_expiry_interval);
	cJSON_AddNumberToObject(obj, "listener-port", chunk->listener_port);
}

void json__print_and_free(void)
{
	if(!doc) {
		return;
	}
	char *text = cJSON_Print(doc);
	// If rendering fails nothing is printed, but the document is still freed below.
	if(text) {
		printf("%s\n", text);
		cJSON_free(text);
	}
	cJSON_Delete(doc);
	doc = nullptr;
}

void json__free(void)
{
	// Also fine before json__init or after printing, since deleting null does nothing.
	cJSON_Delete(doc);
	doc = nullptr;
}
