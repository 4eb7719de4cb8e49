/* The connection record and the protocol layer's own types.
 *
 * lib/ is compiled twice: into the client library (no WITH_BROKER) and into the broker (with
 * WITH_BROKER). Both builds share one `struct corvelane`; its body differs per build, but every
 * field the shared protocol code touches exists in both under the same name (the client build
 * keeps its own names and exposes the shared ones through anonymous unions).
 *
 * Ownership: the connection record owns every string, list, buffer and packet it points at,
 * except `listener`, `bridge` and the keepalive/expiry links (broker bookkeeping).
 *
 * Other helpers add fields they need in the marked sections (small edits, with a comment). */
#ifndef CORVELANE_INTERNAL_H
#define CORVELANE_INTERNAL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>
#include <sys/types.h> /* ssize_t */
#include <time.h>

#include <openssl/types.h> /* SSL, SSL_CTX */
#ifndef WITH_BROKER
#include <pthread.h>
#endif
#ifdef WITH_BROKER
#include <uthash.h>
#endif

#include "corvelane.h"

/* Freelists would hide a use-after-free from AddressSanitizer: sanitizer builds allocate every
 * recycled object afresh. */
#if defined(__SANITIZE_ADDRESS__)
#define CORV_RECYCLE_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORV_RECYCLE_ALLOCATIONS 0
#endif
#endif
#ifndef CORV_RECYCLE_ALLOCATIONS
#define CORV_RECYCLE_ALLOCATIONS 1
#endif
#include "mqtt_protocol.h"

/* ---- Connection states and transports ---------------------------------------------------------- */

/* Connection states. The broker uses 0, 2, 3, 4 and 17..22; the client library 0, 2, 3 and its
 * SOCKS5 states 8..14. Values are fixed: they appear in logs and the multiplexer tests them. */
enum corvelane_client_state {
	corv_cs_new = 0,				  /* no CONNECT yet (broker) / not connected yet (client) */
	corv_cs_disconnecting = 2,		  /* disconnect requested, no will */
	corv_cs_active = 3,				  /* CONNACK exchanged */
	corv_cs_connect_pending = 4,	  /* outgoing TCP connect under way (bridges) */
	corv_cs_socks_greet_out = 8,	  /* client: SOCKS5 greeting to send */
	corv_cs_socks_greet_wait = 9,	  /* client: SOCKS5 method reply awaited */
	corv_cs_socks_connect_wait = 10, /* client: SOCKS5 CONNECT reply awaited */
	corv_cs_socks_connect_out = 12,  /* client: SOCKS5 CONNECT request to send */
	corv_cs_socks_auth_wait = 13,	  /* client: SOCKS5 user/password reply awaited */
	corv_cs_socks_auth_out = 14,	  /* client: SOCKS5 user/password to send */
	corv_cs_duplicate = 17,			  /* another connection took the session over */
	corv_cs_disconnect_with_will = 18, /* DISCONNECT 0x04: send the will */
	corv_cs_disused = 19,			  /* retired for freeing; never changes again */
	corv_cs_authenticating = 20,	  /* MQTT 5 AUTH exchange during CONNECT */
	corv_cs_reauthenticating = 21,	  /* MQTT 5 re-authentication */
	corv_cs_delayed_auth = 22,		  /* a plugin delayed basic authentication */
};

/* Input handler of a connection. Values 1 and 2 are also the client option CORV_OPT_TRANSPORT. */
enum corvelane__transport {
	corv_t_invalid = 0,
	corv_t_tcp = 1,		 /* MQTT over TCP, TLS or a Unix socket */
	corv_t_ws = 2,		 /* MQTT over WebSockets */
	corv_t_http = 4,	 /* HTTP request awaiting the WebSocket upgrade */
	corv_t_proxy_v2 = 5, /* PROXY protocol v2 header expected */
	corv_t_proxy_v1 = 6, /* PROXY protocol v1 header expected */
};

/* Directions of alias__find_by_alias / alias__find_by_topic. */
enum corvelane__alias_direction {
	ALIAS_DIR_L2R = 1, /* aliases this side assigned (out_aliases) */
	ALIAS_DIR_R2L = 2, /* aliases the peer assigned (in_aliases) */
};

/* Reserved room in front of every outgoing packet for a WebSocket frame header. */
#define CORV_WS_FRAME_RESERVE 16U
/* Default read-ahead buffer size for fixed headers (and small packets). */
#define CORV_READ_AHEAD_SIZE 4096U

/* ---- Packets ----------------------------------------------------------------------------------- */

