/* Test driver of libcorvelanepp: a class that overrides only on_message (plus on_log, to prove that
 * nothing else is called) subscribes to one topic and prints what it receives.
 *
 *   corv_testclientpp PORT TOPIC COUNT [reinit] [auth METHOD] [version]
 *
 * reinit: re-initialise the client before connecting (overrides must still be called).
 * auth METHOD: MQTT 5 connect with that authentication method; the class does not override
 *   on_ext_auth, so a challenge ends the loop with 11.
 * version: print corvpp::lib_version and exit.
 * Output: "MSG topic payload", "CALLED name" for any other operation, "RESULT rc". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "corvelane.hpp"

namespace {

class Receiver : public corvpp::corvelanepp {
public:
	Receiver(const char *id, int want) : corvelanepp(id, true), want_(want) {}

	void on_message(const struct corvelane_message *message) override
	{
		printf("MSG %s %.*s\n", message->topic, message->payloadlen,
			   message->payload ? static_cast<const char *>(message->payload) : "");
		fflush(stdout);
		if(++count_ >= want_) disconnect();
	}

private:
	int want_;
	int count_ = 0;
};

} // namespace

int main(int argc, char *argv[])
{
	if(argc >= 2 && !strcmp(argv[1], "version")) {
		int major = -1, minor = -1, revision = -1;
		int v = corvpp::lib_version(&major, &minor, &revision);
		printf("VERSION %d %d.%d.%d\n", v, major, minor, revision);
		return 0;
	}
	if(argc < 4) {
		fprintf(stderr, "usage: corv_testclientpp PORT TOPIC COUNT [reinit] [auth METHOD]\n");
		return 2;
	}
	int port = atoi(argv[1]);
	const char *topic = argv[2];
	int want = atoi(argv[3]);
	bool reinit = false;
	const char *auth_method = NULL;
	for(int i = 4; i < argc; i++) {
		if(!strcmp(argv[i], "reinit")) reinit = true;
		if(!strcmp(argv[i], "auth") && i + 1 < argc) auth_method = argv[++i];
	}

	corvpp::lib_init();
	int rc;
	{
		Receiver client("corvpp-receiver", want);
		if(reinit && (rc = client.reinitialise("corvpp-receiver", true)) != 0) {
			printf("RESULT %d\n", rc);
			return 1;
		}
		if(auth_method) {
			client.int_option(CORV_OPT_PROTOCOL_VERSION, 5);
			corvelane_property *props = NULL;
			corvelane_property_add_string(&props, MQTT_PROP_AUTHENTICATION_METHOD, auth_method);
			rc = client.connect_v5("127.0.0.1", port, 60, NULL, props);
			corvelane_property_free_all(&props);
		} else {
			rc = client.connect("127.0.0.1", port, 60);
		}
		if(rc == 0 && !auth_method) rc = client.subscribe(NULL, topic, 1);
		if(rc == 0) {
			printf("READY\n");
			fflush(stdout);
			rc = client.loop_forever();
		}
		printf("RESULT %d\n", rc);
	}
	corvpp::lib_cleanup();
	return rc == 0 ? 0 : 1;
}
