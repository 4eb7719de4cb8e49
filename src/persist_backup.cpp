/* Saving the broker state into the persistence file. The whole content is written to "<file>.new"
 * and renamed over the file only when every chunk was written, so a failed save leaves the
 * previous file in place. */
#include <errno.h>
#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <utlist.h>

#include "broker_internal.h"
#include "broker_seams.h" /* struct bridge_settings */
#include "persist.h"

namespace {

bool is_sys_topic(const char *topic)
{
	return topic && !strncmp(topic, "$SYS", 4);
}

/* A $SYS message is only worth keeping while a client still waits for it. */
bool sys_msg_wanted(const struct base_msg *msg)
{
	return msg->ref_count >= 2 || msg->delivered_count > 0;
}

bool base_msg_saved(const struct base_msg *msg)
{
	if(msg->ref_count < 1 || !msg->topic) {
		return false;
	}
	return !is_sys_topic(msg->topic) || sys_msg_wanted(msg);
}

/* Sessions that outlive their connection: any with an expiry interval. Clean Start only threw
 * away the session that existed before the CONNECT, not the new one. */
bool context_persistent(const struct corvelane *context)
{
	return context->session_expiry_interval != 0 && context->id && context->id[0];
}

/* Sessions that get a CLIENT chunk; only those get SUB chunks too, which the restore requires. */
bool context_saved(const struct corvelane *context)
{
	return context_persistent(context) && !(context->bridge && context->bridge->clean_start_local);
}

uint16_t len16(const char *s)
{
	return s ? (uint16_t)strlen(s) : 0;
}

bool fits16(const char *s)
{
	return !s || strlen(s) <= UINT16_MAX;
}

int write_base_msgs(FILE *db_fptr)
{
	struct base_msg *msg, *tmp;
	HASH_ITER(hh, db.msg_store, msg, tmp) {
		if(!base_msg_saved(msg)) {
			continue;
		}
		if(!fits16(msg->topic) || !fits16(msg->source_id) || !fits16(msg->source_username)) {
			errno = EOVERFLOW;
			return 1;
		}
		/* The record is large (it embeds a connection record for the source); keep it off the stack. */
		static struct chunk_base_msg chunk;
		memset(&chunk, 0, sizeof(chunk));
		chunk.store_id = msg->store_id;
		chunk.expiry_time = msg->expiry_time;
		chunk.payloadlen = msg->payloadlen;
		chunk.source_mid = msg->source_mid;
		chunk.source.id = msg->source_id && msg->source_id[0] ? msg->source_id : nullptr;
		chunk.source.username = msg->source_username && msg->source_username[0] ? msg->source_username : nullptr;
		chunk.id_len = len16(chunk.source.id);
		chunk.username_len = len16(chunk.source.username);
		chunk.topic = msg->topic;
		chunk.topic_len = len16(msg->topic);
		chunk.source_port = msg->source_listener ? msg->source_listener->port : msg->source_port;
		chunk.qos = msg->qos;
		chunk.retain = is_sys_topic(msg->topic) ? 0 : (msg->retain ? 1 : 0);
		chunk.payload = msg->payload;
		chunk.properties = msg->properties;
		if(persist__chunk_message_store_write_v6(db_fptr, &chunk)) {
			return 1;
		}
	}
	return 0;
}

int write_client_msg_list(FILE *db_fptr, const struct corvelane *context, struct client_msg *head)
{
	struct client_msg *cmsg;
	DL_FOREACH(head, cmsg) {
		/* Entries whose stored message is not saved would only be dropped by the restore. */
		if(!cmsg->base_msg || !base_msg_saved(cmsg->base_msg)) {
			continue;
		}
		struct chunk_client_msg chunk;
		memset(&chunk, 0, sizeof(chunk));
		chunk.store_id = cmsg->base_msg->store_id;
		chunk.mid = cmsg->mid;
		chunk.id_len = len16(context->id);
		chunk.qos = cmsg->qos;
		chunk.state = cmsg->state;
		chunk.retain_dup = (uint8_t)(((cmsg->retain ? 1 : 0) << 4) | ((cmsg->dup ? 1 : 0) & 0x0F));
		chunk.direction = cmsg->direction;
		chunk.clientid = context->id;
		chunk.subscription_identifier = cmsg->subscription_identifier;
		if(persist__chunk_client_msg_write_v6(db_fptr, &chunk)) {
			return 1;
		}
	}
	return 0;
}

int write_clients(FILE *db_fptr)
{
	struct corvelane *context, *tmp;
	HASH_ITER(hh_id, db.contexts_by_id, context, tmp) {
		if(!context_saved(context)) {
			continue;
		}
		if(!fits16(context->id) || !fits16(context->username)) {
			errno = EOVERFLOW;
			return 1;
		}
		struct chunk_client chunk;
		memset(&chunk, 0, sizeof(chunk));
		chunk.session_expiry_time = context->session_expiry_time;
		if(chunk.session_expiry_time == 0 && context->session_expiry_interval != UINT32_MAX) {
			chunk.session_expiry_time = db.now_real_s + context->session_expiry_interval;
		}
		chunk.session_expiry_interval = context->session_expiry_interval;
		chunk.last_mid = context->last_mid;
		chunk.clientid = context->id;
		chunk.id_len = len16(context->id);
		chunk.username = context->username;
		chunk.username_len = len16(context->username);
		chunk.listener_port = context->listener ? context->listener->port : 0;
		if(persist__chunk_client_write_v6(db_fptr, &chunk)) {
			return 1;
		}
		if(write_client_msg_list(db_fptr, context, context->msgs_in.inflight)
		   || write_client_msg_list(db_fptr, context, context->msgs_in.queued)
		   || write_client_msg_list(db_fptr, context, context->msgs_out.inflight)
		   || write_client_msg_list(db_fptr, context, context->msgs_out.queued)) {
			return 1;
		}
	}
	return 0;
}

int write_sub(FILE *db_fptr, const struct leaf *leaf, const char *filter)
{
	if(!leaf->context || !context_saved(leaf->context)) {
		return 0;
	}
	struct chunk_sub chunk;
	memset(&chunk, 0, sizeof(chunk));
	chunk.identifier = leaf->identifier;
	chunk.clientid = leaf->context->id;
	chunk.id_len = len16(leaf->context->id);
	chunk.topic = const_cast<char *>(filter);
	chunk.topic_len = len16(filter);
	chunk.qos = leaf->options & 0x03;
	chunk.options = leaf->options & 0xFC;
	return persist__chunk_sub_write_v6(db_fptr, &chunk);
}

/* Writes the leaves of `node` and then its subtree. `level` 1 is a root's child, whose name stands
 * for the first level the tree keeps twice. */
int write_subs_node(FILE *db_fptr, const struct subhier *node, const std::string &parent_filter, int level)
{
	std::string filter;
	std::string name(node->topic, node->topic_len);
	if(level == 1) {
		filter = name;
	} else if(level == 2 && parent_filter.empty()) {
		filter = name;
	} else {
		filter = parent_filter + "/" + name;
	}
	if(filter.size() > UINT16_MAX) {
		errno = EOVERFLOW;
		return 1;
	}

	for(const struct leaf *leaf = node->subs; leaf; leaf = leaf->next) {
		if(write_sub(db_fptr, leaf, filter.c_str())) {
			return 1;
		}
	}
	/* Members of shared groups keep their whole "$share/<name>/<filter>" so the restore puts them
	 * back in their group. */
	const struct shared *group, *gtmp;
	HASH_ITER(hh, node->shared, group, gtmp) {
		for(const struct leaf *leaf = group->subs; leaf; leaf = leaf->next) {
			if(!fits16(leaf->topic_filter)) {
				errno = EOVERFLOW;
				return 1;
			}
			if(write_sub(db_fptr, leaf, leaf->topic_filter)) {
				return 1;
			}
		}
	}

	const struct subhier *child, *tmp;
	HASH_ITER(hh, node->children, child, tmp) {
		if(write_subs_node(db_fptr, child, filter, level + 1)) {
			return 1;
		}
	}
	return 0;
}

int write_subs_tree(FILE *db_fptr, const struct subhier *roots)
{
	const struct subhier *root, *rtmp, *child, *ctmp;
	HASH_ITER(hh, roots, root, rtmp) {
		HASH_ITER(hh, root->children, child, ctmp) {
			if(write_subs_node(db_fptr, child, std::string(), 1)) {
				return 1;
			}
		}
	}
	return 0;
}

int write_retain_node(FILE *db_fptr, const struct retain_node *node)
{
	if(node->retained && !is_sys_topic(node->retained->topic)) {
		struct chunk_retain chunk;
		chunk.store_id = node->retained->store_id;
		if(persist__chunk_retain_write_v6(db_fptr, &chunk)) {
			return 1;
		}
	}
	const struct retain_node *child, *tmp;
	HASH_ITER(hh, node->children, child, tmp) {
		if(write_retain_node(db_fptr, child)) {
			return 1;
		}
	}
	return 0;
}

int write_retains(FILE *db_fptr)
{
	const struct retain_node *root, *rtmp, *child, *ctmp;
	HASH_ITER(hh, db.retains, root, rtmp) {
		HASH_ITER(hh, root->children, child, ctmp) {
			if(write_retain_node(db_fptr, child)) {
				return 1;
			}
		}
	}
	return 0;
}

int write_header(FILE *db_fptr)
{
	uint8_t b[CORV_DB_MAGIC_LEN + 8] = {0};
	memcpy(b, CORV_DB_MAGIC, CORV_DB_MAGIC_LEN);
	/* CRC: always zero. */
	b[CORV_DB_MAGIC_LEN + 7] = CORV_DB_VERSION;
	if(fwrite(b, 1, sizeof(b), db_fptr) != sizeof(b)) {
		return 1;
	}
	return 0;
}

} // namespace

