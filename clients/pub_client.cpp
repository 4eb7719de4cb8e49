/* corvelane_pub: connects, publishes one message (repeatedly with --repeat, or one per input line
 * with -l) and disconnects once the broker has acknowledged what was sent. */
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "client_shared.h"

namespace {

/* Run status. */
enum {
	// The callbacks move the status on: on_connect sets connected (with -l) or refused, and
	// on_disconnect sets disconnected. publish_loop and publish_lines wait on these values, so a
	// new end state must also be added to their loop conditions.
	STATUS_CONNECTING = 0,
	STATUS_CONNECTED = 1, /* -l: reading input */
	STATUS_INPUT_FINISHED = 2,
	STATUS_NOHOPE = 3,
	STATUS_DISCONNECTED = 4,
	STATUS_CONN_REFUSED = 5,
};

// The callbacks read this global and ignore their user-data argument, which main passes as
// nullptr. It is filled before the client is created and has to stay valid until the client is
// destroyed.
corv_config cfg;

/* Shared between the network thread (callbacks) and the main thread in -l mode. */
std::atomic<int> status{STATUS_CONNECTING};
// Id of the latest publish the library accepted. my_publish sets it, and publish_lines copies it
// to last_mid when the input ends.
std::atomic<int> mid_sent{-1};
// Stays at -1 while lines are still being read. MQTT packet ids start at 1, so until then no
// acknowledgement can be mistaken for the last one.
std::atomic<int> last_mid{-1};
std::atomic<int> last_mid_sent{-1};
std::atomic<int> publish_count{0};
std::atomic<bool> disconnect_sent{false};
std::atomic<int> connack_result{0};
/* A publish the broker or library refused ends the program with this result (not 0). */
std::atomic<int> publish_error{0};
/* The broker refused at least one publish (PUBACK/PUBREC reason 128 or above): a failure exit. */
std::atomic<bool> publish_refused{false};

// These three need no atomics. With -l, my_publish runs on the main thread alone and the repeat
// fields are not used; in the other modes the callbacks run inside corvelane_loop, on the main
// thread too.
bool first_publish = true;
bool ready_for_repeat = false;
struct timespec next_publish_time {};

void print_usage()
{
	int major, minor, revision;
	// The library numbers are asked for at run time and are separate from CORV_VERSION, so the two
	// versions printed can differ.
	corvelane_lib_version(&major, &minor, &revision);
	printf("corvelane_pub is a simple MQTT client that will publish a message on a single topic and exit.\n");
	printf("corvelane_pub version %s running on libcorvelane %d.%d.%d.\n\n", CORV_VERSION, major, minor, revision);
	printf("Usage: corvelane_pub {[-h host] [--unix path] [-p port] [-u username] [-P password] -t topic | -L URL}\n"
		   "                     {-f file | -l | -n | -m message | -s}\n"
		   "                     [-c] [-k keepalive] [-q qos] [-r] [--repeat N] [--repeat-delay time] [-x session-expiry]\n"
		   "                     [-A bind_address] [--nodelay] [-i id] [-I id_prefix] [-d] [--quiet] [-M max_inflight]\n"
		   "                     [-V protocol-version] [-D command identifier value] [-o options-file]\n"
		   "                     [--will-topic [--will-payload payload] [--will-qos qos] [--will-retain]]\n"
		   "                     [{--cafile file | --capath dir} [--cert file] [--key file] [--ciphers ciphers]\n"
		   "                      [--insecure] [--tls-alpn protocol] [--tls-engine engine] [--keyform keyform]\n"
		   "                      [--tls-engine-kpass-sha1 sha1] [--tls-keylog file] [--tls-use-os-certs]\n"
		   "                      [--tls-version version]]\n"
		   "                     [--psk hex-key --psk-identity identity [--ciphers ciphers]] [--no-tls]\n"
		   "                     [--proxy socks-url]\n"
		   "       corvelane_pub --help\n\n");
	// This text is itself the printf format and has no arguments, so a percent sign added to it
	// must be doubled.
	printf(" -A : bind the outgoing socket to this host/ip address.\n"
		   " -c : disable clean session/enable persistent client mode.\n"
		   " -d : enable debug messages.\n"
		   " -D : MQTT v5 property: -D command identifier value (user-property takes name and value).\n"
		   " -f : send the contents of a file as the message.\n"
		   " -h : broker host to connect to. Defaults to localhost.\n"
		   " -i : id to use for this client. Defaults to corvelane_pub_ appended with the process id.\n"
		   " -I : define the client id as id_prefix appended with the process id.\n"
		   " -k : keep alive in seconds for this client. Defaults to 60.\n"
		   " -L : specify user, password, hostname, port and topic as a URL:\n"
		   "      mqtt(s)://[username[:password]@]host[:port]/topic, or ws(s)://... for MQTT over WebSockets\n"
		   " -l : read messages from stdin, sending a separate message for each line.\n"
		   " -m : message payload to send.\n"
		   " -M : the maximum inflight messages for QoS 1/2. Defaults to 20.\n"
		   " -n : send a null (zero length) message.\n"
		   " -o : read options from this file (default: $XDG_CONFIG_HOME/corvelane_pub or\n"
		   "      $HOME/.config/corvelane_pub). A file named with -o must exist; the default one may not.\n"
		   " -p : network port to connect to. Defaults to 1883 for plain MQTT and 8883 for MQTT over TLS.\n"
		   " -P : provide a password.\n"
		   " -q : quality of service level to use for all messages. Defaults to 0.\n"
		   " -r : message should be retained.\n"
		   " -s : read message from stdin, sending the entire input as a message.\n"
		   " -t : mqtt topic to publish to.\n"
		   " -u : provide a username.\n"
		   " -V : specify the version of the MQTT protocol to use: mqttv31, mqttv311 or mqttv5 (default mqttv311).\n"
		   " -x : set the session-expiry-interval property on the CONNECT packet (MQTT v5).\n"
		   " --help : display this message.\n"
		   " --nodelay : disable Nagle's algorithm.\n"
		   " --no-tls : do not use TLS even if TLS options are given.\n"
		   " --quiet : don't print error messages.\n"
		   " --repeat : publish the message this many times.\n"
		   " --repeat-delay : seconds (may be fractional) to wait between repeats.\n"
		   " --unix : connect to a broker through a Unix domain socket.\n"
		   " --ws : use MQTT over WebSockets (ws:// and wss:// URLs given with -L choose it too).\n"
		   " --version : print the version and exit.\n"
		   " --will-payload : payload for the client Will. Requires --will-topic.\n"
		   " --will-qos : QoS level for the client Will.\n"
		   " --will-retain : if given, make the client Will retained.\n"
		   " --will-topic : the topic on which to publish the client Will.\n"
		   " --cafile : path to a file containing trusted CA certificates to enable encrypted communication.\n"
		   " --capath : path to a directory containing trusted CA certificates.\n"
		   " --cert : client certificate for authentication, if required by server.\n"
		   " --key : client private key for authentication, if required by server.\n"
		   " --keyform : keyfile type, can be either \"pem\" or \"engine\".\n"
		   " --ciphers : openssl compatible list of TLS ciphers to support.\n"
		   " --tls-version : TLS protocol version, can be one of tlsv1.3 or tlsv1.2.\n"
		   " --tls-alpn : TLS application layer protocol negotiation.\n"
		   " --tls-engine : OpenSSL engine to use for TLS.\n"
		   " --tls-engine-kpass-sha1 : SHA1 of the engine key password.\n"
		   " --tls-keylog : append TLS session keys to this file (for debugging; it decrypts the session).\n"
		   " --tls-use-os-certs : load and trust the OS provided CA certificates.\n"
		   " --insecure : do not check that the server certificate hostname matches the remote hostname.\n"
		   " --psk : pre-shared-key in hexadecimal (no leading 0x) to enable TLS-PSK mode.\n"
		   " --psk-identity : client identity string for TLS-PSK mode.\n"
		   " --proxy : SOCKS5 proxy URL of the form socks5h://[username[:password]@]hostname[:port]\n\n"
		   "The exit status is 0 only when the connection and every publish were accepted: 1 for a\n"
		   "publish the broker refused or a usage error, the reason code for a refused connection.\n");
}

void print_version()
{
	int major, minor, revision;
	corvelane_lib_version(&major, &minor, &revision);
	printf("corvelane_pub version %s running on libcorvelane %d.%d.%d.\n\n", CORV_VERSION, major, minor, revision);
}

// The monotonic clock does not jump when the system time is set, so a repeat comes neither early
// nor late because of that. repeat_due must read the same clock, as it compares against times
// taken here.
void timespec_now(struct timespec *ts) { clock_gettime(CLOCK_MONOTONIC, ts); }

void disconnect_once(struct corvelane *corv)
{
	// exchange returns the old value, so one caller sees false and sends the DISCONNECT. With -l
	// the main thread and the network thread can both get here at about the same time; a separate
	// test and store could let both through.
	if(!disconnect_sent.exchange(true)) corvelane_disconnect_v5(corv, 0, cfg.disconnect_props);
}

/* Bookkeeping after a publish completed: PUBACK/PUBCOMP for QoS 1/2, the send itself for QoS 0
 * (the library reports no completion for QoS 0). */
void publish_done(struct corvelane *corv, int mid, int reason_code, const corvelane_property *props)
{
	// Stored before last_mid is read below. publish_lines does the reverse: it stores last_mid,
	// then reads last_mid_sent. With both orders kept, an acknowledgement that arrives just as the
	// input ends is noticed by at least one side.
	last_mid_sent = mid;
	if(reason_code >= 128) {
		publish_refused = true;
		err_printf(&cfg, "Warning: Publish %d failed: %s.\n", mid, corvelane_reason_string(reason_code));
		char *reason = nullptr;
		// The string read becomes the caller's to free. The QoS 0 path passes nullptr as props,
		// but with reason code 0, so it does not come this far.
		if(corvelane_property_read_string(props, MQTT_PROP_REASON_STRING, &reason, false)) {
			err_printf(&cfg, "%s\n", reason);
			corvelane_free(reason);
		}
	}
	// A refused publish counts as well; otherwise a run with --repeat would not reach its number
	// and would not disconnect.
	int count = ++publish_count;
	if(cfg.pub_mode != MSGMODE_STDIN_LINE) {
		// With --repeat 3, counts 1 and 2 each arm another publish and count 3 takes the
		// disconnect branch.
		if(count < cfg.repeat_count) {
			ready_for_repeat = true;
			// The delay runs from the completion of this publish, not from the moment it was sent,
			// so with QoS 1 or 2 the broker's answer time is added to the interval.
			timespec_now(&next_publish_time);
			next_publish_time.tv_sec += cfg.repeat_delay.tv_sec;
			next_publish_time.tv_nsec += cfg.repeat_delay.tv_usec * 1000;
			// Carries into the seconds, since tv_nsec has to stay below one second. With 900000000
			// ns now and a delay of 0.25 s the sum is 1150000000, which becomes one second more
			// and 150000000 ns. One carry is enough while both parts are below a second.
			if(next_publish_time.tv_nsec >= 1000000000) {
				next_publish_time.tv_sec++;
				next_publish_time.tv_nsec -= 1000000000;
			}
		} else {
			disconnect_once(corv);
		}
	} else if(mid == last_mid) {
		disconnect_once(corv);
	}
}

// Sends one message with the configured topic, QoS, retain flag and properties, and returns the
// library's result. Success means the library took the message; whether the broker accepts it is
// learned in publish_done. The error text is left to the caller.
int my_publish(struct corvelane *corv, const char *payload, int payloadlen)
{
	const char *topic = cfg.topic;
	/* With a Topic Alias only the first publish names the topic; later ones use the alias. */
	if(cfg.protocol_version == PROTOCOL_VERSION_v5 && cfg.topic_alias_used && !first_publish) topic = "";
	int mid = 0;
	int rc = corvelane_publish_v5(corv, &mid, topic, payloadlen, payload, cfg.qos, cfg.retain, cfg.publish_props);
	if(rc == CORV_ERR_SUCCESS) {
		// Cleared after a success only, so a failed first attempt does not use up the publish that
		// has to name the topic.
		first_publish = false;
		mid_sent = mid;
		// For QoS 0 the completion is handled inside this call. ready_for_repeat may therefore be
		// set again, or the disconnect sent, before my_publish returns, and callers must have
		// their own state in order before they call it.
		if(cfg.qos == 0) publish_done(corv, mid, 0, nullptr);
	}
	return rc;
}

void print_publish_error(int rc)
{
	switch(rc) {
		case CORV_ERR_NOMEM:
			err_printf(&cfg, "Error: Out of memory when trying to publish message.\n");
			break;
		case CORV_ERR_PROTOCOL:
			err_printf(&cfg, "Error: Protocol error when communicating with broker.\n");
			break;
		case CORV_ERR_INVAL:
			err_printf(&cfg, "Error: Invalid input. Does your topic contain '+' or '#'?\n");
			break;
		case CORV_ERR_NO_CONN:
			err_printf(&cfg, "Error: Client not connected when trying to publish.\n");
			break;
		case CORV_ERR_PAYLOAD_SIZE:
			err_printf(&cfg, "Error: Message payload is too large.\n");
			break;
		case CORV_ERR_QOS_NOT_SUPPORTED:
			err_printf(&cfg, "Error: Message QoS not supported on broker, try a lower QoS.\n");
			break;
		default:
			break;
	}
}

void print_connack_error(int rc)
{
	// MQTT 3.x return codes and MQTT 5 reason codes are separate number sets, so the text has to
	// come from the matching table: "not authorized" is 5 in 3.1.1 and 135 in 5.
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
	// Kept for main, which uses a nonzero value as the exit status.
	connack_result = rc;
	if(rc) {
		print_connack_error(rc);
		status = STATUS_CONN_REFUSED;
		return;
	}
	int prc = CORV_ERR_SUCCESS;
	switch(cfg.pub_mode) {
		case MSGMODE_STDIN_LINE:
			// With -l nothing is sent from here. The changed status releases the main thread from
			// its wait in publish_lines, and that thread reads and publishes the lines.
			status = STATUS_CONNECTED;
			return;
		case MSGMODE_NULL:
			prc = my_publish(corv, nullptr, 0);
			break;
		default:
			// Messages from -m, -f and -s share this path, as each ends up in cfg.message with its
			// length in cfg.msglen.
			prc = my_publish(corv, cfg.message, (int)cfg.msglen);
			break;
	}
	if(prc) {
		print_publish_error(prc);
		// After the disconnect publish_loop sees a normal end and returns success, so this
		// variable is what carries the failure to the exit status.
		publish_error = prc;
		disconnect_once(corv);
	}
}

void on_disconnect(struct corvelane *, void *, int rc, const corvelane_property *)
{
	// A nonzero rc means the connection ended without being asked to. The status is then left
	// alone, so that a lost connection does not pass for a normal end.
	if(rc == 0) status = STATUS_DISCONNECTED;
}

void on_publish(struct corvelane *corv, void *, int mid, int reason_code, const corvelane_property *props)
{
	// With -l this runs on the network thread while the main thread may be inside my_publish,
	// which is why the counters and ids used by publish_done are atomic.
	publish_done(corv, mid, reason_code, props);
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
	// The input is read as raw bytes and no terminator is added, so the message must be used
	// together with cfg.msglen and not as a C string.
	size_t cap = 1024, len = 0;
	char *buf = static_cast<char *>(corvelane_malloc(cap));
	if(!buf) {
		err_printf(&cfg, "Error: Out of memory.\n");
		return 1;
	}
	while(true) {
		// Keeps room for one full fread of 1024 bytes. After a full first block cap and len are
		// both 1024, so the buffer grows to 2048 before the next read.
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
		// Tested after each block, so input that is too long or endless stops here and does not
		// fill the memory first.
		if(len > CLIENT_MAX_PAYLOAD) {
			corvelane_free(buf);
			err_printf(&cfg, "Error: Message length must be less than %u bytes.\n\n", CLIENT_MAX_PAYLOAD);
			return 1;
		}
		// fread returns a short count both at the end of the input and on an error; ferror tells
		// the two apart.
		if(n < 1024) {
			if(ferror(stdin)) {
				corvelane_free(buf);
				err_printf(&cfg, "Error: Unable to read from stdin: %s.\n", strerror(errno));
				return 1;
			}
			break;
		}
	}
	if(len == 0) {
		corvelane_free(buf);
		err_printf(&cfg, "Error: Zero length input.\n");
		return 1;
	}
	// The old message is released once the new one is complete, so the error returns above leave
	// cfg.message as it was. From here on cfg holds the buffer.
	corvelane_free(cfg.message);
	cfg.message = buf;
	cfg.msglen = (long)len;
	return 0;
}

bool repeat_due()
{
	if(!ready_for_repeat) return false;
	struct timespec now;
	timespec_now(&now);
	// The seconds decide first and the nanoseconds count when the seconds are equal: a target of
	// 10 s and 500 ns is due at 10 s and 500 ns or at 11 s and 0 ns, but not at 10 s and 499 ns.
	return now.tv_sec > next_publish_time.tv_sec ||
		   (now.tv_sec == next_publish_time.tv_sec && now.tv_nsec >= next_publish_time.tv_nsec);
}

int publish_loop(struct corvelane *corv)
{
	int timeout = 1000;
	if(cfg.repeat_count > 1 && cfg.repeat_delay.tv_usec > 0) {
		// Half of the fractional part of the delay, in milliseconds, so that a due repeat is
		// noticed soon. A delay of 0.25 s has tv_usec 250000 and gives 125 ms; 0.001 s gives 0,
		// which is raised to 1.
		timeout = (int)(cfg.repeat_delay.tv_usec / 2000);
		if(timeout < 1) timeout = 1;
	}
	int rc;
	do {
		// The callbacks run inside this call. The first publish happens in on_connect and its
		// completion arms the repeat, so this loop sends the second and later messages.
		rc = corvelane_loop(corv, timeout, 1);
		if(rc == CORV_ERR_SUCCESS && repeat_due()) {
			// Must be cleared before my_publish: with QoS 0 that call completes the publish itself
			// and may arm the next repeat. Clearing afterwards would lose it and the run would
			// stop short.
			ready_for_repeat = false;
			int prc = my_publish(corv, cfg.pub_mode == MSGMODE_NULL ? nullptr : cfg.message,
								 cfg.pub_mode == MSGMODE_NULL ? 0 : (int)cfg.msglen);
			if(prc && prc != CORV_ERR_NO_CONN) {
				err_printf(&cfg, "Error sending repeat publish: %s\n", corvelane_strerror(prc));
				publish_error = prc;
				rc = prc;
			}
		}
	} while(rc == CORV_ERR_SUCCESS && status != STATUS_DISCONNECTED);
	// The pass that ends a requested disconnect may also return an error because the connection is
	// gone. The clean end takes precedence over that result.
	if(status == STATUS_DISCONNECTED) return CORV_ERR_SUCCESS;
	return rc;
}

void sleep_100ms()
{
	struct timespec ts = {0, 100000000};
	nanosleep(&ts, nullptr);
}

int publish_lines(struct corvelane *corv)
{
	// fgets can block the main thread for as long as no input comes. A network thread of its own
	// keeps the connection served meanwhile, with keep-alives and acknowledgements.
	int rc = corvelane_loop_start(corv);
	if(rc) {
		err_printf(&cfg, "Error: Unable to start the network thread: %s\n", corvelane_strerror(rc));
		return rc;
	}
	while(status == STATUS_CONNECTING) sleep_100ms();
	if(status == STATUS_CONN_REFUSED) {
		corvelane_loop_stop(corv, false);
		return CORV_ERR_CONN_REFUSED;
	}

	size_t cap = 1024;
	char *line = static_cast<char *>(corvelane_malloc(cap));
	if(!line) {
		err_printf(&cfg, "Error: Out of memory.\n");
		disconnect_once(corv);
		corvelane_loop_stop(corv, false);
		return CORV_ERR_NOMEM;
	}
	size_t len = 0;
	rc = CORV_ERR_SUCCESS;
	// Tells whether there is a publish whose acknowledgement can be awaited. Without one, as with
	// empty input, the disconnect has to be sent directly, or the wait at the end would not
	// finish.
	bool published = false;
	while(true) {
		// fgets needs room for one character and the terminator. For a line of 1500 characters the
		// first call stores 1023, leaving 1 byte free; the buffer then grows to 2048 and the next
		// call appends the rest.
		if(cap - len < 2) {
			char *grown = static_cast<char *>(corvelane_realloc(line, cap + 1024));
			if(!grown) {
				err_printf(&cfg, "Error: Out of memory.\n");
				rc = CORV_ERR_NOMEM;
				break;
			}
			line = grown;
			cap += 1024;
		}
		if(!fgets(line + len, (int)(cap - len), stdin)) {
			/* End of input: an unterminated last line goes out as it is. */
			if(len > 0) {
				int prc = my_publish(corv, line, (int)len);
				if(prc && prc != CORV_ERR_NO_CONN) rc = prc;
				else if(!prc) published = true;
			}
			break;
		}
		len += strlen(line + len);
		if(len == 0 || line[len - 1] != '\n') continue; /* longer than the buffer: read on */
		// The newline is not part of the message. An empty line has len 1 and goes out as a
		// message of zero length.
		int prc = my_publish(corv, line, (int)(len - 1));
		len = 0;
		if(prc && prc != CORV_ERR_NO_CONN) {
			rc = prc;
			break;
		}
		if(!prc) published = true;
	}
	corvelane_free(line);

	if(rc) {
		print_publish_error(rc);
		// Tells main that this result came from publishing, so that it does not report it once
		// more.
		publish_error = rc;
		disconnect_once(corv);
	} else if(!published) {
		disconnect_once(corv);
	} else {
		// Set after the last publish, when its id is known. From here on publish_done on the
		// network thread can recognise the final acknowledgement and disconnect.
		last_mid = mid_sent.load();
		/* The acknowledgement may have come before last_mid was known. */
		if(cfg.qos == 0 || last_mid_sent == last_mid) disconnect_once(corv);
	}
	status = status == STATUS_CONNECTED ? STATUS_INPUT_FINISHED : status.load();
	while(status != STATUS_DISCONNECTED && status != STATUS_CONN_REFUSED) sleep_100ms();
	// The network thread has to be stopped before main destroys the client and releases cfg,
	// because its callbacks use both.
	corvelane_loop_stop(corv, false);
	return rc;
}

} // namespace

