/* Clients: password objects, roles and groups of a username, the configuration-file form and the
 * client commands. */
#include <cstdio>
#include <cstring>

#include "zirozu.h"

namespace {

// Owns the table of client records in the plugin state, held in username order, and the links from
// each record to its roles and groups. Loading a file appends the records and sorts once, while
// the create command inserts in order. The changing commands share a path: check the fields, look
// the record up, change it, call the batch save and reply, and where an existing client's access
// may have shrunk its username goes on the kick list. Role references are resolved by name while
// loading, so the roles have to be in place before the clients.
zirozu_client_entry *client_new(const char *username)
{
	auto *client = static_cast<zirozu_client_entry *>(corvelane_calloc(1, sizeof(zirozu_client_entry)));
	if(!client) {
		return nullptr;
	}
	// The record owns this copy of the name, which also becomes the hash key, so it must not be
	// changed or freed while the record is in the table.
	client->username = corvelane_strdup(username);
	if(!client->username) {
		corvelane_free(client);
		return nullptr;
	}
	return client;
}

/* Frees a record that is in no table and no list. */
void client_free_contents(zirozu_client_entry *client)
{
	corvelane_pw_cleanup(client->pw);
	corvelane_free(client->kept_encoded_password);
	corvelane_free(client->clientid);
	corvelane_free(client->text_name);
	corvelane_free(client->text_description);
	corvelane_free(client->username);
	corvelane_free(client);
}

void detach_all_roles(zirozu_client_entry *client)
{
	zirozu_rolelist *r, *tmp;
	// HASH_ITER fetches the next entry before the body runs, so the body may remove the current
	// one.
	HASH_ITER(hh, client->rolelist, r, tmp)
	{
		zirozu_rolelist__client_remove(client, r->role);
	}
}

void leave_all_groups(zirozu_client_entry *client)
{
	zirozu_grouplist *g, *tmp;
	HASH_ITER(hh, client->grouplist, g, tmp)
	{
		// Read out of the entry before either removal, so that nothing below depends on the entry
		// still existing.
		zirozu_group_entry *group = g->group;
		// A membership is stored on both sides, in the group's client list and in the client's
		// group list. Dropping only the client's side would leave the group pointing at a client
		// that has left or been freed.
		zirozu_clientlist__remove(&group->clientlist, client);
		zirozu_grouplist__remove(&client->grouplist, group);
	}
}

// Links every role of a prepared list to the client with the priority given there. The list itself
// stays with the caller, who cleans it up afterwards.
void attach_roles(zirozu_client_entry *client, zirozu_rolelist *list)
{
	for(zirozu_rolelist *r = list; r; r = static_cast<zirozu_rolelist *>(r->hh.next)) {
		zirozu_rolelist__client_add(client, r->role, r->priority);
	}
}

/* A new password object of the default kind hashed from `password`; NULL and *rc on failure. */
corvelane_pw *hash_password(const char *password, int *rc)
{
	corvelane_pw *pw = nullptr;
	*rc = corvelane_pw_new(&pw, CORV_PW_DEFAULT);
	// Any failure to create the object is reported as lack of memory, whereas a failure to hash
	// keeps its own code.
	if(*rc) {
		*rc = CORV_ERR_NOMEM;
		return nullptr;
	}
	*rc = corvelane_pw_hash_encoded(pw, password);
	if(*rc) {
		corvelane_pw_cleanup(pw);
		return nullptr;
	}
	return pw;
}

/* The client and role of addClientRole/removeClientRole: names checked first, then looked up. Replies
 * and returns false on a refusal (*rc CORV_ERR_INVAL) or an unknown one (*rc CORV_ERR_SUCCESS). */
bool client_and_role(zirozu_plugin_state *state, control_command *cmd, zirozu_client_entry **client,
					 zirozu_role_entry **role, int *rc)
{
	const char *username, *rolename;
	// The first refused name ends the test, so a command with two bad names is refused for its
	// username only.
	if(!zirozu_command_username(cmd, &username, rc) || !zirozu_command_rolename(cmd, &rolename, rc)) {
		return false;
	}
	*client = zirozu_clients__find(state, username);
	if(!*client) {
		corvelane_control_command_reply(cmd, "Client not found");
		*rc = CORV_ERR_SUCCESS;
		return false;
	}
	*role = zirozu_roles__find(state, rolename);
	if(!*role) {
		corvelane_control_command_reply(cmd, "Role not found");
		*rc = CORV_ERR_SUCCESS;
		return false;
	}
	return true;
}

// Caps the priority from above only: one more than ZIROZU_PRIORITY_MAX becomes the maximum, while
// low values pass through unchanged. The file loader uses zirozu_clamp_priority instead.
int priority_at_most_max(const cJSON *obj)
{
	int priority = zirozu_json_int(obj, "priority", ZIROZU_NO_PRIORITY);
	return priority > ZIROZU_PRIORITY_MAX ? ZIROZU_PRIORITY_MAX : priority;
}

// Carries the wanted username into the walk over all connections and the outcome back out, since
// the callback gets a single user pointer. The array belongs to the JSON record under
// construction, not to this struct.
struct connections_walk {
	const char *username;
	cJSON *array;
	bool failed;
};

// The new object joins the array before it is filled, so a failure needs no cleanup here: the
// caller deletes the whole record. A connection without an address still adds an empty object and
// so is still counted.
bool add_connection(cJSON *array, const struct corvelane *context)
{
	cJSON *j = cJSON_CreateObject();
	if(!j) {
		return false;
	}
	cJSON_AddItemToArray(array, j);
	const char *address = corvelane_client_address(context);
	return !address || cJSON_AddStringToObject(j, "address", address);
}

// Connections with another username, or with none, are passed over as success. A failure is also
// noted in the walk itself, because client_to_json looks at that flag and not at the return value
// of the walk.
int connection_of_user(struct corvelane *context, void *userdata)
{
	auto *walk = static_cast<connections_walk *>(userdata);
	const char *username = corvelane_client_username(context);
	if(username && !strcmp(username, walk->username) && !add_connection(walk->array, context)) {
		walk->failed = true;
		return CORV_ERR_NOMEM;
	}
	return CORV_ERR_SUCCESS;
}

/* The client record of getClient and verbose listClients; NULL on memory failure. */
cJSON *client_to_json(const zirozu_client_entry *client)
{
	cJSON *j_client = cJSON_CreateObject();
	if(!j_client) {
		return nullptr;
	}
	// Optional fields appear only when they are set, and "disabled" only when it is true, so a
	// missing key means the client is enabled.
	if(!cJSON_AddStringToObject(j_client, "username", client->username)
	   || (client->clientid && !cJSON_AddStringToObject(j_client, "clientid", client->clientid))
	   || (client->text_name && !cJSON_AddStringToObject(j_client, "textname", client->text_name))
	   || (client->text_description && !cJSON_AddStringToObject(j_client, "textdescription", client->text_description))
	   || (client->disabled && !cJSON_AddBoolToObject(j_client, "disabled", true))) {
		cJSON_Delete(j_client);
		return nullptr;
	}
	cJSON *j_roles = zirozu_rolelist__all_to_json(client->rolelist);
	if(!j_roles) {
		cJSON_Delete(j_client);
		return nullptr;
	}
	// The roles now belong to the record, so the failure paths below delete only j_client.
	cJSON_AddItemToObject(j_client, "roles", j_roles);
	cJSON *j_groups = zirozu_grouplist__all_to_json(client->grouplist);
	if(!j_groups) {
		cJSON_Delete(j_client);
		return nullptr;
	}
	cJSON_AddItemToObject(j_client, "groups", j_groups);
	cJSON *j_connections = cJSON_AddArrayToObject(j_client, "connections");
	if(!j_connections) {
		cJSON_Delete(j_client);
		return nullptr;
	}
	if(client->clientid) {
		/* Only the connection with the required client id can be this client. */
		struct corvelane *context = corvelane_client(client->clientid);
		const char *username = corvelane_client_username(context);
		// The username is compared too, because a connection of another user may be holding this
		// client id.
		if(context && username && !strcmp(username, client->username) && !add_connection(j_connections, context)) {
			cJSON_Delete(j_client);
			return nullptr;
		}
	} else {
		// Without a fixed client id several connections can share the username, so all of them
		// have to be looked at.
		connections_walk walk{client->username, j_connections, false};
		corvelane_apply_on_all_clients(connection_of_user, &walk);
		if(walk.failed) {
			cJSON_Delete(j_client);
			return nullptr;
		}
	}
	return j_client;
}

/* Reads the password of one client object of the file. 0, or 1 when memory ran out. */
int load_password(zirozu_client_entry *client, const cJSON *j_client)
{
	// The single encoded string takes precedence: when it is present, the separate fields below
	// are not read at all.
	const char *encoded = zirozu_json_string(j_client, "encoded_password");
	if(encoded) {
		if(corvelane_pw_new(&client->pw, CORV_PW_DEFAULT)) {
			return CORV_ERR_NOMEM;
		}
		// Only lack of memory stops the load here. Text that does not decode leaves an object that
		// is not valid, which the login check refuses.
		if(corvelane_pw_decode(client->pw, encoded) == CORV_ERR_NOMEM) {
			return CORV_ERR_NOMEM;
		}
		// Undecodable text is kept as it was read, so that the next save can write it back instead
		// of losing it.
		if(!corvelane_pw_is_valid(client->pw) && !(client->kept_encoded_password = corvelane_strdup(encoded))) {
			return CORV_ERR_NOMEM;
		}
		return CORV_ERR_SUCCESS;
	}
	/* The older form kept the PBKDF2 fields apart. */
	int iterations = zirozu_json_int(j_client, "iterations", 0);
	const char *salt = zirozu_json_string(j_client, "salt");
	const char *password = zirozu_json_string(j_client, "password");
	// All three parts are needed. Without them the client is still loaded, but has no password
	// object, and the login check refuses it.
	if(salt && password && iterations >= 1) {
		char buf[1024];
		// Joins the parts into one string for the decoder: 101 iterations with the salt "S" and
		// the hash "H" give "$7$101$S$H".
		snprintf(buf, sizeof(buf), "$7$%d$%s$%s", iterations, salt, password);
		if(corvelane_pw_new(&client->pw, CORV_PW_SHA512_PBKDF2)) {
			return CORV_ERR_NOMEM;
		}
		corvelane_pw_decode(client->pw, buf);
	}
	return CORV_ERR_SUCCESS;
}

} // namespace

