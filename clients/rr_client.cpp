/* corvelane_rr: sends one request with a Response Topic, prints the first message that arrives on
 * that topic, optionally the round-trip latency, and exits. */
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

// Runs a request and its response as a small state machine on one thread. The callbacks, run by
// corvelane_loop, advance client_state: on_connect subscribes to the response topic, on_subscribe
// marks the client ready, and the loop in main then publishes the request. on_message accepts the
// first message that is_our_response matches, and this, a refusal or the alarm ends the wait.
// Afterwards main completes the DISCONNECT, prints the latency if asked to and derives the exit
// status from the flags the callbacks left.
enum {
	RR_STATE_CONNECTING = 0,
	RR_STATE_CONNECTED = 1,
	RR_STATE_READY = 3,     /* subscribed: the request can go */
	RR_STATE_SENT = 4,
	RR_STATE_FINISHED = 5,
};

corv_config cfg;
// No network thread is started here, so the callbacks run on the main thread inside corvelane_loop
// and plain variables are enough. Moving to a threaded loop would need atomics or a lock for this
// whole group.
int client_state = RR_STATE_CONNECTING;
// Cleared by the first accepted response, a refused request or the timeout, so that messages still
// arriving during the disconnect are not printed.
bool process_messages = true;
int connack_result = 0;
bool response_received = false;
bool subscribe_refused = false;
bool request_refused = false;
// Set when the DISCONNECT is asked for, while disconnected is set when on_disconnect reports its
// completion. main keeps running the loop between the two.
bool disconnect_requested = false;
bool disconnected = false;
struct timespec time_sent {}, time_received {};
/* The request's Correlation Data (MQTT 5): only a response carrying the same bytes is the answer. */
void *correlation = nullptr;
uint16_t correlation_len = 0;

// The type that a signal handler may write while the main flow reads it; volatile makes the loop
// read it afresh on each pass.
volatile sig_atomic_t alarm_seen = 0;
// Separate from alarm_seen, so that the timeout steps run once although alarm_seen stays set.
bool timed_out = false;

void print_usage()
{
	int major, minor, revision;
	corvelane_lib_version(&major, &minor, &revision);
	printf("corvelane_rr is an MQTT version 5 client that publishes a request message and waits for a response.\n");
	printf("corvelane_rr version %s running on libcorvelane %d.%d.%d.\n\n", CORV_VERSION, major, minor, revision);
	printf("Usage: corvelane_rr {[-h host] [--unix path] [-p port] [-u username] [-P password] -t topic | -L URL} -e response-topic\n"
		   "                    {-f file | -m message | -n | -s}\n"
		   "                    [-c] [-k keepalive] [-q qos] [-R] [-x session-expiry-interval]\n"
		   "                    [-F format] [-N] [--pretty] [-v] [-W timeout_secs] [--latency]\n"
		   "                    [-A bind_address] [--nodelay] [-i id] [-I id_prefix] [-d] [--quiet]\n"
		   "                    [--retain-as-published] [--retain-handling always|new|never]\n"
		   "                    [-V protocol-version] [-D command identifier value] [-o options-file]\n"
		   "                    [--will-topic [--will-payload payload] [--will-qos qos] [--will-retain]]\n"
		   "                    [{--cafile file | --capath dir} [--cert file] [--key file] [--ciphers ciphers]\n"
		   "                     [--insecure] [--tls-alpn protocol] [--tls-engine engine] [--keyform keyform]\n"
		   "                     [--tls-engine-kpass-sha1 sha1] [--tls-keylog file] [--tls-use-os-certs]\n"
		   "                     [--tls-version version]]\n"
		   "                    [--psk hex-key --psk-identity identity [--ciphers ciphers]] [--no-tls]\n"
		   "                    [--proxy socks-url]\n"
		   "       corvelane_rr --help\n\n");
	// This text is itself the printf format and has no arguments, so a percent sign added to it
	// must be doubled.
	printf(" -e : topic on which the response is expected (sent as the Response Topic property).\n"
		   "      The request carries Correlation Data (random, or given with -D publish\n"
		   "      correlation-data) and only a message carrying the same data is the response; a\n"
		   "      retained message on the response topic is never taken as the response.\n"
		   " -f : send the contents of a file as the request.\n"
		   " -F : output format for the response (as corvelane_sub).\n"
		   " -h : broker host to connect to. Defaults to localhost.\n"
		   " -m : request payload.\n"
		   " -n : send a null (zero length) request.\n"
		   " -N : do not add an end of line character when printing the response.\n"
		   " -i : id to use for this client. Defaults to corvelane_rr_ appended with the process id.\n"
		   " -o : read options from this file (default: $XDG_CONFIG_HOME/corvelane_rr or\n"
		   "      $HOME/.config/corvelane_rr). A file named with -o must exist; the default one may not.\n"
		   " -p : network port to connect to. Defaults to 1883 for plain MQTT and 8883 for MQTT over TLS.\n"
		   " -q : quality of service level for the request and the response subscription. Defaults to 0.\n"
		   " -R : ignore retained messages on the response topic (they never count as the response).\n"
		   " -s : read the request from stdin, sending the entire input as the message.\n"
		   " -t : topic to publish the request to.\n"
		   " -v : print the response verbosely (topic and payload).\n"
		   " -V : protocol version: only mqttv5 (the default); request and response need MQTT v5.\n"
		   " -W : give up after this many seconds without a response.\n"
		   " --latency : print the time between sending the request and receiving the response.\n"
		   " --help : display this message.\n"
		   " --version : print the version and exit.\n"
		   " Connection, will, TLS and proxy options are those of corvelane_pub and corvelane_sub.\n");
}

