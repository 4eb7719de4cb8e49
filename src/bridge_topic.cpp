/* Bridge topic rules: validation as the configuration adds them, the rewrite of topics that arrive
 * over a bridge, and the CONNACK the remote broker answers the bridge's CONNECT with. */
#include <string.h>

#include "bridge.h"
#include "broker_internal.h"

namespace {

/* The text of exactly two double quotes stands for an empty topic in the configuration file. */
bool topic_is_empty(const char *topic)
{
	return !topic || !strcmp(topic, "\"\"");
}

/* Absent on either side matches anything; otherwise the texts must be equal. */
/* Both absent, or the same text: a rule with a prefix is never the same rule as one without. */
bool same_text(const char *a, const char *b)
{
	return (!a && !b) || (a && b && !strcmp(a, b));
}

// Frees one record and its five strings without following `next`, so a caller walking the list has
// to read `next` first, as bridge__cleanup_topics does. bridge__add_topic also uses it to drop a
// rule that failed halfway through, before that rule was linked.
void free_entry(struct bridge_topic_entry *entry)
{
	if(!entry) {
		return;
	}
	corvelane_free(entry->local_prefix);
	corvelane_free(entry->remote_prefix);
	corvelane_free(entry->local_topic);
	corvelane_free(entry->remote_topic);
	corvelane_free(entry->topic);
	corvelane_free(entry);
}

/* `out` = prefix followed by topic when both are present, otherwise a copy of whichever is. */
int bridge__create_remap_topic(const char *prefix, const char *topic, char **out)
{
	*out = nullptr;
	// With neither part given, *out stays NULL and the call still succeeds, so callers have to
	// tell "no text" from an error by the return code.
	if(!prefix && !topic) {
		return CORV_ERR_SUCCESS;
	}
	size_t plen = prefix ? strlen(prefix) : 0;
	size_t tlen = topic ? strlen(topic) : 0;
	char *buf = (char *)corvelane_malloc(plen + tlen + 1);
	if(!buf) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Out of memory.");
		return CORV_ERR_NOMEM;
	}
	if(plen) {
		memcpy(buf, prefix, plen);
	}
	if(tlen) {
		memcpy(buf + plen, topic, tlen);
	}
	buf[plen + tlen] = '\0';
	*out = buf;
	return CORV_ERR_SUCCESS;
}

/* Checks that prefix + pattern is a valid filter and stores a copy of the prefix in *out. */
int bridge__create_prefix(char **out, const char *topic, const char *prefix, const char *kind)
{
	if(prefix[0] != '\0' && corvelane_pub_topic_check(prefix) != CORV_ERR_SUCCESS) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Invalid bridge topic %s prefix '%s'.", kind, prefix);
		return CORV_ERR_INVAL;
	}
	size_t plen = strlen(prefix);
	size_t tlen = topic ? strlen(topic) : 0;
	// The buffer has room for prefix and pattern together although only the prefix is kept: the
	// joined text is checked in place and then cut back. For prefix "home/" (5) and pattern "a/#"
	// (3), 9 bytes are allocated, "home/a/#" is checked as a filter, and a terminator at index 5
	// leaves "home/".
	char *buf = (char *)corvelane_malloc(plen + tlen + 1);
	if(!buf) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Out of memory.");
		return CORV_ERR_NOMEM;
	}
	memcpy(buf, prefix, plen);
	if(tlen) {
		memcpy(buf + plen, topic, tlen);
	}
	buf[plen + tlen] = '\0';
	if(corvelane_sub_topic_check(buf) != CORV_ERR_SUCCESS) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Invalid bridge topic %s prefix and pattern combination '%s'.", kind,
					buf);
		corvelane_free(buf);
		return CORV_ERR_INVAL;
	}
	// The pattern bytes stay behind the terminator but no longer belong to the string. The joined
	// form is built separately by bridge__create_remap_topic.
	buf[plen] = '\0';
	*out = buf;
	return CORV_ERR_SUCCESS;
}

} // namespace

