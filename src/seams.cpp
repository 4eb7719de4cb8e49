/* WEAK stand-ins for functions of broker modules that may not be written yet (see seams.h). Each
 * is replaced by the real module's definition at link time. They do nothing, or refuse where doing
 * nothing would silently lose data or let a client through. Remove a stand-in once its module
 * exists everywhere. */
#include <unistd.h>

#include "broker_internal.h"

// Gives the linker a fallback definition for calls into other broker modules, so that the broker
// links and runs with some of them absent. A normal definition of the same symbol wins over a weak
// one. For functions with C++ linkage the parameter types are part of the symbol, so a signature
// that differs from the module's creates a second function instead of being replaced. A linker
// does not usually fetch an archive member just to replace a weak definition it already has, so
// real modules should be linked as objects.
#define WEAK __attribute__((weak))

/* --- Keepalive, session expiry, delayed wills --- */
WEAK int keepalive__init(void) { return 0; }
WEAK void keepalive__cleanup(void) {}
WEAK void keepalive__check(void) {}
WEAK void keepalive__add(struct corvelane *) {}
WEAK void keepalive__remove(struct corvelane *) {}
// Still records the time of the last message, since that field belongs to the client and not to a
// deadline table.
WEAK void keepalive__update(struct corvelane *context) { context->last_msg_in = db.now_s; }
// Reports success without recording a deadline, so the remove and check functions below have
// nothing to act on.
WEAK int session_expiry__add(struct corvelane *) { return 0; }
WEAK void session_expiry__remove(struct corvelane *) {}
WEAK void session_expiry__remove_all(void) {}
WEAK void session_expiry__check(void) {}
WEAK void session_expiry__add_on_shutdown(void) {}
/* Not available: the caller publishes the will at once rather than dropping it. */
WEAK int will_delay__add(struct corvelane *) { return CORV_ERR_NOT_SUPPORTED; }
// will_delay__add refuses each will, so none is ever pending for this function, the check or the
// final send.
WEAK void will_delay__remove(struct corvelane *) {}
WEAK void will_delay__check(void) {}
WEAK void will_delay__send_all(void) {}

/* --- Message store and trees --- */
WEAK int db__open(struct broker_config *) { return 0; }
WEAK int db__close(void) { return 0; }
WEAK void db__msg_store_compact(void) {}
WEAK int db__messages_easy_queue(struct corvelane *, const char *, uint8_t, uint32_t, const void *, int, uint32_t,
								 corvelane_property **properties)
{
	// The property list is passed by address and released here even though the message is refused,
	// so the caller must not use it afterwards.
	corvelane_property_free_all(properties);
	return CORV_ERR_NOT_SUPPORTED;
}
WEAK int db__messages_delete(struct corvelane *, bool) { return 0; }
WEAK int sub__clean_session(struct corvelane *) { return 0; }
WEAK void sub__tree_print(struct subhier *, int) {}
// This one and the next give way to the definitions in retain.cpp when that file is linked in.
WEAK void retain__expire(struct retain_node **) {}
WEAK void retain__expiry_check(void) {}

/* --- $SYS --- */
WEAK void sys_tree__init(void) {}
WEAK void sys_tree__update(bool) {}
WEAK void metrics__int_inc(int, int64_t) {}
WEAK void metrics__int_dec(int, int64_t) {}

/* --- Plugins and security --- */
WEAK int plugin__load_all(void) { return 0; }
WEAK int plugin__unload_all(void) { return 0; }
WEAK int corvelane_security_init(bool) { return 0; }
WEAK int corvelane_security_cleanup(bool) { return 0; }
WEAK void plugin__handle_tick(void) {}
WEAK int plugin__handle_reload(void) { return 0; }
WEAK void plugin__handle_disconnect(struct corvelane *, int) {}
WEAK void plugin__handle_client_offline(struct corvelane *, int) {}
WEAK void plugin_persist__handle_restore(void) {}
WEAK void plugin__process_publish_queue(void) {}
// Failing the lookup makes a PSK handshake end without a key; a success result would leave the
// caller reading a key buffer that was not filled.
WEAK int corvelane_psk_key_get(struct corvelane *, const char *, const char *, char *, int) { return CORV_ERR_AUTH; }
WEAK int corvelane_acl_check(struct corvelane *, const char *, uint32_t, const void *, uint8_t, bool,
							 const corvelane_property *, int)
{
	return CORV_ERR_SUCCESS;
}
WEAK int plugin__config_add(struct security_settings *, const char *) { return CORV_ERR_NOT_SUPPORTED; }
WEAK int plugin__config_add_option(const char *, const char *) { return CORV_ERR_INVAL; }
// plugin__config_add accepts no plugin, so there is no last one to return.
WEAK struct corvelane_plugin_identifier *plugin__config_last(void) { return nullptr; }
WEAK void plugin__config_free_all(void) {}
WEAK int corvelane_broker_node_id_set(uint16_t id)
{
	db.node_id = id;
	// The cast comes before the shift because a uint16_t is promoted to int, which is too narrow
	// to move by 54 bits. Id 1 becomes 2^54. Both fields are set together so that they describe
	// the same id.
	db.node_id_shifted = ((uint64_t)id) << 54;
	return 0;
}

