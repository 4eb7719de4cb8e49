// The broker's packet reader and dispatcher on arbitrary bytes from one client connection.
//
// The broker is started once (configuration, keepalive ring, database, security, multiplexer) with
// one plain MQTT listener. Each input then becomes one connection over a socket pair: the harness
// plays the client on the far end, writes the bytes, lets packet__read/handle__packet consume them
// and drains whatever the broker answers. Every connection record, offline session, subscription
// and stored message is freed after each input, so inputs do not influence each other and leaks
// show up per input.
//
// Input layout: one selector byte, then the client's bytes.
//   bits 0-1: 0 = a valid MQTT 3.1.1 CONNECT is sent first, 1 = MQTT 5.0, 2 = MQTT 3.1 ("MQIsdp"),
//             3 = nothing is prepended (the input starts with its own CONNECT, if any)
//   bit 2: persistent session (clean start off; v5 with a session expiry interval)
//   bit 3: the CONNECT carries a will (v5: with a will delay)
//   bit 4: the CONNECT carries a username and password
//   bit 5: v5 CONNECT properties (receive maximum 2, topic alias maximum 5, maximum packet size,
//          request problem information off)
//   bit 6: take-over: once the bytes are consumed and while the first connection is still open, a
//          second connection sends the same CONNECT (the broker hands the session over to it;
//          in mode 3 the first line of defence is the input's own CONNECT, so it is resent too)
//   bit 7: deliver the bytes in small chunks, reading after each, instead of all at once
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "broker_internal.h"
#include "corvelane_broker.h"
#include "corvelane_plugin.h"
#include "keepalive.h"
#include "plugin_host.h"

// The broker's global state lives in main.cpp, which is not part of corvelane_core.
__attribute__((weak)) struct broker_state db;

