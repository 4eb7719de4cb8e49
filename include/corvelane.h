/* Corvelane client API and the common functions shared by the broker, the client library and plugins.
 * Plain C; every function here is exported by libcorvelane, and the common ones also by the broker. */
#ifndef CORVELANE_H
#define CORVELANE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "mqtt_protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

#define libcorv_EXPORT __attribute__((visibility("default")))

#define LIBCORVELANE_VERSION_MAJOR 2
#define LIBCORVELANE_VERSION_MINOR 1
#define LIBCORVELANE_VERSION_REVISION 0
#define LIBCORVELANE_VERSION_NUMBER                                                                          \
	(LIBCORVELANE_VERSION_MAJOR * 1000000 + LIBCORVELANE_VERSION_MINOR * 1000 + LIBCORVELANE_VERSION_REVISION)

/* Log priorities (bit values; several may be combined in a mask). */
#define CORV_LOG_NONE 0
#define CORV_LOG_INFO (1 << 0)
#define CORV_LOG_NOTICE (1 << 1)
#define CORV_LOG_WARNING (1 << 2)
#define CORV_LOG_ERR (1 << 3)
#define CORV_LOG_DEBUG (1 << 4)
#define CORV_LOG_SUBSCRIBE (1 << 5)
#define CORV_LOG_UNSUBSCRIBE (1 << 6)
#define CORV_LOG_WEBSOCKETS (1 << 7)
#define CORV_LOG_INTERNAL 0x80000000U
#define CORV_LOG_ALL 0xFFFFFFFFU

/* Result codes of every fallible operation. 0 is success; values of 128 and above are MQTT v5
 * reason codes passed through unchanged; negative values are statuses that are not failures. */
enum corv_err_t {
	CORV_ERR_QUOTA_EXCEEDED = -6,
	CORV_ERR_AUTH_DELAYED = -5,
	CORV_ERR_AUTH_CONTINUE = -4,
	CORV_ERR_NO_SUBSCRIBERS = -3,
	CORV_ERR_SUB_EXISTS = -2,
	CORV_ERR_CONN_PENDING = -1,
	CORV_ERR_SUCCESS = 0,
	CORV_ERR_NOMEM = 1,
	CORV_ERR_PROTOCOL = 2,
	CORV_ERR_INVAL = 3,
	CORV_ERR_NO_CONN = 4,
	CORV_ERR_CONN_REFUSED = 5,
	CORV_ERR_NOT_FOUND = 6,
	CORV_ERR_CONN_LOST = 7,
	CORV_ERR_TLS = 8,
	CORV_ERR_PAYLOAD_SIZE = 9,
	CORV_ERR_NOT_SUPPORTED = 10,
	CORV_ERR_AUTH = 11,
	CORV_ERR_ACL_DENIED = 12,
	CORV_ERR_UNKNOWN = 13,
	CORV_ERR_ERRNO = 14,
	CORV_ERR_EAI = 15,
	CORV_ERR_PROXY = 16,
	CORV_ERR_PLUGIN_DEFER = 17,
	CORV_ERR_MALFORMED_UTF8 = 18,
	CORV_ERR_KEEPALIVE = 19,
	CORV_ERR_LOOKUP = 20,
	CORV_ERR_MALFORMED_PACKET = 21,
	CORV_ERR_DUPLICATE_PROPERTY = 22,
	CORV_ERR_TLS_HANDSHAKE = 23,
	CORV_ERR_QOS_NOT_SUPPORTED = 24,
	CORV_ERR_OVERSIZE_PACKET = 25,
	CORV_ERR_OCSP = 26,
	CORV_ERR_TIMEOUT = 27,
	CORV_ERR_ALREADY_EXISTS = 31,
	CORV_ERR_PLUGIN_IGNORE = 32,
	CORV_ERR_HTTP_BAD_ORIGIN = 33,
};

/* The connection object: the client handle of the client library (opaque to callers). */
struct corvelane;
typedef struct mqtt5__property corvelane_property;

/* The message handed to message callbacks. */
struct corvelane_message {
	int mid;
	char *topic;
	void *payload;
	int payloadlen;
	int qos;
	bool retain;
};

/* ===================================================================================================
 * Common: allocation. Thin wrappers over the C allocator; memory obtained through them may be
 * freed by any other deliverable (broker, client library, plugins).
 * =================================================================================================== */

/* New block of `size` bytes, or NULL. */
libcorv_EXPORT void *corvelane_malloc(size_t size);
/* Zero-filled block of nmemb*size bytes, or NULL (also when the product overflows). */
libcorv_EXPORT void *corvelane_calloc(size_t nmemb, size_t size);
/* Resized block or NULL, with the C allocator's semantics. */
libcorv_EXPORT void *corvelane_realloc(void *ptr, size_t size);
/* Releases a block; NULL is allowed. */
libcorv_EXPORT void corvelane_free(void *ptr);
/* Copy of a NUL-terminated text, or NULL. */
libcorv_EXPORT char *corvelane_strdup(const char *s);
/* Copy of at most n bytes of s followed by a NUL, or NULL. */
libcorv_EXPORT char *corvelane_strndup(const char *s, size_t n);
/* Memory accounting is not kept: the limit is ignored and the usage queries report 0. */
libcorv_EXPORT void corvelane_memory_set_limit(size_t lim);
libcorv_EXPORT unsigned long corvelane_memory_used(void);
libcorv_EXPORT unsigned long corvelane_max_memory_used(void);

/* ===================================================================================================
 * Common: clocks, random bytes, variable byte integers.
 * =================================================================================================== */

