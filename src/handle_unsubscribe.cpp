/* UNSUBSCRIBE: per-filter checks, access check, plugin event, removal and UNSUBACK. */
#include <cstdio>
#include <cstring>

#include "broker_internal.h"
#include "broker_seams.h"
#include "database.h"
#include "plugin_host.h"
#include "send_corv.h"
#include "subs.h"

// Answers one UNSUBSCRIBE packet by removing each named filter and reporting the outcome in an
// UNSUBACK. handle__unsubscribe validates the header, then takes the filters one at a time through
// mounting, access check, plugin event and sub__remove, storing one reason byte for each. A denied
// filter is recorded and the loop goes on, whereas malformed input or another error ends the call
// before any UNSUBACK. send__unsuback then writes the reason bytes, which only v5 clients receive.
int send__unsuback(struct corvelane *context, uint16_t mid, int reason_code_count, const uint8_t *reason_codes,
				   const corvelane_property *properties);

int send__unsuback(struct corvelane *context, uint16_t mid, int reason_code_count, const uint8_t *reason_codes,
				   const corvelane_property *properties)
{
	bool v5 = context->protocol == PROTOCOL_VERSION_v5;
	// Before v5 an UNSUBACK is just the two-byte packet identifier, however many filters were
	// named. The reason codes and properties are counted only where they are also written below.
	uint32_t remaining = 2;
	if(v5) {
		remaining += corvelane_property_get_remaining_length(properties) + static_cast<uint32_t>(reason_code_count);
	}
	struct corvelane__packet *packet = nullptr;
	int rc = packet__alloc(&packet, CMD_UNSUBACK, remaining);
	if(rc) {
		return rc;
	}
	packet__write_uint16(packet, mid);
	if(v5) {
		rc = property__write_all(packet, properties, true);
		if(rc) {
			// The packet belongs to this function until packet__queue takes it, so a failure in
			// between has to free it here.
			packet__free(packet);
			return rc;
		}
		if(reason_code_count > 0) {
			packet__write_bytes(packet, reason_codes, static_cast<uint32_t>(reason_code_count));
		}
	}
	metrics__int_inc(corv_metric_unsuback_sent, 1);
	return packet__queue(context, packet);
}

