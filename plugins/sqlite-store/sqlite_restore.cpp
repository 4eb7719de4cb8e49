/* Restore at start-up: every table is read back in a fixed order (stored messages before the things
 * that refer to them) and each row handed to the broker's restore functions. */
#include <climits>
#include <cstring>

#include <cjson/cJSON.h>

#include "sqlite_store.h"

namespace {

// This is 131071 characters. Halved with the remainder dropped, it gives 65535 bytes, the largest
// length the uint16_t parameter of the binary property call can carry; 131072 characters would
// give 65536 and wrap to 0.
constexpr size_t MAX_BINARY_HEX_CHARS = 0x1FFFF;

// Tally for one table. An unusable row is counted as failed and the loop goes on; only a query
// error ends the restore of the table.
struct restore_counts {
	long restored = 0;
	long failed = 0;
	void count(bool ok) { ok ? restored++ : failed++; }
};

/* One restore query: prepared and finalised by scope. */
class restore_query {
public:
	// A failed preparation is kept in rc_, so callers test prepared() before the first next_row().
	// Pointers from text() and blob() belong to SQLite and last only until the next next_row() or
	// the end of this object; what must live longer has to be copied.
	restore_query(sqlite3 *db, const char *sql)
	{
		sqlite3_stmt *raw = nullptr;
		rc_ = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
		stmt_.reset(raw);
	}
	// Both tests are needed in general: SQLite reports success with a null statement when the text
	// holds no SQL.
	bool prepared() const { return rc_ == SQLITE_OK && stmt_; }
	int rc() const { return rc_; }
	/* true for each row; false at the end or on a read error (then rc() says which). */
	bool next_row()
	{
		int rc = sqlite3_step(stmt_.get());
		if(rc == SQLITE_ROW) {
			return true;
		}
		// The normal end is stored as SQLITE_OK, so that after a loop any other rc() means the
		// table was read only in part.
		rc_ = rc == SQLITE_DONE ? SQLITE_OK : rc;
		return false;
	}
	const char *text(int col) const
	{
		return reinterpret_cast<const char *>(sqlite3_column_text(stmt_.get(), col));
	}
	const void *blob(int col) const { return sqlite3_column_blob(stmt_.get(), col); }
	int bytes(int col) const { return sqlite3_column_bytes(stmt_.get(), col); }
	int64_t int64(int col) const { return sqlite3_column_int64(stmt_.get(), col); }
	int int32(int col) const { return sqlite3_column_int(stmt_.get(), col); }
	bool is_null(int col) const { return sqlite3_column_type(stmt_.get(), col) == SQLITE_NULL; }

private:
	sqlite_stmt_ptr stmt_;
	int rc_ = SQLITE_OK;
};

/* Reports a query that could not be prepared or read; the restore stops there. */
int restore_error(const char *what, int rc)
{
	corvelane_log_printf(CORV_LOG_ERR, "sqlite: Error restoring %s: %s", what, sqlite3_errstr(rc));
	return CORV_ERR_UNKNOWN;
}

void restore_summary(const char *what, const restore_counts &counts)
{
	corvelane_log_printf(CORV_LOG_INFO, "sqlite: Restored %ld %s (%ld failed)", counts.restored, what,
						 counts.failed);
}

/* Payload columns: the length column must not claim more bytes than the blob holds, or the copy
 * would read past it. */
bool payload_fits(const restore_query &q, int blob_col, int64_t payloadlen)
{
	// The upper limit lets the will code cast the length to int without loss.
	if(payloadlen < 0 || payloadlen > INT_MAX) {
		return false;
	}
	// Must come before the pointer test, because SQLite returns a null pointer for a blob of zero
	// length.
	if(payloadlen == 0) {
		return true;
	}
	// A claimed length of 10 is refused for an 8-byte blob. It passes for a 12-byte one, of which
	// the callers then copy the first 10 bytes.
	return q.blob(blob_col) != nullptr && q.bytes(blob_col) >= payloadlen;
}

int restore_base_msgs(sqlite3 *db)
{
	// The column numbers used below are positions in this list, counted from 0 (payloadlen is 6),
	// so a column inserted in the middle shifts all later ones.
	restore_query q(db, "SELECT store_id, expiry_time, topic, payload, source_id, source_username, payloadlen, "
						"source_mid, source_port, qos, retain, properties FROM base_msgs");
	if(!q.prepared()) {
		return restore_error("messages", q.rc());
	}
	restore_counts counts;
	while(q.next_row()) {
		corvelane_persist_base_msg msg;
		memset(&msg, 0, sizeof(msg));
		msg.store_id = static_cast<uint64_t>(q.int64(0));
		msg.expiry_time = static_cast<time_t>(q.int64(1));
		int64_t payloadlen = q.int64(6);
		const char *topic = q.text(2);
		// These checks come before the first allocation, so a rejected row has nothing to free.
		if(!topic || !payload_fits(q, 3, payloadlen) || payloadlen > UINT32_MAX) {
			counts.count(false);
			continue;
		}
		msg.topic = corvelane_strdup(topic);
		if(!msg.topic) {
			counts.count(false);
			continue;
		}
		// Borrowed from the current row, unlike topic and payload, which are allocated with the
		// broker's own functions. The const_cast only satisfies the field type.
		msg.source_id = const_cast<char *>(q.text(4));
		msg.source_username = const_cast<char *>(q.text(5));
		msg.payloadlen = static_cast<uint32_t>(payloadlen);
		if(msg.payloadlen > 0) {
			// One byte more than the payload holds a terminating zero that payloadlen does not
			// count: 5 bytes of payload take 6. An empty payload keeps the null pointer set by
			// memset.
			auto *payload = static_cast<char *>(corvelane_malloc(msg.payloadlen + 1));
			if(!payload) {
				corvelane_free(msg.topic);
				counts.count(false);
				continue;
			}
			memcpy(payload, q.blob(3), msg.payloadlen);
			payload[msg.payloadlen] = '\0';
			msg.payload = payload;
		}
		msg.source_mid = static_cast<uint16_t>(q.int32(7));
		msg.source_port = static_cast<uint16_t>(q.int32(8));
		msg.qos = static_cast<uint8_t>(q.int32(9));
		msg.retain = q.int32(10) != 0;
		msg.properties = json_to_properties(q.text(11));
		counts.count(corvelane_persist_base_msg_add(&msg) == CORV_ERR_SUCCESS);
	}
	if(q.rc() != SQLITE_OK) {
		return restore_error("messages", q.rc());
	}
	restore_summary("base messages", counts);
	return CORV_ERR_SUCCESS;
}

int restore_retains(sqlite3 *db)
{
	restore_query q(db, "SELECT topic, store_id FROM retains ORDER BY topic");
	if(!q.prepared()) {
		return restore_error("retained messages", q.rc());
	}
	restore_counts counts;
	while(q.next_row()) {
		const char *topic = q.text(0);
		// A null topic fails the row without calling the broker. The store_id refers to a message
		// that restore_base_msgs has handed over before.
		counts.count(topic && corvelane_persist_retain_msg_set(topic, static_cast<uint64_t>(q.int64(1))) ==
								  CORV_ERR_SUCCESS);
	}
	if(q.rc() != SQLITE_OK) {
		return restore_error("retained messages", q.rc());
	}
	restore_summary("retained messages", counts);
	return CORV_ERR_SUCCESS;
}

/* A session row without due time is one whose expiry clock never started: it never expires
 * (interval 0xFFFFFFFF), or it was still connected when the broker stopped, which announces nothing
 * while shutting down. Handed over as it is, the broker would count it due at time 0 and drop it at
 * once; its clock starts now instead. */
time_t session_due_time(time_t stored, uint32_t interval)
{
	// With nothing stored and an interval of 3600, a restore at time 1000000 gives 1003600. A
	// stored time is kept even if it has passed, and an interval of 0 keeps the 0, as such a
	// session has no time to run.
	if(stored != 0 || interval == 0) {
		return stored;
	}
	time_t now_s = 0;
	long now_ns = 0;
	corvelane_time_ns(&now_s, &now_ns);
	return now_s + static_cast<time_t>(interval);
}

int restore_clients(sqlite3 *db)
{
	restore_query q(db, "SELECT client_id,username,will_delay_time,session_expiry_time,listener_port,"
						"max_packet_size,max_qos,retain_available,session_expiry_interval,will_delay_interval "
						"FROM clients");
	if(!q.prepared()) {
		return restore_error("clients", q.rc());
	}
	restore_counts counts;
	while(q.next_row()) {
		corvelane_persist_client client;
		memset(&client, 0, sizeof(client));
		// The type is asked before the text is fetched, because SQLite leaves a column's type
		// undefined once a conversion has taken place. A NULL column leaves the null pointer from
		// memset.
		if(!q.is_null(0)) {
			client.clientid = corvelane_strdup(q.text(0));
		}
		if(!q.is_null(1)) {
			client.username = corvelane_strdup(q.text(1));
		}
		client.will_delay_time = static_cast<time_t>(q.int64(2));
		client.session_expiry_time = static_cast<time_t>(q.int64(3));
		client.listener_port = static_cast<uint16_t>(q.int32(4));
		client.max_packet_size = static_cast<uint32_t>(q.int64(5));
		client.max_qos = static_cast<uint8_t>(q.int32(6));
		client.retain_available = q.int32(7) != 0;
		client.session_expiry_interval = static_cast<uint32_t>(q.int64(8));
		client.will_delay_interval = static_cast<uint32_t>(q.int64(9));
		// Needs the interval, so it has to follow the line that reads it. Only the record handed
		// to the broker changes; the row keeps its stored value, which restore_wills reads again.
		client.session_expiry_time = session_due_time(client.session_expiry_time, client.session_expiry_interval);
		/* The broker takes the texts over whatever the result. */
		counts.count(corvelane_persist_client_add(&client) == CORV_ERR_SUCCESS);
	}
	if(q.rc() != SQLITE_OK) {
		return restore_error("clients", q.rc());
	}
	restore_summary("clients", counts);
	/* One bad client row does not cost every other session its subscriptions, queues and will. */
	return CORV_ERR_SUCCESS;
}

int restore_subscriptions(sqlite3 *db)
{
	restore_query q(db, "SELECT client_id,topic,subscription_options,subscription_identifier FROM subscriptions");
	if(!q.prepared()) {
		return restore_error("subscriptions", q.rc());
	}
	restore_counts counts;
	while(q.next_row()) {
		subscription_data sub;
		memset(&sub, 0, sizeof(sub));
		// Both texts are borrowed from the row and lent to the broker for the call only; the next
		// next_row() invalidates them.
		sub.clientid = const_cast<char *>(q.text(0));
		sub.topic_filter = const_cast<char *>(q.text(1));
		sub.options = static_cast<uint8_t>(q.int32(2));
		sub.identifier = static_cast<uint32_t>(q.int64(3));
		counts.count(corvelane_subscription_add(&sub) == CORV_ERR_SUCCESS);
	}
	if(q.rc() != SQLITE_OK) {
		return restore_error("subscriptions", q.rc());
	}
	restore_summary("subscriptions", counts);
	return CORV_ERR_SUCCESS;
}

int restore_client_msgs(sqlite3 *db)
{
	// Ordering by rowid hands each client's messages over in a fixed sequence instead of whichever
	// one the query planner finds cheapest.
	restore_query q(db, "SELECT client_id, cmsg_id, store_id, dup, direction, mid, qos, retain, state, "
						"subscription_identifier FROM client_msgs ORDER BY rowid");
	if(!q.prepared()) {
		return restore_error("client messages", q.rc());
	}
	restore_counts counts;
	while(q.next_row()) {
		corvelane_persist_client_msg m;
		memset(&m, 0, sizeof(m));
		m.clientid = q.text(0);
		m.cmsg_id = static_cast<uint64_t>(q.int64(1));
		m.store_id = static_cast<uint64_t>(q.int64(2));
		m.dup = static_cast<uint8_t>(q.int32(3));
		m.direction = static_cast<uint8_t>(q.int32(4));
		m.mid = static_cast<uint16_t>(q.int32(5));
		m.qos = static_cast<uint8_t>(q.int32(6));
		m.retain = q.int32(7) != 0;
		m.state = static_cast<uint8_t>(q.int32(8));
		m.subscription_identifier = static_cast<uint32_t>(q.int64(9));
		counts.count(m.clientid && corvelane_persist_client_msg_add(&m) == CORV_ERR_SUCCESS);
	}
	if(q.rc() != SQLITE_OK) {
		return restore_error("client messages", q.rc());
	}
	restore_summary("client messages", counts);
	return CORV_ERR_SUCCESS;
}

/* Publishes a will now, as coming from the broker. Takes over properties in every case. */
bool publish_will_now(const char *topic, const void *blob, int payloadlen, int qos, bool retain,
					  corvelane_property *properties)
{
	// The blob belongs to the query row, so the broker gets its own allocation. An empty payload
	// is passed as a null pointer with length 0.
	void *payload = nullptr;
	if(payloadlen > 0) {
		payload = corvelane_malloc(static_cast<size_t>(payloadlen));
		if(!payload) {
			corvelane_property_free_all(&properties);
			return false;
		}
		memcpy(payload, blob, static_cast<size_t>(payloadlen));
	}
	// After a successful call the payload and properties are the broker's and must not be freed
	// here; after a failed one they are still ours.
	if(corvelane_broker_publish(nullptr, topic, payloadlen, payload, qos, retain, properties) != CORV_ERR_SUCCESS) {
		corvelane_free(payload);
		corvelane_property_free_all(&properties);
		return false;
	}
	return true;
}

int restore_wills(persist_sqlite_state *state)
{
	sqlite3 *db = state->db.get();
	// The outer join keeps wills whose client has no row. Their last two columns are NULL, which
	// SQLite reads as 0, so they count as due now.
	restore_query q(db, "SELECT w.client_id,w.topic,w.payload,w.payloadlen,w.qos,w.retain,w.properties, "
						"c.session_expiry_time,c.will_delay_interval FROM wills w LEFT OUTER JOIN clients c "
						"ON c.client_id = w.client_id");
	if(!q.prepared()) {
		return restore_error("will messages", q.rc());
	}
	restore_counts counts;
	bool last_ok = true;
	while(q.next_row()) {
		const char *clientid = q.text(0);
		const char *topic = q.text(1);
		int64_t payloadlen = q.int64(3);
		if(!clientid || !topic || !payload_fits(q, 2, payloadlen)) {
			last_ok = false;
			counts.count(false);
			continue;
		}
		const void *payload = q.blob(2);
		int len = static_cast<int>(payloadlen);
		int qos = q.int32(4);
		bool retain = q.int32(5) != 0;
		corvelane_property *properties = json_to_properties(q.text(6));

		/* Neither an offline session nor a will delay: the client was connected when the broker
		 * stopped, so it lost its connection then and the will is due now. */
		bool due_now = q.int64(7) == 0 && q.int64(8) == 0;
		// A will that is due now skips the broker call and takes the same path as one whose
		// session is unknown. Wills come after the clients because this call needs the session to
		// exist.
		int rc = due_now ? CORV_ERR_NOT_FOUND : corvelane_client_will_set(clientid, topic, len, payload, qos, retain,
																		 properties);
		if(rc == CORV_ERR_NOT_FOUND) {
			/* Due now, or no session to attach it to. Published once: its row goes with it. */
			last_ok = publish_will_now(topic, payload, len, qos, retain, properties);
			// The row is deleted only after the publish succeeded, so a failed will stays stored.
			// The client id points into the current row, so this has to happen before the next
			// next_row().
			if(last_ok) {
				persist_sqlite__will_remove(state, clientid);
			}
		} else if(rc == CORV_ERR_SUCCESS) {
			last_ok = true;
		} else {
			// The broker did not accept the list, and no publish takes it over, so it is freed
			// here.
			corvelane_property_free_all(&properties);
			last_ok = false;
		}
		counts.count(last_ok);
	}
	if(q.rc() != SQLITE_OK) {
		return restore_error("will messages", q.rc());
	}
	restore_summary("will messages", counts);
	return last_ok ? CORV_ERR_SUCCESS : CORV_ERR_UNKNOWN;
}

/* ---- properties from JSON ---- */

int hex_digit(char c)
{
	// Both letter cases are accepted: 'b' and 'B' give 11. Any other character counts as 0 without
	// an error being reported.
	if(c >= '0' && c <= '9') {
		return c - '0';
	}
	if(c >= 'a' && c <= 'f') {
		return c - 'a' + 10;
	}
	if(c >= 'A' && c <= 'F') {
		return c - 'A' + 10;
	}
	return 0;
}

const char *type_word(int type)
{
	// These words appear only in log messages.
	switch(type) {
	case MQTT_PROP_TYPE_BYTE: return "byte";
	case MQTT_PROP_TYPE_INT16: return "int16";
	case MQTT_PROP_TYPE_INT32: return "int32";
	case MQTT_PROP_TYPE_VARINT: return "varint";
	case MQTT_PROP_TYPE_BINARY: return "binary";
	case MQTT_PROP_TYPE_STRING: return "string";
	case MQTT_PROP_TYPE_STRING_PAIR: return "string pair";
	default: return "unknown";
	}
}

void warn_type(int type)
{
	corvelane_log_printf(CORV_LOG_WARNING, "Sqlite persistence: Ignoring %s property whilst restoring, value is incorrect type",
						 type_word(type));
}

/* Appends one element's property; logs and skips what cannot be used. */
void add_json_property(corvelane_property **list, const cJSON *element)
{
	// An element is an object with the property's name as text in "identifier" and its content in
	// "value"; a string pair also has "name". The lookups are case-sensitive.
	const cJSON *j_id = cJSON_GetObjectItemCaseSensitive(element, "identifier");
	const cJSON *j_value = cJSON_GetObjectItemCaseSensitive(element, "value");
	if(!j_value || !cJSON_IsString(j_id) || !j_id->valuestring) {
		corvelane_log_printf(CORV_LOG_WARNING,
							 "Sqlite persistence: Ignoring property whilst restoring, invalid identifier / value");
		return;
	}
	int identifier = 0, type = 0;
	// The name alone decides the property's type, and the type then decides which kind of JSON
	// value is acceptable.
	if(corvelane_string_to_property_info(j_id->valuestring, &identifier, &type) != CORV_ERR_SUCCESS) {
		corvelane_log_printf(CORV_LOG_WARNING, "Sqlite persistence: Ignoring property whilst restoring, unknown identifier");
		return;
	}

	// Each path that leaves the switch by break has set this; the paths that skip the element log
	// their reason and return at once.
	int rc;
	switch(type) {
	case MQTT_PROP_TYPE_BYTE:
	case MQTT_PROP_TYPE_INT16:
	case MQTT_PROP_TYPE_INT32:
	case MQTT_PROP_TYPE_VARINT: {
		if(!cJSON_IsNumber(j_value)) {
			warn_type(type);
			return;
		}
		/* cJSON's integer view is already clamped to the signed 32-bit range. */
		int value = j_value->valueint;
		if(type == MQTT_PROP_TYPE_BYTE) {
			rc = corvelane_property_add_byte(list, identifier, static_cast<uint8_t>(value));
		} else if(type == MQTT_PROP_TYPE_INT16) {
			rc = corvelane_property_add_int16(list, identifier, static_cast<uint16_t>(value));
		} else if(type == MQTT_PROP_TYPE_INT32) {
			rc = corvelane_property_add_int32(list, identifier, static_cast<uint32_t>(value));
		} else {
			rc = corvelane_property_add_varint(list, identifier, static_cast<uint32_t>(value));
		}
		break;
	}
	case MQTT_PROP_TYPE_BINARY: {
		if(!cJSON_IsString(j_value) || !j_value->valuestring) {
			warn_type(type);
			return;
		}
		const char *hex = j_value->valuestring;
		size_t chars = strlen(hex);
		if(chars > MAX_BINARY_HEX_CHARS) {
			corvelane_log_printf(CORV_LOG_WARNING,
								 "Sqlite persistence: Ignoring %s property whilst restoring, value is too large",
								 type_word(type));
			return;
		}
		// Two characters make one byte, so "0aff" gives a length of 2.
		size_t len = chars / 2;
		// The additional byte keeps the allocation from being empty when the text is. The buffer
		// is freed at the end of this case, after the property call has used it.
		std::unique_ptr<uint8_t[]> bytes(new(std::nothrow) uint8_t[len + 1]);
		if(!bytes) {
			rc = CORV_ERR_NOMEM;
			break;
		}
		for(size_t i = 0; i < len; i++) {
			// The first character supplies the high four bits: "1f" becomes 1 * 16 + 15 = 31.
			bytes[i] = static_cast<uint8_t>((hex_digit(hex[2 * i]) << 4) | hex_digit(hex[2 * i + 1]));
		}
		rc = corvelane_property_add_binary(list, identifier, bytes.get(), static_cast<uint16_t>(len));
		break;
	}
	case MQTT_PROP_TYPE_STRING:
		if(!cJSON_IsString(j_value) || !j_value->valuestring) {
			warn_type(type);
			return;
		}
		rc = corvelane_property_add_string(list, identifier, j_value->valuestring);
		break;
	case MQTT_PROP_TYPE_STRING_PAIR: {
		if(!cJSON_IsString(j_value) || !j_value->valuestring) {
			warn_type(type);
			return;
		}
		// Looked up only for this type, so a missing name does not matter to the others.
		const cJSON *j_name = cJSON_GetObjectItemCaseSensitive(element, "name");
		if(!cJSON_IsString(j_name) || !j_name->valuestring) {
			corvelane_log_printf(CORV_LOG_WARNING, "Sqlite persistence: Ignoring string pair property whilst "
												   "restoring, name is missing or incorrect type");
			return;
		}
		rc = corvelane_property_add_string_pair(list, identifier, j_name->valuestring, j_value->valuestring);
		break;
	}
	default:
		corvelane_log_printf(CORV_LOG_WARNING, "Sqlite persistence: Ignoring property whilst restoring, unknown identifier");
		return;
	}
	// A failed element is only logged; the list keeps what was added before, and the caller goes
	// on with the next element.
	if(rc != CORV_ERR_SUCCESS) {
		corvelane_log_printf(CORV_LOG_WARNING, "Sqlite persistence: Out of memory whilst restoring %s property",
							 type_word(type));
	}
}

} // namespace

