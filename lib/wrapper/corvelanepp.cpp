/* The object wrapper: corvpp::corvelanepp owns one client whose user data is the instance; one
 * adapter per client event forwards to the instance's virtual operation. */
#include "corvelane.hpp"

namespace corvpp {

namespace {

// Turns the C client interface into a class whose events arrive as virtual calls. The constructor
// creates the client with `this` as its user data, and register_adapters then installs the
// callbacks. When the library invokes one, self casts the user data back to the instance and the
// adapter calls the matching operation there. In the other direction, methods pass m_client and
// their arguments to the C function, and the free functions do the same without a client. Results
// are handed back as the library gives them, so error handling stays with the caller.
corvelanepp *self(void *obj)
{
	// Reverses the conversion to void * made in the constructor and in reinitialise. There `this`
	// has the type corvelanepp * even when a derived object is being built, so the cast must name
	// this class and not a derived one.
	return static_cast<corvelanepp *>(obj);
}

/* The defaults of the virtual operations do nothing (on_ext_auth refuses), so an adapter can always
 * call the operation: a class that does not override it gets exactly the default's effect. */
void pre_connect_adapter(struct corvelane *, void *obj)
{
	// The call is virtual, so an override in a derived class runs although the adapter knows only
	// the base class. The client handle is left unnamed in the adapters because the instance
	// already holds it.
	self(obj)->on_pre_connect();
}

void connect_adapter(struct corvelane *, void *obj, int rc)
{
	self(obj)->on_connect(rc);
}

void connect_with_flags_adapter(struct corvelane *, void *obj, int rc, int flags)
{
	self(obj)->on_connect_with_flags(rc, flags);
}

void connect_v5_adapter(struct corvelane *, void *obj, int rc, int flags, const corvelane_property *props)
{
	self(obj)->on_connect_v5(rc, flags, props);
}

void disconnect_adapter(struct corvelane *, void *obj, int rc)
{
	self(obj)->on_disconnect(rc);
}

void disconnect_v5_adapter(struct corvelane *, void *obj, int rc, const corvelane_property *props)
{
	self(obj)->on_disconnect_v5(rc, props);
}

void publish_adapter(struct corvelane *, void *obj, int mid)
{
	self(obj)->on_publish(mid);
}

void publish_v5_adapter(struct corvelane *, void *obj, int mid, int reason_code, const corvelane_property *props)
{
	self(obj)->on_publish_v5(mid, reason_code, props);
}

void message_adapter(struct corvelane *, void *obj, const struct corvelane_message *message)
{
	self(obj)->on_message(message);
}

void message_v5_adapter(struct corvelane *, void *obj, const struct corvelane_message *message,
						const corvelane_property *props)
{
	self(obj)->on_message_v5(message, props);
}

void subscribe_adapter(struct corvelane *, void *obj, int mid, int qos_count, const int *granted_qos)
{
	self(obj)->on_subscribe(mid, qos_count, granted_qos);
}

void subscribe_v5_adapter(struct corvelane *, void *obj, int mid, int qos_count, const int *granted_qos,
						  const corvelane_property *props)
{
	self(obj)->on_subscribe_v5(mid, qos_count, granted_qos, props);
}

void unsubscribe_adapter(struct corvelane *, void *obj, int mid)
{
	self(obj)->on_unsubscribe(mid);
}

void unsubscribe_v5_adapter(struct corvelane *, void *obj, int mid, const corvelane_property *props)
{
	self(obj)->on_unsubscribe_v5(mid, props);
}

int ext_auth_adapter(struct corvelane *, void *obj, const char *auth_method, uint16_t auth_data_len,
					 const void *auth_data, const corvelane_property *props)
{
	// The only adapter with a result: what the operation returns goes back to the library as the
	// answer to the authentication step, so an override must return a code on every path.
	return self(obj)->on_ext_auth(auth_method, auth_data_len, auth_data, props);
}

void log_adapter(struct corvelane *, void *obj, int level, const char *str)
{
	self(obj)->on_log(level, str);
}

} // namespace

int lib_version(int *major, int *minor, int *revision)
{
	// Each output is optional, and a null pointer just skips that part; the return value is
	// complete even when all three are null.
	if(major) *major = 2;
	if(minor) *minor = 1;
	if(revision) *revision = 0;
	// The same version as one number, major * 1000000 + minor * 1000 + revision: 2 * 1000000 + 1 *
	// 1000 + 0 = 2001000. It is written out by hand, so it has to change together with the three
	// values above; with this layout a larger number is a later version as long as minor and
	// revision stay below 1000.
	return 2001000;
}

int lib_init()
{
	return corvelane_lib_init();
}

int lib_cleanup()
{
	return corvelane_lib_cleanup();
}

// Shares its name with the C library's strerror. Inside this namespace an unqualified call finds
// this one, which takes the library's CORV_ERR codes and not errno values.
const char *strerror(int corv_errno)
{
	return corvelane_strerror(corv_errno);
}

const char *connack_string(int connack_code)
{
	return corvelane_connack_string(connack_code);
}

const char *reason_string(int reason_code)
{
	return corvelane_reason_string(reason_code);
}

// Zero means that the identifier is allowed for the command; will__set relies on this when it
// checks each property against CMD_WILL and returns a non-zero code as its own error.
int property_check_command(int command, int identifier)
{
	return corvelane_property_check_command(command, identifier);
}

int property_check_all(int command, const corvelane_property *properties)
{
	return corvelane_property_check_all(command, properties);
}

int sub_topic_tokenise(const char *subtopic, char ***topics, int *count)
{
	return corvelane_sub_topic_tokenise(subtopic, topics, count);
}

int sub_topic_tokens_free(char ***topics, int count)
{
	return corvelane_sub_topic_tokens_free(topics, count);
}

// The answer to the match is in *result, while the return value is a status code. Testing the
// return value as if it were the answer would read success, which is zero, as no match.
int topic_matches_sub(const char *sub, const char *topic, bool *result)
{
	return corvelane_topic_matches_sub(sub, topic, result);
}

int topic_matches_sub_with_pattern(const char *sub, const char *topic, const char *clientid, const char *username,
								   bool *result)
{
	return corvelane_topic_matches_sub_with_pattern(sub, topic, clientid, username, result);
}

int sub_matches_acl(const char *acl, const char *sub, bool *result)
{
	return corvelane_sub_matches_acl(acl, sub, result);
}

// The ACL comes first and the subscription second. All four strings have the same type, so the
// compiler does not notice when two of them are swapped.
int sub_matches_acl_with_pattern(const char *acl, const char *sub, const char *clientid, const char *username,
								 bool *result)
{
	return corvelane_sub_matches_acl_with_pattern(acl, sub, clientid, username, result);
}

// len counts bytes without the terminator: will__set passes strlen(topic), so a two-byte character
// such as U+00E9 adds 2.
int validate_utf8(const char *str, int len)
{
	return corvelane_validate_utf8(str, len);
}

int subscribe_simple(struct corvelane_message **messages, int msg_count, bool want_retained, const char *topic,
					 int qos, const char *host, int port, const char *client_id, int keepalive, bool clean_session,
					 const char *username, const char *password, const struct libcorvelane_will *will,
					 const struct libcorvelane_tls *tls)
{
	return corvelane_subscribe_simple(messages, msg_count, want_retained, topic, qos, host, port, client_id,
									  keepalive, clean_session, username, password, will, tls);
}

// Works without a corvelanepp object: callback and userdata go straight to the library, no adapter
// is involved, and userdata may point to anything the callback expects.
int subscribe_callback(int (*callback)(struct corvelane *, void *, const struct corvelane_message *), void *userdata,
					   const char *topic, int qos, const char *host, int port, const char *client_id, int keepalive,
					   bool clean_session, const char *username, const char *password,
					   const struct libcorvelane_will *will, const struct libcorvelane_tls *tls)
{
	return corvelane_subscribe_callback(callback, userdata, topic, qos, host, port, client_id, keepalive,
										clean_session, username, password, will, tls);
}

corvelanepp::corvelanepp(const char *id, bool clean_session)
{
	m_client = corvelane_new(id, clean_session, this);
	// Without a client there is nothing to register on. The constructor does not throw in that
	// case, and m_client stays null.
	if(m_client) register_adapters();
}

corvelanepp::~corvelanepp()
{
	// The derived part of the object is already destroyed when this body runs, so an event
	// delivered from inside this call would reach the base class operation and not an override.
	corvelane_destroy(m_client);
}

// Expects a valid m_client and does not test it; the constructor checks the pointer first, and
// reinitialise checks the return code. A new event needs its adapter set here, since both paths
// depend on this one list.
void corvelanepp::register_adapters()
{
	corvelane_pre_connect_callback_set(m_client, pre_connect_adapter);
	corvelane_connect_callback_set(m_client, connect_adapter);
	corvelane_connect_with_flags_callback_set(m_client, connect_with_flags_adapter);
	corvelane_connect_v5_callback_set(m_client, connect_v5_adapter);
	corvelane_disconnect_callback_set(m_client, disconnect_adapter);
	corvelane_disconnect_v5_callback_set(m_client, disconnect_v5_adapter);
	corvelane_publish_callback_set(m_client, publish_adapter);
	corvelane_publish_v5_callback_set(m_client, publish_v5_adapter);
	corvelane_message_callback_set(m_client, message_adapter);
	corvelane_message_v5_callback_set(m_client, message_v5_adapter);
	corvelane_subscribe_callback_set(m_client, subscribe_adapter);
	corvelane_subscribe_v5_callback_set(m_client, subscribe_v5_adapter);
	corvelane_unsubscribe_callback_set(m_client, unsubscribe_adapter);
	corvelane_unsubscribe_v5_callback_set(m_client, unsubscribe_v5_adapter);
	corvelane_ext_auth_callback_set(m_client, ext_auth_adapter);
	corvelane_log_callback_set(m_client, log_adapter);
}

int corvelanepp::reinitialise(const char *id, bool clean_session)
{
	// The handle in m_client stays the same, and `this` is passed again so that the adapters still
	// find their instance.
	int rc = corvelane_reinitialise(m_client, id, clean_session, this);
	// The adapters are set again only on success; after a failure the code goes to the caller and
	// the registrations are not touched from here.
	if(rc == CORV_ERR_SUCCESS) register_adapters();
	return rc;
}

int corvelanepp::socket()
{
	return corvelane_socket(m_client);
}

int corvelanepp::will_set(const char *topic, int payloadlen, const void *payload, int qos, bool retain)
{
	return corvelane_will_set(m_client, topic, payloadlen, payload, qos, retain);
}

// The list is not const here, unlike in the other v5 methods: will__set stores the given list
// itself in the will and makes no copy, and the will's release later frees it.
int corvelanepp::will_set_v5(const char *topic, int payloadlen, const void *payload, int qos, bool retain,
							 corvelane_property *properties)
{
	return corvelane_will_set_v5(m_client, topic, payloadlen, payload, qos, retain, properties);
}

int corvelanepp::will_clear()
{
	return corvelane_will_clear(m_client);
}

int corvelanepp::username_pw_set(const char *username, const char *password)
{
	return corvelane_username_pw_set(m_client, username, password);
}

int corvelanepp::connect(const char *host, int port, int keepalive)
{
	return corvelane_connect(m_client, host, port, keepalive);
}

// The number of arguments selects the overload: with a bind address the call goes to
// corvelane_connect_bind, without one to corvelane_connect. connect_async is split in the same
// way.
int corvelanepp::connect(const char *host, int port, int keepalive, const char *bind_address)
{
	return corvelane_connect_bind(m_client, host, port, keepalive, bind_address);
}

// There is no overload without bind_address, so the v5 form goes through the bind function in
// every case.
int corvelanepp::connect_v5(const char *host, int port, int keepalive, const char *bind_address,
							const corvelane_property *properties)
{
	return corvelane_connect_bind_v5(m_client, host, port, keepalive, bind_address, properties);
}

int corvelanepp::connect_async(const char *host, int port, int keepalive)
{
	return corvelane_connect_async(m_client, host, port, keepalive);
}

int corvelanepp::connect_async(const char *host, int port, int keepalive, const char *bind_address)
{
	return corvelane_connect_bind_async(m_client, host, port, keepalive, bind_address);
}

int corvelanepp::reconnect()
{
	return corvelane_reconnect(m_client);
}

int corvelanepp::reconnect_async()
{
	return corvelane_reconnect_async(m_client);
}

int corvelanepp::disconnect()
{
	return corvelane_disconnect(m_client);
}

int corvelanepp::disconnect_v5(int reason_code, const corvelane_property *properties)
{
	return corvelane_disconnect_v5(m_client, reason_code, properties);
}

int corvelanepp::ext_auth_continue(const char *auth_method, uint16_t auth_data_len, const void *auth_data,
								   const corvelane_property *properties)
{
	return corvelane_ext_auth_continue(m_client, auth_method, auth_data_len, auth_data, properties);
}

int corvelanepp::publish(int *mid, const char *topic, int payloadlen, const void *payload, int qos, bool retain)
{
	return corvelane_publish(m_client, mid, topic, payloadlen, payload, qos, retain);
}

int corvelanepp::publish_v5(int *mid, const char *topic, int payloadlen, const void *payload, int qos, bool retain,
							const corvelane_property *properties)
{
	return corvelane_publish_v5(m_client, mid, topic, payloadlen, payload, qos, retain, properties);
}

int corvelanepp::reconnect_delay_set(unsigned int reconnect_delay, unsigned int reconnect_delay_max,
									 bool reconnect_exponential_backoff)
{
	return corvelane_reconnect_delay_set(m_client, reconnect_delay, reconnect_delay_max, reconnect_exponential_backoff);
}

int corvelanepp::max_inflight_messages_set(unsigned int max_inflight_messages)
{
	return corvelane_max_inflight_messages_set(m_client, max_inflight_messages);
}

// Returns nothing, so a caller gets no status from this setting, unlike from
// max_inflight_messages_set.
void corvelanepp::message_retry_set(unsigned int message_retry)
{
	corvelane_message_retry_set(m_client, message_retry);
}

int corvelanepp::subscribe(int *mid, const char *sub, int qos)
{
	return corvelane_subscribe(m_client, mid, sub, qos);
}

int corvelanepp::subscribe_v5(int *mid, const char *sub, int qos, int options, const corvelane_property *properties)
{
	return corvelane_subscribe_v5(m_client, mid, sub, qos, options, properties);
}

int corvelanepp::unsubscribe(int *mid, const char *sub)
{
	return corvelane_unsubscribe(m_client, mid, sub);
}

int corvelanepp::unsubscribe_v5(int *mid, const char *sub, const corvelane_property *properties)
{
	return corvelane_unsubscribe_v5(m_client, mid, sub, properties);
}

int corvelanepp::loop(int timeout, int max_packets)
{
	return corvelane_loop(m_client, timeout, max_packets);
}

int corvelanepp::loop_misc()
{
	return corvelane_loop_misc(m_client);
}

int corvelanepp::loop_read(int max_packets)
{
	return corvelane_loop_read(m_client, max_packets);
}

int corvelanepp::loop_write(int max_packets)
{
	return corvelane_loop_write(m_client, max_packets);
}

int corvelanepp::loop_forever(int timeout, int max_packets)
{
	return corvelane_loop_forever(m_client, timeout, max_packets);
}

int corvelanepp::loop_start()
{
	return corvelane_loop_start(m_client);
}

int corvelanepp::loop_stop(bool force)
{
	return corvelane_loop_stop(m_client, force);
}

// The result is a yes or no and not an error code: true says that there is something to write, so
// it must not be compared with CORV_ERR_SUCCESS.
bool corvelanepp::want_write()
{
	return corvelane_want_write(m_client);
}

int corvelanepp::opts_set(int option, void *value)
{
	return corvelane_opts_set(m_client, option, value);
}

int corvelanepp::int_option(int option, int value)
{
	return corvelane_int_option(m_client, option, value);
}

int corvelanepp::string_option(int option, const char *value)
{
	return corvelane_string_option(m_client, option, value);
}

// The three typed setters differ in how the value travels: int_option by value, string_option as a
// const string, and this one as an untyped pointer, where the compiler cannot check that the
// pointed-to type suits the option.
int corvelanepp::void_option(int option, void *value)
{
	return corvelane_void_option(m_client, option, value);
}

int corvelanepp::threaded_set(bool threaded)
{
	return corvelane_threaded_set(m_client, threaded);
}

void corvelanepp::user_data_set(void *user_data)
{
	corvelane_user_data_set(m_client, user_data);
}

int corvelanepp::socks5_set(const char *host, int port, const char *username, const char *password)
{
	return corvelane_socks5_set(m_client, host, port, username, password);
}

// pw_callback has the parameters of OpenSSL's password callback and goes to the library as it is.
// It is a plain function pointer, so a non-static member function or a capturing lambda does not
// fit, and no virtual operation stands behind it.
int corvelanepp::tls_set(const char *cafile, const char *capath, const char *certfile, const char *keyfile,
						 int (*pw_callback)(char *buf, int size, int rwflag, void *userdata))
{
	return corvelane_tls_set(m_client, cafile, capath, certfile, keyfile, pw_callback);
}

int corvelanepp::tls_opts_set(int cert_reqs, const char *tls_version, const char *ciphers)
{
	return corvelane_tls_opts_set(m_client, cert_reqs, tls_version, ciphers);
}

int corvelanepp::tls_insecure_set(bool value)
{
	return corvelane_tls_insecure_set(m_client, value);
}

// psk is hexadecimal text, not raw bytes. The library's conversion, corvelane__hex2bin, takes two
// digits per byte: "a1b2" gives the two bytes 0xa1 and 0xb2, while "a1b" is refused for its odd
// count and "a1g2" for the character that is not a digit.
int corvelanepp::tls_psk_set(const char *psk, const char *identity, const char *ciphers)
{
	return corvelane_tls_psk_set(m_client, psk, identity, ciphers);
}

} // namespace corvpp
