/* The ACL file: topic rules per user, for anonymous clients, and patterns with "%c" (client id) and
 * "%u" (username), checked by an acl-check callback on the built-in security record. It judges
 * publishing (write) and delivery (read); subscribe and unsubscribe requests always pass it. */
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <utlist.h>

#include "broker_internal.h"
#include "plugin_host.h"
#include "security_default.h"

namespace {

// Loads an ACL file into rule lists and answers access checks from them. Parsing goes line by line
// and sorts each rule into the list of the current user, the anonymous list or the shared pattern
// list. A check consults the user's or the anonymous list first and turns to the patterns only if
// that list gives no verdict; with a file configured, a read or write that nothing grants is
// denied. The callback is registered with a pointer to the set's rule data, so it must be
// unregistered before that data is freed.
int count_of(const char *text, const char *what)
{
	int n = 0;
	for(const char *p = strstr(text, what); p; p = strstr(p + 2, what)) {
		n++;
	}
	return n;
}

void free_list(struct acl__entry **list)
{
	struct acl__entry *rule, *tmp;
	// The safe variant keeps the next pointer in tmp, since the current rule is freed inside the
	// loop.
	DL_FOREACH_SAFE(*list, rule, tmp)
	{
		DL_DELETE(*list, rule);
		corvelane_free(rule->topic);
		corvelane_free(rule);
	}
}

/* Denials go first so that they are always tested before any grant. */
int add_rule(struct acl__entry **list, const char *topic, int access)
{
	auto *rule = (struct acl__entry *)corvelane_calloc(1, sizeof(struct acl__entry));
	if(!rule || !(rule->topic = corvelane_strdup(topic))) {
		corvelane_free(rule);
		return CORV_ERR_NOMEM;
	}
	rule->access = access;
	// The check reads ucount to skip "%u" patterns for clients without a username. "a/%u/%c" gives
	// ucount 1 and ccount 1.
	rule->ucount = count_of(topic, "%u");
	rule->ccount = count_of(topic, "%c");
	// Grants keep their file order. The lines "read a", "deny b", "write c" give the list b, a, c.
	if(access == CORV_ACL_NONE) {
		DL_PREPEND(*list, rule);
	} else {
		DL_APPEND(*list, rule);
	}
	return CORV_ERR_SUCCESS;
}

struct acl__user *find_or_add_user(struct acl_file_data *data, const char *username)
{
	struct acl__user *user = nullptr;
	HASH_FIND(hh, data->acl_users, username, strlen(username), user);
	if(user) {
		return user;
	}
	user = (struct acl__user *)corvelane_calloc(1, sizeof(struct acl__user));
	if(!user || !(user->username = corvelane_strdup(username))) {
		corvelane_free(user);
		return nullptr;
	}
	// The key points at the user's own copy of the name, so that string must live until the entry
	// has left the hash.
	HASH_ADD_KEYPTR(hh, data->acl_users, user->username, strlen(user->username), user);
	return user;
}

/* "topic"/"pattern" line: `rest` is what follows the first word. */
int parse_rule(struct acl_file_data *data, char *rest, bool pattern, struct acl__user *user)
{
	const char *path = data->acl_file;
	if(!rest || rest[0] == '\0') {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Empty topic in acl_file \"%s\".", path);
		return CORV_ERR_INVAL;
	}
	// A single word is taken as the topic and gets both read and write. "topic read" therefore
	// names a topic called "read".
	int access = CORV_ACL_READ | CORV_ACL_WRITE;
	char *topic = rest;
	// Only the first space separates the access word, so a topic may contain spaces if an access
	// word precedes it: "read my topic" works, while "my topic" fails with "my" as an invalid
	// access type.
	char *space = strchr(rest, ' ');
	if(space) {
		*space = '\0';
		if(!strcmp(rest, "read")) {
			access = CORV_ACL_READ;
		} else if(!strcmp(rest, "write")) {
			access = CORV_ACL_WRITE;
		} else if(!strcmp(rest, "readwrite")) {
			access = CORV_ACL_READ | CORV_ACL_WRITE;
		} else if(!strcmp(rest, "deny")) {
			access = CORV_ACL_NONE;
		} else {
			log__printf(nullptr, CORV_LOG_ERR, "Error: Invalid topic access type \"%s\" in acl_file \"%s\".", rest, path);
			return CORV_ERR_INVAL;
		}
		topic = corvelane_trimblanks(space + 1);
		if(topic[0] == '\0') {
			log__printf(nullptr, CORV_LOG_ERR, "Error: Empty topic in acl_file \"%s\".", path);
			return CORV_ERR_INVAL;
		}
	}
	if(corvelane_sub_topic_check(topic) != CORV_ERR_SUCCESS) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Invalid ACL topic \"%s\" in acl_file \"%s\".", topic, path);
		return CORV_ERR_INVAL;
	}
	int rc;
	if(pattern) {
		if(!strstr(topic, "%c") && !strstr(topic, "%u")) {
			log__printf(nullptr, CORV_LOG_WARNING, "Warning: ACL pattern '%s' does not contain '%%c' or '%%u'.", topic);
		}
		rc = add_rule(&data->acl_patterns, topic, access);
	} else {
		// Rules that come before the first "user" line apply to anonymous clients. Patterns ignore
		// the current user and apply to all clients.
		rc = add_rule(user ? &user->acl : &data->acl_anonymous, topic, access);
	}
	if(rc) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Out of memory.");
	}
	return rc;
}