/* An outgoing packet: one allocation, this header record directly followed by `payload`. */
struct corvelane__packet {
	struct corvelane__packet *next; /* next packet in the connection's out-queue */
	uint32_t remaining_length;		/* variable header + payload */
	uint32_t packet_length;			/* bytes in payload: 16 reserved + 1 + length bytes + remaining_length */
	uint32_t to_process;			/* bytes still to be written */
	uint32_t pos;					/* build cursor, then send cursor */
	uint16_t mid;					/* packet identifier, where the packet has one */
	uint8_t command;				/* fixed-header byte */
	uint8_t remaining_count;		/* bytes of the encoded remaining length (1..4) */
	uint8_t pool_class;				/* broker: packet pool size class + 1; 0 = plain allocation */
	/* [0..15] reserved for a WebSocket frame header, [16] command byte, then the remaining length,
	 * then the body. */
	uint8_t payload[];
};

/* The packet being received; embedded in each connection record. */
struct corvelane__packet_in {
	uint8_t *payload;			/* body (no fixed header), remaining_length bytes; NULL when none */
	uint8_t *read_buf;			/* read-ahead buffer; allocated by the first packet__read, owned, freed by
								 * packet__cleanup_all (packet__cleanup keeps it: it may hold the next packet) */
	uint32_t remaining_mult;	/* multiplier of the next remaining-length byte */
	uint32_t remaining_length;	/* body length */
	uint32_t to_process;		/* body bytes not yet received */
	uint32_t pos;				/* read cursor within payload */
	uint16_t read_count;		/* unconsumed bytes in read_buf (from read_offset) */
	uint16_t read_offset;		/* next unconsumed byte of read_buf */
	uint16_t read_capacity;		/* size of read_buf */
	uint8_t command;			/* fixed-header byte of the packet in progress; 0 = none */
	int8_t remaining_count;		/* 0 before the length, -n while decoding, then the byte count */
};

/* ---- Will record and client messages ---------------------------------------------------------- */

/* A message record of the client library's stores, also the will of a connection in both builds.
 * One zeroed allocation; owns properties, msg.topic and msg.payload. */
struct corvelane_msg_record {
	struct corvelane_msg_record *next; /* utlist DL links; the head's prev is the tail */
	struct corvelane_msg_record *prev;
	corvelane_property *properties;
	int state; /* corv_ms_* of the client stores; unused by a will */
	bool dup;  /* unused by a will */
	struct corvelane_message msg;
	uint32_t expiry_interval; /* message expiry seconds; UINT32_MAX = none (broker CONNECT) */
};

/* ---- Topic aliases ---------------------------------------------------------------------------- */

struct corvelane__alias {
	char *topic; /* owned; NULL after a failed copy (lookups skip such entries) */
	uint16_t alias;
};

/* ---- Per-direction message lists -------------------------------------------------------------- */

#ifdef WITH_BROKER
/* Element type of the broker's lists: `struct client_msg`, defined in src/database.h. */
struct client_msg;

struct msg_data {
	struct client_msg *inflight; /* oldest first; the head's prev is the tail */
	struct client_msg *queued;	 /* oldest first */
	int64_t inflight_bytes;		 /* sum of payloadlen over in-flight entries */
	int64_t inflight_bytes12;	 /* the same over in-flight entries with QoS 1 or 2 */
	int inflight_count;
	int inflight_count12;
	int64_t queued_bytes;
	int64_t queued_bytes12;
	int queued_count;
	int queued_count12;
	int inflight_quota;		   /* flow-control quota left (send quota out, receive quota in) */
	uint16_t inflight_maximum; /* window size; 0 = no count limit */
};
#else
struct msg_data {
	struct corvelane_msg_record *inflight; /* oldest first; the head's prev is the tail */
	int count;							   /* records in the list */
	pthread_mutex_t mutex;
	int inflight_quota;		   /* sends still allowed */
	uint16_t inflight_maximum; /* 20 by default */
};
#endif

/* ---- Front-end read state (WebSocket frames, PROXY headers) --------------------------------------- */

/* Frame reader and writer state of a WebSocket connection (src/websockets.cpp). ws__context_init
 * starts it for a new frame (opcode and mask 255); until then the zeroed record is not used. */