/* ---- records ------------------------------------------------------------------------------------- */

int zirozu_client_cmp(zirozu_client_entry *a, zirozu_client_entry *b)
{
	// The order is by byte value, so "B" sorts before "a". The sort after loading and the in-order
	// insert of createClient must both use this comparison, since the insert relies on a table
	// that is already in the same order.
	return strcmp(a->username, b->username);
}

zirozu_client_entry *zirozu_clients__find(zirozu_plugin_state *state, const char *username)
{
	// Answered here because strlen must not be given a null pointer.
	if(!username) {
		return nullptr;
	}
	zirozu_client_entry *client = nullptr;
	HASH_FIND(hh, state->clients, username, strlen(username), client);
	return client;
}

void zirozu_client__free(zirozu_plugin_state *state, zirozu_client_entry *client)
{
	// The links go first, while the record and its username still exist, because the lists on the
	// other side refer to both. The record then leaves the table, and only after that is its
	// memory released, the hash key included.
	detach_all_roles(client);
	leave_all_groups(client);
	HASH_DELETE(hh, state->clients, client);
	client_free_contents(client);
}

void zirozu_clients__cleanup(zirozu_plugin_state *state)
{
	zirozu_client_entry *client, *tmp;
	// Freeing a client also takes it out of its groups' and roles' lists, so the groups and roles
	// must still be alive when this runs.
	HASH_ITER(hh, state->clients, client, tmp)
	{
		zirozu_client__free(state, client);
	}
}