int handle__unsubscribe(struct corvelane *context)
{
	if(!context) {
		return CORV_ERR_INVAL;
	}
	const char *id = context->id ? context->id : "null";
	if(context->state != corv_cs_active) {
		log__printf(nullptr, CORV_LOG_INFO, "Protocol error from %s: UNSUBSCRIBE before session is active.", id);
		return CORV_ERR_PROTOCOL;
	}
	struct corvelane__packet_in *in = &context->in_packet;
	if(in->command != (CMD_UNSUBSCRIBE | 2)) {
		return CORV_ERR_MALFORMED_PACKET;
	}
	log__printf(nullptr, CORV_LOG_DEBUG, "Received UNSUBSCRIBE from %s", id);

	uint16_t mid;
	if(packet__read_uint16(in, &mid) || mid == 0) {
		return CORV_ERR_MALFORMED_PACKET;
	}
	if(context->protocol == PROTOCOL_VERSION_v5) {
		corvelane_property *properties = nullptr;
		int rc = property__read_all(CMD_UNSUBSCRIBE, in, &properties);
		if(rc == CORV_ERR_PROTOCOL) {
			log__printf(nullptr, CORV_LOG_INFO, "Protocol error from %s: UNSUBSCRIBE packet with invalid properties.",
						id);
			return CORV_ERR_MALFORMED_PACKET;
		} else if(rc) {
			return rc;
		}
		corvelane_property_free_all(&properties);
	}
	// Checked after the properties are consumed, since only then does the read position stand at
	// the first filter. A v5 packet holding properties but no filter is caught this way; MQTT 3.1
	// is let through and gets an UNSUBACK with no codes.
	if(context->protocol != PROTOCOL_VERSION_v31 && in->pos >= in->remaining_length) {
		return CORV_ERR_MALFORMED_PACKET;
	}

	// Room for ten codes is taken up front and doubled when full: the eleventh filter grows the
	// array to 20.
	int capacity = 10;
	int count = 0;
	auto *codes = static_cast<uint8_t *>(corvelane_malloc(static_cast<size_t>(capacity)));
	if(!codes) {
		return CORV_ERR_NOMEM;
	}
	// Frees the current filter and the code array on every early exit from the loop. The array is
	// captured by reference because growing may move it; pass nullptr once the filter has been
	// freed.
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
			log__printf(nullptr, CORV_LOG_INFO, "Empty unsubscription string from %s, disconnecting.", id);
			return stop(filter, CORV_ERR_MALFORMED_PACKET);
		}
		if(corvelane_sub_topic_check(filter) != CORV_ERR_SUCCESS) {
			log__printf(nullptr, CORV_LOG_INFO, "Invalid unsubscription string from %s, disconnecting.", id);
			return stop(filter, CORV_ERR_MALFORMED_PACKET);
		}
		/* The subscription was stored with the listener's mount point in front; unsubscribing must
		 * name the same filter, or it could never be removed on such a listener. */
		if(int mount_rc = sub__mount_filter(context->listener ? context->listener->mount_point : nullptr, &filter)) {
			return stop(filter, mount_rc);
		}

		uint8_t code;
		// Checked with the mount point already in front, so access rules see the same form of the
		// filter as they do on subscribing.
		int rc = corvelane_acl_check(context, filter, 0, nullptr, 0, false, nullptr, CORV_ACL_UNSUBSCRIBE);
		if(rc == CORV_ERR_ACL_DENIED) {
			log__printf(nullptr, CORV_LOG_DEBUG, "\t%s", filter);
			log__printf(nullptr, CORV_LOG_UNSUBSCRIBE, "%s %s", id, filter);
			// The subscription stays in place. Only a v5 client learns of the refusal, because
			// older UNSUBACKs carry no codes.
			code = MQTT_RC_NOT_AUTHORIZED;
		} else if(rc) {
			return stop(filter, rc);
		} else {
			log__printf(nullptr, CORV_LOG_DEBUG, "\t%s", filter);
			struct corvelane_subscription sub {};
			sub.topic_filter = filter;
			rc = plugin__handle_unsubscribe(context, &sub);
			// The plugin may have replaced the string. It is picked up before the error test so
			// that removal, logging and freeing all use the current pointer.
			filter = sub.topic_filter;
			if(rc) {
				return stop(filter, rc);
			}
			// Starts as "none existed" and is handed to sub__remove by address; whatever it holds
			// afterwards is the client's reason code. Only a nonzero return aborts the packet.
			uint8_t reason = MQTT_RC_NO_SUBSCRIPTION_EXISTED;
			rc = sub__remove(context, filter, &reason);
			if(rc) {
				return stop(filter, rc);
			}
			plugin_persist__handle_subscription_delete(context, filter);
			log__printf(nullptr, CORV_LOG_UNSUBSCRIBE, "%s %s", id, filter);
			code = reason;
		}
		corvelane_free(filter);

		if(count == capacity) {
			capacity *= 2;
			auto *grown = static_cast<uint8_t *>(corvelane_realloc(codes, static_cast<size_t>(capacity)));
			if(!grown) {
				// The filter is already freed at this point, hence nullptr; the old array is still
				// owned by `codes` and is released by stop().
				return stop(nullptr, CORV_ERR_NOMEM);
			}
			codes = grown;
		}
		codes[count++] = code;
	}

	log__printf(nullptr, CORV_LOG_DEBUG, "Sending UNSUBACK to %s", id);
	db.persistence_changes++;
	int rc = send__unsuback(context, mid, count, codes, nullptr);
	corvelane_free(codes);
	return rc;
}
