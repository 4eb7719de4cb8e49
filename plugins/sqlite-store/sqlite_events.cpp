/* Recording persistence events: each event becomes one pending execution of a prepared statement
 * (its values copied); the tick writes the pending ones in one transaction. No callback touches the
 * database, so a busy or failing database never holds up the broker's main loop. */
#include <cstring>

#include <cjson/cJSON.h>

#include "sqlite_store.h"

namespace {

persist_sqlite_state *state_of(void *userdata)
{
	return static_cast<persist_sqlite_state *>(userdata);
}

/* Collects the parameters of one statement execution, in order, into a pending write: the values
 * are copied, because the write happens at the next flush. Nothing here throws. */
class statement_run {
public:
	explicit statement_run(sqlite3_stmt *stmt) { write_.stmt = stmt; }
	statement_run(const statement_run &) = delete;
	statement_run &operator=(const statement_run &) = delete;

	/* NULL is SQL NULL. */
	statement_run &text(const char *value)
	{
		return value ? add(pending_value::kind::text, 0, value, strlen(value)) : add(pending_value::kind::null);
	}
	/* NULL is SQL NULL; otherwise a blob of exactly len bytes. */
	statement_run &blob(const void *value, uint32_t len)
	{
		return value ? add(pending_value::kind::blob, 0, value, len) : add(pending_value::kind::null);
	}
	statement_run &int32(int value) { return add(pending_value::kind::integer, value); }
	statement_run &int64(int64_t value) { return add(pending_value::kind::integer, value); }

	/* Queues the write and counts one change (when asked): 0, or 1 when memory ran out. */
	int run(persist_sqlite_state *state, bool count = true)
	{
		if(!ok_) {
			return CORV_ERR_NOMEM;
		}
		try {
			state->pending.push_back(std::move(write_));
		} catch(...) {
			return CORV_ERR_NOMEM;
		}
		if(count) {
			state->event_chg++;
		}
		return CORV_ERR_SUCCESS;
	}

private:
	statement_run &add(pending_value::kind type, int64_t integer = 0, const void *bytes = nullptr, size_t len = 0)
	{
		if(!ok_) {
			return *this;
		}
		try {
			pending_value value;
			value.type = type;
			value.integer = integer;
			if(bytes) {
				value.bytes.assign(static_cast<const char *>(bytes), len);
			}
			write_.values.push_back(std::move(value));
		} catch(...) {
			ok_ = false;
		}
		return *this;
	}

	pending_write write_;
	bool ok_ = true;
};

/* The common conversion writes only the values a message's reader needs; numbers such as a will's
 * Message Expiry Interval get their value here, so that the restore rebuilds them. */
bool add_number_values(cJSON *array, const corvelane_property *properties)
{
	cJSON *element = array ? array->child : nullptr;
	for(const corvelane_property *p = properties; p && element; p = corvelane_property_next(p), element = element->next) {
		if(cJSON_GetObjectItemCaseSensitive(element, "value")) {
			continue;
		}
		double value;
		switch(corvelane_property_type(p)) {
			case MQTT_PROP_TYPE_BYTE: value = corvelane_property_byte_value(p); break;
			case MQTT_PROP_TYPE_INT16: value = corvelane_property_int16_value(p); break;
			case MQTT_PROP_TYPE_INT32: value = corvelane_property_int32_value(p); break;
			case MQTT_PROP_TYPE_VARINT: value = corvelane_property_varint_value(p); break;
			default: continue;
		}
		if(!cJSON_AddNumberToObject(element, "value", value)) {
			return false;
		}
	}
	return true;
}

/* Unformatted JSON text of a property list (free with cJSON_free); NULL for no list or on failure. */
char *properties_text(const corvelane_property *properties, bool *failed)
{
	*failed = false;
	if(!properties) {
		return nullptr;
	}
	cJSON *array = corvelane_properties_to_json(properties);
	if(array && !add_number_values(array, properties)) {
		cJSON_Delete(array);
		array = nullptr;
	}
	char *text = array ? cJSON_PrintUnformatted(array) : nullptr;
	cJSON_Delete(array);
	*failed = text == nullptr;
	return text;
}

struct json_text_deleter {
	void operator()(char *text) const { cJSON_free(text); }
};
using json_text_ptr = std::unique_ptr<char, json_text_deleter>;

/* The client columns, parameters 1 to 10 in the order of the clients table. */
int bind_client_and_run(persist_sqlite_state *state, sqlite3_stmt *stmt, const corvelane_persist_client &c)
{
	statement_run run(stmt);
	run.text(c.clientid)
		.text(c.username)
		.int64(static_cast<int64_t>(c.will_delay_time))
		.int64(static_cast<int64_t>(c.session_expiry_time))
		.int32(c.listener_port)
		.int64(c.max_packet_size)
		.int32(c.max_qos)
		.int32(c.retain_available ? 1 : 0)
		.int64(c.session_expiry_interval)
		.int64(c.will_delay_interval);
	return run.run(state);
}

/* One statement with the client id as its only parameter. */
int run_with_clientid(persist_sqlite_state *state, sqlite3_stmt *stmt, const char *clientid)
{
	statement_run run(stmt);
	run.text(clientid);
	return run.run(state);
}

} // namespace

