/* SUBSCRIBE: per-filter checks, access check, plugin event, the subscription itself, SUBACK, and
 * the matching retained messages, which are queued before the SUBACK and written after it. */
#include <cstdio>
#include <cstring>

#include "broker_internal.h"
#include "broker_seams.h"
#include "database.h"
#include "plugin_host.h"
#include "retain.h"
#include "send_corv.h"
#include "subs.h"

// Answers one SUBSCRIBE packet by turning each topic filter in it into a one-byte result and
// sending those bytes back, in packet order, as the SUBACK. handle__subscribe checks the header,
// then loops over the filters, and each passes through validation, mounting, access check, plugin
// event and sub__add. A filter refused by the access check or spoilt by the mount point only
// affects its own result byte, while malformed input or an internal error ends the whole call with
// no SUBACK. The results collect in a heap array that send__suback writes out after the loop.
int send__suback(struct corvelane *context, uint16_t mid, uint32_t payloadlen, const void *payload);

int send__suback(struct corvelane *context, uint16_t mid, uint32_t payloadlen, const void *payload)
{
	log__printf(nullptr, CORV_LOG_DEBUG, "Sending SUBACK to %s", context->id ? context->id : "null");
	// The length must equal the bytes written below. Three filters give 3 + 2 for the packet
	// identifier = 5, and v5 adds one zero byte for the property length, making 6.
	uint32_t remaining = payloadlen + 2;
	if(context->protocol == PROTOCOL_VERSION_v5) {
		remaining += 1; /* empty property block */
	}
	struct corvelane__packet *packet = nullptr;
	int rc = packet__alloc(&packet, CMD_SUBACK, remaining);
	if(rc) {
		return rc;
	}
	packet__write_uint16(packet, mid);
	if(context->protocol == PROTOCOL_VERSION_v5) {
		packet__write_byte(packet, 0);
	}
	if(payloadlen) {
		packet__write_bytes(packet, payload, payloadlen);
	}
	metrics__int_inc(corv_metric_suback_sent, 1);
	return packet__queue(context, packet);
}