/* Selects the monotonic clock for corvelane_time (the default). */
libcorv_EXPORT void corvelane_time_init(void);
/* Monotonic seconds, or -1 when the clock cannot be read. */
libcorv_EXPORT time_t corvelane_time(void);
/* Wall-clock seconds and nanoseconds. */
libcorv_EXPORT void corvelane_time_ns(time_t *s, long *ns);
/* Sign tells the order: > 0 when (s1, ns1) is later than (s2, ns2). */
libcorv_EXPORT int64_t corvelane_time_cmp(time_t s1, long ns1, time_t s2, long ns2);
/* Fills `count` bytes from the cryptographic generator; 0, or CORV_ERR_UNKNOWN on failure. */
libcorv_EXPORT int corvelane_getrandom(void *bytes, int count);
/* Bytes the MQTT variable byte integer encoding of `value` takes; 5 means it cannot be encoded. */
libcorv_EXPORT unsigned int corvelane_varint_bytes(uint32_t value);

/* ===================================================================================================
 * Common: result, reason and CONNACK texts. None of the returned texts may be freed.
 * =================================================================================================== */

/* Text of a corv_err_t result code (or of an MQTT v5 reason code >= 128). */
libcorv_EXPORT const char *corvelane_strerror(int corv_errno);
/* Text of an MQTT v5 reason code; "Unknown reason" for any other value. */
libcorv_EXPORT const char *corvelane_reason_string(int reason_code);
/* Text of an MQTT 3.1.1 CONNACK return code. */
libcorv_EXPORT const char *corvelane_connack_string(int connack_code);
/* Command value of a packet-type name ("publish", "will", ...; any case); 0 or CORV_ERR_INVAL. */
libcorv_EXPORT int corvelane_string_to_command(const char *str, int *cmd);

/* ===================================================================================================
 * Common: MQTT v5 property lists. A list is the pointer to its first node (NULL when empty); whoever
 * holds the head owns the list and frees it with corvelane_property_free_all.
 * =================================================================================================== */

/* Append one property; 0, CORV_ERR_INVAL (bad head or identifier of another type), CORV_ERR_NOMEM,
 * CORV_ERR_MALFORMED_UTF8 (strings), or CORV_ERR_INVAL for a string longer than 65,535 bytes. */
libcorv_EXPORT int corvelane_property_add_byte(corvelane_property **proplist, int identifier, uint8_t value);
libcorv_EXPORT int corvelane_property_add_int16(corvelane_property **proplist, int identifier, uint16_t value);
libcorv_EXPORT int corvelane_property_add_int32(corvelane_property **proplist, int identifier, uint32_t value);
libcorv_EXPORT int corvelane_property_add_varint(corvelane_property **proplist, int identifier, uint32_t value);
libcorv_EXPORT int corvelane_property_add_binary(corvelane_property **proplist, int identifier,
												 const void *value, uint16_t len);
libcorv_EXPORT int corvelane_property_add_string(corvelane_property **proplist, int identifier,
												 const char *value);
libcorv_EXPORT int corvelane_property_add_string_pair(corvelane_property **proplist, int identifier,
													  const char *name, const char *value);

/* Find the first node with `identifier` (the second, with skip_first, to enumerate repeats by
 * restarting from the node last returned). Returns the node or NULL; copies belong to the caller. */
libcorv_EXPORT const corvelane_property *corvelane_property_read_byte(const corvelane_property *proplist,
																	  int identifier, uint8_t *value,
																	  bool skip_first);
libcorv_EXPORT const corvelane_property *corvelane_property_read_int16(const corvelane_property *proplist,
																	   int identifier, uint16_t *value,
																	   bool skip_first);
libcorv_EXPORT const corvelane_property *corvelane_property_read_int32(const corvelane_property *proplist,
																	   int identifier, uint32_t *value,
																	   bool skip_first);
libcorv_EXPORT const corvelane_property *corvelane_property_read_varint(const corvelane_property *proplist,
																		int identifier, uint32_t *value,
																		bool skip_first);
libcorv_EXPORT const corvelane_property *corvelane_property_read_binary(const corvelane_property *proplist,
																		int identifier, void **value,
																		uint16_t *len, bool skip_first);
libcorv_EXPORT const corvelane_property *corvelane_property_read_string(const corvelane_property *proplist,
																		int identifier, char **value,
																		bool skip_first);
libcorv_EXPORT const corvelane_property *
corvelane_property_read_string_pair(const corvelane_property *proplist, int identifier, char **name,
									char **value, bool skip_first);

/* Free one node (and set the pointer to NULL) / the whole list (and set the head to NULL). */
libcorv_EXPORT void corvelane_property_free(corvelane_property **property);
libcorv_EXPORT void corvelane_property_free_all(corvelane_property **property);
/* Unlink `property` from the list without freeing it; CORV_ERR_INVAL or CORV_ERR_NOT_FOUND. */
libcorv_EXPORT int corvelane_property_remove(corvelane_property **proplist, corvelane_property *property);
/* Deep copy in order; a NULL source leaves *dest untouched. */
libcorv_EXPORT int corvelane_property_copy_all(corvelane_property **dest, const corvelane_property *src);

