/* The PSK file: "identity:key" lines (key as hexadecimal text) for TLS-PSK listeners, and the
 * key lookup behind the psk-key dispatch. Keys are secrets: they are never logged. */
#include <stdio.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "broker_internal.h"
#include "plugin_host.h"
#include "security_default.h"

namespace {

constexpr size_t max_field = 65535;

void free_entry(struct credential_entry *entry)
{
	if(!entry) {
		return;
	}
	corvelane_free(entry->username);
	if(entry->password) {
		OPENSSL_cleanse(entry->password, strlen(entry->password));
		corvelane_free(entry->password);
	}
	corvelane_free(entry);
}

/* A line the broker cannot use stops the load: a skipped or cut key would only show up as a
 * handshake that never succeeds. 0 when added, CORV_ERR_INVAL (logged) or CORV_ERR_NOMEM. */
int add_line(struct credential_entry **table, const char *path, int lineno, char *line)
{
	char *colon = strchr(line, ':');
	*colon = '\0';
	char *identity = corvelane_trimblanks(line);
	char *key = corvelane_trimblanks(colon + 1);

	if(strlen(identity) > max_field) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Invalid line %d in psk file '%s', identity too long.", lineno, path);
		return CORV_ERR_INVAL;
	}
	if(identity[0] == '\0') {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Empty identity at line %d in psk file '%s'.", lineno, path);
		return CORV_ERR_INVAL;
	}
	struct credential_entry *found = nullptr;
	HASH_FIND(hh, *table, identity, strlen(identity), found);
	if(found) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Duplicate identity '%s' at line %d in psk file '%s'.", identity,
					lineno, path);
		return CORV_ERR_INVAL;
	}
	/* The key itself is never shown, only the identity and where it is. */
	size_t digits = strlen(key);
	if(digits == 0) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Empty psk for identity \"%s\" at line %d in psk file '%s'.",
					identity, lineno, path);
		return CORV_ERR_INVAL;
	}
	if(strspn(key, "0123456789abcdefABCDEF") != digits) {
		log__printf(nullptr, CORV_LOG_ERR,
					"Error: psk for identity \"%s\" contains non-hexadecimal characters at line %d in psk file '%s'.",
					identity, lineno, path);
		return CORV_ERR_INVAL;
	}
	/* Two digits make one byte, on the broker and in the clients: an odd count has no meaning,
	 * and a key beyond what TLS can carry would never match. */
	if(digits % 2) {
		log__printf(nullptr, CORV_LOG_ERR,
					"Error: psk for identity \"%s\" has an odd number of hexadecimal digits at line %d in psk file '%s'.",
					identity, lineno, path);
		return CORV_ERR_INVAL;
	}
	if(digits / 2 > PSK_MAX_PSK_LEN) {
		log__printf(nullptr, CORV_LOG_ERR,
					"Error: psk for identity \"%s\" is longer than %d bytes at line %d in psk file '%s'.", identity,
					PSK_MAX_PSK_LEN, lineno, path);
		return CORV_ERR_INVAL;
	}
	auto *entry = (struct credential_entry *)corvelane_calloc(1, sizeof(struct credential_entry));
	if(!entry || !(entry->username = corvelane_strdup(identity)) || !(entry->password = corvelane_strdup(key))) {
		free_entry(entry);
		log__printf(nullptr, CORV_LOG_ERR, "Error: Out of memory.");
		return CORV_ERR_NOMEM;
	}
	HASH_ADD_KEYPTR(hh, *table, entry->username, strlen(entry->username), entry);
	return CORV_ERR_SUCCESS;
}

int load_set(struct security_settings *set, void *)
{
	if(!set->psk_file) {
		return CORV_ERR_SUCCESS;
	}
	int rc = psk__file_parse(&set->psk_id, set->psk_file);
	if(rc) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: psk file \"%s\" not loaded; every identity is refused.",
					set->psk_file);
		/* No key from a file that failed to load: every identity is then unknown. */
		psk__cleanup(&set->psk_id);
	}
	return rc;
}

void clear_set(struct security_settings *set)
{
	psk__cleanup(&set->psk_id);
}

} // namespace

int psk__file_parse(struct credential_entry **table, const char *path)
{
	if(!table || !path) {
		return CORV_ERR_INVAL;
	}
	int lineno = 0;
	auto read_line = [table, path, &lineno](char *line) -> int {
		lineno++;
		if(line[0] == '#' || !strchr(line, ':')) {
			return CORV_ERR_SUCCESS;
		}
		return add_line(table, path, lineno, line);
	};
	return builtin_security__read_lines(path, "Error: Unable to open psk file \"%s\".", read_line);
}

void psk__cleanup(struct credential_entry **table)
{
	if(!table) {
		return;
	}
	struct credential_entry *entry, *tmp;
	HASH_ITER(hh, *table, entry, tmp)
	{
		HASH_DELETE(hh, *table, entry);
		free_entry(entry);
	}
}

int psk_file__init(void)
{
	return builtin_security__for_each(load_set, nullptr);
}

int psk_file__cleanup(void)
{
	builtin_security__each_set(clear_set);
	return CORV_ERR_SUCCESS;
}

int corvelane_psk_key_get_default(struct corvelane *context, const char *hint, const char *identity, char *key,
								  int max_key_len)
{
	if(!hint || !identity || !key || max_key_len <= 0) {
		return CORV_ERR_INVAL;
	}
	struct security_settings *set = nullptr;
	if(db.config && db.config->listener_scoped_security) {
		if(!context || !context->listener) {
			return CORV_ERR_INVAL;
		}
		set = context->listener->security_options;
	} else if(db.config) {
		set = &db.config->global_security_options;
	}
	if(!set || (!set->psk_id && !set->psk_file)) {
		return CORV_ERR_PLUGIN_IGNORE; /* no PSK file for this set */
	}
	struct credential_entry *entry = nullptr;
	HASH_FIND(hh, set->psk_id, identity, strlen(identity), entry);
	if(!entry) {
		return CORV_ERR_AUTH;
	}
	size_t len = strlen(entry->password);
	if(len >= (size_t)max_key_len) {
		/* A shortened key is a different key: refuse instead of handing out a wrong one. */
		log__printf(nullptr, CORV_LOG_ERR, "Error: psk for identity \"%s\" is too long.", identity);
		return CORV_ERR_AUTH;
	}
	memcpy(key, entry->password, len + 1);
	return CORV_ERR_SUCCESS;
}