struct ws_frame_state {
	uint64_t payload_length; /* of the frame being read; 0 = no payload pending */
	uint64_t pos;			 /* payload bytes of that frame read so far */
	uint8_t mask_key[4];
	uint8_t close_status;  /* 0xEA framing error, 0xEB text frame; for the disconnect service */
	uint8_t opcode;		   /* of the frame being read; 255 = the next byte starts a new frame */
	uint8_t mask;		   /* MASK bit of the frame; 255 = second header byte not read yet */
	uint8_t mask_bytes;	   /* masking-key bytes still to read */
	uint8_t length_bytes;  /* extended-length bytes still to read: 255 unknown, 0 done, else 2 or 8 */
	uint8_t mask_outgoing; /* outgoing frames are masked (this side is the WebSocket client) */
	uint8_t fragmented;	   /* a data message without its final frame is open */
	uint16_t close_reply;  /* status to echo for the peer's CLOSE; 0 = none came */
	uint8_t fault;		   /* what broke the framing (enum ws_fault), for the log */
	struct corvelane__packet *control_packet; /* payload of a PING being read, queued as the PONG */
};

#ifdef WITH_BROKER
/* PROXY protocol header being read (src/proxy_v1.cpp, src/proxy_v2.cpp). Zeroed with the record:
 * `len` 0 means nothing read yet. */
struct proxy_header_state {
	uint8_t *buffer;  /* v1: the line; v2: 16 fixed bytes, then address block and TLVs */
	uint16_t len;	  /* v1: bytes held; v2: bytes expected in `buffer` (0 = fixed part not read) */
	uint16_t pos;	  /* v2: bytes held */
	uint8_t cmd;	  /* v2: 0 LOCAL, 1 PROXY */
	uint8_t fam;	  /* v2: family and transport byte */
	bool have_tls;	  /* an SSL TLV was seen */
	bool have_certificate; /* it reported a verified client certificate */
	char *cipher;	  /* from the SSL TLV, for the log line */
	char *tls_version;
};
#endif

/* ---- The connection record -------------------------------------------------------------------- */

#ifdef WITH_BROKER
struct listener;
struct bridge_settings;
struct leaf;
struct session_expiry_item;
struct will_delay_item;

/* Output of a plain (not TLS, not WebSocket) broker connection as one byte stream: a packet
 * queued for it is appended here instead of waiting as its own record, and one send drains it.
 * The length of each packet is kept beside the bytes, so that out_packet_count (and with it the
 * QoS 0 drop rule) counts queued packets exactly as the packet list does. One allocation, the
 * `capacity` bytes of the stream directly follow this header; a connection holds one only while
 * it has output waiting. */
struct corvelane__out_stream {
	uint32_t capacity;
	uint32_t start;		   /* first byte not yet written */
	uint32_t end;		   /* end of the queued bytes */
	uint32_t head_written; /* bytes of the oldest packet already written */
	uint32_t *lengths;		   /* wire length of each queued packet, oldest first (a ring) */
	uint32_t lengths_capacity; /* a power of two */
	uint32_t lengths_head;
	uint32_t lengths_count;
};

/* Tag the multiplexer reads from the first word of its event data. */
#define CORV_ITEM_KIND_LISTENER 1
#define CORV_ITEM_KIND_CONTEXT 2

struct corvelane {
	int item_kind; /* always CORV_ITEM_KIND_CONTEXT; must stay the first field */
	int sock;	   /* -1 when no socket is open */
	uint32_t maximum_packet_size; /* largest packet the client accepts; 0 = no limit */
	uint64_t last_cmsg_id;		  /* last client-message id issued for this session */
	int protocol;				  /* 3, 4 or 5 */
	char *address;				  /* remote address text */
	char *id;					  /* client id; NULL until CONNECT is accepted */
	char *username;
	char *password;
	uint32_t id_hashv; /* hash of id in contexts_by_id */
	uint16_t keepalive;
	uint16_t last_mid;
	uint16_t password_len;
	int state;			 /* enum corvelane_client_state */
	uint8_t transport;	 /* enum corvelane__transport */
	time_t last_msg_in;	 /* monotonic second of the last packet received */
	struct corvelane__packet_in in_packet;
	struct corvelane_msg_record *will; /* NULL when none */
	uint16_t alias_max_broker;		   /* aliases the broker may use toward the client */
	uint32_t will_delay_interval;
	SSL *ssl;		 /* NULL on plain connections */
	bool want_write; /* output is pending */
	bool clean_start;
	uint32_t session_expiry_interval; /* UINT32_MAX = never expires */
	bool is_dropping;				  /* outgoing messages are being dropped (one notice per episode) */
	bool is_bridge;					  /* the peer is a bridge */
	bool is_persisted;				  /* announced to persistence plugins */
	bool will_persisted;			  /* persistence plugins may hold this client's will */
	struct bridge_settings *bridge;	  /* outgoing bridges only; not owned */
	struct msg_data msgs_in;
	struct msg_data msgs_out; /* inflight_maximum = the client's Receive Maximum */
	struct listener *listener; /* NULL for restored sessions; not owned */
	struct leaf **subs;
	int subs_capacity;
	int sub_count;
	char *auth_method;
	bool assigned_id;
	uint8_t max_qos;
	UT_hash_handle hh_id;	/* contexts_by_id or contexts_delayed_auth */
	UT_hash_handle hh_sock; /* contexts_by_sock */
	struct corvelane *keepalive_prev;
	struct corvelane *keepalive_next;
	struct session_expiry_item *expiry_list_item;
	struct will_delay_item *will_delay_entry;
	uint16_t remote_port;
	int events; /* epoll interest currently registered */
	bool input_paused; /* broker: no reading while its authentication is pending (bytes wait in the buffers) */

