// Result, reason and CONNACK texts, and packet-type names.
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "corvelane.h"

namespace
{

// One expected result, shared by the three table tests below. The code is a plain int so that a
// row can also hold values outside the known range, such as -7 or 255, and check the fallback
// text.
struct code_text {
	int code;
	const char *text;
};

TEST(Strings, StrerrorTable)
{
	// Known codes are mixed with neighbours that must fall back: -7 lies below the lowest known
	// code, and 13, 28 to 30, 34 and 127 have no text of their own. From 128 up the fallback
	// changes: 127 gives "Unknown error" but 163 gives "Unknown reason", because unlisted high
	// codes take their text from the reason-code table. CORV_ERR_ERRNO has a text that varies with
	// errno, so it cannot sit in a fixed table and is tested separately.
	const code_text cases[] = {
	    {-7, "Unknown error"},
	    {-6, "Quota exceeded"},
	    {-5, "Authentication delayed"},
	    {-4, "Continue with authentication"},
	    {-3, "No subscribers"},
	    {-2, "Subscription already exists"},
	    {-1, "Connection pending"},
	    {0, "No error"},
	    {1, "Out of memory"},
	    {2, "A network protocol error occurred when communicating with the broker"},
	    {3, "Invalid input"},
	    {4, "The client is not currently connected"},
	    {5, "The connection was refused"},
	    {6, "Message not found (internal error)"},
	    {7, "The connection was lost"},
	    {8, "A TLS error occurred"},
	    {9, "Payload too large"},
	    {10, "This feature is not supported"},
	    {11, "Authorisation failed"},
	    {12, "Access denied by ACL"},
	    {13, "Unknown error"},
	    {15, "Lookup error"},
	    {16, "Proxy error"},
	    {17, "Plugin deferring result"},
	    {18, "Malformed UTF-8"},
	    {19, "Keepalive exceeded"},
	    {20, "DNS Lookup failed"},
	    {21, "Malformed packet"},
	    {22, "Duplicate property in property list"},
	    {23, "TLS handshake failed"},
	    {24, "Requested QoS not supported on server"},
	    {25, "Packet larger than supported by the server"},
	    {26, "OCSP error"},
	    {27, "Timeout"},
	    {28, "Unknown error"},
	    {29, "Unknown error"},
	    {30, "Unknown error"},
	    {31, "Entry already exists"},
	    {32, "Ignore plugin"},
	    {33, "Bad http origin"},
	    {34, "Unknown error"},
	    {127, "Unknown error"},
	    // Reason codes with their own wording here...
	    {128, "Unspecified error"},
	    {131, "Implementaion specific error"},
	    {133, "Client identifier not valid"},
	    {134, "Bad username or password"},
	    {136, "Server unavailable"},
	    {137, "Server busy"},
	    {138, "Banned"},
	    {140, "Bad authentication method"},
	    {142, "Session taken over"},
	    {147, "Receive maximum exceeded"},
	    {148, "Topic alias invalid"},
	    {152, "Administrative action"},
	    {154, "Retain not supported"},
	    {159, "Connection rate exceeded"},
	    // ...and the others borrowed from the reason-code table.
	    {129, "Malformed Packet"},
	    {135, "Not authorized"},
	    {162, "Wildcard Subscriptions not supported"},
	    {163, "Unknown reason"},
	};
	for (const auto &c : cases) {
		// The comparison is exact, including case: 133 reads "Client identifier not valid" here
		// but "Client Identifier not valid" from corvelane_reason_string, so the two tables cannot
		// be merged without changing results. EXPECT rather than ASSERT lets the loop report each
		// wrong row in one run.
		EXPECT_STREQ(corvelane_strerror(c.code), c.text) << "code " << c.code;
	}
}

TEST(Strings, StrerrorErrnoFollowsCurrentErrno)
{
	// errno has to be set directly before the call, since a library call in between may overwrite
	// it.
	errno = ENOENT;
	EXPECT_STREQ(corvelane_strerror(CORV_ERR_ERRNO), strerror(ENOENT));
	// A second, different errno shows that the text is looked up at each call and not kept from
	// the first one.
	errno = EACCES;
	EXPECT_STREQ(corvelane_strerror(CORV_ERR_ERRNO), strerror(EACCES));
}

TEST(Strings, ReasonStringTable)
{
	// Numbers are reused between the tables: 4 is a disconnect reason here, "not currently
	// connected" in corvelane_strerror and a login refusal in corvelane_connack_string. The rows
	// at the end probe the gaps and edges: 3 and 127 lie between known codes, -1 and 163 just
	// outside them, and 255 is the highest value one byte can hold.
	const code_text cases[] = {
	    {0, "Success"},
	    {1, "Granted QoS 1"},
	    {2, "Granted QoS 2"},
	    {4, "Disconnect with Will Message"},
	    {16, "No matching subscribers"},
	    {17, "No subscription existed"},
	    {24, "Continue authentication"},
	    {25, "Re-authenticate"},
	    {128, "Unspecified error"},
	    {129, "Malformed Packet"},
	    {130, "Protocol Error"},
	    {131, "Implementation specific error"},
	    {132, "Unsupported Protocol Version"},
	    {133, "Client Identifier not valid"},
	    {134, "Bad User Name or Password"},
	    {135, "Not authorized"},
	    {136, "Server unavailable"},
	    {137, "Server busy"},
	    {138, "Banned"},
	    {139, "Server shutting down"},
	    {140, "Bad authentication method"},
	    {141, "Keep Alive timeout"},
	    {142, "Session taken over"},
	    {143, "Topic Filter invalid"},
	    {144, "Topic Name invalid"},
	    {145, "Packet Identifier in use"},
	    {146, "Packet Identifier not found"},
	    {147, "Receive Maximum exceeded"},
	    {148, "Topic Alias invalid"},
	    {149, "Packet too large"},
	    {150, "Message rate too high"},
	    {151, "Quota exceeded"},
	    {152, "Administrative action"},
	    {153, "Payload format invalid"},
	    {154, "Retain not supported"},
	    {155, "QoS not supported"},
	    {156, "Use another server"},
	    {157, "Server moved"},
	    {158, "Shared Subscriptions not supported"},
	    {159, "Connection rate exceeded"},
	    {160, "Maximum connect time"},
	    {161, "Subscription identifiers not supported"},
	    {162, "Wildcard Subscriptions not supported"},
	    {-1, "Unknown reason"},
	    {3, "Unknown reason"},
	    {127, "Unknown reason"},
	    {163, "Unknown reason"},
	    {255, "Unknown reason"},
	};
	for (const auto &c : cases) {
		EXPECT_STREQ(corvelane_reason_string(c.code), c.text) << "code " << c.code;
	}
}

TEST(Strings, ConnackStringTable)
{
	// Codes 0 to 5 have their own text. Anything else, negative values included, still reads as a
	// refusal, so an unknown code is never reported as accepted.
	const code_text cases[] = {
	    {0, "Connection Accepted"},
	    {1, "Connection Refused: unacceptable protocol version"},
	    {2, "Connection Refused: identifier rejected"},
	    {3, "Connection Refused: broker unavailable"},
	    {4, "Connection Refused: bad user name or password"},
	    {5, "Connection Refused: not authorised"},
	    {6, "Connection Refused: unknown reason"},
	    {-1, "Connection Refused: unknown reason"},
	    {255, "Connection Refused: unknown reason"},
	};
	for (const auto &c : cases) {
		EXPECT_STREQ(corvelane_connack_string(c.code), c.text) << "code " << c.code;
	}
}

TEST(Strings, StringToCommand)
{
	// Upper, lower and mixed case must all work, as "PUBLISH", "puback" and "PubRel" show. The
	// whole name has to match: "CONNACT" is one letter off and "publish " has a trailing space,
	// and both are refused. The ping packets exist in MQTT but are not accepted as names here.
	const struct {
		const char *name;
		int rc;
		int cmd;
	} cases[] = {
	    {"connect", 0, CMD_CONNECT},     {"connack", 0, CMD_CONNACK},
	    {"PUBLISH", 0, CMD_PUBLISH},     {"puback", 0, CMD_PUBACK},
	    {"pubrec", 0, CMD_PUBREC},       {"PubRel", 0, CMD_PUBREL},
	    {"pubcomp", 0, CMD_PUBCOMP},     {"subscribe", 0, CMD_SUBSCRIBE},
	    {"suback", 0, CMD_SUBACK},       {"unsubscribe", 0, CMD_UNSUBSCRIBE},
	    {"unsuback", 0, CMD_UNSUBACK},   {"disconnect", 0, CMD_DISCONNECT},
	    {"auth", 0, CMD_AUTH},           {"WILL", 0, CMD_WILL},
	    {"CONNACT", CORV_ERR_INVAL, 0},  {"pingreq", CORV_ERR_INVAL, 0},
	    {"pingresp", CORV_ERR_INVAL, 0}, {"", CORV_ERR_INVAL, 0},
	    {"publish ", CORV_ERR_INVAL, 0},
	};
	for (const auto &c : cases) {
		// Starting from -1 makes a missing write visible: refused names must set cmd to 0, so an
		// untouched -1 fails the second check.
		int cmd = -1;
		EXPECT_EQ(corvelane_string_to_command(c.name, &cmd), c.rc) << c.name;
		EXPECT_EQ(cmd, c.cmd) << c.name;
	}
}

} // namespace
