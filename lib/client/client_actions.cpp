/* Publishing, subscribing and unsubscribing. Arguments are checked against the protocol version
 * and what the server announced before anything is allocated or queued. */
#include <string.h>

#include <utlist.h>

#include "client_internal.h"
#include "net_corv.h"
#include "send_corv.h"

namespace {

/* Validates one subscription filter: 0, 3 or 18. `extra` bytes per filter are added to *total. */
int check_filter(const char *sub, size_t extra, uint64_t *total)
{
	if(!sub || sub[0] == '\0') return CORV_ERR_INVAL;
	if(corvelane_sub_topic_check(sub) != CORV_ERR_SUCCESS) return CORV_ERR_INVAL;
	size_t len = strlen(sub);
	// MQTT puts a two-byte length before each string, so 65535 bytes is the longest possible.
	// Checking this first also keeps the cast to int below in range.
	if(len > UINT16_MAX) return CORV_ERR_INVAL;
	if(corvelane_validate_utf8(sub, (int)len) != CORV_ERR_SUCCESS) return CORV_ERR_MALFORMED_UTF8;
	*total += len + extra;
	return CORV_ERR_SUCCESS;
}

// Adds the encoded properties to `length` and compares the sum with the limit the server
// announced. A limit of 0 means that none was announced, so every length passes.
int check_size(struct corvelane *corv, uint64_t length, const corvelane_property *properties)
{
	if(corv->server_max_packet_size == 0) return CORV_ERR_SUCCESS;
	length += corvelane_property_get_length_all(properties);
	// Must come before the cast to uint32_t, which would cut a larger 64-bit sum down to a small
	// number that passes.
	if(length > MQTT_MAX_PAYLOAD) return CORV_ERR_OVERSIZE_PACKET;
	return packet__check_oversize(corv, (uint32_t)length) ? CORV_ERR_OVERSIZE_PACKET : CORV_ERR_SUCCESS;
}

} // namespace