	/* @@FRONTENDS@@ WebSocket, HTTP upgrade and PROXY read state (their owners add fields here). */
	struct ws_frame_state wsd;		/* websockets: frame reader state (transport corv_t_ws) */
	char *http_header_buffer;		/* websockets: upgrade request text so far (transport corv_t_http) */
	uint32_t http_header_len;		/* websockets: bytes held in http_header_buffer */
	struct proxy_header_state proxy; /* proxy_v1/proxy_v2: header being read */

	/* Protocol layer state (out-queue, timers, aliases). */
	struct corvelane__packet *out_packet; /* out-queue head */
	struct corvelane__packet *out_packet_last;
	int32_t out_packet_count;
	uint64_t out_packet_bytes; /* sum of packet_length over the queue */
	/* Plain connections queue into this instead of out_packet (never both at once); the two
	 * counters above include its packets. */
	struct corvelane__out_stream *out_stream;
	time_t next_send_due;	   /* monotonic second by which something must be sent */
	time_t ping_sent;		   /* when an unanswered PINGREQ went out; 0 = none */
	struct corvelane__alias *out_aliases; /* local to remote */
	struct corvelane__alias *in_aliases;  /* remote to local */
	uint16_t out_alias_count;
	uint16_t in_alias_count;

	/* @@BROKER-FIELDS@@ Other broker helpers add fields below (with a comment naming the module). */
	/* context (connection services): table membership and the disused list. */
	bool in_by_id;					 /* listed in db.contexts_by_id */
	bool in_by_sock;				 /* listed in db.contexts_by_sock */
	bool write_deferred;			 /* on the multiplexer round's list of connections to write */
	struct corvelane *for_free_next; /* db.ll_for_free link */

	/* keepalive: bucket the connection sits in (valid while keepalive_prev is set) and the second it
	 * was put there; a check only cuts connections that were in the bucket before the last check. */
	int keepalive_bucket;
	time_t keepalive_add_time;
	/* session_expiry / will_delay: wall-clock due times while listed (0 = not listed). */
	time_t session_expiry_time;
	time_t will_delay_time;
	/* net_corv/tls_corv: TLS client side of an outgoing bridge connection. The bridge module fills
	 * the settings (strings owned by the record) and frees tls_ctx with SSL_CTX_free. */
	SSL_CTX *tls_ctx;
	int tls_verify_mode;	  /* verify the peer certificate */
	bool tls_skip_host_check; /* insecure: no host-name check */
	char *tls_cafile;
	char *tls_capath;
	char *tls_certfile;
	char *tls_keyfile;
	char *tls_version;	  /* "tlsv1.2" (default) or "tlsv1.3" */
	char *tls_ciphers;	  /* TLS <= 1.2 cipher list */
	char *tls_13_ciphers; /* TLS 1.3 cipher suites */
	char *tls_psk;		  /* hex text */
	char *tls_psk_identity;
	char *tls_alpn;
	char *tls_engine;
	char *tls_engine_kpass_sha1; /* hex SHA-1 of the engine key password */
	int tls_keyform;			 /* enum corvelane__keyform */
	bool tls_use_os_certs;		 /* also trust the system's default CA paths */
	bool tls_ocsp_required;		 /* require a good stapled OCSP response */
	bool tcp_nodelay;			 /* TCP_NODELAY on outgoing TCP connections */
	uint16_t connect_port;		 /* port of the last net__socket_connect; 0 = Unix socket */
	int (*tls_pw_callback)(char *buf, int size, int rwflag, void *userdata); /* key password */
	/* security: how the connection was admitted, so that a reload re-judges only what a reload can
	 * change. admitted_delayed: a plugin finished a delayed basic-auth check. verified_pw: digest of
	 * the password-file hash this connection's password was verified against; a reload that finds
	 * the same hash for the user does not run the slow check again. */
	bool admitted_delayed;
	bool pw_check_queued;	/* its password check was put off to a later pass */
	bool pw_recheck_queued; /* its check after a reload was put off to a later pass */
	/* context: accepted connections that have not been admitted, oldest first (see
	 * context__check_connect_deadline); accepted_at is the monotonic second of the accept. */
	struct corvelane *pending_prev;
	struct corvelane *pending_next;
	time_t accepted_at;
	bool counted_live; /* counted in db.live_client_count */
	bool verified_pw_set;
	unsigned char verified_pw[32];
	/* send_publish: the peer accepts retained messages. Consulted for outgoing bridges only (the
	 * bridge CONNACK clears it); for clients the broker's own retain setting already applies. */
	bool retain_available;
};

