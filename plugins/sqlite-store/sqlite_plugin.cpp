/* Entry points of the SQLite persistence plugin: version negotiation, options, registration of the
 * persistence callbacks, and cleanup.
 *
 * Options (plugin_opt_<key> in the broker configuration):
 *   db_file       path of the database; default "corvelane.sqlite3" in the persistence location
 *                 (persistence_location), else in the broker's working directory
 *   flush_period  seconds between commits of the gathered changes, 0 to 86400; default 5
 *   sync          "off", "normal", "full" or "extra": how hard SQLite syncs a commit; default "normal" */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "sqlite_store.h"

namespace {

// A bare file name: parse_options puts the persistence location in front of it, and without one
// the broker's working directory applies.
constexpr const char *DEFAULT_DB_NAME = "corvelane.sqlite3";
constexpr unsigned long MAX_FLUSH_PERIOD = 86400;

// Pairs an event with its handler. corvelane_plugin_init adds the state pointer when it registers
// the pair, so the table itself can stay constant.
struct registration {
	int event;
	corvelane_event_callback cb;
};

// Drives both the registration in corvelane_plugin_init and its rollback, so a handler added here
// is covered by both.
const registration REGISTRATIONS[] = {
	{CORV_EVENT_PERSIST_RESTORE, persist_sqlite__restore_cb},
	{CORV_EVENT_PERSIST_BASE_MSG_ADD, persist_sqlite__base_msg_add_cb},
	{CORV_EVENT_PERSIST_BASE_MSG_DELETE, persist_sqlite__base_msg_remove_cb},
	{CORV_EVENT_PERSIST_RETAIN_MSG_SET, persist_sqlite__retain_msg_set_cb},
	{CORV_EVENT_PERSIST_RETAIN_MSG_DELETE, persist_sqlite__retain_msg_remove_cb},
	{CORV_EVENT_PERSIST_CLIENT_ADD, persist_sqlite__client_add_cb},
	{CORV_EVENT_PERSIST_CLIENT_DELETE, persist_sqlite__client_remove_cb},
	{CORV_EVENT_PERSIST_CLIENT_UPDATE, persist_sqlite__client_update_cb},
	{CORV_EVENT_PERSIST_SUBSCRIPTION_ADD, persist_sqlite__subscription_add_cb},
	{CORV_EVENT_PERSIST_SUBSCRIPTION_DELETE, persist_sqlite__subscription_remove_cb},
	{CORV_EVENT_PERSIST_CLIENT_MSG_ADD, persist_sqlite__client_msg_add_cb},
	{CORV_EVENT_PERSIST_CLIENT_MSG_DELETE, persist_sqlite__client_msg_remove_cb},
	{CORV_EVENT_PERSIST_CLIENT_MSG_UPDATE, persist_sqlite__client_msg_update_cb},
	{CORV_EVENT_PERSIST_WILL_ADD, persist_sqlite__will_add_cb},
	{CORV_EVENT_PERSIST_WILL_DELETE, persist_sqlite__will_remove_cb},
	{CORV_EVENT_TICK, persist_sqlite__tick_cb},
};

// Applies the options to the state in the order given, so a repeated key overrides its earlier
// value. An invalid value ends the parse with part of the options already applied; the caller then
// discards the state. An unknown key only causes a warning.
int parse_options(persist_sqlite_state &state, const struct plugin_option *options, int option_count)
{
	for(int i = 0; i < option_count; i++) {
		const char *key = options[i].key;
		// A missing value is treated as an empty one: db_file, flush_period and sync then reject
		// it with their own message.
		const char *value = options[i].value ? options[i].value : "";
		if(!key) {
			continue;
		}
		if(!strcasecmp(key, "db_file")) {
			if(value[0] == '\0') {
				corvelane_log_printf(CORV_LOG_ERR, "sqlite: Empty db_file option.");
				return CORV_ERR_INVAL;
			}
			state.db_file = value;
		} else if(!strcasecmp(key, "flush_period")) {
			char *end = nullptr;
			// strtoul reports overflow only through errno and leaves it alone on success, so an
			// old value must be cleared first.
			errno = 0;
			unsigned long period = strtoul(value, &end, 10);
			// The first character must be a digit because strtoul also accepts leading blanks and
			// a sign, and would turn "-1" into a huge number. This test catches the empty string
			// too. "5s" fails at *end, and 86401 fails the range test.
			if(value[0] < '0' || value[0] > '9' || *end != '\0' || errno || period > MAX_FLUSH_PERIOD) {
				corvelane_log_printf(CORV_LOG_ERR,
									 "sqlite: Invalid flush_period \"%s\": give whole seconds from 0 to %lu.", value,
									 MAX_FLUSH_PERIOD);
				return CORV_ERR_INVAL;
			}
			state.flush_period = static_cast<uint32_t>(period);
		} else if(!strcasecmp(key, "sync")) {
			static const char *const levels[] = {"off", "normal", "full", "extra"};
			int found = -1;
			for(int level = 0; level < 4; level++) {
				if(!strcasecmp(value, levels[level])) {
					found = level;
				}
			}
			if(found < 0) {
				corvelane_log_printf(CORV_LOG_ERR,
									 "sqlite: Invalid sync \"%s\": give off, normal, full or extra.", value);
				return CORV_ERR_INVAL;
			}
			state.synchronous = found;
		} else {
			corvelane_log_printf(CORV_LOG_WARNING, "sqlite: Ignoring unknown option \"%s\".", key);
		}
	}
	// Only reached with an empty name if no db_file option was given. A location of "/data"
	// becomes "/data/corvelane.sqlite3", and one that already ends in a slash gets no second one.
	if(state.db_file.empty()) {
		const char *location = corvelane_persistence_location();
		if(location && location[0]) {
			state.db_file = location;
			if(state.db_file.back() != '/') {
				state.db_file += '/';
			}
		}
		state.db_file += DEFAULT_DB_NAME;
	}
	return CORV_ERR_SUCCESS;
}

} // namespace

