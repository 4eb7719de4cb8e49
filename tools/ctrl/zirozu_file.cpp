/* Offline work on a dynamic-security configuration file: create a new one holding an administrator,
 * or replace one client's password in an existing one. No broker is involved. */
#include "ctrl.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

#include <cjson/cJSON.h>
#include <openssl/crypto.h>

#include "corvelane.h"
#include "get_password.h"

namespace {

struct password_buffer {
	char text[200];
	password_buffer() { text[0] = '\0'; }
	~password_buffer() { OPENSSL_cleanse(text, sizeof(text)); }
};

/* Encoded hash of `password` (type 0 = library default, or 7 with the given iterations); NULL on
 * failure. Free with free(). */
char *encode_password(const char *password, enum corvelane_pwhash_type type, int iterations)
{
	struct corvelane_pw *pw = nullptr;
	if(corvelane_pw_new(&pw, type)) {
		return nullptr;
	}
	char *encoded = nullptr;
	if((iterations <= 0 || corvelane_pw_set_param(pw, CORV_PW_PARAM_ITERATIONS, iterations) == 0)
	   && corvelane_pw_hash_encoded(pw, password) == 0) {
		const char *e = corvelane_pw_get_encoded(pw);
		encoded = e ? strdup(e) : nullptr;
	}
	corvelane_pw_cleanup(pw);
	return encoded;
}

cJSON *acl(const char *acltype, const char *topic)
{
	cJSON *j = cJSON_CreateObject();
	if(!j || !cJSON_AddStringToObject(j, "acltype", acltype) || !cJSON_AddStringToObject(j, "topic", topic)
	   || !cJSON_AddBoolToObject(j, "allow", true)) {
		cJSON_Delete(j);
		return nullptr;
	}
	return j;
}

/* The document of a new file: one admin client with the admin role, and default access. */
cJSON *init_document(const char *username, const char *encoded)
{
	cJSON *tree = cJSON_CreateObject();
	if(!tree) {
		return nullptr;
	}
	cJSON *clients = cJSON_AddArrayToObject(tree, "clients");
	cJSON *client = cJSON_CreateObject();
	if(!clients || !client) {
		cJSON_Delete(client);
		cJSON_Delete(tree);
		return nullptr;
	}
	cJSON_AddItemToArray(clients, client);
	cJSON *client_roles = nullptr;
	cJSON *client_role = cJSON_CreateObject();
	if(!cJSON_AddStringToObject(client, "username", username)
	   || !cJSON_AddStringToObject(client, "textName", "Zirozu admin user")
	   || !cJSON_AddStringToObject(client, "encoded_password", encoded)
	   || !(client_roles = cJSON_AddArrayToObject(client, "roles")) || !client_role) {
		cJSON_Delete(client_role);
		cJSON_Delete(tree);
		return nullptr;
	}
	cJSON_AddItemToArray(client_roles, client_role);
	if(!cJSON_AddStringToObject(client_role, "rolename", "admin")) {
		cJSON_Delete(tree);
		return nullptr;
	}

	cJSON *roles = cJSON_AddArrayToObject(tree, "roles");
	cJSON *role = cJSON_CreateObject();
	if(!roles || !role) {
		cJSON_Delete(role);
		cJSON_Delete(tree);
		return nullptr;
	}
	cJSON_AddItemToArray(roles, role);
	cJSON *acls = nullptr;
	if(!cJSON_AddStringToObject(role, "rolename", "admin") || !(acls = cJSON_AddArrayToObject(role, "acls"))) {
		cJSON_Delete(tree);
		return nullptr;
	}
	static const char *const admin_acls[][2] = {
		{"publishClientSend", "$CONTROL/dynamic-security/#"},
		{"publishClientReceive", "$CONTROL/dynamic-security/#"},
		{"subscribePattern", "$CONTROL/dynamic-security/#"},
		{"publishClientReceive", "$SYS/#"},
		{"subscribePattern", "$SYS/#"},
		{"publishClientReceive", "#"},
		{"subscribePattern", "#"},
		{"unsubscribePattern", "#"},
	};
	for(const auto &a : admin_acls) {
		cJSON *j = acl(a[0], a[1]);
		if(!j) {
			cJSON_Delete(tree);
			return nullptr;
		}
		cJSON_AddItemToArray(acls, j);
	}

	cJSON *access = cJSON_AddObjectToObject(tree, "defaultACLAccess");
	if(!access || !cJSON_AddBoolToObject(access, "publishClientSend", false)
	   || !cJSON_AddBoolToObject(access, "publishClientReceive", true)
	   || !cJSON_AddBoolToObject(access, "subscribe", false) || !cJSON_AddBoolToObject(access, "unsubscribe", true)) {
		cJSON_Delete(tree);
		return nullptr;
	}
	return tree;
}

int write_text(FILE *fptr, void *userdata)
{
	const char *text = static_cast<const char *>(userdata);
	size_t len = strlen(text);
	return fwrite(text, 1, len, fptr) == len ? 0 : 1;
}

void print_write_error(const char *msg)
{
	fprintf(stderr, "Error: %s.\n", msg);
}

} // namespace

