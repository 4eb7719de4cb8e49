/* Rebuilding the broker state from the persistence file at start-up. Every chunk goes back into
 * the message store, the client table, the subscription trees and the retained tree through
 * their normal entry points. */
#include <errno.h>
#include <string.h>

#include <new>
#include <string>
#include <unordered_set>

#include <utlist.h>

#include "broker_internal.h"
#include "persist.h"
#include "session_expiry.h"

namespace {

struct restore_counts {
	int64_t base_msgs;
	int64_t retained;
	int64_t clients;
	int64_t subs;
	int64_t client_msgs;
};

restore_counts counts;

void log_counts(void)
{
	log__printf(nullptr, CORV_LOG_INFO, "Restored %ld base messages", (long)counts.base_msgs);
	log__printf(nullptr, CORV_LOG_INFO, "Restored %ld retained messages", (long)counts.retained);
	log__printf(nullptr, CORV_LOG_INFO, "Restored %ld clients", (long)counts.clients);
	log__printf(nullptr, CORV_LOG_INFO, "Restored %ld subscriptions", (long)counts.subs);
	log__printf(nullptr, CORV_LOG_INFO, "Restored %ld client messages", (long)counts.client_msgs);
}

/* Refuses the chunk being restored; restore_chunks logs the reason with the chunk's name. */
int corrupt(const char *what)
{
	persist__reason = what;
	return CORV_ERR_INVAL;
}

/* Set by the CFG chunk: the file must end with an END chunk. Such a file comes from a writer that
 * puts every stored message before what refers to it and every session before its messages and
 * subscriptions, so a reference to something not yet read is damage, not an older layout. */
bool end_expected;

/* What has been restored so far, to refuse a record that repeats one. */
struct restored_keys {
	std::unordered_set<std::string> clients;
	std::unordered_set<std::string> subs;
	std::unordered_set<std::string> client_msgs;
	std::unordered_set<std::string> retained_topics;
	/* Stored messages left out because they expired while the broker was down: what refers to
	 * them goes with them. */
	std::unordered_set<uint64_t> expired;
};
restored_keys *seen;

/* Records `key` in `set`: 0 when new, else the refusal (a repeat, or no memory). */
int remember(std::unordered_set<std::string> &set, std::string key, const char *what)
{
	try {
		if(!set.insert(std::move(key)).second) {
			return corrupt(what);
		}
	} catch(const std::bad_alloc &) {
		return corrupt("out of memory");
	}
	return CORV_ERR_SUCCESS;
}

/* A session restored from its own CLIENT chunk. */
bool client_seen(const char *clientid)
{
	return seen->clients.count(std::string(clientid)) != 0;
}

/* Properties a message can carry at rest: a topic alias belongs to one connection and a
 * subscription identifier to one subscription, so neither may reach a subscriber from here. */
bool stored_properties_ok(const corvelane_property *properties)
{
	for(const corvelane_property *p = properties; p; p = corvelane_property_next(p)) {
		int id = corvelane_property_identifier(p);
		if(id == MQTT_PROP_TOPIC_ALIAS || id == MQTT_PROP_SUBSCRIPTION_IDENTIFIER) {
			return false;
		}
	}
	return true;
}

struct listener *listener_by_port(uint16_t port)
{
	struct broker_config *config = db.config;
	for(int i = 0; config && i < config->listener_count; i++) {
		if(config->listeners[i].port == port) {
			return &config->listeners[i];
		}
	}
	return nullptr;
}

/* The session of `clientid`: the existing context, or a new offline one. NULL for no id or no
 * memory. A non-zero `last_mid` is applied either way. */
struct corvelane *context_find_or_create(const char *clientid, uint16_t last_mid)
{
	if(!clientid) {
		return nullptr;
	}
	struct corvelane *context = nullptr;
	HASH_FIND(hh_id, db.contexts_by_id, clientid, strlen(clientid), context);
	if(!context) {
		context = context__init(-1);
		if(!context) {
			return nullptr;
		}
		context->id = corvelane_strdup(clientid);
		if(!context->id) {
			context__cleanup(context, true);
			return nullptr;
		}
		context->clean_start = false;
		context__add_to_by_id(context);
	}
	if(last_mid) {
		context->last_mid = last_mid;
	}
	return context;
}

int restore_cfg(FILE *db_fptr, bool first)
{
	struct chunk_cfg chunk;
	memset(&chunk, 0, sizeof(chunk));
	int rc = db_version == 5 || db_version == 6 ? persist__chunk_cfg_read_v56(db_fptr, &chunk)
												: persist__chunk_cfg_read_v234(db_fptr, &chunk);
	if(rc) {
		return rc;
	}
	if(!first) {
		return corrupt("a CFG chunk that is not the first chunk");
	}
	if(chunk.dbid_size != sizeof(uint64_t)) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Incompatible database configuration (dbid size is %d bytes, expected %lu)",
					chunk.dbid_size, (unsigned long)sizeof(uint64_t));
		return corrupt("incompatible store id size");
	}
	db.last_db_id = chunk.last_db_id;
	end_expected = chunk.end_marked != 0;
	return CORV_ERR_SUCCESS;
}

