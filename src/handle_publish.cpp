/* Incoming PUBLISH: validation, access check, store and acknowledgement. The message is stored once
 * here and only referenced from then on. */
#include <cstring>

#include "broker_internal.h"
#include "broker_seams.h"
#include "database.h"
#include "plugin_host.h"
#include "property_common.h"
#include "send_corv.h"
#include "subs.h"

int property__process_publish(struct base_msg *msg, corvelane_property **properties, int *topic_alias,
							  uint32_t *message_expiry_interval, bool is_bridge);
int handle__accepted_publish(struct corvelane *context, struct base_msg *msg, uint16_t mid, int dup,
							 uint32_t *message_expiry_interval);
int process_bad_message(struct corvelane *context, struct base_msg *msg, uint8_t reason);

namespace {
const char *id_or_null(const struct corvelane *ctx)
{
	return ctx->id ? ctx->id : "null";
}

void publish_debug(const char *what, struct corvelane *ctx, int dup, const struct base_msg *msg)
{
	log__printf(nullptr, CORV_LOG_DEBUG, "%s PUBLISH from %s (d%d, q%d, r%d, m%d, '%s', ... (%ld bytes))", what,
				id_or_null(ctx), dup, msg->qos, msg->retain, msg->source_mid, msg->topic ? msg->topic : "",
				static_cast<long>(msg->payloadlen));
}

/* Appends one node to a list, keeping the order in which properties arrived. */
void property_append(corvelane_property **list, corvelane_property **tail, corvelane_property *p)
{
	p->next = nullptr;
	if(*tail) {
		(*tail)->next = p;
	} else {
		*list = p;
	}
	*tail = p;
}
/* A PUBLISH from a client is stored with its topic, publisher id, username and payload in one
 * block after the message: [base_msg][topic][id][username][payload], the topic and payload slots
 * sized by the packet's remaining bytes, so one allocation serves all parts. A bridge's topic may be
 * remapped (freed and replaced) on the way in, so bridges keep separately allocated parts. */
struct base_msg *publish_msg_alloc(const struct corvelane *context, const struct corvelane__packet_in *in)
{
	if(context->bridge || in->remaining_length < in->pos + 2) {
		return static_cast<struct base_msg *>(corvelane_calloc(1, sizeof(struct base_msg)));
	}
	size_t rest = in->remaining_length - in->pos;
	size_t topic_len = (static_cast<size_t>(in->payload[in->pos]) << 8) | in->payload[in->pos + 1];
	if(topic_len + 2 > rest) {
		return static_cast<struct base_msg *>(corvelane_calloc(1, sizeof(struct base_msg)));
	}
	const char *id = context->id ? context->id : "";
	size_t id_len = strlen(id);
	size_t user_len = context->username ? strlen(context->username) + 1 : 0;
	/* topic + NUL, id + NUL, username + NUL, and the bytes after the topic (payload bound) + NUL. */
	size_t extra = topic_len + 1 + id_len + 1 + user_len + (rest - topic_len - 2) + 1;
	auto *block = static_cast<char *>(corvelane_malloc(sizeof(struct base_msg) + extra));
	if(!block) {
		return nullptr;
	}
	auto *msg = reinterpret_cast<struct base_msg *>(block);
	memset(msg, 0, sizeof(*msg));
	char *p = block + sizeof(struct base_msg) + topic_len + 1;
	memcpy(p, id, id_len + 1);
	msg->source_id = p;
	p += id_len + 1;
	if(context->username) {
		memcpy(p, context->username, user_len);
		msg->source_username = p;
		p += user_len;
	}
	msg->inline_end = block + sizeof(struct base_msg) + extra;
	return msg;
}
} // namespace