int zirozu_clients__config_load(zirozu_plugin_state *state, cJSON *tree)
{
	cJSON *j_clients = cJSON_GetObjectItem(tree, "clients");
	// A configuration without a "clients" key is valid and simply adds no clients.
	if(!j_clients) {
		return CORV_ERR_SUCCESS;
	}
	if(!cJSON_IsArray(j_clients)) {
		return CORV_ERR_NOMEM;
	}
	cJSON *j_client;
	cJSON_ArrayForEach(j_client, j_clients)
	{
		const char *username = zirozu_json_string(j_client, "username");
		// An entry with no name, an empty name or a name already in the table is skipped and
		// loading goes on, so the first of two entries with the same username wins.
		if(!username || !username[0] || zirozu_clients__find(state, username)) {
			continue;
		}
		zirozu_client_entry *client = client_new(username);
		if(!client) {
			return CORV_ERR_NOMEM;
		}
		if(!zirozu_replace_text(&client->clientid, zirozu_json_string(j_client, "clientid"))
		   || !zirozu_replace_text(&client->text_name, zirozu_json_string(j_client, "textname"))
		   || !zirozu_replace_text(&client->text_description, zirozu_json_string(j_client, "textdescription"))) {
			// The record is not in the table yet, so only its contents are freed;
			// zirozu_client__free would try to delete it from the table.
			client_free_contents(client);
			continue;
		}
		client->disabled = zirozu_json_bool(j_client, "disabled", false);
		if(load_password(client, j_client) != CORV_ERR_SUCCESS) {
			client_free_contents(client);
			return CORV_ERR_NOMEM;
		}
		HASH_ADD_KEYPTR(hh, state->clients, client->username, strlen(client->username), client);

		const cJSON *j_roles = cJSON_GetObjectItem(j_client, "roles");
		if(cJSON_IsArray(j_roles)) {
			const cJSON *j_ref;
			cJSON_ArrayForEach(j_ref, j_roles)
			{
				zirozu_role_entry *role = zirozu_roles__find(state, zirozu_json_string(j_ref, "rolename"));
				// An unknown role name drops just that reference, and the client keeps its other
				// roles.
				if(role) {
					int priority = zirozu_clamp_priority(zirozu_json_int(j_ref, "priority", ZIROZU_NO_PRIORITY));
					zirozu_rolelist__client_add(client, role, priority);
				}
			}
		}
	}
	// The loop appended the records in file order. Sorting once here sets up the username order
	// that later in-order inserts depend on.
	HASH_SORT(state->clients, zirozu_client_cmp);
	return CORV_ERR_SUCCESS;
}