namespace {

struct broker_config g_config;
struct listener *g_listener;
// An in-process stand-in for a plugin, so that extended authentication and refused access are
// reachable: auth method "FUZZ" (auth data starting 'c' asks for another round, 'x' refuses, anything
// else succeeds) and an ACL that denies every topic starting "deny".
struct corvelane_plugin_identifier g_plugin;
struct security_settings *g_plugin_sets[1];

int fuzz_extended_auth(int, void *event_data, void *)
{
	auto *ed = static_cast<struct corvelane_event_extended_auth *>(event_data);
	if (!ed->auth_method || strcmp(ed->auth_method, "FUZZ") != 0) {
		return CORV_ERR_PLUGIN_DEFER;
	}
	const char first = ed->data_in_len ? static_cast<const char *>(ed->data_in)[0] : 0;
	if (first == 'x') {
		return CORV_ERR_AUTH;
	}
	if (first == 'c') {
		ed->data_out = corvelane_strdup("more");
		ed->data_out_len = ed->data_out ? 4 : 0;
		return CORV_ERR_AUTH_CONTINUE;
	}
	return CORV_ERR_SUCCESS;
}

int fuzz_acl_check(int, void *event_data, void *)
{
	auto *ed = static_cast<struct corvelane_event_acl_check *>(event_data);
	return ed->topic && strncmp(ed->topic, "deny", 4) == 0 ? CORV_ERR_ACL_DENIED : CORV_ERR_SUCCESS;
}

using bytes = std::vector<uint8_t>;

void put_u16(bytes &b, size_t v)
{
	b.push_back(uint8_t(v >> 8));
	b.push_back(uint8_t(v));
}

void put_str(bytes &b, const std::string &s)
{
	put_u16(b, s.size());
	b.insert(b.end(), s.begin(), s.end());
}

void put_varint(bytes &b, uint32_t v)
{
	do {
		uint8_t byte = v % 128;
		v /= 128;
		if (v) {
			byte |= 0x80;
		}
		b.push_back(byte);
	} while (v);
}

// A well-formed CONNECT as the selector describes it.
bytes make_connect(uint8_t sel)
{
	const int mode = sel & 3;
	const bool v5 = mode == 1, persistent = sel & 0x04, will = sel & 0x08, login = sel & 0x10;
	const bool props = v5 && (sel & 0x20);
	bytes body;
	if (mode == 2) {
		put_str(body, "MQIsdp");
		body.push_back(3);
	} else {
		put_str(body, "MQTT");
		body.push_back(v5 ? 5 : 4);
	}
	uint8_t flags = 0;
	if (!persistent) {
		flags |= 0x02;
	}
	if (will) {
		flags |= 0x04 | 0x08; // will, QoS 1
	}
	if (login) {
		flags |= 0x80 | 0x40;
	}
	body.push_back(flags);
	put_u16(body, 60);
	if (v5) {
		bytes p;
		if (persistent) {
			p.push_back(MQTT_PROP_SESSION_EXPIRY_INTERVAL);
			p.insert(p.end(), {0, 0, 0, 60});
		}
		if (props) {
			p.push_back(MQTT_PROP_RECEIVE_MAXIMUM);
			put_u16(p, 2);
			p.push_back(MQTT_PROP_TOPIC_ALIAS_MAXIMUM);
			put_u16(p, 5);
			p.push_back(MQTT_PROP_MAXIMUM_PACKET_SIZE);
			p.insert(p.end(), {0, 0, 0x10, 0});
			p.push_back(MQTT_PROP_REQUEST_PROBLEM_INFORMATION);
			p.push_back(0);
		}
		put_varint(body, uint32_t(p.size()));
		body.insert(body.end(), p.begin(), p.end());
	}
	put_str(body, "fuzzclient");
	if (will) {
		if (v5) {
			bytes p = {MQTT_PROP_WILL_DELAY_INTERVAL, 0, 0, 0, 5};
			put_varint(body, uint32_t(p.size()));
			body.insert(body.end(), p.begin(), p.end());
		}
		put_str(body, "will/topic");
		put_str(body, "gone");
	}
	if (login) {
		put_str(body, "user");
		put_str(body, "secret");
	}
	bytes packet = {CMD_CONNECT};
	put_varint(packet, uint32_t(body.size()));
	packet.insert(packet.end(), body.begin(), body.end());
	return packet;
}

void drain(int fd)
{
	uint8_t buf[65536];
	while (read(fd, buf, sizeof(buf)) > 0) {
	}
}

// Frees every connection record and session, then empties the database for the next input.
void reset_broker()
{
	context__free_disused();
	struct corvelane *ctx, *tmp;
	HASH_ITER(hh_id, db.contexts_by_id, ctx, tmp)
	{
		ctx->is_persisted = false;
		context__cleanup(ctx, true);
	}
	HASH_ITER(hh_sock, db.contexts_by_sock, ctx, tmp)
	{
		ctx->is_persisted = false;
		context__cleanup(ctx, true);
	}
	HASH_ITER(hh_id, db.contexts_delayed_auth, ctx, tmp)
	{
		context__cleanup(ctx, true);
	}
	context__free_disused();
	db__close();
	if (db.msg_store_count != 0 || db.msg_store_bytes != 0) {
		fprintf(stderr, "message store not empty after reset: %d messages, %llu bytes\n", db.msg_store_count,
			(unsigned long long)db.msg_store_bytes);
		abort();
	}
	if (db__open(&g_config) != CORV_ERR_SUCCESS) {
		abort();
	}
	g_listener->client_count = 0;
}

void fail(const char *what)
{
	fprintf(stderr, "fuzz_packet set-up failed: %s\n", what);
	abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	signal(SIGPIPE, SIG_IGN);
	corvelane_time_init();
	cJSON_Hooks hooks = {corvelane_malloc, corvelane_free};
	cJSON_InitHooks(&hooks);
	memset(&db, 0, sizeof(db));
	db.now_s = corvelane_time();
	db.now_real_s = time(nullptr);
	corvelane_broker_node_id_set(0);
	net__broker_init();

	char tmpl[] = "/tmp/corv-fuzz-packet-XXXXXX";
	if (!mkdtemp(tmpl)) {
		fail("mkdtemp");
	}
	std::string conf = std::string(tmpl) + "/broker.conf";
	// Small queue limits so that the queueing and dropping paths are reachable with small inputs.
	std::string text = "listener 18831 127.0.0.1\nallow_anonymous true\nmax_keepalive 120\n"
					   "queued_message_limit 5\nmax_topic_alias 5\nmax_topic_alias_broker 5\n"
					   "persistence false\n";
	text += getenv("CORV_FUZZ_LOG") ? "log_dest stderr\nlog_type all\n" : "log_dest none\n";
	FILE *f = fopen(conf.c_str(), "w");
	if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
		fail("writing the configuration");
	}
	db.config = &g_config;
	config__init(&g_config);
	char prog[] = "corvelane", opt[] = "-c";
	char *argv[] = {prog, opt, conf.data(), nullptr};
	if (config__parse_args(&g_config, 3, argv) != CORV_ERR_SUCCESS || g_config.listener_count != 1) {
		fail("configuration");
	}
	unlink(conf.c_str());
	rmdir(tmpl);
	g_listener = &g_config.listeners[0];
	if (keepalive__init() || db__open(&g_config) || log__init(&g_config) || plugin__load_all() ||
		corvelane_security_init(false) || mux__init()) {
		fail("broker start-up");
	}
	g_plugin_sets[0] = &g_config.global_security_options;
	g_plugin.security_options = g_plugin_sets;
	g_plugin.security_option_count = 1;
	if (corvelane_callback_register(&g_plugin, CORV_EVENT_AUTH_START, fuzz_extended_auth, nullptr, nullptr) ||
		corvelane_callback_register(&g_plugin, CORV_EVENT_AUTH_CONTINUE, fuzz_extended_auth, nullptr, nullptr) ||
		corvelane_callback_register(&g_plugin, CORV_EVENT_ACL_CHECK, fuzz_acl_check, nullptr, nullptr)) {
		fail("callback registration");
	}
	return 0;
}