int property__process_publish(struct base_msg *msg, corvelane_property **properties, int *topic_alias,
							  uint32_t *message_expiry_interval, bool is_bridge)
{
	corvelane_property *keep = nullptr, *keep_tail = nullptr;
	corvelane_property *msg_tail = nullptr;
	for(corvelane_property *p = msg->properties; p; p = p->next) {
		msg_tail = p;
	}
	corvelane_property *p = *properties;
	*properties = nullptr;
	int rc = CORV_ERR_SUCCESS;
	while(p) {
		corvelane_property *next = p->next;
		switch(p->identifier) {
			case MQTT_PROP_PAYLOAD_FORMAT_INDICATOR:
			case MQTT_PROP_CONTENT_TYPE:
			case MQTT_PROP_RESPONSE_TOPIC:
			case MQTT_PROP_CORRELATION_DATA:
			case MQTT_PROP_USER_PROPERTY:
				property_append(&msg->properties, &msg_tail, p);
				break;
			case MQTT_PROP_MESSAGE_EXPIRY_INTERVAL:
				*message_expiry_interval = p->value.i32;
				corvelane_property_free(&p);
				break;
			case MQTT_PROP_TOPIC_ALIAS:
				*topic_alias = p->value.i16;
				corvelane_property_free(&p);
				break;
			case MQTT_PROP_SUBSCRIPTION_IDENTIFIER:
				if(!is_bridge || p->value.varint == 0) {
					rc = CORV_ERR_PROTOCOL;
				}
				property_append(&keep, &keep_tail, p);
				break;
			default:
				property_append(&keep, &keep_tail, p);
				break;
		}
		p = next;
	}
	*properties = keep;
	return rc;
}

/* A refused message never took a unit of the receive window, so its PUBACK or PUBREC must not give
 * one back (the senders return a unit for every acknowledgement that ends a flow). Also used for
 * positive acknowledgements of messages that are not held. */
static int send_refusal(struct corvelane *context, uint8_t qos, uint16_t mid, uint8_t reason)
{
	int quota = context->msgs_in.inflight_quota;
	int rc = CORV_ERR_SUCCESS;
	if(qos == 1) {
		rc = send__puback(context, mid, reason, nullptr);
	} else if(qos == 2) {
		rc = send__pubrec(context, mid, reason, nullptr);
	}
	context->msgs_in.inflight_quota = quota;
	return rc;
}

int process_bad_message(struct corvelane *context, struct base_msg *msg, uint8_t reason)
{
	int rc = send_refusal(context, msg->qos, msg->source_mid, reason);
	db__msg_store_free(msg);
	if(db.config->queued_message_limit >= 1 && context->out_packet_count >= db.config->queued_message_limit) {
		return MQTT_RC_QUOTA_EXCEEDED;
	}
	return rc;
}