// Arguments are checked first, then duplicates, and only then is a record built; it is linked into
// the list as the last step. A failure at any point therefore leaves the list and topic_count as
// they were.
int bridge__add_topic(struct bridge_settings *bridge, const char *topic, enum corv_bridge_direction direction,
					  uint8_t qos, const char *local_prefix, const char *remote_prefix)
{
	if(!bridge || (int)direction < 0 || direction > bridge_dir_both || qos > 2) {
		return CORV_ERR_INVAL;
	}
	if(local_prefix && corvelane_pub_topic_check(local_prefix) != CORV_ERR_SUCCESS) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Invalid bridge topic local prefix '%s'.", local_prefix);
		return CORV_ERR_INVAL;
	}
	if(remote_prefix && corvelane_pub_topic_check(remote_prefix) != CORV_ERR_SUCCESS) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Invalid bridge topic remote prefix '%s'.", remote_prefix);
		return CORV_ERR_INVAL;
	}
	// From here on an empty topic is a NULL pattern, so NULL and the two-quote text compare equal
	// in the duplicate check and are stored the same way.
	const char *pattern = topic_is_empty(topic) ? nullptr : topic;
	// Without a pattern the prefixes themselves become the two filters, so both are needed. Local
	// "a/b" with remote "x/y" maps exactly one topic onto the other.
	if(!pattern && (!local_prefix || !remote_prefix)) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Invalid bridge remapping.");
		return CORV_ERR_INVAL;
	}

	// All five parts have to agree for a duplicate. The same pattern with another QoS, direction
	// or prefix is a rule of its own.
	for(struct bridge_topic_entry *cur = bridge->topics; cur; cur = cur->next) {
		if(cur->direction == direction && cur->qos == qos && same_text(cur->topic, pattern) &&
		   same_text(cur->local_prefix, local_prefix) && same_text(cur->remote_prefix, remote_prefix)) {
			log__printf(nullptr, CORV_LOG_INFO, "Duplicate bridge topic '%s', skipping", topic ? topic : "");
			return CORV_ERR_SUCCESS;
		}
	}

	struct bridge_topic_entry *entry =
		(struct bridge_topic_entry *)corvelane_calloc(1, sizeof(struct bridge_topic_entry));
	if(!entry) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Out of memory.");
		return CORV_ERR_NOMEM;
	}
	entry->direction = direction;
	entry->qos = qos;
	int rc = CORV_ERR_SUCCESS;
	if(pattern) {
		entry->topic = corvelane_strdup(pattern);
		if(!entry->topic) {
			log__printf(nullptr, CORV_LOG_ERR, "Error: Out of memory.");
			rc = CORV_ERR_NOMEM;
		}
	}
	if(rc == CORV_ERR_SUCCESS && (local_prefix || remote_prefix)) {
		bridge->topic_remapping = true;
		if(local_prefix) {
			rc = bridge__create_prefix(&entry->local_prefix, entry->topic, local_prefix, "local");
		}
		if(rc == CORV_ERR_SUCCESS && remote_prefix) {
			rc = bridge__create_prefix(&entry->remote_prefix, entry->topic, remote_prefix, "remote");
		}
	}
	// The stored copies are joined here, giving the two filters matched at run time. Pattern "t/#"
	// with local prefix "l/" and no remote prefix gives local_topic "l/t/#" and remote_topic
	// "t/#".
	if(rc == CORV_ERR_SUCCESS) {
		rc = bridge__create_remap_topic(entry->local_prefix, entry->topic, &entry->local_topic);
	}
	if(rc == CORV_ERR_SUCCESS) {
		rc = bridge__create_remap_topic(entry->remote_prefix, entry->topic, &entry->remote_topic);
	}
	if(rc != CORV_ERR_SUCCESS) {
		free_entry(entry);
		return rc;
	}
	/* Counted only once the record is really added: a refused topic is no topic. */
	bridge->topic_count++;

	// New rules go to the end, which keeps configuration order. That order matters because
	// bridge__remap_topic_in uses the first rule that matches.
	struct bridge_topic_entry **tail = &bridge->topics;
	while(*tail) {
		tail = &(*tail)->next;
	}
	*tail = entry;
	return CORV_ERR_SUCCESS;
}

void bridge__cleanup_topics(struct bridge_settings *bridge)
{
	if(!bridge) {
		return;
	}
	struct bridge_topic_entry *cur = bridge->topics;
	// The list is detached before its records are freed, so the settings record never points at
	// freed rules and a second call finds nothing to do.
	bridge->topics = nullptr;
	while(cur) {
		struct bridge_topic_entry *next = cur->next;
		free_entry(cur);
		cur = next;
	}
}