int zirozu_clients__config_save(zirozu_plugin_state *state, cJSON *tree)
{
	cJSON *j_clients = cJSON_AddArrayToObject(tree, "clients");
	if(!j_clients) {
		return CORV_ERR_NOMEM;
	}
	for(zirozu_client_entry *client = state->clients; client;
		client = static_cast<zirozu_client_entry *>(client->hh.next)) {
		cJSON *j_client = cJSON_CreateObject();
		if(!j_client) {
			return CORV_ERR_NOMEM;
		}
		// Attached to the tree before it is filled, so an error return leaves nothing to free
		// here: whoever owns the tree also owns the partial result.
		cJSON_AddItemToArray(j_clients, j_client);
		if(!cJSON_AddStringToObject(j_client, "username", client->username)
		   || (client->clientid && !cJSON_AddStringToObject(j_client, "clientid", client->clientid))
		   || (client->text_name && !cJSON_AddStringToObject(j_client, "textname", client->text_name))
		   || (client->text_description
			   && !cJSON_AddStringToObject(j_client, "textdescription", client->text_description))
		   || (client->disabled && !cJSON_AddBoolToObject(j_client, "disabled", true))) {
			return CORV_ERR_NOMEM;
		}
		cJSON *j_roles = zirozu_rolelist__all_to_json(client->rolelist);
		if(!j_roles) {
			return CORV_ERR_NOMEM;
		}
		cJSON_AddItemToObject(j_client, "roles", j_roles);
		// A valid password is written from its object, and one that could not be decoded from the
		// text load_password kept. With neither, the key is left out, which loads again as a
		// client without a password.
		const char *encoded = corvelane_pw_is_valid(client->pw) ? corvelane_pw_get_encoded(client->pw)
																: client->kept_encoded_password;
		if(encoded && !cJSON_AddStringToObject(j_client, "encoded_password", encoded)) {
			return CORV_ERR_NOMEM;
		}
	}
	return CORV_ERR_SUCCESS;
}

/* ---- commands ------------------------------------------------------------------------------------- */