char *persist__file_path(void)
{
	const struct broker_config *config = db.config;
	if(!config || !config->persistence_file || !config->persistence_file[0]) {
		return nullptr;
	}
	std::string path;
	const char *location = config->persistence_location;
	if(location && location[0] && config->persistence_file[0] != '/') {
		path = location;
		if(path.back() != '/') {
			path += '/';
		}
	}
	path += config->persistence_file;
	return corvelane_strdup(path.c_str());
}

int persist__write_data(FILE *db_fptr, void *userdata)
{
	bool shutdown = userdata ? *(const bool *)userdata : false;

	errno = 0;
	struct chunk_cfg cfg;
	memset(&cfg, 0, sizeof(cfg));
	cfg.last_db_id = db.last_db_id;
	cfg.shutdown = shutdown ? 1 : 0;
	cfg.dbid_size = sizeof(uint64_t);
	cfg.end_marked = 1;

	if(write_header(db_fptr) || persist__chunk_cfg_write_v6(db_fptr, &cfg) || write_base_msgs(db_fptr)
	   || write_clients(db_fptr) || write_subs_tree(db_fptr, db.normal_subs) || write_subs_tree(db_fptr, db.shared_subs)
	   || write_retains(db_fptr) || persist__chunk_end_write_v6(db_fptr)) {
		char *path = persist__file_path();
		log__printf(nullptr, CORV_LOG_ERR, "Error during saving in-memory database %s: %s.", path ? path : "",
					strerror(errno ? errno : EIO));
		corvelane_free(path);
		return CORV_ERR_UNKNOWN;
	}
	return CORV_ERR_SUCCESS;
}