int handle__accepted_publish(struct corvelane *context, struct base_msg *msg, uint16_t mid, int dup,
							 uint32_t *message_expiry_interval)
{
	int rc = plugin__handle_message_in(context, msg);
	if(rc == CORV_ERR_ACL_DENIED) {
		publish_debug("Denied", context, dup, msg);
		return process_bad_message(context, msg, MQTT_RC_NOT_AUTHORIZED);
	} else if(rc == CORV_ERR_QUOTA_EXCEEDED) {
		log__printf(nullptr, CORV_LOG_DEBUG, "Rejected PUBLISH from %s, quota exceeded.", id_or_null(context));
		return process_bad_message(context, msg, MQTT_RC_QUOTA_EXCEEDED);
	} else if(rc) {
		db__msg_store_free(msg);
		return rc;
	}

	uint8_t qos = msg->qos;
	if(qos > 0) {
		struct client_msg *stored_entry = nullptr;
		if(db__message_store_find(context, mid, &stored_entry) == CORV_ERR_SUCCESS) {
			struct base_msg *stored = stored_entry->base_msg;
			if(stored->qos == qos && stored->payloadlen == msg->payloadlen && stored->topic && msg->topic &&
			   !strcmp(stored->topic, msg->topic) &&
			   (msg->payloadlen == 0 || !memcmp(stored->payload, msg->payload, msg->payloadlen))) {
				/* A retransmission of a message we still hold: acknowledge it again, never store
				 * it twice. Only a client that keeps retransmitting past the counter's range is
				 * treated as abusive. */
				db__msg_store_free(msg);
				if(stored->dup_count == UINT8_MAX) {
					log__printf(nullptr, CORV_LOG_INFO, "Protocol error from %s: PUBLISH with dup = %d.",
								context->id, stored->dup_count);
					return CORV_ERR_PROTOCOL;
				}
				stored->dup_count++;
				if(stored_entry->state != corv_ms_queued) {
					stored_entry->state = corv_ms_wait_for_pubrel;
					return send__pubrec(context, mid, 0, nullptr);
				}
				/* Still queued: its PUBREC goes out when it reaches the in-flight window. */
				return CORV_ERR_SUCCESS;
			}
			log__printf(context, CORV_LOG_WARNING, "Reused message ID %u from %s detected. Clearing from storage.",
						mid, context->id);
			db__message_remove_incoming(context, mid);
		}

		/* Only an MQTT 5 client was told a Receive Maximum and can see the refusal's reason code; an
		 * earlier client's PUBACK/PUBREC would read as success while the message is dropped. Its QoS 2
		 * messages wait in the incoming queue for their PUBREC instead. */
		struct msg_data *in = &context->msgs_in;
		if(context->protocol == PROTOCOL_VERSION_v5 && in->inflight_maximum != 0 && in->inflight_quota <= 0) {
			log__printf(context, CORV_LOG_WARNING,
						"Client %s has exceeded its receive-maximum quota. This behaviour must be fixed on the client.",
						context->id);
			if(!db__ready_for_flight(context, corv_md_in, qos)) {
				return process_bad_message(context, msg, MQTT_RC_QUOTA_EXCEEDED);
			}
		}
	}

	rc = db__message_store(context, msg, message_expiry_interval, corv_origin_client);
	if(rc) {
		return rc;
	}

	int result = CORV_ERR_SUCCESS;
	switch(qos) {
		case 0:
			rc = sub__messages_queue(msg->source_id, 0, &msg);
			if(rc > 0) {
				result = rc;
			}
			break;
		case 1: {
			util__decrement_receive_quota(context);
			rc = sub__messages_queue(msg->source_id, 1, &msg);
			if(rc > 0) {
				result = rc;
			} else if(rc == CORV_ERR_NO_SUBSCRIBERS && context->protocol == PROTOCOL_VERSION_v5) {
				result = send__puback(context, mid, MQTT_RC_NO_MATCHING_SUBSCRIBERS, nullptr);
			} else {
				result = send__puback(context, mid, 0, nullptr);
			}
			break;
		}
		case 2:
			rc = db__message_insert_incoming(context, 0, msg, true);
			if(rc == CORV_ERR_SUCCESS) {
				result = send__pubrec(context, mid, 0, nullptr);
			} else if(rc == CORV_ERR_PROTOCOL && msg->ref_count > 0) {
				/* Queued behind the incoming window: its PUBREC is sent when it gets there. */
			} else if(rc == CORV_ERR_PROTOCOL) {
				/* No room to keep it: refuse this message, not the whole connection. */
				db__msg_store_remove(msg, true);
				result = send_refusal(context, 2, mid, MQTT_RC_QUOTA_EXCEEDED);
			} else {
				if(msg->ref_count <= 0) {
					db__msg_store_remove(msg, true);
				}
				result = rc;
			}
			break;
	}
	int wrc = db__message_write_queued_in(context);
	return result ? result : wrc;
}

