/* Opening the database: refusing files that are not ours, are damaged or are in use by another
 * broker, creating the tables and preparing the statements; writing the pending changes. */
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sqlite_store.h"

namespace {

/* Longest time a flush waits for another process's lock on the database while the broker runs. */
constexpr int RUN_WAIT_MS = 20;
/* While the broker stops, and while it starts. */
constexpr int FINAL_WAIT_MS = 2000;
constexpr int START_WAIT_MS = 1000;
/* A failure that goes on is reported again after this many seconds. */
constexpr time_t FAILURE_REPORT_INTERVAL = 60;

/* Marks the file as this plugin's (the characters "CVLS") and numbers the table layout, so that a
 * foreign database or one of a newer layout is refused instead of being written into. */
constexpr int SCHEMA_APPLICATION_ID = 0x43564C53;
constexpr int SCHEMA_VERSION = 1;

constexpr const char *SCHEMA_SQL =
	"CREATE TABLE IF NOT EXISTS base_msgs("
	"store_id INTEGER PRIMARY KEY, expiry_time INTEGER, topic TEXT NOT NULL, payload BLOB, source_id TEXT, "
	"source_username TEXT, payloadlen INTEGER, source_mid INTEGER, source_port INTEGER, qos INTEGER, "
	"retain INTEGER, properties TEXT);"
	"CREATE TABLE IF NOT EXISTS retains(topic TEXT PRIMARY KEY, store_id INTEGER);"
	"CREATE TABLE IF NOT EXISTS clients("
	"client_id TEXT PRIMARY KEY, username TEXT, will_delay_time INTEGER, session_expiry_time INTEGER, "
	"listener_port INTEGER, max_packet_size INTEGER, max_qos INTEGER, retain_available INTEGER, "
	"session_expiry_interval INTEGER, will_delay_interval INTEGER);"
	"CREATE TABLE IF NOT EXISTS subscriptions("
	"client_id TEXT NOT NULL, topic TEXT NOT NULL, subscription_options INTEGER, subscription_identifier INTEGER, "
	"PRIMARY KEY(client_id, topic));"
	/* Plain rowid table: rows are read back in insertion order. */
	"CREATE TABLE IF NOT EXISTS client_msgs("
	"client_id TEXT NOT NULL, cmsg_id INTEGER, store_id INTEGER, dup INTEGER, direction INTEGER, mid INTEGER, "
	"qos INTEGER, retain INTEGER, state INTEGER, subscription_identifier INTEGER);"
	"CREATE INDEX IF NOT EXISTS client_msgs_client_store ON client_msgs(client_id, store_id);"
	"CREATE INDEX IF NOT EXISTS client_msgs_store ON client_msgs(store_id);"
	"CREATE TABLE IF NOT EXISTS wills("
	"client_id TEXT PRIMARY KEY, payload BLOB, topic TEXT NOT NULL, payloadlen INTEGER, qos INTEGER, "
	"retain INTEGER, properties TEXT);";

struct statement_text {
	sqlite_stmt_ptr persist_sqlite_state::*member;
	const char *sql;
};

/* Every statement takes its values as bound parameters; parameter orders are those of the callbacks. */
const statement_text STATEMENTS[] = {
	{&persist_sqlite_state::base_msg_add,
	 "INSERT OR REPLACE INTO base_msgs (store_id, expiry_time, topic, payload, source_id, source_username, "
	 "payloadlen, source_mid, source_port, qos, retain, properties) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)"},
	{&persist_sqlite_state::base_msg_remove, "DELETE FROM base_msgs WHERE store_id = ?"},
	/* Only messages that nothing else still refers to: other clients' queues and retained topics keep theirs. */
	{&persist_sqlite_state::base_msg_clear,
	 "DELETE FROM base_msgs WHERE store_id IN (SELECT store_id FROM client_msgs WHERE client_id = ?1) "
	 "AND store_id NOT IN (SELECT store_id FROM client_msgs WHERE client_id <> ?1) "
	 "AND store_id NOT IN (SELECT store_id FROM retains)"},
	{&persist_sqlite_state::client_msg_add,
	 "INSERT INTO client_msgs (client_id, cmsg_id, store_id, dup, direction, mid, qos, retain, state, "
	 "subscription_identifier) VALUES (?,?,?,?,?,?,?,?,?,?)"},
	/* One stored message can be queued for a client more than once (overlapping subscriptions): the
	 * client-message id says which copy is meant. */
	{&persist_sqlite_state::client_msg_remove,
	 "DELETE FROM client_msgs WHERE client_id = ? AND store_id = ? AND direction = ? AND cmsg_id = ?"},
	{&persist_sqlite_state::client_msg_update,
	 "UPDATE client_msgs SET state = ?, dup = ? WHERE client_id = ? AND store_id = ? AND cmsg_id = ?"},
	{&persist_sqlite_state::client_msg_clear, "DELETE FROM client_msgs WHERE client_id = ?"},
	{&persist_sqlite_state::retain_msg_set,
	 "INSERT INTO retains (topic, store_id) VALUES (?,?) ON CONFLICT(topic) DO UPDATE SET store_id = excluded.store_id"},
	{&persist_sqlite_state::retain_msg_remove, "DELETE FROM retains WHERE topic = ?"},
	{&persist_sqlite_state::subscription_add,
	 "INSERT INTO subscriptions (client_id, topic, subscription_options, subscription_identifier) VALUES (?,?,?,?) "
	 "ON CONFLICT(client_id, topic) DO UPDATE SET subscription_options = excluded.subscription_options, "
	 "subscription_identifier = excluded.subscription_identifier"},
	{&persist_sqlite_state::subscription_remove, "DELETE FROM subscriptions WHERE client_id = ? AND topic = ?"},
	{&persist_sqlite_state::subscription_clear, "DELETE FROM subscriptions WHERE client_id = ?"},
	{&persist_sqlite_state::will_add,
	 "INSERT OR REPLACE INTO wills (client_id, payload, topic, payloadlen, qos, retain, properties) "
	 "VALUES (?,?,?,?,?,?,?)"},
	{&persist_sqlite_state::will_remove, "DELETE FROM wills WHERE client_id = ?"},
	{&persist_sqlite_state::client_add,
	 "INSERT INTO clients (client_id, username, will_delay_time, session_expiry_time, listener_port, "
	 "max_packet_size, max_qos, retain_available, session_expiry_interval, will_delay_interval) "
	 "VALUES (?,?,?,?,?,?,?,?,?,?) ON CONFLICT(client_id) DO UPDATE SET username = excluded.username, "
	 "will_delay_time = excluded.will_delay_time, session_expiry_time = excluded.session_expiry_time, "
	 "listener_port = excluded.listener_port, max_packet_size = excluded.max_packet_size, "
	 "max_qos = excluded.max_qos, retain_available = excluded.retain_available, "
	 "session_expiry_interval = excluded.session_expiry_interval, will_delay_interval = excluded.will_delay_interval"},
	/* An update never creates a row: only sessions that were added are kept. */
	{&persist_sqlite_state::client_update,
	 "UPDATE clients SET username = ?2, will_delay_time = ?3, session_expiry_time = ?4, listener_port = ?5, "
	 "max_packet_size = ?6, max_qos = ?7, retain_available = ?8, session_expiry_interval = ?9, "
	 "will_delay_interval = ?10 WHERE client_id = ?1"},
	{&persist_sqlite_state::client_remove, "DELETE FROM clients WHERE client_id = ?"},
};

const char *errmsg(const persist_sqlite_state &state)
{
	return state.db ? sqlite3_errmsg(state.db.get()) : "out of memory";
}

/* Runs one statement that yields at most one integer; false (logged) when it fails. */
bool query_int(persist_sqlite_state &state, const char *sql, long long *value)
{
	sqlite3_stmt *raw = nullptr;
	if(sqlite3_prepare_v2(state.db.get(), sql, -1, &raw, nullptr) != SQLITE_OK) {
		return false;
	}
	sqlite_stmt_ptr stmt(raw);
	int rc = sqlite3_step(stmt.get());
	if(rc == SQLITE_ROW) {
		*value = sqlite3_column_int64(stmt.get(), 0);
		return true;
	}
	if(rc == SQLITE_DONE) {
		*value = 0;
		return true;
	}
	return false;
}

bool exec(persist_sqlite_state &state, const char *sql)
{
	return sqlite3_exec(state.db.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

/* Refuses a file that SQLite cannot read, one that belongs to something else, one of a newer table
 * layout, and one that fails SQLite's structural check. */
int check_existing(persist_sqlite_state &state)
{
	const char *file = state.db_file.c_str();
	long long objects = 0, app_id = 0, version = 0;
	if(!query_int(state, "SELECT count(*) FROM sqlite_master", &objects) ||
	   !query_int(state, "PRAGMA application_id", &app_id) || !query_int(state, "PRAGMA user_version", &version)) {
		corvelane_log_printf(CORV_LOG_ERR, "sqlite: Unable to use database file %s: %s", file, errmsg(state));
		return CORV_ERR_UNKNOWN;
	}
	if(objects == 0 && app_id == 0) {
		return CORV_ERR_SUCCESS; /* new or empty file: ours to initialise */
	}
	if(app_id != SCHEMA_APPLICATION_ID) {
		corvelane_log_printf(CORV_LOG_ERR,
							 "sqlite: Unable to use database file %s: it is not a Corvelane persistence database.", file);
		return CORV_ERR_INVAL;
	}
	if(version > SCHEMA_VERSION) {
		corvelane_log_printf(CORV_LOG_ERR,
							 "sqlite: Unable to use database file %s: table layout version %lld is newer than %d.",
							 file, version, SCHEMA_VERSION);
		return CORV_ERR_INVAL;
	}

	sqlite3_stmt *raw = nullptr;
	if(sqlite3_prepare_v2(state.db.get(), "PRAGMA quick_check", -1, &raw, nullptr) != SQLITE_OK) {
		corvelane_log_printf(CORV_LOG_ERR, "sqlite: Unable to check database file %s: %s", file, errmsg(state));
		return CORV_ERR_UNKNOWN;
	}
	sqlite_stmt_ptr check(raw);
	int rc = sqlite3_step(check.get());
	if(rc != SQLITE_ROW) {
		corvelane_log_printf(CORV_LOG_ERR, "sqlite: Database file %s is damaged: %s", file, errmsg(state));
		return CORV_ERR_UNKNOWN;
	}
	const char *verdict = reinterpret_cast<const char *>(sqlite3_column_text(check.get(), 0));
	if(!verdict || strcmp(verdict, "ok") != 0) {
		corvelane_log_printf(CORV_LOG_ERR, "sqlite: Database file %s is damaged: %s", file,
							 verdict ? verdict : "no result from the integrity check");
		return CORV_ERR_UNKNOWN;
	}
	return CORV_ERR_SUCCESS;
}

int create_schema(persist_sqlite_state &state)
{
	static const char *const sync_names[] = {"OFF", "NORMAL", "FULL", "EXTRA"};
	std::string pragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=";
	pragmas += sync_names[state.synchronous];
	pragmas += ";";
	/* Both pragmas are tuning: a file system without WAL support keeps the rollback journal. */
	exec(state, pragmas.c_str());

	std::string schema = "BEGIN;";
	schema += SCHEMA_SQL;
	schema += "PRAGMA application_id=" + std::to_string(SCHEMA_APPLICATION_ID) + ";";
	schema += "PRAGMA user_version=" + std::to_string(SCHEMA_VERSION) + ";";
	schema += "COMMIT;";
	char *err = nullptr;
	if(sqlite3_exec(state.db.get(), schema.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
		corvelane_log_printf(CORV_LOG_ERR, "sqlite: Unable to create tables in %s: %s", state.db_file.c_str(),
							 err ? err : errmsg(state));
		sqlite3_free(err);
		exec(state, "ROLLBACK;");
		return CORV_ERR_UNKNOWN;
	}
	return CORV_ERR_SUCCESS;
}

int prepare_statements(persist_sqlite_state &state)
{
	for(const auto &entry : STATEMENTS) {
		sqlite3_stmt *raw = nullptr;
		if(sqlite3_prepare_v3(state.db.get(), entry.sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
			corvelane_log_printf(CORV_LOG_ERR, "sqlite: Unable to use database file %s: %s", state.db_file.c_str(),
								 errmsg(state));
			return CORV_ERR_UNKNOWN;
		}
		(state.*entry.member).reset(raw);
	}
	return CORV_ERR_SUCCESS;
}

bool symlinks_allowed()
{
	return getenv("CORVELANE_UNSAFE_ALLOW_SYMLINKS") != nullptr;
}

/* The file may hold payloads, usernames and wills: owner-only, whatever it was created with. */
bool restrict_mode(int fd, const char *path)
{
	struct stat st;
	if(fstat(fd, &st) != 0) {
		corvelane_log_printf(CORV_LOG_ERR, "sqlite: Unable to use database file %s: %s", path, strerror(errno));
		return false;
	}
	if(!S_ISREG(st.st_mode)) {
		corvelane_log_printf(CORV_LOG_ERR, "sqlite: Unable to use database file %s: it is not a regular file.", path);
		return false;
	}
	if((st.st_mode & 077) != 0) {
		if(fchmod(fd, st.st_mode & 0700) != 0) {
			corvelane_log_printf(CORV_LOG_ERR, "sqlite: Unable to remove group and other access from %s: %s", path,
								 strerror(errno));
			return false;
		}
		corvelane_log_printf(CORV_LOG_NOTICE, "sqlite: Removed group and other access from %s.", path);
	}
	return true;
}

/* SQLite keeps the -wal and -shm files of an earlier run and creates new ones with the mode of the
 * database file; ones left from before get the same treatment as the database file. */
bool restrict_companion(const std::string &path)
{
	int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (symlinks_allowed() ? 0 : O_NOFOLLOW);
	int fd = open(path.c_str(), flags);
	if(fd < 0) {
		if(errno == ENOENT) {
			return true;
		}
		corvelane_log_printf(CORV_LOG_ERR, "sqlite: Unable to use database file %s: %s", path.c_str(),
							 errno == ELOOP ? "it is a symbolic link" : strerror(errno));
		return false;
	}
	bool ok = restrict_mode(fd, path.c_str());
	close(fd);
	return ok;
}

/* Opens (or creates, owner-only) the database file the way the broker opens its other sensitive
 * files, without following a symbolic link, and locks it against a second broker. */
int open_lock_file(persist_sqlite_state &state)
{
	const char *file = state.db_file.c_str();
	errno = 0;
	FILE *fp = corvelane_fopen(file, "r+b", true);
	if(!fp && errno == ENOENT) {
		fp = corvelane_fopen(file, "wb", true);
	}
	if(!fp) {
		int err = errno;
		corvelane_log_printf(CORV_LOG_ERR, "sqlite: Unable to open database file %s: %s", file,
							 err == ELOOP ? "it is a symbolic link" : (err ? strerror(err) : "not a regular file"));
		return CORV_ERR_UNKNOWN;
	}
	state.lock_file.reset(fp);
	int fd = fileno(fp);
	if(flock(fd, LOCK_EX | LOCK_NB) != 0) {
		if(errno == EWOULDBLOCK) {
			corvelane_log_printf(CORV_LOG_ERR, "sqlite: Database file %s is in use by another broker.", file);
		} else {
			corvelane_log_printf(CORV_LOG_ERR, "sqlite: Unable to lock database file %s: %s", file, strerror(errno));
		}
		return CORV_ERR_UNKNOWN;
	}
	if(!restrict_mode(fd, file) || !restrict_companion(state.db_file + "-wal")
	   || !restrict_companion(state.db_file + "-shm")) {
		return CORV_ERR_UNKNOWN;
	}
	return CORV_ERR_SUCCESS;
}

/* SQLite must have opened the very file that is locked, not one put in its place since. */
bool same_file(persist_sqlite_state &state)
{
	struct stat locked, opened;
	return fstat(fileno(state.lock_file.get()), &locked) == 0 && stat(state.db_file.c_str(), &opened) == 0
		   && locked.st_dev == opened.st_dev && locked.st_ino == opened.st_ino;
}

bool permanent_failure(int rc)
{
	switch(rc & 0xFF) {
		case SQLITE_CONSTRAINT:
		case SQLITE_MISMATCH:
		case SQLITE_TOOBIG:
		case SQLITE_RANGE:
			return true;
		default:
			return false;
	}
}

/* Binds the values of one pending write and runs it once: the SQLite result. */
int execute(const pending_write &write)
{
	sqlite3_stmt *stmt = write.stmt;
	int rc = SQLITE_OK;
	int index = 0;
	for(const pending_value &v : write.values) {
		index++;
		switch(v.type) {
			case pending_value::kind::null: rc = sqlite3_bind_null(stmt, index); break;
			case pending_value::kind::integer: rc = sqlite3_bind_int64(stmt, index, v.integer); break;
			case pending_value::kind::text:
				rc = sqlite3_bind_text64(stmt, index, v.bytes.data(), v.bytes.size(), SQLITE_STATIC, SQLITE_UTF8);
				break;
			case pending_value::kind::blob:
				rc = sqlite3_bind_blob64(stmt, index, v.bytes.data(), v.bytes.size(), SQLITE_STATIC);
				break;
		}
		if(rc != SQLITE_OK) {
			break;
		}
	}
	if(rc == SQLITE_OK) {
		rc = sqlite3_step(stmt);
		rc = rc == SQLITE_DONE ? SQLITE_OK : sqlite3_extended_errcode(sqlite3_db_handle(stmt));
	}
	sqlite3_reset(stmt);
	sqlite3_clear_bindings(stmt);
	return rc;
}

void report_failure(persist_sqlite_state &state, const char *reason, bool final)
{
	if(final) {
		corvelane_log_printf(CORV_LOG_ERR, "sqlite: Unable to write %zu changes to %s before stopping: %s; they are lost.",
							 state.pending.size(), state.db_file.c_str(), reason);
		return;
	}
	time_t now = time(nullptr);
	if(state.write_failing && now - state.failure_logged < FAILURE_REPORT_INTERVAL) {
		return;
	}
	corvelane_log_printf(CORV_LOG_WARNING,
						 "sqlite: Unable to write %zu changes to %s: %s; keeping them for the next flush.",
						 state.pending.size(), state.db_file.c_str(), reason);
	state.write_failing = true;
	state.failure_logged = now;
}

} // namespace

int persist_sqlite__flush(persist_sqlite_state &state, bool final)
{
	if(state.pending.empty() || !state.db) {
		return CORV_ERR_SUCCESS;
	}
	sqlite3 *handle = state.db.get();
	sqlite3_busy_timeout(handle, final ? FINAL_WAIT_MS : RUN_WAIT_MS);
	/* IMMEDIATE takes the write lock at once, so that a busy database shows here and not halfway. */
	if(sqlite3_exec(handle, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK) {
		report_failure(state, sqlite3_errmsg(handle), final);
		return CORV_ERR_UNKNOWN;
	}
	for(pending_write &write : state.pending) {
		int rc = execute(write);
		if(rc == SQLITE_OK) {
			continue;
		}
		if(permanent_failure(rc)) {
			/* Trying again would fail again and hold up every later change. */
			corvelane_log_printf(CORV_LOG_WARNING, "sqlite: Dropping a change that %s refuses: %s",
								 state.db_file.c_str(), sqlite3_errstr(rc));
			continue;
		}
		std::string reason = sqlite3_errmsg(handle);
		sqlite3_exec(handle, "ROLLBACK;", nullptr, nullptr, nullptr);
		report_failure(state, reason.c_str(), final);
		return CORV_ERR_UNKNOWN;
	}
	if(sqlite3_exec(handle, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
		std::string reason = sqlite3_errmsg(handle);
		if(!sqlite3_get_autocommit(handle)) {
			sqlite3_exec(handle, "ROLLBACK;", nullptr, nullptr, nullptr);
		}
		report_failure(state, reason.c_str(), final);
		return CORV_ERR_UNKNOWN;
	}
	if(state.write_failing) {
		corvelane_log_printf(CORV_LOG_NOTICE, "sqlite: Wrote %zu held-back changes to %s.", state.pending.size(),
							 state.db_file.c_str());
		state.write_failing = false;
	}
	state.pending.clear();
	state.event_chg = 0;
	return CORV_ERR_SUCCESS;
}

int persist_sqlite__db_open(persist_sqlite_state &state)
{
	int rc = open_lock_file(state);
	if(rc) {
		state.lock_file.reset();
		return rc;
	}
	sqlite3 *raw = nullptr;
	int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | (symlinks_allowed() ? 0 : SQLITE_OPEN_NOFOLLOW);
	rc = sqlite3_open_v2(state.db_file.c_str(), &raw, flags, nullptr);
	state.db.reset(raw); /* a handle comes back even on most failures and must be closed */
	if(rc != SQLITE_OK || !same_file(state)) {
		corvelane_log_printf(CORV_LOG_ERR, "sqlite: Unable to open database file %s: %s", state.db_file.c_str(),
							 rc != SQLITE_OK ? (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc))
											 : "it was replaced while opening");
		persist_sqlite__db_close(state);
		return CORV_ERR_UNKNOWN;
	}
	sqlite3_extended_result_codes(state.db.get(), 1);
	/* Another process briefly reading the file must not make start-up fail at once. */
	sqlite3_busy_timeout(state.db.get(), START_WAIT_MS);

	if((rc = check_existing(state)) || (rc = create_schema(state)) || (rc = prepare_statements(state))) {
		persist_sqlite__db_close(state);
		return rc;
	}
	state.event_chg = 0;
	return CORV_ERR_SUCCESS;
}

void persist_sqlite__db_close(persist_sqlite_state &state)
{
	if(state.db) {
		persist_sqlite__flush(state, true);
		state.pending.clear();
		for(const auto &entry : STATEMENTS) {
			(state.*entry.member).reset();
		}
		state.db.reset();
	}
	state.lock_file.reset();
}
