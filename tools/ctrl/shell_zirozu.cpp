/* Shell dynsec mode: dynamic-security commands on $CONTROL/dynamic-security/v1. The client, group
 * and role names offered by completion are refilled from list replies. */
#include "shell.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <initializer_list>

#include <openssl/crypto.h>

#include "corvelane.h"

namespace {

// Runs the shell's dynsec mode: it turns typed lines into JSON requests and prints the replies.
// zirozu_line sends table-driven commands through generic helpers and the others through their own
// builders, which check the words before creating a cJSON object. Replies come back through
// zirozu_response, which prints details or refills the completion name lists. Those lists are
// shared by many commands in the tree, so one refill updates them together. The flag
// print_list_names links request and reply: it must be set before a list request is sent, and the
// refill clears it.
struct completion_tree *zirozu_tree = nullptr;
// These three lists are created together and freed together. The tree's commands hold pointers to
// them, so a refill changes the contents and keeps the list objects.
struct completion_tree_arg_list *client_names = nullptr;
struct completion_tree_arg_list *group_names = nullptr;
struct completion_tree_arg_list *role_names = nullptr;
bool print_list_names = false; /* typed list commands print; the silent refresh does not */

// ACL types a role entry may use. The default access commands take the shorter set below, which
// does not split subscribe and unsubscribe into literal and pattern.
const char *const role_acltypes[] = {"publishClientReceive", "publishClientSend", "subscribeLiteral",
									 "subscribePattern", "unsubscribeLiteral", "unsubscribePattern"};
const char *const default_acltypes[] = {"publishClientReceive", "publishClientSend", "subscribe", "unsubscribe"};

// Compares without regard to case and returns the list's own spelling, or null when there is no
// match. N comes from the array, so the length cannot get out of step with it.
template <size_t N> const char *find_word(const char *word, const char *const (&list)[N])
{
	for(const char *item : list) {
		if(!strcasecmp(word, item)) {
			return item;
		}
	}
	return nullptr;
}

// Starts a request holding just the "command" member. It returns null when either allocation
// fails, so callers have one test to make.
cJSON *command_object(const char *command)
{
	cJSON *obj = cJSON_CreateObject();
	if(obj && !cJSON_AddStringToObject(obj, "command", command)) {
		cJSON_Delete(obj);
		return nullptr;
	}
	return obj;
}

/* Prints the command's grammar, then which word was wrong when one was; the result of a mistyped
 * command. */
int usage_error(const char *grammar, const char *what = nullptr, const char *word = nullptr)
{
	ctrl_shell_printf("%s", grammar);
	// word is printed only together with what, so a caller that gives what must pass a non-null
	// word.
	if(what) {
		ctrl_shell_printf("Invalid %s '%s'\n", what, word);
	}
	return CORV_ERR_INVAL;
}

/* Sends a request that was built in full; one that could not be built is freed and gives 1. */
int publish_if_built(cJSON *obj, bool built)
{
	if(!built) {
		// obj may be null here, which cJSON_Delete accepts. Callers can therefore pass "obj &&
		// ..." as built without a null check of their own.
		cJSON_Delete(obj);
		return 1;
	}
	// The callers do not touch obj again after this call.
	return ctrl_shell_publish_blocking(obj);
}

/* ---- completion tree --------------------------------------------------------------------------- */

struct completion_tree_arg_list *shared_list(void)
{
	completion_tree_arg_list *list = completion_tree_cmd_new_arg_list();
	if(list) {
		// Marks a list that several commands refer to. ctrl_shell__zirozu_cleanup frees these
		// lists itself, after the tree.
		list->is_shared = true;
	}
	return list;
}

// Gives cmd a list of its own with fixed words, for arguments whose choices do not depend on the
// broker.
template <size_t N> void add_word_list(completion_tree_cmd *cmd, const char *const (&words)[N])
{
	completion_tree_arg_list *list = completion_tree_cmd_add_arg_list(cmd);
	for(const char *w : words) {
		completion_tree_arg_list_add_arg(list, w);
	}
}

// Fills in the command tree. The order in which lists are appended to a command is the order of
// its arguments: addGroupClient offers group names first and client names second.
void build_tree(void)
{
	zirozu_tree = static_cast<completion_tree *>(calloc(1, sizeof(completion_tree)));
	if(!zirozu_tree) {
		return;
	}
	// client_names stands for all three lists, since they are made and dropped together.
	if(!client_names) {
		client_names = shared_list();
		group_names = shared_list();
		role_names = shared_list();
	}
	static const char *const allow_deny[] = {"allow", "deny"};
	static const char *const text_fields[] = {"textName", "textDescription"};
	static const char *const role_fields[] = {"allowWildcardSubs", "textName", "textDescription"};

	completion_tree_cmd *help = completion_tree_cmd_add(zirozu_tree, nullptr, "help");
	// Passed with the later commands so that "help" can complete their names.
	completion_tree_arg_list *h = completion_tree_cmd_add_arg_list(help);
	completion_tree_cmd *cmd;

	cmd = completion_tree_cmd_add(zirozu_tree, h, "addClientRole");
	completion_tree_cmd_append_arg_list(cmd, client_names);
	completion_tree_cmd_append_arg_list(cmd, role_names);
	cmd = completion_tree_cmd_add(zirozu_tree, h, "addGroupClient");
	completion_tree_cmd_append_arg_list(cmd, group_names);
	completion_tree_cmd_append_arg_list(cmd, client_names);
	cmd = completion_tree_cmd_add(zirozu_tree, h, "addGroupRole");
	completion_tree_cmd_append_arg_list(cmd, group_names);
	completion_tree_cmd_append_arg_list(cmd, role_names);
	cmd = completion_tree_cmd_add(zirozu_tree, h, "addRoleACL");
	completion_tree_cmd_append_arg_list(cmd, role_names);
	// The same array is used to check the typed word in command_add_role_acl, so completion and
	// validation agree.
	add_word_list(cmd, role_acltypes);
	add_word_list(cmd, allow_deny);
	completion_tree_cmd_add(zirozu_tree, h, "createClient");
	completion_tree_cmd_add(zirozu_tree, h, "createGroup");
	completion_tree_cmd_add(zirozu_tree, h, "createRole");
	completion_tree_cmd_append_arg_list(completion_tree_cmd_add(zirozu_tree, h, "deleteClient"), client_names);
	completion_tree_cmd_append_arg_list(completion_tree_cmd_add(zirozu_tree, h, "deleteGroup"), group_names);
	completion_tree_cmd_append_arg_list(completion_tree_cmd_add(zirozu_tree, h, "deleteRole"), role_names);
	completion_tree_cmd_append_arg_list(completion_tree_cmd_add(zirozu_tree, h, "disableClient"), client_names);
	completion_tree_cmd_append_arg_list(completion_tree_cmd_add(zirozu_tree, h, "enableClient"), client_names);
	completion_tree_cmd_add(zirozu_tree, h, "getAnonymousGroup");
	completion_tree_cmd_add(zirozu_tree, h, "getDetails");
	completion_tree_cmd_append_arg_list(completion_tree_cmd_add(zirozu_tree, h, "getClient"), client_names);
	completion_tree_cmd_add(zirozu_tree, h, "getDefaultACLAccess");
	completion_tree_cmd_append_arg_list(completion_tree_cmd_add(zirozu_tree, h, "getGroup"), group_names);
	completion_tree_cmd_append_arg_list(completion_tree_cmd_add(zirozu_tree, h, "getRole"), role_names);
	completion_tree_cmd_add(zirozu_tree, h, "listClients");
	completion_tree_cmd_add(zirozu_tree, h, "listGroups");
	completion_tree_cmd_add(zirozu_tree, h, "listRoles");
	cmd = completion_tree_cmd_add(zirozu_tree, h, "removeClientRole");
	completion_tree_cmd_append_arg_list(cmd, client_names);
	completion_tree_cmd_append_arg_list(cmd, role_names);
	cmd = completion_tree_cmd_add(zirozu_tree, h, "removeGroupClient");
	completion_tree_cmd_append_arg_list(cmd, group_names);
	completion_tree_cmd_append_arg_list(cmd, client_names);
	cmd = completion_tree_cmd_add(zirozu_tree, h, "removeGroupRole");
	completion_tree_cmd_append_arg_list(cmd, group_names);
	completion_tree_cmd_append_arg_list(cmd, role_names);
	cmd = completion_tree_cmd_add(zirozu_tree, h, "removeRoleACL");
	completion_tree_cmd_append_arg_list(cmd, role_names);
	add_word_list(cmd, role_acltypes);
	completion_tree_cmd_append_arg_list(completion_tree_cmd_add(zirozu_tree, h, "setAnonymousGroup"), group_names);
	completion_tree_cmd_append_arg_list(completion_tree_cmd_add(zirozu_tree, h, "setClientId"), client_names);
	completion_tree_cmd_append_arg_list(completion_tree_cmd_add(zirozu_tree, h, "setClientPassword"), client_names);
	cmd = completion_tree_cmd_add(zirozu_tree, h, "modifyClient");
	completion_tree_cmd_append_arg_list(cmd, client_names);
	add_word_list(cmd, text_fields);
	cmd = completion_tree_cmd_add(zirozu_tree, h, "modifyGroup");
	completion_tree_cmd_append_arg_list(cmd, group_names);
	add_word_list(cmd, text_fields);
	cmd = completion_tree_cmd_add(zirozu_tree, h, "modifyRole");
	completion_tree_cmd_append_arg_list(cmd, role_names);
	add_word_list(cmd, role_fields);
	cmd = completion_tree_cmd_add(zirozu_tree, h, "setDefaultACLAccess");
	add_word_list(cmd, default_acltypes);
	add_word_list(cmd, allow_deny);
	completion_tree_cmd_add(zirozu_tree, h, "disconnect");
	completion_tree_cmd_add(zirozu_tree, h, "return");
	completion_tree_cmd_add(zirozu_tree, h, "exit");
}

/* ---- requests -------------------------------------------------------------------------------- */

int send_silently(const char *command)
{
	// Cleared before sending, because the reply handler reads the flag when the list arrives.
	print_list_names = false;
	return ctrl_shell_command_generic_arg0(command);
}

// Sends a list request with optional paging. "listClients 10 20" adds count 10 and offset 20,
// while a bare "listClients" adds neither member.
void command_list(const char *command, char **saveptr)
{
	cJSON *obj = command_object(command);
	if(!obj) {
		return;
	}
	char *count = strtok_r(nullptr, " ", saveptr);
	// The offset is looked for only after a count, so a single number is taken as the count.
	char *offset = count ? strtok_r(nullptr, " ", saveptr) : nullptr;
	if((count && !cJSON_AddNumberToObject(obj, "count", atoi(count)))
	   || (offset && !cJSON_AddNumberToObject(obj, "offset", atoi(offset)))) {
		cJSON_Delete(obj);
		return;
	}
	// Set only once the request is complete, so a failed build does not leave the flag on for a
	// later reply.
	print_list_names = true;
	ctrl_shell_publish_blocking(obj);
}

/* Asks twice without echo; false (and the reason printed) when no usable password was typed. */
bool ask_password(char *buf, int len)
{
	char again[200];
	// The second prompt is skipped when the first fails. If the second fails, buf already holds
	// the first entry, which is why it is wiped here.
	if(!ctrl_shell_get_password(buf, len) || !ctrl_shell_get_password(again, sizeof(again))) {
		OPENSSL_cleanse(buf, (size_t)len);
		ctrl_shell_printf("No password.\n");
		return false;
	}
	bool same = !strcmp(buf, again);
	// The second copy has served its purpose after the comparison and is wiped whether or not the
	// two matched. buf keeps the password only when true is returned.
	OPENSSL_cleanse(again, sizeof(again));
	if(!same) {
		OPENSSL_cleanse(buf, (size_t)len);
		ctrl_shell_printf("Passwords do not match.\n");
		return false;
	}
	return true;
}

// Builds createClient from up to three words, asking for the password if it is left out. Returns
// CORV_ERR_INVAL for bad input, otherwise the result of building and publishing.
int command_create_client(char **saveptr)
{
	char *username = strtok_r(nullptr, " ", saveptr);
	// Later words are read only if the earlier one was there, so a client id can be given only
	// after a password.
	char *password = username ? strtok_r(nullptr, " ", saveptr) : nullptr;
	char *clientid = password ? strtok_r(nullptr, " ", saveptr) : nullptr;
	/* The shell takes words by position: "-p secret" (the one-shot tool's syntax) would otherwise
	 * set the password "-p". */
	bool option_word = (password && password[0] == '-') || (clientid && clientid[0] == '-');
	if(!username || option_word) {
		if(option_word) {
			ctrl_shell_printf("createClient takes no options here: give the password and client id as words.\n");
		}
		ctrl_shell_printf("createClient username [password [clientid]]\n");
		ctrl_shell_printf("createClient username password [clientid]\n");
		return CORV_ERR_INVAL;
	}
	// Must live as long as password, which may point into it until the request is built.
	char typed[200];
	if(!password) {
		if(!ask_password(typed, sizeof(typed))) {
			return CORV_ERR_INVAL;
		}
		password = typed;
	}
	cJSON *obj = command_object("createClient");
	// The && chain stops at the first failed allocation, and publish_if_built then frees what
	// exists. The client id is left out of the request when none was typed.
	bool ok = obj && cJSON_AddStringToObject(obj, "username", username)
			  && cJSON_AddStringToObject(obj, "password", password)
			  && (!clientid || cJSON_AddStringToObject(obj, "clientid", clientid));
	// cJSON has copied the string by now, so the buffer can be wiped before the blocking publish.
	// When the password came as a word, this wipes an unused buffer.
	OPENSSL_cleanse(typed, sizeof(typed));
	return publish_if_built(obj, ok);
}

// Changes a client's password. When the client is the user this shell is logged in as, the new
// password is also announced to the connection code for the duration of the request.
int command_set_client_password(char **saveptr)
{
	char *username = strtok_r(nullptr, " ", saveptr);
	char *password = username ? strtok_r(nullptr, " ", saveptr) : nullptr;
	if(!username) {
		ctrl_shell_printf("setClientPassword <username> [password]\n");
		return CORV_ERR_INVAL;
	}
	char typed[200];
	if(!password) {
		if(!ask_password(typed, sizeof(typed))) {
			return CORV_ERR_INVAL;
		}
		password = typed;
	}
	cJSON *obj = command_object("setClientPassword");
	bool ok = obj && cJSON_AddStringToObject(obj, "username", username)
			  && cJSON_AddStringToObject(obj, "password", password);
	bool own = ctrl_shell_is_own_username(username);
	if(own) {
		/* The broker disconnects us after the change: reconnect with the new password. */
		ctrl_shell_expect_own_password(password);
	}
	// Has to come after both the JSON copy and the expect call, since password may point at this
	// buffer.
	OPENSSL_cleanse(typed, sizeof(typed));
	int rc = publish_if_built(obj, ok);
	if(own) {
		// Withdraws the announced password once the request is over, whatever its result.
		ctrl_shell_expect_own_password(nullptr);
	}
	return rc;
}

// The optional priority stands before the topic, so the number of words decides the meaning.
// "addRoleACL r1 subscribeLiteral allow 5 a/b" gives priority 5 and topic "a/b"; without the 5,
// "a/b" is the third word and becomes the topic with priority -1.
int command_add_role_acl(char **saveptr)
{
	const char *grammar = "addRoleACL rolename acltype allow|deny [priority] topic\n";
	char *rolename = strtok_r(nullptr, " ", saveptr);
	char *acltype = rolename ? strtok_r(nullptr, " ", saveptr) : nullptr;
	char *access = acltype ? strtok_r(nullptr, " ", saveptr) : nullptr;
	char *third = access ? strtok_r(nullptr, " ", saveptr) : nullptr;
	char *fourth = third ? strtok_r(nullptr, " ", saveptr) : nullptr;
	// A non-null third word implies that role, ACL type and access are present too, so the
	// comparisons below cannot meet a null.
	if(!third) {
		return usage_error(grammar);
	}
	const char *topic = fourth ? fourth : third;
	int priority = fourth ? atoi(third) : -1;
	if(!find_word(acltype, role_acltypes)) {
		return usage_error(grammar, "acltype", acltype);
	}
	if(strcasecmp(access, "allow") && strcasecmp(access, "deny")) {
		return usage_error(grammar, "allow/deny", access);
	}
	cJSON *obj = command_object("addRoleACL");
	// By now access is known to be "allow" or "deny" in some letter case, so one comparison is
	// enough to get the boolean.
	return publish_if_built(obj, obj && cJSON_AddStringToObject(obj, "rolename", rolename)
									 && cJSON_AddStringToObject(obj, "acltype", acltype)
									 && cJSON_AddNumberToObject(obj, "priority", priority)
									 && cJSON_AddStringToObject(obj, "topic", topic)
									 && cJSON_AddBoolToObject(obj, "allow", !strcasecmp(access, "allow")));
}

// Takes no access word or priority: the entry to remove is named by role, ACL type and topic.
int command_remove_role_acl(char **saveptr)
{
	const char *grammar = "removeRoleACL rolename acltype topic\n";
	char *rolename = strtok_r(nullptr, " ", saveptr);
	char *acltype = rolename ? strtok_r(nullptr, " ", saveptr) : nullptr;
	char *topic = acltype ? strtok_r(nullptr, " ", saveptr) : nullptr;
	// topic can be non-null only if the two words before it were found.
	if(!topic) {
		return usage_error(grammar);
	}
	if(!find_word(acltype, role_acltypes)) {
		return usage_error(grammar, "acltype", acltype);
	}
	cJSON *obj = command_object("removeRoleACL");
	return publish_if_built(obj, obj && cJSON_AddStringToObject(obj, "rolename", rolename)
									 && cJSON_AddStringToObject(obj, "acltype", acltype)
									 && cJSON_AddStringToObject(obj, "topic", topic));
}

// The request carries an "acls" array, and this command fills it with one entry, such as
// {"acltype": "subscribe", "allow": false} for "subscribe deny".
int command_set_default_acl_access(char **saveptr)
{
	const char *grammar = "setDefaultACLAccess acltype allow|deny\n";
	char *acltype = strtok_r(nullptr, " ", saveptr);
	char *access = acltype ? strtok_r(nullptr, " ", saveptr) : nullptr;
	if(!access) {
		return usage_error(grammar);
	}
	if(!find_word(acltype, default_acltypes)) {
		return usage_error(grammar, "acltype", acltype);
	}
	if(strcasecmp(access, "allow") && strcasecmp(access, "deny")) {
		return usage_error(grammar, "allow/deny", access);
	}
	cJSON *obj = command_object("setDefaultACLAccess");
	cJSON *acls = obj ? cJSON_AddArrayToObject(obj, "acls") : nullptr;
	cJSON *acl = cJSON_CreateObject();
	if(!acls || !acl) {
		// acl is not attached to obj yet, so the two are deleted separately. Either may be null.
		cJSON_Delete(acl);
		cJSON_Delete(obj);
		return 1;
	}
	// From here on obj owns acl, and deleting obj frees both. This is why publish_if_built needs
	// only obj when adding a member fails.
	cJSON_AddItemToArray(acls, acl);
	return publish_if_built(obj, cJSON_AddStringToObject(acl, "acltype", acltype)
									 && cJSON_AddBoolToObject(acl, "allow", !strcasecmp(access, "allow")));
}

/* modify<Kind> name property value: the value is the rest of the line, spaces included. */
int command_modify(const char *command, const char *key, char **saveptr)
{
	char *name = strtok_r(nullptr, " ", saveptr);
	char *property = name ? strtok_r(nullptr, " ", saveptr) : nullptr;
	// After strtok_r has cut off the property, saveptr points at the untouched rest of the line.
	// "modifyClient bob textName Bob Smith" therefore gives the value "Bob Smith", where another
	// strtok_r call would stop at "Bob".
	char *value = property ? *saveptr : nullptr;
	// Skips additional spaces between property and value; spaces inside the value stay.
	while(value && *value == ' ') {
		value++;
	}
	// Covers a missing name, a missing property and a property with nothing behind it.
	if(!value || !value[0]) {
		ctrl_shell_printf("%s %s <property> <value>\n", command, key);
		return CORV_ERR_INVAL;
	}
	cJSON *obj = command_object(command);
	if(!obj || !cJSON_AddStringToObject(obj, key, name)) {
		cJSON_Delete(obj);
		return 1;
	}
	bool ok;
	// The one property sent as a JSON boolean; the two text properties are sent as strings.
	if(!strcasecmp(property, "allowWildcardSubs")) {
		if(strcasecmp(value, "true") && strcasecmp(value, "false")) {
			ctrl_shell_printf("%s %s <property> <value>\n", command, key);
			ctrl_shell_printf("Invalid value '%s'\n", value);
			cJSON_Delete(obj);
			return CORV_ERR_INVAL;
		}
		ok = cJSON_AddBoolToObject(obj, property, !strcasecmp(value, "true")) != nullptr;
	} else if(!strcasecmp(property, "textName") || !strcasecmp(property, "textDescription")) {
		ok = cJSON_AddStringToObject(obj, property, value) != nullptr;
	} else {
		// The property is checked after the object was created, so this way out has to delete it,
		// as does the bad boolean value above.
		ctrl_shell_printf("%s %s <property> <value>\n", command, key);
		ctrl_shell_printf("Unknown property '%s'\n", property);
		cJSON_Delete(obj);
		return CORV_ERR_INVAL;
	}
	return publish_if_built(obj, ok);
}

/* ---- help ------------------------------------------------------------------------------------ */

void print_help(const char *word)
{
	// Without a word, prints the introduction to the mode. Otherwise it looks the word up in the
	// table below and prints its forms and description.
	if(!word) {
		ctrl_shell_printf("You are in dynsec mode, for controlling the dynamic-security clients, groups, and roles used in authentication and authorisation.\n");
		ctrl_shell_printf("Use '%sreturn%s' to leave dynsec mode.\n", ANSI_INPUT, ANSI_RESET);
		ctrl_shell_printf("Find help on a command using '%shelp <command>%s'\n", ANSI_INPUT, ANSI_RESET);
		ctrl_shell_printf("Press tab multiple times to find currently available commands.\n");
		return;
	}
	struct help_entry {
		const char *command;
		// Unused places are null. addRoleACL fills all six, so there is no room for an end marker
		// and the array must grow if a command needs a seventh form.
		const char *forms[6];
		const char *desc;
	};
	static const help_entry entries[] = {
		{"addClientRole", {"addClientRole <username> <rolename> [priority]"}, "\nAdds a role to a client, with an optional priority.\n"},
		{"addGroupClient", {"addGroupClient <groupname> <username> [priority]"}, "\nAdds a client to a group, with an optional priority.\n"},
		{"addGroupRole", {"addGroupRole <groupname> <rolename> [priority]"}, "\nAdds a role to a group, with an optional priority.\n"},
		{"addRoleACL",
		 {"addRoleACL <rolename> publishClientReceive allow|deny [priority] <topic>",
		  "addRoleACL <rolename> publishClientSend allow|deny [priority] <topic>",
		  "addRoleACL <rolename> subscribeLiteral allow|deny [priority] <topic>",
		  "addRoleACL <rolename> subscribePattern allow|deny [priority] <topic>",
		  "addRoleACL <rolename> unsubscribeLiteral allow|deny [priority] <topic>",
		  "addRoleACL <rolename> unsubscribePattern allow|deny [priority] <topic>"},
		 "\nAdds an ACL to a role, with an optional priority.\n"
		 "\nACLs of a specific type within a role are processed in order from highest to lowest priority with the first matching ACL applying.\n"},
		{"createClient", {"createClient <username>", "createClient <username> <password> [clientid]"}, "\nCreate a new client. Without a password you are asked for one.\n"},
		{"createGroup", {"createGroup <groupname>"}, "\nCreate a new group.\n"},
		{"createRole", {"createRole <rolename>"}, "\nCreate a new role.\n"},
		{"deleteClient", {"deleteClient <username>"}, "\nDelete a client.\n"},
		{"deleteGroup", {"deleteGroup <groupname>"}, "\nDelete a group.\n"},
		{"deleteRole", {"deleteRole <rolename>"}, "\nDelete a role.\n"},
		{"disableClient", {"disableClient <username>"}, "\nDisable a client: it can no longer log in.\n"},
		{"enableClient", {"enableClient <username>"}, "\nEnable a disabled client.\n"},
		{"getAnonymousGroup", {"getAnonymousGroup"}, "\nPrint the group that anonymous clients belong to.\n"},
		{"getClient", {"getClient <username>"}, "\nPrint the details of a client.\n"},
		{"getDefaultACLAccess", {"getDefaultACLAccess"}, "\nPrint the default access for each ACL type.\n"},
		{"getDetails", {"getDetails"}, "\nPrint the numbers of clients, groups and roles and the change index.\n"},
		{"getGroup", {"getGroup <groupname>"}, "\nPrint the details of a group.\n"},
		{"getRole", {"getRole <rolename>"}, "\nPrint the details of a role.\n"},
		{"listClients", {"listClients [count [offset]]"}, "\nList clients.\n"},
		{"listGroups", {"listGroups [count [offset]]"}, "\nList groups.\n"},
		{"listRoles", {"listRoles [count [offset]]"}, "\nList roles.\n"},
		{"modifyClient", {"modifyClient <username> textName <text>", "modifyClient <username> textDescription <text>"},
		 "\nModify the text name or text description of a client.\nThese are free-text fields for your own use.\n"},
		{"modifyGroup", {"modifyGroup <groupname> textName <text>", "modifyGroup <groupname> textDescription <text>"},
		 "\nModify the text name or text description of a group.\nThese are free-text fields for your own use.\n"},
		{"modifyRole",
		 {"modifyRole <rolename> allowWildcardSubs true|false", "modifyRole <rolename> textName <text>",
		  "modifyRole <rolename> textDescription <text>"},
		 "\nModify whether a role allows wildcard subscriptions, or its text name or text description.\nThese are free-text fields for your own use.\n"},
		{"removeClientRole", {"removeClientRole <username> <rolename>"}, "\nRemoves a role from a client.\n"},
		{"removeGroupClient", {"removeGroupClient <groupname> <username>"}, "\nRemoves a client from a group.\n"},
		{"removeGroupRole", {"removeGroupRole <groupname> <rolename>"}, "\nRemoves a role from a group.\n"},
		{"removeRoleACL", {"removeRoleACL <rolename> <acltype> <topic>"}, "\nRemoves an ACL from a role.\n"},
		{"setAnonymousGroup", {"setAnonymousGroup <groupname>"}, "\nSet the group that anonymous clients belong to.\n"},
		{"setClientId", {"setClientId <username> <clientid>"}, "\nSet the client id a client must connect with.\n"},
		{"setClientPassword", {"setClientPassword <username> [password]"}, "\nSet a client's password. Without one you are asked for it.\n"},
		{"setDefaultACLAccess",
		 {"setDefaultACLAccess publishClientReceive allow|deny", "setDefaultACLAccess publishClientSend allow|deny",
		  "setDefaultACLAccess subscribe allow|deny", "setDefaultACLAccess unsubscribe allow|deny"},
		 "\nSets the default access for an ACL type, used when no ACL of a client's roles matches.\n"
		 "'allow' lets the action take place unless an ACL denies it.\n"
		 "'deny' refuses the action unless an ACL allows it.\n"},
	};
	for(const auto &e : entries) {
		if(!strcasecmp(word, e.command)) {
			for(const char *form : e.forms) {
				// Tests each place for null instead of stopping at the first one, because a full
				// array has no null in it.
				if(form) {
					ctrl_shell_print_help_command(form);
				}
			}
			ctrl_shell_printf("%s", e.desc);
			return;
		}
	}
	// Words not in the table, such as "return", go to the shared help with the name of this mode.
	ctrl_shell_print_help_final(word, "dynsec");
}

/* ---- line handler ------------------------------------------------------------------------------ */

/* createClient and setClientPassword with a password word stay out of the history. */
bool carries_password(const char *line)
{
	// strtok_r writes into its input, so the count runs on a copy and the caller can still split
	// the original line.
	char *copy = strdup(line);
	if(!copy) {
		// With no memory to inspect the line, it is treated as secret, which costs a history entry
		// and does not risk storing a password.
		return true;
	}
	char *saveptr = nullptr;
	char *command = strtok_r(copy, " ", &saveptr);
	int words = 0;
	while(strtok_r(nullptr, " ", &saveptr)) {
		words++;
	}
	// The first word after the command is the username, so a second one means a password was
	// typed. "createClient bob" counts 1 and goes into the history; "createClient bob pw" counts 2
	// and does not.
	bool secret = command && (!strcasecmp(command, "createClient") || !strcasecmp(command, "setClientPassword"))
				  && words >= 2;
	free(copy);
	return secret;
}

// Describes a command whose arguments map directly to string members of the request, so that
// zirozu_line needs no function for it.
struct simple_entry {
	const char *command;
	int kind; /* 0: no argument, 1: one, 2: two */
	// key1 and key2 name the members for the first and second typed word, so their order must
	// follow the grammar in the help text.
	const char *key1;
	const char *key2;
	const char *refresh; /* list sent silently after success */
};

// Refresh is set for the commands here that create or delete a name. The others leave the name
// lists as they are; addClientRole, for example, only links two existing names.
const simple_entry simple_commands[] = {
	{"addClientRole", 2, "username", "rolename", nullptr},
	{"removeClientRole", 2, "username", "rolename", nullptr},
	{"addGroupClient", 2, "groupname", "username", nullptr},
	{"removeGroupClient", 2, "groupname", "username", nullptr},
	{"addGroupRole", 2, "groupname", "rolename", nullptr},
	{"removeGroupRole", 2, "groupname", "rolename", nullptr},
	{"setClientId", 2, "username", "clientid", nullptr},
	{"createGroup", 1, "groupname", nullptr, "listGroups"},
	{"deleteGroup", 1, "groupname", nullptr, "listGroups"},
	{"getGroup", 1, "groupname", nullptr, nullptr},
	{"setAnonymousGroup", 1, "groupname", nullptr, nullptr},
	{"createRole", 1, "rolename", nullptr, "listRoles"},
	{"deleteRole", 1, "rolename", nullptr, "listRoles"},
	{"getRole", 1, "rolename", nullptr, nullptr},
	{"deleteClient", 1, "username", nullptr, "listClients"},
	{"disableClient", 1, "username", nullptr, nullptr},
	{"enableClient", 1, "username", nullptr, nullptr},
	{"getClient", 1, "username", nullptr, nullptr},
	{"getAnonymousGroup", 0, nullptr, nullptr, nullptr},
	{"getDetails", 0, nullptr, nullptr, nullptr},
	{"getDefaultACLAccess", 0, nullptr, nullptr, nullptr},
};

// Owns line and frees it on each way out. It first tries the table of simple commands, then those
// with their own parser, then help, and finally ctrl_shell_callback_final.
void zirozu_line(char *line)
{
	if(!line) {
		ctrl_shell_callback_final(nullptr);
		return;
	}
	ctrl_shell_rtrim(line);
	if(!line[0]) {
		free(line);
		return;
	}
	// Must run before strtok_r below, which cuts the line after its first word.
	if(!carries_password(line)) {
		ctrl_shell_history_add(line);
	}
	char *saveptr = nullptr;
	char *command = strtok_r(line, " ", &saveptr);

	for(const auto &c : simple_commands) {
		if(strcasecmp(command, c.command)) {
			continue;
		}
		int rc;
		if(c.kind == 0) {
			// Passes the table's spelling, so a command typed in another letter case is sent in
			// its standard form.
			rc = ctrl_shell_command_generic_arg0(c.command);
		} else if(c.kind == 1) {
			rc = ctrl_shell_command_generic_arg1(c.command, c.key1, &saveptr);
		} else {
			rc = ctrl_shell_command_generic_arg2(c.command, c.key1, c.key2, &saveptr);
		}
		// The refresh needs both a zero result from the request and a good reply. It comes last
		// because it sends a request of its own, whose reply would otherwise be the one
		// ctrl_shell_last_reply_ok looks at.
		if(rc == 0 && c.refresh && ctrl_shell_last_reply_ok()) {
			send_silently(c.refresh);
		}
		free(line);
		return;
	}

	if(!strcasecmp(command, "listClients")) {
		command_list("listClients", &saveptr);
	} else if(!strcasecmp(command, "listGroups")) {
		command_list("listGroups", &saveptr);
	} else if(!strcasecmp(command, "listRoles")) {
		command_list("listRoles", &saveptr);
	} else if(!strcasecmp(command, "createClient")) {
		// Follows the same refresh rule as the table, but sits here because createClient parses
		// its own words.
		if(command_create_client(&saveptr) == 0 && ctrl_shell_last_reply_ok()) {
			send_silently("listClients");
		}
	} else if(!strcasecmp(command, "setClientPassword")) {
		command_set_client_password(&saveptr);
	} else if(!strcasecmp(command, "addRoleACL")) {
		command_add_role_acl(&saveptr);
	} else if(!strcasecmp(command, "removeRoleACL")) {
		command_remove_role_acl(&saveptr);
	} else if(!strcasecmp(command, "setDefaultACLAccess")) {
		command_set_default_acl_access(&saveptr);
	} else if(!strcasecmp(command, "modifyClient")) {
		// The second argument is the member that carries the typed name; it also appears in the
		// usage line.
		command_modify("modifyClient", "username", &saveptr);
	} else if(!strcasecmp(command, "modifyGroup")) {
		command_modify("modifyGroup", "groupname", &saveptr);
	} else if(!strcasecmp(command, "modifyRole")) {
		command_modify("modifyRole", "rolename", &saveptr);
	} else if(!strcasecmp(command, "help")) {
		print_help(strtok_r(nullptr, " ", &saveptr));
	} else if(!ctrl_shell_callback_final(command)) {
		ctrl_shell_printf("Unknown command '%s'\n", command);
	}
	free(line);
}

/* ---- replies --------------------------------------------------------------------------------- */

const char *text_of(const cJSON *obj, const char *key)
{
	const cJSON *j = cJSON_GetObjectItem(obj, key); /* the plugin's member names are case-free */
	// Returns null for a missing object, a missing member and a member that is not a string, as
	// the cJSON calls accept null. The string belongs to obj and must not be freed.
	return cJSON_IsString(j) ? j->valuestring : nullptr;
}

// Replaces the contents of a completion list with the names in a reply, and prints them if the
// user asked for the list. The completion list then holds just what this reply carried.
void refill(completion_tree_arg_list *list, const cJSON *payload_data, const char *member)
{
	completion_tree_arg_list_args_free(list);
	// A missing member gives null and the loop does not run, which leaves the list empty.
	const cJSON *names = cJSON_GetObjectItemCaseSensitive(payload_data, member);
	const cJSON *item;
	cJSON_ArrayForEach(item, names)
	{
		if(cJSON_IsString(item)) {
			completion_tree_arg_list_add_arg(list, item->valuestring);
			if(print_list_names) {
				ctrl_shell_printf("%s\n", item->valuestring);
			}
		}
	}
	// One typed command prints one reply; resetting here keeps a later background refresh quiet.
	print_list_names = false;
}

// Prints a labelled array whose items are objects or plain strings. For objects, key picks the
// name, and a non-null key2 adds a second member in brackets. A role "ops" with priority 5 gives
// "ops (priority: 5)".
void print_list(const cJSON *obj, const char *member, const char *label, const char *key, const char *key2)
{
	const cJSON *list = cJSON_GetObjectItem(obj, member);
	// An absent or empty array prints nothing, not even the label.
	if(!cJSON_IsArray(list) || cJSON_GetArraySize(list) == 0) {
		return;
	}
	ctrl_shell_print_label(0, label);
	const cJSON *item;
	cJSON_ArrayForEach(item, list)
	{
		if(cJSON_IsObject(item)) {
			const char *value = text_of(item, key);
			if(!value) {
				// Skips the newline at the end of the loop too, so an unusable item leaves no
				// blank line.
				continue;
			}
			if(key2) {
				const cJSON *v2 = cJSON_GetObjectItem(item, key2);
				// Values that are not strings, such as numbers, are turned into text by cJSON.
				// That text is allocated and must be freed after printing; for string or absent
				// values it stays null.
				char *text = v2 && !cJSON_IsString(v2) ? cJSON_PrintUnformatted(v2) : nullptr;
				// An absent second member is shown as -1, a string as it is, and a failed
				// conversion as empty text.
				ctrl_shell_print_value(1, "%s (%s: %s)", value, key2,
									   !v2 ? "-1" : cJSON_IsString(v2) ? v2->valuestring : (text ? text : ""));
				free(text);
			} else {
				ctrl_shell_print_value(1, "%s", value);
			}
		} else if(cJSON_IsString(item)) {
			ctrl_shell_print_value(1, "%s", item->valuestring);
		}
		ctrl_shell_printf("\n");
	}
}

// Accepts a null value and then prints nothing, so callers can pass text_of results for optional
// members directly.
void label_and_value(const char *label, const char *value)
{
	if(value) {
		ctrl_shell_print_label(0, label);
		ctrl_shell_print_value(1, "%s\n", value);
	}
}

void invalid(void)
{
	ctrl_shell_printf("Invalid response from broker.\n");
}

void print_client(const cJSON *payload_data)
{
	const cJSON *client = cJSON_GetObjectItem(payload_data, "client");
	// If "client" is missing, text_of gets null and returns null, so the username test below also
	// covers a reply with no client object.
	const char *username = text_of(client, "username");
	if(!username) {
		invalid();
		return;
	}
	label_and_value("Username:", username);
	label_and_value("Clientid:", text_of(client, "clientid"));
	// The line appears only for a disabled client; an absent or false member prints nothing.
	if(cJSON_IsTrue(cJSON_GetObjectItem(client, "disabled"))) {
		label_and_value("Disabled:", "true");
	}
	label_and_value("Text name:", text_of(client, "textname"));
	label_and_value("Text description:", text_of(client, "textdescription"));
	print_list(client, "roles", "Roles:", "rolename", "priority");
	print_list(client, "groups", "Groups:", "groupname", "priority");
}

void print_group(const cJSON *payload_data)
{
	const cJSON *group = cJSON_GetObjectItem(payload_data, "group");
	const char *groupname = text_of(group, "groupname");
	if(!groupname) {
		invalid();
		return;
	}
	label_and_value("Group name:", groupname);
	label_and_value("Text name:", text_of(group, "textname"));
	label_and_value("Text description:", text_of(group, "textdescription"));
	print_list(group, "roles", "Roles:", "rolename", "priority");
	// No second key is given, so members of the group are listed by username without a priority.
	print_list(group, "clients", "Clients:", "username", nullptr);
}

void print_role(const cJSON *payload_data)
{
	const cJSON *role = cJSON_GetObjectItem(payload_data, "role");
	const char *rolename = text_of(role, "rolename");
	if(!rolename) {
		invalid();
		return;
	}
	label_and_value("Role name:", rolename);
	label_and_value("Text name:", text_of(role, "textname"));
	label_and_value("Text description:", text_of(role, "textdescription"));
	const cJSON *wildcard = cJSON_GetObjectItem(role, "allowwildcardsubs");
	// Prints the setting only when the reply has it as a boolean, so that an absent member is not
	// shown as false.
	if(cJSON_IsBool(wildcard)) {
		label_and_value("Allow wildcard subscriptions:", cJSON_IsTrue(wildcard) ? "true" : "false");
	}
	const cJSON *acls = cJSON_GetObjectItem(role, "acls");
	if(!cJSON_IsArray(acls) || cJSON_GetArraySize(acls) == 0) {
		return;
	}
	ctrl_shell_print_label(0, "ACLs:");
	const cJSON *acl;
	cJSON_ArrayForEach(acl, acls)
	{
		const char *acltype = text_of(acl, "acltype");
		const char *topic = text_of(acl, "topic");
		const cJSON *allow = cJSON_GetObjectItem(acl, "allow");
		const cJSON *priority = cJSON_GetObjectItem(acl, "priority");
		// Drops an entry lacking type, topic or access, but accepts one without a priority. A
		// priority that is present must be a number because valueint is read from it below.
		if(!acltype || !topic || !cJSON_IsBool(allow) || (priority && !cJSON_IsNumber(priority))) {
			continue;
		}
		bool allowed = cJSON_IsTrue(allow);
		// The width of 20 is the length of "publishClientReceive", the longest ACL type in
		// role_acltypes, so the allow and deny column lines up. A missing priority prints as -1.
		ctrl_shell_print_value(1, "%-*s %s%s%s %s%s%s (priority %d)\n", 20, acltype,
							   allowed ? ANSI_POSITIVE : ANSI_NEGATIVE, allowed ? "allow" : "deny", ANSI_RESET,
							   ANSI_TOPIC, topic, ANSI_RESET, priority ? priority->valueint : -1);
	}
}

// Prints one line per ACL type, padded like the role listing. Entries without a type or a boolean
// access are left out.
void print_default_access(const cJSON *payload_data)
{
	const cJSON *acls = cJSON_GetObjectItem(payload_data, "acls");
	const cJSON *acl;
	cJSON_ArrayForEach(acl, acls)
	{
		const char *acltype = text_of(acl, "acltype");
		const cJSON *allow = cJSON_GetObjectItem(acl, "allow");
		if(acltype && cJSON_IsBool(allow)) {
			ctrl_shell_printf("%-*s %s\n", 20, acltype, cJSON_IsTrue(allow) ? "allow" : "deny");
		}
	}
}

long number_of(const cJSON *obj, const char *key)
{
	const cJSON *j = cJSON_GetObjectItem(obj, key);
	// Reads valuedouble because cJSON limits valueint to the int range. A missing or non-numeric
	// member counts as 0.
	return cJSON_IsNumber(j) ? (long)j->valuedouble : 0;
}

// Chooses the printer by command name. List replies go to refill whether they were typed or sent
// in the background, and print_list_names decides if they are shown.
void zirozu_response(const char *command, const cJSON *payload_data, const char *)
{
	if(!strcasecmp(command, "listClients")) {
		refill(client_names, payload_data, "clients");
	} else if(!strcasecmp(command, "listGroups")) {
		refill(group_names, payload_data, "groups");
	} else if(!strcasecmp(command, "listRoles")) {
		refill(role_names, payload_data, "roles");
	} else if(!strcasecmp(command, "getClient")) {
		print_client(payload_data);
	} else if(!strcasecmp(command, "getGroup")) {
		print_group(payload_data);
	} else if(!strcasecmp(command, "getRole")) {
		print_role(payload_data);
	} else if(!strcasecmp(command, "getDefaultACLAccess")) {
		print_default_access(payload_data);
	} else if(!strcasecmp(command, "getAnonymousGroup")) {
		// The group name lies one level down, inside a "group" object. text_of accepts null if
		// that object is absent.
		const char *name = text_of(cJSON_GetObjectItem(payload_data, "group"), "groupname");
		if(name) {
			ctrl_shell_printf("%s\n", name);
		} else {
			invalid();
		}
	} else if(!strcasecmp(command, "getDetails")) {
		// The width 14 is one more than the 13 characters of the longest labels here, "Client
		// count:" and "Change index:".
		ctrl_shell_print_label_value(0, "Client count:", 14, "%ld\n", number_of(payload_data, "clientCount"));
		ctrl_shell_print_label_value(0, "Group count:", 14, "%ld\n", number_of(payload_data, "groupCount"));
		ctrl_shell_print_label_value(0, "Role count:", 14, "%ld\n", number_of(payload_data, "roleCount"));
		ctrl_shell_print_label_value(0, "Change index:", 14, "%ld\n", number_of(payload_data, "changeIndex"));
	} else {
		// Commands whose reply has no data to print here, such as createGroup or addRoleACL, are
		// confirmed this way.
		ctrl_shell_printf("OK\n");
	}
}

void zirozu_on_subscribe(void)
{
	// The first request doubles as a probe: if it fails, the hint is printed and the other two
	// lists are not requested.
	if(send_silently("listClients")) {
		ctrl_shell_printf("Check the dynsec module is configured on the broker.\n");
		return;
	}
	send_silently("listGroups");
	send_silently("listRoles");
}

} // namespace