/* One line, trailing white space already removed. */
int parse_line(struct acl_file_data *data, char *line, struct acl__user **user)
{
	while(*line == ' ' || *line == '\t') {
		line++;
	}
	if(line[0] == '\0' || line[0] == '#') {
		return CORV_ERR_SUCCESS;
	}
	char *rest = nullptr;
	// Only a space ends the first word. A tab after "topic" stays part of the word, and the line
	// is rejected as invalid.
	char *space = strchr(line, ' ');
	if(space) {
		*space = '\0';
		rest = space + 1;
	}
	if(!strcmp(line, "topic") || !strcmp(line, "pattern")) {
		return parse_rule(data, rest, line[0] == 'p', *user);
	}
	if(!strcmp(line, "user")) {
		char *name = rest ? corvelane_trimblanks(rest) : nullptr;
		if(!name || name[0] == '\0') {
			log__printf(nullptr, CORV_LOG_ERR, "Error: Missing username in acl_file \"%s\".", data->acl_file);
			return CORV_ERR_INVAL;
		}
		*user = find_or_add_user(data, name);
		if(!*user) {
			log__printf(nullptr, CORV_LOG_ERR, "Error: Out of memory.");
			return CORV_ERR_NOMEM;
		}
		return CORV_ERR_SUCCESS;
	}
	if(space) {
		*space = ' '; /* show the whole line */
	}
	log__printf(nullptr, CORV_LOG_ERR, "Error: Invalid line in acl_file \"%s\": %s.", data->acl_file, line);
	return CORV_ERR_INVAL;
}

/* The verdict of one list for `topic`: 0 granted, 12 denied, -1 nothing matched. */
int walk_rules(const struct acl__entry *list, const char *topic, int access)
{
	for(const struct acl__entry *rule = list; rule; rule = rule->next) {
		// Keeps wildcard rules away from "$" topics, as in MQTT matching: a rule "#" neither
		// grants nor denies "$SYS/uptime", which needs a rule that itself starts with "$".
		if(topic[0] == '$' && rule->topic[0] != '$') {
			continue;
		}
		bool match = false;
		if(corvelane_topic_matches_sub(rule->topic, topic, &match) == CORV_ERR_SUCCESS && match) {
			// A denial applies to any access. A grant that lacks the requested access does not end
			// the search, so a "read" rule leaves a write to later rules.
			if(rule->access == CORV_ACL_NONE) {
				return CORV_ERR_ACL_DENIED;
			}
			if(rule->access & access) {
				return CORV_ERR_SUCCESS;
			}
		}
	}
	return -1;
}

int register_set(struct security_settings *set, void *)
{
	struct acl_file_data *data = &set->acl_file_data;
	// Only the path is replaced here, and parsing adds to whatever lists exist. Before a second
	// load the old rules must be gone, which broker_acl_file__cleanup takes care of.
	corvelane_free(data->acl_file);
	data->acl_file = nullptr;
	if(!set->acl_file) {
		// Without a configured file no callback is registered, so this set passes no ACL
		// judgement.
		return CORV_ERR_SUCCESS;
	}
	data->acl_file = corvelane_strdup(set->acl_file);
	if(!data->acl_file) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Out of memory.");
		return CORV_ERR_NOMEM;
	}
	int rc = acl_file__parse(data);
	if(rc) {
		log__printf(nullptr, CORV_LOG_ERR, "Error opening acl file \"%s\".", data->acl_file);
		log__printf(nullptr, CORV_LOG_ERR, "Error: acl file \"%s\" not loaded; every publish and delivery is denied.",
					data->acl_file);
		/* Keep no half-read rules: with the path set and no rules every check is denied, which is
		 * what a broker that keeps running after a bad reload must do. */
		struct acl_file_data keep = {data->acl_file, nullptr, nullptr, nullptr};
		data->acl_file = nullptr;
		acl_file__cleanup(data);
		*data = keep;
	}
	// Registered even after a failed parse, so that the denying state takes effect. The parse
	// error is still handed back as the result.
	return builtin_security__register(set, CORV_EVENT_ACL_CHECK, acl_file__check, data, rc);
}

int unregister_set(struct security_settings *set, void *)
{
	corvelane_callback_unregister(set->pid, CORV_EVENT_ACL_CHECK, acl_file__check, nullptr);
	return CORV_ERR_SUCCESS;
}

} // namespace