#else /* client library */

/* Signatures of the client callbacks (client, user data, event arguments). */
typedef void (*corvelane_cb_pre_connect)(struct corvelane *, void *);
typedef void (*corvelane_cb_connect)(struct corvelane *, void *, int rc);
typedef void (*corvelane_cb_connect_flags)(struct corvelane *, void *, int rc, int flags);
typedef void (*corvelane_cb_connect_v5)(struct corvelane *, void *, int rc, int flags,
										 const corvelane_property *props);
typedef void (*corvelane_cb_disconnect)(struct corvelane *, void *, int rc);
typedef void (*corvelane_cb_disconnect_v5)(struct corvelane *, void *, int rc, const corvelane_property *props);
typedef void (*corvelane_cb_publish)(struct corvelane *, void *, int mid);
typedef void (*corvelane_cb_publish_v5)(struct corvelane *, void *, int mid, int reason_code,
										 const corvelane_property *props);
typedef void (*corvelane_cb_message)(struct corvelane *, void *, const struct corvelane_message *);
typedef void (*corvelane_cb_message_v5)(struct corvelane *, void *, const struct corvelane_message *,
										 const corvelane_property *props);
typedef void (*corvelane_cb_subscribe)(struct corvelane *, void *, int mid, int qos_count, const int *granted_qos);
typedef void (*corvelane_cb_subscribe_v5)(struct corvelane *, void *, int mid, int qos_count,
										   const int *granted_qos, const corvelane_property *props);
typedef void (*corvelane_cb_unsubscribe)(struct corvelane *, void *, int mid);
typedef void (*corvelane_cb_unsubscribe_v5)(struct corvelane *, void *, int mid, const corvelane_property *props);
typedef int (*corvelane_cb_ext_auth)(struct corvelane *, void *, const char *auth_method, uint16_t auth_data_len,
									 const void *auth_data, const corvelane_property *props);
typedef void (*corvelane_cb_log)(struct corvelane *, void *, int level, const char *str);

