/* The message store: one reference-counted base_msg per message, store ids, and the easy queue the
 * broker publishes its own messages through. */
#include <cstring>
#include <ctime>

#include "broker_internal.h"
#include "database.h"
#include "plugin_host.h"
#include "retain.h"
#include "subs.h"

namespace {
/* The store is keyed by 8-byte store ids: a 64-bit mix (murmur3's finaliser) spreads them well and
 * costs a few instructions, where the general-purpose default hashes byte by byte. Every lookup and
 * insertion of db.msg_store is in this file, so they all agree on it. */
inline unsigned store_id_hash(const void *key, size_t len)
{
	uint64_t v = 0;
	memcpy(&v, key, len < sizeof(v) ? len : sizeof(v));
	v ^= v >> 33;
	v *= 0xff51afd7ed558ccdULL;
	v ^= v >> 33;
	v *= 0xc4ceb9fe1a85ec53ULL;
	v ^= v >> 33;
	return static_cast<unsigned>(v);
}
} // namespace
#undef HASH_FUNCTION
#define HASH_FUNCTION(keyptr, keylen, hashv) ((hashv) = store_id_hash((keyptr), (keylen)))

namespace {
constexpr uint64_t store_id_epoch = 1637168273;

void store_unlink(struct base_msg *msg)
{
	HASH_DELETE(hh, db.msg_store, msg);
	db.msg_store_count--;
	db.msg_store_bytes -= msg->payloadlen;
}
} // namespace

uint64_t db__new_msg_id(void)
{
	/* Within a multiplexer round the round's clock reading serves: the ids only need to grow and
	 * carry roughly the time they were issued, and reading the clock per message was a measurable
	 * share of routing. */
	struct timespec ts = db.now_real_ts;
	if(ts.tv_sec == 0) {
		clock_gettime(CLOCK_REALTIME, &ts);
	}
	uint64_t id = db.node_id_shifted;
	id |= ((static_cast<uint64_t>(ts.tv_sec) - store_id_epoch) << 23) & 0x3FFFFFFF800000ULL;
	id |= (static_cast<uint64_t>(ts.tv_nsec) >> 7) & 0xFFFFFFULL;
	/* Same 128 ns slot or a clock stepped back: still strictly increasing. */
	if(db.last_db_id >= id) {
		id = db.last_db_id + 1;
	}
	db.last_db_id = id;
	return id;
}

namespace {
/* No stored message has an id above this, so a new id past it (the usual case: fresh ids only
 * grow) needs no duplicate lookup. It never shrinks, which at worst costs a lookup. */
uint64_t highest_store_id;
} // namespace

int db__msg_store_add(struct base_msg *msg)
{
	if(msg->store_id <= highest_store_id) {
		struct base_msg *found;
		HASH_FIND(hh, db.msg_store, &msg->store_id, sizeof(msg->store_id), found);
		if(found) {
			return CORV_ERR_ALREADY_EXISTS;
		}
	} else {
		highest_store_id = msg->store_id;
	}
	HASH_ADD(hh, db.msg_store, store_id, sizeof(msg->store_id), msg);
	return CORV_ERR_SUCCESS;
}

struct base_msg *db__msg_store_find_by_id(uint64_t store_id)
{
	struct base_msg *found;
	HASH_FIND(hh, db.msg_store, &store_id, sizeof(store_id), found);
	return found;
}

void db__msg_part_free(const struct base_msg *msg, void *part)
{
	auto p = reinterpret_cast<uintptr_t>(part);
	if(msg->inline_end && p >= reinterpret_cast<uintptr_t>(msg + 1) && p < reinterpret_cast<uintptr_t>(msg->inline_end)) {
		return;
	}
	corvelane_free(part);
}

void db__msg_store_free(struct base_msg *msg)
{
	if(!msg) {
		return;
	}
	db__msg_part_free(msg, msg->source_id);
	db__msg_part_free(msg, msg->source_username);
	for(int i = 0; i < msg->delivered_count; i++) {
		corvelane_free(msg->delivered_to[i]);
	}
	corvelane_free(msg->delivered_to);
	db__msg_part_free(msg, msg->topic);
	corvelane_property_free_all(&msg->properties);
	db__msg_part_free(msg, msg->payload);
	corvelane_free(msg);
}

void db__msg_store_remove(struct base_msg *msg, bool notify)
{
	if(!msg) {
		return;
	}
	store_unlink(msg);
	if(notify) {
		plugin_persist__handle_base_msg_delete(msg);
	}
	db__msg_store_free(msg);
}

void db__msg_store_ref_inc(struct base_msg *msg)
{
	msg->ref_count++;
}

