/* Functions of other broker modules that start-up, the main loop, the connection services and the
 * dispatcher call, declared here so those callers need not include every module's header. Each is
 * defined by its module; declarations must match the owner's exactly.
 *
 * Included at the end of broker_internal.h. */
#ifndef CORVELANE_SEAMS_H
#define CORVELANE_SEAMS_H

#include <stdbool.h>
#include <stdint.h>

#include "corvelane.h"

#if __has_include("database.h")
#include "database.h"
#endif
#if __has_include("subs.h")
#include "subs.h"
#endif
#if __has_include("retain.h")
#include "retain.h"
#endif
#if __has_include("plugin_host.h")
#include "plugin_host.h"
#endif

struct corvelane;
struct broker_config;
struct listener;
struct corvelane_plugin_identifier;
struct security_settings;

/* --- Keepalive deadlines --- */
int keepalive__init(void);
void keepalive__cleanup(void);
void keepalive__check(void);
void keepalive__add(struct corvelane *context);
void keepalive__remove(struct corvelane *context);
void keepalive__update(struct corvelane *context);

/* --- Session expiry and delayed wills --- */
int session_expiry__add(struct corvelane *context);
void session_expiry__remove(struct corvelane *context);
void session_expiry__remove_all(void);
void session_expiry__check(void);
void session_expiry__add_on_shutdown(void);
/* Anything but 0 makes the caller send the will at once instead. */
int will_delay__add(struct corvelane *context);
void will_delay__remove(struct corvelane *context);
void will_delay__check(void);
void will_delay__send_all(void);

/* --- Message store / client queues / trees (database.h declares db__*) --- */
#if !__has_include("database.h")
int db__open(struct broker_config *config);
int db__close(void);
void db__msg_store_compact(void);
#endif

/* --- $SYS and metrics --- */
void sys_tree__init(void);
void sys_tree__update(bool force);
void metrics__int_inc(int index, int64_t amount);
void metrics__int_dec(int index, int64_t amount);

/* --- Plugins and security: declared in plugin_host.h --- */

/* --- Bridges, control endpoint, persistence file --- */
/* Bridge settings ("connection <name>" blocks and the bridge_* settings) of the configuration file:
 * called for every setting the core parser does not know, with the file position for messages.
 * 0 handled; CORV_ERR_NOT_FOUND not a bridge setting; any other result stops start-up (the hook
 * logs its own "Error: " line naming file, line and setting). */
int config__bridge_setting(struct broker_config *config, const char *name, const char *value, const char *file,
						   int line);
/* After the whole file was read: finish the bridge records. 0 or 3. */
int config__bridge_finish(struct broker_config *config);
int bridge__start_all(void);
void bridge__db_cleanup(void);
int broker_control__init(void);
void broker_control__cleanup(void);
/* Writes the persistence file (shutdown: final save). 0 or error. */
int persist__backup(bool shutdown);

/* --- Front ends --- */
int http_api__start(struct listener *listener);
int http_api__start_local(struct listener *listener);
void http_api__stop(struct listener *listener);
int http__read(struct corvelane *context);
int proxy_v1__read(struct corvelane *context);
int proxy_v2__read(struct corvelane *context);

/* --- Packet handlers --- */
int handle__connect(struct corvelane *context);
int handle__connack(struct corvelane *context);
int handle__publish(struct corvelane *context);
int handle__pubackcomp(struct corvelane *context, const char *type);
int handle__pubrec(struct corvelane *context);
int handle__pubrel(struct corvelane *context);
int handle__subscribe(struct corvelane *context);
int handle__suback(struct corvelane *context);
int handle__unsubscribe(struct corvelane *context);
int handle__unsuback(struct corvelane *context);
int handle__pingreq(struct corvelane *context);
int handle__pingresp(struct corvelane *context);
int handle__disconnect(struct corvelane *context);
int handle__auth(struct corvelane *context);

/* --- Protocol layer (lib/; packet__*, net__socket_close, will__clear, alias__free_all are in
 * corvelane_internal.h) --- */
#if __has_include("send_corv.h")
#include "send_corv.h"
#else
int send__disconnect(struct corvelane *context, uint8_t reason_code, const corvelane_property *properties);
#endif

/* --- Plugin-facing broker API --- */
extern "C" int corvelane_broker_node_id_set(uint16_t node_id);

#endif
