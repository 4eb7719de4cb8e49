/* Session expiry of offline persistent sessions: a list sorted by due time (wall clock). */
#include "session_expiry.h"

#include <utlist.h>

#include "broker_internal.h"
#include "will_delay.h"

namespace {

struct session_expiry_item *expiry_list = nullptr;
time_t last_check = 0;
bool checked_once = false;

/* Metric index of expired sessions. */
constexpr int METRIC_CLIENTS_EXPIRED = 4;

int insert_sorted(struct corvelane *context, time_t due)
{
	auto *item = static_cast<struct session_expiry_item *>(corvelane_calloc(1, sizeof(struct session_expiry_item)));
	if(!item) return CORV_ERR_NOMEM;
	item->context = context;
	context->session_expiry_time = due;
	context->expiry_list_item = item;

	/* Equal due times: the newer entry goes first. */
	struct session_expiry_item *pos;
	DL_FOREACH(expiry_list, pos){
		if(pos->context->session_expiry_time >= due){
			DL_PREPEND_ELEM(expiry_list, pos, item);
			return CORV_ERR_SUCCESS;
		}
	}
	DL_APPEND(expiry_list, item);
	return CORV_ERR_SUCCESS;
}

} // namespace

int session_expiry__add(struct corvelane *context)
{
	if(!context || context->expiry_list_item) return CORV_ERR_SUCCESS;

	uint32_t cap = db.config ? db.config->persistent_client_expiration : 0;
	if(context->session_expiry_interval == UINT32_MAX && cap == 0) return CORV_ERR_SUCCESS;

	time_t interval = context->session_expiry_interval;
	if(cap != 0 && cap < context->session_expiry_interval) interval = cap;

	/* A session expires once the clock has passed its due second; the clock is read afresh because
	 * the loop's copy may be a second old by now, which would end the session early. */
	int rc = insert_sorted(context, time(nullptr) + interval);
	if(rc) return rc;
	plugin_persist__handle_client_update(context);
	return CORV_ERR_SUCCESS;
}

int session_expiry__add_from_persistence(struct corvelane *context, time_t expiry_time)
{
	if(!context || context->expiry_list_item) return CORV_ERR_SUCCESS;
	if(expiry_time == 0 && context->session_expiry_interval == UINT32_MAX) {
		/* A session that never expires is saved without a due time; treating 0 as "due" would drop
		 * it at the first check after a restart. Only a configured cap gives it one. */
		if(db.config && db.config->persistent_client_expiration) {
			return session_expiry__add(context);
		}
		return CORV_ERR_SUCCESS;
	}
	return insert_sorted(context, expiry_time);
}

void session_expiry__add_on_shutdown(void)
{
	struct corvelane *context, *ctxtmp;
	HASH_ITER(hh_id, db.contexts_by_id, context, ctxtmp){
		if(!context->bridge && context->is_persisted && context->session_expiry_interval != 0){
			session_expiry__add(context);
		}
	}
}

void session_expiry__remove(struct corvelane *context)
{
	if(!context || !context->expiry_list_item) return;
	DL_DELETE(expiry_list, context->expiry_list_item);
	corvelane_free(context->expiry_list_item);
	context->expiry_list_item = nullptr;
	context->session_expiry_time = 0;
}

void session_expiry__remove_all(void)
{
	struct session_expiry_item *item, *tmp;
	DL_FOREACH_SAFE(expiry_list, item, tmp){
		struct corvelane *context = item->context;
		context__disconnect(context, MQTT_RC_SERVER_SHUTTING_DOWN);
		/* Retiring the record may already have unlisted it. */
		if(context->expiry_list_item == item) session_expiry__remove(context);
	}
}

void session_expiry__check(void)
{
	if(checked_once && last_check >= db.now_real_s){
		if(expiry_list){
			time_t wait = (expiry_list->context->session_expiry_time - db.now_real_s) * 1000;
			loop__update_next_event(wait > 0 ? wait : 100);
		}
		return;
	}
	checked_once = true;
	last_check = db.now_real_s;

	struct session_expiry_item *item, *tmp;
	DL_FOREACH_SAFE(expiry_list, item, tmp){
		struct corvelane *context = item->context;
		if(context->session_expiry_time >= db.now_real_s){
			loop__update_next_event((context->session_expiry_time - db.now_real_s + 1) * 1000);
			break;
		}

		DL_DELETE(expiry_list, item);
		context->expiry_list_item = nullptr;
		corvelane_free(item);

		if(context->id){
			log__printf(nullptr, CORV_LOG_NOTICE, "Expiring client %s due to timeout.", context->id);
		}
		metrics__int_inc(METRIC_CLIENTS_EXPIRED, 1);

		/* Expiry ends the session for good: the will goes now and persistence forgets it. */
		context->session_expiry_interval = 0;
		context->will_delay_interval = 0;
		will_delay__remove(context);
		context__send_will(context);
		plugin_persist__handle_client_delete(context);
		context__add_to_disused(context);
	}
}