int persist__check_location(void)
{
	if(!db.config || !db.config->persistence) {
		return CORV_ERR_SUCCESS;
	}
	char *path = persist__file_path();
	if(!path) {
		return CORV_ERR_SUCCESS;
	}
	/* The same steps as a save up to the rename: a stale temporary file is removed, a new one
	 * created in the file's directory, then removed again. */
	std::string probe = std::string(path) + ".new";
	int err = 0;
	if(remove(probe.c_str()) != 0 && errno != ENOENT) {
		err = errno;
	} else {
		FILE *f = corvelane_fopen(probe.c_str(), "wb", true);
		if(!f) {
			err = errno ? errno : EIO;
		} else {
			fclose(f);
			if(remove(probe.c_str()) != 0) {
				err = errno;
			}
		}
	}
	if(err) {
		struct passwd *pw = getpwuid(geteuid());
		log__printf(nullptr, CORV_LOG_ERR, "Error: The persistence file %s cannot be written by user %s: %s.", path,
					pw ? pw->pw_name : "?", strerror(err));
	}
	corvelane_free(path);
	return err ? CORV_ERR_ERRNO : CORV_ERR_SUCCESS;
}

void persist__log_write_error(const char *msg)
{
	log__printf(nullptr, CORV_LOG_ERR, "Error saving in-memory database, %s", msg);
}

int persist__backup(bool shutdown)
{
	if(!db.config) {
		return CORV_ERR_INVAL;
	}
	if(!db.config->persistence) {
		return CORV_ERR_SUCCESS;
	}
	char *path = persist__file_path();
	if(!path) {
		return CORV_ERR_INVAL;
	}
	log__printf(nullptr, CORV_LOG_INFO, "Saving in-memory database to %s.", path);
	int rc = corvelane_write_file(path, true, persist__write_data, &shutdown, persist__log_write_error);
	corvelane_free(path);
	return rc;
}
