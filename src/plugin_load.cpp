/* Plugin loading, interface version negotiation, old-interface wrappers, security init/cleanup and
 * unloading. */
#include <dlfcn.h>
#include <string.h>

#include <utlist.h>

#include "broker_internal.h"
#include "plugin_host.h"

namespace {

// load_one passes the length of this array as a literal 4, so the two must change together.
const int offered_versions[] = {5, 4, 3, 2};

// Returns a record to the "not loaded" state but keeps its path, options and security sets, so
// load_one can fill it again. The zeroed tables matter to the loaders: a symbol that was never
// looked up reads as null.
void clear_tables(struct corvelane_plugin_identifier *plugin)
{
	plugin->lib = nullptr;
	plugin->version = 0;
	plugin->user_data = nullptr;
	memset(&plugin->lib_v5, 0, sizeof(plugin->lib_v5));
	memset(&plugin->lib_v4, 0, sizeof(plugin->lib_v4));
	memset(&plugin->lib_v3, 0, sizeof(plugin->lib_v3));
	memset(&plugin->lib_v2, 0, sizeof(plugin->lib_v2));
}

void log_load_error(void)
{
	// dlerror() hands out the latest error once and then forgets it, so a null here means nothing
	// is pending and an empty text is logged.
	const char *err = dlerror();
	log__printf(nullptr, CORV_LOG_ERR, "Load error: %s", err ? err : "");
}

template <typename T> T sym(void *lib, const char *name)
{
	// Gives null for a missing symbol. The cast can't check the signature, so T has to match what
	// the plugin exports under that name.
	return reinterpret_cast<T>(dlsym(lib, name));
}

/* ---- Wrappers that translate events into old-interface calls --------------------------------- */

int wrap_reload(int, void *, void *userdata)
{
	// load_old registers every wrapper with the plugin record as userdata; this is how a wrapper
	// finds the version, function table and user data to call with.
	auto *p = static_cast<struct corvelane_plugin_identifier *>(userdata);
	corvelane_auth_security_init_fn init = nullptr;
	corvelane_auth_security_cleanup_fn cleanup = nullptr;
	switch(p->version) {
		case 4: init = p->lib_v4.security_init; cleanup = p->lib_v4.security_cleanup; break;
		case 3: init = p->lib_v3.security_init; cleanup = p->lib_v3.security_cleanup; break;
		case 2: init = p->lib_v2.security_init; cleanup = p->lib_v2.security_cleanup; break;
		default: return CORV_ERR_INVAL;
	}
	// Cleanup has to come before init because both work on the same user data. If cleanup fails,
	// its code is returned and init is not run. Neither pointer is tested, since bind_old refuses
	// a plugin that lacks one of them.
	int rc = cleanup(p->user_data, p->options, p->option_count, true);
	if(rc) {
		return rc;
	}
	return init(p->user_data, p->options, p->option_count, true);
}

int wrap_basic_auth(int, void *event_data, void *userdata)
{
	auto *p = static_cast<struct corvelane_plugin_identifier *>(userdata);
	auto *ed = static_cast<struct corvelane_event_basic_auth *>(event_data);
	switch(p->version) {
		case 4:
			// Only interface 4 may omit this function, so a null there means "no opinion" and the
			// next callback is asked. Interfaces 2 and 3 must export it, hence the
			// invalid-argument result for them below.
			if(!p->lib_v4.unpwd_check) {
				return CORV_ERR_PLUGIN_DEFER;
			}
			return p->lib_v4.unpwd_check(p->user_data, ed->client, ed->username, ed->password);
		case 3:
			if(!p->lib_v3.unpwd_check) {
				return CORV_ERR_INVAL;
			}
			return p->lib_v3.unpwd_check(p->user_data, ed->client, ed->username, ed->password);
		case 2:
			if(!p->lib_v2.unpwd_check) {
				return CORV_ERR_INVAL;
			}
			// Interface 2 has no client parameter; the plugin sees the username and password
			// alone.
			return p->lib_v2.unpwd_check(p->user_data, ed->username, ed->password);
		default: return CORV_ERR_INVAL;
	}
}

int wrap_psk_key(int, void *event_data, void *userdata)
{
	auto *p = static_cast<struct corvelane_plugin_identifier *>(userdata);
	auto *ed = static_cast<struct corvelane_event_psk_key *>(event_data);
	switch(p->version) {
		case 4:
			if(!p->lib_v4.psk_key_get) {
				return CORV_ERR_PLUGIN_DEFER;
			}
			// The event's own key buffer is passed through, so the plugin writes the key straight
			// into it and must stay within max_key_len.
			return p->lib_v4.psk_key_get(p->user_data, ed->client, ed->hint, ed->identity, ed->key, ed->max_key_len);
		case 3:
			if(!p->lib_v3.psk_key_get) {
				return CORV_ERR_INVAL;
			}
			return p->lib_v3.psk_key_get(p->user_data, ed->client, ed->hint, ed->identity, ed->key, ed->max_key_len);
		case 2:
			if(!p->lib_v2.psk_key_get) {
				return CORV_ERR_INVAL;
			}
			return p->lib_v2.psk_key_get(p->user_data, ed->hint, ed->identity, ed->key, ed->max_key_len);
		default: return CORV_ERR_INVAL;
	}
}

int wrap_acl_check(int, void *event_data, void *userdata)
{
	auto *p = static_cast<struct corvelane_plugin_identifier *>(userdata);
	auto *ed = static_cast<struct corvelane_event_acl_check *>(event_data);
	// Any result but DEFER settles the check without reaching the plugin. An unsubscribe on an
	// interface 3 plugin, for example, comes back as success here and acl_check is never called.
	int rc = acl__pre_check(p, ed->client, ed->access);
	if(rc != CORV_ERR_PLUGIN_DEFER) {
		return rc;
	}
	// Lives on the stack and borrows the event's topic and payload pointers, so a plugin must not
	// keep it after the call returns.
	struct corvelane_acl_msg msg = {};
	msg.topic = ed->topic;
	msg.payload = ed->payload;
	msg.payloadlen = ed->payloadlen;
	msg.qos = ed->qos;
	msg.retain = ed->retain;
	switch(p->version) {
		case 4:
			if(!p->lib_v4.acl_check) {
				return CORV_ERR_PLUGIN_DEFER;
			}
			return p->lib_v4.acl_check(p->user_data, ed->access, ed->client, &msg);
		case 3:
			if(!p->lib_v3.acl_check) {
				return CORV_ERR_INVAL;
			}
			return p->lib_v3.acl_check(p->user_data, ed->access, ed->client, &msg);
		case 2:
			if(!p->lib_v2.acl_check) {
				return CORV_ERR_INVAL;
			}
			// Interface 2 knows neither the client nor the message record, so the client id and
			// username are passed as strings and payload, QoS and retain are dropped.
			return p->lib_v2.acl_check(p->user_data, corvelane_client_id(ed->client),
									   corvelane_client_username(ed->client), ed->topic, ed->access);
		default: return CORV_ERR_INVAL;
	}
}

int wrap_auth_start(int, void *event_data, void *userdata)
{
	auto *p = static_cast<struct corvelane_plugin_identifier *>(userdata);
	auto *ed = static_cast<struct corvelane_event_extended_auth *>(event_data);
	// Extended authentication exists in the interface 4 table alone; the other old versions defer.
	if(p->version != 4 || !p->lib_v4.auth_start) {
		return CORV_ERR_PLUGIN_DEFER;
	}
	// The addresses of the event's output fields are passed, so the plugin's answer lands in the
	// event. The extended authentication walk then hands it to its caller or frees it, depending
	// on the result returned here.
	return p->lib_v4.auth_start(p->user_data, ed->client, ed->auth_method, false, ed->data_in, ed->data_in_len,
								&ed->data_out, &ed->data_out_len);
}

int wrap_auth_continue(int, void *event_data, void *userdata)
{
	auto *p = static_cast<struct corvelane_plugin_identifier *>(userdata);
	auto *ed = static_cast<struct corvelane_event_extended_auth *>(event_data);
	if(p->version != 4 || !p->lib_v4.auth_continue) {
		return CORV_ERR_PLUGIN_DEFER;
	}
	return p->lib_v4.auth_continue(p->user_data, ed->client, ed->auth_method, ed->data_in, ed->data_in_len,
								   &ed->data_out, &ed->data_out_len);
}

/* ---- Loaders ------------------------------------------------------------------------------------ */

int load_v5(struct corvelane_plugin_identifier *plugin, void *lib)
{
	plugin->lib_v5.plugin_init =
		sym<decltype(plugin->lib_v5.plugin_init)>(lib, "corvelane_plugin_init");
	// Init is the one mandatory symbol. The library can be closed here because the record doesn't
	// hold the handle yet and no plugin code has registered anything.
	if(!plugin->lib_v5.plugin_init) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Unable to load plugin function corvelane_plugin_init().");
		log_load_error();
		dlclose(lib);
		return CORV_ERR_UNKNOWN;
	}
	// Cleanup may be missing; plugin__unload_all tests the pointer before calling it.
	plugin->lib_v5.plugin_cleanup = sym<decltype(plugin->lib_v5.plugin_cleanup)>(lib, "corvelane_plugin_cleanup");

