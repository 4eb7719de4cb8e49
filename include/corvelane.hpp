/* libcorvelanepp: the client API as a class. Derive from corvpp::corvelanepp and override the
 * on_* operations you need; they run on the thread that drives the client's network loop (the
 * library's own thread after loop_start). Every member forwards to the client call of the same
 * name (corvelane_<name>) with the owned client first; results are corv_err_t codes. */
#ifndef CORVELANE_HPP
#define CORVELANE_HPP

#include <stdint.h>

#include "corvelane.h"

#define corvpp_EXPORT __attribute__((visibility("default")))

namespace corvpp {

/* Library-wide calls and utilities. */
corvpp_EXPORT int lib_version(int *major, int *minor, int *revision); /* the version built for: 2001000 */
corvpp_EXPORT int lib_init();
corvpp_EXPORT int lib_cleanup();
corvpp_EXPORT const char *strerror(int corv_errno);
corvpp_EXPORT const char *connack_string(int connack_code);
corvpp_EXPORT const char *reason_string(int reason_code);
corvpp_EXPORT int property_check_command(int command, int identifier);
corvpp_EXPORT int property_check_all(int command, const corvelane_property *properties);
corvpp_EXPORT int sub_topic_tokenise(const char *subtopic, char ***topics, int *count);
corvpp_EXPORT int sub_topic_tokens_free(char ***topics, int count);
corvpp_EXPORT int topic_matches_sub(const char *sub, const char *topic, bool *result);
corvpp_EXPORT int topic_matches_sub_with_pattern(const char *sub, const char *topic, const char *clientid,
												 const char *username, bool *result);
corvpp_EXPORT int sub_matches_acl(const char *acl, const char *sub, bool *result);
corvpp_EXPORT int sub_matches_acl_with_pattern(const char *acl, const char *sub, const char *clientid,
											   const char *username, bool *result);
corvpp_EXPORT int validate_utf8(const char *str, int len);
corvpp_EXPORT int subscribe_simple(struct corvelane_message **messages, int msg_count, bool want_retained,
								   const char *topic, int qos = 0, const char *host = "localhost", int port = 1883,
								   const char *client_id = NULL, int keepalive = 60, bool clean_session = true,
								   const char *username = NULL, const char *password = NULL,
								   const struct libcorvelane_will *will = NULL,
								   const struct libcorvelane_tls *tls = NULL);
corvpp_EXPORT int subscribe_callback(int (*callback)(struct corvelane *, void *, const struct corvelane_message *),
									 void *userdata, const char *topic, int qos = 0, const char *host = "localhost",
									 int port = 1883, const char *client_id = NULL, int keepalive = 60,
									 bool clean_session = true, const char *username = NULL,
									 const char *password = NULL, const struct libcorvelane_will *will = NULL,
									 const struct libcorvelane_tls *tls = NULL);

/* One client. A failed creation leaves the client null: every call then gets the library's
 * null-client result (mostly 3). Not copyable: the instance owns its client. */
class corvpp_EXPORT corvelanepp {
public:
	corvelanepp(const char *id = NULL, bool clean_session = true);
	virtual ~corvelanepp();
	corvelanepp(const corvelanepp &) = delete;
	corvelanepp &operator=(const corvelanepp &) = delete;