int zirozu_init(int argc, char *argv[])
{
	if(argc < 2) {
		fprintf(stderr, "zirozu init: Not enough arguments - filename, or admin-user missing.\n");
		return CORV_ERR_INVAL;
	}
	if(argc > 3) {
		fprintf(stderr, "zirozu init: Too many arguments.\n");
		return CORV_ERR_INVAL;
	}
	const char *path = argv[0];
	const char *username = argv[1];
	password_buffer typed;
	const char *password = argc == 3 ? argv[2] : nullptr;
	if(!password) {
		char prompt[200], verify[200];
		snprintf(prompt, sizeof(prompt), "New password for %s: ", username);
		snprintf(verify, sizeof(verify), "Reenter password for %s: ", username);
		int rc = get_password(prompt, verify, false, typed.text, sizeof(typed.text));
		if(rc) {
			if(rc == 2) {
				fprintf(stderr, "Error: Passwords do not match.\n");
			}
			corvelane_lib_cleanup();
			return CORV_ERR_UNKNOWN; /* nothing created: not a success */
		}
		password = typed.text;
	}

	char *encoded = encode_password(password, CORV_PW_DEFAULT, 0);
	cJSON *tree = encoded ? init_document(username, encoded) : nullptr;
	free(encoded);
	char *text = tree ? cJSON_PrintUnformatted(tree) : nullptr;
	cJSON_Delete(tree);
	if(!text) {
		fprintf(stderr, "zirozu init: Out of memory.\n");
		return CORV_ERR_NOMEM;
	}

	/* Created exclusively and readable by the owner only: an existing file (or a link planted at the
	 * path) is never written through. */
	FILE *fptr = corvelane_fopen(path, "wb", true);
	if(!fptr) {
		fprintf(stderr, "zirozu init: Unable to open '%s' for writing (%s).\n", path, strerror(errno));
		free(text);
		return CORV_ERR_UNKNOWN; /* reported; the existing file is left alone */
	}
	size_t len = strlen(text);
	bool ok = fwrite(text, 1, len, fptr) == len;
	ok = (fclose(fptr) == 0) && ok;
	free(text);
	if(!ok) {
		fprintf(stderr, "zirozu init: Unable to write '%s' (%s).\n", path, strerror(errno));
		return CORV_ERR_UNKNOWN;
	}

	printf("The client '%s' has been created in the file '%s'.\n", username, path);
	printf("This client is configured to allow you to administer the dynamic security plugin only.\n");
	printf("It does not have access to publish messages to normal topics.\n");
	printf("You should create your application clients to do that, for example:\n");
	printf("   corvelane_ctrl <connect options> dynsec createClient <username>\n");
	printf("   corvelane_ctrl <connect options> dynsec createRole <rolename>\n");
	printf("   corvelane_ctrl <connect options> dynsec addRoleACL <rolename> publishClientSend my/topic [priority]\n");
	printf("   corvelane_ctrl <connect options> dynsec addClientRole <username> <rolename> [priority]\n");
	printf("See " CORV_DOC_URL "documentation/dynamic-security/ for more information.\n");
	return -1;
}

