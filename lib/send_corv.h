/* Packet builders. Each builds one exactly sized packet and hands it to packet__queue; the result is
 * that of packet__alloc or packet__queue (the packet is consumed either way).
 *
 * PUBLISH, the acknowledgements, PINGREQ/PINGRESP, DISCONNECT and CONNECT exist in both builds;
 * the broker build adds the plugin message-out event, the listener mount point and bridge topic
 * remapping to send__publish and takes CONNECT credentials from the bridge configuration. */
#ifndef CORVELANE_SEND_CORV_H
#define CORVELANE_SEND_CORV_H

#include <stdbool.h>
#include <stdint.h>

#include "corvelane.h"

struct corvelane;

/* PUBACK (0x40) / PUBREC (0x50): mid, then for MQTT v5 the reason byte when it is non-zero or
 * properties are given, then the property block when given. PUBACK always returns one unit of
 * receive quota; PUBREC only for v5 with a reason of 0x80 or more (the QoS 2 flow ends there). */
int send__puback(struct corvelane *ctx, uint16_t mid, uint8_t reason_code, const corvelane_property *properties);
int send__pubrec(struct corvelane *ctx, uint16_t mid, uint8_t reason_code, const corvelane_property *properties);
/* PUBREL (0x62) / PUBCOMP (0x70): mid; for v5 with properties reason 0 and the block. PUBCOMP
 * returns one unit of receive quota. */
int send__pubrel(struct corvelane *ctx, uint16_t mid, const corvelane_property *properties);
int send__pubcomp(struct corvelane *ctx, uint16_t mid, const corvelane_property *properties);
/* Generic acknowledgement: `command` | dup<<3, mid, v5 reason/properties as for PUBACK. */
int send__command_with_mid(struct corvelane *ctx, uint8_t command, uint16_t mid, bool dup, uint8_t reason_code,
						   const corvelane_property *properties);
/* A packet with an empty body. */
int send__simple_command(struct corvelane *ctx, uint8_t command);
/* PINGREQ; records the time in ctx->ping_sent for the keepalive check. */
int send__pingreq(struct corvelane *ctx);
int send__pingresp(struct corvelane *ctx);

/* DISCONNECT. Outgoing bridges always send E0 00; otherwise v5 carries the reason (and properties,
 * when given), earlier versions send E0 00. */
int send__disconnect(struct corvelane *ctx, uint8_t reason_code, const corvelane_property *properties);

/* PUBLISH as given, after topic aliasing (v5). `expiry_interval` is added as Message Expiry
 * Interval when it lies in 1..UINT32_MAX-1; `subscription_identifier` when non-zero. 25 when the
 * peer's maximum packet size would be exceeded (nothing sent). */
int send__real_publish(struct corvelane *ctx, uint16_t mid, const char *topic, uint32_t payloadlen,
					   const void *payload, uint8_t qos, bool retain, bool dup, uint32_t subscription_identifier,
					   const corvelane_property *properties, uint32_t expiry_interval);
/* PUBLISH through the outgoing path: 4 when the socket is closed. Broker build: the plugins'
 * message-out event (a refusal drops the message and returns 0), the retain-available rule, the
 * listener's mount point (a topic that is not longer than the mount point is not sent) and bridge
 * topic remapping, then send__real_publish. */
int send__publish(struct corvelane *ctx, uint16_t mid, const char *topic, uint32_t payloadlen, const void *payload,
				  uint8_t qos, bool retain, bool dup, uint32_t subscription_identifier,
				  const corvelane_property *properties, uint32_t expiry_interval);
#ifdef WITH_BROKER
/* send__publish (not a duplicate, no subscription identifier) for a connection that takes the
 * stored message's PUBLISH exactly as the publish cache already holds it: MQTT 3.1/3.1.1, no
 * message-out plugin, no mount point, not a bridge, debug lines off (plugin and bridge are left to
 * publish_bytes_shareable, which sets proto__publish_store_id only then). Every step send__publish
 * would take is then a no-op, so the cached bytes are queued at once (same metrics).
 * CORV_ERR_NOT_FOUND when any of that does not hold or the cache has another message: the caller
 * then takes send__publish. */
int send__publish_cached(struct corvelane *ctx, uint16_t mid, const char *topic, uint32_t payloadlen,
						 const void *payload, uint8_t qos, bool retain, const corvelane_property *properties,
						 uint32_t expiry_interval);
#endif

/* CONNECT. Protocol name and level from ctx->protocol (3, 4 or 5; anything else 3). Broker build:
 * client id, username and password come from the bridge's remote settings where set; the bridge
 * may announce itself (level | 0x80, not for v5) and may suppress the will. Stores `keepalive` on
 * the connection. 2 for MQTT 3.1 without a client id, 3 for a password without a username
 * (3.1/3.1.1), 9 for a will payload above 65,535 bytes. */
int send__connect(struct corvelane *ctx, uint16_t keepalive, bool clean_session, const corvelane_property *properties);

/* SUBSCRIBE (0x82) for `topic_count` filters, each followed by the same option byte (QoS in
 * bits 0-1 plus option bits). A new packet identifier is stored in *mid when mid is not NULL.
 * 3 for a filter longer than 65,535 bytes or a bad count. */
int send__subscribe(struct corvelane *ctx, int *mid, int topic_count, char *const *const topic, int topic_options,
					const corvelane_property *properties);
/* UNSUBSCRIBE (0xA2), as SUBSCRIBE without option bytes. */
int send__unsubscribe(struct corvelane *ctx, int *mid, int topic_count, char *const *const topic,
					  const corvelane_property *properties);

#endif
