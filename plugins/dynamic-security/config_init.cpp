/* Generating a default configuration when the file does not exist: an administrator (password from
 * the password-init file, from CORVELANE_ZIROZU_PASSWORD or generated), in the generated case a
 * demonstration client, the "unauthenticated" anonymous group and seven roles. Generated passwords
 * go to "<config>.pw", created owner-only, so that there is never a built-in password. */
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <openssl/crypto.h>
#include <pwd.h>
#include <unistd.h>

#include "zirozu.h"

namespace {

constexpr const char pw_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-=_+[]{}@#~,./<>?";
static_assert(sizeof(pw_chars) - 1 == 79, "the alphabet of generated passwords has 79 characters");
constexpr int generated_len = 20;
constexpr size_t min_env_len = 12;

enum init_mode { mode_file = 1, mode_env = 2, mode_generated = 3 };

/* Clears and frees a plaintext password. */
void forget(std::string &password)
{
	if(!password.empty()) {
		OPENSSL_cleanse(password.data(), password.size());
	}
	password.clear();
}

int password_from_file(const char *path, std::string &password)
{
	FILE *fptr = corvelane_fopen(path, "r", true);
	if(!fptr) {
		corvelane_log_printf(CORV_LOG_ERR, "Error: Unable to get initial password from '%s', file not accessible.",
							 path);
		return CORV_ERR_INVAL;
	}
	char buf[1024];
	char *line = fgets(buf, sizeof(buf), fptr);
	fclose(fptr);
	if(!line) {
		corvelane_log_printf(CORV_LOG_ERR, "Error: Unable to get initial password from '%s', file empty.", path);
		return CORV_ERR_INVAL;
	}
	size_t len = strlen(buf);
	while(len > 0 && isspace(static_cast<unsigned char>(buf[len - 1]))) {
		buf[--len] = '\0';
	}
	if(len == 0) {
		OPENSSL_cleanse(buf, sizeof(buf));
		corvelane_log_printf(CORV_LOG_ERR, "Error: Unable to get initial password from '%s', password is empty.",
							 path);
		return CORV_ERR_INVAL;
	}
	/* No exception may leave the plugin: a failed copy is reported like any allocation failure. */
	try {
		password.assign(buf, len);
	} catch(const std::bad_alloc &) {
		OPENSSL_cleanse(buf, sizeof(buf));
		corvelane_log_printf(CORV_LOG_ERR, "Error: Unable to get initial password from '%s', out of memory.", path);
		return CORV_ERR_NOMEM;
	}
	OPENSSL_cleanse(buf, sizeof(buf));
	return CORV_ERR_SUCCESS;
}

int generate(std::string &password)
{
	password.clear();
	while(password.size() < generated_len) {
		unsigned char byte;
		if(corvelane_getrandom(&byte, 1)) {
			return CORV_ERR_UNKNOWN;
		}
		/* 237 = 3 * 79: larger bytes would favour the first characters. */
		if(byte > 236) {
			continue;
		}
		password.push_back(pw_chars[byte % 79]);
	}
	return CORV_ERR_SUCCESS;
}

/* Makes the password of one client, adds its hash as "encoded_password" and, in generated mode,
 * writes the plain text to the password file. */
int add_password(zirozu_plugin_state *state, cJSON *j_client, const char *username, FILE *pw_file)
{
	std::string password;
	int rc;
	if(state->init_mode == mode_file) {
		rc = password_from_file(state->password_init_file, password);
	} else if(state->init_mode == mode_env) {
		const char *env = getenv("CORVELANE_ZIROZU_PASSWORD");
		if(!env || strlen(env) < min_env_len) {
			corvelane_log_printf(CORV_LOG_ERR, "Error: Not generating dynsec config, CORVELANE_ZIROZU_PASSWORD must "
											   "be at least 12 characters.");
			rc = CORV_ERR_INVAL;
		} else {
			password = env;
			rc = CORV_ERR_SUCCESS;
		}
	} else {
		rc = generate(password);
	}
	if(rc) {
		forget(password);
		return rc;
	}

	corvelane_pw *pw = nullptr;
	if(corvelane_pw_new(&pw, CORV_PW_DEFAULT) || corvelane_pw_hash_encoded(pw, password.c_str())) {
		corvelane_pw_cleanup(pw);
		forget(password);
		return CORV_ERR_UNKNOWN;
	}
	if(pw_file && fprintf(pw_file, "%s %s\n", username, password.c_str()) < 0) {
		corvelane_pw_cleanup(pw);
		forget(password);
		return CORV_ERR_UNKNOWN;
	}
	forget(password);
	bool ok = cJSON_AddStringToObject(j_client, "encoded_password", corvelane_pw_get_encoded(pw)) != nullptr;
	corvelane_pw_cleanup(pw);
	return ok ? CORV_ERR_SUCCESS : CORV_ERR_NOMEM;
}

/* {"rolename": ...} entries of a client's or group's "roles". */
bool add_role_refs(cJSON *obj, std::initializer_list<const char *> names)
{
	cJSON *j_roles = cJSON_AddArrayToObject(obj, "roles");
	if(!j_roles) {
		return false;
	}
	for(const char *name : names) {
		cJSON *j = cJSON_CreateObject();
		if(!j) {
			return false;
		}
		cJSON_AddItemToArray(j_roles, j);
		if(!cJSON_AddStringToObject(j, "rolename", name)) {
			return false;
		}
	}
	return true;
}

int add_client(zirozu_plugin_state *state, cJSON *j_clients, const char *username, const char *textname,
			   std::initializer_list<const char *> roles, FILE *pw_file)
{
	cJSON *j = cJSON_CreateObject();
	if(!j) {
		return CORV_ERR_NOMEM;
	}
	cJSON_AddItemToArray(j_clients, j);
	int rc = add_password(state, j, username, pw_file);
	if(rc) {
		return rc;
	}
	if(!cJSON_AddStringToObject(j, "username", username) || !cJSON_AddStringToObject(j, "textname", textname)
	   || !add_role_refs(j, roles)) {
		return CORV_ERR_NOMEM;
	}
	return CORV_ERR_SUCCESS;
}

bool add_role(cJSON *j_roles, const char *rolename, const char *description,
			  std::initializer_list<const char *> acltypes, const char *topic)
{
	cJSON *j = cJSON_CreateObject();
	if(!j) {
		return false;
	}
	cJSON_AddItemToArray(j_roles, j);
	cJSON *j_acls;
	if(!cJSON_AddStringToObject(j, "rolename", rolename) || !cJSON_AddStringToObject(j, "textdescription", description)
	   || !(j_acls = cJSON_AddArrayToObject(j, "acls"))) {
		return false;
	}
	for(const char *acltype : acltypes) {
		cJSON *j_acl = cJSON_CreateObject();
		if(!j_acl) {
			return false;
		}
		cJSON_AddItemToArray(j_acls, j_acl);
		if(!cJSON_AddStringToObject(j_acl, "acltype", acltype) || !cJSON_AddStringToObject(j_acl, "topic", topic)
		   || !cJSON_AddNumberToObject(j_acl, "priority", 0) || !cJSON_AddBoolToObject(j_acl, "allow", true)) {
			return false;
		}
	}
	return true;
}

bool add_roles(cJSON *tree)
{
	cJSON *j_roles = cJSON_AddArrayToObject(tree, "roles");
	const auto full = {"publishClientSend", "publishClientReceive", "subscribePattern", "unsubscribePattern"};
	return j_roles && add_role(j_roles, "client", "Read/write access to the full application topic hierarchy.", full, "#")
		   && add_role(j_roles, "broker-admin", "Grants access to administer general broker configuration.", full,
					   "$CONTROL/broker/#")
		   && add_role(j_roles, "dynsec-admin", "Grants access to administer clients/groups/roles.", full,
					   "$CONTROL/dynamic-security/#")
		   && add_role(j_roles, "super-admin", "Grants access to administer all kind of broker controls", full,
					   "$CONTROL/#")
		   && add_role(j_roles, "sys-notify", "Allow bridges to publish connection state messages.",
					   {"publishClientSend"}, "$SYS/broker/connection/%c/state")
		   && add_role(j_roles, "sys-observe", "Observe the $SYS topic hierarchy.",
					   {"publishClientReceive", "subscribePattern"}, "$SYS/#")
		   && add_role(j_roles, "topic-observe", "Read only access to the full application topic hierarchy.",
					   {"publishClientReceive", "subscribePattern", "unsubscribePattern"}, "#");
}

bool add_groups(cJSON *tree)
{
	cJSON *j_groups = cJSON_AddArrayToObject(tree, "groups");
	cJSON *j = j_groups ? cJSON_CreateObject() : nullptr;
	if(!j) {
		return false;
	}
	cJSON_AddItemToArray(j_groups, j);
	return cJSON_AddStringToObject(j, "groupname", "unauthenticated")
		   && cJSON_AddStringToObject(j, "textname", "Unauthenticated group")
		   && cJSON_AddStringToObject(j, "textdescription",
									  "If unauthenticated access is allowed, this group can be used to define roles "
									  "for clients that connect without a password.")
		   && cJSON_AddArrayToObject(j, "roles");
}

/* Builds the whole document; 0 or the failure. */
int build(zirozu_plugin_state *state, cJSON *tree, FILE *pw_file)
{
	cJSON *j_access = cJSON_AddObjectToObject(tree, "defaultACLAccess");
	if(!j_access || !cJSON_AddFalseToObject(j_access, "publishClientSend")
	   || !cJSON_AddTrueToObject(j_access, "publishClientReceive") || !cJSON_AddFalseToObject(j_access, "subscribe")
	   || !cJSON_AddTrueToObject(j_access, "unsubscribe")) {
		return CORV_ERR_NOMEM;
	}
	cJSON *j_clients = cJSON_AddArrayToObject(tree, "clients");
	if(!j_clients) {
		return CORV_ERR_NOMEM;
	}
	int rc = add_client(state, j_clients, "admin", "Admin user", {"super-admin", "sys-observe", "topic-observe"},
						pw_file);
	if(rc) {
		return rc;
	}
	if(state->init_mode == mode_generated) {
		rc = add_client(state, j_clients, "democlient",
						"Demonstration client with full read/write access to the '#' topic hierarchy.", {"client"},
						pw_file);
		if(rc) {
			return rc;
		}
	}
	if(!add_groups(tree) || !add_roles(tree) || !cJSON_AddStringToObject(tree, "anonymousGroup", "unauthenticated")) {
		return CORV_ERR_NOMEM;
	}
	return CORV_ERR_SUCCESS;
}

/* Why a file of the default configuration could not be made, with what to do about it: a file that
 * already exists needs `exists_advice`; otherwise the user the broker runs as (it may have dropped
 * root privileges) is what the directory must allow. */
void report_create_failure(const char *path, int err, const char *exists_advice)
{
	if(err == EEXIST) {
		corvelane_log_printf(CORV_LOG_ERR, "Error: Unable to create %s: the file already exists; %s.", path,
							 exists_advice);
		return;
	}
	const struct passwd *pw = getpwuid(geteuid());
	corvelane_log_printf(CORV_LOG_ERR, "Error: Unable to create %s as user %s (uid %ld): %s.", path,
						 pw && pw->pw_name ? pw->pw_name : "?", (long)geteuid(), strerror(err));
}

} // namespace

