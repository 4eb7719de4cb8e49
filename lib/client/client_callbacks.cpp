/* The application's callbacks: setters, and the calls the protocol layer and the network loop make.
 * A pointer is read under the callback mutex and the callback runs after it is released, so a
 * callback may call back into the library (set callbacks, publish, disconnect). Every variant of
 * an event that is set is called. */
#include "client_internal.h"

namespace {

/* Copy of one callback pointer, taken under the callback mutex; none once the application has
 * destroyed the client from a callback (its user data may be gone). */
template <typename T> T read_cb(struct corvelane *corv, T const &field)
{
	// `field` is a reference so that the pointer is loaded here, under the lock, and not earlier
	// while the arguments are being passed. The lock ends with the return, before the caller runs
	// the callback.
	CORV_CLIENT_LOCK(lock, corv->callback_mutex);
	return corv->destroy_pending ? nullptr : field;
}

// Changes what later events will call. An event that has already read the old pointer still calls
// the old function.
template <typename T> void set_cb(struct corvelane *corv, T &field, T value)
{
	if(!corv) return;
	CORV_CLIENT_LOCK(lock, corv->callback_mutex);
	field = value;
}

/* Marks a callback as running for the time of the call. */
class running_mark {
public:
	// The mutex is held only while the flag is written, not for the lifetime of the mark;
	// otherwise a callback that uses a setter would meet a mutex its own thread already holds.
	explicit running_mark(struct corvelane *corv) : corv_(corv)
	{
		CORV_CLIENT_LOCK(lock, corv_->callback_mutex);
		corv_->callback_running = true;
	}
	~running_mark()
	{
		CORV_CLIENT_LOCK(lock, corv_->callback_mutex);
		corv_->callback_running = false;
	}
	// A copy would clear the flag in its destructor while the callback is still running, so
	// copying is ruled out.
	running_mark(const running_mark &) = delete;
	running_mark &operator=(const running_mark &) = delete;

private:
	struct corvelane *corv_;
};

} // namespace

/* ---- Calls made by the library ------------------------------------------------------------------ */

void callback__on_pre_connect(struct corvelane *corv)
{
	auto cb = read_cb(corv, corv->on_pre_connect);
	if(cb) {
		// Declared in this inner scope so that the flag is set only when there is a callback to
		// run.
		running_mark mark(corv);
		cb(corv, corv->user_data);
	}
}

void callback__on_connect(struct corvelane *corv, int rc, int flags, const corvelane_property *properties)
{
	// All three pointers are read before the first call, so a setter used inside one variant takes
	// effect at the next event and not halfway through this one.
	auto cb = read_cb(corv, corv->on_connect);
	auto cb_flags = read_cb(corv, corv->on_connect_with_flags);
	auto cb_v5 = read_cb(corv, corv->on_connect_v5);
	running_mark mark(corv);
	if(cb) cb(corv, corv->user_data, rc);
	if(cb_flags) cb_flags(corv, corv->user_data, rc, flags);
	// `properties` is borrowed: handle__connack frees the list right after this function returns.
	// It is null on connections older than MQTT 5.
	if(cb_v5) cb_v5(corv, corv->user_data, rc, flags, properties);
}

// `rc` is 0 after a disconnect the application asked for, an error code when the connection was
// lost, and the server's reason code when handle__disconnect calls this.
void callback__on_disconnect(struct corvelane *corv, int rc, const corvelane_property *properties)
{
	auto cb = read_cb(corv, corv->on_disconnect);
	auto cb_v5 = read_cb(corv, corv->on_disconnect_v5);
	running_mark mark(corv);
	if(cb) cb(corv, corv->user_data, rc);
	if(cb_v5) cb_v5(corv, corv->user_data, rc, properties);
}

void callback__on_publish(struct corvelane *corv, int mid, int reason_code, const corvelane_property *properties)
{
	auto cb = read_cb(corv, corv->on_publish);
	auto cb_v5 = read_cb(corv, corv->on_publish_v5);
	running_mark mark(corv);
	if(cb) cb(corv, corv->user_data, mid);
	// The reason code and the properties reach only this variant; the plain one learns just which
	// message id is meant.
	if(cb_v5) cb_v5(corv, corv->user_data, mid, reason_code, properties);
}

// The message still belongs to the library. handle__publish frees it as soon as this returns for
// QoS 0 and 1, so an application must copy whatever it wants to keep.
void callback__on_message(struct corvelane *corv, const struct corvelane_message *message,
						  const corvelane_property *properties)
{
	auto cb = read_cb(corv, corv->on_message);
	auto cb_v5 = read_cb(corv, corv->on_message_v5);
	running_mark mark(corv);
	if(cb) cb(corv, corv->user_data, message);
	if(cb_v5) cb_v5(corv, corv->user_data, message, properties);
}

// `granted_qos` points to `qos_count` values and is passed on without a copy, so both variants see
// the same array.
void callback__on_subscribe(struct corvelane *corv, int mid, int qos_count, const int *granted_qos,
							const corvelane_property *properties)
{
	auto cb = read_cb(corv, corv->on_subscribe);
	auto cb_v5 = read_cb(corv, corv->on_subscribe_v5);
	running_mark mark(corv);
	if(cb) cb(corv, corv->user_data, mid, qos_count, granted_qos);
	if(cb_v5) cb_v5(corv, corv->user_data, mid, qos_count, granted_qos, properties);
}

