/* The client's packet dispatcher and the handlers of the packets only a client receives or handles
 * differently from the broker: CONNACK, PUBLISH, DISCONNECT and AUTH. The acknowledgements and
 * pings are the protocol layer's (read_handle.h). */
#include <string.h>

#include "client_internal.h"
#include "net_corv.h"
#include "proto_io_log.h"
#include "read_handle.h"
#include "send_corv.h"

namespace {

/* Applies the server's CONNACK properties to the client. */
void apply_connack_properties(struct corvelane *corv, const corvelane_property *props)
{
	// The string that is read becomes the client's own, so it is not freed here. Without the
	// property the old id stays in place.
	char *assigned = NULL;
	if(corvelane_property_read_string(props, MQTT_PROP_ASSIGNED_CLIENT_IDENTIFIER, &assigned, false)) {
		corvelane_free(corv->client_id);
		corv->client_id = assigned;
	}

	uint8_t byte = 0;
	// An absent property means its protocol default. Each limit is therefore reset before it is
	// read, or a value from an earlier connection would remain in force.
	corv->server_max_qos = 2;
	if(corvelane_property_read_byte(props, MQTT_PROP_MAXIMUM_QOS, &byte, false)) corv->server_max_qos = byte;
	corv->retain_available = true;
	if(corvelane_property_read_byte(props, MQTT_PROP_RETAIN_AVAILABLE, &byte, false)) corv->retain_available = byte;

	uint32_t max_packet = 0;
	// 0 stands for no limit, which is what check_size and corvelane_publish_v5 test for.
	corv->server_max_packet_size = 0;
	if(corvelane_property_read_int32(props, MQTT_PROP_MAXIMUM_PACKET_SIZE, &max_packet, false)) {
		corv->server_max_packet_size = max_packet;
	}

	uint16_t keepalive = 0;
	// No reset here: when the server sends no value, the keepalive the application chose goes on
	// applying.
	if(corvelane_property_read_int16(props, MQTT_PROP_SERVER_KEEP_ALIVE, &keepalive, false)) {
		corv->keepalive = keepalive;
	}

	/* Our send window is what the application asked for, lowered to the server's Receive
	 * Maximum. */
	uint16_t receive_maximum = 0;
	// With 20 asked for, a Receive Maximum of 10 gives a window of 10, while 100 or no property
	// leaves it at 20.
	uint16_t send_window = corv->send_maximum;
	if(corvelane_property_read_int16(props, MQTT_PROP_RECEIVE_MAXIMUM, &receive_maximum, false)
	   && receive_maximum < send_window) {
		send_window = receive_maximum;
	}
	// Comparison and update share one lock; the result is carried out of the block so that the
	// reset below runs after the mutex is released.
	bool changed;
	{
		CORV_CLIENT_LOCK(lock, corv->msgs_out.mutex);
		changed = corv->msgs_out.inflight_maximum != send_window;
		corv->msgs_out.inflight_maximum = send_window;
	}
	if(changed) message__reconnect_reset(corv, true);
}

} // namespace

int handle__packet(struct corvelane *corv)
{
	if(!corv) return CORV_ERR_INVAL;
	// The low four bits are flags and are masked off to find the packet type: a PUBLISH with DUP,
	// QoS 1 and RETAIN arrives as 0x3B and is dispatched as 0x30.
	switch(corv->in_packet.command & 0xF0) {
		case CMD_PINGREQ:
			return handle__pingreq(corv);
		case CMD_PINGRESP:
			return handle__pingresp(corv);
		case CMD_PUBACK:
			// PUBACK ends a QoS 1 exchange and PUBCOMP a QoS 2 one. Both go to the same handler,
			// told apart by the name passed in.
			return handle__pubackcomp(corv, "PUBACK");
		case CMD_PUBCOMP:
			return handle__pubackcomp(corv, "PUBCOMP");
		case CMD_PUBLISH:
			return handle__publish(corv);
		case CMD_PUBREC:
			return handle__pubrec(corv);
		case CMD_PUBREL:
			return handle__pubrel(corv);
		case CMD_CONNACK:
			return handle__connack(corv);
		case CMD_SUBACK:
			return handle__suback(corv);
		case CMD_UNSUBACK:
			return handle__unsuback(corv);
		case CMD_DISCONNECT:
			return handle__disconnect(corv);
		case CMD_AUTH:
			return handle__auth(corv);
		default:
			log__printf(corv, CORV_LOG_ERR, "Error: Unrecognised command %d", corv->in_packet.command & 0xF0);
			return CORV_ERR_PROTOCOL;
	}
}