struct corvelane {
	/* Fields whose client name differs from the broker name the shared code uses. */
	union {
		int net_socket; /* -1 when none */
		int sock;
	};
	int wake_read_fd; /* wake-up socket pair; -1 when not open */
	int wake_write_fd;
	union {
		uint32_t server_max_packet_size; /* from CONNACK; 0 = no limit */
		uint32_t maximum_packet_size;
	};
	/* @@FRONTENDS@@ ws_frame_state (WebSocket transport) goes here. */
	struct ws_frame_state wsd; /* WebSocket frame state when transport is corv_t_ws */
	/* client_ws: Sec-WebSocket-Accept the server must answer with (Base64 text, NUL-terminated);
	 * set while the upgrade request is out (transport corv_t_http). */
	char ws_accept[29];
	int protocol; /* 3, 4 or 5 */
	union {
		char *client_id;
		char *id;
	};
	char *address; /* peer address text (for log lines); may be NULL */
	char *username;
	char *password;
	uint16_t password_len;
	uint16_t keepalive;
	union {
		uint16_t last_packet_id;
		uint16_t last_mid;
	};
	union {
		int conn_state; /* enum corvelane_client_state */
		int state;
	};
	uint8_t transport; /* corv_t_tcp or corv_t_ws */
	bool is_dropping;
	bool clean_start;
	uint16_t remote_port;
	time_t last_msg_in;
	time_t next_send_due;
	time_t ping_sent;
	struct corvelane__packet_in in_packet;
	uint8_t *read_buffer; /* receive buffer of the client network code (not the packet reader's) */
	uint16_t read_buffer_size;
	/* Out-packet queue. */
	struct corvelane__packet *out_packet;
	struct corvelane__packet *out_packet_last;
	struct corvelane__packet *current_out_packet; /* being written by the network code */
	int32_t out_packet_count;
	uint64_t out_packet_bytes;
	/* TLS. */
	union {
		SSL *tls_conn;
		SSL *ssl;
	};
	SSL_CTX *tls_ctx;
	SSL_CTX *caller_tls_ctx;
	/* @@TLS-SETTINGS@@ TLS setting strings and the key-password callback (owner: net_corv). */
	/* net_corv/tls_corv: TLS client settings (owned strings; NULL = not set). */
	char *tls_cafile;
	char *tls_capath;
	char *tls_certfile;
	char *tls_keyfile;
	char *tls_version;	  /* "tlsv1.2" (default) or "tlsv1.3" */
	char *tls_ciphers;	  /* TLS <= 1.2 cipher list */
	char *tls_13_ciphers; /* TLS 1.3 cipher suites */
	char *tls_psk;		  /* hex text */
	char *tls_psk_identity;
	char *tls_alpn;
	char *tls_engine;
	char *tls_engine_kpass_sha1; /* hex SHA-1 of the engine key password */
	int tls_keyform;			 /* enum corvelane__keyform */
	bool tls_use_os_certs;		 /* also trust the system's default CA paths */
	bool tls_ocsp_required;		 /* require a good stapled OCSP response */
	bool tcp_nodelay;			 /* TCP_NODELAY on outgoing TCP connections */
	uint16_t connect_port;		 /* port of the last net__socket_connect; 0 = Unix socket */
	int (*tls_pw_callback)(char *buf, int size, int rwflag, void *userdata); /* key password */
	int tls_verify_mode;
	bool tls_skip_host_check;
	bool tls_ctx_defaults;
	bool want_write;
	bool loop_running;
	/* The eight mutexes, in creation order. */
	pthread_mutex_t out_packet_mutex;
	pthread_mutex_t current_out_packet_mutex;
	pthread_mutex_t callback_mutex;
	pthread_mutex_t state_mutex;
	pthread_mutex_t msgtime_mutex;
	/* msgs_in.mutex and msgs_out.mutex are the sixth and seventh. */
	pthread_mutex_t mid_mutex;
	pthread_t thread_id;
	/* SOCKS5 proxy. */
	char *proxy_host;
	uint16_t proxy_port;
	char *proxy_username;
	char *proxy_password;
	void *user_data;
	struct msg_data msgs_in;
	struct msg_data msgs_out;
	struct corvelane_msg_record *will;
	uint32_t will_delay_interval;
	uint32_t session_expiry_interval;
	/* Topic aliases (same names as the broker build). */
	struct corvelane__alias *out_aliases;
	struct corvelane__alias *in_aliases;
	uint16_t out_alias_count;
	uint16_t in_alias_count;
	uint16_t alias_max_broker; /* the server's Topic Alias Maximum */
	/* Callbacks, read under callback_mutex. */
	corvelane_cb_pre_connect on_pre_connect;
	corvelane_cb_connect on_connect;
	corvelane_cb_connect_flags on_connect_with_flags;
	corvelane_cb_connect_v5 on_connect_v5;
	corvelane_cb_disconnect on_disconnect;
	corvelane_cb_disconnect_v5 on_disconnect_v5;
	corvelane_cb_publish on_publish;
	corvelane_cb_publish_v5 on_publish_v5;
	corvelane_cb_message on_message;
	corvelane_cb_message_v5 on_message_v5;
	corvelane_cb_subscribe on_subscribe;
	corvelane_cb_subscribe_v5 on_subscribe_v5;
	corvelane_cb_unsubscribe on_unsubscribe;
	corvelane_cb_unsubscribe_v5 on_unsubscribe_v5;
	corvelane_cb_ext_auth on_ext_auth;
	corvelane_cb_log on_log;
	char *broker_host;
	char *bind_address;
	uint32_t reconnect_delay;
	uint32_t reconnect_delay_max;
	bool reconnect_backoff;
	uint16_t broker_port;
	bool callback_running;
	uint8_t thread_mode; /* 0 none, 1 own network thread, 2 the caller's thread */
	corvelane_property *connect_properties;
	uint8_t server_max_qos;
	bool retain_available;
	bool disconnect_requested; /* guarded by state_mutex */