int zirozu_clients__process_create(zirozu_plugin_state *state, control_command *cmd)
{
	const cJSON *j = cmd->j_command;
	const char *username, *password, *clientid, *text_name, *text_description;
	int rc = CORV_ERR_SUCCESS;
	// The first field that fails decides the outcome, and no record is allocated until all of
	// these checks have passed.
	if(!zirozu_command_new_name(cmd, ZIROZU_USERNAME, &username, &rc)
	   || !zirozu_command_optional_string(cmd, "password", "Invalid/missing password", &password, &rc)
	   || !zirozu_command_optional_string(cmd, "clientid", "Invalid/missing client id", &clientid, &rc)) {
		return rc;
	}
	if(clientid && !zirozu_utf8_ok(clientid)) {
		corvelane_control_command_reply(cmd, "Client ID not valid UTF-8");
		return CORV_ERR_INVAL;
	}
	if(!zirozu_command_optional_string(cmd, "textname", "Invalid/missing textname", &text_name, &rc)
	   || !zirozu_command_optional_string(cmd, "textdescription", "Invalid/missing textdescription",
										  &text_description, &rc)) {
		return rc;
	}
	// The requester learns of the duplicate through the reply text, while the return code stays
	// success. Most lookups of a missing client in the commands below follow the same convention.
	if(zirozu_clients__find(state, username)) {
		corvelane_control_command_reply(cmd, "Client already exists");
		return CORV_ERR_SUCCESS;
	}

	zirozu_client_entry *client = client_new(username);
	rc = client ? CORV_ERR_SUCCESS : CORV_ERR_NOMEM;
	// From here rc works as a gate: each step runs only if the ones before it succeeded, so a
	// single block below handles every failure. Without a password in the command pw stays null,
	// and basic authentication refuses the client until one is set.
	if(!rc && password) {
		client->pw = hash_password(password, &rc);
	}
	// An empty client id is stored as null, which means no fixed id, because the login check
	// compares ids only when the field is set. The two text fields are passed on as given.
	if(!rc && (!zirozu_replace_text(&client->clientid, clientid && clientid[0] ? clientid : nullptr)
			   || !zirozu_replace_text(&client->text_name, text_name)
			   || !zirozu_replace_text(&client->text_description, text_description))) {
		rc = CORV_ERR_NOMEM;
	}
	if(rc) {
		if(client) {
			client_free_contents(client);
		}
		corvelane_control_command_reply(cmd, "Internal error");
		return CORV_ERR_NOMEM;
	}
	zirozu_rolelist *roles = nullptr;
	// Roles are resolved while the record is still outside the table, so a refusal can simply drop
	// it.
	if(zirozu_command_roles(state, cmd, true, &roles, nullptr)) {
		client_free_contents(client);
		return CORV_ERR_INVAL;
	}
	// The record has to be in the table before the groups are joined, because
	// zirozu_groups__add_client is given the username and not the record.
	HASH_ADD_KEYPTR_INORDER(hh, state->clients, client->username, strlen(client->username), client,
							zirozu_client_cmp);
	attach_roles(client, roles);
	zirozu_rolelist__cleanup(&roles);

	const cJSON *j_groups = cJSON_GetObjectItem(j, "groups");
	if(cJSON_IsArray(j_groups)) {
		const cJSON *j_ref;
		cJSON_ArrayForEach(j_ref, j_groups)
		{
			const char *groupname = zirozu_json_string(j_ref, "groupname");
			if(!groupname) {
				continue;
			}
			// Groups are not checked up front as in modifyClient, so an unknown name turns up only
			// here, possibly after earlier groups in the list were already joined.
			rc = zirozu_groups__add_client(state, username, groupname, priority_at_most_max(j_ref), false);
			if(rc == CORV_ERR_ALREADY_EXISTS) {
				continue; /* a group listed twice */
			}
			if(rc) {
				/* Undo everything: the client leaves its roles and the groups joined so far. */
				zirozu_client__free(state, client);
				corvelane_control_command_reply(cmd, rc == ZIROZU_ERR_NO_GROUP ? "Group not found" : "Internal error");
				return CORV_ERR_INVAL;
			}
		}
	}
	zirozu__config_batch_save(state);
	corvelane_control_command_reply(cmd, nullptr);
	// The log shows only whether a password was given; the stars are a fixed text and say nothing
	// about its length.
	corvelane_log_printf(CORV_LOG_INFO, "zirozu: %s/%s | createClient | username=%s | password=%s",
						 zirozu_cmd_id(cmd), zirozu_cmd_user(cmd), username, password ? "*****" : "no password");
	return CORV_ERR_SUCCESS;
}

int zirozu_clients__process_delete(zirozu_plugin_state *state, control_command *cmd)
{
	const char *username;
	int rc = CORV_ERR_SUCCESS;
	if(!zirozu_command_username(cmd, &username, &rc, false)) {
		return rc;
	}
	zirozu_client_entry *client = zirozu_clients__find(state, username);
	if(!client) {
		corvelane_control_command_reply(cmd, "Client not found");
		return CORV_ERR_SUCCESS;
	}
	corvelane_log_printf(CORV_LOG_INFO, "zirozu: %s/%s | deleteClient | username=%s", zirozu_cmd_id(cmd),
						 zirozu_cmd_user(cmd), username);
	// Has to come before the free, because the argument is read from the record that the next call
	// releases.
	zirozu_kicklist__add(state, client->username);
	zirozu_client__free(state, client);
	zirozu__config_batch_save(state);
	corvelane_control_command_reply(cmd, nullptr);
	return CORV_ERR_SUCCESS;
}

