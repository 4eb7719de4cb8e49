/* PUBLISH: the outgoing path (broker: plugin message-out event, mount point, bridge remapping) and
 * the exact wire encoding with MQTT v5 topic aliases. */
#include <stdlib.h>
#include <string.h>

#include "corvelane_internal.h"
#include "broker_seams.h"
#include "proto_hooks.h"
#include "proto_io_log.h"
#include "send_corv.h"

namespace {

/* Message Expiry Interval is only worth sending when the message does expire. */
bool expiry_is_sent(uint32_t expiry_interval)
{
	return expiry_interval != 0 && expiry_interval != UINT32_MAX;
}

/* Length of the property block contents (without its own length prefix). */
uint32_t publish_property_length(const corvelane_property *properties, uint32_t expiry_interval,
								 uint16_t topic_alias, uint32_t subscription_identifier)
{
	uint32_t len = corvelane_property_get_length_all(properties);
	if(expiry_is_sent(expiry_interval)) len += 1 + 4;
	if(topic_alias) len += 1 + 2;
	if(subscription_identifier) len += 1 + corvelane_varint_bytes(subscription_identifier);
	return len;
}

#ifdef WITH_BROKER
/* Outgoing bridge remapping: the first out/both topic whose local filter matches gives the topic
 * sent to the remote broker (local prefix off, remote prefix on). *remapped receives a new string
 * when one was built. */
int bridge_remap_out(struct corvelane *ctx, const char **topic, char **remapped)
{
	struct bridge_settings *bridge = ctx->bridge;
	if(!bridge || !bridge->topics || !bridge->topic_remapping) return CORV_ERR_SUCCESS;

	for(struct bridge_topic_entry *cur = bridge->topics; cur; cur = cur->next) {
		if(cur->direction != bridge_dir_out && cur->direction != bridge_dir_both) continue;
		if(!cur->local_prefix && !cur->remote_prefix) continue;
		if(!cur->local_topic) continue;

		bool match = false;
		int rc = corvelane_topic_matches_sub(cur->local_topic, *topic, &match);
		if(rc) return rc;
		if(!match) continue;

		const char *rest = *topic;
		if(cur->local_prefix) {
			size_t plen = strlen(cur->local_prefix);
			if(!strncmp(rest, cur->local_prefix, plen)) rest += plen;
		}
		if(cur->remote_prefix) {
			size_t plen = strlen(cur->remote_prefix);
			size_t rlen = strlen(rest);
			char *out = static_cast<char *>(corvelane_malloc(plen + rlen + 1));
			if(!out) return CORV_ERR_NOMEM;
			memcpy(out, cur->remote_prefix, plen);
			memcpy(out + plen, rest, rlen + 1);
			*remapped = out;
			*topic = out;
		} else {
			*topic = rest;
		}
		return CORV_ERR_SUCCESS;
	}
	return CORV_ERR_SUCCESS;
}
#endif

} // namespace

