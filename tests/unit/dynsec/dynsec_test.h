// Test support for the dynamic security plugin: stand-ins for the broker API the plugin calls, fake
// connections, and a runner that hands one JSON command to the plugin and returns its response.
#ifndef DYNSEC_TEST_H
#define DYNSEC_TEST_H

#include <string>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "zirozu.h"

// A connection as the plugin sees it through the client accessors.
struct corvelane {
	std::string id;
	std::string username; // empty: no username
	std::string address;
	bool has_username;
};

namespace dynsec_test {

// Connections that corvelane_client / corvelane_apply_on_all_clients know.
extern std::vector<corvelane *> connections;
// Usernames passed to corvelane_kick_client_by_username, "<none>" for NULL.
extern std::vector<std::string> kicks;
// Every line of corvelane_log_printf.
extern std::vector<std::string> logs;

corvelane make_connection(const std::string &id, const char *username, const std::string &address = "127.0.0.1");
void reset_broker();
bool logged(const std::string &needle);

// A plugin state on a configuration file in a fresh temporary directory (not loaded).
class StateFixture : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

	// Runs one command ({"command": name, ...members}) and returns a copy of its one response.
	cJSON *run(const std::string &json);
	// Runs and returns the "error" text of the response, or "" for none.
	std::string error_of(const std::string &json);
	// Reads the configuration file back as JSON (caller deletes).
	cJSON *saved_file();

	std::string dir;
	std::string config_path;
	zirozu_plugin_state *state = nullptr;
	corvelane admin;
	std::vector<cJSON *> responses;
};

} // namespace dynsec_test

#endif