// Works in two steps on the caller's string: strip the remote prefix, then prepend the local one.
// With remote prefix "r/" and local prefix "l/", "r/a" becomes "a" and then "l/a". A topic that
// matches no usable rule is left untouched and reported as success.
int bridge__remap_topic_in(struct corvelane *context, char **topic)
{
	if(!context || !context->bridge || !context->bridge->topics || !context->bridge->topic_remapping || !topic ||
	   !*topic) {
		return CORV_ERR_SUCCESS;
	}
	struct bridge_topic_entry *found = nullptr;
	for(struct bridge_topic_entry *cur = context->bridge->topics; cur; cur = cur->next) {
		// Rules without a prefix are passed over instead of ending the search, so a later rule
		// with a prefix can still rewrite a topic that an earlier plain rule also covers.
		if(cur->direction == bridge_dir_out || (!cur->local_prefix && !cur->remote_prefix) || !cur->remote_topic) {
			continue;
		}
		bool match = false;
		int rc = corvelane_topic_matches_sub(cur->remote_topic, *topic, &match);
		if(rc) {
			corvelane_free(*topic);
			*topic = nullptr;
			return rc;
		}
		if(match) {
			found = cur;
			break;
		}
	}
	if(!found) {
		return CORV_ERR_SUCCESS;
	}
	if(found->remote_prefix) {
		size_t plen = strlen(found->remote_prefix);
		if(!strncmp(*topic, found->remote_prefix, plen)) {
			// The remainder points into the old string, so it is copied before that string is
			// freed. It may be empty: for a rule without a pattern the whole topic is the prefix,
			// and the local prefix then becomes the full topic.
			char *rest = corvelane_strdup(*topic + plen);
			corvelane_free(*topic);
			*topic = rest;
			if(!rest) {
				return CORV_ERR_NOMEM;
			}
		}
	}
	if(found->local_prefix) {
		size_t plen = strlen(found->local_prefix);
		size_t tlen = strlen(*topic);
		char *joined = (char *)corvelane_malloc(plen + tlen + 1);
		if(!joined) {
			corvelane_free(*topic);
			*topic = nullptr;
			return CORV_ERR_NOMEM;
		}
		memcpy(joined, found->local_prefix, plen);
		// Copying tlen + 1 bytes brings the terminator along.
		memcpy(joined + plen, *topic, tlen + 1);
		corvelane_free(*topic);
		*topic = joined;
	}
	return CORV_ERR_SUCCESS;
}

namespace {

/* Applies the CONNACK properties of an MQTT 5 remote to the connection (also on a refusal: they
 * shape the next attempt). */
void apply_connack_properties(struct corvelane *context, const corvelane_property *props)
{
	uint8_t byte;
	uint16_t word;
	uint32_t dword;
	// Each value is applied only when its property is present; an absent property leaves the
	// connection's current setting alone.
	if(corvelane_property_read_byte(props, MQTT_PROP_MAXIMUM_QOS, &byte, false)) {
		context->max_qos = byte;
	}
	if(corvelane_property_read_int32(props, MQTT_PROP_MAXIMUM_PACKET_SIZE, &dword, false)) {
		// The limit can only get tighter, with 0 standing for no limit yet. From 0, an announced
		// 5000 is taken; a later 8000 leaves it at 5000.
		if(context->maximum_packet_size == 0 || dword < context->maximum_packet_size) {
			context->maximum_packet_size = dword;
		}
	}
	if(corvelane_property_read_int16(props, MQTT_PROP_RECEIVE_MAXIMUM, &word, false)) {
		// The reset of the outgoing messages runs only when the window really changes, and after
		// the new value is stored.
		if(word != context->msgs_out.inflight_maximum) {
			context->msgs_out.inflight_maximum = word;
			db__message_reconnect_reset(context);
		}
	}
	if(corvelane_property_read_byte(props, MQTT_PROP_RETAIN_AVAILABLE, &byte, false)) {
		// This can switch retain off but never back on, so an earlier refusal for retain is not
		// undone by a later CONNACK.
		if(context->retain_available) {
			context->retain_available = byte != 0;
		}
	}
	if(corvelane_property_read_int16(props, MQTT_PROP_SERVER_KEEP_ALIVE, &word, false)) {
		context->keepalive = word;
	}
	if(corvelane_property_read_int16(props, MQTT_PROP_TOPIC_ALIAS_MAXIMUM, &word, false)) {
		// The smaller of the two limits wins: if the remote allows 20 aliases and the bridge is
		// configured for 10, 10 are used.
		context->alias_max_broker = word < context->bridge->max_topic_alias ? word : context->bridge->max_topic_alias;
	}
}

// Each step runs only if the one before it returned 0. A failure in bridge__on_connect therefore
// leaves the connection short of the active state with no stored message written, and the error
// goes back through handle__connack to its caller.
int connack_accepted(struct corvelane *context)
{
	int rc = bridge__on_connect(context);
	if(rc) {
		return rc;
	}
	corvelane__set_state(context, corv_cs_active);
	rc = db__message_write_queued_out(context);
	if(rc) {
		return rc;
	}
	return db__message_write_inflight_out_all(context);
}

} // namespace

