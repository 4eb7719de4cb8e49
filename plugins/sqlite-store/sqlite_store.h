/* SQLite persistence plugin: the state record shared by its callbacks, RAII holders for SQLite
 * handles and the functions its modules offer each other. */
#ifndef SQLITE_STORE_H
#define SQLITE_STORE_H

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "corvelane_broker.h"
#include "corvelane_plugin.h"

/* Entry points are the only symbols the plugin exports. */
#define SQLITE_STORE_EXPORT __attribute__((visibility("default")))

struct sqlite_db_closer {
	void operator()(sqlite3 *handle) const { sqlite3_close_v2(handle); }
};
struct sqlite_stmt_finalizer {
	void operator()(sqlite3_stmt *stmt) const { sqlite3_finalize(stmt); }
};
using sqlite_db_ptr = std::unique_ptr<sqlite3, sqlite_db_closer>;
using sqlite_stmt_ptr = std::unique_ptr<sqlite3_stmt, sqlite_stmt_finalizer>;

struct file_closer {
	void operator()(FILE *file) const { fclose(file); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

/* One parameter value of a pending write. */
struct pending_value {
	enum class kind : uint8_t { null, integer, text, blob };
	kind type = kind::null;
	int64_t integer = 0;
	std::string bytes; /* text or blob */
};

/* One statement execution that waits for the next flush. */
struct pending_write {
	sqlite3_stmt *stmt = nullptr; /* one of the state's prepared statements */
	std::vector<pending_value> values;
};

/* The plugin's single state record, user data of every callback. Members go in reverse order: every
 * statement is finalised before the database handle is closed, and that before the lock file. */
struct persist_sqlite_state {
	/* The database file as opened by the plugin itself: its lock tells other brokers the file is in
	 * use. Closed only after the database handle, so SQLite's own locks on the file stay intact. */
	file_ptr lock_file;
	sqlite_db_ptr db;

	sqlite_stmt_ptr base_msg_add;
	sqlite_stmt_ptr base_msg_remove;
	sqlite_stmt_ptr base_msg_clear;
	sqlite_stmt_ptr client_msg_add;
	sqlite_stmt_ptr client_msg_remove;
	sqlite_stmt_ptr client_msg_update;
	sqlite_stmt_ptr client_msg_clear;
	sqlite_stmt_ptr retain_msg_set;
	sqlite_stmt_ptr retain_msg_remove;
	sqlite_stmt_ptr subscription_add;
	sqlite_stmt_ptr subscription_remove;
	sqlite_stmt_ptr subscription_clear;
	sqlite_stmt_ptr will_add;
	sqlite_stmt_ptr will_remove;
	sqlite_stmt_ptr client_add;
	sqlite_stmt_ptr client_update;
	sqlite_stmt_ptr client_remove;

	/* Statement executions since the last commit. */
	uint32_t event_chg = 0;
	/* Writes of the events since the last successful flush, in event order. */
	std::vector<pending_write> pending;
	/* The last flush failed; when that was last reported. */
	bool write_failing = false;
	time_t failure_logged = 0;
	/* Seconds between commits of the open transaction. */
	uint32_t flush_period = 5;

	std::string db_file;
	int synchronous = 1; /* PRAGMA synchronous level: 0 off, 1 normal, 2 full, 3 extra */
	corvelane_plugin_id_t *identifier = nullptr;
};

/* ---- database (sqlite_db.cpp) ---- */

/* Opens or creates the database file of the state, checks that it is one of ours and intact, creates
 * the tables, prepares every statement and begins the first transaction. Logs the reason and returns
 * non-zero when the file cannot be used. */
int persist_sqlite__db_open(persist_sqlite_state &state);
/* Writes the pending changes in one transaction; on failure (logged) they stay pending for the next
 * flush. `final` waits longer for a busy database, and reports changes that could not be written as
 * lost. 0 when nothing is left pending. */
int persist_sqlite__flush(persist_sqlite_state &state, bool final);
/* Writes what is pending and closes the database. */
void persist_sqlite__db_close(persist_sqlite_state &state);

/* ---- recording events (sqlite_events.cpp) ---- */

int persist_sqlite__base_msg_add_cb(int event, void *event_data, void *userdata);
int persist_sqlite__base_msg_remove_cb(int event, void *event_data, void *userdata);
int persist_sqlite__client_msg_add_cb(int event, void *event_data, void *userdata);
int persist_sqlite__client_msg_remove_cb(int event, void *event_data, void *userdata);
int persist_sqlite__client_msg_update_cb(int event, void *event_data, void *userdata);
int persist_sqlite__retain_msg_set_cb(int event, void *event_data, void *userdata);
int persist_sqlite__retain_msg_remove_cb(int event, void *event_data, void *userdata);
int persist_sqlite__subscription_add_cb(int event, void *event_data, void *userdata);
int persist_sqlite__subscription_remove_cb(int event, void *event_data, void *userdata);
int persist_sqlite__will_add_cb(int event, void *event_data, void *userdata);
int persist_sqlite__will_remove_cb(int event, void *event_data, void *userdata);
int persist_sqlite__client_add_cb(int event, void *event_data, void *userdata);
int persist_sqlite__client_update_cb(int event, void *event_data, void *userdata);
int persist_sqlite__client_remove_cb(int event, void *event_data, void *userdata);
int persist_sqlite__tick_cb(int event, void *event_data, void *userdata);

/* Delete the base messages only this client's queue refers to / every queued message of the client.
 * 0, or 13 when the statement fails. */
int persist_sqlite__base_msg_clear(persist_sqlite_state *state, const char *clientid);
int persist_sqlite__client_msg_clear(persist_sqlite_state *state, const char *clientid);
/* Deletes the client's queued message row of this stored message, direction and client-message id.
 * 0 or 13. */
int persist_sqlite__client_msg_remove(persist_sqlite_state *state, const char *clientid, uint64_t store_id,
									  uint8_t direction, uint64_t cmsg_id);

/* Deletes the will row of the client. 0 or 13. */
int persist_sqlite__will_remove(persist_sqlite_state *state, const char *clientid);

/* ---- restore (sqlite_restore.cpp) ---- */

int persist_sqlite__restore_cb(int event, void *event_data, void *userdata);
/* Rebuilds a property list from the JSON text of a properties column; NULL for no list. */
corvelane_property *json_to_properties(const char *json);

#endif
