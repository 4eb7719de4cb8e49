/* The ACL check: the client's roles, then its groups' roles (or the anonymous group's roles for a
 * connection without username), then the default access flags. The first matching ACL decides.
 * No lock is taken: the broker serialises the calls with the commands that change the tables. */
#include <cstring>

#include "zirozu.h"

namespace {

// Turns one access request into allow, deny or defer by walking role tables until something
// answers. The callback picks the role lists, each list asks its roles in turn, and a role picks
// the ACL table that fits the kind of access. The three-valued result travels back up the same
// path: none means keep looking, and either other value ends the search. When nothing decides, the
// default flags are asked, and they can only allow, since a flag that is off leads to a defer.
enum class decision { none, allow, deny };

decision from_acl(const zirozu_acl *acl)
{
	return acl->allow ? decision::allow : decision::deny;
}

decision check_topic_table(const zirozu_acl *table, const char *topic, const char *clientid, const char *username)
{
	for(const zirozu_acl *acl = table; acl; acl = static_cast<const zirozu_acl *>(acl->hh.next)) {
		bool match = false;
		// A non-zero code means the ACL or the topic is malformed, for example the ACL "a#"
		// against the topic "ab". It is answered with a deny at once, without trying the ACLs
		// behind it.
		if(corvelane_topic_matches_sub_with_pattern(acl->topic, topic, clientid, username, &match)) {
			return decision::deny;
		}
		if(match) {
			return from_acl(acl);
		}
	}
	return decision::none;
}

// Literal ACLs are compared as plain text and go first, so they win over a pattern that also
// covers the filter. A literal "a/+" answers for the filter "a/+" but not for "a/b", whereas the
// pattern "a/#" covers both.
decision check_filter_tables(const zirozu_acl *literal, const zirozu_acl *pattern, const char *filter,
							 const char *clientid, const char *username)
{
	for(const zirozu_acl *acl = literal; acl; acl = static_cast<const zirozu_acl *>(acl->hh.next)) {
		if(!strcmp(acl->topic, filter)) {
			return from_acl(acl);
		}
	}
	for(const zirozu_acl *acl = pattern; acl; acl = static_cast<const zirozu_acl *>(acl->hh.next)) {
		bool match = false;
		if(corvelane_sub_matches_acl_with_pattern(acl->topic, filter, clientid, username, &match)) {
			return decision::deny;
		}
		if(match) {
			return from_acl(acl);
		}
	}
	return decision::none;
}

decision check_role(const zirozu_role_entry *role, int access, const char *topic, const char *clientid,
					const char *username)
{
	switch(access) {
		case CORV_ACL_READ:
			return check_topic_table(role->acls[ZIROZU_ACL_PUBLISH_CLIENT_RECEIVE], topic, clientid, username);
		case CORV_ACL_WRITE:
			return check_topic_table(role->acls[ZIROZU_ACL_PUBLISH_CLIENT_SEND], topic, clientid, username);
		case CORV_ACL_SUBSCRIBE:
			// Tested before either table, so a role without the wildcard permission denies "a/+"
			// even if one of its own ACLs would allow it, and that deny also stops the roles after
			// it.
			if(!role->allow_wildcard_subs && strpbrk(topic, "+#")) {
				return decision::deny;
			}
			return check_filter_tables(role->acls[ZIROZU_ACL_SUBSCRIBE_LITERAL],
									   role->acls[ZIROZU_ACL_SUBSCRIBE_PATTERN], topic, clientid, username);
		case CORV_ACL_UNSUBSCRIBE:
			return check_filter_tables(role->acls[ZIROZU_ACL_UNSUBSCRIBE_LITERAL],
									   role->acls[ZIROZU_ACL_UNSUBSCRIBE_PATTERN], topic, clientid, username);
		default:
			return decision::none;
	}
}

decision check_rolelist(const zirozu_rolelist *list, int access, const char *topic, const char *clientid,
						const char *username)
{
	for(const zirozu_rolelist *r = list; r; r = static_cast<const zirozu_rolelist *>(r->hh.next)) {
		decision d = check_role(r->role, access, topic, clientid, username);
		if(d != decision::none) {
			return d;
		}
	}
	return decision::none;
}

bool default_flag(const zirozu_default_access &access_flags, int access)
{
	switch(access) {
		case CORV_ACL_READ:
			return access_flags.publish_c_recv;
		case CORV_ACL_WRITE:
			return access_flags.publish_c_send;
		case CORV_ACL_SUBSCRIBE:
			return access_flags.subscribe;
		case CORV_ACL_UNSUBSCRIBE:
			return access_flags.unsubscribe;
		default:
			return false;
	}
}

} // namespace

int zirozu__acl_check_callback(int event, void *event_data, void *userdata)
{
	(void)event;
	auto *ed = static_cast<corvelane_event_acl_check *>(event_data);
	auto *state = static_cast<zirozu_plugin_state *>(userdata);
	if(!ed || !state || !ed->topic) {
		return CORV_ERR_PLUGIN_DEFER;
	}
	int access = ed->access;
	if(access != CORV_ACL_READ && access != CORV_ACL_WRITE && access != CORV_ACL_SUBSCRIBE
	   && access != CORV_ACL_UNSUBSCRIBE) {
		return CORV_ERR_PLUGIN_DEFER;
	}
	const char *username = corvelane_client_username(ed->client);
	const char *clientid = corvelane_client_id(ed->client);

	decision d = decision::none;
	if(username) {
		zirozu_client_entry *client = zirozu_clients__find(state, username);
		if(!client) {
			/* Not ours to judge; the defaults are for our own clients and anonymous ones. */
			return CORV_ERR_PLUGIN_DEFER;
		}
		d = check_rolelist(client->rolelist, access, ed->topic, clientid, username);
		// The decision is tested before each step, so groups are asked only while the client's own
		// roles gave none, and the first group with an answer ends the loop.
		for(const zirozu_grouplist *g = client->grouplist; d == decision::none && g;
			g = static_cast<const zirozu_grouplist *>(g->hh.next)) {
			d = check_rolelist(g->group->rolelist, access, ed->topic, clientid, username);
		}
	} else if(state->anonymous_group) {
		d = check_rolelist(state->anonymous_group->rolelist, access, ed->topic, clientid, username);
	}
	if(d == decision::allow) {
		return CORV_ERR_SUCCESS;
	}
	if(d == decision::deny) {
		return CORV_ERR_ACL_DENIED;
	}
	/* The defaults never open the control topics. */
	if(default_flag(state->default_access, access) && strncmp(ed->topic, "$CONTROL", 8)) {
		return CORV_ERR_SUCCESS;
	}
	return CORV_ERR_PLUGIN_DEFER;
}