int persist_sqlite__base_msg_add_cb(int, void *event_data, void *userdata)
{
	auto *state = state_of(userdata);
	const auto &msg = static_cast<corvelane_event_persist_base_msg *>(event_data)->data;
	bool failed;
	/* A property list that cannot be converted is stored as none rather than losing the message. */
	json_text_ptr props(properties_text(msg.properties, &failed));

	statement_run run(state->base_msg_add.get());
	run.int64(static_cast<int64_t>(msg.store_id))
		.int64(static_cast<int64_t>(msg.expiry_time))
		.text(msg.topic)
		.blob(msg.payload, msg.payloadlen)
		.text(msg.source_id)
		.text(msg.source_username)
		.int32(static_cast<int>(msg.payloadlen))
		.int32(msg.source_mid)
		.int32(msg.source_port)
		.int32(msg.qos)
		.int32(msg.retain ? 1 : 0)
		.text(props.get());
	return run.run(state);
}

int persist_sqlite__base_msg_remove_cb(int, void *event_data, void *userdata)
{
	auto *state = state_of(userdata);
	const auto &msg = static_cast<corvelane_event_persist_base_msg *>(event_data)->data;
	statement_run run(state->base_msg_remove.get());
	run.int64(static_cast<int64_t>(msg.store_id));
	return run.run(state);
}

int persist_sqlite__base_msg_clear(persist_sqlite_state *state, const char *clientid)
{
	return run_with_clientid(state, state->base_msg_clear.get(), clientid);
}

int persist_sqlite__client_msg_add_cb(int, void *event_data, void *userdata)
{
	auto *state = state_of(userdata);
	const auto &m = static_cast<corvelane_event_persist_client_msg *>(event_data)->data;
	statement_run run(state->client_msg_add.get());
	run.text(m.clientid)
		.int64(static_cast<int64_t>(m.cmsg_id))
		.int64(static_cast<int64_t>(m.store_id))
		.int32(m.dup)
		.int32(m.direction)
		.int32(m.mid)
		.int32(m.qos)
		.int32(m.retain)
		.int32(m.state)
		.int32(static_cast<int>(m.subscription_identifier));
	return run.run(state);
}

int persist_sqlite__client_msg_remove(persist_sqlite_state *state, const char *clientid, uint64_t store_id,
									  uint8_t direction, uint64_t cmsg_id)
{
	statement_run run(state->client_msg_remove.get());
	run.text(clientid).int64(static_cast<int64_t>(store_id)).int32(direction).int64(static_cast<int64_t>(cmsg_id));
	/* The caller has counted the change already. */
	return run.run(state, false);
}

int persist_sqlite__client_msg_remove_cb(int, void *event_data, void *userdata)
{
	auto *state = state_of(userdata);
	const auto &m = static_cast<corvelane_event_persist_client_msg *>(event_data)->data;
	state->event_chg++;
	return persist_sqlite__client_msg_remove(state, m.clientid, m.store_id, m.direction, m.cmsg_id);
}

int persist_sqlite__client_msg_update_cb(int, void *event_data, void *userdata)
{
	auto *state = state_of(userdata);
	const auto &m = static_cast<corvelane_event_persist_client_msg *>(event_data)->data;
	statement_run run(state->client_msg_update.get());
	run.int32(m.state)
		.int32(m.dup)
		.text(m.clientid)
		.int64(static_cast<int64_t>(m.store_id))
		.int64(static_cast<int64_t>(m.cmsg_id));
	return run.run(state);
}

int persist_sqlite__client_msg_clear(persist_sqlite_state *state, const char *clientid)
{
	return run_with_clientid(state, state->client_msg_clear.get(), clientid);
}

int persist_sqlite__retain_msg_set_cb(int, void *event_data, void *userdata)
{
	auto *state = state_of(userdata);
	const auto &r = static_cast<corvelane_event_persist_retain_msg *>(event_data)->data;
	statement_run run(state->retain_msg_set.get());
	run.text(r.topic).int64(static_cast<int64_t>(r.store_id));
	return run.run(state);
}

