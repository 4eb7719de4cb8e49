/* corvelane_sub: subscribes to one or more filters and prints what arrives until interrupted, timed
 * out, or a stop condition (-C count, --retained-only, -E, every filter refused) is met. */
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "client_output.h"
#include "client_shared.h"

namespace {

corv_config cfg;

std::atomic<bool> process_messages{true};
int msg_count_seen = 0;
std::atomic<int> last_mid{0}; /* outstanding --remove-retained publish, 0 none */
std::atomic<int> connack_result{0};
std::atomic<int> message_rate_count{0};
bool disconnect_requested = false;
bool disconnected = false;
/* Every filter refused: reported as a failure exit. */
bool all_denied = false;

/* Written by the signal handler, read by the program flow, which issues the DISCONNECT: the handler
 * must not call into the client while the interrupted code may hold its locks. */
volatile sig_atomic_t connack_received = 0;
volatile sig_atomic_t signal_seen = 0;
volatile sig_atomic_t timed_out = 0;
volatile sig_atomic_t run = 1;

void print_usage()
{
	int major, minor, revision;
	corvelane_lib_version(&major, &minor, &revision);
	printf("corvelane_sub is a simple MQTT client that will subscribe to a set of topics and print all messages it "
		   "receives.\n");
	printf("corvelane_sub version %s running on libcorvelane %d.%d.%d.\n\n", CORV_VERSION, major, minor, revision);
	printf("Usage: corvelane_sub {[-h host] [--unix path] [-p port] [-u username] [-P password] -t topic | -L URL [-t topic]}\n"
		   "                     [-c] [-k keepalive] [-q qos] [-x session-expiry-interval]\n"
		   "                     [-C msg_count] [-E] [-R] [--retained-only] [--remove-retained] [-T filter_out] [-U topic ...]\n"
		   "                     [-F format] [-W timeout_secs] [-A bind_address] [--nodelay]\n"
		   "                     [-i id] [-I id_prefix] [-d] [-N] [--quiet] [-v] [--pretty] [-w] [--message-rate]\n"
		   "                     [--random-filter chance] [--retain-as-published] [--retain-handling always|new|never]\n"
		   "                     [-V protocol-version] [-D command identifier value] [-o options-file]\n"
		   "                     [--will-topic [--will-payload payload] [--will-qos qos] [--will-retain]]\n"
		   "                     [{--cafile file | --capath dir} [--cert file] [--key file] [--ciphers ciphers]\n"
		   "                      [--insecure] [--tls-alpn protocol] [--tls-engine engine] [--keyform keyform]\n"
		   "                      [--tls-engine-kpass-sha1 sha1] [--tls-keylog file] [--tls-use-os-certs]\n"
		   "                      [--tls-version version]]\n"
		   "                     [--psk hex-key --psk-identity identity [--ciphers ciphers]] [--no-tls]\n"
		   "                     [--proxy socks-url]\n"
		   "       corvelane_sub --help\n\n");
	printf(" -A : bind the outgoing socket to this host/ip address.\n"
		   " -c : disable clean session/enable persistent client mode.\n"
		   " -C : disconnect and exit after receiving the 'msg_count' messages.\n"
		   " -d : enable debug messages.\n"
		   " -D : MQTT v5 property: -D command identifier value (user-property takes name and value).\n"
		   " -E : exit once all subscriptions have been acknowledged by the broker.\n"
		   " -F : output format (see below).\n"
		   " -h : broker host to connect to. Defaults to localhost.\n"
		   " -i : id to use for this client. Defaults to corvelane_sub_ appended with the process id.\n"
		   " -I : define the client id as id_prefix appended with the process id.\n"
		   " -k : keep alive in seconds for this client. Defaults to 60.\n"
		   " -L : specify user, password, hostname, port and topic as a URL:\n"
		   "      mqtt(s)://[username[:password]@]host[:port]/topic, or ws(s)://... for MQTT over WebSockets\n"
		   " -N : do not add an end of line character when printing the payload.\n"
		   " -o : read options from this file (default: $XDG_CONFIG_HOME/corvelane_sub or\n"
		   "      $HOME/.config/corvelane_sub). A file named with -o must exist; the default one may not.\n"
		   " -p : network port to connect to. Defaults to 1883 for plain MQTT and 8883 for MQTT over TLS.\n"
		   " -P : provide a password.\n"
		   " -q : quality of service level to use for the subscription. Defaults to 0.\n"
		   " -R : do not print stale messages (those with retain set).\n"
		   " -t : mqtt topic to subscribe to. May be repeated multiple times.\n"
		   " -T : topic string to filter out of results. May be repeated.\n"
		   " -u : provide a username.\n"
		   " -U : unsubscribe from a topic. May be repeated.\n"
		   " -v : print published messages verbosely.\n"
		   " -V : specify the version of the MQTT protocol to use: mqttv31, mqttv311 or mqttv5 (default mqttv311).\n"
		   " -w : fixed-line (watch) mode: one screen line per topic.\n"
		   " -W : specifies a timeout in seconds how long to process incoming MQTT messages.\n"
		   " -x : set the session-expiry-interval property on the CONNECT packet (MQTT v5).\n"
		   " --help : display this message.\n"
		   " --message-rate : print the number of messages received each second instead of the messages.\n"
		   " --nodelay : disable Nagle's algorithm.\n"
		   " --no-tls : do not use TLS even if TLS options are given.\n"
		   " --pretty : print formatted JSON output (with -F %%j or %%J).\n"
		   " --quiet : don't print error messages.\n"
		   " --random-filter : only print this percentage (0.1-100.0) of messages, chosen at random.\n"
		   " --remove-retained : send a message to the server to clear any received retained messages.\n"
		   " --retain-as-published : keep the retain flag of messages as published (MQTT v5).\n"
		   " --retain-handling : always, new or never: when retained messages are sent (MQTT v5).\n"
		   " --retained-only : only print messages with the retain flag set, exit on the first live one.\n"
		   " --unix : connect to a broker through a Unix domain socket.\n"
		   " --ws : use MQTT over WebSockets (ws:// and wss:// URLs given with -L choose it too).\n"
		   " --version : print the version and exit.\n"
		   " --will-payload : payload for the client Will. Requires --will-topic.\n"
		   " --will-qos : QoS level for the client Will.\n"
		   " --will-retain : if given, make the client Will retained.\n"
		   " --will-topic : the topic on which to publish the client Will.\n"
		   " --cafile, --capath, --cert, --key, --keyform, --ciphers, --tls-version, --tls-alpn, --tls-engine,\n"
		   " --tls-engine-kpass-sha1, --tls-use-os-certs, --insecure : TLS settings as for corvelane_pub.\n"
		   " --tls-keylog : append TLS session keys to this file (for debugging; it decrypts the session).\n"
		   " --psk, --psk-identity : TLS-PSK key (hexadecimal) and identity.\n"
		   " --proxy : SOCKS5 proxy URL of the form socks5h://[username[:password]@]hostname[:port]\n\n");
	printf("Output format (-F): %%t topic, %%p payload, %%x/%%X payload in hex, %%l length, %%q QoS, %%r retain,\n"
		   " %%m message id, %%j/%%J JSON, %%I ISO 8601 time, %%U Unix time, %%A %%C %%D %%E %%F %%P %%R %%S MQTT v5\n"
		   " properties, %%%% a percent sign; @ followed by a strftime letter, @N nanoseconds, @@ an at sign;\n"
		   " escapes \\\\ \\0 \\a \\e \\n \\r \\t \\v. Flags '-' or '0', width, .precision, separator for %%x.\n"
		   " %%j writes a payload or correlation data that is not UTF-8 text (or holds a NUL byte) in\n"
		   " Base64, under \"payload_base64\" or \"correlation-data_base64\" instead of the plain name;\n"
		   " control characters in text are escaped. %%J writes a payload that is not JSON as %%j does.\n");
}

void print_version()
{
	int major, minor, revision;
	corvelane_lib_version(&major, &minor, &revision);
	printf("corvelane_sub version %s running on libcorvelane %d.%d.%d.\n\n", CORV_VERSION, major, minor, revision);
}

void my_signal_handler(int signum)
{
	if(!connack_received) {
		/* -W ran out while the server had not answered the connection: say so (write(2) is safe
		 * here) and end as any time-out does. Other signals end at once, silently. */
		if(signum == SIGALRM) {
			if(!cfg.quiet) {
				static const char text[] = "Timed out\n";
				ssize_t n = write(STDERR_FILENO, text, sizeof(text) - 1);
				(void)n;
			}
			_exit(CORV_ERR_TIMEOUT);
		}
		_exit(255);
	}
	signal_seen = 1;
	run = 0;
	if(signum == SIGALRM) timed_out = 1;
}

void request_disconnect(struct corvelane *corv, int reason)
{
	if(disconnect_requested) return;
	disconnect_requested = true;
	corvelane_disconnect_v5(corv, reason, cfg.disconnect_props);
}

/* Turns a signal into the DISCONNECT from the program flow. */
void handle_signal(struct corvelane *corv)
{
	if(!signal_seen || disconnect_requested) return;
	process_messages = false;
	request_disconnect(corv, MQTT_RC_DISCONNECT_WITH_WILL_MSG);
}

void print_connack_error(int rc)
{
	if(cfg.protocol_version != PROTOCOL_VERSION_v5) {
		err_printf(&cfg, "Connection error: %s\n", corvelane_connack_string(rc));
	} else if(rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION) {
		err_printf(&cfg, "Connection error: %s. Try connecting to an MQTT v5 broker, or use MQTT v3.x mode.\n",
				   corvelane_reason_string(rc));
	} else {
		err_printf(&cfg, "Connection error: %s\n", corvelane_reason_string(rc));
	}
}

void on_connect(struct corvelane *corv, void *, int rc, int, const corvelane_property *)
{
	connack_received = 1;
	connack_result = rc;
	if(rc) {
		print_connack_error(rc);
		request_disconnect(corv, 0);
		return;
	}
	if(cfg.topic_count > 0) {
		int src = corvelane_subscribe_multiple(corv, nullptr, cfg.topic_count, cfg.topics, cfg.qos, cfg.sub_opts,
											   cfg.subscribe_props);
		if(src) err_printf(&cfg, "Error: Unable to subscribe: %s\n", corvelane_strerror(src));
	}
	for(int i = 0; i < cfg.unsub_topic_count; i++) {
		int urc = corvelane_unsubscribe_v5(corv, nullptr, cfg.unsub_topics[i], cfg.unsubscribe_props);
		if(urc) err_printf(&cfg, "Error: Unable to unsubscribe: %s\n", corvelane_strerror(urc));
	}
}

void on_disconnect(struct corvelane *, void *, int rc, const corvelane_property *)
{
	if(rc == 0) disconnected = true;
}

void on_subscribe(struct corvelane *corv, void *, int mid, int qos_count, const int *granted_qos,
				  const corvelane_property *)
{
	bool some_granted = false;
	for(int i = 0; i < qos_count; i++) {
		if(granted_qos[i] < 128) some_granted = true;
	}
	if(cfg.debug && !cfg.quiet && qos_count > 0) {
		printf("Subscribed (mid: %d): %d", mid, granted_qos[0]);
		for(int i = 1; i < qos_count; i++) printf(", %d", granted_qos[i]);
		printf("\n");
	}
	if(!some_granted && qos_count > 0) {
		all_denied = true;
		request_disconnect(corv, 0);
		err_printf(&cfg, "All subscription requests were denied.\n");
	}
	if(cfg.exit_after_sub) request_disconnect(corv, 0);
}

/* With only -U filters there is no SUBACK for -E to wait for: the last UNSUBACK ends the run
 * instead of leaving the program waiting forever. */
int unsubacks_seen = 0;
void on_unsubscribe(struct corvelane *corv, void *, int, const corvelane_property *)
{
	unsubacks_seen++;
	if(cfg.exit_after_sub && cfg.topic_count == 0 && unsubacks_seen >= cfg.unsub_topic_count) {
		request_disconnect(corv, 0);
	}
}

/* The acknowledgement of the last --remove-retained publish lets a finished run disconnect. */
void on_publish(struct corvelane *corv, void *, int mid, int, const corvelane_property *)
{
	if(last_mid != 0 && mid == last_mid) {
		last_mid = 0;
		if(!process_messages) request_disconnect(corv, 0);
	}
}

void stop_processing(struct corvelane *corv)
{
	process_messages = false;
	if(last_mid == 0) request_disconnect(corv, 0);
}

void on_message(struct corvelane *corv, void *, const struct corvelane_message *message,
				const corvelane_property *properties)
{
	message_rate_count++;
	if(!process_messages) return;

	if(cfg.retained_only && !message->retain) {
		stop_processing(corv);
		return;
	}
	if(cfg.no_retain && message->retain) return;
	for(int i = 0; i < cfg.filter_out_count; i++) {
		bool matches = false;
		corvelane_topic_matches_sub(cfg.filter_outs[i], message->topic, &matches);
		if(matches) return;
	}
	if(cfg.remove_retained && message->retain) {
		int mid = 0;
		if(corvelane_publish(corv, &mid, message->topic, 0, nullptr, 1, true) == CORV_ERR_SUCCESS) last_mid = mid;
	}
	if(print_message(&cfg, message, properties)) {
		request_disconnect(corv, 0);
		return;
	}
	if(cfg.msg_count > 0) {
		msg_count_seen++;
		if(msg_count_seen >= cfg.msg_count) stop_processing(corv);
	}
}

/* -d shows every library log line; without it the errors still go to stderr, so that a failure
 * such as a refused certificate says why and not only "A TLS error occurred". */
void on_log(struct corvelane *, void *, int level, const char *str)
{
	if(cfg.debug) {
		printf("%s\n", str);
	} else if(level & CORV_LOG_ERR) {
		err_printf(&cfg, "%s\n", str);
	}
}

/* Results after which reconnecting cannot help (as the library's own loop decides). */
bool is_fatal(int rc)
{
	switch(rc) {
		case CORV_ERR_NOMEM:
		case CORV_ERR_PROTOCOL:
		case CORV_ERR_INVAL:
		case CORV_ERR_NOT_FOUND:
		case CORV_ERR_TLS:
		case CORV_ERR_PAYLOAD_SIZE:
		case CORV_ERR_NOT_SUPPORTED:
		case CORV_ERR_AUTH:
		case CORV_ERR_ACL_DENIED:
		case CORV_ERR_UNKNOWN:
		case CORV_ERR_EAI:
		case CORV_ERR_PROXY:
		case CORV_ERR_MALFORMED_PACKET:
		case CORV_ERR_MALFORMED_UTF8:
		case CORV_ERR_DUPLICATE_PROPERTY:
		case CORV_ERR_TLS_HANDSHAKE:
		case CORV_ERR_OCSP:
		case CORV_ERR_CONN_REFUSED:
			return true;
		default:
			return false;
	}
}

/* The network loop as loop_forever runs it (reconnecting after a lost connection), with the signal
 * check between passes: a signal interrupts the wait, so the DISCONNECT follows it at once. */
int main_loop(struct corvelane *corv)
{
	int rc;
	while(true) {
		rc = corvelane_loop(corv, -1, 1);
		handle_signal(corv);
		if(disconnected) return CORV_ERR_SUCCESS;
		if(rc == CORV_ERR_SUCCESS) continue;
		if(disconnect_requested || !run || is_fatal(rc) || connack_result) return rc;
		/* Lost: wait a second, then reconnect (the connect callback subscribes again). */
		do {
			struct timespec ts = {1, 0};
			nanosleep(&ts, nullptr);
			if(!run) return rc;
			rc = corvelane_reconnect(corv);
		} while(rc != CORV_ERR_SUCCESS && !is_fatal(rc));
		if(rc) return rc;
	}
}

int message_rate_loop(struct corvelane *corv)
{
	int rc = corvelane_loop_start(corv);
	if(rc) return rc;
	while(run && !disconnected) {
		struct timespec ts = {1, 0};
		nanosleep(&ts, nullptr); /* a signal ends the wait early */
		if(signal_seen) break;
		printf("%d msgs/s\n", message_rate_count.exchange(0));
		fflush(stdout);
	}
	if(signal_seen) handle_signal(corv);
	corvelane_loop_stop(corv, false);
	return CORV_ERR_SUCCESS;
}

} // namespace