/* Node accessors: 0 or NULL for a NULL node or a node of another type. */
libcorv_EXPORT int corvelane_property_identifier(const corvelane_property *property);
libcorv_EXPORT int corvelane_property_type(const corvelane_property *property);
libcorv_EXPORT corvelane_property *corvelane_property_next(const corvelane_property *proplist);
libcorv_EXPORT uint8_t corvelane_property_byte_value(const corvelane_property *property);
libcorv_EXPORT uint16_t corvelane_property_int16_value(const corvelane_property *property);
libcorv_EXPORT uint32_t corvelane_property_int32_value(const corvelane_property *property);
libcorv_EXPORT uint32_t corvelane_property_varint_value(const corvelane_property *property);
libcorv_EXPORT const void *corvelane_property_binary_value(const corvelane_property *property);
libcorv_EXPORT uint16_t corvelane_property_binary_value_length(const corvelane_property *property);
libcorv_EXPORT const char *corvelane_property_string_value(const corvelane_property *property);
libcorv_EXPORT uint16_t corvelane_property_string_value_length(const corvelane_property *property);
libcorv_EXPORT const char *corvelane_property_string_name(const corvelane_property *property);
libcorv_EXPORT uint16_t corvelane_property_string_name_length(const corvelane_property *property);

/* Property names ("topic-alias", ...; any case) and identifiers. */
libcorv_EXPORT const char *corvelane_property_identifier_to_string(int identifier);
libcorv_EXPORT int corvelane_string_to_property_info(const char *propname, int *identifier, int *type);

/* Wire size of one node / a list / the whole block with its length prefix. */
libcorv_EXPORT unsigned int corvelane_property_get_length(const corvelane_property *property);
libcorv_EXPORT unsigned int corvelane_property_get_length_all(const corvelane_property *property);
libcorv_EXPORT unsigned int corvelane_property_get_remaining_length(const corvelane_property *props);

/* 0 when `identifier` is allowed in packet type `command`, else CORV_ERR_PROTOCOL. */
libcorv_EXPORT int corvelane_property_check_command(int command, int identifier);
/* Validates a whole list for one packet type: values, placement and duplicates. */
libcorv_EXPORT int corvelane_property_check_all(int command, const corvelane_property *properties);

/* ===================================================================================================
 * Common: topics, UTF-8, password hashing, files, Base64 and JSON helpers are declared below by
 * their modules.
 * =================================================================================================== */

/* ---------------------------------------------------------------------------------------------------
 * Topics. A topic name (for publishing) has no wildcards; a filter (for subscribing) may hold "+" as
 * a whole level and "#" as the whole last level. Both are at most 65,535 bytes and 200 "/".
 * Matchers set *result to false first and to true on a match; they return 0 (answer in *result) or
 * CORV_ERR_INVAL for a NULL/empty argument or a misplaced wildcard met while matching. A filter
 * beginning with "$" only matches a topic beginning with "$", and the other way round.
 * --------------------------------------------------------------------------------------------------- */

/* 0 for a valid topic name, else CORV_ERR_INVAL. The "2" forms look at exactly `len` bytes. */
libcorv_EXPORT int corvelane_pub_topic_check(const char *topic);
libcorv_EXPORT int corvelane_pub_topic_check2(const char *topic, size_t len);
/* 0 for a valid subscription filter, else CORV_ERR_INVAL. */
libcorv_EXPORT int corvelane_sub_topic_check(const char *sub);
libcorv_EXPORT int corvelane_sub_topic_check2(const char *sub, size_t len);
/* Does `topic` match filter `sub`? */
libcorv_EXPORT int corvelane_topic_matches_sub(const char *sub, const char *topic, bool *result);
/* As above; a filter level that is exactly "%c" or "%u" must equal the client id / username (a NULL
 * or empty value never matches). For ACL patterns. */
libcorv_EXPORT int corvelane_topic_matches_sub_with_pattern(const char *sub, const char *topic,
															const char *clientid, const char *username,
															bool *result);
/* As corvelane_topic_matches_sub over length-counted strings (no NUL needed, nothing beyond read). */
libcorv_EXPORT int corvelane_topic_matches_sub2(const char *sub, size_t sublen, const char *topic,
												size_t topiclen, bool *result);
/* Does ACL filter `acl` grant every topic that subscription filter `sub` can match? */
libcorv_EXPORT int corvelane_sub_matches_acl(const char *acl, const char *sub, bool *result);
/* As above with "%c"/"%u" ACL levels; an id or username of "#", "+" or "/" never matches. */
libcorv_EXPORT int corvelane_sub_matches_acl_with_pattern(const char *acl, const char *sub, const char *clientid,
														  const char *username, bool *result);
/* Splits a topic at "/" into a new array of *count level copies (an empty level is a NULL slot).
 * 0, CORV_ERR_NOMEM or CORV_ERR_INVAL. Free with corvelane_sub_topic_tokens_free. */
libcorv_EXPORT int corvelane_sub_topic_tokenise(const char *subtopic, char ***topics, int *count);
/* Frees the array and its levels and sets *topics to NULL; 0 or CORV_ERR_INVAL. */
libcorv_EXPORT int corvelane_sub_topic_tokens_free(char ***topics, int count);

/* ---------------------------------------------------------------------------------------------------
 * Password hashes, one object per stored password. Encoded forms: "$6$<salt>$<hash>" (salted
 * SHA-512) and "$7$<iterations>$<salt>$<hash>" (PBKDF2-HMAC-SHA512), Base64 fields.
 * --------------------------------------------------------------------------------------------------- */

enum corvelane_pwhash_type {
	CORV_PW_DEFAULT = 0,       /* becomes CORV_PW_SHA512_PBKDF2 when hashed */
	CORV_PW_SHA512 = 6,        /* "sha512" */
	CORV_PW_SHA512_PBKDF2 = 7, /* "sha512-pbkdf2" */
	CORV_PW_ARGON2ID = 8,      /* recognised only: every operation answers CORV_ERR_NOT_SUPPORTED */
};
/* corvelane_pw_set_param: the PBKDF2 iteration count (type 7 objects only). */
#define CORV_PW_PARAM_ITERATIONS 1

struct corvelane_pw;