void callback__on_unsubscribe(struct corvelane *corv, int mid, int reason_code_count, const int *reason_codes,
							  const corvelane_property *properties)
{
	auto cb = read_cb(corv, corv->on_unsubscribe);
	auto cb_v5 = read_cb(corv, corv->on_unsubscribe_v5);
	// The only one of the three variants that is given the reason codes; the older v5 variant gets
	// the properties without them.
	auto cb2 = read_cb(corv, corv->on_unsubscribe2_v5);
	running_mark mark(corv);
	if(cb) cb(corv, corv->user_data, mid);
	if(cb_v5) cb_v5(corv, corv->user_data, mid, properties);
	if(cb2) cb2(corv, corv->user_data, mid, reason_code_count, reason_codes, properties);
}

// The callback's result is returned unchanged and becomes the result of handle__auth, so an
// application rejects a challenge by returning an error.
int callback__on_ext_auth(struct corvelane *corv, const char *auth_method, uint16_t auth_data_len,
						  const void *auth_data, const corvelane_property *properties)
{
	auto cb = read_cb(corv, corv->on_ext_auth);
	if(!cb) return CORV_ERR_AUTH; /* nobody to answer the challenge */
	// Destroyed only after the callback's return value has been taken, so the flag covers the
	// whole call.
	running_mark mark(corv);
	return cb(corv, corv->user_data, auth_method, auth_data_len, auth_data, properties);
}

/* ---- Setters ------------------------------------------------------------------------------------- */

extern "C" {

// As with the other setters, a null `cb` turns the event off, because each pointer is tested
// before it is called, and a null client is ignored.
void corvelane_pre_connect_callback_set(struct corvelane *corv, corvelane_cb_pre_connect cb)
{
	set_cb(corv, corv->on_pre_connect, cb);
}

void corvelane_connect_callback_set(struct corvelane *corv, corvelane_cb_connect cb)
{
	set_cb(corv, corv->on_connect, cb);
}

void corvelane_connect_with_flags_callback_set(struct corvelane *corv, corvelane_cb_connect_flags cb)
{
	set_cb(corv, corv->on_connect_with_flags, cb);
}

void corvelane_connect_v5_callback_set(struct corvelane *corv, corvelane_cb_connect_v5 cb)
{
	set_cb(corv, corv->on_connect_v5, cb);
}

void corvelane_disconnect_callback_set(struct corvelane *corv, corvelane_cb_disconnect cb)
{
	set_cb(corv, corv->on_disconnect, cb);
}

void corvelane_disconnect_v5_callback_set(struct corvelane *corv, corvelane_cb_disconnect_v5 cb)
{
	set_cb(corv, corv->on_disconnect_v5, cb);
}

void corvelane_publish_callback_set(struct corvelane *corv, corvelane_cb_publish cb)
{
	set_cb(corv, corv->on_publish, cb);
}

void corvelane_publish_v5_callback_set(struct corvelane *corv, corvelane_cb_publish_v5 cb)
{
	set_cb(corv, corv->on_publish_v5, cb);
}

void corvelane_message_callback_set(struct corvelane *corv, corvelane_cb_message cb)
{
	set_cb(corv, corv->on_message, cb);
}

void corvelane_message_v5_callback_set(struct corvelane *corv, corvelane_cb_message_v5 cb)
{
	set_cb(corv, corv->on_message_v5, cb);
}

void corvelane_subscribe_callback_set(struct corvelane *corv, corvelane_cb_subscribe cb)
{
	set_cb(corv, corv->on_subscribe, cb);
}

void corvelane_subscribe_v5_callback_set(struct corvelane *corv, corvelane_cb_subscribe_v5 cb)
{
	set_cb(corv, corv->on_subscribe_v5, cb);
}

void corvelane_unsubscribe_callback_set(struct corvelane *corv, corvelane_cb_unsubscribe cb)
{
	set_cb(corv, corv->on_unsubscribe, cb);
}

void corvelane_unsubscribe_v5_callback_set(struct corvelane *corv, corvelane_cb_unsubscribe_v5 cb)
{
	set_cb(corv, corv->on_unsubscribe_v5, cb);
}

void corvelane_unsubscribe2_v5_callback_set(struct corvelane *corv,
											void (*cb)(struct corvelane *, void *, int, int, const int *,
													   const corvelane_property *))
{
	set_cb(corv, corv->on_unsubscribe2_v5, cb);
}

void corvelane_ext_auth_callback_set(struct corvelane *corv, corvelane_cb_ext_auth cb)
{
	set_cb(corv, corv->on_ext_auth, cb);
}

void corvelane_log_callback_set(struct corvelane *corv, corvelane_cb_log cb)
{
	set_cb(corv, corv->on_log, cb);
}

// The value is read afresh for each callback, so a change made inside one variant is already seen
// by the next variant of the same event.
void corvelane_user_data_set(struct corvelane *corv, void *user_data)
{
	if(corv) corv->user_data = user_data;
}

// Null can mean either that no client was given or that no user data is set.
void *corvelane_userdata(struct corvelane *corv)
{
	return corv ? corv->user_data : NULL;
}

} // extern "C"