	// The record is completed before init runs because init receives it as its identifier and may
	// already use it, for instance to register callbacks.
	plugin->lib = lib;
	plugin->user_data = nullptr;
	plugin->self = plugin;
	int rc = plugin->lib_v5.plugin_init(plugin, &plugin->user_data, plugin->options, plugin->option_count);
	if(rc) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Plugin returned %d when initialising.", rc);
		/* Leave the library open but the record unloaded. */
		plugin->version = 0;
		// With version 0 the unload step skips this plugin's cleanup function, yet still
		// unregisters any callbacks that init added before it failed.
		return rc;
	}
	if(plugin->plugin_name) {
		if(plugin->plugin_version) {
			log__printf(nullptr, CORV_LOG_INFO, "Plugin %s version %s loaded.", plugin->plugin_name,
						plugin->plugin_version);
		} else {
			log__printf(nullptr, CORV_LOG_INFO, "Plugin %s loaded.", plugin->plugin_name);
		}
	}
	return CORV_ERR_SUCCESS;
}

/* Binds one required old-interface symbol; logs and fails when it is missing. */
template <typename T> bool bind_required(void *lib, const char *name, T &out)
{
	out = sym<T>(lib, name);
	if(!out) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Unable to load auth plugin function %s().", name);
		log_load_error();
		return false;
	}
	return true;
}