// Shared body of the enable and disable commands. Only disabling kicks: the flag is tested at
// login and not in the ACL check, so connections already open would otherwise carry on. Setting
// the state a client already has is accepted and goes through the same steps.
static int set_disabled(zirozu_plugin_state *state, control_command *cmd, bool disabled)
{
	const char *username;
	int rc = CORV_ERR_SUCCESS;
	if(!zirozu_command_username(cmd, &username, &rc)) {
		return rc;
	}
	zirozu_client_entry *client = zirozu_clients__find(state, username);
	if(!client) {
		corvelane_control_command_reply(cmd, "Client not found");
		return CORV_ERR_SUCCESS;
	}
	client->disabled = disabled;
	if(disabled) {
		zirozu_kicklist__add(state, client->username);
	}
	zirozu__config_batch_save(state);
	corvelane_control_command_reply(cmd, nullptr);
	corvelane_log_printf(CORV_LOG_INFO, "zirozu: %s/%s | %s | username=%s", zirozu_cmd_id(cmd), zirozu_cmd_user(cmd),
						 disabled ? "disableClient" : "enableClient", username);
	return CORV_ERR_SUCCESS;
}

int zirozu_clients__process_disable(zirozu_plugin_state *state, control_command *cmd)
{
	return set_disabled(state, cmd, true);
}

int zirozu_clients__process_enable(zirozu_plugin_state *state, control_command *cmd)
{
	return set_disabled(state, cmd, false);
}

int zirozu_clients__process_set_id(zirozu_plugin_state *state, control_command *cmd)
{
	const char *username;
	int rc = CORV_ERR_SUCCESS;
	if(!zirozu_command_username(cmd, &username, &rc)) {
		return rc;
	}
	const char *clientid;
	if(!zirozu_command_optional_string(cmd, "clientid", "Invalid/missing client ID", &clientid, &rc)) {
		return rc;
	}
	if(clientid && !zirozu_utf8_ok(clientid)) {
		corvelane_control_command_reply(cmd, "Client ID not valid UTF-8");
		return CORV_ERR_INVAL;
	}
	char *copy = nullptr;
	// An absent or empty client id leaves the copy null, which lifts the restriction to one id.
	// The copy is made before the record is touched, so running out of memory leaves the old id in
	// place.
	if(clientid && clientid[0] && !(copy = corvelane_strdup(clientid))) {
		corvelane_control_command_reply(cmd, "Internal error");
		return CORV_ERR_NOMEM;
	}
	zirozu_client_entry *client = zirozu_clients__find(state, username);
	if(!client) {
		corvelane_free(copy);
		corvelane_control_command_reply(cmd, "Client not found");
		return CORV_ERR_SUCCESS;
	}
	corvelane_free(client->clientid);
	client->clientid = copy;
	zirozu__config_batch_save(state);
	corvelane_control_command_reply(cmd, nullptr);
	// A connection under this username may be using an id that the new setting would refuse, and
	// the id is compared only at login.
	zirozu_kicklist__add(state, client->username);
	corvelane_log_printf(CORV_LOG_INFO, "zirozu: %s/%s | setClientId | username=%s | clientid=%s", zirozu_cmd_id(cmd),
						 zirozu_cmd_user(cmd), username, zirozu_str(client->clientid));
	return CORV_ERR_SUCCESS;
}

int zirozu_clients__process_set_password(zirozu_plugin_state *state, control_command *cmd)
{
	const char *username;
	int rc = CORV_ERR_SUCCESS;
	if(!zirozu_command_username(cmd, &username, &rc)) {
		return rc;
	}
	const char *password = zirozu_json_string(cmd->j_command, "password");
	if(!password) {
		corvelane_control_command_reply(cmd, "Invalid/missing password");
		return CORV_ERR_INVAL;
	}
	// The three commands treat an empty password differently: createClient accepts it,
	// modifyClient ignores it and this one refuses it.
	if(!password[0]) {
		corvelane_control_command_reply(cmd, "Empty password is not allowed");
		return CORV_ERR_INVAL;
	}
	zirozu_client_entry *client = zirozu_clients__find(state, username);
	if(!client) {
		corvelane_control_command_reply(cmd, "Client not found");
		return CORV_ERR_SUCCESS;
	}
	/* Hashed into a new object first, so that a failure leaves the old password working. */
	corvelane_pw *pw = hash_password(password, &rc);
	if(!pw) {
		corvelane_control_command_reply(cmd, "Internal error");
		return rc;
	}
	corvelane_pw_cleanup(client->pw);
	client->pw = pw;
	// The kept text is what a save falls back on when the password object is not valid. It belongs
	// to the replaced password, so it goes together with the old object.
	corvelane_free(client->kept_encoded_password);
	client->kept_encoded_password = nullptr;
	zirozu__config_batch_save(state);
	corvelane_control_command_reply(cmd, nullptr);
	zirozu_kicklist__add(state, client->username);
	corvelane_log_printf(CORV_LOG_INFO, "zirozu: %s/%s | setClientPassword | username=%s | password=******",
						 zirozu_cmd_id(cmd), zirozu_cmd_user(cmd), username);
	return CORV_ERR_SUCCESS;
}

