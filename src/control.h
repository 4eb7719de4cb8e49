/* The $CONTROL endpoint registry and the broker's own endpoint "$CONTROL/broker/v1".
 *
 * An endpoint is one exact topic served by one callback (a plugin's, or the broker's). PUBLISH
 * messages to "$CONTROL/..." never enter the message store: the PUBLISH handler hands them here,
 * and a topic nobody serves is answered on "<topic>/response" with {"error":"endpoint not
 * available"}. The JSON framing shared by all endpoints is corvelane_control_generic_callback
 * (include/corvelane_broker.h). Main thread only. */
#ifndef CORVELANE_CONTROL_H
#define CORVELANE_CONTROL_H

#include "corvelane_broker.h"
#include "corvelane_plugin.h"

struct corvelane;
struct base_msg;

/* Topic of the broker's own endpoint and where it answers. */
#define CORV_BROKER_CONTROL_TOPIC "$CONTROL/broker/v1"
#define CORV_BROKER_CONTROL_RESPONSE_TOPIC "$CONTROL/broker/v1/response"

/* Registers `cb_func` to serve `topic` (which must begin "$CONTROL/" and contain no wildcard) and
 * adds the topic to the identifier's control_endpoints. 0; 3 bad arguments or topic; 31 the topic
 * is already served; 1 no memory. */
int control__register_callback(corvelane_plugin_id_t *identifier, corvelane_event_callback cb_func,
							   const char *topic, void *userdata);
/* Removes the registration of `topic` made by this identifier with this callback. 0; 3 bad
 * arguments; 6 no such registration. */
int control__unregister_callback(corvelane_plugin_id_t *identifier, corvelane_event_callback cb_func,
								 const char *topic);
/* Removes every topic the identifier serves. */
void control__unregister_all_callbacks(corvelane_plugin_id_t *identifier);
/* Hands a PUBLISH to a "$CONTROL/..." topic to its endpoint (the message stays the caller's), or
 * answers "endpoint not available". Returns the endpoint callback's result, or 0. */
int control__process(struct corvelane *context, struct base_msg *msg);

/* The broker endpoint: registered when broker_control_enabled is set. 0 or the registry's result. */
int broker_control__init(void);
void broker_control__cleanup(void);
/* Unregisters and registers again by the (possibly changed) setting. */
int broker_control__reload(void);
/* Handler of one broker endpoint command ("listPlugins", "listListeners"). 0; 3 unknown command;
 * 1 no memory (answered with "Internal error"). */
int broker__handle_control(control_command *cmd, void *userdata);

#endif