int handle__connack(struct corvelane *corv)
{
	struct corvelane__packet_in *in = &corv->in_packet;
	// client__reconnect sets the new state and an accepted CONNACK moves it on to active, so a
	// second CONNACK on the same connection ends up here.
	if(corvelane__get_state(corv) != corv_cs_new) {
		log__printf(corv, CORV_LOG_INFO, "Protocol error: CONNACK while already connected.");
		return CORV_ERR_PROTOCOL;
	}
	// Compares the whole byte, unlike the dispatcher, so a CONNACK with any flag bit set is
	// refused.
	if(in->command != CMD_CONNACK) return CORV_ERR_MALFORMED_PACKET;

	uint8_t flags = 0, reason = 0;
	int rc = packet__read_byte(in, &flags);
	if(!rc) rc = packet__read_byte(in, &reason);
	if(rc) return rc;
	// Only bit 0, session present, is defined; the other seven must be zero.
	if(flags & 0xFE) return CORV_ERR_MALFORMED_PACKET;

	corvelane_property *props = NULL;
	if(corv->protocol == PROTOCOL_VERSION_v5) {
		// Has to come before the properties are read: a body of two bytes has no property length,
		// so reading on would turn a clear refusal into a parse error.
		if(in->remaining_length == 2 && reason == CONNACK_REFUSED_PROTOCOL_VERSION) {
			/* A server without MQTT 5 answers in its own version. */
			log__printf(corv, CORV_LOG_DEBUG, "Client %s received CONNACK (%d)", proto__log_id(corv), reason);
			callback__on_connect(corv, MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION, flags, NULL);
			return CORV_ERR_CONN_REFUSED;
		}
		rc = property__read_all(CMD_CONNACK, in, &props);
		if(rc) return rc;
	}
	// Bytes left after the last field make the packet malformed. The properties have already been
	// read by now, so they must be freed on this path.
	if(in->pos < in->remaining_length) {
		corvelane_property_free_all(&props);
		return CORV_ERR_MALFORMED_PACKET;
	}
	log__printf(corv, CORV_LOG_DEBUG, "Client %s received CONNACK (%d)", proto__log_id(corv), reason);

	if(corv->protocol == PROTOCOL_VERSION_v5) {
		apply_connack_properties(corv, props);
	} else {
		// Older protocol versions announce no limits, so the defaults replace whatever an earlier
		// connection left behind.
		corv->retain_available = true;
		corv->server_max_qos = 2;
		corv->server_max_packet_size = 0;
		CORV_CLIENT_LOCK(lock, corv->msgs_out.mutex);
		corv->msgs_out.inflight_maximum = corv->send_maximum;
	}

	if(reason == 0) {
		// Set before the stored messages are retried. From here handle__publish accepts incoming
		// messages.
		corvelane__set_state(corv, corv_cs_active);
		corv->reconnects = 0;
		/* What the session still owes goes out before anything the application sends now. */
		message__retry_check(corv);
		{
			CORV_CLIENT_LOCK(lock, corv->msgs_out.mutex);
			message__release_to_inflight(corv, corv_md_out);
		}
	}
	// Also runs when the server refused, so that the application learns the reason. No mutex taken
	// in this function is held at this point, and the properties are freed only afterwards.
	callback__on_connect(corv, reason, flags, props);
	corvelane_property_free_all(&props);
	return reason == 0 ? CORV_ERR_SUCCESS : CORV_ERR_CONN_REFUSED;
}

