/* The broker's built-in security: the password file, the ACL file and the PSK file, and the
 * "builtin-security" records through which their callbacks are registered.
 *
 * The built-in records are created after the plugins have been loaded, so the built-in callbacks
 * always run after every plugin callback of the same list. Everything here runs on the main thread;
 * the check callbacks (password_file__check, acl_file__check) only read their tables, so they may
 * also be reached from the HTTP API thread. */
#ifndef CORVELANE_SECURITY_DEFAULT_H
#define CORVELANE_SECURITY_DEFAULT_H

#include <uthash.h>

#include <functional>

#include "corvelane.h"
#include "corvelane_plugin.h"
#include "plugin_host.h"

struct corvelane;

/* One user of the password file (username -> hash object) or one identity of the PSK file
 * (identity -> key as hexadecimal text). Owned by the table it is in. */
struct credential_entry {
	UT_hash_handle hh;
	char *username;			/* user name or PSK identity, owned */
	struct corvelane_pw *pw; /* password file: decoded hash */
	char *password;			/* PSK file: the key as hexadecimal text, owned */
};

/* One ACL rule, owned by its list. Deny rules sit at the head of their list (last deny line
 * first), every other rule is appended in file order, so denials are always tested first. */
struct acl__entry {
	struct acl__entry *next, *prev;
	char *topic;  /* subscription filter, owned */
	int access;	  /* 0 deny, 1 read, 2 write, 3 read and write */
	int ucount;	  /* "%u" in the topic */
	int ccount;	  /* "%c" in the topic */
};
typedef struct acl__entry acl_rule;

/* Rules of one "user" section. */
struct acl__user {
	UT_hash_handle hh;
	char *username;
	struct acl__entry *acl;
};

/* ---- Password file ----------------------------------------------------------------------------- */

/* Loads password_file_data->password_file into the user table. 0, 1 (no memory), 3 (bad line; the
 * entries before it stay), 13 (cannot open). */
int password_file__parse(struct password_file_data *data);
/* Frees every entry; the table becomes empty. */
void password_file__cleanup(struct password_file_data *data);
/* Cleanup, then parse. */
int password_file__reload(struct password_file_data *data);
/* Basic-auth callback; userdata is the password_file_data. 32 without username, 11 for an unknown
 * user or a wrong or missing password, 0 when the password matches; -5 (delayed) for a connecting
 * client when this pass's budget of checks is spent (password_file__next_pass finishes it). */
int password_file__check(int event, void *event_data, void *userdata);
/* Password checks one multiplexer pass runs for connecting clients; further ones are put off. */
#define PASSWORD_CHECKS_PER_PASS 4
/* Start of a main loop pass: renews the pass's check budget and runs the checks put off earlier,
 * in arrival order, completing each client's CONNECT with the result. */
void password_file__next_pass(void);
/* While on, checks of connected clients (the re-judging after a reload) share the per-pass budget:
 * a client over the budget passes for now and is checked by a later password_file__next_pass, which
 * disconnects it if it fails. */
void password_file__rejudging(bool on);
int broker_password_file__init(void);
int broker_password_file__cleanup(void);

/* ---- ACL file ---------------------------------------------------------------------------------- */

/* Loads acl_file_data->acl_file. 0 (also without a path), 1, 3 (bad line, or no data record; the
 * rules before it stay), 13 (cannot open). */
int acl_file__parse(struct acl_file_data *data);
void acl_file__cleanup(struct acl_file_data *data);
int acl_file__reload(struct acl_file_data *data);
/* Acl-check callback; userdata is the acl_file_data. 0 allowed, 12 denied, 32 no ACL data. */
int acl_file__check(int event, void *event_data, void *userdata);
int broker_acl_file__init(void);
int broker_acl_file__cleanup(void);

/* ---- PSK file ---------------------------------------------------------------------------------- */

/* Loads `path` into `table` (identity -> key). 0, 1, 3 (an empty or non-hexadecimal key), 13. */
int psk__file_parse(struct credential_entry **table, const char *path);
void psk__cleanup(struct credential_entry **table);
int psk_file__init(void);
int psk_file__cleanup(void);

/* ---- Built-in security as a whole -------------------------------------------------------------- */

/* Re-judges every connected client after a configuration reload (the files have been re-read by
 * then): clients that are no longer admitted are disconnected. 0 (8 is reserved for TLS context
 * failures; the main loop reloads listener certificates itself before calling this). */
int corvelane_security_apply_default(void);

/* Calls fn for every set that has a built-in record (each listener's set in listener_scoped_security
 * mode, else the global set); every set is visited, the first non-zero result is returned. */
int builtin_security__for_each(int (*fn)(struct security_settings *set, void *userdata), void *userdata);

/* Calls fn for the global set and for every listener that has a set of its own, whether or not the
 * set has a built-in record (for cleanup). */
void builtin_security__each_set(void (*fn)(struct security_settings *set));

/* Reads the file at `path` one line at a time into line_fn until it returns non-zero. `open_error` is
 * the log line (its one "%s" the path) for a file that cannot be opened. The line buffer is cleansed
 * before it is freed, as password and key lines are secrets. 0, the first non-zero result of line_fn,
 * 1 (no memory), 13 (cannot open). */
int builtin_security__read_lines(const char *path, const char *open_error,
								 const std::function<int(char *line)> &line_fn);

/* The end of loading one set's file: makes sure the set's record carries the set as its security
 * options, then registers `callback` for `event` with `data`. The callback is registered even when
 * the file was bad (parse_rc non-zero): on a reload the broker keeps running, and the callback must
 * then refuse what it could not read rather than leave clients unchecked. Returns parse_rc, or when
 * that is 0 a registration failure (an existing registration counts as success); 1 when the record's
 * options could not be set. */
int builtin_security__register(struct security_settings *set, int event, corvelane_event_callback callback,
							   void *data, int parse_rc);

#endif