int zirozu__config_init(zirozu_plugin_state *state)
{
	corvelane_log_printf(CORV_LOG_INFO, "Dynamic security plugin config not found, generating a default config.");
	std::string pw_path = std::string(state->config_file) + ".pw";
	if(state->password_init_file) {
		state->init_mode = mode_file;
		corvelane_log_printf(CORV_LOG_INFO, "  Using admin password from file '%s'", state->password_init_file);
	} else if(getenv("CORVELANE_ZIROZU_PASSWORD")) {
		state->init_mode = mode_env;
		corvelane_log_printf(CORV_LOG_INFO, "  Using admin password from CORVELANE_ZIROZU_PASSWORD environment variable");
	} else {
		state->init_mode = mode_generated;
		corvelane_log_printf(CORV_LOG_INFO, "  Generated passwords are at %s", pw_path.c_str());
	}

	FILE *pw_file = nullptr;
	if(state->init_mode == mode_generated) {
		pw_file = corvelane_fopen(pw_path.c_str(), "w", true);
		if(!pw_file) {
			report_create_failure(pw_path.c_str(), errno,
								  "it is left from an earlier generation without its configuration file; "
								  "remove it, or move it away to keep the passwords it holds");
			return CORV_ERR_NOMEM;
		}
	}
	cJSON *tree = cJSON_CreateObject();
	int rc = tree ? build(state, tree, pw_file) : CORV_ERR_NOMEM;
	if(pw_file) {
		if(fclose(pw_file) != 0 && !rc) {
			rc = CORV_ERR_UNKNOWN;
		}
	}
	if(rc) {
		cJSON_Delete(tree);
		return CORV_ERR_NOMEM;
	}

	char *text = cJSON_Print(tree);
	cJSON_Delete(tree);
	if(!text) {
		return CORV_ERR_NOMEM;
	}
	FILE *fptr = corvelane_fopen(state->config_file, "w", true);
	if(!fptr) {
		int err = errno;
		cJSON_free(text);
		report_create_failure(state->config_file, err, "remove it or give another plugin_opt_config_file");
		return CORV_ERR_UNKNOWN;
	}
	size_t len = strlen(text);
	bool written = fwrite(text, 1, len, fptr) == len;
	cJSON_free(text);
	if(fclose(fptr) != 0 || !written) {
		corvelane_log_printf(CORV_LOG_ERR, "Error: Unable to write Dynamic security plugin config %s.",
							 state->config_file);
		remove(state->config_file);
		return CORV_ERR_UNKNOWN;
	}
	return CORV_ERR_SUCCESS;
}