// Loads the options and the message first, then creates the client, installs the callbacks,
// connects and hands over to publish_lines for -l or publish_loop for the rest. An unusable file
// or empty stdin thus ends the program before a connection is opened. Each early return releases
// what has been set up so far.
int main(int argc, char *argv[])
{
	corvelane_lib_init();

	int rc = client_config_load(&cfg, CLIENT_PUB, argc, argv);
	if(rc) {
		client_config_load_report(&cfg, rc, "corvelane_pub", print_usage, print_version);
		client_config_cleanup(&cfg);
		corvelane_lib_cleanup();
		return 1;
	}

	if(cfg.pub_mode == MSGMODE_FILE && client_load_file(&cfg)) {
		err_printf(&cfg, "Error loading input file \"%s\".\n", cfg.file);
		client_config_cleanup(&cfg);
		corvelane_lib_cleanup();
		return 1;
	}
	if(cfg.pub_mode == MSGMODE_STDIN_FILE && load_stdin()) {
		err_printf(&cfg, "Error loading input from stdin.\n");
		client_config_cleanup(&cfg);
		corvelane_lib_cleanup();
		return 1;
	}
	if(!cfg.topic || cfg.pub_mode == MSGMODE_NONE) {
		err_printf(&cfg, "Error: Both topic and message must be supplied.\n");
		print_usage();
		client_config_cleanup(&cfg);
		corvelane_lib_cleanup();
		return 1;
	}

	if(clientid_generate(&cfg)) {
		client_config_cleanup(&cfg);
		corvelane_lib_cleanup();
		return 1;
	}
	struct corvelane *corv = corvelane_new(cfg.id, cfg.clean_session, nullptr);
	if(!corv) {
		// errno has to be read right after corvelane_new, before another call can change it.
		if(errno == ENOMEM) {
			err_printf(&cfg, "Error: Out of memory.\n");
		} else {
			err_printf(&cfg, "Error: Invalid id.\n");
		}
		client_config_cleanup(&cfg);
		corvelane_lib_cleanup();
		return 1;
	}
	corvelane_log_callback_set(corv, on_log);
	// Installed before client_connect, because on_connect sends the first message and the later
	// steps depend on the other callbacks.
	corvelane_connect_v5_callback_set(corv, on_connect);
	corvelane_disconnect_v5_callback_set(corv, on_disconnect);
	corvelane_publish_v5_callback_set(corv, on_publish);

	if(client_opts_set(corv, &cfg)) {
		corvelane_destroy(corv);
		client_config_cleanup(&cfg);
		corvelane_lib_cleanup();
		return 1;
	}
	rc = client_connect(corv, &cfg);
	if(rc) {
		/* client_connect has ended the library already. */
		corvelane_destroy(corv);
		client_config_cleanup(&cfg);
		return rc;
	}

	if(cfg.pub_mode == MSGMODE_STDIN_LINE) {
		rc = publish_lines(corv);
	} else {
		rc = publish_loop(corv);
	}
	corvelane_destroy(corv);
	corvelane_lib_cleanup();

	// A failed repeat sets both rc and publish_error and has printed its text in publish_loop, so
	// the same result is not printed again here.
	if(rc && rc != publish_error) err_printf(&cfg, "Error: %s\n", corvelane_strerror(rc));
	// The broker's refusal comes first, then the result of the loop, then a failed publish call,
	// then a publish the broker refused. A connection refused with 135 exits with 135, even if the
	// loop returned an error of its own.
	int exit_status = connack_result ? connack_result.load() : rc;
	if(!exit_status && publish_error) exit_status = publish_error;
	if(!exit_status && publish_refused) exit_status = 1;
	// Released last, as err_printf and the tests above still use cfg.
	client_config_cleanup(&cfg);
	return exit_status;
}
