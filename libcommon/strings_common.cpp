// Texts for result codes, MQTT v5 reason codes and MQTT 3.1.1 CONNACK codes, and packet-type names.
// All texts are constants: callers never free them.
#include <cerrno>
#include <cstring>
#include <strings.h>

#include "corvelane.h"

extern "C" {

const char *corvelane_strerror(int corv_errno)
{
	switch (corv_errno) {
	case CORV_ERR_QUOTA_EXCEEDED:
		return "Quota exceeded";
	case CORV_ERR_AUTH_DELAYED:
		return "Authentication delayed";
	case CORV_ERR_AUTH_CONTINUE:
		return "Continue with authentication";
	case CORV_ERR_NO_SUBSCRIBERS:
		return "No subscribers";
	case CORV_ERR_SUB_EXISTS:
		return "Subscription already exists";
	case CORV_ERR_CONN_PENDING:
		return "Connection pending";
	case CORV_ERR_SUCCESS:
		return "No error";
	case CORV_ERR_NOMEM:
		return "Out of memory";
	case CORV_ERR_PROTOCOL:
		return "A network protocol error occurred when communicating with the broker";
	case CORV_ERR_INVAL:
		return "Invalid input";
	case CORV_ERR_NO_CONN:
		return "The client is not currently connected";
	case CORV_ERR_CONN_REFUSED:
		return "The connection was refused";
	case CORV_ERR_NOT_FOUND:
		return "Message not found (internal error)";
	case CORV_ERR_CONN_LOST:
		return "The connection was lost";
	case CORV_ERR_TLS:
		return "A TLS error occurred";
	case CORV_ERR_PAYLOAD_SIZE:
		return "Payload too large";
	case CORV_ERR_NOT_SUPPORTED:
		return "This feature is not supported";
	case CORV_ERR_AUTH:
		return "Authorisation failed";
	case CORV_ERR_ACL_DENIED:
		return "Access denied by ACL";
	case CORV_ERR_UNKNOWN:
		return "Unknown error";
	case CORV_ERR_ERRNO:
		return strerror(errno);
	case CORV_ERR_EAI:
		return "Lookup error";
	case CORV_ERR_PROXY:
		return "Proxy error";
	case CORV_ERR_PLUGIN_DEFER:
		return "Plugin deferring result";
	case CORV_ERR_MALFORMED_UTF8:
		return "Malformed UTF-8";
	case CORV_ERR_KEEPALIVE:
		return "Keepalive exceeded";
	case CORV_ERR_LOOKUP:
		return "DNS Lookup failed";
	case CORV_ERR_MALFORMED_PACKET:
		return "Malformed packet";
	case CORV_ERR_DUPLICATE_PROPERTY:
		return "Duplicate property in property list";
	case CORV_ERR_TLS_HANDSHAKE:
		return "TLS handshake failed";
	case CORV_ERR_QOS_NOT_SUPPORTED:
		return "Requested QoS not supported on server";
	case CORV_ERR_OVERSIZE_PACKET:
		return "Packet larger than supported by the server";
	case CORV_ERR_OCSP:
		return "OCSP error";
	case CORV_ERR_TIMEOUT:
		return "Timeout";
	case CORV_ERR_ALREADY_EXISTS:
		return "Entry already exists";
	case CORV_ERR_PLUGIN_IGNORE:
		return "Ignore plugin";
	case CORV_ERR_HTTP_BAD_ORIGIN:
		return "Bad http origin";
	default:
		break;
	}
	if (corv_errno < 128) {
		return "Unknown error";
	}
	// Reason codes that handlers pass through; a few keep their historical wording, the rest
	// share the reason-code texts.
	switch (corv_errno) {
	case MQTT_RC_UNSPECIFIED:
		return "Unspecified error";
	case MQTT_RC_IMPLEMENTATION_SPECIFIC:
		return "Implementaion specific error";
	case MQTT_RC_CLIENTID_NOT_VALID:
		return "Client identifier not valid";
	case MQTT_RC_BAD_USERNAME_OR_PASSWORD:
		return "Bad username or password";
	case MQTT_RC_SERVER_UNAVAILABLE:
		return "Server unavailable";
	case MQTT_RC_SERVER_BUSY:
		return "Server busy";
	case MQTT_RC_BANNED:
		return "Banned";
	case MQTT_RC_BAD_AUTHENTICATION_METHOD:
		return "Bad authentication method";
	case MQTT_RC_SESSION_TAKEN_OVER:
		return "Session taken over";
	case MQTT_RC_RECEIVE_MAXIMUM_EXCEEDED:
		return "Receive maximum exceeded";
	case MQTT_RC_TOPIC_ALIAS_INVALID:
		return "Topic alias invalid";
	case MQTT_RC_ADMINISTRATIVE_ACTION:
		return "Administrative action";
	case MQTT_RC_RETAIN_NOT_SUPPORTED:
		return "Retain not supported";
	case MQTT_RC_CONNECTION_RATE_EXCEEDED:
		return "Connection rate exceeded";
	default:
		return corvelane_reason_string(corv_errno);
	}
}

const char *corvelane_reason_string(int reason_code)
{
	switch (reason_code) {
	case 0:
		return "Success";
	case 1:
		return "Granted QoS 1";
	case 2:
		return "Granted QoS 2";
	case 4:
		return "Disconnect with Will Message";
	case 16:
		return "No matching subscribers";
	case 17:
		return "No subscription existed";
	case 24:
		return "Continue authentication";
	case 25:
		return "Re-authenticate";
	case 128:
		return "Unspecified error";
	case 129:
		return "Malformed Packet";
	case 130:
		return "Protocol Error";
	case 131:
		return "Implementation specific error";
	case 132:
		return "Unsupported Protocol Version";
	case 133:
		return "Client Identifier not valid";
	case 134:
		return "Bad User Name or Password";
	case 135:
		return "Not authorized";
	case 136:
		return "Server unavailable";
	case 137:
		return "Server busy";
	case 138:
		return "Banned";
	case 139:
		return "Server shutting down";
	case 140:
		return "Bad authentication method";
	case 141:
		return "Keep Alive timeout";
	case 142:
		return "Session taken over";
	case 143:
		return "Topic Filter invalid";
	case 144:
		return "Topic Name invalid";
	case 145:
		return "Packet Identifier in use";
	case 146:
		return "Packet Identifier not found";
	case 147:
		return "Receive Maximum exceeded";
	case 148:
		return "Topic Alias invalid";
	case 149:
		return "Packet too large";
	case 150:
		return "Message rate too high";
	case 151:
		return "Quota exceeded";
	case 152:
		return "Administrative action";
	case 153:
		return "Payload format invalid";
	case 154:
		return "Retain not supported";
	case 155:
		return "QoS not supported";
	case 156:
		return "Use another server";
	case 157:
		return "Server moved";
	case 158:
		return "Shared Subscriptions not supported";
	case 159:
		return "Connection rate exceeded";
	case 160:
		return "Maximum connect time";
	case 161:
		return "Subscription identifiers not supported";
	case 162:
		return "Wildcard Subscriptions not supported";
	default:
		return "Unknown reason";
	}
}

const char *corvelane_connack_string(int connack_code)
{
	switch (connack_code) {
	case 0:
		return "Connection Accepted";
	case 1:
		return "Connection Refused: unacceptable protocol version";
	case 2:
		return "Connection Refused: identifier rejected";
	case 3:
		return "Connection Refused: broker unavailable";
	case 4:
		return "Connection Refused: bad user name or password";
	case 5:
		return "Connection Refused: not authorised";
	default:
		return "Connection Refused: unknown reason";
	}
}

int corvelane_string_to_command(const char *str, int *cmd)
{
	// PINGREQ/PINGRESP carry no properties, so the property option parser never needs them.
	static const struct {
		const char *name;
		int command;
	} commands[] = {
	    {"connect", CMD_CONNECT},   {"connack", CMD_CONNACK},
	    {"publish", CMD_PUBLISH},   {"puback", CMD_PUBACK},
	    {"pubrec", CMD_PUBREC},     {"pubrel", CMD_PUBREL},
	    {"pubcomp", CMD_PUBCOMP},   {"subscribe", CMD_SUBSCRIBE},
	    {"suback", CMD_SUBACK},     {"unsubscribe", CMD_UNSUBSCRIBE},
	    {"unsuback", CMD_UNSUBACK}, {"disconnect", CMD_DISCONNECT},
	    {"auth", CMD_AUTH},         {"will", CMD_WILL},
	};
	if (cmd == nullptr) {
		return CORV_ERR_INVAL;
	}
	*cmd = 0;
	if (str == nullptr) {
		return CORV_ERR_INVAL;
	}
	for (const auto &entry : commands) {
		if (strcasecmp(str, entry.name) == 0) {
			*cmd = entry.command;
			return CORV_ERR_SUCCESS;
		}
	}
	return CORV_ERR_INVAL;
}
}
