/* Example plugin: admits any client whose password equals the value of the environment variable
 * CORVELANE_PASSWORD, read once at start-up. Other clients are left to the next authentication
 * check (password file, other plugins, anonymous access).
 *
 *   CORVELANE_PASSWORD=secret corvelane -c corvelane.conf
 *   plugin /path/to/corvelane_auth_by_env.so
 */
#include <stdlib.h>
#include <string.h>

#include "corvelane_broker.h"
#include "corvelane_plugin.h"

static corvelane_plugin_id_t *corv_pid = NULL;
static char *environment_password = NULL;

/* Compares every byte whatever the first difference, so the time taken tells nothing about how
 * much of a guess was right. */
static bool password_equal(const char *given, size_t given_len, const char *expected)
{
	size_t expected_len = strlen(expected);
	if(expected_len == 0) {
		return false;
	}
	unsigned char diff = given_len != expected_len;
	for(size_t i = 0; i < given_len; i++) {
		diff |= (unsigned char)(given[i] ^ expected[i % expected_len]);
	}
	return diff == 0;
}

static int basic_auth_callback(int event, void *event_data, void *userdata)
{
	struct corvelane_event_basic_auth *ed = event_data;

	(void)event;
	(void)userdata;

	if(ed->password && password_equal(ed->password, ed->password_len, environment_password)) {
		return CORV_ERR_SUCCESS;
	}
	return CORV_ERR_PLUGIN_DEFER;
}

int corvelane_plugin_version(int supported_version_count, const int *supported_versions)
{
	for(int i = 0; i < supported_version_count; i++) {
		if(supported_versions[i] == 5) {
			return 5;
		}
	}
	return -1;
}

int corvelane_plugin_init(corvelane_plugin_id_t *identifier, void **user_data, struct plugin_option *opts,
						  int opt_count)
{
	const char *env;

	(void)user_data;
	(void)opts;
	(void)opt_count;

	corv_pid = identifier;

	env = getenv("CORVELANE_PASSWORD");
	if(env == NULL || env[0] == '\0') {
		corvelane_log_printf(CORV_LOG_ERR,
							 "auth-by-env plugin called, but CORVELANE_PASSWORD environment variable is empty");
		return CORV_ERR_INVAL;
	}
	environment_password = corvelane_strdup(env);
	if(environment_password == NULL) {
		corvelane_log_printf(CORV_LOG_ERR, "Out of memory.");
		return CORV_ERR_NOMEM;
	}
	corvelane_log_printf(CORV_LOG_WARNING, "Warning: auth-by-env admits every client that sends one shared password; "
										   "it is a demonstration, not an access check.");
	return corvelane_callback_register(corv_pid, CORV_EVENT_BASIC_AUTH, basic_auth_callback, NULL, NULL);
}

int corvelane_plugin_cleanup(void *user_data, struct plugin_option *opts, int opt_count)
{
	(void)user_data;
	(void)opts;
	(void)opt_count;

	corvelane_free(environment_password);
	environment_password = NULL;
	return 0;
}