/* --- Bridges, control endpoint, persistence file --- */
WEAK int config__bridge_setting(struct broker_config *, const char *, const char *, const char *, int)
{
	// Tells the configuration parser that the setting is not a bridge setting. Any other nonzero
	// result would count as a failed bridge setting and stop start-up.
	return CORV_ERR_NOT_FOUND;
}
WEAK int config__bridge_finish(struct broker_config *) { return 0; }
WEAK int bridge__start_all(void) { return 0; }
WEAK void bridge__db_cleanup(void) {}
WEAK int broker_control__init(void) { return 0; }
WEAK void broker_control__cleanup(void) {}
WEAK int persist__backup(bool) { return 0; }

/* --- Front ends: without them such connections are refused. --- */
WEAK int http_api__start(struct listener *listener)
{
	// Names the port, so that an administrator can tell which configured listener is missing.
	log__printf(nullptr, CORV_LOG_WARNING, "Warning: HTTP API listener on port %d is not available in this build.",
				listener->port);
	return CORV_ERR_NOT_SUPPORTED;
}
WEAK int http_api__start_local(struct listener *) { return CORV_ERR_NOT_SUPPORTED; }
// Neither start function above succeeds, so there is no running server to stop.
WEAK void http_api__stop(struct listener *) {}
WEAK int http__read(struct corvelane *) { return CORV_ERR_NOT_SUPPORTED; }
// The PROXY header is left unread, so the connection has to be refused rather than go on with
// those bytes taken as MQTT.
WEAK int proxy_v1__read(struct corvelane *) { return CORV_ERR_NOT_SUPPORTED; }
WEAK int proxy_v2__read(struct corvelane *) { return CORV_ERR_NOT_SUPPORTED; }

/* --- Packet handlers: an unhandled type ends the connection. --- */
WEAK int handle__connect(struct corvelane *) { return CORV_ERR_PROTOCOL; }
WEAK int handle__connack(struct corvelane *) { return CORV_ERR_PROTOCOL; }
WEAK int handle__publish(struct corvelane *) { return CORV_ERR_PROTOCOL; }
// Takes a second argument because one handler serves both PUBACK and PUBCOMP; the caller says
// which one arrived.
WEAK int handle__pubackcomp(struct corvelane *, const char *) { return CORV_ERR_PROTOCOL; }
WEAK int handle__pubrec(struct corvelane *) { return CORV_ERR_PROTOCOL; }
WEAK int handle__pubrel(struct corvelane *) { return CORV_ERR_PROTOCOL; }
WEAK int handle__subscribe(struct corvelane *) { return CORV_ERR_PROTOCOL; }
WEAK int handle__suback(struct corvelane *) { return CORV_ERR_PROTOCOL; }
WEAK int handle__unsubscribe(struct corvelane *) { return CORV_ERR_PROTOCOL; }
WEAK int handle__unsuback(struct corvelane *) { return CORV_ERR_PROTOCOL; }
WEAK int handle__pingreq(struct corvelane *) { return CORV_ERR_PROTOCOL; }
WEAK int handle__pingresp(struct corvelane *) { return CORV_ERR_PROTOCOL; }
WEAK int handle__disconnect(struct corvelane *) { return CORV_ERR_PROTOCOL; }
WEAK int handle__auth(struct corvelane *) { return CORV_ERR_PROTOCOL; }