extern "C" {

int corvelane_publish_v5(struct corvelane *corv, int *mid, const char *topic, int payloadlen, const void *payload,
						 int qos, bool retain, const corvelane_property *properties)
{
	if(!corv || qos < 0 || qos > 2) return CORV_ERR_INVAL;

	bool have_topic = topic && topic[0] != '\0';
	if(corv->protocol != PROTOCOL_VERSION_v5) {
		if(properties) return CORV_ERR_NOT_SUPPORTED;
		if(qos > corv->server_max_qos) return CORV_ERR_QOS_NOT_SUPPORTED;
		if(!have_topic) return CORV_ERR_INVAL;
	} else {
		if(qos > corv->server_max_qos) return CORV_ERR_QOS_NOT_SUPPORTED;
		if(properties) {
			int rc = corvelane_property_check_all(CMD_PUBLISH, properties);
			if(rc) return rc;
			// MQTT 5 lets a topic alias replace the topic, so an empty topic is accepted only if
			// the properties carry one.
			if(!have_topic) {
				uint16_t alias = 0;
				if(!corvelane_property_read_int16(properties, MQTT_PROP_TOPIC_ALIAS, &alias, false)) {
					return CORV_ERR_INVAL;
				}
				// From here on an empty topic and a missing one are the same: length 0, no topic
				// checks and no copy in the stored message.
				topic = NULL; /* the alias stands for it */
			}
		} else if(!have_topic) {
			return CORV_ERR_INVAL;
		}
	}

	size_t topic_len = 0;
	if(topic) {
		topic_len = strlen(topic);
		if(topic_len > UINT16_MAX) return CORV_ERR_INVAL;
		if(corvelane_validate_utf8(topic, (int)topic_len) != CORV_ERR_SUCCESS) return CORV_ERR_MALFORMED_UTF8;
	}
	if(payloadlen < 0 || (uint32_t)payloadlen > MQTT_MAX_PAYLOAD) return CORV_ERR_PAYLOAD_SIZE;
	if(payloadlen > 0 && !payload) return CORV_ERR_INVAL;
	if(topic && corvelane_pub_topic_check(topic) != CORV_ERR_SUCCESS) return CORV_ERR_INVAL;

	if(corv->server_max_packet_size > 0) {
		// A topic of 3 bytes with a payload of 10 gives 16 at QoS 0 and 17 at QoS 1 or 2;
		// check_size then adds the properties.
		uint64_t estimate = topic_len + (uint64_t)payloadlen + (qos == 0 ? 3 : 4);
		if(check_size(corv, estimate, properties)) return CORV_ERR_OVERSIZE_PACKET;
	}

	// Generated for QoS 0 as well, and stored in *mid before anything is sent or queued, so the
	// caller has the id even if a later step fails.
	uint16_t local_mid = corvelane__mid_generate(corv);
	if(mid) *mid = local_mid;

	if(qos == 0) {
		/* Sent now, so what the server allows now decides the retain flag. */
		return send__publish(corv, local_mid, topic, (uint32_t)payloadlen, payload, 0,
							 retain && corv->retain_available, false, 0, properties, 0);
	}

	// QoS 1 and 2 messages outlive this call, so properties, topic and payload are all copied and
	// the caller keeps its own buffers.
	corvelane_property *props_copy = NULL;
	if(properties) {
		int rc = corvelane_property_copy_all(&props_copy, properties);
		if(rc) return rc;
	}
	auto *message = (struct corvelane_msg_record *)corvelane_calloc(1, sizeof(struct corvelane_msg_record));
	if(!message) {
		// The copy is not attached to a record yet, so it has to be freed by hand here. After the
		// assignment below, message__cleanup takes care of it.
		corvelane_property_free_all(&props_copy);
		return CORV_ERR_NOMEM;
	}
	message->properties = props_copy;
	message->msg.mid = local_mid;
	if(topic) {
		message->msg.topic = corvelane_strdup(topic);
		if(!message->msg.topic) {
			message__cleanup(&message);
			return CORV_ERR_NOMEM;
		}
	}
	if(payloadlen > 0) {
		message->msg.payload = corvelane_malloc((size_t)payloadlen);
		if(!message->msg.payload) {
			message__cleanup(&message);
			return CORV_ERR_NOMEM;
		}
		memcpy(message->msg.payload, payload, (size_t)payloadlen);
	}
	message->msg.payloadlen = payloadlen;
	message->msg.qos = qos;
	/* As asked: whether the server takes retained messages is decided each time it is sent. */
	message->msg.retain = retain;
	message->dup = false;

	// Held until the function returns, so queueing the message and taking it back out after a
	// failure are one step for other threads.
	CORV_CLIENT_LOCK(lock, corv->msgs_out.mutex);
	// Serves as a marker: if queueing fails and the state is still invalid, the message never got
	// under way and is removed again below.
	message->state = corv_ms_invalid;
	int rc = message__queue(corv, message, corv_md_out);
	if(rc == CORV_ERR_SUCCESS || rc == CORV_ERR_NO_CONN || rc == CORV_ERR_CONN_LOST) {
		/* Kept: a connection that is not there (or just went) gets it after reconnecting. */
		return CORV_ERR_SUCCESS;
	}
	/* Any other failure: nothing is kept, so that a caller who tries again sends it once. */
	if(message->state == corv_ms_invalid) {
		// Unlinked before the cleanup, because the list macro still needs the record's links, and
		// the count drops with it so that it keeps matching the list.
		DL_DELETE(corv->msgs_out.inflight, message);
		corv->msgs_out.count--;
		message__cleanup(&message);
	}
	return rc;
}

int corvelane_publish(struct corvelane *corv, int *mid, const char *topic, int payloadlen, const void *payload,
					  int qos, bool retain)
{
	return corvelane_publish_v5(corv, mid, topic, payloadlen, payload, qos, retain, NULL);
}

int corvelane_subscribe_multiple(struct corvelane *corv, int *mid, int sub_count, char *const *const sub, int qos,
								 int options, const corvelane_property *properties)
{
	if(!corv || sub_count < 1 || !sub) return CORV_ERR_INVAL;
	if(corv->protocol != PROTOCOL_VERSION_v5 && properties) return CORV_ERR_NOT_SUPPORTED;
	if(qos < 0 || qos > 2) return CORV_ERR_INVAL;
	// In MQTT 5, bits 4 and 5 hold the retain handling, where 3 is reserved, and bits 6 and 7 must
	// be zero. So 0x20 passes, while 0x30 and 0x40 are refused.
	if((options & 0x30) == 0x30 || (options & 0xC0) != 0) return CORV_ERR_INVAL;
	// Unlike a QoS 1 or 2 publish, a subscription is not stored for later, so it needs a live
	// connection now.
	if(!net__is_connected(corv)) return CORV_ERR_NO_CONN;

	if(properties) {
		int rc = corvelane_property_check_all(CMD_SUBSCRIBE, properties);
		if(rc) return rc;
	}
	uint64_t total = 0;
	for(int i = 0; i < sub_count; i++) {
		// Each filter costs a two-byte length and one options byte besides its text, so "a/b" adds
		// 6. One bad filter rejects the whole request before anything is sent.
		int rc = check_filter(sub[i], 3, &total);
		if(rc) return rc;
	}
	if(check_size(corv, total + 2, properties)) return CORV_ERR_OVERSIZE_PACKET;

	// Before MQTT 5 this byte carries the QoS alone, so `options` is dropped. With MQTT 5, QoS 1
	// and options 0x04 combine to 0x05.
	int sub_options = corv->protocol == PROTOCOL_VERSION_v5 ? (qos | options) : qos;
	return send__subscribe(corv, mid, sub_count, sub, sub_options, properties);
}

int corvelane_subscribe(struct corvelane *corv, int *mid, const char *sub, int qos)
{
	// The address of the parameter serves as an array of one filter, which is valid only until
	// this call returns.
	return corvelane_subscribe_multiple(corv, mid, 1, (char *const *)&sub, qos, 0, NULL);
}

int corvelane_subscribe_v5(struct corvelane *corv, int *mid, const char *sub, int qos, int options,
						   const corvelane_property *properties)
{
	return corvelane_subscribe_multiple(corv, mid, 1, (char *const *)&sub, qos, options, properties);
}

int corvelane_unsubscribe_multiple(struct corvelane *corv, int *mid, int sub_count, char *const *const sub,
								   const corvelane_property *properties)
{
	if(!corv || sub_count < 1 || !sub) return CORV_ERR_INVAL;
	if(corv->protocol == PROTOCOL_VERSION_v5) {
		if(!net__is_connected(corv)) return CORV_ERR_NO_CONN;
		if(properties) {
			int rc = corvelane_property_check_all(CMD_UNSUBSCRIBE, properties);
			if(rc) return rc;
		}
	} else {
		if(properties) return CORV_ERR_NOT_SUPPORTED;
		if(!net__is_connected(corv)) return CORV_ERR_NO_CONN;
	}
	uint64_t total = 0;
	for(int i = 0; i < sub_count; i++) {
		// UNSUBSCRIBE has no options byte, so "a/b" adds 5 here instead of 6.
		int rc = check_filter(sub[i], 2, &total);
		if(rc) return rc;
	}
	// The 2 stands for the packet identifier in front of the filters.
	if(check_size(corv, total + 2, properties)) return CORV_ERR_OVERSIZE_PACKET;
	return send__unsubscribe(corv, mid, sub_count, sub, properties);
}

int corvelane_unsubscribe(struct corvelane *corv, int *mid, const char *sub)
{
	return corvelane_unsubscribe_multiple(corv, mid, 1, (char *const *)&sub, NULL);
}

int corvelane_unsubscribe_v5(struct corvelane *corv, int *mid, const char *sub, const corvelane_property *properties)
{
	return corvelane_unsubscribe_multiple(corv, mid, 1, (char *const *)&sub, properties);
}

} // extern "C"
