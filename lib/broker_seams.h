/* Broker-build seams of the protocol layer's builders, handlers and sockets: what lib/ needs from
 * broker modules that have no header of their own yet. The metric indices serve both builds.
 *
 * Everything else the broker build calls already has its owner's declaration:
 *  - log__printf, mux__add_out, db: broker_internal.h
 *  - metrics__int_inc, keepalive__update: seams.h
 *  - db__message_delete_outgoing, db__message_update_outgoing, db__message_release_incoming,
 *    struct base_msg, corv_ms_*: database.h (msgflow)
 *  - plugin__handle_message_out, plugin__message_out_free: plugin_host.h (plugin-host) */
#ifndef CORVELANE_BROKER_SEAMS_H
#define CORVELANE_BROKER_SEAMS_H

#include <stdbool.h>
#include <stdint.h>

/* ---- Metric indices of the broker's $SYS table raised by builders and handlers ----------------- */
/* Both builds name them; proto__metric_add does nothing in the client build. The broker build
 * takes the full table from the $SYS module's header. */
#if defined(WITH_BROKER) && __has_include("sys_tree.h")
#include "sys_tree.h"
#endif
#ifndef CORV_METRIC_INDICES_DEFINED
#define CORV_METRIC_INDICES_DEFINED
enum corv_metric_index {
	corv_metric_messages_received = 12,
	corv_metric_messages_sent = 13,
	corv_metric_bytes_received = 14,
	corv_metric_bytes_sent = 15,
	corv_metric_publish_bytes_received = 16,
	corv_metric_publish_bytes_sent = 17,
	corv_metric_packet_out_count = 18,
	corv_metric_packet_out_bytes = 19,
	corv_metric_socket_count = 20,
	corv_metric_connect_received = 21,
	corv_metric_connect_sent = 22,
	corv_metric_connack_received = 23,
	corv_metric_connack_sent = 24,
	corv_metric_publish_dropped = 25,
	corv_metric_publish_received = 26,
	corv_metric_publish_sent = 27,
	corv_metric_puback_received = 28,
	corv_metric_puback_sent = 29,
	corv_metric_pubrec_received = 30,
	corv_metric_pubrec_sent = 31,
	corv_metric_pubrel_received = 32,
	corv_metric_pubrel_sent = 33,
	corv_metric_pubcomp_received = 34,
	corv_metric_pubcomp_sent = 35,
	corv_metric_subscribe_received = 36,
	corv_metric_subscribe_sent = 37,
	corv_metric_suback_received = 38,
	corv_metric_suback_sent = 39,
	corv_metric_unsubscribe_received = 40,
	corv_metric_unsubscribe_sent = 41,
	corv_metric_unsuback_received = 42,
	corv_metric_unsuback_sent = 43,
	corv_metric_pingreq_received = 44,
	corv_metric_pingreq_sent = 45,
	corv_metric_pingresp_received = 46,
	corv_metric_pingresp_sent = 47,
	corv_metric_disconnect_received = 48,
	corv_metric_disconnect_sent = 49,
	corv_metric_auth_received = 50,
	corv_metric_auth_sent = 51,
};
#endif

#ifdef WITH_BROKER

#include "broker_internal.h"

/* ---- Bridge configuration: the bridge module's records (src/bridge.h) ------------------------- */
/* The protocol layer only reads them (send__connect, send__publish). */
#include "bridge.h"

#endif /* WITH_BROKER */

#endif