void print_version()
{
	int major, minor, revision;
	corvelane_lib_version(&major, &minor, &revision);
	printf("corvelane_rr version %s running on libcorvelane %d.%d.%d.\n\n", CORV_VERSION, major, minor, revision);
}

// Sets a flag and nothing more, since few functions may be called from a signal handler. The loop
// in main acts on it.
void my_signal_handler(int) { alarm_seen = 1; }

void request_disconnect(struct corvelane *corv, int reason)
{
	// The first caller's reason is the one sent. A later call with reason 0 does not replace the
	// one the timeout has chosen.
	if(disconnect_requested) return;
	disconnect_requested = true;
	corvelane_disconnect_v5(corv, reason, cfg.disconnect_props);
}

void on_connect(struct corvelane *corv, void *, int rc, int, const corvelane_property *)
{
	connack_result = rc;
	if(rc) {
		// Ends the loop in main; connack_result then becomes the exit status.
		client_state = RR_STATE_FINISHED;
		err_printf(&cfg, "Connection error: %s\n", cfg.protocol_version == PROTOCOL_VERSION_v5
													   ? corvelane_reason_string(rc)
													   : corvelane_connack_string(rc));
		request_disconnect(corv, 0);
		return;
	}
	client_state = RR_STATE_CONNECTED;
	// The subscription comes before the request. If the request went first, a quick responder
	// could answer before the broker knew of the subscription, and the answer would be lost.
	int src = corvelane_subscribe_v5(corv, nullptr, cfg.response_topic, cfg.qos, cfg.sub_opts,
									 cfg.protocol_version == PROTOCOL_VERSION_v5 ? cfg.subscribe_props : nullptr);
	if(src) {
		err_printf(&cfg, "Error: Unable to subscribe: %s\n", corvelane_strerror(src));
		subscribe_refused = true;
		client_state = RR_STATE_FINISHED;
		request_disconnect(corv, 0);
	}
}

void on_subscribe(struct corvelane *corv, void *, int, int qos_count, const int *granted_qos,
				  const corvelane_property *)
{
	// Values from 128 up mean the broker refused the subscription, and lower ones are the granted
	// QoS. One topic is subscribed, so the first entry is the one that counts.
	if(qos_count > 0 && granted_qos[0] > 127) {
		client_state = RR_STATE_FINISHED;
		subscribe_refused = true;
		err_printf(&cfg, "%s\n", corvelane_reason_string(granted_qos[0]));
		request_disconnect(corv, 0);
		return;
	}
	// The request is not sent from this callback; main sees the new state after corvelane_loop
	// returns and publishes then.
	client_state = RR_STATE_READY;
}

/* A retained message was there before the request (a stale answer); under MQTT 5 an answer to
 * this request carries its Correlation Data. */
bool is_our_response(const struct corvelane_message *message, const corvelane_property *properties)
{
	if(message->retain) return false;
	// Earlier protocol versions have no properties to compare, so there the first message that is
	// not retained counts.
	if(cfg.protocol_version != PROTOCOL_VERSION_v5) return true;
	void *data = nullptr;
	uint16_t len = 0;
	// A message without Correlation Data cannot be matched to the request and is ignored, and the
	// wait goes on.
	if(!corvelane_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &data, &len, false)) return false;
	// The lengths are compared first, so memcmp does not read past the shorter value, and it is
	// skipped when both are empty.
	bool same = len == correlation_len && (len == 0 || memcmp(data, correlation, len) == 0);
	// The value read is a copy that belongs to this function, so it is freed on a match and on a
	// mismatch alike.
	corvelane_free(data);
	return same;
}

