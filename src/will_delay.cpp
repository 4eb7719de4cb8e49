/* Delayed wills: a list sorted by due time (wall clock). */
#include "will_delay.h"

#include <utlist.h>

#include "broker_internal.h"

namespace {

struct will_delay_item *delay_list = nullptr;
time_t last_check = 0;
bool checked_once = false;

void unlink_item(struct will_delay_item *item)
{
	struct corvelane *context = item->context;
	DL_DELETE(delay_list, item);
	corvelane_free(item);
	context->will_delay_entry = nullptr;
	context->will_delay_time = 0;
}

int insert_sorted(struct corvelane *context, time_t due)
{
	auto *item = static_cast<struct will_delay_item *>(corvelane_calloc(1, sizeof(struct will_delay_item)));
	if(!item) return CORV_ERR_NOMEM;
	item->context = context;
	context->will_delay_entry = item;
	context->will_delay_time = due;

	/* Equal due times: the newer entry goes first. */
	struct will_delay_item *pos;
	bool placed = false;
	DL_FOREACH(delay_list, pos){
		if(pos->context->will_delay_time >= context->will_delay_time){
			DL_PREPEND_ELEM(delay_list, pos, item);
			placed = true;
			break;
		}
	}
	if(!placed) DL_APPEND(delay_list, item);
	return CORV_ERR_SUCCESS;
}

} // namespace

int will_delay__add(struct corvelane *context)
{
	if(!context || context->will_delay_entry) return CORV_ERR_SUCCESS;
	/* Due times are whole seconds and fire once the clock reaches them; the client left somewhere
	 * inside the current second, so round up or the will could go before its delay. The clock is
	 * read afresh: the loop's copy may be a second old by now. */
	int rc = insert_sorted(context, time(nullptr) + (time_t)context->will_delay_interval + 1);
	if(rc) return rc;
	plugin_persist__handle_client_update(context);
	loop__update_next_event((time_t)context->will_delay_interval * 1000);
	return CORV_ERR_SUCCESS;
}

int will_delay__add_from_persistence(struct corvelane *context, time_t due)
{
	if(!context || context->will_delay_entry) return CORV_ERR_SUCCESS;
	int rc = insert_sorted(context, due);
	if(rc) return rc;
	time_t wait = due > db.now_real_s ? due - db.now_real_s : 0;
	loop__update_next_event(wait * 1000);
	return CORV_ERR_SUCCESS;
}

void will_delay__remove(struct corvelane *context)
{
	if(!context || !context->will_delay_entry) return;
	unlink_item(context->will_delay_entry);
}

void will_delay__check(void)
{
	if(checked_once && db.now_real_s <= last_check){
		if(delay_list) loop__update_next_event(1000);
		return;
	}
	checked_once = true;
	last_check = db.now_real_s;

	struct will_delay_item *item, *tmp;
	DL_FOREACH_SAFE(delay_list, item, tmp){
		struct corvelane *context = item->context;
		if(context->will_delay_time > db.now_real_s){
			loop__update_next_event((context->will_delay_time - db.now_real_s) * 1000);
			break;
		}
		unlink_item(item);
		context->will_delay_interval = 0;
		context__send_will(context);
		if(context->session_expiry_interval == 0){
			context__add_to_disused(context);
		}
	}
}

void will_delay__send_all(void)
{
	struct will_delay_item *item, *tmp;
	DL_FOREACH_SAFE(delay_list, item, tmp){
		struct corvelane *context = item->context;
		unlink_item(item);
		context->will_delay_interval = 0;
		context__send_will(context);
	}
}