/* New empty (not valid) object of the given type; 0 or CORV_ERR_NOMEM (*pw NULL then). */
libcorv_EXPORT int corvelane_pw_new(struct corvelane_pw **pw, enum corvelane_pwhash_type hashtype);
/* New salt, hash and encoded form for `password`; 0, CORV_ERR_NOMEM, CORV_ERR_NOT_SUPPORTED or
 * CORV_ERR_UNKNOWN (random source or digest failure). */
libcorv_EXPORT int corvelane_pw_hash_encoded(struct corvelane_pw *pw, const char *password);
/* 0 when `password` matches; CORV_ERR_AUTH otherwise (also for an object never hashed or decoded);
 * CORV_ERR_NOT_SUPPORTED for an argon2id hash. */
libcorv_EXPORT int corvelane_pw_verify(struct corvelane_pw *pw, const char *password);
/* Parses an encoded form; 0 (valid object), CORV_ERR_NOMEM, CORV_ERR_INVAL or CORV_ERR_NOT_SUPPORTED
 * (argon2id). */
libcorv_EXPORT int corvelane_pw_decode(struct corvelane_pw *pw, const char *encoded);
/* The encoded form (owned by the object), or NULL. */
libcorv_EXPORT const char *corvelane_pw_get_encoded(struct corvelane_pw *pw);
/* CORV_PW_PARAM_ITERATIONS on a type-7 object: 0; on another type: CORV_ERR_INVAL; other ids are
 * ignored (0). */
libcorv_EXPORT int corvelane_pw_set_param(struct corvelane_pw *pw, int param, int value);
libcorv_EXPORT void corvelane_pw_set_valid(struct corvelane_pw *pw, bool valid);
libcorv_EXPORT bool corvelane_pw_is_valid(struct corvelane_pw *pw);
/* Frees the object (NULL allowed). */
libcorv_EXPORT void corvelane_pw_cleanup(struct corvelane_pw *pw);

/* ---------------------------------------------------------------------------------------------------
 * Files. A restricted open (for files that may hold secrets) runs under umask 077, creates with mode
 * 0600 and exclusively ("w" modes: the file must not exist), refuses symbolic links unless the
 * environment variable CORVELANE_UNSAFE_ALLOW_SYMLINKS is set, and warns about world permissions
 * and foreign owner or group. Every open refuses anything but a regular file.
 * --------------------------------------------------------------------------------------------------- */

/* A stream or NULL. */
libcorv_EXPORT FILE *corvelane_fopen(const char *path, const char *mode, bool restrict_read);
/* Replaces `target_path` atomically: writes "<target>.new" through write_fn, flushes, syncs and
 * renames it over the target. A failing write_fn (non-zero), flush or sync removes the temporary
 * file. Failures are described to log_fn when given. 0, CORV_ERR_INVAL or CORV_ERR_ERRNO. */
libcorv_EXPORT int corvelane_write_file(const char *target_path, bool restrict_read,
										int (*write_fn)(FILE *fptr, void *user_data), void *user_data,
										void (*log_fn)(const char *msg));
/* Whole file into a new NUL-terminated buffer (free with corvelane_free); an empty file gives 0 with
 * a NULL buffer. 0, CORV_ERR_NOMEM, CORV_ERR_INVAL (short read) or CORV_ERR_ERRNO. */
libcorv_EXPORT int corvelane_read_file(const char *file, bool restrict_read, char **buf, uint64_t *buflen);
/* Reads one whole line, growing *buf (from corvelane_malloc) by 1000 bytes at a time and updating
 * *buflen. Non-NULL when a line was read. */
libcorv_EXPORT char *corvelane_fgets(char **buf, int *buflen, FILE *stream);
/* Strips leading and trailing white space in place; the first non-blank character, or NULL. */
libcorv_EXPORT char *corvelane_trimblanks(char *str);

/* ---------------------------------------------------------------------------------------------------
 * Base64 (standard alphabet, "=" padding, one line) and property lists as JSON.
 * --------------------------------------------------------------------------------------------------- */

/* New NUL-terminated text (free with corvelane_free); 0, or 1 on any failure. */
libcorv_EXPORT int corvelane_base64_encode(const unsigned char *in, uint32_t in_len, char **encoded);
/* New block and its length (free with corvelane_free); 1 on any failure, invalid or empty text
 * included (then *decoded is NULL and *decoded_len 0). */
libcorv_EXPORT int corvelane_base64_decode(const char *in, unsigned char **decoded, uint32_t *decoded_len);

struct cJSON;
/* New JSON array of {"identifier", ...} objects (free with cJSON_Delete), or NULL. */
libcorv_EXPORT struct cJSON *corvelane_properties_to_json(const corvelane_property *properties);

/* ---------------------------------------------------------------------------------------------------
 * UTF-8.
 * --------------------------------------------------------------------------------------------------- */

/* Is `str` (exactly `len` bytes, no NUL needed) an acceptable MQTT UTF-8 string? Well-formed UTF-8
 * without NUL, overlong forms, surrogates, code points above U+10FFFF, non-characters (U+FDD0-U+FDEF,
 * U+xFFFE, U+xFFFF) or control characters (U+0001-U+001F, U+007F-U+009F).
 * 0 (also for len 0), CORV_ERR_MALFORMED_UTF8, or CORV_ERR_INVAL for a NULL str or a len outside
 * 0..65,536. Note 65,536 bytes pass here but do not fit an MQTT string: writers check the 16-bit
 * limit themselves. */
libcorv_EXPORT int corvelane_validate_utf8(const char *str, int len);


/* ===================================================================================================
 * Client library API.
 * =================================================================================================== */