int persist_sqlite__retain_msg_remove_cb(int, void *event_data, void *userdata)
{
	auto *state = state_of(userdata);
	const auto &r = static_cast<corvelane_event_persist_retain_msg *>(event_data)->data;
	statement_run run(state->retain_msg_remove.get());
	run.text(r.topic);
	return run.run(state);
}

int persist_sqlite__subscription_add_cb(int, void *event_data, void *userdata)
{
	auto *state = state_of(userdata);
	const auto &sub = static_cast<corvelane_event_subscribe *>(event_data)->data;
	statement_run run(state->subscription_add.get());
	run.text(sub.clientid).text(sub.topic_filter).int32(sub.options).int32(static_cast<int>(sub.identifier));
	return run.run(state);
}

int persist_sqlite__subscription_remove_cb(int, void *event_data, void *userdata)
{
	auto *state = state_of(userdata);
	const auto &sub = static_cast<corvelane_event_subscribe *>(event_data)->data;
	statement_run run(state->subscription_remove.get());
	run.text(sub.clientid).text(sub.topic_filter);
	return run.run(state);
}

int persist_sqlite__will_add_cb(int, void *event_data, void *userdata)
{
	auto *state = state_of(userdata);
	const auto &will = static_cast<corvelane_event_persist_will *>(event_data)->data;
	if(!will.clientid || !will.topic) {
		return CORV_ERR_INVAL;
	}
	bool failed;
	json_text_ptr props(properties_text(will.properties, &failed));
	if(failed) {
		return CORV_ERR_NOMEM;
	}
	statement_run run(state->will_add.get());
	run.text(will.clientid)
		.blob(will.payload, will.payloadlen)
		.text(will.topic)
		.int64(will.payloadlen)
		.int32(will.qos)
		.int32(will.retain ? 1 : 0)
		.text(props.get());
	return run.run(state);
}

int persist_sqlite__will_remove(persist_sqlite_state *state, const char *clientid)
{
	return run_with_clientid(state, state->will_remove.get(), clientid);
}

int persist_sqlite__will_remove_cb(int, void *event_data, void *userdata)
{
	const auto &will = static_cast<corvelane_event_persist_will *>(event_data)->data;
	return persist_sqlite__will_remove(state_of(userdata), will.clientid);
}

int persist_sqlite__client_add_cb(int, void *event_data, void *userdata)
{
	auto *state = state_of(userdata);
	const auto &c = static_cast<corvelane_event_persist_client *>(event_data)->data;
	if(!c.clientid) {
		return CORV_ERR_INVAL;
	}
	return bind_client_and_run(state, state->client_add.get(), c);
}

int persist_sqlite__client_update_cb(int, void *event_data, void *userdata)
{
	auto *state = state_of(userdata);
	const auto &c = static_cast<corvelane_event_persist_client *>(event_data)->data;
	if(!c.clientid) {
		return CORV_ERR_INVAL;
	}
	return bind_client_and_run(state, state->client_update.get(), c);
}

/* A session ended: its row goes, and with it everything that only belonged to it. The broker does
 * not announce the removal of each queued message and subscription of a session it drops. */
int persist_sqlite__client_remove_cb(int, void *event_data, void *userdata)
{
	auto *state = state_of(userdata);
	const auto &c = static_cast<corvelane_event_persist_client *>(event_data)->data;
	if(!c.clientid) {
		return CORV_ERR_INVAL;
	}
	int rc = persist_sqlite__base_msg_clear(state, c.clientid);
	int next = persist_sqlite__client_msg_clear(state, c.clientid);
	rc = rc ? rc : next;
	next = run_with_clientid(state, state->subscription_clear.get(), c.clientid);
	rc = rc ? rc : next;
	next = run_with_clientid(state, state->will_remove.get(), c.clientid);
	rc = rc ? rc : next;
	next = run_with_clientid(state, state->client_remove.get(), c.clientid);
	return rc ? rc : next;
}

int persist_sqlite__tick_cb(int, void *event_data, void *userdata)
{
	auto *state = state_of(userdata);
	auto *tick = static_cast<corvelane_event_tick *>(event_data);
	persist_sqlite__flush(*state, false);
	if(tick) {
		/* While writes fail, a period of 0 would try on every main-loop pass. */
		uint32_t period = state->write_failing && state->flush_period == 0 ? 1 : state->flush_period;
		tick->delay_s = static_cast<time_t>(period);
	}
	return CORV_ERR_SUCCESS;
}