/* Interfaces 2 to 4 share the binding order; `Table` is the version's function table. */
template <typename Table> int bind_old(void *lib, Table &t, int version)
{
	// The chain stops at the first missing symbol, so one error is logged and the remaining fields
	// keep the null from clear_tables.
	if(!bind_required(lib, "corvelane_auth_plugin_init", t.plugin_init) ||
	   !bind_required(lib, "corvelane_auth_plugin_cleanup", t.plugin_cleanup) ||
	   !bind_required(lib, "corvelane_auth_security_init", t.security_init) ||
	   !bind_required(lib, "corvelane_auth_security_cleanup", t.security_cleanup) ||
	   !bind_required(lib, "corvelane_auth_acl_check", t.acl_check)) {
		return CORV_ERR_UNKNOWN;
	}
	// Interface 4 makes the password and PSK functions optional, so a failed lookup is stored as
	// null without an error. For 2 and 3 the same gap rejects the plugin.
	if(version == 4) {
		t.unpwd_check = sym<decltype(t.unpwd_check)>(lib, "corvelane_auth_unpwd_check");
		t.psk_key_get = sym<decltype(t.psk_key_get)>(lib, "corvelane_auth_psk_key_get");
	} else {
		if(!bind_required(lib, "corvelane_auth_unpwd_check", t.unpwd_check) ||
		   !bind_required(lib, "corvelane_auth_psk_key_get", t.psk_key_get)) {
			return CORV_ERR_UNKNOWN;
		}
	}
	return CORV_ERR_SUCCESS;
}

