/* The password file: "username:hash" lines loaded into a table and checked by a basic-auth callback
 * on the built-in security record. The file and the check never log a password or a hash. */
#include <stdio.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <deque>
#include <string>

#include "broker_internal.h"
#include "plugin_host.h"
#include "security_default.h"

namespace {

constexpr size_t max_field = 65535;

/* Each check is a deliberately slow key derivation on the only thread. A flood of logins (a valid
 * account is not even needed) must not starve established clients, so one multiplexer pass runs at
 * most this many checks for connecting clients; the rest wait, in order, for later passes. */
constexpr int checks_per_pass = PASSWORD_CHECKS_PER_PASS;
int checks_left = checks_per_pass;
struct queued_check {
	std::string client_id;
	struct password_file_data *data;
	bool recheck; /* a connected client judged again after a reload */
};
bool rejudging = false;
std::deque<queued_check> check_queue;

void free_entry(struct credential_entry *entry)
{
	if(!entry) {
		return;
	}
	corvelane_free(entry->username);
	corvelane_pw_cleanup(entry->pw);
	if(entry->password) {
		OPENSSL_cleanse(entry->password, strlen(entry->password));
		corvelane_free(entry->password);
	}
	corvelane_free(entry);
}

/* One line that holds a ':'. 0 when added, 1 or 3 otherwise (logged). */
int add_line(struct password_file_data *data, char *line)
{
	const char *path = data->password_file;
	char *colon = strchr(line, ':');
	*colon = '\0';
	char *username = corvelane_trimblanks(line);
	char *pwfield = colon + 1;
	char *third = strchr(pwfield, ':');
	if(third) {
		*third = '\0'; /* anything after a second ':' is ignored */
	}
	pwfield = corvelane_trimblanks(pwfield);

	if(strlen(username) > max_field) {
		log__printf(nullptr, CORV_LOG_ERR, "password-file: Error: Invalid line in password file '%s', username too long.",
					path);
		return CORV_ERR_INVAL;
	}
	if(username[0] == '\0') {
		log__printf(nullptr, CORV_LOG_ERR, "password-file: Error: Empty username in password file '%s'.", path);
		return CORV_ERR_INVAL;
	}
	struct credential_entry *found = nullptr;
	HASH_FIND(hh, data->unpwd, username, strlen(username), found);
	if(found) {
		log__printf(nullptr, CORV_LOG_ERR, "password-file: Error: Duplicate user '%s' in password file '%s'.", username,
					path);
		return CORV_ERR_INVAL;
	}
	if(pwfield[0] == '\0') {
		/* Only the username part is shown: text after a further ':' could be a password. */
		log__printf(nullptr, CORV_LOG_ERR, "password-file: Error: Invalid line in password file '%s': %s:", path,
					username);
		return CORV_ERR_INVAL;
	}
	if(strlen(pwfield) > max_field) {
		log__printf(nullptr, CORV_LOG_ERR, "password-file: Error: Invalid line in password file '%s', password too long.",
					path);
		return CORV_ERR_INVAL;
	}

	auto *entry = (struct credential_entry *)corvelane_calloc(1, sizeof(struct credential_entry));
	if(!entry || !(entry->username = corvelane_strdup(username)) ||
	   corvelane_pw_new(&entry->pw, CORV_PW_DEFAULT) != CORV_ERR_SUCCESS) {
		free_entry(entry);
		log__printf(nullptr, CORV_LOG_ERR, "Error: Out of memory.");
		return CORV_ERR_NOMEM;
	}
	int rc = corvelane_pw_decode(entry->pw, pwfield);
	if(rc == CORV_ERR_NOMEM) {
		free_entry(entry);
		log__printf(nullptr, CORV_LOG_ERR, "Error: Out of memory.");
		return CORV_ERR_NOMEM;
	}
	if(rc != CORV_ERR_SUCCESS) {
		free_entry(entry);
		log__printf(nullptr, CORV_LOG_ERR, "password-file: Error: Unable to decode line in password file '%s'.", path);
		return CORV_ERR_INVAL;
	}
	HASH_ADD_KEYPTR(hh, data->unpwd, entry->username, strlen(entry->username), entry);
	return CORV_ERR_SUCCESS;
}

/* SHA-256 of the entry's username and encoded hash (salt and parameters included). */
bool hash_digest(struct credential_entry *entry, unsigned char digest[32])
{
	const char *encoded = corvelane_pw_get_encoded(entry->pw);
	if(!encoded) {
		return false;
	}
	std::string text(entry->username);
	text.push_back('\0');
	text.append(encoded);
	unsigned int len = 0;
	return EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) == 1 && len == 32;
}