/* Numbered client options (corvelane_int_option, corvelane_string_option, corvelane_void_option). */
enum corv_opt_t {
	CORV_OPT_PROTOCOL_VERSION = 1,		/* int: 3 (MQTT 3.1), 4 (3.1.1, the default) or 5 */
	CORV_OPT_SSL_CTX = 2,				/* void: an SSL_CTX made by the caller (the client keeps a reference) */
	CORV_OPT_SSL_CTX_WITH_DEFAULTS = 3, /* int: apply the library's TLS settings to that context too (default 1) */
	CORV_OPT_RECEIVE_MAXIMUM = 4,		/* int 1..65535: incoming QoS 1/2 messages in flight (default 20) */
	CORV_OPT_SEND_MAXIMUM = 5,			/* int 1..65535: outgoing QoS 1/2 messages in flight (default 20) */
	CORV_OPT_TLS_KEYFORM = 6,			/* string: "pem" (default) or "engine" */
	CORV_OPT_TLS_ENGINE = 7,			/* string: OpenSSL engine id (must exist) */
	CORV_OPT_TLS_ENGINE_KPASS_SHA1 = 8, /* string: 40 hex digits, SHA-1 of the engine key password */
	CORV_OPT_TLS_OCSP_REQUIRED = 9,		/* int: require a good stapled OCSP response */
	CORV_OPT_TLS_ALPN = 10,				/* string: ALPN protocol name */
	CORV_OPT_TCP_NODELAY = 11,			/* int: disable Nagle's algorithm */
	CORV_OPT_TLS_USE_OS_CERTS = 13,		/* int: also trust the system's CA certificates */
	CORV_OPT_TRANSPORT = 15,			/* int: CORV_T_TCP or CORV_T_WEBSOCKETS (MQTT over WebSockets, path "/mqtt"); set before connecting */
};

/* Transports (CORV_OPT_TRANSPORT). */
enum corv_transport_t {
	CORV_T_TCP = 1,
	CORV_T_WEBSOCKETS = 2,
};

/* Will of corvelane_subscribe_simple / corvelane_subscribe_callback. */
struct libcorvelane_will {
	char *topic;
	void *payload;
	int payloadlen;
	int qos;
	bool retain;
};

/* TLS settings of corvelane_subscribe_simple / corvelane_subscribe_callback (as corvelane_tls_set and
 * corvelane_tls_opts_set take them). The server's certificate is always verified: `cert_reqs` 0 (what
 * a zeroed struct holds) and 1 both mean verify; any other value is refused with CORV_ERR_INVAL. */
struct libcorvelane_tls {
	char *cafile;
	char *capath;
	char *certfile;
	char *keyfile;
	char *ciphers;
	char *tls_version;
	int (*pw_callback)(char *buf, int size, int rwflag, void *userdata);
	int cert_reqs;
};

/* ---------------------------------------------------------------------------------------------------
 * Library and client object. Results are corv_err_t codes unless stated.
 * --------------------------------------------------------------------------------------------------- */

/* Stores 2, 1, 0 through the pointers that are not NULL; returns 2001000. */
libcorv_EXPORT int corvelane_lib_version(int *major, int *minor, int *revision);
/* Library-wide start (clock, networking, TLS); reference-counted. Call before the first connect. */
libcorv_EXPORT int corvelane_lib_init(void);
/* Library-wide end; reference-counted (the last call releases networking and TLS). Always 0. */
libcorv_EXPORT int corvelane_lib_cleanup(void);

/* New client. `id` NULL lets the server choose one (needs clean_start). `user_data` is passed to
 * every callback; NULL means the client object itself. NULL with errno EINVAL (no id without clean
 * start, empty id) or ENOMEM; an id that is not valid UTF-8 gives NULL with errno unchanged. */
libcorv_EXPORT struct corvelane *corvelane_new(const char *id, bool clean_start, void *user_data);
/* Returns the client to the state of a new one (closes the socket, drops every message, clears
 * callbacks and settings). 0, 3 (no client; no id without clean start; empty id), 18 or 1. */
libcorv_EXPORT int corvelane_reinitialise(struct corvelane *corv, const char *id, bool clean_start, void *user_data);
/* Releases everything (stops the library's network thread first) and frees the client; NULL is
 * ignored. Must not run while another application thread still uses the client. Called from a
 * callback on the library's network thread, it returns at once: no further callback runs and the
 * thread frees the client when its loop has returned. */
libcorv_EXPORT void corvelane_destroy(struct corvelane *corv);
/* The network socket, -1 when none (or for NULL). */
libcorv_EXPORT int corvelane_socket(struct corvelane *corv);
/* True when output is waiting for the socket to become writable (for applications that run their
 * own select loop). False while a TLS handshake waits for the server: wait for readability and call
 * corvelane_loop_read then. */
libcorv_EXPORT bool corvelane_want_write(struct corvelane *corv);

/* ---------------------------------------------------------------------------------------------------
 * Connecting. A connect call stores host, port, keepalive (0, or 5..65535 seconds) and bind address,
 * opens the connection (through the SOCKS5 proxy when one is set) and queues CONNECT; the answer
 * arrives through the network loop and the connect callbacks. 14 means errno holds the cause,
 * 15 a resolver failure. Properties (MQTT 5 only, else 10) are copied.
 * --------------------------------------------------------------------------------------------------- */

libcorv_EXPORT int corvelane_connect(struct corvelane *corv, const char *host, int port, int keepalive);
libcorv_EXPORT int corvelane_connect_bind(struct corvelane *corv, const char *host, int port, int keepalive,
										  const char *bind_address);
libcorv_EXPORT int corvelane_connect_bind_v5(struct corvelane *corv, const char *host, int port, int keepalive,
											 const char *bind_address, const corvelane_property *properties);
