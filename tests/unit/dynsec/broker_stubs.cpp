// Stand-ins for the broker's plugin API: the plugin module resolves these from the broker at load
// time; here they record what the plugin asked for.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "dynsec_test.h"

namespace dynsec_test {

// Replaces the broker with in-memory state. Tests fill connections, which the lookup functions
// read, while kicks and logs collect what the plugin does. StateFixture builds a fresh plugin
// state for each test, and its run() passes a command to the plugin, whose answer comes back
// through corvelane_control_command_reply into an array that run() empties. Since the vectors are
// global, they are cleared both before and after a test.
std::vector<corvelane *> connections;
std::vector<std::string> kicks;
std::vector<std::string> logs;

corvelane make_connection(const std::string &id, const char *username, const std::string &address)
{
	// has_username keeps an empty username apart from a missing one, because both are stored as an
	// empty string.
	return corvelane{id, username ? username : "", address, username != nullptr};
}

void reset_broker()
{
	// The vector does not own its connections; clearing it only drops the pointers.
	connections.clear();
	kicks.clear();
	logs.clear();
}

bool logged(const std::string &needle)
{
	for(const auto &line : logs) {
		if(line.find(needle) != std::string::npos) {
			return true;
		}
	}
	return false;
}

void StateFixture::SetUp()
{
	reset_broker();
	char tmpl[] = "/tmp/dynsec-test-XXXXXX";
	// mkdtemp replaces the X characters in place, so the template has to be a writable array.
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	dir = tmpl;
	config_path = dir + "/dynsec.json";
	state = zirozu__state_new(config_path.c_str(), nullptr);
	ASSERT_NE(state, nullptr);
	admin = make_connection("admin-id", "admin");
}

void StateFixture::TearDown()
{
	zirozu__state_free(state);
	// Responses live until the test ends, so callers of run() may keep the returned pointer and
	// must not delete it.
	for(cJSON *r : responses) {
		cJSON_Delete(r);
	}
	std::filesystem::remove_all(dir);
	reset_broker();
}

cJSON *StateFixture::run(const std::string &json)
{
	cJSON *j_command = cJSON_Parse(json.c_str());
	EXPECT_NE(j_command, nullptr) << json;
	cJSON *j_responses = cJSON_CreateArray();
	control_command cmd{};
	cmd.client = &admin;
	cmd.j_responses = j_responses;
	cmd.j_command = j_command;
	cmd.correlation_data = nullptr;
	// Points into j_command, which therefore has to outlive the handler call. The JSON must
	// contain a "command" string, since the result is dereferenced unchecked.
	cmd.command_name = cJSON_GetObjectItem(j_command, "command")->valuestring;
	zirozu__handle_command(&cmd, state);
	EXPECT_EQ(cJSON_GetArraySize(j_responses), 1) << json;
	// Detaching takes the response out of the array, so deleting the array leaves it intact.
	cJSON *response = cJSON_DetachItemFromArray(j_responses, 0);
	cJSON_Delete(j_responses);
	cJSON_Delete(j_command);
	responses.push_back(response);
	return response;
}

std::string StateFixture::error_of(const std::string &json)
{
	cJSON *r = run(json);
	cJSON *e = cJSON_GetObjectItem(r, "error");
	return cJSON_IsString(e) ? e->valuestring : "";
}

cJSON *StateFixture::saved_file()
{
	char *buf = nullptr;
	uint64_t len = 0;
	if(corvelane_read_file(config_path.c_str(), false, &buf, &len) || !buf) {
		return nullptr;
	}
	cJSON *tree = cJSON_Parse(buf);
	corvelane_free(buf);
	return tree;
}

} // namespace dynsec_test

using namespace dynsec_test;

extern "C" {

void corvelane_log_printf(int level, const char *fmt, ...)
{
	(void)level;
	char buf[2048];
	va_list va;
	va_start(va, fmt);
	// Lines longer than 2047 characters are cut off, so logged() cannot find text beyond that
	// point.
	vsnprintf(buf, sizeof(buf), fmt, va);
	va_end(va);
	logs.emplace_back(buf);
}

struct corvelane *corvelane_client(const char *clientid)
{
	for(corvelane *c : connections) {
		if(clientid && c->id == clientid) {
			return c;
		}
	}
	return nullptr;
}

const char *corvelane_client_address(const struct corvelane *client)
{
	return client && !client->address.empty() ? client->address.c_str() : nullptr;
}

const char *corvelane_client_id(const struct corvelane *client)
{
	return client ? client->id.c_str() : nullptr;
}

const char *corvelane_client_username(const struct corvelane *client)
{
	return client && client->has_username ? client->username.c_str() : nullptr;
}

int corvelane_apply_on_all_clients(int (*fn)(struct corvelane *client, void *userdata), void *userdata)
{
	for(corvelane *c : connections) {
		// The first non-zero result ends the walk and is passed back to the caller.
		int rc = fn(c, userdata);
		if(rc) {
			return rc;
		}
	}
	return 0;
}

int corvelane_kick_client_by_username(const char *username, bool with_will)
{
	(void)with_will;
	kicks.emplace_back(username ? username : "<none>");
	return 0;
}

int corvelane_control_command_reply(control_command *cmd, const char *error)
{
	cJSON *j = cJSON_CreateObject();
	// cJSON copies the string, so the response stays valid after run() deletes the command that
	// holds the name.
	cJSON_AddStringToObject(j, "command", cmd->command_name);
	if(error) {
		cJSON_AddStringToObject(j, "error", error);
	}
	if(cmd->correlation_data) {
		cJSON_AddStringToObject(j, "correlationData", cmd->correlation_data);
	}
	cJSON_AddItemToArray(cmd->j_responses, j);
	return 0;
}

int corvelane_control_generic_callback(corvelane_event_control *, const char *, corvelane_control_handler, void *)
{
	return 0;
}

int corvelane_callback_register(corvelane_plugin_id_t *, int, corvelane_event_callback, const void *, void *)
{
	return 0;
}

int corvelane_callback_unregister(corvelane_plugin_id_t *, int, corvelane_event_callback, const void *)
{
	return 0;
}

int corvelane_plugin_set_info(corvelane_plugin_id_t *, const char *, const char *)
{
	return 0;
}

const char *corvelane_persistence_location(void)
{
	return nullptr;
}

} // extern "C"