int load_old(struct corvelane_plugin_identifier *plugin, void *lib, int version)
{
	corvelane_auth_plugin_init_fn init = nullptr;
	// These flags decide which wrappers are registered at the end. For interfaces 2 and 3 the
	// password, PSK and ACL flags are true whenever binding succeeded, and the two extended
	// authentication flags stay false.
	bool has_unpwd = false, has_psk = false, has_acl = false, has_start = false, has_continue = false;
	int rc;
	if(version == 4) {
		struct plugin__lib_v4 &t = plugin->lib_v4;
		rc = bind_old(lib, t, 4);
		if(rc) {
			return rc;
		}
		t.auth_start = sym<corvelane_auth_start_fn>(lib, "corvelane_auth_start");
		t.auth_continue = sym<corvelane_auth_continue_fn>(lib, "corvelane_auth_continue");
		log__printf(nullptr, CORV_LOG_INFO, t.unpwd_check ? " ├── Username/password checking enabled."
														  : " ├── Username/password checking not enabled.");
		log__printf(nullptr, CORV_LOG_INFO,
					t.psk_key_get ? " ├── TLS-PSK checking enabled." : " ├── TLS-PSK checking not enabled.");
		log__printf(nullptr, CORV_LOG_INFO, t.auth_start ? " └── Extended authentication enabled."
														 : " └── Extended authentication not enabled.");
		// A start function without a continue function is rejected, as a multi-step exchange could
		// not be finished. The reverse, continue without start, is accepted.
		if(t.auth_start && !t.auth_continue) {
			log__printf(nullptr, CORV_LOG_ERR, "Error: Plugin has missing corvelane_auth_continue() function.");
			return CORV_ERR_UNKNOWN;
		}
		init = t.plugin_init;
		has_unpwd = t.unpwd_check;
		has_psk = t.psk_key_get;
		has_acl = t.acl_check;
		has_start = t.auth_start;
		has_continue = t.auth_continue;
	} else if(version == 3) {
		rc = bind_old(lib, plugin->lib_v3, 3);
		if(rc) {
			return rc;
		}
		init = plugin->lib_v3.plugin_init;
		has_unpwd = plugin->lib_v3.unpwd_check;
		has_psk = plugin->lib_v3.psk_key_get;
		has_acl = plugin->lib_v3.acl_check;
	} else {
		rc = bind_old(lib, plugin->lib_v2, 2);
		if(rc) {
			return rc;
		}
		init = plugin->lib_v2.plugin_init;
		has_unpwd = plugin->lib_v2.unpwd_check;
		has_psk = plugin->lib_v2.psk_key_get;
		has_acl = plugin->lib_v2.acl_check;
	}

	plugin->lib = lib;
	plugin->user_data = nullptr;
	plugin->self = plugin;
	// A failure returns before any wrapper is registered, so no event can reach a plugin whose
	// init failed. load_one then resets the version to 0.
	rc = init(&plugin->user_data, plugin->options, plugin->option_count);
	if(rc) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Authentication plugin returned %d when initialising.", rc);
		return rc;
	}

	// Reload is registered unconditionally because its two functions are mandatory. The others
	// follow the flags, so a plugin without a PSK function, say, adds nothing to the PSK list.
	corvelane_callback_register(plugin, CORV_EVENT_RELOAD, wrap_reload, nullptr, plugin);
	if(has_unpwd) {
		corvelane_callback_register(plugin, CORV_EVENT_BASIC_AUTH, wrap_basic_auth, nullptr, plugin);
	}
	if(has_acl) {
		corvelane_callback_register(plugin, CORV_EVENT_ACL_CHECK, wrap_acl_check, nullptr, plugin);
	}
	if(has_start) {
		corvelane_callback_register(plugin, CORV_EVENT_AUTH_START, wrap_auth_start, nullptr, plugin);
	}
	if(has_continue) {
		corvelane_callback_register(plugin, CORV_EVENT_AUTH_CONTINUE, wrap_auth_continue, nullptr, plugin);
	}
	if(has_psk) {
		corvelane_callback_register(plugin, CORV_EVENT_PSK_KEY, wrap_psk_key, nullptr, plugin);
	}
	return CORV_ERR_SUCCESS;
}

