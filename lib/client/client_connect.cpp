/* Connecting, reconnecting and disconnecting. A connect call opens the socket (to the SOCKS5 proxy
 * when one is set) and queues CONNECT; CONNACK and everything after it arrive through the network
 * loop. */
#include <errno.h>
#include <netdb.h>
#include <string.h>

#include "client_internal.h"
#include "net_corv.h"
#include "send_corv.h"

namespace {

int store_string(char **field, const char *value)
{
	char *copy = NULL;
	if(value) {
		copy = corvelane_strdup(value);
		if(!copy) return CORV_ERR_NOMEM;
	}
	corvelane_free(*field);
	*field = copy;
	return CORV_ERR_SUCCESS;
}

/* Checks the arguments and stores the connection settings for this and later reconnections. */
int connect_init(struct corvelane *corv, const char *host, int port, int keepalive, const char *bind_address,
				 const corvelane_property *properties)
{
	if(!corv || !host || host[0] == '\0') return CORV_ERR_INVAL;
	if(port < 0 || port > 65535) return CORV_ERR_INVAL;
	/* Below 5 s the round trip of a PINGREQ would eat most of the period. */
	if(keepalive != 0 && (keepalive < 5 || keepalive > UINT16_MAX)) return CORV_ERR_INVAL;

	if(properties) {
		if(corv->protocol != PROTOCOL_VERSION_v5) return CORV_ERR_NOT_SUPPORTED;
		int rc = corvelane_property_check_all(CMD_CONNECT, properties);
		if(rc) return rc;
	}

	corvelane_property *props_copy = NULL;
	if(properties) {
		int rc = corvelane_property_copy_all(&props_copy, properties);
		if(rc) return rc;
	}
	if(store_string(&corv->broker_host, host) || store_string(&corv->bind_address, bind_address)) {
		corvelane_property_free_all(&props_copy);
		return CORV_ERR_NOMEM;
	}
	corvelane_property_free_all(&corv->connect_properties);
	corv->connect_properties = props_copy;

	uint32_t session_expiry = 0;
	if(corvelane_property_read_int32(props_copy, MQTT_PROP_SESSION_EXPIRY_INTERVAL, &session_expiry, false)) {
		corv->session_expiry_interval = session_expiry;
	}
	corv->broker_port = (uint16_t)port;
	corv->keepalive = (uint16_t)keepalive;
	return CORV_ERR_SUCCESS;
}

/* An application's connect or reconnect call. The network thread (loop_start may come first)
 * starts looping only once such a call has returned, so it never sees a half-opened connection. */
int application_connect(struct corvelane *corv, bool blocking)
{
	int rc;
	{
		CORV_CLIENT_LOCK(lock, corv->connect_mutex);
		rc = client__reconnect(corv, blocking);
	}
	CORV_CLIENT_LOCK(lock, corv->state_mutex);
	corv->connect_started = true;
	return rc;
}

int connect_common(struct corvelane *corv, const char *host, int port, int keepalive, const char *bind_address,
				   const corvelane_property *properties, bool blocking)
{
	int rc = connect_init(corv, host, port, keepalive, bind_address, properties);
	if(rc) return rc;
	return application_connect(corv, blocking);
}

} // namespace

bool client__output_pending(struct corvelane *corv)
{
	bool pending;
	{
		CORV_CLIENT_LOCK(lock, corv->out_packet_mutex);
		pending = corv->out_packet != NULL;
	}
	return pending || corv->want_write;
}

bool client__disconnect_done(struct corvelane *corv)
{
	if(!corvelane__get_request_disconnect(corv)) return false;
	if(!net__is_connected(corv)) return false;
	return !client__output_pending(corv);
}

void client__connection_lost(struct corvelane *corv, int rc)
{
	if(!net__is_connected(corv)) return; /* already closed by whoever reported the error */
	net__socket_close(corv);
	int state = corvelane__get_state(corv);
	bool requested = state == corv_cs_disconnecting || corvelane__get_request_disconnect(corv);
	callback__on_disconnect(corv, requested ? CORV_ERR_SUCCESS : rc, NULL);
}

int client__reconnect_lost(struct corvelane *corv)
{
	CORV_CLIENT_LOCK(lock, corv->connect_mutex);
	/* An application call reconnected meanwhile: keep its connection. */
	if(net__is_connected(corv)) return CORV_ERR_SUCCESS;
	return client__reconnect(corv, true);
}