/* As above, without waiting for the TCP connection to be established. */
libcorv_EXPORT int corvelane_connect_async(struct corvelane *corv, const char *host, int port, int keepalive);
libcorv_EXPORT int corvelane_connect_bind_async(struct corvelane *corv, const char *host, int port, int keepalive,
												const char *bind_address);
/* Connects again with the stored settings (3 when never connected). */
libcorv_EXPORT int corvelane_reconnect(struct corvelane *corv);
libcorv_EXPORT int corvelane_reconnect_async(struct corvelane *corv);
/* Sends DISCONNECT (MQTT 5: with reason code and properties); the loop then closes the socket, runs
 * the disconnect callbacks with 0, and corvelane_loop_forever returns. 4 when not connected. */
libcorv_EXPORT int corvelane_disconnect(struct corvelane *corv);
libcorv_EXPORT int corvelane_disconnect_v5(struct corvelane *corv, int reason_code,
										   const corvelane_property *properties);

/* ---------------------------------------------------------------------------------------------------
 * Network loop. Callers stop on a non-zero result.
 * --------------------------------------------------------------------------------------------------- */

/* One pass: waits up to `timeout` ms (negative: 1000) for the socket or a wake-up, reads, writes and
 * checks the keepalive. max_packets must be at least 1. 4 when not connected; on a lost connection
 * the disconnect callbacks run and the cause is returned. */
libcorv_EXPORT int corvelane_loop(struct corvelane *corv, int timeout, int max_packets);
/* Runs passes until a requested disconnect completes (0), loop_stop clears the loop, or an error
 * that reconnecting cannot mend; a lost connection is re-established after the reconnect delay. */
libcorv_EXPORT int corvelane_loop_forever(struct corvelane *corv, int timeout, int max_packets);
/* The parts of a pass, for applications that wait on corvelane_socket themselves. */
libcorv_EXPORT int corvelane_loop_read(struct corvelane *corv, int max_packets);
libcorv_EXPORT int corvelane_loop_write(struct corvelane *corv, int max_packets);
libcorv_EXPORT int corvelane_loop_misc(struct corvelane *corv);
/* Starts the library's network thread running loop_forever. It may be called before or after the
 * first connect call: the thread waits until a connect or reconnect call of the application has
 * returned, and a connection that call opened is the one it serves (it never opens a second one;
 * it reconnects only a connection that was lost, or one that the call failed to open). 3 when a
 * thread runs or threaded_set declared the caller's own; 14 when it cannot be created. */
libcorv_EXPORT int corvelane_loop_start(struct corvelane *corv);
/* Stops the network thread: the loop ends and the thread is joined (force: cancelled first). The
 * thread is cancelled only where it waits for network traffic or sleeps before reconnecting: a
 * callback that is running, or a reconnection attempt under way, finishes first, and nothing a
 * callback was handed is lost. Disconnect first for a clean end. 3 when the library runs no thread. The thread stays joinable
 * after its loop ended by itself (after a disconnect), so call this once then too. From a callback
 * on that thread it only ends the loop (the thread is joined by a later call or by destroy). */
libcorv_EXPORT int corvelane_loop_stop(struct corvelane *corv, bool force);
/* Declares that the caller runs the loop in a thread of its own (true) or not (false). */
libcorv_EXPORT int corvelane_threaded_set(struct corvelane *corv, bool threaded);

/* ---------------------------------------------------------------------------------------------------
 * Publishing and subscribing. `mid`, when not NULL, receives the packet identifier. Topic, payload
 * and properties stay the caller's (copied where kept).
 * --------------------------------------------------------------------------------------------------- */

/* QoS 0 goes out at once; while not connected it is refused with 4 (CORV_ERR_NO_CONN) and not kept.
 *
 * QoS 1 and 2 are stored and sent once the session is up (after CONNACK) as the in-flight window
 * allows, also across reconnections. A call made while disconnected, or before the CONNACK arrived,
 * returns 0 (success): the message is kept and sent once after the (re)connection, so do not
 * publish it again. A non-zero result always means that nothing was kept.
 *
 * Retain: the flag is applied when the packet is sent, not when the call is made. It is dropped
 * then if the server's last CONNACK said it takes no retained messages (MQTT 5 Retain Available 0);
 * before that CONNACK, and always before MQTT 5, retained messages count as accepted. A retained
 * publish made before CONNACK therefore keeps its flag.
 *
 * 3 (bad QoS, topic with wildcards, no topic), 9 (payload above 268435455 bytes), 10 (properties
 * before MQTT 5), 18, 24 (QoS above the server's maximum), 25 (above the server's maximum packet
 * size). MQTT 5: an empty topic is allowed with a Topic Alias property. */
libcorv_EXPORT int corvelane_publish(struct corvelane *corv, int *mid, const char *topic, int payloadlen,
									 const void *payload, int qos, bool retain);
libcorv_EXPORT int corvelane_publish_v5(struct corvelane *corv, int *mid, const char *topic, int payloadlen,
										const void *payload, int qos, bool retain,
										const corvelane_property *properties);
/* Subscribes to filters with QoS and (MQTT 5) options (0x04 no local, 0x08 retain as published,
 * 0x10/0x20 retain handling). Needs a connection (4). 3 for bad arguments or filters, 18, 10, 25. */
libcorv_EXPORT int corvelane_subscribe(struct corvelane *corv, int *mid, const char *sub, int qos);
libcorv_EXPORT int corvelane_subscribe_v5(struct corvelane *corv, int *mid, const char *sub, int qos, int options,
										  const corvelane_property *properties);
libcorv_EXPORT int corvelane_subscribe_multiple(struct corvelane *corv, int *mid, int sub_count, char *const *const sub,
												int qos, int options, const corvelane_property *properties);