	/* @@CLIENT-FIELDS@@ The client library adds fields below. */
	/* client library: the send maximum the application asked for (CORV_OPT_SEND_MAXIMUM); the
	 * server's Receive Maximum can only lower msgs_out.inflight_maximum below it. */
	uint16_t send_maximum;
	/* client library: an application connect call has returned (the network thread waits for it
	 * before its first pass); state_mutex. */
	bool connect_started;
	/* client library: held (recursively) through every (re)connection, so that the network thread
	 * never reconnects over a connection an application call is opening. */
	pthread_mutex_t connect_mutex;
	/* client library: the last TLS write could not go on before the server sends something (the
	 * handshake waits for its reply); until the next read, waiting for writability would spin. */
	bool tls_write_waits_for_read;
	/* client library: reconnection attempts since the last successful connection (backoff). */
	unsigned int reconnects;
	/* client library: corvelane_destroy was called on the network thread itself; the thread frees
	 * the client once its loop has returned, and no callback runs meanwhile (callback_mutex). */
	bool destroy_pending;
	/* client library: unsubscribe callback with the UNSUBACK reason codes (callback_mutex). */
	void (*on_unsubscribe2_v5)(struct corvelane *, void *, int mid, int reason_code_count, const int *reason_codes,
							   const corvelane_property *props);
};
#endif

/* ---- packet_datatypes: typed field readers and writers ---------------------------------------- */

/* Readers: 0, or CORV_ERR_MALFORMED_PACKET when the field runs past the body (pos is not moved
 * then, except where stated), CORV_ERR_MALFORMED_UTF8 for a bad string, CORV_ERR_NOMEM. */
int packet__read_byte(struct corvelane__packet_in *packet, uint8_t *byte);
int packet__read_uint16(struct corvelane__packet_in *packet, uint16_t *word);
int packet__read_uint32(struct corvelane__packet_in *packet, uint32_t *word);
/* Copies count raw bytes into bytes. */
int packet__read_bytes(struct corvelane__packet_in *packet, void *bytes, uint32_t count);
/* 16-bit length + bytes into a new NUL-terminated allocation (NULL for length 0). The length
 * bytes are consumed even when the data is missing. */
int packet__read_binary(struct corvelane__packet_in *packet, uint8_t **data, uint16_t *length);
/* As packet__read_binary, then UTF-8 validated; on failure *str is NULL and *length 0. */
int packet__read_string(struct corvelane__packet_in *packet, char **str, uint16_t *length);
/* Variable byte integer; bytes may be NULL. */
int packet__read_varint(struct corvelane__packet_in *packet, uint32_t *word, uint8_t *bytes);

/* Writers: the builder sized the packet exactly; a write past packet_length is a programming
 * error and stops the program with a message (in every build). */
void packet__write_byte(struct corvelane__packet *packet, uint8_t byte);
void packet__write_uint16(struct corvelane__packet *packet, uint16_t word);
void packet__write_uint32(struct corvelane__packet *packet, uint32_t word);
void packet__write_bytes(struct corvelane__packet *packet, const void *bytes, uint32_t count);
/* 16-bit length then the bytes (strings and binary data). A length above 65,535 cannot be
 * encoded: CORV_ERR_PAYLOAD_SIZE and nothing is written. Otherwise 0. */
int packet__write_string(struct corvelane__packet *packet, const char *str, size_t length);
/* 0, or CORV_ERR_MALFORMED_PACKET for a value above 268,435,455 (nothing written). */
int packet__write_varint(struct corvelane__packet *packet, uint32_t word);

/* ---- packet_corv: packet buffers, out-queue, reading and writing ------------------------------ */

/* New packet with the fixed header written and pos at the body. 0, 1 or 9 (length too large). */
int packet__alloc(struct corvelane__packet **packet, uint8_t command, uint32_t remaining_length);
/* Frees an outgoing packet; NULL is allowed. */
void packet__free(struct corvelane__packet *packet);
/* 25 when a packet with this remaining length exceeds the peer's maximum packet size, else 0. */
int packet__check_oversize(struct corvelane *ctx, uint32_t remaining_length);
/* Takes the packet (queued or dropped) and tries to write. The result is that of the write. */
int packet__queue(struct corvelane *ctx, struct corvelane__packet *packet);
#ifdef WITH_BROKER
/* Queues a complete small packet given as its wire bytes straight into the connection's byte
 * stream, with no packet record; CORV_ERR_NOT_SUPPORTED when the connection has no byte stream
 * (the caller builds a packet instead). */