extern "C" {

SQLITE_STORE_EXPORT int corvelane_plugin_version(int supported_version_count, const int *supported_versions)
{
	// The broker offers a list of interface versions; the plugin accepts just the one it was built
	// with, and answers -1 if that is not among them.
	for(int i = 0; i < supported_version_count; i++) {
		if(supported_versions[i] == CORV_PLUGIN_VERSION) {
			return CORV_PLUGIN_VERSION;
		}
	}
	return -1;
}

SQLITE_STORE_EXPORT int corvelane_plugin_init(corvelane_plugin_id_t *identifier, void **userdata,
											  struct plugin_option *options, int option_count)
{
	// The pointer owns the state until the release at the end, so each early return frees it. The
	// nothrow form turns a failed allocation into a return code, as no exception may leave this C
	// entry point.
	std::unique_ptr<persist_sqlite_state> state(new(std::nothrow) persist_sqlite_state);
	if(!state) {
		return CORV_ERR_NOMEM;
	}
	state->identifier = identifier;
	corvelane_plugin_set_info(identifier, "sqlite-persistence", CORV_VERSION);

	int rc = parse_options(*state, options, option_count);
	if(rc) {
		return rc;
	}
	// The database is opened before the first registration, so no handler can run on a state
	// without prepared statements.
	if((rc = persist_sqlite__db_open(*state)) != CORV_ERR_SUCCESS) {
		return rc;
	}
	for(const auto &reg : REGISTRATIONS) {
		// Each handler gets the raw state pointer as user data. It stays valid after the release
		// below, which gives up ownership without moving the object.
		rc = corvelane_callback_register(identifier, reg.event, reg.cb, nullptr, state.get());
		if(rc) {
			/* Most likely the broker's own persistence file is configured as well. */
			corvelane_log_printf(CORV_LOG_ERR,
								 "sqlite: Unable to register for persistence events (%s); the persistence "
								 "file and this plugin cannot be used together.",
								 corvelane_strerror(rc));
			// Goes through the whole table, including entries that were not reached, and ignores
			// the results. The handlers hold the raw state pointer, so they must be gone before
			// the return frees the state.
			for(const auto &undo : REGISTRATIONS) {
				corvelane_callback_unregister(identifier, undo.event, undo.cb, nullptr);
			}
			persist_sqlite__db_close(*state);
			return rc;
		}
	}
	corvelane_log_printf(CORV_LOG_INFO, "sqlite: Using database file %s.", state->db_file.c_str());
	*userdata = state.release();
	return CORV_ERR_SUCCESS;
}

SQLITE_STORE_EXPORT int corvelane_plugin_cleanup(void *userdata, struct plugin_option *, int)
{
	// Takes back the ownership that corvelane_plugin_init gave away through userdata; the state is
	// freed on return, after the database has been closed. A null pointer is simply a success.
	std::unique_ptr<persist_sqlite_state> state(static_cast<persist_sqlite_state *>(userdata));
	if(state) {
		/* The broker removes the registrations itself; persistence events no longer fire by now. */
		persist_sqlite__db_close(*state);
	}
	return CORV_ERR_SUCCESS;
}
}