int handle__subscribe(struct corvelane *context)
{
	if(!context) {
		return CORV_ERR_INVAL;
	}
	if(context->state != corv_cs_active) {
		log__printf(nullptr, CORV_LOG_INFO, "Protocol error from %s: SUBSCRIBE before session is active.",
					context->id ? context->id : "null");
		return CORV_ERR_PROTOCOL;
	}
	struct corvelane__packet_in *in = &context->in_packet;
	// MQTT fixes the low four flag bits of a SUBSCRIBE header at 2, so the whole command byte is
	// compared.
	if(in->command != (CMD_SUBSCRIBE | 2)) {
		return CORV_ERR_MALFORMED_PACKET;
	}
	log__printf(nullptr, CORV_LOG_DEBUG, "Received SUBSCRIBE from %s", context->id ? context->id : "null");

	uint16_t mid;
	if(packet__read_uint16(in, &mid) || mid == 0) {
		return CORV_ERR_MALFORMED_PACKET;
	}
	uint32_t subscription_identifier = 0;
	if(context->protocol == PROTOCOL_VERSION_v5) {
		corvelane_property *properties = nullptr;
		int rc = property__read_all(CMD_SUBSCRIBE, in, &properties);
		// Only this error is translated, so bad properties are reported as a malformed packet;
		// other errors, such as lack of memory, pass through unchanged.
		if(rc == CORV_ERR_PROTOCOL) {
			log__printf(nullptr, CORV_LOG_INFO, "Protocol error from %s: SUBSCRIBE packet with invalid properties.",
						context->id ? context->id : "null");
			return CORV_ERR_MALFORMED_PACKET;
		} else if(rc) {
			return rc;
		}
		// The variable starts at 0, so its value alone cannot tell an absent identifier from an
		// explicit 0. The result of the read is tested too, and only an identifier that was sent
		// as 0 is refused.
		if(corvelane_property_read_varint(properties, MQTT_PROP_SUBSCRIPTION_IDENTIFIER, &subscription_identifier,
										  false) &&
		   subscription_identifier == 0) {
			corvelane_property_free_all(&properties);
			return CORV_ERR_PROTOCOL;
		}
		corvelane_property_free_all(&properties);
	}

	uint8_t *codes = nullptr;
	uint32_t code_count = 0;
	int rc = CORV_ERR_SUCCESS;
	// Common exit for the loop: releases the filter in hand and the results so far. `codes` is
	// captured by reference because the array moves as it grows. Once a filter has been freed,
	// callers must pass nullptr here or it would be freed twice.
	auto stop = [&codes](char *filter, int result) {
		corvelane_free(filter);
		corvelane_free(codes);
		return result;
	};

	while(in->pos < in->remaining_length) {
		char *filter = nullptr;
		uint16_t slen;
		if(packet__read_string(in, &filter, &slen)) {
			return stop(filter, CORV_ERR_MALFORMED_PACKET);
		}
		if(!filter) {
			log__printf(nullptr, CORV_LOG_INFO, "Empty subscription string from %s, disconnecting.",
						context->address ? context->address : "");
			return stop(filter, CORV_ERR_MALFORMED_PACKET);
		}
		if(corvelane_sub_topic_check(filter) != CORV_ERR_SUCCESS) {
			log__printf(nullptr, CORV_LOG_INFO, "Invalid subscription string from %s, disconnecting.",
						context->address ? context->address : "");
			return stop(filter, CORV_ERR_MALFORMED_PACKET);
		}
		uint8_t options;
		if(packet__read_byte(in, &options)) {
			return stop(filter, CORV_ERR_MALFORMED_PACKET);
		}
		// Tested before mounting, while the filter still begins with what the client sent.
		if((options & MQTT_SUB_OPT_NO_LOCAL) && !strncmp(filter, "$share/", 7)) {
			log__printf(nullptr, CORV_LOG_INFO, "Protocol error from %s: $share subscription with no-local set.",
						context->id ? context->id : "null");
			return stop(filter, CORV_ERR_PROTOCOL);
		}
		uint8_t qos;
		if(context->protocol == PROTOCOL_VERSION_v5) {
			// In v5 bits 4-5 hold the retain handling, where 3 is not a legal value, and bits 6-7
			// are reserved. 0x2D passes as QoS 1, no-local, retain-as-published and retain
			// handling 2; 0x30 and 0x40 are refused.
			if((options & 0x30) == 0x30 || (options & 0xC0)) {
				return stop(filter, CORV_ERR_MALFORMED_PACKET);
			}
			qos = options & 0x03;
		} else {
			// Before v5 the whole byte is the QoS, so a stray high bit fails the range check
			// below: 0x05 is refused here, yet means QoS 1 with no-local in v5.
			qos = options;
			options = context->is_bridge ? (MQTT_SUB_OPT_NO_LOCAL | MQTT_SUB_OPT_RETAIN_AS_PUBLISHED) : 0;
		}
		if(qos > 2) {
			log__printf(nullptr, CORV_LOG_INFO, "Invalid QoS in subscription command from %s, disconnecting.",
						context->address ? context->address : "");
			return stop(filter, CORV_ERR_MALFORMED_PACKET);
		}
		// The request is capped, not refused: QoS 2 with a max_qos of 1 is granted 1, and v5
		// options 0x2E become 0x2D.
		uint8_t granted = qos < context->max_qos ? qos : context->max_qos;
		options = static_cast<uint8_t>((options & ~0x03) | granted);

		if(int mount_rc = sub__mount_filter(context->listener ? context->listener->mount_point : nullptr, &filter)) {
			return stop(filter, mount_rc);
		}

		uint8_t code;
		/* A filter that the mount point makes too long or too deep could be neither matched nor
		 * saved: refused on its own. */
		bool mounted_ok = !context->listener || !context->listener->mount_point
						  || corvelane_sub_topic_check(filter) == CORV_ERR_SUCCESS;
		// The access check is skipped for an unusable filter and rc is set to success. The
		// !mounted_ok branch must therefore stay first, or such a filter would fall through to
		// sub__add.
		rc = mounted_ok ? corvelane_acl_check(context, filter, 0, nullptr, granted, false, nullptr, CORV_ACL_SUBSCRIBE)
						: CORV_ERR_SUCCESS;
		if(!mounted_ok) {
			log__printf(nullptr, CORV_LOG_DEBUG, "\t%s (too long or too deep with the mount point)", filter);
			code = context->protocol == PROTOCOL_VERSION_v5 ? MQTT_RC_TOPIC_FILTER_INVALID : 0x80;
		} else if(rc == CORV_ERR_ACL_DENIED) {
			// MQTT 3.1 has no failure code in its SUBACK, so a denied filter is answered with the
			// QoS although nothing is subscribed.
			if(context->protocol == PROTOCOL_VERSION_v31) {
				log__printf(nullptr, CORV_LOG_DEBUG, "\t%s (QoS %d)", filter, granted);
				code = granted;
			} else {
				log__printf(nullptr, CORV_LOG_DEBUG, "\t%s (denied)", filter);
				code = context->protocol == PROTOCOL_VERSION_v5 ? MQTT_RC_NOT_AUTHORIZED : 0x80;
			}
		} else if(rc) {
			return stop(filter, rc);
		} else {
			log__printf(nullptr, CORV_LOG_DEBUG, "\t%s (QoS %d)", filter, granted);
			struct corvelane_subscription sub {};
			sub.topic_filter = filter;
			sub.options = options;
			sub.identifier = subscription_identifier;
			rc = plugin__handle_subscribe(context, &sub);
			// Taken back before rc is tested, so that stop() frees the pointer that is current
			// after the plugin call.
			filter = sub.topic_filter; /* a plugin may have replaced it */
			if(rc) {
				return stop(filter, rc);
			}
			/* A plugin may have lowered the QoS: the SUBACK reports the one stored. Never more than
			 * was granted above. */
			if((sub.options & 0x03) < granted) {
				granted = sub.options & 0x03;
			}
			sub.options = static_cast<uint8_t>((sub.options & ~0x03) | granted);
			int add_rc = sub__add(context, &sub);
			// Only positive results are failures. CORV_ERR_SUB_EXISTS has to get past this test
			// for the retained-message choice below to see it.
			if(add_rc > 0) {
				return stop(filter, add_rc);
			}
			bool send_retained;
			if(context->protocol == PROTOCOL_VERSION_v5) {
				// Read from sub.options after the plugin ran, so a changed retain handling takes
				// effect. Under v5, SEND_RETAIN_NEW skips a repeated subscription; older protocols
				// get the retained messages again each time.
				uint8_t rh = MQTT_SUB_OPT_GET_SEND_RETAIN(sub.options);
				send_retained = rh == MQTT_SUB_OPT_SEND_RETAIN_ALWAYS ||
								(rh == MQTT_SUB_OPT_SEND_RETAIN_NEW && add_rc == CORV_ERR_SUCCESS);
			} else {
				send_retained = add_rc == CORV_ERR_SUCCESS || add_rc == CORV_ERR_SUB_EXISTS;
			}
			if(send_retained) {
				rc = retain__queue(context, &sub);
				if(rc) {
					return stop(filter, rc);
				}
			}
			log__printf(nullptr, CORV_LOG_SUBSCRIBE, "%s %d %s", context->id, granted, filter);
			plugin_persist__handle_subscription_add(context, &sub);
			code = granted;
		}
		corvelane_free(filter);

		// Kept in a separate pointer because a failed realloc leaves the old block allocated, and
		// stop() still has to free it.
		auto *grown = static_cast<uint8_t *>(corvelane_realloc(codes, code_count + 1));
		if(!grown) {
			return stop(nullptr, CORV_ERR_NOMEM);
		}
		codes = grown;
		codes[code_count++] = code;
	}

	// Only MQTT 3.1 may send a SUBSCRIBE without filters; it is answered with a SUBACK that
	// carries no codes.
	if(code_count == 0 && context->protocol != PROTOCOL_VERSION_v31) {
		return stop(nullptr, CORV_ERR_MALFORMED_PACKET);
	}
	rc = send__suback(context, mid, code_count, codes);
	corvelane_free(codes);
	db.persistence_changes++;

	/* The retained messages queued above follow the SUBACK now. They are written even when the
	 * SUBACK is still waiting in the out-queue: the packets queue behind it in order, and nothing
	 * else would send them to a client that stays quiet. */
	if(rc) {
		return rc;
	}
	rc = db__message_write_queued_out(context);
	if(rc) {
		return rc;
	}
	return db__message_write_inflight_out_latest(context);
}
