/* Basic authentication against the client records: the username names the record, the password is
 * checked against its hash, a disabled record is refused, and a record with a client id accepts only
 * that client id. Usernames that are no record, and connections without one, are left to the next
 * callback (and then to the broker's anonymous rule). */
#include <cstring>

#include "zirozu.h"

int zirozu__basic_auth_callback(int event, void *event_data, void *userdata)
{
	(void)event;
	auto *ed = static_cast<corvelane_event_basic_auth *>(event_data);
	auto *state = static_cast<zirozu_plugin_state *>(userdata);
	if(!ed || !state || !ed->username) {
		return CORV_ERR_PLUGIN_DEFER;
	}
	zirozu_client_entry *client = zirozu_clients__find(state, ed->username);
	if(!client) {
		return CORV_ERR_PLUGIN_DEFER;
	}
	if(client->disabled) {
		return CORV_ERR_AUTH;
	}
	if(client->clientid) {
		const char *clientid = corvelane_client_id(ed->client);
		if(!clientid || strcmp(clientid, client->clientid)) {
			return CORV_ERR_AUTH;
		}
	}
	if(!client->pw || !corvelane_pw_is_valid(client->pw)) {
		return CORV_ERR_AUTH;
	}
	/* The broker hands over an empty password as none: both are checked as the empty text, so that a
	 * client created with the password "" can log in with it. */
	size_t len = ed->password ? ed->password_len : 0;
	/* The password is binary data on the wire; one holding a NUL byte can match no stored text. */
	if(len && memchr(ed->password, '\0', len)) {
		return CORV_ERR_AUTH;
	}
	char *password = corvelane_strndup(len ? ed->password : "", len);
	if(!password) {
		return CORV_ERR_NOMEM;
	}
	int rc = corvelane_pw_verify(client->pw, password);
	corvelane_free(password);
	return rc == CORV_ERR_SUCCESS ? CORV_ERR_SUCCESS : CORV_ERR_AUTH;
}