// Prepares the mode for the loader. The name lists start empty here and are filled by the requests
// that zirozu_on_subscribe sends.
void ctrl_shell__zirozu_init(struct ctrl_shell_module *mod)
{
	if(!zirozu_tree) {
		build_tree();
	}
	// Removes names left from an earlier stay in this mode, so that completion does not offer them
	// before new replies arrive.
	completion_tree_arg_list_args_free(client_names);
	completion_tree_arg_list_args_free(group_names);
	completion_tree_arg_list_args_free(role_names);
	mod->completion_commands = zirozu_tree;
	mod->request_topic = "$CONTROL/dynamic-security/v1";
	mod->response_topic = "$CONTROL/dynamic-security/v1/response";
	mod->response_callback = zirozu_response;
	mod->line_callback = zirozu_line;
	mod->on_subscribe = zirozu_on_subscribe;
	mod->cleanup = ctrl_shell__zirozu_cleanup;
}

void ctrl_shell__zirozu_cleanup(void)
{
	// The active completion tree is detached first, so that the shell does not keep a pointer to
	// freed memory.
	if(data.commands == zirozu_tree) {
		ctrl_shell_completion_commands_set(nullptr);
	}
	completion_tree_free(zirozu_tree);
	zirozu_tree = nullptr;
	// Runs after the tree is gone, since its commands refer to these lists. The loop takes the
	// addresses of the pointers so that it can reset them, which makes the next build_tree create
	// new lists and a second cleanup harmless here.
	for(completion_tree_arg_list **list : {&client_names, &group_names, &role_names}) {
		if(*list) {
			completion_tree_arg_list_args_free(*list);
			free(*list);
			*list = nullptr;
		}
	}
}