void on_message(struct corvelane *, void *, const struct corvelane_message *message,
				const corvelane_property *properties)
{
	if(!process_messages) return;
	if(!is_our_response(message, properties)) return;
	// Taken before the message is printed, so that slow output does not count as latency.
	clock_gettime(CLOCK_REALTIME, &time_received);
	print_message(&cfg, message, properties);
	response_received = true;
	process_messages = false;
	client_state = RR_STATE_FINISHED;
}

/* A refused request (PUBACK/PUBREC reason 128 or above) will never be answered: stop waiting. */
void on_publish(struct corvelane *corv, void *, int, int reason_code, const corvelane_property *)
{
	// Codes below 128 mean the broker took the request, and the wait goes on. Once the state is
	// finished, a late refusal must not turn a received response into a failure.
	if(reason_code < 128 || client_state == RR_STATE_FINISHED) return;
	err_printf(&cfg, "Error: The request was refused: %s.\n", corvelane_reason_string(reason_code));
	request_refused = true;
	process_messages = false;
	client_state = RR_STATE_FINISHED;
	request_disconnect(corv, 0);
}

void on_disconnect(struct corvelane *, void *, int rc, const corvelane_property *)
{
	// Reports the end of a requested disconnect. A connection lost in another way has a nonzero rc
	// and is left to the result of corvelane_loop.
	if(rc == 0) disconnected = true;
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

int load_stdin()
{
	size_t cap = 0, len = 0;
	char *buf = nullptr;
	while(true) {
		// Starts with no buffer: cap and len are 0, so the first pass comes here and realloc with
		// a null pointer allocates 1024 bytes. Later passes grow the buffer when less than one
		// full block is free.
		if(cap - len < 1024) {
			char *grown = static_cast<char *>(corvelane_realloc(buf, cap + 1024));
			if(!grown) {
				corvelane_free(buf);
				err_printf(&cfg, "Error: Out of memory.\n");
				return 1;
			}
			buf = grown;
			cap += 1024;
		}
		size_t n = fread(buf + len, 1, 1024, stdin);
		len += n;
		if(len > CLIENT_MAX_PAYLOAD) {
			corvelane_free(buf);
			err_printf(&cfg, "Error: Message length must be less than %u bytes.\n\n", CLIENT_MAX_PAYLOAD);
			return 1;
		}
		// A short count means the end of the input or a read error; the test after the loop
		// separates the two.
		if(n < 1024) break;
	}
	if(len == 0 || ferror(stdin)) {
		corvelane_free(buf);
		err_printf(&cfg, ferror(stdin) ? "Error: Unable to read from stdin.\n" : "Error: Zero length input.\n");
		return 1;
	}
	// The former message is released after the input has been read in full, so a failure above
	// leaves cfg.message untouched.
	corvelane_free(cfg.message);
	cfg.message = buf;
	cfg.msglen = (long)len;
	return 0;
}

void print_latency()
{
	// The nanosecond part may be negative and is made good by the seconds: from 1 s 900000000 ns
	// to 2 s 100000000 ns gives 1000000000 - 800000000 = 200000000 ns.
	long long diff = ((long long)time_received.tv_sec - time_sent.tv_sec) * 1000000000LL +
					 (time_received.tv_nsec - time_sent.tv_nsec);
	// Both times come from the real-time clock, which can be set back in between; a negative
	// difference is shown as 0.
	if(diff < 0) diff = 0;
	if(diff >= 1000000000LL) {
		// The padding to nine digits keeps the leading zeros: 1005000000 ns prints as 1.005000000,
		// where a plain number would give 1.5000000.
		printf("Latency: %lld.%09lld\n", diff / 1000000000LL, diff % 1000000000LL);
	} else if(diff < 1000) {
		printf("Latency: %lldns\n", diff);
	} else if(diff > 999999) {
		printf("Latency: %fms\n", (double)diff / 1e6);
	} else {
		// Reached for 1000 to 999999 ns; 45300 ns prints as 45.300000 with the unit. The two
		// escaped bytes are the micro sign in UTF-8. A character that is a hex digit directly
		// after them would be read as part of the escape.
		printf("Latency: %f\xC2\xB5s\n", (double)diff / 1e3);
	}
}

// Common exit for the failures before the loop. The client is destroyed before the library is
// ended, and cfg is released after both. corv is nullptr as long as no client exists.
int cleanup_exit(struct corvelane *corv, int status)
{
	corvelane_free(correlation);
	correlation = nullptr;
	if(corv) corvelane_destroy(corv);
	corvelane_lib_cleanup();
	client_config_cleanup(&cfg);
	return status;
}

} // namespace

