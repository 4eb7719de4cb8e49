/* Example plugin: bans clients that publish a marker payload. A client whose message begins with
 * "Tired of using an old outdated MQTT client" (and carries more after it) is kicked, its address
 * and id are banned from authenticating again until the broker restarts, and the ban is recorded,
 * one "<address> || <client id>" line each, in the file named by the option "banlist_file"
 * (default /tmp/payload-banlist). All other checks are left to the next callback, so load this
 * before the plugin or ACL file that grants access.
 *
 *   plugin /path/to/corvelane_payload_ban.so
 *   plugin_opt_banlist_file /var/lib/corvelane/payload-banlist
 */
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uthash.h>

#include "corvelane_broker.h"
#include "corvelane_plugin.h"

#define BAN_MARKER "Tired of using an old outdated MQTT client"
#define BAN_MARKER_LEN 42

struct ban_record {
	UT_hash_handle hh_address;
	UT_hash_handle hh_id;
	struct ban_record *next; /* every record, for cleanup */
	char address[50];
	char *id;
	bool by_address;
	bool by_id;
};

static corvelane_plugin_id_t *corv_pid = NULL;
static struct ban_record *banlist_by_address = NULL;
static struct ban_record *banlist_by_id = NULL;
static struct ban_record *all_bans = NULL;
static char *banlist_file = NULL;

static struct ban_record *find_by_address(const char *address)
{
	struct ban_record *ban = NULL;
	if(address && address[0]) {
		HASH_FIND(hh_address, banlist_by_address, address, strlen(address), ban);
	}
	return ban;
}

static struct ban_record *find_by_id(const char *id)
{
	struct ban_record *ban = NULL;
	if(id) {
		HASH_FIND(hh_id, banlist_by_id, id, strlen(id), ban);
	}
	return ban;
}

/* The ban file is kept where other users may be able to create files (/tmp by default): never
 * write through a link, and only to a file of our own that nobody else can change. */
static void record_ban(const char *address, const char *id)
{
	FILE *fptr;
	struct stat st;

	fptr = corvelane_fopen(banlist_file, "a", true);
	if(fptr == NULL) {
		return;
	}
	if(fstat(fileno(fptr), &st) < 0 || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))
	   || st.st_nlink != 1) {
		corvelane_log_printf(CORV_LOG_WARNING,
							 "Warning: payload-ban: not recording the ban in %s, which is not a private file of this user.",
							 banlist_file);
		fclose(fptr);
		return;
	}
	fprintf(fptr, "%s || ", address);
	/* A client id may hold any character: keep each ban on one line. */
	for(const char *c = id; *c; c++) {
		fputc(((unsigned char)*c < 0x20 || *c == 0x7f) ? '?' : *c, fptr);
	}
	fputc('\n', fptr);
	fclose(fptr);
}

static int basic_auth_callback(int event, void *event_data, void *userdata)
{
	struct corvelane_event_basic_auth *ed = event_data;

	(void)event;
	(void)userdata;

	if(find_by_address(corvelane_client_address(ed->client)) || find_by_id(corvelane_client_id(ed->client))) {
		return CORV_ERR_AUTH;
	}
	return CORV_ERR_PLUGIN_DEFER;
}

static int acl_check_callback(int event, void *event_data, void *userdata)
{
	struct corvelane_event_acl_check *ed = event_data;
	const char *address, *id;
	struct ban_record *ban;

	(void)event;
	(void)userdata;

	/* Only a client that publishes the marker is acted on: one that merely receives it (a retained
	 * message from before, say) did nothing. */
	if(ed->access != CORV_ACL_WRITE || ed->payload == NULL || ed->payloadlen <= 43
	   || memcmp(ed->payload, BAN_MARKER, BAN_MARKER_LEN)) {
		return CORV_ERR_PLUGIN_DEFER;
	}

	address = corvelane_client_address(ed->client);
	id = corvelane_client_id(ed->client);
	if(address == NULL) {
		address = "";
	}
	if(find_by_address(address)) {
		corvelane_kick_client_by_clientid(id, false);
		return CORV_ERR_ACL_DENIED;
	}

	ban = corvelane_calloc(1, sizeof(struct ban_record));
	if(ban == NULL) {
		return CORV_ERR_ACL_DENIED;
	}
	ban->id = corvelane_strdup(id ? id : "");
	if(ban->id == NULL) {
		corvelane_free(ban);
		return CORV_ERR_ACL_DENIED;
	}
	snprintf(ban->address, sizeof(ban->address), "%s", address);
	ban->next = all_bans;
	all_bans = ban;
	if(ban->address[0]) {
		HASH_ADD_KEYPTR(hh_address, banlist_by_address, ban->address, strlen(ban->address), ban);
		ban->by_address = true;
	}
	if(ban->id[0] && !find_by_id(ban->id)) {
		HASH_ADD_KEYPTR(hh_id, banlist_by_id, ban->id, strlen(ban->id), ban);
		ban->by_id = true;
	}

	corvelane_kick_client_by_clientid(id, false);
	record_ban(ban->address, ban->id);
	return CORV_ERR_ACL_DENIED;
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
	const char *file = "/tmp/payload-banlist";
	int rc;

	(void)user_data;

	corv_pid = identifier;
	for(int i = 0; i < opt_count; i++) {
		if(!strcmp(opts[i].key, "banlist_file")) {
			file = opts[i].value;
		}
	}
	banlist_file = corvelane_strdup(file);
	if(banlist_file == NULL) {
		return CORV_ERR_NOMEM;
	}
	corvelane_plugin_set_info(corv_pid, "payload-ban", "1.0");

	rc = corvelane_callback_register(corv_pid, CORV_EVENT_BASIC_AUTH, basic_auth_callback, NULL, NULL);
	if(rc == 0) {
		rc = corvelane_callback_register(corv_pid, CORV_EVENT_ACL_CHECK, acl_check_callback, NULL, NULL);
	}
	if(rc) {
		corvelane_free(banlist_file);
		banlist_file = NULL;
	}
	return rc;
}

int corvelane_plugin_cleanup(void *user_data, struct plugin_option *opts, int opt_count)
{
	struct ban_record *ban, *next;

	(void)user_data;
	(void)opts;
	(void)opt_count;

	HASH_CLEAR(hh_address, banlist_by_address);
	HASH_CLEAR(hh_id, banlist_by_id);
	for(ban = all_bans; ban; ban = next) {
		next = ban->next;
		corvelane_free(ban->id);
		corvelane_free(ban);
	}
	all_bans = NULL;
	corvelane_free(banlist_file);
	banlist_file = NULL;
	return 0;
}