int restore_base_msg(FILE *db_fptr, uint32_t length)
{
	/* Large record (it embeds a connection record for the source); not on the stack. */
	static struct chunk_base_msg chunk;
	memset(&chunk, 0, sizeof(chunk));
	int rc = db_version == 5 || db_version == 6 ? persist__chunk_base_msg_read_v56(db_fptr, &chunk, length)
												: persist__chunk_base_msg_read_v234(db_fptr, &chunk, db_version);
	if(rc) {
		return rc;
	}
	if(chunk.topic_len == 0 || !chunk.topic) {
		persist__chunk_base_msg_free(&chunk);
		return corrupt("message without a topic");
	}
	if(chunk.qos > 2) {
		persist__chunk_base_msg_free(&chunk);
		return corrupt("QoS out of range");
	}
	if(corvelane_pub_topic_check(chunk.topic)) {
		persist__chunk_base_msg_free(&chunk);
		return corrupt("invalid topic");
	}
	if(!stored_properties_ok(chunk.properties)) {
		persist__chunk_base_msg_free(&chunk);
		return corrupt("invalid property block");
	}
	if(db__msg_store_find_by_id(chunk.store_id) || seen->expired.count(chunk.store_id)) {
		persist__chunk_base_msg_free(&chunk);
		return corrupt("a second message with the same store id");
	}
	chunk.source.listener = chunk.source_port ? listener_by_port(chunk.source_port) : nullptr;

	bool keep_expiry = false;
	uint32_t expiry_interval = 0;
	if(chunk.expiry_time > 0) {
		int64_t left = chunk.expiry_time - (int64_t)db.now_real_s;
		if(left < 0 || left >= ((int64_t)1 << 32)) {
			/* Expired while the broker was down. */
			persist__chunk_base_msg_free(&chunk);
			try {
				if(!seen->expired.insert(chunk.store_id).second) {
					return corrupt("a second message with the same store id");
				}
			} catch(const std::bad_alloc &) {
				return corrupt("out of memory");
			}
			return CORV_ERR_SUCCESS;
		}
		/* An interval of 0 would mean "never" to the store; a message due this very second keeps
		 * its saved expiry time instead. */
		keep_expiry = left == 0;
		expiry_interval = (uint32_t)left;
	}

	auto *msg = (struct base_msg *)corvelane_calloc(1, sizeof(struct base_msg));
	if(!msg) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Out of memory.");
		persist__chunk_base_msg_free(&chunk);
		return CORV_ERR_NOMEM;
	}
	msg->store_id = chunk.store_id;
	msg->source_mid = chunk.source_mid;
	msg->source_port = chunk.source_port;
	msg->retain = chunk.retain != 0;
	msg->topic = chunk.topic;
	chunk.topic = nullptr;
	msg->qos = chunk.qos;
	msg->payloadlen = chunk.payloadlen;
	msg->payload = chunk.payload;
	chunk.payload = nullptr;
	msg->properties = chunk.properties;
	chunk.properties = nullptr;
	msg->source_listener = chunk.source.listener;
	if(keep_expiry) {
		msg->expiry_time = chunk.expiry_time;
	}

	rc = db__message_store(&chunk.source, msg, chunk.expiry_time > 0 && !keep_expiry ? &expiry_interval : nullptr,
						   corv_origin_client);
	persist__chunk_base_msg_free(&chunk);
	if(rc) {
		return rc;
	}
	counts.base_msgs++;
	return CORV_ERR_SUCCESS;
}