int handle__connack(struct corvelane *context)
{
	if(!context) {
		return CORV_ERR_INVAL;
	}
	if(!context->bridge) {
		log__printf(nullptr, CORV_LOG_INFO, "Protocol error from %s: CONNACK when not a bridge.",
					context->id ? context->id : "");
		return CORV_ERR_PROTOCOL;
	}
	if(context->in_packet.command != CMD_CONNACK) {
		return CORV_ERR_MALFORMED_PACKET;
	}
	log__printf(nullptr, CORV_LOG_DEBUG, "Received CONNACK on connection %s.", context->id ? context->id : "");

	uint8_t ack_flags = 0;
	uint8_t reason = 0;
	// The order of the reads follows the packet: acknowledge flags first, then the reason code. A
	// body shorter than two bytes is malformed.
	if(packet__read_byte(&context->in_packet, &ack_flags) || packet__read_byte(&context->in_packet, &reason)) {
		return CORV_ERR_MALFORMED_PACKET;
	}
	(void)ack_flags; /* session present: the bridge resends what it holds either way */

	if(context->protocol == PROTOCOL_VERSION_v5) {
		// An MQTT 5 CONNACK also carries a property length, so a body of just two bytes comes from
		// a broker speaking an older version. This has to be tested before property__read_all,
		// which would look for properties that are not there.
		if(context->in_packet.remaining_length == 2 && reason == CONNACK_REFUSED_PROTOCOL_VERSION) {
			log__printf(nullptr, CORV_LOG_NOTICE,
						"Warning: Remote bridge %s does not support MQTT v5.0, reconnecting using MQTT v3.1.1.",
						context->bridge->name);
			context->protocol = PROTOCOL_VERSION_v311;
			// The version is changed in the settings record as well as on the connection, so the
			// fall-back does not depend on the connection record alone.
			context->bridge->protocol_version = PROTOCOL_VERSION_v311;
			return CORV_ERR_PROTOCOL;
		}
		corvelane_property *props = nullptr;
		int rc = property__read_all(CMD_CONNACK, &context->in_packet, &props);
		if(rc) {
			return rc;
		}
		apply_connack_properties(context, props);
		// The needed values have been copied out by now, so the list can go before the reason code
		// is looked at, and no return below has to free it.
		corvelane_property_free_all(&props);

		if(reason == 0) {
			return connack_accepted(context);
		}
		if(reason == MQTT_RC_RETAIN_NOT_SUPPORTED) {
			context->retain_available = false;
			log__printf(nullptr, CORV_LOG_ERR, "Connection Refused: retain not available (will retry)");
		} else if(reason == MQTT_RC_QOS_NOT_SUPPORTED) {
			// Each such refusal lowers the QoS limit by one, for example from 2 to 1; the test
			// keeps it from dropping below 0.
			if(context->max_qos > 0) {
				context->max_qos--;
			}
			log__printf(nullptr, CORV_LOG_ERR, "Connection Refused: QoS not supported (will retry)");
		} else {
			log__printf(nullptr, CORV_LOG_ERR, "Connection Refused: %s", corvelane_reason_string(reason));
		}
		return CORV_ERR_CONN_LOST;
	}

	// MQTT 3.1 and 3.1.1 use a small set of return codes instead of MQTT 5 reason codes. Every
	// non-zero code ends in the same result; apart from the log line, only code 1 changes
	// anything.
	switch(reason) {
		case 0:
			return connack_accepted(context);
		case 1:
			// An announced bridge sends its version byte with bit 0x80 set, so 4 goes out as 0x84,
			// and a remote that does not know this form may answer with code 1. The flag records
			// that refusal.
			context->bridge->announce_accepted = false;
			log__printf(nullptr, CORV_LOG_ERR, "Connection Refused: unacceptable protocol version");
			break;
		case 2:
			log__printf(nullptr, CORV_LOG_ERR, "Connection Refused: identifier rejected");
			break;
		case 3:
			log__printf(nullptr, CORV_LOG_ERR, "Connection Refused: broker unavailable");
			break;
		case 4:
			log__printf(nullptr, CORV_LOG_ERR, "Connection Refused: bad user name or password");
			break;
		case 5:
			log__printf(nullptr, CORV_LOG_ERR, "Connection Refused: not authorised");
			break;
		default:
			log__printf(nullptr, CORV_LOG_ERR, "Connection Refused: unknown reason");
			break;
	}
	return CORV_ERR_CONN_LOST;
}