int acl_file__parse(struct acl_file_data *data)
{
	if(!data) {
		return CORV_ERR_INVAL;
	}
	if(!data->acl_file) {
		return CORV_ERR_SUCCESS;
	}
	// Holds the current user from one line to the next; the lambda captures it by reference for
	// that reason.
	struct acl__user *user = nullptr;
	auto read_line = [data, &user](char *line) {
		size_t len = strlen(line);
		// Removes the line ending as well, so "topic read a/b \r\n" reaches parse_line as "topic
		// read a/b".
		while(len > 0 && isspace((unsigned char)line[len - 1])) {
			line[--len] = '\0';
		}
		return parse_line(data, line, &user);
	};
	return builtin_security__read_lines(data->acl_file, "Error: Unable to open acl_file \"%s\".", read_line);
}

void acl_file__cleanup(struct acl_file_data *data)
{
	if(!data) {
		return;
	}
	struct acl__user *user, *tmp;
	HASH_ITER(hh, data->acl_users, user, tmp)
	{
		// The entry leaves the hash before its username is freed, because that string is its key.
		HASH_DELETE(hh, data->acl_users, user);
		free_list(&user->acl);
		corvelane_free(user->username);
		corvelane_free(user);
	}
	free_list(&data->acl_anonymous);
	free_list(&data->acl_patterns);
}

int acl_file__reload(struct acl_file_data *data)
{
	// Cleanup leaves the path in place, which is what the following parse opens.
	acl_file__cleanup(data);
	return acl_file__parse(data);
}

int acl_file__check(int, void *event_data, void *userdata)
{
	auto *ed = (struct corvelane_event_acl_check *)event_data;
	auto *data = (struct acl_file_data *)userdata;
	if(!ed || !ed->topic) {
		return CORV_ERR_ACL_DENIED;
	}
	if(ed->access == CORV_ACL_SUBSCRIBE || ed->access == CORV_ACL_UNSUBSCRIBE) {
		return CORV_ERR_SUCCESS;
	}
	// Without a path, users or patterns there is nothing to judge by, and the decision is left to
	// others. A failed load keeps its path and so does not end here.
	if(!data || (!data->acl_file && !data->acl_users && !data->acl_patterns)) {
		return CORV_ERR_PLUGIN_IGNORE;
	}
	const struct corvelane *client = ed->client;
	const char *username = client ? client->username : nullptr;
	const char *clientid = client ? client->id : nullptr;

	const struct acl__entry *list = nullptr;
	if(username) {
		struct acl__user *user = nullptr;
		HASH_FIND(hh, data->acl_users, username, strlen(username), user);
		// A named user without an entry gets an empty list, not the anonymous rules, and can then
		// be granted access only by a pattern.
		list = user ? user->acl : nullptr;
	} else {
		list = data->acl_anonymous;
	}
	int rc = walk_rules(list, ed->topic, ed->access);
	// Either verdict is final: a denial in the user's own list cannot be lifted by a pattern.
	if(rc != -1) {
		return rc;
	}

	if(!data->acl_patterns) {
		return CORV_ERR_ACL_DENIED;
	}
	/* A wildcard inside a substituted name would widen the pattern to other clients' topics. */
	if(username && strpbrk(username, "+#")) {
		log__printf(nullptr, CORV_LOG_NOTICE, "ACL denying access to client with dangerous username \"%s\"", username);
		return CORV_ERR_ACL_DENIED;
	}
	if(!clientid) {
		return CORV_ERR_ACL_DENIED;
	}
	if(strpbrk(clientid, "+#")) {
		log__printf(nullptr, CORV_LOG_NOTICE, "ACL denying access to client with dangerous client id \"%s\"", clientid);
		return CORV_ERR_ACL_DENIED;
	}
	for(const struct acl__entry *rule = data->acl_patterns; rule; rule = rule->next) {
		// A pattern with "%u" cannot be filled in for a client without a username, so it neither
		// grants nor denies.
		if(rule->ucount > 0 && !username) {
			continue;
		}
		bool match = false;
		// With client id "d1", the pattern "dev/%c/up" matches the topic "dev/d1/up". A matching
		// error denies at once here, whereas walk_rules moves on to the next rule.
		if(corvelane_topic_matches_sub_with_pattern(rule->topic, ed->topic, clientid, username, &match) !=
		   CORV_ERR_SUCCESS) {
			return CORV_ERR_ACL_DENIED;
		}
		if(match) {
			if(rule->access == CORV_ACL_NONE) {
				return CORV_ERR_ACL_DENIED;
			}
			if(rule->access & ed->access) {
				return CORV_ERR_SUCCESS;
			}
		}
	}
	return CORV_ERR_ACL_DENIED;
}

int broker_acl_file__init(void)
{
	return builtin_security__for_each(register_set, nullptr);
}

int broker_acl_file__cleanup(void)
{
	// Unregistering comes first because the callback holds a pointer to the data freed below. It
	// also needs set->pid, so it must run before the security records are released.
	builtin_security__for_each(unregister_set, nullptr);
	// Visits the global set and each listener's set, whichever mode is in use, so rules are freed
	// even in sets that have no record.
	builtin_security__each_set([](struct security_settings *set) {
		acl_file__cleanup(&set->acl_file_data);
		corvelane_free(set->acl_file_data.acl_file);
		set->acl_file_data.acl_file = nullptr;
	});
	return CORV_ERR_SUCCESS;
}