int load_one(struct corvelane_plugin_identifier *plugin)
{
	clear_tables(plugin);
	log__printf(nullptr, CORV_LOG_INFO, "Loading plugin: %s", plugin->path ? plugin->path : "");

	// RTLD_NOW resolves functions at load time, so an unresolved one fails here and not in the
	// middle of a later call. RTLD_LOCAL keeps the symbols private, which matters because plugins
	// export the same names. A record without a path skips dlopen and takes the same error exit.
	void *lib = plugin->path ? dlopen(plugin->path, RTLD_NOW | RTLD_LOCAL) : nullptr;
	if(!lib) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Unable to load plugin \"%s\".", plugin->path ? plugin->path : "");
		log_load_error();
		return CORV_ERR_UNKNOWN;
	}

	int version;
	// Drops any stale error so that later messages describe the lookups below.
	dlerror();
	auto v5 = sym<int (*)(int, const int *)>(lib, "corvelane_plugin_version");
	if(v5) {
		// The plugin picks from the offered list, and its answer alone selects the loader: one
		// that exports this function but returns 4 is still bound through load_old.
		version = v5(4, offered_versions);
	} else {
		auto old = sym<corvelane_auth_plugin_version_fn>(lib, "corvelane_auth_plugin_version");
		if(!old) {
			log__printf(nullptr, CORV_LOG_ERR,
						"Error: Unable to load auth plugin function corvelane_auth_plugin_version() or "
						"corvelane_plugin_version().");
			log_load_error();
			dlclose(lib);
			return CORV_ERR_UNKNOWN;
		}
		version = old();
	}
	// Set before the loader runs, so the wrappers and security calls see the right table as soon
	// as init succeeds. Failure paths put it back to 0, the value the other passes treat as "not
	// loaded".
	plugin->version = version;
	switch(version) {
		case 5: return load_v5(plugin, lib);
		case 4:
		case 3:
		case 2: {
			int rc = load_old(plugin, lib, version);
			if(rc) {
				plugin->version = 0;
			}
			return rc;
		}
		// Reached by an answer such as 1 or 6. Nothing has been bound from the library, so it is
		// closed.
		default:
			log__printf(nullptr, CORV_LOG_ERR, "Error: Unsupported auth plugin version (got %d, expected %d).",
						version, CORV_PLUGIN_VERSION);
			log_load_error();
			plugin->version = 0;
			dlclose(lib);
			return CORV_ERR_UNKNOWN;
	}
}

int old_security_call(struct corvelane_plugin_identifier *p, bool init, bool reload)
{
	corvelane_auth_security_init_fn fn = nullptr;
	// Versions 0 and 5 have no such functions and yield an invalid-argument error, so callers
	// filter them out first.
	switch(p->version) {
		case 4: fn = init ? p->lib_v4.security_init : p->lib_v4.security_cleanup; break;
		case 3: fn = init ? p->lib_v3.security_init : p->lib_v3.security_cleanup; break;
		case 2: fn = init ? p->lib_v2.security_init : p->lib_v2.security_cleanup; break;
		default: return CORV_ERR_INVAL;
	}
	if(!fn) {
		return CORV_ERR_INVAL;
	}
	return fn(p->user_data, p->options, p->option_count, reload);
}

} // namespace

int plugin__load_all(void)
{
	for(int i = 0; i < db.plugin_count; i++) {
		struct corvelane_plugin_identifier *plugin = db.plugins[i];
		if(!plugin || plugin->security_option_count == 0) {
			continue; /* attached to no set: not opened */
		}
		// Loading follows the order of db.plugins and stops at the first failure. Plugins before
		// the failing one stay loaded with their callbacks registered, and those after it are not
		// touched.
		int rc = load_one(plugin);
		if(rc) {
			return rc;
		}
	}
	return CORV_ERR_SUCCESS;
}

/* On a configuration reload old-interface plugins are reached through their reload wrapper alone,
 * so with `reload` only the built-in security runs here (otherwise they would be re-initialised
 * twice per reload). */
int corvelane_security_init(bool reload)
{
	for(int i = 0; i < db.plugin_count && !reload; i++) {
		struct corvelane_plugin_identifier *p = db.plugins[i];
		if(!p || p->version == 5 || p->version == 0) {
			/* interface 5 has no security init; 0 is a record that was never loaded */
			continue;
		}
		// The first failing plugin ends start-up here, and the built-in security is then not
		// initialised either.
		int rc = old_security_call(p, true, reload);
		if(rc) {
			return rc;
		}
	}
	return corvelane_security_init_default();
}

int corvelane_security_cleanup(bool reload)
{
	for(int i = 0; i < db.plugin_count && !reload; i++) {
		struct corvelane_plugin_identifier *p = db.plugins[i];
		if(!p || p->version == 5 || p->version == 0) {
			continue;
		}
		// The result is ignored so that one failing plugin doesn't keep the rest from being
		// cleaned up. plugin__unload_all makes the same calls itself, so running this with
		// `reload` false beforehand would clean up each old plugin's security twice.
		old_security_call(p, false, reload);
	}
	return corvelane_security_cleanup_default();
}