int packet__queue_bytes(struct corvelane *ctx, const uint8_t *bytes, uint32_t len);
#endif
/* Writes as much of the out-queue as the socket takes. 0, 3, 4, 7, 8 or 14. */
int packet__write(struct corvelane *ctx);
/* Last attempt to send what is queued before the socket closes; never waits for writability. */
void packet__write_final(struct corvelane *ctx);
/* Unlinks the out-queue head (not freed) and returns the new head. */
struct corvelane__packet *packet__get_next_out(struct corvelane *ctx);
/* Frees the body and resets the incoming state; NULL is allowed. */
void packet__cleanup(struct corvelane__packet_in *packet);
/* Frees the out-queue and the incoming packet. */
void packet__cleanup_all(struct corvelane *ctx);
void packet__cleanup_all_no_locks(struct corvelane *ctx);
/* Reads what the socket has and dispatches every complete packet. Non-zero: end the connection. */
int packet__read(struct corvelane *ctx);

/* ---- property_corv: property blocks on the wire ----------------------------------------------- */

/* Reads the block at the cursor into *properties (NULL when empty) and validates it for
 * `command` (CMD_WILL for will properties). 0, 1, 2, 18, 21 or 22; *properties NULL on failure. */
int property__read_all(int command, struct corvelane__packet_in *packet, corvelane_property **properties);
/* Writes the list (with its length prefix when write_len). 0, 3 (bad type), 21 (varint too large). */
int property__write_all(struct corvelane__packet *packet, const corvelane_property *properties, bool write_len);

/* ---- util_corv: packet identifiers, connection state, quotas ---------------------------------- */

/* Next packet identifier (1..65535, wrapping past 0). */
uint16_t corvelane__mid_generate(struct corvelane *ctx);
int corvelane__set_state(struct corvelane *ctx, int state);
int corvelane__get_state(struct corvelane *ctx);
#ifndef WITH_BROKER
void corvelane__set_request_disconnect(struct corvelane *ctx, bool request_disconnect);
bool corvelane__get_request_disconnect(struct corvelane *ctx);
#endif
void util__increment_receive_quota(struct corvelane *ctx);
void util__increment_send_quota(struct corvelane *ctx);
void util__decrement_receive_quota(struct corvelane *ctx);
void util__decrement_send_quota(struct corvelane *ctx);
/* Sends PINGREQ when due, closes the socket when the peer stayed silent. */
int corvelane__check_keepalive(struct corvelane *ctx);
/* Hexadecimal text to bytes; the number of bytes written, 0 on failure (also for any character
 * that is not a hexadecimal digit). */
int corvelane__hex2bin(const char *hex, unsigned char *bin, int bin_max_len);
/* Exactly 20 bytes (40 digits) into a new allocation. 0, 1 or 3. */
int corvelane__hex2bin_sha1(const char *hex, unsigned char **bin);

/* ---- alias_corv, will_corv -------------------------------------------------------------------- */

int alias__add_l2r(struct corvelane *ctx, const char *topic, uint16_t *alias);
int alias__add_r2l(struct corvelane *ctx, const char *topic, uint16_t alias);
/* A new copy of the topic in *topic (caller frees). 0, 1, 3 (unknown alias). */
int alias__find_by_alias(struct corvelane *ctx, int direction, uint16_t alias, char **topic);
int alias__find_by_topic(struct corvelane *ctx, int direction, const char *topic, uint16_t *alias);
void alias__free_all(struct corvelane *ctx);

/* Replaces the will; on success takes ownership of properties. 0, 1, 3, 9, 10, 18 or a property
 * check result; on failure the previous will is kept. */
int will__set(struct corvelane *ctx, const char *topic, int payloadlen, const void *payload, int qos, bool retain,
			  corvelane_property *properties);
int will__clear(struct corvelane *ctx);

/* ---- Socket I/O (net_corv; declared here because packet_corv uses them) ------------------------ */

bool net__is_connected(struct corvelane *ctx);
/* Bytes read/written, 0 at end of stream, or negative with errno set. */
ssize_t net__read(struct corvelane *ctx, void *buf, size_t count);
ssize_t net__write(struct corvelane *ctx, const void *buf, size_t count);
/* Gathered write on a plain (non-TLS) socket, with net__write's conventions. */
ssize_t net__writev(struct corvelane *ctx, const struct iovec *iov, int count);
int net__socket_close(struct corvelane *ctx);

/* @@PROTO-IO@@ send__*, handle__* of the protocol layer and further net__* are declared in their
 * own headers (lib/send_corv.h, lib/read_handle.h, lib/net_corv.h) or below. */

#endif