int zirozu_clients__process_modify(zirozu_plugin_state *state, control_command *cmd)
{
	const cJSON *j = cmd->j_command;
	const char *username;
	int rc = CORV_ERR_SUCCESS;
	if(!zirozu_command_username(cmd, &username, &rc)) {
		return rc;
	}
	zirozu_client_entry *client = zirozu_clients__find(state, username);
	if(!client) {
		corvelane_control_command_reply(cmd, "Client not found");
		// An unknown client returns CORV_ERR_INVAL here, whereas the other commands in this file
		// report it in the reply and return success.
		return CORV_ERR_INVAL;
	}

	/* Stage 1: gather, so that a refused request changes nothing. */
	char *clientid = nullptr, *text_name = nullptr, *text_description = nullptr;
	// The flags tell a field that was left out from one given without a value. A "clientid" of ""
	// sets have_clientid with a null copy and so clears the stored id, while a missing key leaves
	// the old id alone.
	bool have_clientid = false, have_text_name = false, have_text_description = false, have_roles = false;
	const char *s = zirozu_json_string(j, "clientid");
	rc = CORV_ERR_SUCCESS;
	if(s) {
		have_clientid = true;
		if(s[0] && !(clientid = corvelane_strdup(s))) {
			rc = CORV_ERR_NOMEM;
		}
	}
	const char *password = zirozu_json_string(j, "password");
	if(password && !password[0]) {
		password = nullptr; /* an empty password leaves the old one */
	}
	if(!rc && (s = zirozu_json_string(j, "textname"))) {
		have_text_name = true;
		// Unlike the client id, an empty text is stored as an empty string and not as null.
		if(!(text_name = corvelane_strdup(s))) {
			rc = CORV_ERR_NOMEM;
		}
	}
	if(!rc && (s = zirozu_json_string(j, "textdescription"))) {
		have_text_description = true;
		if(!(text_description = corvelane_strdup(s))) {
			rc = CORV_ERR_NOMEM;
		}
	}
	zirozu_rolelist *roles = nullptr;
	if(rc) {
		corvelane_control_command_reply(cmd, "Internal error");
	} else {
		rc = zirozu_command_roles(state, cmd, true, &roles, &have_roles);
	}

	/* Stage 2: every listed group must exist before the memberships are replaced. */
	const cJSON *j_groups = cJSON_GetObjectItem(j, "groups");
	if(!rc && cJSON_IsArray(j_groups)
	   && !zirozu_command_refs_exist(cmd, j_groups, "groupname",
									 "'groups' contains an object with an invalid 'groupname'",
									 "'groups' contains an object with a 'groupname' that does not exist",
									 [state](const char *name) { return zirozu_groups__find(state, name); })) {
		rc = CORV_ERR_INVAL;
	}
	// Releases everything gathered so far. It may run only while the copies are still owned by
	// this function, so both uses come before the hand-over to the record further down.
	auto discard = [&]() {
		corvelane_free(clientid);
		corvelane_free(text_name);
		corvelane_free(text_description);
		zirozu_rolelist__cleanup(&roles);
	};
	if(rc) {
		discard();
		return rc;
	}
	// A given array replaces the memberships as a whole: an empty one takes the client out of all
	// its groups, and without the key they stay as they are.
	if(cJSON_IsArray(j_groups)) {
		leave_all_groups(client);
		const cJSON *j_ref;
		cJSON_ArrayForEach(j_ref, j_groups)
		{
			const char *groupname = zirozu_json_string(j_ref, "groupname");
			if(groupname) {
				zirozu_groups__add_client(state, username, groupname, priority_at_most_max(j_ref), false);
			}
		}
	}

	/* Stage 3: the password. */
	if(password) {
		corvelane_pw *pw = hash_password(password, &rc);
		if(!pw) {
			corvelane_control_command_reply(cmd, "Internal error");
			// The memberships may already have been replaced by this point, so this path still
			// kicks the client and saves before it returns the error.
			corvelane_kick_client_by_username(client->username, false);
			zirozu__config_batch_save(state);
			discard();
			return CORV_ERR_NOMEM;
		}
		corvelane_pw_cleanup(client->pw);
		client->pw = pw;
		corvelane_free(client->kept_encoded_password);
		client->kept_encoded_password = nullptr;
	}
	// From here the copies pass to the record one by one and must not be freed by this function
	// again. No later step returns early, so discard is no longer needed.
	if(have_clientid) {
		corvelane_free(client->clientid);
		client->clientid = clientid;
	}
	if(have_text_name) {
		corvelane_free(client->text_name);
		client->text_name = text_name;
	}
	if(have_text_description) {
		corvelane_free(client->text_description);
		client->text_description = text_description;
	}
	if(have_roles) {
		// The old links all go before the new ones are added, so a role missing from the new list
		// is really dropped and an empty list leaves the client without roles.
		detach_all_roles(client);
		attach_roles(client, roles);
		zirozu_rolelist__cleanup(&roles);
	}
	zirozu__config_batch_save(state);
	corvelane_control_command_reply(cmd, nullptr);
	zirozu_kicklist__add(state, client->username);
	corvelane_log_printf(CORV_LOG_INFO, "zirozu: %s/%s | modifyClient | username=%s", zirozu_cmd_id(cmd),
						 zirozu_cmd_user(cmd), username);
	return CORV_ERR_SUCCESS;
}