int handle__publish(struct corvelane *corv)
{
	struct corvelane__packet_in *in = &corv->in_packet;
	if(corvelane__get_state(corv) != corv_cs_active) {
		log__printf(corv, CORV_LOG_INFO, "Protocol error: PUBLISH before the session is active.");
		return CORV_ERR_PROTOCOL;
	}

	const uint8_t header = in->command;
	// Bits 1 and 2 hold the QoS: 0x34 gives 2, while 0x36 gives 3, which is not a valid level.
	const int qos = (header & 0x06) >> 1;
	if(qos == 3) return CORV_ERR_MALFORMED_PACKET;

	// Zeroed memory lets every error path below hand the record to message__cleanup, whichever
	// fields have been filled by then.
	auto *message = (struct corvelane_msg_record *)corvelane_calloc(1, sizeof(struct corvelane_msg_record));
	if(!message) return CORV_ERR_NOMEM;
	message->dup = (header & 0x08) != 0;
	message->msg.qos = qos;
	message->msg.retain = (header & 0x01) != 0;

	uint16_t topic_len = 0;
	int rc = packet__read_string(in, &message->msg.topic, &topic_len);
	if(rc) {
		message__cleanup(&message);
		return rc;
	}
	// Only QoS 1 and 2 carry a packet identifier, and 0 is not a legal one.
	if(qos > 0) {
		uint16_t mid = 0;
		rc = packet__read_uint16(in, &mid);
		if(rc || mid == 0) {
			message__cleanup(&message);
			return rc ? rc : CORV_ERR_PROTOCOL;
		}
		message->msg.mid = mid;
	}

	if(corv->protocol == PROTOCOL_VERSION_v5) {
		rc = property__read_all(CMD_PUBLISH, in, &message->properties);
		if(rc) {
			message__cleanup(&message);
			return rc;
		}
		uint16_t alias = 0;
		if(corvelane_property_read_int16(message->properties, MQTT_PROP_TOPIC_ALIAS, &alias, false)) {
			// A topic sent together with an alias sets or replaces the mapping; an empty topic
			// looks it up. After "a/b" with alias 3, an empty topic with alias 3 means "a/b"
			// again.
			if(topic_len > 0) {
				rc = alias__add_r2l(corv, message->msg.topic, alias);
			} else {
				// The empty string is freed and cleared first, because the lookup writes a new
				// pointer only when it finds the alias. Otherwise a failed lookup would leave a
				// freed pointer for the cleanup.
				corvelane_free(message->msg.topic);
				message->msg.topic = NULL;
				rc = alias__find_by_alias(corv, ALIAS_DIR_R2L, alias, &message->msg.topic);
				if(rc == CORV_ERR_INVAL) rc = CORV_ERR_PROTOCOL; /* an alias the server never set */
			}
			if(rc) {
				message__cleanup(&message);
				return rc;
			}
		}
	}
	// Tested after the alias is resolved, so a topic taken from an alias passes the same check as
	// one sent in full.
	if(!message->msg.topic || corvelane_pub_topic_check(message->msg.topic) != CORV_ERR_SUCCESS) {
		log__printf(corv, CORV_LOG_INFO, "Protocol error: PUBLISH with an invalid topic.");
		message__cleanup(&message);
		return CORV_ERR_PROTOCOL;
	}

	// The payload has no length field of its own; it is whatever follows the fields read so far.
	// With a remaining length of 20 and a position of 8, it is 12 bytes.
	uint32_t payloadlen = in->remaining_length - in->pos;
	if(payloadlen > 0) {
		/* One spare zero byte: applications often print payloads as text. */
		message->msg.payload = corvelane_calloc(1, (size_t)payloadlen + 1);
		if(!message->msg.payload) {
			message__cleanup(&message);
			return CORV_ERR_NOMEM;
		}
		rc = packet__read_bytes(in, message->msg.payload, payloadlen);
		if(rc) {
			message__cleanup(&message);
			return rc;
		}
	}
	// The spare zero byte is not counted, so the application sees the length that was sent.
	message->msg.payloadlen = (int)payloadlen;

	log__printf(corv, CORV_LOG_DEBUG, "Client %s received PUBLISH (d%d, q%d, r%d, m%d, '%s', ... (%ld bytes))",
				proto__log_id(corv), message->dup, qos, message->msg.retain, message->msg.mid, message->msg.topic,
				(long)payloadlen);

	// Saved now because the record may already be freed when the acknowledgement is sent.
	const uint16_t mid = (uint16_t)message->msg.mid;
	switch(qos) {
		case 0:
			callback__on_message(corv, &message->msg, message->properties);
			message__cleanup(&message);
			return CORV_ERR_SUCCESS;
		case 1:
			{
				CORV_CLIENT_LOCK(lock, corv->msgs_in.mutex);
				util__decrement_receive_quota(corv);
			}
			// PUBACK goes out only after the callback has returned, so a message whose delivery
			// was cut short stays unacknowledged and the server may send it again.
			callback__on_message(corv, &message->msg, message->properties);
			message__cleanup(&message);
			return send__puback(corv, mid, 0, NULL);
		// QoS 2 is not delivered here: the message is stored until the server's PUBREL arrives,
		// and only PUBREC is sent now.
		default: {
			bool duplicate;
			{
				// The search and the insertion share one lock, so the same identifier cannot be
				// stored twice between them.
				CORV_CLIENT_LOCK(lock, corv->msgs_in.mutex);
				duplicate = message__find_in(corv, mid) != NULL;
				if(!duplicate) {
					// Only a message seen for the first time uses up quota; a resent one was
					// already counted.
					util__decrement_receive_quota(corv);
					message->state = corv_ms_wait_for_pubrel;
					rc = message__queue(corv, message, corv_md_in);
				}
			}
			/* A resent PUBLISH we already hold: the server missed our PUBREC. */
			if(duplicate) message__cleanup(&message);
			// For a duplicate `rc` is still 0 from the reads above, so it too is answered with
			// PUBREC.
			if(rc) return rc;
			return send__pubrec(corv, mid, 0, NULL);
		}
	}
}

