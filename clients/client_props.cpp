/* The -D / --property option: "-D command property-name value [value]" adds one MQTT v5 property to
 * the list of the packet it names. */
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "client_shared.h"

namespace {

bool parse_number(const char *text, long long *out)
{
	if(!text || !*text) return false;
	char *end = nullptr;
	errno = 0;
	long long v = strtoll(text, &end, 10);
	if(errno || *end) return false;
	*out = v;
	return true;
}

/* Numeric properties whose valid values are narrower than their type's: a server would refuse
 * anything else as a protocol error, which says nothing about the option that caused it. */
bool value_range(int identifier, long long *min, long long *max)
{
	switch(identifier) {
		case MQTT_PROP_PAYLOAD_FORMAT_INDICATOR:
		case MQTT_PROP_REQUEST_PROBLEM_INFORMATION:
		case MQTT_PROP_REQUEST_RESPONSE_INFORMATION:
			*min = 0;
			*max = 1;
			return true;
		case MQTT_PROP_TOPIC_ALIAS:
		case MQTT_PROP_RECEIVE_MAXIMUM:
			*min = 1;
			*max = 65535;
			return true;
		case MQTT_PROP_MAXIMUM_PACKET_SIZE:
			*min = 1;
			*max = UINT32_MAX;
			return true;
		case MQTT_PROP_SUBSCRIPTION_IDENTIFIER:
			*min = 1;
			*max = 268435455;
			return true;
		default:
			return false;
	}
}

} // namespace

extern "C" int cfg_parse_property(corv_config *cfg, int argc, char *argv[], int *index)
{
	int i = *index;
	if(i + 3 >= argc) {
		err_printf(cfg, "Error: --property argument given but not enough arguments specified.\n\n");
		return CORV_ERR_INVAL;
	}
	const char *cmdname = argv[i + 1];
	const char *propname = argv[i + 2];

	int cmd = 0;
	if(corvelane_string_to_command(cmdname, &cmd)) {
		err_printf(cfg, "Error: Invalid command %s given in --property argument.\n\n", cmdname);
		return CORV_ERR_INVAL;
	}
	int identifier = 0, type = 0;
	if(corvelane_string_to_property_info(propname, &identifier, &type)) {
		err_printf(cfg, "Error: Invalid property name %s given in --property argument.\n\n", propname);
		return CORV_ERR_INVAL;
	}
	if(corvelane_property_check_command(cmd, identifier)) {
		err_printf(cfg, "Error: %s property not allowed for %s in --property argument.\n\n", propname, cmdname);
		return CORV_ERR_INVAL;
	}

	corvelane_property **list = nullptr;
	switch(cmd) {
		case CMD_CONNECT:
			list = &cfg->connect_props;
			break;
		case CMD_PUBLISH:
			if(identifier == MQTT_PROP_TOPIC_ALIAS) cfg->topic_alias_used = true;
			if(identifier == MQTT_PROP_SUBSCRIPTION_IDENTIFIER) {
				err_printf(cfg, "Error: %s property not supported for %s in --property argument.\n\n", propname,
						   cmdname);
				return CORV_ERR_INVAL;
			}
			list = &cfg->publish_props;
			break;
		case CMD_SUBSCRIBE:
			list = &cfg->subscribe_props;
			break;
		case CMD_UNSUBSCRIBE:
			list = &cfg->unsubscribe_props;
			break;
		case CMD_DISCONNECT:
			list = &cfg->disconnect_props;
			break;
		case CMD_WILL:
			list = &cfg->will_props;
			break;
		case CMD_AUTH:
		case CMD_PUBACK:
		case CMD_PUBREC:
		case CMD_PUBREL:
		case CMD_PUBCOMP:
		case CMD_SUBACK:
		case CMD_UNSUBACK:
			err_printf(cfg, "Error: %s property not supported for %s in --property argument.\n\n", propname, cmdname);
			return CORV_ERR_NOT_SUPPORTED;
		default:
			return CORV_ERR_INVAL;
	}

	const char *value = argv[i + 3];
	long long number = 0, min = 0, max = 0;
	if(value_range(identifier, &min, &max) && parse_number(value, &number) && (number < min || number > max)) {
		err_printf(cfg, "Error: Property value (%lld) out of range for property %s.\n\n", number, propname);
		return CORV_ERR_INVAL;
	}
	int rc = 0;
	switch(type) {
		case MQTT_PROP_TYPE_BYTE:
		case MQTT_PROP_TYPE_INT16: {
			long limit = type == MQTT_PROP_TYPE_BYTE ? 255 : 65535;
			if(!parse_number(value, &number)) {
				err_printf(cfg, "Error: Property value %s is not a number for property %s.\n\n", value, propname);
				return CORV_ERR_INVAL;
			}
			if(number < 0 || number > limit) {
				err_printf(cfg, "Error: Property value (%ld) out of range for property %s.\n\n", (long)number,
						   propname);
				return CORV_ERR_INVAL;
			}
			rc = type == MQTT_PROP_TYPE_BYTE ? corvelane_property_add_byte(list, identifier, (uint8_t)number)
											 : corvelane_property_add_int16(list, identifier, (uint16_t)number);
			break;
		}
		case MQTT_PROP_TYPE_INT32:
		case MQTT_PROP_TYPE_VARINT:
			if(!parse_number(value, &number)) {
				err_printf(cfg, "Error: Property value %s is not a number for property %s.\n\n", value, propname);
				return CORV_ERR_INVAL;
			}
			if(number < 0 || number > UINT32_MAX) {
				err_printf(cfg, "Error: Property value (%lld) out of range for property %s.\n\n", number, propname);
				return CORV_ERR_INVAL;
			}
			rc = type == MQTT_PROP_TYPE_INT32 ? corvelane_property_add_int32(list, identifier, (uint32_t)number)
											  : corvelane_property_add_varint(list, identifier, (uint32_t)number);
			break;
		case MQTT_PROP_TYPE_BINARY: {
			size_t len = strlen(value);
			if(len > 65535) {
				err_printf(cfg, "Error: Property value too long for property %s.\n\n", propname);
				return CORV_ERR_INVAL;
			}
			rc = corvelane_property_add_binary(list, identifier, value, (uint16_t)len);
			break;
		}
		case MQTT_PROP_TYPE_STRING:
			rc = corvelane_property_add_string(list, identifier, value);
			break;
		case MQTT_PROP_TYPE_STRING_PAIR:
			if(i + 4 >= argc) {
				err_printf(cfg, "Error: --property argument given but not enough arguments specified.\n\n");
				return CORV_ERR_INVAL;
			}
			rc = corvelane_property_add_string_pair(list, identifier, value, argv[i + 4]);
			i++;
			break;
		default:
			return CORV_ERR_INVAL;
	}
	if(rc) {
		err_printf(cfg, "Error adding property %s %d\n", propname, type);
		return rc;
	}
	*index = i + 3;
	return CORV_ERR_SUCCESS;
}