int main(int argc, char *argv[])
{
	corvelane_lib_init();

	int rc = client_config_load(&cfg, CLIENT_SUB, argc, argv);
	if(rc) {
		client_config_load_report(&cfg, rc, "corvelane_sub", print_usage, print_version);
		client_config_cleanup(&cfg);
		corvelane_lib_cleanup();
		return 1;
	}
	if(cfg.no_retain && cfg.retained_only) {
		err_printf(&cfg, "\nError: Combining '-R' and '--retained-only' makes no sense.\n");
		client_config_cleanup(&cfg);
		corvelane_lib_cleanup();
		return 1;
	}

	if(clientid_generate(&cfg)) {
		client_config_cleanup(&cfg);
		corvelane_lib_cleanup();
		return 1;
	}
	struct corvelane *corv = corvelane_new(cfg.id, cfg.clean_session, &cfg);
	if(!corv) {
		if(errno == ENOMEM) {
			err_printf(&cfg, "Error: Out of memory.\n");
		} else {
			err_printf(&cfg, "Error: Invalid id and/or clean_session.\n");
		}
		client_config_cleanup(&cfg);
		corvelane_lib_cleanup();
		return 1;
	}
	if(client_opts_set(corv, &cfg)) {
		corvelane_destroy(corv);
		client_config_cleanup(&cfg);
		corvelane_lib_cleanup();
		return 1;
	}
	corvelane_log_callback_set(corv, on_log);
	if(cfg.message_rate) {
		process_messages = false;
		cfg.watch = false;
	}
	corvelane_subscribe_v5_callback_set(corv, on_subscribe);
	corvelane_connect_v5_callback_set(corv, on_connect);
	corvelane_message_v5_callback_set(corv, on_message);
	corvelane_disconnect_v5_callback_set(corv, on_disconnect);
	corvelane_publish_v5_callback_set(corv, on_publish);
	corvelane_unsubscribe_v5_callback_set(corv, on_unsubscribe);

	if(output_init(&cfg)) {
		corvelane_destroy(corv);
		client_config_cleanup(&cfg);
		corvelane_lib_cleanup();
		return 1;
	}
	rc = client_connect(corv, &cfg);
	if(rc) {
		corvelane_destroy(corv);
		client_config_cleanup(&cfg);
		return rc;
	}

	struct sigaction sigact;
	memset(&sigact, 0, sizeof(sigact));
	sigact.sa_handler = my_signal_handler;
	sigemptyset(&sigact.sa_mask);
	sigact.sa_flags = 0; /* no SA_RESTART: the signal must interrupt the loop's wait */
	if(sigaction(SIGALRM, &sigact, nullptr) == -1 || sigaction(SIGTERM, &sigact, nullptr) == -1 ||
	   sigaction(SIGINT, &sigact, nullptr) == -1) {
		perror("sigaction");
		corvelane_destroy(corv);
		client_config_cleanup(&cfg);
		corvelane_lib_cleanup();
		return 1;
	}
	if(cfg.timeout) alarm((unsigned int)cfg.timeout);

	if(cfg.message_rate) {
		rc = message_rate_loop(corv);
	} else {
		rc = main_loop(corv);
	}

	corvelane_destroy(corv);
	corvelane_lib_cleanup();

	int exit_status;
	if(timed_out) {
		err_printf(&cfg, "Timed out\n");
		exit_status = CORV_ERR_TIMEOUT;
	} else {
		if(rc) err_printf(&cfg, "Error: %s\n", corvelane_strerror(rc));
		exit_status = connack_result ? connack_result.load() : rc;
		if(!exit_status && all_denied) exit_status = 1;
	}
	client_config_cleanup(&cfg);
	return exit_status;
}