int plugin__unload_all(void)
{
	/* Old-interface security cleanup runs before each plugin cleanup (the reverse of start-up), so
	 * no security cleanup is handed user data that its plugin cleanup already freed. */
	for(int i = 0; i < db.plugin_count; i++) {
		struct corvelane_plugin_identifier *p = db.plugins[i];
		if(p && p->version >= 2 && p->version <= 4) {
			old_security_call(p, false, false);
		}
	}
	for(int i = 0; i < db.plugin_count; i++) {
		struct corvelane_plugin_identifier *p = db.plugins[i];
		if(!p) {
			continue;
		}
		// Runs while the plugin's callbacks are still registered, so its cleanup may unregister
		// them itself. A record with version 0 has nothing to call but still goes through the
		// steps below.
		switch(p->version) {
			case 5:
				if(p->lib_v5.plugin_cleanup) {
					p->lib_v5.plugin_cleanup(p->user_data, p->options, p->option_count);
				}
				break;
			case 4:
				if(p->lib_v4.plugin_cleanup) {
					p->lib_v4.plugin_cleanup(p->user_data, p->options, p->option_count);
				}
				break;
			case 3:
				if(p->lib_v3.plugin_cleanup) {
					p->lib_v3.plugin_cleanup(p->user_data, p->options, p->option_count);
				}
				break;
			case 2:
				if(p->lib_v2.plugin_cleanup) {
					p->lib_v2.plugin_cleanup(p->user_data, p->options, p->option_count);
				}
				break;
			default: break;
		}
		// Takes out whatever the plugin left registered. Without this the event lists would keep
		// entries whose user data its cleanup may have freed.
		plugin__callback_unregister_all(p);
		corvelane_free(p->plugin_name);
		// The record outlives the unload, so the pointers are reset to keep a later load or unload
		// from using freed strings.
		p->plugin_name = nullptr;
		corvelane_free(p->plugin_version);
		p->plugin_version = nullptr;
		struct control_endpoint *ep, *tmp;
		// The safe variant remembers the next element in tmp, which is needed because ep is freed
		// inside the loop.
		DL_FOREACH_SAFE(p->control_endpoints, ep, tmp)
		{
			DL_DELETE(p->control_endpoints, ep);
			corvelane_free(ep->topic);
			corvelane_free(ep);
		}
	}
	/* Only the built-in cleanup is left to do: old-interface security cleanup already ran above. */
	corvelane_security_cleanup_default();
	// Comes last because both cleanup passes depend on the version, tables and user data that this
	// wipes.
	for(int i = 0; i < db.plugin_count; i++) {
		if(db.plugins[i]) {
			clear_tables(db.plugins[i]); /* libraries stay mapped */
		}
	}
	/* Publishes the main loop will no longer drain. */
	plugin__free_publish_queue();
	return CORV_ERR_SUCCESS;
}

int acl__pre_check(struct corvelane_plugin_identifier *identifier, struct corvelane *context, int access)
{
	// DEFER means "go on and ask the plugin"; success or denial is final for the caller.
	if(!identifier) {
		return CORV_ERR_PLUGIN_DEFER;
	}
	// This test comes before the version switch, so it also denies the subscribe and unsubscribe
	// requests that would be allowed below. "+" and "#" are MQTT wildcards and "/" separates topic
	// levels, so such a name could change the meaning of a topic pattern it is inserted into. A
	// username "a/b" is denied, "ab" passes, and a missing name is skipped.
	if(identifier->deny_wildcard_identities) {
		const char *username = corvelane_client_username(context);
		const char *id = corvelane_client_id(context);
		if(username && strpbrk(username, "+#/")) {
			log__printf(nullptr, CORV_LOG_NOTICE, "ACL denying access to client with dangerous username \"%s\"",
						username);
			return CORV_ERR_ACL_DENIED;
		}
		if(id && strpbrk(id, "+#/")) {
			log__printf(nullptr, CORV_LOG_NOTICE, "ACL denying access to client with dangerous client id \"%s\"", id);
			return CORV_ERR_ACL_DENIED;
		}
	}
	// Access kinds that an old interface isn't asked about are allowed here. With version 2, a
	// subscribe returns success and wrap_acl_check passes that on, while a read or write defers
	// and reaches the plugin. With version 3 or 4 the subscribe defers too.
	switch(identifier->version) {
		case 4:
		case 3: return access == CORV_ACL_UNSUBSCRIBE ? CORV_ERR_SUCCESS : CORV_ERR_PLUGIN_DEFER;
		case 2:
			return (access == CORV_ACL_SUBSCRIBE || access == CORV_ACL_UNSUBSCRIBE) ? CORV_ERR_SUCCESS
																				  : CORV_ERR_PLUGIN_DEFER;
		default: return CORV_ERR_PLUGIN_DEFER;
	}
}