void schedule_expiry(struct corvelane *context, time_t expiry_time)
{
	if(expiry_time == 0 && context->session_expiry_interval == UINT32_MAX) {
		/* A session that never expires has no due time; only a configured cap gives it one. */
		if(db.config && db.config->persistent_client_expiration) {
			session_expiry__add(context);
		}
		return;
	}
	session_expiry__add_from_persistence(context, expiry_time);
}

int restore_client(FILE *db_fptr)
{
	struct chunk_client chunk;
	memset(&chunk, 0, sizeof(chunk));
	int rc = db_version == 5 || db_version == 6 ? persist__chunk_client_read_v56(db_fptr, &chunk, db_version)
												: persist__chunk_client_read_v234(db_fptr, &chunk, db_version);
	if(rc > 0) {
		return rc;
	}
	if(rc < 0) {
		log__printf(nullptr, CORV_LOG_WARNING,
					"Warning: Empty client entry found in persistence database, it may be corrupt.");
		return CORV_ERR_SUCCESS;
	}
	if(!chunk.clientid) {
		persist__chunk_client_free(&chunk);
		return corrupt("no client id");
	}
	rc = remember(seen->clients, chunk.clientid, "a second CLIENT chunk for the same client");
	if(rc) {
		persist__chunk_client_free(&chunk);
		return rc;
	}

	struct corvelane *context = context_find_or_create(chunk.clientid, chunk.last_mid);
	if(!context) {
		persist__chunk_client_free(&chunk);
		return CORV_ERR_NOMEM;
	}
	if(chunk.session_expiry_time < 0) {
		persist__chunk_client_free(&chunk);
		return corrupt("session expiry time before 1970");
	}
	/* No session is due later than its interval from now; a time beyond that (a clock that went
	 * back, or a damaged file) is brought into range instead of overflowing later sums. */
	int64_t latest = (int64_t)db.now_real_s + (int64_t)chunk.session_expiry_interval;
	if(chunk.session_expiry_time > latest) {
		chunk.session_expiry_time = latest;
	}
	context->session_expiry_time = chunk.session_expiry_time;
	context->session_expiry_interval = chunk.session_expiry_interval;
	if(db_version < 5) {
		/* Formats 2-4 predate session expiry: their sessions lasted until taken over. Read as
		 * interval 0 they would be thrown away at the first expiry check. */
		context->session_expiry_interval = UINT32_MAX;
	}
	if(!context->username && chunk.username) {
		context->username = chunk.username;
		chunk.username = nullptr;
	}
	if(db.config && db.config->listener_scoped_security && !context->listener && chunk.listener_port) {
		context->listener = listener_by_port(chunk.listener_port);
	}
	schedule_expiry(context, chunk.session_expiry_time);
	persist__chunk_client_free(&chunk);
	counts.clients++;
	return CORV_ERR_SUCCESS;
}