int zirozu_clients__process_get(zirozu_plugin_state *state, control_command *cmd)
{
	const char *username;
	int rc = CORV_ERR_SUCCESS;
	if(!zirozu_command_username(cmd, &username, &rc)) {
		return rc;
	}
	zirozu_client_entry *client = zirozu_clients__find(state, username);
	if(!client) {
		corvelane_control_command_reply(cmd, "Client not found");
		return CORV_ERR_SUCCESS;
	}
	// The record is built inside the call and handed straight on, null included if memory ran out,
	// so rc carries the outcome and the request is logged either way.
	rc = zirozu_reply_record(cmd, "getClient", "client", client_to_json(client));
	corvelane_log_printf(CORV_LOG_INFO, "zirozu: %s/%s | getClient | username=%s", zirozu_cmd_id(cmd),
						 zirozu_cmd_user(cmd), username);
	return rc;
}

int zirozu_clients__process_list(zirozu_plugin_state *state, control_command *cmd)
{
	// Supplies two ways to show a client, the lambda for the bare username and client_to_json for
	// the full record. The table is already in username order, so nothing is sorted here.
	return zirozu_reply_list(
		cmd, "listClients", "clients", state->clients,
		[](const zirozu_client_entry *client) { return client->username; }, client_to_json);
}

int zirozu_clients__process_add_role(zirozu_plugin_state *state, control_command *cmd)
{
	zirozu_client_entry *client;
	zirozu_role_entry *role;
	int rc = CORV_ERR_SUCCESS;
	if(!client_and_role(state, cmd, &client, &role, &rc)) {
		return rc;
	}
	int priority = priority_at_most_max(cmd->j_command);
	// The link is made first, so a failure returns with nothing saved and nobody kicked.
	if(zirozu_rolelist__client_add(client, role, priority) != CORV_ERR_SUCCESS) {
		corvelane_control_command_reply(cmd, "Internal error");
		return CORV_ERR_UNKNOWN;
	}
	zirozu__config_batch_save(state);
	corvelane_control_command_reply(cmd, nullptr);
	zirozu_kicklist__add(state, client->username);
	corvelane_log_printf(CORV_LOG_INFO, "zirozu: %s/%s | addClientRole | username=%s | rolename=%s | priority=%d",
						 zirozu_cmd_id(cmd), zirozu_cmd_user(cmd), client->username, role->rolename, priority);
	return CORV_ERR_SUCCESS;
}

int zirozu_clients__process_remove_role(zirozu_plugin_state *state, control_command *cmd)
{
	zirozu_client_entry *client;
	zirozu_role_entry *role;
	int rc = CORV_ERR_SUCCESS;
	if(!client_and_role(state, cmd, &client, &role, &rc)) {
		return rc;
	}
	// Whether the client held the role is not checked: the save, the reply and the kick follow in
	// either case.
	zirozu_rolelist__client_remove(client, role);
	zirozu__config_batch_save(state);
	corvelane_control_command_reply(cmd, nullptr);
	zirozu_kicklist__add(state, client->username);
	corvelane_log_printf(CORV_LOG_INFO, "zirozu: %s/%s | removeClientRole | username=%s | rolename=%s",
						 zirozu_cmd_id(cmd), zirozu_cmd_user(cmd), client->username, role->rolename);
	return CORV_ERR_SUCCESS;
}
