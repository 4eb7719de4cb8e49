/* Keepalive deadlines in a ring of one-second buckets. A connection sits in the bucket of
 * (last_msg_in + keepalive * 1.5, rounded up) modulo the ring size; the check walks only the buckets of the
 * seconds that passed since it last ran. */
#include "keepalive.h"

#include <utlist.h>

#include "broker_internal.h"

namespace {

struct corvelane **keepalive_list = nullptr;
int keepalive_list_max = 0;
time_t last_keepalive_check = 0;

/* One and a half keepalives, rounded up: an odd keepalive rounded down would cut half a second early. */
time_t grace(uint32_t keepalive)
{
	return (time_t)((keepalive * 3 + 1) / 2);
}

int deadline_bucket(const struct corvelane *context)
{
	time_t deadline = context->last_msg_in + grace(context->keepalive);
	time_t idx = deadline % keepalive_list_max;
	if(idx < 0) idx += keepalive_list_max;
	return (int)idx;
}

bool in_bucket(const struct corvelane *context)
{
	/* Every member of a utlist DL list has prev set (the head's prev is the tail). */
	return context->keepalive_prev != nullptr;
}

} // namespace

int keepalive__list_size(void)
{
	return keepalive_list_max;
}

int keepalive__init(void)
{
	struct corvelane *context, *ctxtmp;
	uint16_t max_keepalive = db.config ? db.config->max_keepalive : 0;
	/* The longest grace plus one, so a deadline never lands in the bucket of the second it starts in. */
	int size = (int)grace(max_keepalive == 0 ? 65535 : max_keepalive) + 1;

	keepalive__cleanup();
	keepalive_list = static_cast<struct corvelane **>(corvelane_calloc((size_t)size, sizeof(struct corvelane *)));
	if(!keepalive_list){
		log__printf(nullptr, CORV_LOG_ERR, "Error: Out of memory.");
		keepalive_list_max = 0;
		return CORV_ERR_NOMEM;
	}
	keepalive_list_max = size;

	HASH_ITER(hh_sock, db.contexts_by_sock, context, ctxtmp){
		if(context->keepalive && !context->bridge){
			keepalive__add(context);
		}
	}
	last_keepalive_check = db.now_s;
	return CORV_ERR_SUCCESS;
}

void keepalive__cleanup(void)
{
	if(keepalive_list){
		for(int i = 0; i < keepalive_list_max; i++){
			struct corvelane *context, *ctxtmp;
			DL_FOREACH_SAFE2(keepalive_list[i], context, ctxtmp, keepalive_next){
				DL_DELETE2(keepalive_list[i], context, keepalive_prev, keepalive_next);
				context->keepalive_prev = nullptr;
				context->keepalive_next = nullptr;
			}
		}
		corvelane_free(keepalive_list);
	}
	keepalive_list = nullptr;
	keepalive_list_max = 0;
}

void keepalive__add(struct corvelane *context)
{
	if(!keepalive_list || !context || context->keepalive == 0 || context->sock == -1) return;
	if(in_bucket(context)) keepalive__remove(context);

	int idx = deadline_bucket(context);
	DL_APPEND2(keepalive_list[idx], context, keepalive_prev, keepalive_next);
	context->keepalive_bucket = idx;
	context->keepalive_add_time = db.now_s;
}

void keepalive__remove(struct corvelane *context)
{
	if(!keepalive_list || !context || !in_bucket(context)) return;
	int idx = context->keepalive_bucket;
	if(idx < 0 || idx >= keepalive_list_max) return;

	DL_DELETE2(keepalive_list[idx], context, keepalive_prev, keepalive_next);
	context->keepalive_prev = nullptr;
	context->keepalive_next = nullptr;
}

void keepalive__update(struct corvelane *context)
{
	/* Runs for every packet received: within the same second the connection stays in its bucket. */
	if(keepalive_list && context->last_msg_in == db.now_s && in_bucket(context) && context->keepalive != 0
	   && context->sock != -1 && deadline_bucket(context) == context->keepalive_bucket) {
		return;
	}
	keepalive__remove(context);
	context->last_msg_in = db.now_s;
	keepalive__add(context);
}

void keepalive__check(void)
{
	if(!keepalive_list) return;

	if(db.contexts_by_sock || db.contexts_by_id){
		time_t next_ms = 5000;
		for(int i = 1; i <= 4; i++){
			if(keepalive_list[(db.now_s + i) % keepalive_list_max]){
				next_ms = i * 1000;
				break;
			}
		}
		loop__update_next_event(next_ms);
	}

	/* After a long stall every bucket is visited once; more passes would find nothing new. */
	time_t first = last_keepalive_check;
	if(db.now_s - first > keepalive_list_max) first = db.now_s - keepalive_list_max;

	for(time_t second = first; second < db.now_s; second++){
		int idx = (int)(second % keepalive_list_max);
		struct corvelane *context, *ctxtmp;
		DL_FOREACH_SAFE2(keepalive_list[idx], context, ctxtmp, keepalive_next){
			/* A connection put into this bucket since the last check has not had its full time. */
			if(context->keepalive_add_time <= last_keepalive_check && context->sock != -1){
				keepalive__remove(context);
				do_disconnect(context, CORV_ERR_KEEPALIVE);
			}
		}
	}
	last_keepalive_check = db.now_s;
}