int restore_client_msg(FILE *db_fptr, uint32_t length)
{
	struct chunk_client_msg chunk;
	memset(&chunk, 0, sizeof(chunk));
	int rc = db_version == 5 || db_version == 6 ? persist__chunk_client_msg_read_v56(db_fptr, &chunk, length)
												: persist__chunk_client_msg_read_v234(db_fptr, &chunk);
	if(rc) {
		return rc;
	}
	/* A message sent with QoS 1 or 2 needs a packet identifier. */
	if(chunk.qos > 2 || chunk.direction > corv_md_out || chunk.state > corv_ms_queued
	   || (chunk.qos > 0 && chunk.mid == 0)) {
		persist__chunk_client_msg_free(&chunk);
		return corrupt("invalid client message");
	}

	struct base_msg *base_msg = db__msg_store_find_by_id(chunk.store_id);
	if(!base_msg && seen->expired.count(chunk.store_id)) {
		persist__chunk_client_msg_free(&chunk);
		return CORV_ERR_SUCCESS;
	}
	if(!base_msg || !chunk.clientid || (end_expected && !client_seen(chunk.clientid))) {
		bool no_client = base_msg != nullptr;
		persist__chunk_client_msg_free(&chunk);
		if(end_expected) {
			return corrupt(no_client ? "no CLIENT chunk before it for its client" : "its message is not in the file");
		}
		log__printf(nullptr, CORV_LOG_WARNING,
					"Warning: Persistence file contains a client message whose %s is missing; skipped.",
					no_client ? "client" : "stored message");
		return CORV_ERR_SUCCESS;
	}
	if(chunk.qos > 0) {
		/* The same packet identifier for the same message in the same direction twice is one
		 * message repeated: it would be delivered twice. */
		std::string key(chunk.clientid);
		key.push_back('\0');
		key.push_back((char)chunk.direction);
		key.append((const char *)&chunk.mid, sizeof(chunk.mid));
		key.append((const char *)&chunk.store_id, sizeof(chunk.store_id));
		rc = remember(seen->client_msgs, std::move(key), "the same client message twice");
		if(rc) {
			persist__chunk_client_msg_free(&chunk);
			return rc;
		}
	}
	struct corvelane *context = context_find_or_create(chunk.clientid, 0);
	if(!context) {
		persist__chunk_client_msg_free(&chunk);
		return corrupt("out of memory");
	}

	auto *cmsg = (struct client_msg *)corvelane_calloc(1, sizeof(struct client_msg));
	if(!cmsg) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Out of memory.");
		persist__chunk_client_msg_free(&chunk);
		return CORV_ERR_NOMEM;
	}
	cmsg->cmsg_id = ++context->last_cmsg_id;
	cmsg->mid = chunk.mid;
	cmsg->qos = chunk.qos;
	cmsg->retain = (chunk.retain_dup >> 4) != 0;
	cmsg->dup = (chunk.retain_dup & 0x0F) != 0;
	cmsg->direction = chunk.direction;
	cmsg->state = chunk.state;
	cmsg->subscription_identifier = chunk.subscription_identifier;
	cmsg->base_msg = base_msg;
	db__msg_store_ref_inc(base_msg);

	struct msg_data *msg_data = chunk.direction == corv_md_out ? &context->msgs_out : &context->msgs_in;
	bool inflight;
	if(chunk.state == corv_ms_queued) {
		inflight = false;
	} else if(chunk.qos == 0) {
		inflight = true;
	} else if(msg_data->inflight_quota != 0) {
		inflight = true;
		if(msg_data->inflight_quota > 0) {
			msg_data->inflight_quota--;
		}
	} else {
		inflight = false;
	}
	if(inflight) {
		DL_APPEND(msg_data->inflight, cmsg);
		db__msg_add_to_inflight_stats(msg_data, cmsg);
	} else {
		DL_APPEND(msg_data->queued, cmsg);
		db__msg_add_to_queued_stats(msg_data, cmsg);
	}
	persist__chunk_client_msg_free(&chunk);
	counts.client_msgs++;
	return CORV_ERR_SUCCESS;
}

int restore_retain(FILE *db_fptr)
{
	struct chunk_retain chunk;
	memset(&chunk, 0, sizeof(chunk));
	int rc = db_version == 5 || db_version == 6 ? persist__chunk_retain_read_v56(db_fptr, &chunk)
												: persist__chunk_retain_read_v234(db_fptr, &chunk);
	if(rc) {
		return rc;
	}
	struct base_msg *msg = db__msg_store_find_by_id(chunk.store_id);
	if(!msg && seen->expired.count(chunk.store_id)) {
		return CORV_ERR_SUCCESS;
	}
	if(!msg) {
		if(end_expected) {
			return corrupt("its message is not in the file");
		}
		log__printf(nullptr, CORV_LOG_WARNING,
					"Warning: Persistence file contains a retained message that is missing; skipped.");
		return CORV_ERR_SUCCESS;
	}
	rc = remember(seen->retained_topics, msg->topic, "a second retained message for the same topic");
	if(rc) {
		return rc;
	}
	char *topics;
	char **levels;
	rc = sub__topic_tokenise(msg->topic, &topics, &levels, nullptr);
	if(rc) {
		return rc;
	}
	rc = retain__store(msg->topic, msg, levels, true);
	corvelane_free(levels);
	corvelane_free(topics);
	if(rc) {
		return rc;
	}
	counts.retained++;
	return CORV_ERR_SUCCESS;
}