namespace {

// One client connection as the listener's accept would set it up; *peer gets the client's end.
struct corvelane *open_connection(int *peer)
{
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) {
		fail("socketpair");
	}
	struct corvelane *ctx = context__init(sv[0]);
	if (!ctx) {
		fail("context__init");
	}
	ctx->address = corvelane_strdup("fuzz-peer");
	ctx->remote_port = 40000;
	ctx->listener = g_listener;
	g_listener->client_count++;
	ctx->transport = corv_t_tcp;
	HASH_ADD(hh_sock, db.contexts_by_sock, sock, sizeof(ctx->sock), ctx);
	ctx->in_by_sock = true;
	mux__new(ctx);
	*peer = sv[1];
	return ctx;
}

// One read-and-answer pass of the multiplexer for `ctx`; false once the connection is closed.
bool serve(struct corvelane *ctx)
{
	if (ctx->sock == -1) {
		return false;
	}
	int rc = packet__read(ctx);
	if (!rc && ctx->sock != -1 && ctx->out_packet) {
		rc = packet__write(ctx);
	}
	if (rc) {
		do_disconnect(ctx, rc);
	}
	return ctx->sock != -1;
}

// Writes `input` to the client end (all at once or `chunk` bytes per pass), serving the broker end
// after each write and draining its answers. With `eof` the client end is shut for writing at the
// end and the exchange runs until the broker closes; without, until the input is consumed.
void exchange(struct corvelane *ctx, int peer, const bytes &input, size_t chunk, bool eof)
{
	size_t sent = 0;
	bool eof_sent = false;
	// The broker closes at EOF at the latest; the bound is only a guard.
	for (int round = 0; round < 200000; round++) {
		if (sent < input.size()) {
			ssize_t w = write(peer, input.data() + sent, std::min(chunk, input.size() - sent));
			if (w > 0) {
				sent += size_t(w);
			}
		} else if (!eof) {
			// Everything was written; one more pass picks up what the last write left.
			serve(ctx);
			drain(peer);
			return;
		} else if (!eof_sent) {
			shutdown(peer, SHUT_WR);
			eof_sent = true;
		}
		bool open = serve(ctx);
		drain(peer);
		if (!open) {
			return;
		}
	}
}

void finish(struct corvelane *ctx, int peer)
{
	if (ctx->sock != -1) {
		do_disconnect(ctx, CORV_ERR_CONN_LOST);
	}
	drain(peer);
	close(peer);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 65536) {
		return 0;
	}
	const uint8_t sel = data[0];
	const bool take_over = sel & 0x40;
	bytes connect, input;
	if ((sel & 3) != 3) {
		connect = make_connect(sel);
	} else if (size >= 3) {
		// The input's own first packet, as far as its length byte says (one-byte lengths only).
		connect.assign(data + 1, data + 1 + std::min<size_t>(size - 1, 2 + data[2] % 128));
	}
	input = (sel & 3) != 3 ? connect : bytes();
	input.insert(input.end(), data + 1, data + size);
	const size_t chunk = (sel & 0x80) ? 1 + (size % 7) : input.size();
	db.now_s = corvelane_time();
	db.now_real_s = time(nullptr);

	int peer1 = -1, peer2 = -1;
	struct corvelane *first = open_connection(&peer1);
	exchange(first, peer1, input, chunk, !take_over);
	if (take_over) {
		// The first connection is still open: the second one takes its session over.
		struct corvelane *second = open_connection(&peer2);
		exchange(second, peer2, connect, connect.size() ? connect.size() : 1, false);
		serve(first);
		drain(peer1);
		finish(first, peer1);
		finish(second, peer2);
	} else {
		finish(first, peer1);
	}
	reset_broker();
	return 0;
}