void db__msg_store_ref_dec(struct base_msg **msg)
{
	(*msg)->ref_count--;
	if((*msg)->ref_count <= 0) {
		db__msg_store_remove(*msg, true);
		*msg = nullptr;
	}
}

void db__msg_store_compact(void)
{
	struct base_msg *msg, *tmp;
	HASH_ITER(hh, db.msg_store, msg, tmp)
	{
		if(msg->ref_count <= 0) {
			db__msg_store_remove(msg, true);
		}
	}
}

void db__msg_store_clean(void)
{
	struct base_msg *msg, *tmp;
	HASH_ITER(hh, db.msg_store, msg, tmp)
	{
		db__msg_store_remove(msg, false);
	}
}

int db__message_store(const struct corvelane *source, struct base_msg *msg, const uint32_t *expiry_interval,
					  int origin)
{
	if(source) {
		/* An incoming PUBLISH brings its copies in the message's own block. */
		if(!msg->source_id) {
			msg->source_id = corvelane_strdup(source->id ? source->id : "");
		}
		if(!msg->source_id) {
			log__printf(nullptr, CORV_LOG_ERR, "Error: Out of memory.");
			db__msg_store_free(msg);
			return CORV_ERR_NOMEM;
		}
		if(source->username && !msg->source_username) {
			msg->source_username = corvelane_strdup(source->username);
			if(!msg->source_username) {
				db__msg_store_free(msg);
				return CORV_ERR_NOMEM;
			}
		}
		msg->source_listener = source->listener;
	} else {
		msg->source_id = corvelane_strdup("");
		if(!msg->source_id) {
			log__printf(nullptr, CORV_LOG_ERR, "Error: Out of memory.");
			db__msg_store_free(msg);
			return CORV_ERR_NOMEM;
		}
	}
	msg->origin = origin;
	if(expiry_interval) {
		if(*expiry_interval == 0 || *expiry_interval == UINT32_MAX) {
			msg->expiry_time = 0;
		} else {
			msg->expiry_time = db.now_real_s + *expiry_interval;
		}
	}
	msg->delivered_to = nullptr;
	msg->delivered_count = 0;
	if(msg->store_id == 0) {
		msg->store_id = db__new_msg_id();
	}
	if(db__msg_store_add(msg) != CORV_ERR_SUCCESS) {
		db__msg_store_free(msg);
		return CORV_ERR_ALREADY_EXISTS;
	}
	db.msg_store_count++;
	db.msg_store_bytes += msg->payloadlen;
	return CORV_ERR_SUCCESS;
}

int db__messages_easy_queue(struct corvelane *source, const char *topic, uint8_t qos, uint32_t payloadlen,
							const void *payload, int retain, uint32_t expiry_interval,
							corvelane_property **properties)
{
	if(!topic) {
		return CORV_ERR_INVAL;
	}
	auto *msg = static_cast<struct base_msg *>(corvelane_calloc(1, sizeof(struct base_msg)));
	if(!msg) {
		return CORV_ERR_NOMEM;
	}
	msg->topic = corvelane_strdup(topic);
	if(!msg->topic) {
		db__msg_store_free(msg);
		return CORV_ERR_INVAL;
	}
	msg->qos = qos;
	/* A broker without retained messages publishes its own messages unretained too. */
	msg->retain = retain && db.config && db.config->retain_available;
	msg->payloadlen = payloadlen;
	if(payloadlen) {
		msg->payload = corvelane_malloc(payloadlen + 1);
		if(!msg->payload) {
			db__msg_store_free(msg);
			return CORV_ERR_NOMEM;
		}
		memcpy(msg->payload, payload, payloadlen);
		static_cast<char *>(msg->payload)[payloadlen] = '\0';
	}
	int origin = source ? corv_origin_client : corv_origin_broker;
	if(properties) {
		msg->properties = *properties;
		*properties = nullptr;
	}
	if(db__message_store(source, msg, &expiry_interval, origin)) {
		return CORV_ERR_NOMEM;
	}
	return sub__messages_queue(msg->source_id, msg->qos, &msg);
}

int db__open(struct broker_config *config)
{
	if(!config) {
		return CORV_ERR_INVAL;
	}
	db.normal_subs = nullptr;
	db.shared_subs = nullptr;
	db.retains = nullptr;
	db.msg_store = nullptr;
	sub__init();
	retain__init();
	db.persistence_changes = 0;
	if(persist__restore()) {
		return CORV_ERR_NOMEM;
	}
	return CORV_ERR_SUCCESS;
}

int db__close(void)
{
	subhier_clean(&db.normal_subs);
	subhier_clean(&db.shared_subs);
	retain__clean(&db.retains);
	db__msg_store_clean();
	return CORV_ERR_SUCCESS;
}