	/* Re-initialises the client (callbacks are registered again). */
	int reinitialise(const char *id, bool clean_session);
	int socket();
	int will_set(const char *topic, int payloadlen = 0, const void *payload = NULL, int qos = 0, bool retain = false);
	int will_set_v5(const char *topic, int payloadlen = 0, const void *payload = NULL, int qos = 0,
					bool retain = false, corvelane_property *properties = NULL);
	int will_clear();
	int username_pw_set(const char *username, const char *password = NULL);
	int connect(const char *host, int port = 1883, int keepalive = 60);
	int connect(const char *host, int port, int keepalive, const char *bind_address);
	int connect_v5(const char *host, int port, int keepalive, const char *bind_address,
				   const corvelane_property *properties);
	int connect_async(const char *host, int port = 1883, int keepalive = 60);
	int connect_async(const char *host, int port, int keepalive, const char *bind_address);
	int reconnect();
	int reconnect_async();
	int disconnect();
	int disconnect_v5(int reason_code = 0, const corvelane_property *properties = NULL);
	int ext_auth_continue(const char *auth_method, uint16_t auth_data_len = 0, const void *auth_data = NULL,
						  const corvelane_property *properties = NULL);
	int publish(int *mid, const char *topic, int payloadlen = 0, const void *payload = NULL, int qos = 0,
				bool retain = false);
	int publish_v5(int *mid, const char *topic, int payloadlen = 0, const void *payload = NULL, int qos = 0,
				   bool retain = false, const corvelane_property *properties = NULL);
	int reconnect_delay_set(unsigned int reconnect_delay, unsigned int reconnect_delay_max,
							 bool reconnect_exponential_backoff);
	int max_inflight_messages_set(unsigned int max_inflight_messages);
	void message_retry_set(unsigned int message_retry);
	int subscribe(int *mid, const char *sub, int qos = 0);
	int subscribe_v5(int *mid, const char *sub, int qos = 0, int options = 0,
					 const corvelane_property *properties = NULL);
	int unsubscribe(int *mid, const char *sub);
	int unsubscribe_v5(int *mid, const char *sub, const corvelane_property *properties = NULL);
	int loop(int timeout = -1, int max_packets = 1);
	int loop_misc();
	int loop_read(int max_packets = 1);
	int loop_write(int max_packets = 1);
	int loop_forever(int timeout = -1, int max_packets = 1);
	int loop_start();
	int loop_stop(bool force = false);
	bool want_write();
	int opts_set(int option, void *value);
	int int_option(int option, int value);
	int string_option(int option, const char *value);
	int void_option(int option, void *value);
	int threaded_set(bool threaded = true);
	void user_data_set(void *user_data);
	int socks5_set(const char *host, int port = 1080, const char *username = NULL, const char *password = NULL);
	int tls_set(const char *cafile, const char *capath = NULL, const char *certfile = NULL,
				const char *keyfile = NULL, int (*pw_callback)(char *buf, int size, int rwflag, void *userdata) = NULL);
	int tls_opts_set(int cert_reqs, const char *tls_version = NULL, const char *ciphers = NULL);
	int tls_insecure_set(bool value);
	int tls_psk_set(const char *psk, const char *identity, const char *ciphers = NULL);

	/* Events; the defaults do nothing (on_ext_auth refuses with 11, CORV_ERR_AUTH). */
	virtual void on_pre_connect() {}
	virtual void on_connect(int /*rc*/) {}
	virtual void on_connect_with_flags(int /*rc*/, int /*flags*/) {}
	virtual void on_connect_v5(int /*rc*/, int /*flags*/, const corvelane_property * /*props*/) {}
	virtual void on_disconnect(int /*rc*/) {}
	virtual void on_disconnect_v5(int /*rc*/, const corvelane_property * /*props*/) {}
	virtual void on_publish(int /*mid*/) {}
	virtual void on_publish_v5(int /*mid*/, int /*reason_code*/, const corvelane_property * /*props*/) {}
	virtual void on_message(const struct corvelane_message * /*message*/) {}
	virtual void on_message_v5(const struct corvelane_message * /*message*/, const corvelane_property * /*props*/) {}
	virtual void on_subscribe(int /*mid*/, int /*qos_count*/, const int * /*granted_qos*/) {}
	virtual void on_subscribe_v5(int /*mid*/, int /*qos_count*/, const int * /*granted_qos*/,
								 const corvelane_property * /*props*/) {}
	virtual void on_unsubscribe(int /*mid*/) {}
	virtual void on_unsubscribe_v5(int /*mid*/, const corvelane_property * /*props*/) {}
	virtual void on_log(int /*level*/, const char * /*str*/) {}
	virtual void on_error() {}
	virtual int on_ext_auth(const char * /*auth_method*/, uint16_t /*auth_data_len*/, const void * /*auth_data*/,
							const corvelane_property * /*props*/)
	{
		return CORV_ERR_AUTH;
	}

private:
	struct corvelane *m_client;
	void register_adapters();
};

} // namespace corvpp

#endif