int send__real_publish(struct corvelane *ctx, uint16_t mid, const char *topic, uint32_t payloadlen,
					   const void *payload, uint8_t qos, bool retain, bool dup, uint32_t subscription_identifier,
					   const corvelane_property *properties, uint32_t expiry_interval)
{
	bool v5 = ctx->protocol == PROTOCOL_VERSION_v5;
	size_t topic_len = topic ? strlen(topic) : 0;
	if(topic_len > UINT16_MAX) return CORV_ERR_INVAL;
	if(qos > 2) return CORV_ERR_INVAL;

	/* Topic alias: an alias the peer already knows replaces the topic; otherwise a new one is
	 * assigned while the peer allows more. The new alias is only taken once the size check passed,
	 * so that a dropped packet never leaves the peer without the alias's topic. */
	uint16_t topic_alias = 0;
	bool send_topic = true;
	bool new_alias = false;
	if(v5 && topic_len > 0) {
		if(alias__find_by_topic(ctx, ALIAS_DIR_L2R, topic, &topic_alias) == CORV_ERR_SUCCESS) {
			send_topic = false;
		} else if(ctx->out_alias_count < ctx->alias_max_broker) {
			topic_alias = static_cast<uint16_t>(ctx->out_alias_count + 1);
			new_alias = true;
		}
	}

	uint32_t proplen = 0;
	uint64_t remaining = 2 + (send_topic ? topic_len : 0) + (qos > 0 ? 2 : 0) + static_cast<uint64_t>(payloadlen);
	if(v5) {
		proplen = publish_property_length(properties, expiry_interval, topic_alias, subscription_identifier);
		remaining += corvelane_varint_bytes(proplen) + proplen;
	}
	if(remaining > MQTT_MAX_PAYLOAD) return CORV_ERR_PAYLOAD_SIZE;
	uint32_t remaining_length = static_cast<uint32_t>(remaining);

	if(packet__check_oversize(ctx, remaining_length)) {
		log__printf(PROTO_LOG_CTX(ctx), CORV_LOG_NOTICE, "Dropping too large outgoing PUBLISH for %s (%d bytes)",
					proto__log_id(ctx), static_cast<int>(1 + corvelane_varint_bytes(remaining_length) + remaining_length));
		return CORV_ERR_OVERSIZE_PACKET;
	}

	if(new_alias) {
		uint16_t assigned = 0;
		if(alias__add_l2r(ctx, topic, &assigned) != CORV_ERR_SUCCESS || assigned != topic_alias) {
			/* No alias after all (out of memory): send the topic alone. */
			topic_alias = 0;
			proplen = publish_property_length(properties, expiry_interval, 0, subscription_identifier);
			remaining_length = static_cast<uint32_t>(2 + topic_len + (qos > 0 ? 2 : 0) + payloadlen +
													  corvelane_varint_bytes(proplen) + proplen);
		}
	}

	struct corvelane__packet *packet = nullptr;
	uint8_t command = static_cast<uint8_t>(CMD_PUBLISH | (dup ? 0x08 : 0) | (qos << 1) | (retain ? 1 : 0));
#ifdef WITH_BROKER
	/* Subscribers of one stored message mostly get the same bytes: reuse the previous build. */
	struct publish_cache_key cache_key = {proto__publish_store_id, topic, payload, properties, payloadlen,
										  remaining_length, expiry_interval, subscription_identifier, proplen,
										  static_cast<uint16_t>(topic_len), topic_alias, command, send_topic, v5};
	if(cache_key.store_id) {
		int rc = publish_cache__queue(ctx, &cache_key, mid);
		if(rc != CORV_ERR_NOT_FOUND) {
			if(rc != CORV_ERR_NOMEM) proto__metric_add(corv_metric_publish_sent, 1);
			return rc;
		}
	}
#endif
	int rc = packet__alloc(&packet, command, remaining_length);
	if(rc) return rc;
	packet->mid = mid;

	if(send_topic && topic_len > 0) {
		packet__write_string(packet, topic, topic_len);
	} else {
		packet__write_uint16(packet, 0);
	}
	if(qos > 0) {
		packet__write_uint16(packet, mid);
	}
	if(v5) {
		rc = packet__write_varint(packet, proplen);
		if(!rc && properties) rc = property__write_all(packet, properties, false);
		if(rc) {
			packet__free(packet);
			return rc;
		}
		if(expiry_is_sent(expiry_interval)) {
			packet__write_byte(packet, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL);
			packet__write_uint32(packet, expiry_interval);
		}
		if(topic_alias) {
			packet__write_byte(packet, MQTT_PROP_TOPIC_ALIAS);
			packet__write_uint16(packet, topic_alias);
		}
		if(subscription_identifier) {
			packet__write_byte(packet, MQTT_PROP_SUBSCRIPTION_IDENTIFIER);
			rc = packet__write_varint(packet, subscription_identifier);
			if(rc) {
				packet__free(packet);
				return rc;
			}
		}
	}
	if(payloadlen > 0) {
		packet__write_bytes(packet, payload, payloadlen);
	}
#ifdef WITH_BROKER
	if(cache_key.store_id) publish_cache__keep(&cache_key, packet);
#endif

	proto__metric_add(corv_metric_publish_sent, 1);
	return packet__queue(ctx, packet);
}

#ifdef WITH_BROKER