int restore_sub(FILE *db_fptr)
{
	struct chunk_sub chunk;
	memset(&chunk, 0, sizeof(chunk));
	int rc = db_version == 5 || db_version == 6 ? persist__chunk_sub_read_v56(db_fptr, &chunk)
												: persist__chunk_sub_read_v234(db_fptr, &chunk);
	if(rc) {
		return rc;
	}
	if(!chunk.clientid || !chunk.topic) {
		persist__chunk_sub_free(&chunk);
		return corrupt(chunk.clientid ? "no topic filter" : "no client id");
	}
	if(corvelane_sub_topic_check(chunk.topic)) {
		persist__chunk_sub_free(&chunk);
		return corrupt("invalid topic filter");
	}
	/* The fields a SUBSCRIBE could not have carried: the next save or delivery would fail on them. */
	if(chunk.qos > 2) {
		persist__chunk_sub_free(&chunk);
		return corrupt("QoS out of range");
	}
	if((chunk.options & 0xC3) || (chunk.options & 0x30) == 0x30) {
		persist__chunk_sub_free(&chunk);
		return corrupt("invalid subscription options");
	}
	if(chunk.identifier > 268435455) {
		persist__chunk_sub_free(&chunk);
		return corrupt("subscription identifier out of range");
	}
	if(end_expected && !client_seen(chunk.clientid)) {
		persist__chunk_sub_free(&chunk);
		return corrupt("no CLIENT chunk before it for its client");
	}
	{
		std::string key(chunk.clientid);
		key.push_back('\0');
		key.append(chunk.topic);
		rc = remember(seen->subs, std::move(key), "a second SUB chunk for the same client and filter");
		if(rc) {
			persist__chunk_sub_free(&chunk);
			return rc;
		}
	}
	struct corvelane *context = context_find_or_create(chunk.clientid, 0);
	if(!context) {
		persist__chunk_sub_free(&chunk);
		return corrupt("out of memory");
	}
	struct corvelane_subscription sub;
	memset(&sub, 0, sizeof(sub));
	sub.clientid = chunk.clientid;
	sub.topic_filter = chunk.topic;
	sub.identifier = chunk.identifier;
	sub.options = (uint8_t)(chunk.qos | chunk.options);
	rc = sub__add(context, &sub);
	persist__chunk_sub_free(&chunk);
	if(rc) {
		return corrupt(rc == CORV_ERR_NOMEM ? "out of memory" : "invalid topic filter");
	}
	counts.subs++;
	return CORV_ERR_SUCCESS;
}

int restore_chunk(FILE *db_fptr, uint32_t type, uint32_t length, bool first)
{
	switch(type) {
		case DB_CHUNK_CFG:
			return restore_cfg(db_fptr, first);
		case DB_CHUNK_BASE_MSG:
			return restore_base_msg(db_fptr, length);
		case DB_CHUNK_CLIENT_MSG:
			return restore_client_msg(db_fptr, length);
		case DB_CHUNK_RETAIN:
			return restore_retain(db_fptr);
		case DB_CHUNK_SUB:
			return restore_sub(db_fptr);
		case DB_CHUNK_CLIENT:
			return restore_client(db_fptr);
		case DB_CHUNK_END:
			return CORV_ERR_SUCCESS;
		default:
			log__printf(nullptr, CORV_LOG_WARNING,
						"Warning: Unsupported chunk \"%d\" in persistent database file. Ignoring.", (int)type);
			return fseek(db_fptr, (long)length, SEEK_CUR) ? corrupt("cannot skip the chunk") : 0;
	}
}

int restore_chunks_checked(FILE *db_fptr);

/* restore_chunks with the record of what was restored, freed afterwards. */
int restore_chunks(FILE *db_fptr)
{
	restored_keys keys;
	seen = &keys;
	int rc = restore_chunks_checked(db_fptr);
	seen = nullptr;
	return rc;
}

/* Reads every chunk; 0 when the file ended where a complete save ends, else the first failure,
 * logged. A save always begins with a CFG chunk and, when that says so, ends with an END chunk:
 * anything shorter is a cut file, not an empty broker. */