/* Unsubscribes; as subscribe without QoS and options. */
libcorv_EXPORT int corvelane_unsubscribe(struct corvelane *corv, int *mid, const char *sub);
libcorv_EXPORT int corvelane_unsubscribe_v5(struct corvelane *corv, int *mid, const char *sub,
											const corvelane_property *properties);
libcorv_EXPORT int corvelane_unsubscribe_multiple(struct corvelane *corv, int *mid, int sub_count,
												  char *const *const sub, const corvelane_property *properties);

/* Copies a message (topic and payload duplicated; the payload copy is NUL-terminated). 3 or 1. */
libcorv_EXPORT int corvelane_message_copy(struct corvelane_message *dst, const struct corvelane_message *src);
/* Frees topic, payload and the record (NULL ignored); the caller's pointer is left as it is. */
libcorv_EXPORT void corvelane_message_free(struct corvelane_message **message);
/* Frees and clears topic and payload, keeping the record. */
libcorv_EXPORT void corvelane_message_free_contents(struct corvelane_message *message);
/* Kept for compatibility; does nothing (messages are resent on reconnection). */
libcorv_EXPORT void corvelane_message_retry_set(struct corvelane *corv, unsigned int message_retry);
/* Outgoing in-flight window; the same as CORV_OPT_SEND_MAXIMUM. */
libcorv_EXPORT int corvelane_max_inflight_messages_set(struct corvelane *corv, unsigned int max_inflight_messages);

/* ---------------------------------------------------------------------------------------------------
 * Settings (take effect on the next connect).
 * --------------------------------------------------------------------------------------------------- */

/* Numbered options (enum corv_opt_t); 3 for an unknown option or a bad value. */
libcorv_EXPORT int corvelane_int_option(struct corvelane *corv, int option, int value);
libcorv_EXPORT int corvelane_string_option(struct corvelane *corv, int option, const char *value);
libcorv_EXPORT int corvelane_void_option(struct corvelane *corv, int option, void *value);
/* Older form: CORV_OPT_SSL_CTX takes the context, the integer options an int pointer. */
libcorv_EXPORT int corvelane_opts_set(struct corvelane *corv, int option, void *value);
/* Credentials for CONNECT (copied; NULL clears). Before MQTT 5 a password needs a user name (3). */
libcorv_EXPORT int corvelane_username_pw_set(struct corvelane *corv, const char *username, const char *password);
/* Will message sent by the server when the connection ends without DISCONNECT. On success the
 * property list belongs to the library. 3, 9 (payload above 65535 bytes), 10, 18 or a property check
 * result. */
libcorv_EXPORT int corvelane_will_set(struct corvelane *corv, const char *topic, int payloadlen, const void *payload,
									  int qos, bool retain);
libcorv_EXPORT int corvelane_will_set_v5(struct corvelane *corv, const char *topic, int payloadlen,
										 const void *payload, int qos, bool retain, corvelane_property *properties);
libcorv_EXPORT int corvelane_will_clear(struct corvelane *corv);
/* TLS with a CA file and/or CA directory, optionally a client certificate and key (both or
 * neither), and a key-password callback. 3 for a missing file or bad combination. */
libcorv_EXPORT int corvelane_tls_set(struct corvelane *corv, const char *cafile, const char *capath,
									 const char *certfile, const char *keyfile,
									 int (*pw_callback)(char *buf, int size, int rwflag, void *userdata));
/* cert_reqs 1 verifies the server certificate (default), 0 does not; tls_version "tlsv1.2" or
 * "tlsv1.3"; ciphers an OpenSSL cipher list. */
libcorv_EXPORT int corvelane_tls_opts_set(struct corvelane *corv, int cert_reqs, const char *tls_version,
										  const char *ciphers);
/* true: do not check the server's host name against its certificate (testing only). */
libcorv_EXPORT int corvelane_tls_insecure_set(struct corvelane *corv, bool value);
/* TLS-PSK: key in hexadecimal (an even number of digits, at most 1024: 512 bytes), identity,
 * optional cipher list. CORV_ERR_INVAL for any other key. */
libcorv_EXPORT int corvelane_tls_psk_set(struct corvelane *corv, const char *psk, const char *identity,
										 const char *ciphers);
/* Delay between reconnection attempts of loop_forever: `reconnect_delay` seconds, growing
 * (linearly, or doubling with exponential backoff) up to `reconnect_delay_max`. */
libcorv_EXPORT int corvelane_reconnect_delay_set(struct corvelane *corv, unsigned int reconnect_delay,
												 unsigned int reconnect_delay_max, bool reconnect_exponential_backoff);
/* SOCKS5 proxy (host up to 256 characters, port 1..65535, optional user name and password below
 * 256 characters each). */
libcorv_EXPORT int corvelane_socks5_set(struct corvelane *corv, const char *host, int port, const char *username,
										const char *password);
/* Replaces the pointer passed to callbacks / returns it. */
libcorv_EXPORT void corvelane_user_data_set(struct corvelane *corv, void *user_data);
libcorv_EXPORT void *corvelane_userdata(struct corvelane *corv);
/* MQTT 5 extended authentication: answers the server's AUTH challenge with an AUTH packet
 * (reason 0x18) carrying the method and, when auth_data_len > 0, the data. 2 before MQTT 5 or
 * without a method. */
libcorv_EXPORT int corvelane_ext_auth_continue(struct corvelane *corv, const char *auth_method, uint16_t auth_data_len,
											   const void *auth_data, const corvelane_property *properties);

