/* The built-in dynamic-security module: each command line becomes one command object sent to
 * $CONTROL/dynamic-security/v1; the reply is printed. */
#include "ctrl.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <cjson/cJSON.h>
#include <openssl/crypto.h>

#include "corvelane.h"
#include "get_password.h"

namespace {

/* Secrets typed at a prompt are wiped from the stack buffer once copied into the request. */
struct password_buffer {
	char text[200];
	password_buffer() { text[0] = '\0'; }
	~password_buffer() { OPENSSL_cleanse(text, sizeof(text)); }
};

/* ---- usage ------------------------------------------------------------------------------------- */

void print_zirozu_usage(void)
{
	printf("\nDynamic Security module\n");
	printf("=======================\n");
	printf("\nInitialisation\n--------------\n");
	printf("Create a new configuration file with an admin user:\n");
	printf("    corvelane_ctrl dynsec init <new-config-file> <admin-username> [admin-password]\n");
	printf("\nGeneral\n-------\n");
	printf("Get ACL default access:          getDefaultACLAccess\n");
	printf("Set ACL default access:          setDefaultACLAccess <acltype> allow|deny\n");
	printf("Get group for anonymous clients: getAnonymousGroup\n");
	printf("Set group for anonymous clients: setAnonymousGroup <groupname>\n");
	printf("\nClients\n-------\n");
	printf("Create a new client:         createClient <username> [-c clientid] [-p password]\n");
	printf("Delete a client:             deleteClient <username>\n");
	printf("Set a client password:       setClientPassword <username> [password]\n");
	printf("Set a client password on an existing file:\n");
	printf("    corvelane_ctrl -f <file> dynsec setClientPassword <username> <password>\n");
	printf("Set a client id:             setClientId <username> [clientid]\n");
	printf("Add a role to a client:      addClientRole <username> <rolename> [priority]\n");
	printf("    Higher priority (larger numerical value) roles are evaluated first.\n");
	printf("Remove role from a client:   removeClientRole <username> <rolename>\n");
	printf("Get client information:      getClient <username>\n");
	printf("List all clients:            listClients [count [offset]]\n");
	printf("Enable client:               enableClient <username>\n");
	printf("Disable client:              disableClient <username>\n");
	printf("\nGroups\n------\n");
	printf("Create a new group:          createGroup <groupname>\n");
	printf("Delete a group:              deleteGroup <groupname>\n");
	printf("Add a role to a group:       addGroupRole <groupname> <rolename> [priority]\n");
	printf("    Higher priority (larger numerical value) roles are evaluated first.\n");
	printf("Remove role from a group:    removeGroupRole <groupname> <rolename>\n");
	printf("Add client to a group:       addGroupClient <groupname> <username> [priority]\n");
	printf("    Priority sets the group priority for the given client only.\n");
	printf("    Higher priority (larger numerical value) groups are evaluated first.\n");
	printf("Remove client from a group:  removeGroupClient <groupname> <username>\n");
	printf("Get group information:       getGroup <groupname>\n");
	printf("List all groups:             listGroups [count [offset]]\n");
	printf("\nRoles\n-----\n");
	printf("Create a new role:           createRole <rolename>\n");
	printf("Delete a role:               deleteRole <rolename>\n");
	printf("Add an ACL to a role:        addRoleACL <rolename> <acltype> <topicFilter> allow|deny [priority]\n");
	printf("    Higher priority (larger numerical value) ACLs are evaluated first.\n");
	printf("Remove ACL from a role:      removeRoleACL <rolename> <acltype> <topicFilter>\n");
	printf("Get role information:        getRole <rolename>\n");
	printf("List all roles:              listRoles [count [offset]]\n");
	printf("\nacltype:  publishClientSend | publishClientReceive\n");
	printf("           | subscribeLiteral | subscribePattern\n");
	printf("           | unsubscribeLiteral | unsubscribePattern\n");
	printf("\nFor more information see:\n");
	printf("    " CORV_DOC_URL "documentation/dynamic-security/\n\n");
}

/* ---- builders ------------------------------------------------------------------------------------ */

/* Each builder gets the words after the command word and the command object (already holding
 * "command"); 0 or a module result. */
typedef int (*builder_fn)(int n, char **args, cJSON *obj);

bool add_text(cJSON *obj, const char *key, const char *value)
{
	return cJSON_AddStringToObject(obj, key, value) != nullptr;
}

bool add_int(cJSON *obj, const char *key, int value)
{
	return cJSON_AddNumberToObject(obj, key, value) != nullptr;
}

/* "allow" / "deny" in any case; -1 for anything else. */
int parse_access(const char *word)
{
	if(!strcasecmp(word, "allow")) {
		return 1;
	}
	if(!strcasecmp(word, "deny")) {
		return 0;
	}
	return -1;
}

const char *const role_acltypes[] = {"publishClientSend", "publishClientReceive", "subscribeLiteral",
									 "subscribePattern", "unsubscribeLiteral", "unsubscribePattern"};
const char *const default_acltypes[] = {"publishClientSend", "publishClientReceive", "subscribe", "unsubscribe"};

template <size_t N> bool one_of(const char *word, const char *const (&list)[N])
{
	for(const char *item : list) {
		if(!strcasecmp(word, item)) {
			return true;
		}
	}
	return false;
}

int build_create_client(int n, char **args, cJSON *obj)
{
	if(n < 1) {
		return CORV_ERR_INVAL;
	}
	const char *username = args[0];
	const char *clientid = nullptr;
	char *password = nullptr;
	for(int i = 1; i < n; i++) {
		if(!strcmp(args[i], "-c") || !strcmp(args[i], "-i")) {
			if(i == n - 1) {
				fprintf(stderr, "Error: -i argument given, but no clientid provided.\n");
				return CORV_ERR_INVAL;
			}
			clientid = args[++i];
		} else if(!strcmp(args[i], "-p")) {
			if(i == n - 1) {
				fprintf(stderr, "Error: -p argument given, but no password provided.\n");
				return CORV_ERR_INVAL;
			}
			password = args[++i];
		}
		/* other words are ignored */
	}
	password_buffer typed;
	if(!password) {
		char prompt[200], verify[200];
		printf("Enter new password for %s. Press return for no password (user will be unable to login).\n", username);
		fflush(stdout);
		snprintf(prompt, sizeof(prompt), "New password for %s: ", username);
		snprintf(verify, sizeof(verify), "Reenter password for %s: ", username);
		int rc = get_password(prompt, verify, true, typed.text, sizeof(typed.text));
		if(rc == 0) {
			password = typed.text;
		} else if(rc == 2) {
			fprintf(stderr, "Error: Passwords do not match.\n");
			return CORV_ERR_UNKNOWN; /* nothing sent: not a success */
		} else {
			printf("\n");
		}
	}
	if(!add_text(obj, "username", username) || (clientid && !add_text(obj, "clientid", clientid))
	   || (password && !add_text(obj, "password", password))) {
		return CORV_ERR_NOMEM;
	}
	/* Out of the process list for as long as we run (the typed buffer is cleansed anyway). */
	if(password && password != typed.text) {
		OPENSSL_cleanse(password, strlen(password));
	}
	return 0;
}

int build_username(int n, char **args, cJSON *obj)
{
	if(n != 1) {
		return CORV_ERR_INVAL;
	}
	return add_text(obj, "username", args[0]) ? 0 : CORV_ERR_NOMEM;
}

int build_set_client_id(int n, char **args, cJSON *obj)
{
	if(n < 1 || n > 2) {
		return CORV_ERR_INVAL;
	}
	if(!add_text(obj, "username", args[0]) || (n == 2 && !add_text(obj, "clientid", args[1]))) {
		return CORV_ERR_NOMEM;
	}
	return 0;
}

int build_set_client_password(int n, char **args, cJSON *obj)
{
	if(n < 1 || n > 2) {
		return CORV_ERR_INVAL;
	}
	password_buffer typed;
	const char *password = n == 2 ? args[1] : nullptr;
	if(!password) {
		char prompt[200], verify[200];
		snprintf(prompt, sizeof(prompt), "New password for %s: ", args[0]);
		snprintf(verify, sizeof(verify), "Reenter password for %s: ", args[0]);
		int rc = get_password(prompt, verify, false, typed.text, sizeof(typed.text));
		if(rc) {
			if(rc == 2) {
				fprintf(stderr, "Error: Passwords do not match.\n");
			}
			return CORV_ERR_UNKNOWN; /* nothing sent: not a success */
		}
		password = typed.text;
	}
	if(!add_text(obj, "username", args[0]) || !add_text(obj, "password", password)) {
		return CORV_ERR_NOMEM;
	}
	if(n == 2) {
		OPENSSL_cleanse(args[1], strlen(args[1])); /* out of the process list */
	}
	return 0;
}

/* Two names and an optional priority; key1/key2 name the members in the order they are sent. */
int build_pair_priority(int n, char **args, cJSON *obj, const char *key_first_word, const char *key_second_word,
						bool second_first)
{
	if(n < 2 || n > 3) {
		return CORV_ERR_INVAL;
	}
	int priority = n == 3 ? atoi(args[2]) : -1;
	bool ok = second_first ? add_text(obj, key_second_word, args[1]) && add_text(obj, key_first_word, args[0])
						   : add_text(obj, key_first_word, args[0]) && add_text(obj, key_second_word, args[1]);
	if(!ok || (priority != -1 && !add_int(obj, "priority", priority))) {
		return CORV_ERR_NOMEM;
	}
	return 0;
}

int build_client_role(int n, char **args, cJSON *obj)
{
	return build_pair_priority(n, args, obj, "username", "rolename", false);
}

int build_group_role(int n, char **args, cJSON *obj)
{
	return build_pair_priority(n, args, obj, "groupname", "rolename", false);
}

int build_group_client(int n, char **args, cJSON *obj)
{
	/* The group comes first on the command line, the username first in the object. */
	return build_pair_priority(n, args, obj, "groupname", "username", true);
}

int build_list(int n, char **args, cJSON *obj)
{
	if(n > 2) {
		return CORV_ERR_INVAL;
	}
	int count = n >= 1 ? atoi(args[0]) : 0;
	int offset = n >= 2 ? atoi(args[1]) : 0;
	if((count > 0 && !add_int(obj, "count", count)) || (offset > 0 && !add_int(obj, "offset", offset))) {
		return CORV_ERR_NOMEM;
	}
	return 0;
}

int build_groupname(int n, char **args, cJSON *obj)
{
	if(n != 1) {
		return CORV_ERR_INVAL;
	}
	return add_text(obj, "groupname", args[0]) ? 0 : CORV_ERR_NOMEM;
}

int build_rolename(int n, char **args, cJSON *obj)
{
	if(n != 1) {
		return CORV_ERR_INVAL;
	}
	return add_text(obj, "rolename", args[0]) ? 0 : CORV_ERR_NOMEM;
}

int build_no_args(int, char **, cJSON *)
{
	return 0;
}

int build_add_role_acl(int n, char **args, cJSON *obj)
{
	if(n < 4 || n > 5) {
		return CORV_ERR_INVAL;
	}
	if(!one_of(args[1], role_acltypes)) {
		return CORV_ERR_INVAL;
	}
	int allow = parse_access(args[3]);
	if(allow < 0) {
		return CORV_ERR_INVAL;
	}
	int priority = n == 5 ? atoi(args[4]) : -1;
	if(!add_text(obj, "rolename", args[0]) || !add_text(obj, "acltype", args[1]) || !add_text(obj, "topic", args[2])
	   || !cJSON_AddBoolToObject(obj, "allow", allow == 1)
	   || (priority != -1 && !add_int(obj, "priority", priority))) {
		return CORV_ERR_NOMEM;
	}
	return 0;
}

int build_remove_role_acl(int n, char **args, cJSON *obj)
{
	if(n != 3) {
		return CORV_ERR_INVAL;
	}
	if(!one_of(args[1], role_acltypes)) {
		return CORV_ERR_INVAL;
	}
	if(!add_text(obj, "rolename", args[0]) || !add_text(obj, "acltype", args[1]) || !add_text(obj, "topic", args[2])) {
		return CORV_ERR_NOMEM;
	}
	return 0;
}

int build_set_default_acl_access(int n, char **args, cJSON *obj)
{
	if(n != 2) {
		return CORV_ERR_INVAL;
	}
	if(!one_of(args[0], default_acltypes)) {
		return CORV_ERR_INVAL;
	}
	int allow = parse_access(args[1]);
	if(allow < 0) {
		fprintf(stderr, "Error: access must be \"allow\" or \"deny\".\n");
		return CORV_ERR_INVAL;
	}
	cJSON *acls = cJSON_AddArrayToObject(obj, "acls");
	cJSON *acl = cJSON_CreateObject();
	if(!acls || !acl) {
		cJSON_Delete(acl);
		return CORV_ERR_NOMEM;
	}
	cJSON_AddItemToArray(acls, acl);
	if(!add_text(acl, "acltype", args[0]) || !cJSON_AddBoolToObject(acl, "allow", allow == 1)) {
		return CORV_ERR_NOMEM;
	}
	return 0;
}

struct command_entry {
	const char *name;
	builder_fn build;
	bool as_typed; /* the command word is sent as the user typed it */
};

const command_entry commands[] = {
	{"createClient", build_create_client, false},
	{"deleteClient", build_username, false},
	{"getClient", build_username, false},
	{"enableClient", build_username, true},
	{"disableClient", build_username, true},
	{"setClientId", build_set_client_id, false},
	{"setClientPassword", build_set_client_password, false},
	{"addClientRole", build_client_role, true},
	{"removeClientRole", build_client_role, true},
	{"listClients", build_list, false},
	{"listGroups", build_list, false},
	{"listRoles", build_list, false},
	{"createGroup", build_groupname, false},
	{"deleteGroup", build_groupname, false},
	{"getGroup", build_groupname, false},
	{"setAnonymousGroup", build_groupname, false},
	{"getAnonymousGroup", build_no_args, false},
	{"getDefaultACLAccess", build_no_args, false},
	{"addGroupRole", build_group_role, true},
	{"removeGroupRole", build_group_role, true},
	{"addGroupClient", build_group_client, true},
	{"removeGroupClient", build_group_client, true},
	{"createRole", build_rolename, false},
	{"deleteRole", build_rolename, false},
	{"getRole", build_rolename, false},
	{"addRoleACL", build_add_role_acl, false},
	{"removeRoleACL", build_remove_role_acl, false},
	{"setDefaultACLAccess", build_set_default_acl_access, false},
};

/* ---- reply printing ------------------------------------------------------------------------------ */

const char *text_of(const cJSON *obj, const char *key)
{
	const cJSON *j = cJSON_GetObjectItemCaseSensitive(obj, key);
	return cJSON_IsString(j) ? j->valuestring : nullptr;
}


/* One list of a get reply: the label on the first printed line only, so the values line up. */
void print_list(const cJSON *obj, const char *member, const char *label, int width, const char *key,
				const char *key2)
{
	const cJSON *list = cJSON_GetObjectItemCaseSensitive(obj, member);
	if(!cJSON_IsArray(list)) {
		printf("%s\n", label);
		return;
	}
	const cJSON *item;
	cJSON_ArrayForEach(item, list)
	{
		if(cJSON_IsObject(item)) {
			const char *value = text_of(item, key);
			if(!value) {
				continue;
			}
			printf("%-*s %s", width, label, value);
			if(key2) {
				printf(" (%s: ", key2);
				const cJSON *v2 = cJSON_GetObjectItemCaseSensitive(item, key2);
				if(!v2) {
					printf("-1");
				} else if(cJSON_IsString(v2)) {
					printf("%s", v2->valuestring);
				} else {
					char *text = cJSON_PrintUnformatted(v2);
					printf("%s", text ? text : "");
					free(text);
				}
				printf(")");
			}
			printf("\n");
		} else if(cJSON_IsString(item)) {
			printf("%-*s %s\n", width, label, item->valuestring);
		} else {
			printf("\n");
		}
		label = "";
	}
}

int invalid_response(void)
{
	fprintf(stderr, "Error: Invalid response from server.\n");
	return CORV_ERR_UNKNOWN;
}

int print_name_list(const cJSON *data, const char *member, const char *key)
{
	const cJSON *list = cJSON_GetObjectItemCaseSensitive(data, member);
	if(!cJSON_IsArray(list)) {
		return invalid_response();
	}
	const cJSON *item;
	cJSON_ArrayForEach(item, list)
	{
		if(cJSON_IsString(item)) {
			printf("%s\n", item->valuestring);
		} else if(const char *name = text_of(item, key)) {
			printf("%s\n", name);
		}
	}
	return 0;
}

int print_client(const cJSON *data)
{
	const cJSON *client = cJSON_GetObjectItemCaseSensitive(data, "client");
	const char *username = text_of(client, "username");
	if(!username) {
		return invalid_response();
	}
	printf("%-*s %s\n", 12, "Username:", username);
	if(const char *clientid = text_of(client, "clientid")) {
		printf("%-*s %s\n", 12, "Clientid:", clientid);
	} else {
		printf("Clientid:\n");
	}
	const cJSON *disabled = cJSON_GetObjectItemCaseSensitive(client, "disabled");
	if(cJSON_IsBool(disabled)) {
		printf("%-*s %s\n", 12, "Disabled:", cJSON_IsTrue(disabled) ? "true" : "false");
	}
	print_list(client, "roles", "Roles:", 12, "rolename", "priority");
	print_list(client, "groups", "Groups:", 12, "groupname", "priority");
	print_list(client, "connections", "Connections:", 12, "address", nullptr);
	return 0;
}

int print_group(const cJSON *data)
{
	const cJSON *group = cJSON_GetObjectItemCaseSensitive(data, "group");
	const char *groupname = text_of(group, "groupname");
	if(!groupname) {
		return invalid_response();
	}
	printf("Groupname: %s\n", groupname);
	print_list(group, "roles", "Roles:", 10, "rolename", "priority");
	print_list(group, "clients", "Clients:", 10, "username", nullptr);
	return 0;
}

int print_role(const cJSON *data)
{
	const cJSON *role = cJSON_GetObjectItemCaseSensitive(data, "role");
	const char *rolename = text_of(role, "rolename");
	if(!rolename) {
		return invalid_response();
	}
	printf("Rolename: %s\n", rolename);
	const cJSON *acls = cJSON_GetObjectItemCaseSensitive(role, "acls");
	if(cJSON_IsArray(acls)) {
		bool first = true;
		const cJSON *acl;
		cJSON_ArrayForEach(acl, acls)
		{
			const char *acltype = text_of(acl, "acltype");
			if(!acltype) {
				continue;
			}
			printf(first ? "ACLs:     %-20s" : "          %-20s", acltype);
			first = false;
			const cJSON *allow = cJSON_GetObjectItemCaseSensitive(acl, "allow");
			if(cJSON_IsBool(allow)) {
				printf(" : %s", cJSON_IsTrue(allow) ? "allow" : "deny ");
			}
			if(const char *topic = text_of(acl, "topic")) {
				printf(" : %s", topic);
			}
			const cJSON *priority = cJSON_GetObjectItemCaseSensitive(acl, "priority");
			printf(" (priority: %d)\n", cJSON_IsNumber(priority) ? (int)priority->valuedouble : -1);
		}
	}
	return 0;
}

int print_default_access(const cJSON *data)
{
	const cJSON *acls = cJSON_GetObjectItemCaseSensitive(data, "acls");
	if(!cJSON_IsArray(acls)) {
		return invalid_response();
	}
	const cJSON *acl;
	cJSON_ArrayForEach(acl, acls)
	{
		const char *acltype = text_of(acl, "acltype");
		const cJSON *allow = cJSON_GetObjectItemCaseSensitive(acl, "allow");
		if(!acltype || !cJSON_IsBool(allow)) {
			return invalid_response();
		}
		printf("%-20s : %s\n", acltype, cJSON_IsTrue(allow) ? "allow" : "deny");
	}
	return 0;
}

int print_anonymous_group(const cJSON *data)
{
	const char *name = text_of(cJSON_GetObjectItemCaseSensitive(data, "group"), "groupname");
	if(!name) {
		return invalid_response();
	}
	printf("%s\n", name);
	return 0;
}

int zirozu__payload_callback(ctrl_request_ctx *, long payloadlen, const void *payload)
{
	cJSON *tree = cJSON_ParseWithLength(static_cast<const char *>(payload), (size_t)payloadlen);
	if(!tree) {
		fprintf(stderr, "Error: Payload not JSON.\n");
		return CORV_ERR_UNKNOWN;
	}
	int rc = CORV_ERR_UNKNOWN;
	const cJSON *responses = cJSON_GetObjectItemCaseSensitive(tree, "responses");
	const cJSON *first = cJSON_IsArray(responses) ? cJSON_GetArrayItem(responses, 0) : nullptr;
	const char *command = first ? text_of(first, "command") : nullptr;
	if(!command) {
		fprintf(stderr, "Error: Payload missing data.\n");
	} else if(const char *error = text_of(first, "error")) {
		fprintf(stderr, "%s: Error: %s.\n", command, error);
	} else {
		const cJSON *data = cJSON_GetObjectItemCaseSensitive(first, "data");
		if(!strcasecmp(command, "listClients")) {
			rc = print_name_list(data, "clients", "username");
		} else if(!strcasecmp(command, "listGroups")) {
			rc = print_name_list(data, "groups", "groupname");
		} else if(!strcasecmp(command, "listRoles")) {
			rc = print_name_list(data, "roles", "rolename");
		} else if(!strcasecmp(command, "getClient")) {
			rc = print_client(data);
		} else if(!strcasecmp(command, "getGroup")) {
			rc = print_group(data);
		} else if(!strcasecmp(command, "getRole")) {
			rc = print_role(data);
		} else if(!strcasecmp(command, "getDefaultACLAccess")) {
			rc = print_default_access(data);
		} else if(!strcasecmp(command, "getAnonymousGroup")) {
			rc = print_anonymous_group(data);
		} else {
			rc = 0;
		}
	}
	cJSON_Delete(tree);
	return rc;
}

} // namespace