int zirozu_client__file_set_password(int argc, char *argv[], const char *path)
{
	if(argc < 2) {
		return CORV_ERR_INVAL;
	}
	const char *username = argv[0];
	const char *password = argv[1];
	int iterations = 0;
	for(int i = 2; i < argc; i += 2) {
		if(strcmp(argv[i], "-i")) {
			fprintf(stderr, "Error: Unknown argument: %s\n", argv[i]);
			return CORV_ERR_INVAL;
		}
		if(i == argc - 1) {
			fprintf(stderr, "Error: -i argument given, but no iterations provided.\n");
			return CORV_ERR_INVAL;
		}
		char *end = nullptr;
		errno = 0;
		long v = strtol(argv[i + 1], &end, 10);
		if(errno || end == argv[i + 1] || *end || v < 1 || v > 0x7FFFFFFF) {
			fprintf(stderr, "Error: Invalid number of iterations: %s\n", argv[i + 1]);
			return CORV_ERR_INVAL;
		}
		iterations = (int)v;
	}

	/* The file is replaced by a new one: a symbolic link would silently become a regular file and
	 * its target stay as it was, so refuse it. The new file gets the old one's mode and owner. */
	struct stat before;
	if(lstat(path, &before) == 0 && S_ISLNK(before.st_mode)) {
		fprintf(stderr, "Error: %s is a symbolic link; give the path of the file itself.\n", path);
		return CORV_ERR_INVAL;
	}
	bool have_before = stat(path, &before) == 0;

	char *buf = nullptr;
	uint64_t buflen = 0;
	int rc = corvelane_read_file(path, false, &buf, &buflen);
	if(rc == CORV_ERR_NOMEM) {
		fprintf(stderr, "Error: Out of memory.\n");
		return CORV_ERR_NOMEM;
	} else if(rc == CORV_ERR_INVAL) {
		fprintf(stderr, "Error: Incomplete read of %s.\n", path);
		return CORV_ERR_NOMEM;
	} else if(rc) {
		fprintf(stderr, "Error: Unable to open %s.\n", path);
		return CORV_ERR_INVAL;
	}
	if(!buf || buflen < 1) {
		corvelane_free(buf);
		fprintf(stderr, "Error: %s is empty.\n", path);
		return CORV_ERR_INVAL;
	}
	cJSON *tree = cJSON_ParseWithLength(buf, (size_t)buflen);
	corvelane_free(buf);
	if(!tree) {
		fprintf(stderr, "Error: %s is not valid JSON.\n", path);
		return CORV_ERR_INVAL;
	}
	cJSON *clients = cJSON_GetObjectItemCaseSensitive(tree, "clients");
	if(!cJSON_IsArray(clients)) {
		fprintf(stderr, "Error: %s is not a valid dynamic-security config file.\n", path);
		cJSON_Delete(tree);
		return CORV_ERR_INVAL;
	}
	cJSON *client = nullptr;
	cJSON *c;
	cJSON_ArrayForEach(c, clients)
	{
		const cJSON *name = cJSON_GetObjectItemCaseSensitive(c, "username");
		if(cJSON_IsObject(c) && cJSON_IsString(name) && !strcmp(name->valuestring, username)) {
			client = c;
			break;
		}
	}
	if(!client) {
		fprintf(stderr, "Error: Client %s not found.\n", username);
		cJSON_Delete(tree);
		return CORV_ERR_UNKNOWN; /* already reported */
	}

	char *encoded = iterations > 0 ? encode_password(password, CORV_PW_SHA512_PBKDF2, iterations)
								   : encode_password(password, CORV_PW_DEFAULT, 0);
	if(!encoded) {
		fprintf(stderr, "Error: Problem generating password hash.\n");
		cJSON_Delete(tree);
		return CORV_ERR_NOMEM;
	}
	for(const char *old : {"password", "salt", "iterations", "encoded_password"}) {
		cJSON_DeleteItemFromObject(client, old);
	}
	bool added = cJSON_AddStringToObject(client, "encoded_password", encoded) != nullptr;
	free(encoded);
	char *text = added ? cJSON_PrintUnformatted(tree) : nullptr;
	cJSON_Delete(tree);
	if(!text) {
		fprintf(stderr, "Error: Out of memory.\n");
		return CORV_ERR_NOMEM;
	}
	/* Written beside the file and renamed over it, so a failure never leaves a truncated file. */
	rc = corvelane_write_file(path, true, write_text, text, print_write_error);
	free(text);
	if(rc) {
		fprintf(stderr, "Error: Unable to write to %s.\n", path);
		return CORV_ERR_UNKNOWN;
	}
	if(have_before) {
		/* Written as 0600 by its owner: give back what the administrator had chosen. */
		struct stat after;
		if(stat(path, &after) == 0 && (after.st_uid != before.st_uid || after.st_gid != before.st_gid)
		   && chown(path, before.st_uid, before.st_gid) != 0) {
			fprintf(stderr, "Warning: Unable to restore the owner of %s: %s.\n", path, strerror(errno));
		}
		if(chmod(path, before.st_mode & 07777) != 0) {
			fprintf(stderr, "Warning: Unable to restore the mode of %s: %s.\n", path, strerror(errno));
		}
	}
	return 0;
}