int register_set(struct security_settings *set, void *)
{
	struct password_file_data *data = &set->password_file_data;
	corvelane_free(data->password_file);
	data->password_file = nullptr;
	if(!set->password_file) {
		return CORV_ERR_SUCCESS;
	}
	data->password_file = corvelane_strdup(set->password_file);
	if(!data->password_file) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Out of memory.");
		return CORV_ERR_NOMEM;
	}
	int rc = password_file__parse(data);
	if(rc) {
		/* No half-read table: users read before the bad line would still get in. With the path set
		 * and no entries the check refuses every username until the file loads again. */
		password_file__cleanup(data);
		log__printf(nullptr, CORV_LOG_ERR, "Error: password file \"%s\" not loaded; every username is refused.",
					data->password_file);
	}
	return builtin_security__register(set, CORV_EVENT_BASIC_AUTH, password_file__check, data, rc);
}

int unregister_set(struct security_settings *set, void *)
{
	corvelane_callback_unregister(set->pid, CORV_EVENT_BASIC_AUTH, password_file__check, nullptr);
	return CORV_ERR_SUCCESS;
}

} // namespace

int password_file__parse(struct password_file_data *data)
{
	if(!data || !data->password_file) {
		return CORV_ERR_INVAL;
	}
	auto read_line = [data](char *line) -> int {
		if(line[0] == '#' || !strchr(line, ':')) {
			return CORV_ERR_SUCCESS;
		}
		return add_line(data, line);
	};
	return builtin_security__read_lines(data->password_file, "password-file: Error: Unable to open pwfile \"%s\".",
										read_line);
}

void password_file__cleanup(struct password_file_data *data)
{
	if(!data) {
		return;
	}
	struct credential_entry *entry, *tmp;
	HASH_ITER(hh, data->unpwd, entry, tmp)
	{
		HASH_DELETE(hh, data->unpwd, entry);
		free_entry(entry);
	}
}

int password_file__reload(struct password_file_data *data)
{
	password_file__cleanup(data);
	return password_file__parse(data);
}