/* DISCONNECT and AUTH share one body: an optional reason code, then optional properties,
 * and nothing after them. On failure nothing is left allocated in *props. */
static int read_reason_and_props(struct corvelane__packet_in *in, int command, uint8_t *reason,
								 corvelane_property **props)
{
	// An empty body is valid and leaves *reason at the 0 that both callers set beforehand.
	if(in->remaining_length > 0) {
		int rc = packet__read_byte(in, reason);
		if(rc) return rc;
		// A body of one byte holds the reason code alone, without even a property length, so there
		// is nothing more to read.
		if(in->remaining_length > 1) {
			rc = property__read_all(command, in, props);
			if(rc) return rc;
		}
	}
	if(in->pos < in->remaining_length) {
		corvelane_property_free_all(props);
		return CORV_ERR_MALFORMED_PACKET;
	}
	return CORV_ERR_SUCCESS;
}

int handle__disconnect(struct corvelane *corv)
{
	struct corvelane__packet_in *in = &corv->in_packet;
	// Before MQTT 5 only the client may send DISCONNECT.
	if(corv->protocol != PROTOCOL_VERSION_v5) {
		log__printf(corv, CORV_LOG_INFO, "Protocol error: DISCONNECT from the server.");
		return CORV_ERR_PROTOCOL;
	}
	if((in->command & 0x0F) != 0) return CORV_ERR_MALFORMED_PACKET;

	uint8_t reason = 0;
	corvelane_property *props = NULL;
	int read_rc = read_reason_and_props(in, CMD_DISCONNECT, &reason, &props);
	if(read_rc) return read_rc;
	log__printf(corv, CORV_LOG_DEBUG, "Received DISCONNECT (%d)", reason);

	/* The server's reason reaches the application; the loop then sees a closed connection. */
	net__socket_close(corv);
	// The socket is closed by now, so client__connection_lost returns early and the application is
	// not told a second time.
	callback__on_disconnect(corv, reason, props);
	corvelane_property_free_all(&props);
	// Returned even for a normal reason code of 0, because the socket is gone and the caller must
	// stop using it.
	return CORV_ERR_CONN_LOST;
}

int handle__auth(struct corvelane *corv)
{
	struct corvelane__packet_in *in = &corv->in_packet;
	if(corv->protocol != PROTOCOL_VERSION_v5) {
		log__printf(corv, CORV_LOG_INFO, "Protocol error: AUTH on an MQTT v3 connection.");
		return CORV_ERR_PROTOCOL;
	}
	if((in->command & 0x0F) != 0) return CORV_ERR_MALFORMED_PACKET;

	uint8_t reason = 0;
	corvelane_property *props = NULL;
	int read_rc = read_reason_and_props(in, CMD_AUTH, &reason, &props);
	if(read_rc) return read_rc;
	log__printf(corv, CORV_LOG_DEBUG, "Client %s received AUTH (%d)", proto__log_id(corv), reason);

	int rc = CORV_ERR_SUCCESS;
	switch(reason) {
		case MQTT_RC_CONTINUE_AUTHENTICATION: {
			char *method = NULL;
			void *data = NULL;
			uint16_t data_len = 0;
			// Both results are ignored on purpose: a missing property leaves the null or zero set
			// above, and that is what the callback receives.
			corvelane_property_read_string(props, MQTT_PROP_AUTHENTICATION_METHOD, &method, false);
			corvelane_property_read_binary(props, MQTT_PROP_AUTHENTICATION_DATA, &data, &data_len, false);
			// Fails with CORV_ERR_AUTH when no callback is set. Method and data are freed right
			// afterwards, so the application must copy what it needs later.
			rc = callback__on_ext_auth(corv, method, data_len, data, props);
			corvelane_free(method);
			corvelane_free(data);
			break;
		}
		case MQTT_RC_SUCCESS:
			break; /* a re-authentication completed */
		default:
			log__printf(corv, CORV_LOG_INFO, "Protocol error: AUTH with reason code %d.", reason);
			rc = CORV_ERR_PROTOCOL;
			break;
	}
	corvelane_property_free_all(&props);
	return rc;
}