int handle__publish(struct corvelane *context)
{
	if(context->state != corv_cs_active) {
		log__printf(nullptr, CORV_LOG_INFO, "Protocol error from %s: PUBLISH before session is active.",
					id_or_null(context));
		return CORV_ERR_PROTOCOL;
	}
	struct corvelane__packet_in *in = &context->in_packet;
	struct base_msg *msg = publish_msg_alloc(context, in);
	if(!msg) {
		return CORV_ERR_NOMEM;
	}
	uint8_t header = in->command;
	int dup = (header & 0x08) >> 3;
	msg->qos = (header & 0x06) >> 1;
	msg->retain = header & 0x01;

	auto fail = [msg](int rc) {
		db__msg_store_free(msg);
		return rc;
	};
	if(msg->qos == 0 && dup) {
		log__printf(nullptr, CORV_LOG_INFO, "Invalid PUBLISH (QoS=0 and DUP=1) from %s, disconnecting.",
					id_or_null(context));
		return fail(CORV_ERR_MALFORMED_PACKET);
	}
	if(msg->qos == 3) {
		log__printf(nullptr, CORV_LOG_INFO, "Invalid QoS in PUBLISH from %s, disconnecting.", id_or_null(context));
		return fail(CORV_ERR_MALFORMED_PACKET);
	}
	if(msg->qos > context->max_qos) {
		log__printf(nullptr, CORV_LOG_INFO, "Too high QoS in PUBLISH from %s, disconnecting.", id_or_null(context));
		return fail(CORV_ERR_QOS_NOT_SUPPORTED);
	}
	if(msg->retain && !db.config->retain_available) {
		return fail(MQTT_RC_RETAIN_NOT_SUPPORTED);
	}

	char *topic = nullptr;
	uint16_t slen;
	if(msg->inline_end) {
		if(packet__read_uint16(in, &slen) || packet__read_bytes(in, msg + 1, slen)) {
			return fail(CORV_ERR_MALFORMED_PACKET);
		}
		if(slen > 0) {
			topic = reinterpret_cast<char *>(msg + 1);
			topic[slen] = '\0';
			if(corvelane_validate_utf8(topic, slen) != CORV_ERR_SUCCESS) {
				return fail(CORV_ERR_MALFORMED_PACKET);
			}
		}
	} else if(packet__read_string(in, &topic, &slen)) {
		return fail(CORV_ERR_MALFORMED_PACKET);
	}
	msg->topic = topic;
	if(!topic && context->protocol != PROTOCOL_VERSION_v5) {
		return fail(CORV_ERR_MALFORMED_PACKET);
	}
	uint16_t mid = 0;
	if(msg->qos > 0) {
		if(packet__read_uint16(in, &mid)) {
			return fail(CORV_ERR_MALFORMED_PACKET);
		}
		if(mid == 0) {
			log__printf(nullptr, CORV_LOG_INFO, "Protocol error from %s: PUBLISH packet with mid = 0.",
						id_or_null(context));
			return fail(CORV_ERR_PROTOCOL);
		}
		msg->source_mid = mid;
	}

	int topic_alias = -1;
	uint32_t expiry = 0;
	if(context->protocol == PROTOCOL_VERSION_v5) {
		corvelane_property *properties = nullptr;
		int rc = property__read_all(CMD_PUBLISH, in, &properties);
		if(rc) {
			return fail(rc);
		}
		rc = property__process_publish(msg, &properties, &topic_alias, &expiry, context->is_bridge);
		corvelane_property_free_all(&properties);
		if(rc) {
			return fail(CORV_ERR_PROTOCOL);
		}
	}

	if(topic_alias != -1) {
		uint16_t max_alias = context->listener ? context->listener->max_topic_alias : 0;
		if(topic_alias == 0 || topic_alias > max_alias) {
			return fail(MQTT_RC_TOPIC_ALIAS_INVALID);
		}
		if(msg->topic) {
			int rc = alias__add_r2l(context, msg->topic, static_cast<uint16_t>(topic_alias));
			if(rc) {
				return fail(rc);
			}
		} else if(alias__find_by_alias(context, ALIAS_DIR_R2L, static_cast<uint16_t>(topic_alias), &msg->topic)) {
			log__printf(nullptr, CORV_LOG_INFO, "Protocol error from %s: PUBLISH invalid topic alias (%d).",
						id_or_null(context), topic_alias);
			return fail(CORV_ERR_PROTOCOL);
		}
	}

	int rc = bridge__remap_topic_in(context, &msg->topic);
	if(rc) {
		return fail(rc);
	}
	if(!msg->topic || corvelane_pub_topic_check(msg->topic) != CORV_ERR_SUCCESS) {
		return fail(CORV_ERR_MALFORMED_PACKET);
	}

	uint32_t payloadlen = in->remaining_length - in->pos;
	metrics__int_inc(corv_metric_publish_bytes_received, payloadlen);
	if(context->listener && context->listener->mount_point) {
		size_t len = strlen(context->listener->mount_point) + strlen(msg->topic) + 1;
		char *mounted = static_cast<char *>(corvelane_malloc(len));
		if(!mounted) {
			return fail(CORV_ERR_NOMEM);
		}
		snprintf(mounted, len, "%s%s", context->listener->mount_point, msg->topic);
		db__msg_part_free(msg, msg->topic);
		msg->topic = mounted;
		/* The limits hold for the topic as it is stored and saved, mount point included. */
		if(corvelane_pub_topic_check(msg->topic) != CORV_ERR_SUCCESS) {
			log__printf(nullptr, CORV_LOG_INFO, "Protocol error from %s: PUBLISH topic too long or too deep with the mount point.",
						id_or_null(context));
			return fail(CORV_ERR_MALFORMED_PACKET);
		}
	}

	msg->payloadlen = payloadlen;
	if(db.config->max_message_payload > 0 && payloadlen > static_cast<uint32_t>(db.config->max_message_payload)) {
		log__printf(nullptr, CORV_LOG_DEBUG, "Dropped too large PUBLISH from %s (d%d, q%d, r%d, m%d, '%s', ... (%ld bytes))",
					id_or_null(context), dup, msg->qos, msg->retain, msg->source_mid, msg->topic,
					static_cast<long>(payloadlen));
		return process_bad_message(context, msg, MQTT_RC_PACKET_TOO_LARGE);
	}
	if(payloadlen) {
		/* The block reserved everything after the topic, so the payload always fits there. */
		msg->payload = msg->inline_end ? msg->inline_end - payloadlen - 1 : corvelane_malloc(payloadlen + 1);
		if(!msg->payload) {
			return fail(CORV_ERR_NOMEM);
		}
		if(packet__read_bytes(in, msg->payload, payloadlen)) {
			return fail(CORV_ERR_MALFORMED_PACKET);
		}
		static_cast<char *>(msg->payload)[payloadlen] = '\0';
	}

	rc = corvelane_acl_check(context, msg->topic, msg->payloadlen, msg->payload, msg->qos, msg->retain,
							 msg->properties, CORV_ACL_WRITE);
	if(rc == CORV_ERR_ACL_DENIED) {
		publish_debug("Denied", context, dup, msg);
		return process_bad_message(context, msg, MQTT_RC_NOT_AUTHORIZED);
	} else if(rc) {
		return fail(rc);
	}
	publish_debug("Received", context, dup, msg);

	if(!strncmp(msg->topic, "$CONTROL/", 9)) {
		/* Control requests go to their endpoint only: never stored, never to subscribers or the
		 * message-in event. They are acknowledged like any PUBLISH. */
		control__process(context, msg);
		uint8_t qos = msg->qos;
		db__msg_store_free(msg);
		/* Nothing is held for it, so its acknowledgement gives no unit of the window back. */
		return send_refusal(context, qos, mid, 0);
	}
	return handle__accepted_publish(context, msg, mid, dup, &expiry);
}
