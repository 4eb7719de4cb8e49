/* Old-interface test plugin, built as interface 2, 3 and 4 (AUTH_IFACE), the last also without its
 * optional functions (NO_OPTIONAL). Denies topics beginning "deny/", accepts only user "good" (when
 * username checking is built in) and records its calls in the file named by the "record" option. */
#include <stdio.h>
#include <string.h>

#include "corvelane_broker.h"
#include "corvelane_plugin.h"

#ifndef AUTH_IFACE
/* Interface 4 is what a build without AUTH_IFACE gets. The value picks the callback signatures
   further down: 2 gets the flat argument lists, anything else the ones with a client and a message
   struct. */
#define AUTH_IFACE 4
#endif

static FILE *rec;

/* Does nothing while no record file is open, so callbacks may call it at any time. Under interface
   4, a login check for "good" adds the line "v4 unpwd good"; a null argument is written as
   "(null)". */
static void record(const char *what, const char *arg)
{
	if(rec) {
		fprintf(rec, "v%d %s %s\n", AUTH_IFACE, what, arg ? arg : "(null)");
		/* Flushing after each line lets a test read the file while the plugin is still loaded. */
		fflush(rec);
	}
}

int corvelane_auth_plugin_version(void)
{
	return AUTH_IFACE;
}

int corvelane_auth_plugin_init(void **userdata, struct plugin_option *options, int option_count)
{
	/* The static gives a non-null address that stays valid after init returns. It holds no state,
	   and the callbacks ignore it. */
	static int marker;
	*userdata = &marker;
	for(int i = 0; i < option_count; i++) {
		if(!strcmp(options[i].key, "record")) {
			/* Append mode keeps the lines of earlier loads. If the open fails, rec is null and
			   recording is simply off. */
			rec = fopen(options[i].value, "a");
		}
	}
	/* Must follow the option loop, because the file is only open from there on. */
	record("plugin_init", NULL);
	return 0;
}

int corvelane_auth_plugin_cleanup(void *userdata, struct plugin_option *options, int option_count)
{
	(void)userdata;
	(void)options;
	(void)option_count;
	/* Has to come before the close, or this last call would go unrecorded. */
	record("plugin_cleanup", NULL);
	if(rec) {
		fclose(rec);
		/* With the pointer cleared, a later record call does nothing instead of writing to a
		   closed stream. */
		rec = NULL;
	}
	return 0;
}

int corvelane_auth_security_init(void *userdata, struct plugin_option *options, int option_count, bool reload)
{
	(void)userdata;
	(void)options;
	(void)option_count;
	record("security_init", reload ? "reload" : "start");
	return 0;
}

int corvelane_auth_security_cleanup(void *userdata, struct plugin_option *options, int option_count, bool reload)
{
	(void)userdata;
	(void)options;
	(void)option_count;
	record("security_cleanup", reload ? "reload" : "stop");
	return 0;
}

#if AUTH_IFACE == 2
int corvelane_auth_acl_check(void *userdata, const char *clientid, const char *username, const char *topic, int access)
{
	(void)userdata;
	(void)clientid;
	(void)username;
	record(access == CORV_ACL_WRITE ? "acl_write" : access == CORV_ACL_READ ? "acl_read" : "acl_other", topic);
	/* strncmp gives 0 only when the topic starts with all five characters: "deny/x" is denied,
	   while "deny" alone is allowed. */
	return strncmp(topic, "deny/", 5) ? CORV_ERR_SUCCESS : CORV_ERR_ACL_DENIED;
}

int corvelane_auth_unpwd_check(void *userdata, const char *username, const char *password)
{
	(void)userdata;
	(void)password;
	record("unpwd", username);
	/* The null test comes first because strcmp needs a real string; a missing username is refused.
	   The password plays no part. */
	return (username && !strcmp(username, "good")) ? CORV_ERR_SUCCESS : CORV_ERR_AUTH;
}

int corvelane_auth_psk_key_get(void *userdata, const char *hint, const char *identity, char *key, int max_key_len)
{
	(void)userdata;
	(void)hint;
	(void)identity;
	(void)key;
	(void)max_key_len;
	/* Every identity is refused and the key buffer stays untouched. */
	return CORV_ERR_AUTH;
}
#else
int corvelane_auth_acl_check(void *userdata, int access, struct corvelane *client, const struct corvelane_acl_msg *msg)
{
	(void)userdata;
	(void)client;
	record(access == CORV_ACL_WRITE ? "acl_write" : access == CORV_ACL_READ ? "acl_read" : "acl_other", msg->topic);
	return strncmp(msg->topic, "deny/", 5) ? CORV_ERR_SUCCESS : CORV_ERR_ACL_DENIED;
}

#ifndef NO_OPTIONAL
/* With NO_OPTIONAL defined, this function and the PSK one are not in the built plugin at all,
   while the ACL check stays. */
int corvelane_auth_unpwd_check(void *userdata, struct corvelane *client, const char *username, const char *password)
{
	(void)userdata;
	(void)client;
	(void)password;
	record("unpwd", username);
	return (username && !strcmp(username, "good")) ? CORV_ERR_SUCCESS : CORV_ERR_AUTH;
}

int corvelane_auth_psk_key_get(void *userdata, struct corvelane *client, const char *hint, const char *identity,
							   char *key, int max_key_len)
{
	(void)userdata;
	(void)client;
	(void)hint;
	(void)identity;
	(void)key;
	(void)max_key_len;
	return CORV_ERR_AUTH;
}
#endif
#endif