// Text that is missing, cannot be parsed or is not an array gives a null list, as does an array
// without a usable element. A row with damaged properties is thus still restored, only without
// them. The caller owns the result.
corvelane_property *json_to_properties(const char *json)
{
	if(!json) {
		return nullptr;
	}
	cJSON *array = cJSON_Parse(json);
	if(!array) {
		return nullptr;
	}
	corvelane_property *list = nullptr;
	if(cJSON_IsArray(array)) {
		const cJSON *element;
		// Passes the address of the list head, since the first property added has to change it
		// from null.
		cJSON_ArrayForEach(element, array)
		{
			add_json_property(&list, element);
		}
	}
	cJSON_Delete(array);
	return list;
}

int persist_sqlite__restore_cb(int, void *, void *userdata)
{
	auto *state = static_cast<persist_sqlite_state *>(userdata);
	sqlite3 *db = state->db.get();
	int rc;
	// The first non-zero result ends the chain, so later tables are not read after a query error.
	// Failed rows do not stop it, as these five functions only count them. Subscriptions and
	// queued messages need their clients, and queued messages also their base messages.
	if((rc = restore_base_msgs(db)) || (rc = restore_retains(db)) || (rc = restore_clients(db)) ||
	   (rc = restore_subscriptions(db)) || (rc = restore_client_msgs(db))) {
		return rc;
	}
	// Runs last and gets the whole state rather than just the database handle, because it also
	// deletes the rows of wills it has published.
	return restore_wills(state);
}