int zirozu__main(int argc, char *argv[], ctrl_request_ctx *ctx)
{
	if(argc < 1) {
		return CORV_ERR_INVAL;
	}
	const char *word = argv[0];
	if(!strcasecmp(word, "help")) {
		print_zirozu_usage();
		return -1;
	}
	if(!strcasecmp(word, "init")) {
		return zirozu_init(argc - 1, argv + 1);
	}
	if(!strcasecmp(word, "setClientPassword") && ctx->cfg.data_file) {
		return zirozu_client__file_set_password(argc - 1, argv + 1, ctx->cfg.data_file);
	}

	const command_entry *entry = nullptr;
	for(const auto &c : commands) {
		if(!strcasecmp(word, c.name)) {
			entry = &c;
			break;
		}
	}
	if(!entry) {
		fprintf(stderr, "Command '%s' not recognised.\n", word);
		return CORV_ERR_UNKNOWN;
	}
	if(ctx->cfg.data_file) {
		/* Only the password can be changed in a file; everything else needs the running plugin. */
		fprintf(stderr, "Error: Only 'setClientPassword' can be used with -f.\n");
		return CORV_ERR_UNKNOWN;
	}

	ctx->payload_callback = zirozu__payload_callback;
	free(ctx->request_topic);
	free(ctx->response_topic);
	ctx->request_topic = strdup("$CONTROL/dynamic-security/v1");
	ctx->response_topic = strdup("$CONTROL/dynamic-security/v1/response");
	if(!ctx->request_topic || !ctx->response_topic) {
		return CORV_ERR_NOMEM;
	}

	cJSON *tree = cJSON_CreateObject();
	cJSON *cmds = tree ? cJSON_AddArrayToObject(tree, "commands") : nullptr;
	cJSON *obj = cJSON_CreateObject();
	if(!cmds || !obj) {
		cJSON_Delete(tree);
		cJSON_Delete(obj);
		return CORV_ERR_NOMEM;
	}
	cJSON_AddItemToArray(cmds, obj);
	if(!add_text(obj, "command", entry->as_typed ? word : entry->name)) {
		cJSON_Delete(tree);
		return CORV_ERR_NOMEM;
	}
	int rc = entry->build(argc - 1, argv + 1, obj);
	if(rc) {
		cJSON_Delete(tree);
		return rc;
	}
	ctx->payload = cJSON_PrintUnformatted(tree);
	/* The request may hold a password: wipe the tree's copy before it is freed. */
	cJSON *pw = cJSON_GetObjectItemCaseSensitive(obj, "password");
	if(cJSON_IsString(pw)) {
		OPENSSL_cleanse(pw->valuestring, strlen(pw->valuestring));
	}
	cJSON_Delete(tree);
	if(!ctx->payload) {
		fprintf(stderr, "Error: Out of memory.\n");
		return CORV_ERR_NOMEM;
	}
	return 0;
}