int restore_chunks_checked(FILE *db_fptr)
{
	bool have_cfg = false, ended = false, first = true;
	end_expected = false;
	for(;;) {
		long at = ftell(db_fptr);
		if(persist__bytes_left(db_fptr) == 0) {
			break;
		}
		uint32_t type, length;
		if(persist__chunk_header_read(db_fptr, &type, &length)) {
			log__printf(nullptr, CORV_LOG_ERR,
						"Error: Persistence file is truncated: the chunk header at byte %ld is cut short.", at);
			return CORV_ERR_INVAL;
		}
		if(ended) {
			log__printf(nullptr, CORV_LOG_ERR,
						"Error: Corrupt persistent database: %s chunk at byte %ld follows the END chunk.",
						persist__chunk_name(type), at);
			return CORV_ERR_INVAL;
		}
		int rc = persist__chunk_check_length(db_fptr, type, length, at);
		if(rc) {
			return rc;
		}
		long start = ftell(db_fptr);
		persist__reason = nullptr;
		rc = restore_chunk(db_fptr, type, length, first);
		if(rc) {
			log__printf(nullptr, CORV_LOG_ERR, "Error: Corrupt persistent database: %s chunk at byte %ld: %s.",
						persist__chunk_name(type), at, persist__reason ? persist__reason : "unreadable body");
			return rc;
		}
		first = false;
		rc = persist__chunk_check_consumed(db_fptr, start, type, length, at);
		if(rc) {
			return rc;
		}
		have_cfg = have_cfg || type == DB_CHUNK_CFG;
		ended = type == DB_CHUNK_END;
	}
	if(!have_cfg) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Persistence file is truncated: it has no CFG chunk.");
		return CORV_ERR_INVAL;
	}
	if(end_expected && !ended) {
		log__printf(nullptr, CORV_LOG_ERR,
					"Error: Persistence file is truncated: it ends at byte %ld without its END chunk.", ftell(db_fptr));
		return CORV_ERR_INVAL;
	}
	return CORV_ERR_SUCCESS;
}

} // namespace

int persist__restore(void)
{
	struct broker_config *config = db.config;
	if(!config || !config->persistence) {
		return CORV_ERR_SUCCESS;
	}
	char *path = persist__file_path();
	if(!path) {
		return CORV_ERR_SUCCESS;
	}
	db__msg_store_clean();
	memset(&counts, 0, sizeof(counts));

	errno = 0;
	FILE *db_fptr = corvelane_fopen(path, "rb", true);
	if(!db_fptr) {
		/* Only a file that is not there means "nothing saved yet"; starting empty over one that
		 * could not be read would lose it at the first save. */
		int err = errno;
		if(err == ENOENT) {
			corvelane_free(path);
			return CORV_ERR_SUCCESS;
		}
		log__printf(nullptr, CORV_LOG_ERR, "Error: Unable to open persistence file %s: %s.", path,
					err ? strerror(err) : "not a regular file");
		corvelane_free(path);
		return CORV_ERR_ERRNO;
	}
	corvelane_free(path);

	char header[CORV_DB_MAGIC_LEN];
	size_t got = fread(header, 1, sizeof(header), db_fptr);
	if(got == 0) {
		fclose(db_fptr);
		log__printf(nullptr, CORV_LOG_WARNING, "Warning: Persistence file is empty.");
		return CORV_ERR_SUCCESS;
	}
	if(got < sizeof(header)) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: %s.", ferror(db_fptr) ? strerror(errno) : "file is truncated");
		fclose(db_fptr);
		return CORV_ERR_ERRNO;
	}
	if(memcmp(header, CORV_DB_MAGIC, CORV_DB_MAGIC_LEN)) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: Unable to restore persistent database. Unrecognised file format.");
		fclose(db_fptr);
		log_counts();
		return CORV_ERR_NOMEM;
	}

	uint8_t crc_version[8];
	if(fread(crc_version, 1, sizeof(crc_version), db_fptr) != sizeof(crc_version)) {
		log__printf(nullptr, CORV_LOG_ERR, "Error: %s.", ferror(db_fptr) ? strerror(errno) : "file is truncated");
		fclose(db_fptr);
		return CORV_ERR_ERRNO;
	}
	db_version = ((uint32_t)crc_version[4] << 24) | ((uint32_t)crc_version[5] << 16) | ((uint32_t)crc_version[6] << 8)
				 | crc_version[7];
	if(db_version < 2 || db_version > CORV_DB_VERSION) {
		fclose(db_fptr);
		log__printf(nullptr, CORV_LOG_ERR, "Error: Unsupported persistent database format version %d (need version %d).",
					(int)db_version, CORV_DB_VERSION);
		return CORV_ERR_INVAL;
	}

	int rc = restore_chunks(db_fptr);
	fclose(db_fptr);
	if(rc) {
		return rc;
	}
	log_counts();
	return CORV_ERR_SUCCESS;
}