int password_file__check(int, void *event_data, void *userdata)
{
	auto *ed = (struct corvelane_event_basic_auth *)event_data;
	auto *data = (struct password_file_data *)userdata;
	if(!ed || !ed->username) {
		return CORV_ERR_PLUGIN_IGNORE; /* anonymous: the anonymous-access rule decides */
	}
	if(!data || !data->unpwd) {
		return CORV_ERR_AUTH;
	}
	struct credential_entry *entry = nullptr;
	HASH_FIND(hh, data->unpwd, ed->username, strlen(ed->username), entry);
	if(!entry || !ed->password) {
		return CORV_ERR_AUTH;
	}
	/* The stored hashes are of text passwords; a zero byte would cut the given one short and let a
	 * different password pass, so such a password is refused. */
	if(memchr(ed->password, 0, ed->password_len)) {
		return CORV_ERR_AUTH;
	}
	/* A connection keeps its password; verified once against this very hash, it matches again, so
	 * a reload that left the user's line alone costs no second key derivation. */
	unsigned char digest[32];
	bool have_digest = hash_digest(entry, digest);
	struct corvelane *client = ed->client;
	if(client && have_digest && client->verified_pw_set && CRYPTO_memcmp(client->verified_pw, digest, 32) == 0) {
		return CORV_ERR_SUCCESS;
	}
	/* Only a client in its CONNECT waits (never the HTTP API's stand-in record or a reload). */
	if(client && client->sock != -1 && client->state == corv_cs_new && client->id && !client->pw_check_queued) {
		if(!check_queue.empty() || checks_left <= 0) {
			check_queue.push_back({client->id, data, false});
			client->pw_check_queued = true;
			loop__update_next_event(0);
			return CORV_ERR_AUTH_DELAYED;
		}
		checks_left--;
	}
	/* A reload judges connected clients again; those whose line changed are checked a few per pass
	 * like logins, so that no reload stalls the loop past anyone's keepalive. Until its turn the
	 * client keeps its connection. */
	if(rejudging && client && client->sock != -1 && client->id) {
		if(client->pw_recheck_queued) {
			return CORV_ERR_SUCCESS;
		}
		if(checks_left <= 0) {
			check_queue.push_back({client->id, data, true});
			client->pw_recheck_queued = true;
			loop__update_next_event(0);
			return CORV_ERR_SUCCESS;
		}
		checks_left--;
	}
	std::string password(ed->password, ed->password_len);
	int rc = corvelane_pw_verify(entry->pw, password.c_str());
	OPENSSL_cleanse(password.data(), password.size());
	if(client) {
		client->verified_pw_set = rc == CORV_ERR_SUCCESS && have_digest;
		if(client->verified_pw_set) {
			memcpy(client->verified_pw, digest, 32);
		}
	}
	return rc == CORV_ERR_SUCCESS ? CORV_ERR_SUCCESS : CORV_ERR_AUTH;
}

void password_file__next_pass(void)
{
	checks_left = checks_per_pass;
	if(!check_queue.empty()) {
		log__printf(nullptr, CORV_LOG_DEBUG, "Password checks waiting: %zu.", check_queue.size());
	}
	while(!check_queue.empty() && checks_left > 0) {
		queued_check q = std::move(check_queue.front());
		check_queue.pop_front();
		struct corvelane *context = nullptr;
		if(q.recheck) {
			HASH_FIND(hh_id, db.contexts_by_id, q.client_id.c_str(), q.client_id.size(), context);
			if(!context || !context->pw_recheck_queued || context->sock == -1) {
				continue; /* gone meanwhile */
			}
			context->pw_recheck_queued = false;
			checks_left--;
			struct corvelane_event_basic_auth ed = plugin__basic_auth_event(context);
			if(password_file__check(CORV_EVENT_BASIC_AUTH, &ed, q.data) != CORV_ERR_SUCCESS) {
				/* As for any client a reload no longer admits: thrown out, no will. */
				corvelane__set_state(context, corv_cs_disconnecting);
				will__clear(context);
				do_disconnect(context, CORV_ERR_AUTH);
			}
			continue;
		}
		HASH_FIND(hh_id, db.contexts_delayed_auth, q.client_id.c_str(), q.client_id.size(), context);
		if(!context || !context->pw_check_queued) {
			continue; /* gone meanwhile */
		}
		checks_left--;
		struct corvelane_event_basic_auth ed = plugin__basic_auth_event(context);
		int rc = password_file__check(CORV_EVENT_BASIC_AUTH, &ed, q.data);
		/* The password file is the last check there is: its answer is final. */
		corvelane_complete_basic_auth(q.client_id.c_str(), rc == CORV_ERR_SUCCESS ? CORV_ERR_SUCCESS : CORV_ERR_AUTH);
	}
	if(!check_queue.empty()) {
		loop__update_next_event(0);
	}
}

bool password_file__checks_waiting(void)
{
	return !check_queue.empty();
}

void password_file__rejudging(bool on)
{
	rejudging = on;
}

int broker_password_file__init(void)
{
	return builtin_security__for_each(register_set, nullptr);
}

int broker_password_file__cleanup(void)
{
	builtin_security__for_each(unregister_set, nullptr);
	builtin_security__each_set([](struct security_settings *set) {
		password_file__cleanup(&set->password_file_data);
		corvelane_free(set->password_file_data.password_file);
		set->password_file_data.password_file = nullptr;
	});
	return CORV_ERR_SUCCESS;
}