int main(int argc, char *argv[])
{
	corvelane_lib_init();

	int rc = client_config_load(&cfg, CLIENT_RR, argc, argv);
	if(rc) {
		client_config_load_report(&cfg, rc, "corvelane_rr", print_usage, print_version);
		return cleanup_exit(nullptr, 1);
	}
	if(cfg.pub_mode == MSGMODE_FILE && client_load_file(&cfg)) {
		err_printf(&cfg, "Error loading input file \"%s\".\n", cfg.file);
		return cleanup_exit(nullptr, 1);
	}
	if(cfg.pub_mode == MSGMODE_STDIN_FILE && load_stdin()) {
		err_printf(&cfg, "Error loading input from stdin.\n");
		return cleanup_exit(nullptr, 1);
	}
	if(!cfg.topic || cfg.pub_mode == MSGMODE_NONE || !cfg.response_topic) {
		err_printf(&cfg, "Error: All of topic, message, and response topic must be supplied.\n");
		err_printf(&cfg, "\nUse 'corvelane_rr --help' to see usage.\n");
		return cleanup_exit(nullptr, 1);
	}
	// Tells the responder where to send its answer. It has to be in publish_props before the
	// property check below.
	if(corvelane_property_add_string(&cfg.publish_props, MQTT_PROP_RESPONSE_TOPIC, cfg.response_topic)) {
		err_printf(&cfg, "Error adding property RESPONSE_TOPIC.\n");
		return cleanup_exit(nullptr, 1);
	}
	/* Correlation Data given with -D is used as it is; otherwise each request gets fresh bytes. */
	if(!corvelane_property_read_binary(cfg.publish_props, MQTT_PROP_CORRELATION_DATA, &correlation,
									   &correlation_len, false)) {
		uint8_t fresh[16];
		// The random bytes are drawn first, and if that fails the || keeps the unfilled array from
		// being added as a property.
		if(corvelane_getrandom(fresh, (int)sizeof(fresh)) ||
		   corvelane_property_add_binary(&cfg.publish_props, MQTT_PROP_CORRELATION_DATA, fresh, sizeof(fresh))) {
			err_printf(&cfg, "Error adding property CORRELATION_DATA.\n");
			return cleanup_exit(nullptr, 1);
		}
		correlation = corvelane_malloc(sizeof(fresh));
		if(!correlation) {
			err_printf(&cfg, "Error: Out of memory.\n");
			return cleanup_exit(nullptr, 1);
		}
		// fresh is a local array, so the bytes are copied to memory that lasts until on_message
		// compares them with the response.
		memcpy(correlation, fresh, sizeof(fresh));
		correlation_len = sizeof(fresh);
	}
	// Done after both properties were added, so that a Response Topic also given with -D shows up
	// as a duplicate here and not as a protocol error from the broker.
	rc = corvelane_property_check_all(CMD_PUBLISH, cfg.publish_props);
	if(rc) {
		if(rc == CORV_ERR_DUPLICATE_PROPERTY) {
			err_printf(&cfg, "Error in PUBLISH properties: Duplicate response topic.\n");
		} else {
			err_printf(&cfg, "Error in PUBLISH properties: %s\n", corvelane_strerror(rc));
		}
		return cleanup_exit(nullptr, 1);
	}

	if(output_init(&cfg) || clientid_generate(&cfg)) return cleanup_exit(nullptr, 1);
	struct corvelane *corv = corvelane_new(cfg.id, cfg.clean_session, &cfg);
	if(!corv) {
		err_printf(&cfg, errno == ENOMEM ? "Error: Out of memory.\n" : "Error: Invalid id and/or clean_session.\n");
		return cleanup_exit(nullptr, 1);
	}
	if(client_opts_set(corv, &cfg)) return cleanup_exit(corv, 1);
	corvelane_log_callback_set(corv, on_log);
	corvelane_connect_v5_callback_set(corv, on_connect);
	corvelane_subscribe_v5_callback_set(corv, on_subscribe);
	corvelane_message_v5_callback_set(corv, on_message);
	corvelane_disconnect_v5_callback_set(corv, on_disconnect);
	corvelane_publish_v5_callback_set(corv, on_publish);

	rc = client_connect(corv, &cfg);
	if(rc) {
		// cleanup_exit is not used here because it would end the library a second time after
		// client_connect has done so.
		corvelane_destroy(corv);
		client_config_cleanup(&cfg);
		corvelane_free(correlation);
		return rc;
	}

	struct sigaction sigact;
	// Zeroed flags leave SA_RESTART off, so a system call interrupted by the alarm can return
	// early and is not restarted by the system.
	memset(&sigact, 0, sizeof(sigact));
	sigact.sa_handler = my_signal_handler;
	sigemptyset(&sigact.sa_mask);
	if(sigaction(SIGALRM, &sigact, nullptr) == -1) {
		perror("sigaction");
		return cleanup_exit(corv, 1);
	}
	// The time starts after client_connect has returned, so the time spent in that call is not
	// counted. A timeout of 0 sets no alarm and the wait has no limit.
	if(cfg.timeout) alarm((unsigned int)cfg.timeout);

	do {
		if(client_state == RR_STATE_READY) {
			// Changed before the publish, so that later passes of the loop do not send the request
			// again.
			client_state = RR_STATE_SENT;
			// Read directly before the publish, so the latency includes handing the request to the
			// library and the whole way to the responder and back.
			clock_gettime(CLOCK_REALTIME, &time_sent);
			bool null_msg = cfg.pub_mode == MSGMODE_NULL;
			rc = corvelane_publish_v5(corv, nullptr, cfg.topic, null_msg ? 0 : (int)cfg.msglen,
									  null_msg ? nullptr : cfg.message, cfg.qos, cfg.retain,
									  cfg.protocol_version == PROTOCOL_VERSION_v5 ? cfg.publish_props : nullptr);
			if(rc) {
				err_printf(&cfg, "Error: Unable to publish the request: %s\n", corvelane_strerror(rc));
				break;
			}
		}
		rc = corvelane_loop(corv, -1, 1);
		if(alarm_seen && !timed_out) {
			/* From the program flow, not the handler: the client's locks are not held here. */
			timed_out = true;
			// A response that arrives after the timeout is not accepted, so the result reported
			// stays a timeout.
			process_messages = false;
			// With this MQTT 5 reason code the broker publishes the will although the client
			// disconnects in an orderly way; a plain DISCONNECT would discard the will.
			request_disconnect(corv, MQTT_RC_DISCONNECT_WITH_WILL_MSG);
		}
		if(client_state == RR_STATE_FINISHED || disconnected) break;
	} while(rc == CORV_ERR_SUCCESS);

	/* End the session with a DISCONNECT, so the broker does not publish a will for a normal end. */
	if(client_state == RR_STATE_FINISHED && !disconnected) {
		// Does nothing if a callback has already asked for the disconnect, as after a refusal.
		// After a response this is the place where it is sent.
		request_disconnect(corv, 0);
		// Keeps the network going until on_disconnect confirms the end or the loop reports an
		// error; leaving at once could drop the DISCONNECT before it is sent.
		while(!disconnected && corvelane_loop(corv, 1000, 1) == CORV_ERR_SUCCESS) {
		}
	} else if(timed_out) {
		// The disconnect was requested when the alarm was handled, so it is just completed here.
		while(!disconnected && corvelane_loop(corv, 1000, 1) == CORV_ERR_SUCCESS) {
		}
	}
	// Once the answer has been printed, an error from the same pass of the loop no longer makes
	// the run a failure.
	if(response_received) rc = CORV_ERR_SUCCESS;

	if(response_received && cfg.measure_latency) print_latency();
	corvelane_destroy(corv);
	corvelane_lib_cleanup();

	int exit_status;
	// The response has precedence: if the alarm is noticed in the same pass that delivered it, the
	// run is not reported as timed out. After that come the broker's connection code and then a
	// refused subscription or request.
	if(timed_out && !response_received) {
		err_printf(&cfg, "Timed out\n");
		exit_status = CORV_ERR_TIMEOUT;
	} else if(connack_result) {
		exit_status = connack_result;
	} else if(subscribe_refused || request_refused) {
		exit_status = 1;
	} else {
		if(rc && !disconnected) err_printf(&cfg, "Error: %s\n", corvelane_strerror(rc));
		// A publish call that fails leaves the loop without a disconnect, so its rc becomes the
		// exit status. After a completed disconnect the status is 0.
		exit_status = disconnected ? 0 : rc;
	}
	// Comes after the last err_printf, which still takes cfg.
	client_config_cleanup(&cfg);
	corvelane_free(correlation);
	return exit_status;
}