int client__reconnect(struct corvelane *corv, bool blocking)
{
	if(!corv) return CORV_ERR_INVAL;
	if(!corv->broker_host) return CORV_ERR_INVAL;
	CORV_CLIENT_LOCK(connecting, corv->connect_mutex);

	{
		CORV_CLIENT_LOCK(lock, corv->state_mutex);
		corv->conn_state = corv_cs_new;
		corv->disconnect_requested = false;
	}
	{
		CORV_CLIENT_LOCK(lock, corv->msgtime_mutex);
		corv->last_msg_in = corvelane_time();
		corv->next_send_due = corv->last_msg_in + corv->keepalive;
		corv->ping_sent = 0;
	}

	/* What the old connection left behind belongs to it: partial input, unsent packets (QoS 1/2
	 * messages live in the stores and are sent again), topic aliases. */
	if(net__is_connected(corv)) net__socket_close(corv);
	packet__cleanup_all(corv);
	alias__free_all(corv);
	corv->want_write = false;
	corv->tls_write_waits_for_read = false;
	/* Until this connection's CONNACK says otherwise, the protocol's default: retained messages are
	 * accepted (always so before MQTT 5). */
	corv->retain_available = true;

	message__reconnect_reset(corv, false);

	callback__on_pre_connect(corv);

	int rc;
	if(corv->proxy_host) {
		/* TLS starts once the proxy has connected us to the broker. */
		corv->connect_port = corv->broker_port;
		rc = net__try_connect(corv->proxy_host, corv->proxy_port, &corv->sock, corv->bind_address, blocking);
	} else {
		rc = net__socket_connect(corv, corv->broker_host, corv->broker_port, corv->bind_address, blocking);
	}
	if(rc > 0) {
		if(rc == CORV_ERR_EAI) {
			log__printf(corv, CORV_LOG_ERR, "Error: Unable to resolve host: %s", gai_strerror(errno));
		}
		return rc;
	}

	if(corv->proxy_host) {
		corvelane__set_state(corv, corv_cs_socks_greet_out);
		return socks5__send(corv);
	}

	rc = client__transport_ready(corv);
	/* A non-blocking connect still in progress: the CONNECT (or upgrade request) waits in the queue. */
	if(rc == CORV_ERR_SUCCESS || rc == CORV_ERR_CONN_PENDING) return CORV_ERR_SUCCESS;
	return rc;
}

extern "C" {

int corvelane_connect(struct corvelane *corv, const char *host, int port, int keepalive)
{
	return connect_common(corv, host, port, keepalive, NULL, NULL, true);
}

int corvelane_connect_bind(struct corvelane *corv, const char *host, int port, int keepalive,
						   const char *bind_address)
{
	return connect_common(corv, host, port, keepalive, bind_address, NULL, true);
}

int corvelane_connect_bind_v5(struct corvelane *corv, const char *host, int port, int keepalive,
							  const char *bind_address, const corvelane_property *properties)
{
	return connect_common(corv, host, port, keepalive, bind_address, properties, true);
}

int corvelane_connect_async(struct corvelane *corv, const char *host, int port, int keepalive)
{
	return connect_common(corv, host, port, keepalive, NULL, NULL, false);
}

int corvelane_connect_bind_async(struct corvelane *corv, const char *host, int port, int keepalive,
								 const char *bind_address)
{
	return connect_common(corv, host, port, keepalive, bind_address, NULL, false);
}

int corvelane_reconnect(struct corvelane *corv)
{
	if(!corv) return CORV_ERR_INVAL;
	return application_connect(corv, true);
}

int corvelane_reconnect_async(struct corvelane *corv)
{
	if(!corv) return CORV_ERR_INVAL;
	return application_connect(corv, false);
}

int corvelane_disconnect(struct corvelane *corv)
{
	return corvelane_disconnect_v5(corv, 0, NULL);
}

int corvelane_disconnect_v5(struct corvelane *corv, int reason_code, const corvelane_property *properties)
{
	if(!corv) return CORV_ERR_INVAL;
	if(reason_code < 0 || reason_code > UINT8_MAX) return CORV_ERR_INVAL;
	if(properties) {
		if(corv->protocol != PROTOCOL_VERSION_v5) return CORV_ERR_NOT_SUPPORTED;
		int rc = corvelane_property_check_all(CMD_DISCONNECT, properties);
		if(rc) return rc;
	}
	/* Not connected: nothing to send, but a running loop_forever must still end. */
	corvelane__set_state(corv, corv_cs_disconnecting);
	if(!net__is_connected(corv)) {
		corvelane__set_request_disconnect(corv, true);
		client__wake(corv);
		return CORV_ERR_NO_CONN;
	}
	/* The packet is queued before the request is flagged: the loop closes the socket once a
	 * requested disconnect has nothing left to write, and must not do so before DISCONNECT. */
	int rc = send__disconnect(corv, (uint8_t)reason_code, properties);
	corvelane__set_request_disconnect(corv, true);
	client__wake(corv);
	return rc;
}

} // extern "C"