int send__publish(struct corvelane *ctx, uint16_t mid, const char *topic, uint32_t payloadlen, const void *payload,
				  uint8_t qos, bool retain, bool dup, uint32_t subscription_identifier,
				  const corvelane_property *properties, uint32_t expiry_interval)
{
	if(!net__is_connected(ctx)) return CORV_ERR_NO_CONN;
	if(!topic) return CORV_ERR_INVAL;

	/* The plugins see a shallow copy; whatever they replace belongs to us until freed below.
	 * Without message-out callbacks only the fields used below are set: zeroing and copying the
	 * whole record was a measurable part of every delivery. */
	const bool message_out = plugin__has_message_out(ctx);
	struct base_msg original;
	if(message_out) memset(&original, 0, sizeof(original));
	original.topic = const_cast<char *>(topic);
	original.payload = const_cast<void *>(payload);
	original.payloadlen = payloadlen;
	original.qos = qos;
	original.retain = retain;
	original.properties = const_cast<corvelane_property *>(properties);
	struct base_msg copy;
	if(message_out) {
		copy = original;
	} else {
		copy.topic = original.topic;
		copy.payload = original.payload;
		copy.payloadlen = payloadlen;
		copy.qos = qos;
		copy.retain = retain;
		copy.properties = original.properties;
	}

	int rc = message_out ? plugin__handle_message_out(ctx, &copy) : CORV_ERR_SUCCESS;
	if(rc) {
		if(rc == CORV_ERR_ACL_DENIED) {
			log__printf(nullptr, CORV_LOG_DEBUG, "Denied PUBLISH to %s (q%d, r%d, '%s', ... (%ld bytes))",
						proto__log_id(ctx), copy.qos, copy.retain, copy.topic ? copy.topic : "",
						static_cast<long>(copy.payloadlen));
		} else if(rc == CORV_ERR_QUOTA_EXCEEDED) {
			log__printf(nullptr, CORV_LOG_DEBUG, "Rejected PUBLISH to %s, quota exceeded.", proto__log_id(ctx));
		}
		plugin__message_out_free(&copy, &original);
		return CORV_ERR_SUCCESS;
	}
	if(!copy.topic) {
		plugin__message_out_free(&copy, &original);
		return CORV_ERR_INVAL;
	}

	bool send_retain = copy.retain;
	if(ctx->bridge && !ctx->retain_available) {
		send_retain = false;
	}

	const char *send_topic = copy.topic;
	if(ctx->listener && ctx->listener->mount_point) {
		const char *mount_point = ctx->listener->mount_point;
		size_t mlen = strlen(mount_point);
		/* Only a topic that carries the mount point loses it; anything else goes out unchanged.
		 * The mount point alone leaves no topic to send. */
		if(!strncmp(send_topic, mount_point, mlen)) {
			if(send_topic[mlen] == '\0') {
				plugin__message_out_free(&copy, &original);
				return CORV_ERR_SUCCESS;
			}
			send_topic += mlen;
		}
	}

	char *remapped = nullptr;
	rc = bridge_remap_out(ctx, &send_topic, &remapped);
	if(rc) {
		plugin__message_out_free(&copy, &original);
		return rc;
	}

	log__printf(nullptr, CORV_LOG_DEBUG, "Sending PUBLISH to %s (d%d, q%d, r%d, m%d, '%s', ... (%ld bytes))",
				proto__log_id(ctx), dup, copy.qos, send_retain, mid, send_topic, static_cast<long>(copy.payloadlen));

	rc = send__real_publish(ctx, mid, send_topic, copy.payloadlen, copy.payload, copy.qos, send_retain, dup,
							subscription_identifier, copy.properties, expiry_interval);
	/* Counted like "publish/messages/sent": a PUBLISH refused before it was built is not sent. */
	if(rc != CORV_ERR_OVERSIZE_PACKET && rc != CORV_ERR_PAYLOAD_SIZE && rc != CORV_ERR_INVAL) {
		proto__metric_add(corv_metric_publish_bytes_sent, copy.payloadlen);
	}
	corvelane_free(remapped);
	plugin__message_out_free(&copy, &original);
	return rc;
}

int send__publish_cached(struct corvelane *ctx, uint16_t mid, const char *topic, uint32_t payloadlen,
						 const void *payload, uint8_t qos, bool retain, const corvelane_property *properties,
						 uint32_t expiry_interval)
{
	/* The store id is set only for a connection without bridge, WebSocket framing or message-out
	 * plugin (publish_bytes_shareable), so those need no second look here. */
	if(!proto__publish_store_id || !topic || qos > 2) return CORV_ERR_NOT_FOUND;
	if(ctx->protocol == PROTOCOL_VERSION_v5 || ctx->maximum_packet_size != 0) return CORV_ERR_NOT_FOUND;
	if(ctx->listener && ctx->listener->mount_point) return CORV_ERR_NOT_FOUND;
	if(!net__is_connected(ctx) || log__wants(CORV_LOG_DEBUG)) return CORV_ERR_NOT_FOUND;
	size_t topic_len = strlen(topic);
	if(topic_len == 0 || topic_len > UINT16_MAX) return CORV_ERR_NOT_FOUND;
	uint64_t remaining = 2 + topic_len + (qos > 0 ? 2 : 0) + static_cast<uint64_t>(payloadlen);
	if(remaining > MQTT_MAX_PAYLOAD) return CORV_ERR_NOT_FOUND;

	/* The key send__real_publish builds for such a connection. */
	uint8_t command = static_cast<uint8_t>(CMD_PUBLISH | (qos << 1) | (retain ? 1 : 0));
	struct publish_cache_key key = {proto__publish_store_id, topic, payload, properties, payloadlen,
									static_cast<uint32_t>(remaining), expiry_interval, 0, 0,
									static_cast<uint16_t>(topic_len), 0, command, true, false};
	int rc = publish_cache__queue(ctx, &key, mid);
	if(rc == CORV_ERR_NOT_FOUND) return rc;
	proto__metric_add(corv_metric_publish_bytes_sent, payloadlen);
	if(rc != CORV_ERR_NOMEM) proto__metric_add(corv_metric_publish_sent, 1);
	return rc;
}

#else /* client build */

int send__publish(struct corvelane *ctx, uint16_t mid, const char *topic, uint32_t payloadlen, const void *payload,
				  uint8_t qos, bool retain, bool dup, uint32_t subscription_identifier,
				  const corvelane_property *properties, uint32_t expiry_interval)
{
	if(!net__is_connected(ctx)) return CORV_ERR_NO_CONN;

	log__printf(ctx, CORV_LOG_DEBUG, "Client %s sending PUBLISH (d%d, q%d, r%d, m%d, '%s', ... (%ld bytes))",
				proto__log_id(ctx), dup, qos, retain, mid, topic ? topic : "", static_cast<long>(payloadlen));
	return send__real_publish(ctx, mid, topic, payloadlen, payload, qos, retain, dup, subscription_identifier,
							  properties, expiry_interval);
}

#endif