/* ---------------------------------------------------------------------------------------------------
 * Callbacks. Each gets the client and its user data first. They run on the thread that drives the
 * loop, with no library lock held, so they may call the library. Every variant set for an event is
 * called. Messages and properties are valid during the call only.
 * --------------------------------------------------------------------------------------------------- */

/* Before each connection attempt. */
libcorv_EXPORT void corvelane_pre_connect_callback_set(struct corvelane *corv, void (*on_pre_connect)(struct corvelane *, void *));
/* CONNACK: rc 0 accepted, else the CONNACK code (MQTT 3) or reason code (MQTT 5); flags bit 0 is
 * session present. */
libcorv_EXPORT void corvelane_connect_callback_set(struct corvelane *corv, void (*on_connect)(struct corvelane *, void *, int rc));
libcorv_EXPORT void corvelane_connect_with_flags_callback_set(struct corvelane *corv,
															  void (*on_connect)(struct corvelane *, void *, int rc, int flags));
libcorv_EXPORT void corvelane_connect_v5_callback_set(struct corvelane *corv,
													  void (*on_connect)(struct corvelane *, void *, int rc, int flags,
																		 const corvelane_property *props));
/* The connection ended: rc 0 after a requested disconnect, else the cause (MQTT 5: the reason code
 * of a server DISCONNECT). */
libcorv_EXPORT void corvelane_disconnect_callback_set(struct corvelane *corv, void (*on_disconnect)(struct corvelane *, void *, int rc));
libcorv_EXPORT void corvelane_disconnect_v5_callback_set(struct corvelane *corv,
														 void (*on_disconnect)(struct corvelane *, void *, int rc,
																			   const corvelane_property *props));
/* A QoS 1/2 publish completed (PUBACK, PUBCOMP, or a refusing PUBREC). QoS 0 messages give none. */
libcorv_EXPORT void corvelane_publish_callback_set(struct corvelane *corv, void (*on_publish)(struct corvelane *, void *, int mid));
libcorv_EXPORT void corvelane_publish_v5_callback_set(struct corvelane *corv,
													  void (*on_publish)(struct corvelane *, void *, int mid, int reason_code,
																		 const corvelane_property *props));
/* A message arrived (QoS 2: when released by PUBREL). */
libcorv_EXPORT void corvelane_message_callback_set(struct corvelane *corv,
												   void (*on_message)(struct corvelane *, void *, const struct corvelane_message *));
libcorv_EXPORT void corvelane_message_v5_callback_set(struct corvelane *corv,
													  void (*on_message)(struct corvelane *, void *, const struct corvelane_message *,
																		 const corvelane_property *props));
/* SUBACK with the granted QoS (or reason codes) per filter. */
libcorv_EXPORT void corvelane_subscribe_callback_set(struct corvelane *corv,
													 void (*on_subscribe)(struct corvelane *, void *, int mid, int qos_count,
																		  const int *granted_qos));
libcorv_EXPORT void corvelane_subscribe_v5_callback_set(struct corvelane *corv,
														void (*on_subscribe)(struct corvelane *, void *, int mid, int qos_count,
																			 const int *granted_qos, const corvelane_property *props));
/* UNSUBACK; the "2" form also gets the MQTT 5 reason codes. */
libcorv_EXPORT void corvelane_unsubscribe_callback_set(struct corvelane *corv, void (*on_unsubscribe)(struct corvelane *, void *, int mid));
libcorv_EXPORT void corvelane_unsubscribe_v5_callback_set(struct corvelane *corv,
														  void (*on_unsubscribe)(struct corvelane *, void *, int mid,
																				 const corvelane_property *props));
libcorv_EXPORT void corvelane_unsubscribe2_v5_callback_set(struct corvelane *corv,
														   void (*on_unsubscribe)(struct corvelane *, void *, int mid,
																				  int reason_code_count, const int *reason_codes,
																				  const corvelane_property *props));
/* MQTT 5 AUTH challenge (reason 0x18): answer with corvelane_ext_auth_continue and return 0, or
 * return non-zero to end the connection. Without this callback a challenge ends it with 11. */
libcorv_EXPORT void corvelane_ext_auth_callback_set(struct corvelane *corv,
													int (*on_ext_auth)(struct corvelane *, void *, const char *auth_method,
																	   uint16_t auth_data_len, const void *auth_data,
																	   const corvelane_property *props));
/* Library log lines (level: CORV_LOG_* bit). */
libcorv_EXPORT void corvelane_log_callback_set(struct corvelane *corv,
											   void (*on_log)(struct corvelane *, void *, int level, const char *str));

/* ---------------------------------------------------------------------------------------------------
 * One-call helpers: connect, subscribe to one topic and receive, then disconnect.
 * --------------------------------------------------------------------------------------------------- */

/* Receives `msg_count` messages (retained ones only when want_retained) into a new array of copies
 * in *messages (free each with corvelane_message_free_contents, then the array with corvelane_free). */
libcorv_EXPORT int corvelane_subscribe_simple(struct corvelane_message **messages, int msg_count, bool want_retained,
											  const char *topic, int qos, const char *host, int port,
											  const char *client_id, int keepalive, bool clean_session,
											  const char *username, const char *password,
											  const struct libcorvelane_will *will, const struct libcorvelane_tls *tls);
/* Calls `callback` for each message until it returns non-zero. */
libcorv_EXPORT int corvelane_subscribe_callback(int (*callback)(struct corvelane *, void *, const struct corvelane_message *),
												void *userdata, const char *topic, int qos, const char *host, int port,
												const char *client_id, int keepalive, bool clean_session,
												const char *username, const char *password,
												const struct libcorvelane_will *will, const struct libcorvelane_tls *tls);

#ifdef __cplusplus
}
#endif

#endif
