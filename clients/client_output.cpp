/* Message output: the format language is checked once when -F is parsed (client_format_check) and
 * interpreted for every message here. */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include <cjson/cJSON.h>

#include "client_output.h"

namespace {

/* One parsed conversion: %[flag][width][.precision][separator]letter. */
struct conversion {
	char flag = 0;       /* '-', '0' or 0 */
	int width = 0;       /* 0: none */
	int precision = -1;  /* -1: none */
	char separator = ' ';
	char letter = 0;
};

bool is_separator(char c)
{
	return c == ' ' || (c >= 0x21 && c <= 0x7E && c != '%' && !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
																  (c >= 'a' && c <= 'z')));
}

/* Reads one conversion starting after the percent sign; returns the index of the letter or -1 when
 * the format ends first. Digit runs are bounded so a huge width cannot overflow. */
long parse_conversion(const char *fmt, long i, conversion &conv)
{
	if(fmt[i] == '-' || fmt[i] == '0') conv.flag = fmt[i++];
	while(fmt[i] >= '0' && fmt[i] <= '9') {
		if(conv.width < 100000) conv.width = conv.width * 10 + (fmt[i] - '0');
		i++;
	}
	if(fmt[i] == '.') {
		i++;
		conv.precision = 0;
		while(fmt[i] >= '0' && fmt[i] <= '9') {
			if(conv.precision < 100000) conv.precision = conv.precision * 10 + (fmt[i] - '0');
			i++;
		}
	}
	if(fmt[i] && is_separator(fmt[i])) conv.separator = fmt[i++];
	if(!fmt[i]) return -1;
	conv.letter = fmt[i];
	return i;
}

/* The watch mode's topic → screen line table. */
std::unordered_map<std::string, int> &watch_lines()
{
	static std::unordered_map<std::string, int> lines;
	return lines;
}
int watch_max = 1;

/* Receive time, read once per message when first needed. */
struct receive_time {
	bool read = false;
	bool ok = false;
	struct timespec ts {};
	struct tm tm {};

	bool get()
	{
		if(!read) {
			read = true;
			ok = clock_gettime(CLOCK_REALTIME, &ts) == 0 && localtime_r(&ts.tv_sec, &tm) != nullptr;
			if(!ok) fprintf(stderr, "Error obtaining system time.\n");
		}
		return ok;
	}
};

void put_pad(char c, int count)
{
	for(int i = 0; i < count; i++) putchar(c);
}

char pad_char(const conversion &conv)
{
	return conv.flag == '0' ? '0' : ' ';
}

void print_number(long long value, bool present, const conversion &conv)
{
	if(!present) {
		put_pad(pad_char(conv), conv.width);
		return;
	}
	if(conv.width <= 0) {
		printf("%lld", value);
	} else if(conv.flag == '-') {
		printf("%-*lld", conv.width, value);
	} else if(conv.flag == '0') {
		printf("%0*lld", conv.width, value);
	} else {
		printf("%*lld", conv.width, value);
	}
}

bool read_number_property(const corvelane_property *props, int identifier, long long *value)
{
	for(const corvelane_property *p = props; p; p = corvelane_property_next(p)) {
		if(corvelane_property_identifier(p) != identifier) continue;
		switch(corvelane_property_type(p)) {
			case MQTT_PROP_TYPE_BYTE:
				*value = corvelane_property_byte_value(p);
				return true;
			case MQTT_PROP_TYPE_INT16:
				*value = corvelane_property_int16_value(p);
				return true;
			case MQTT_PROP_TYPE_INT32:
				*value = corvelane_property_int32_value(p);
				return true;
			case MQTT_PROP_TYPE_VARINT:
				*value = corvelane_property_varint_value(p);
				return true;
			default:
				return false;
		}
	}
	return false;
}

const corvelane_property *find_property(const corvelane_property *props, int identifier)
{
	for(const corvelane_property *p = props; p; p = corvelane_property_next(p)) {
		if(corvelane_property_identifier(p) == identifier) return p;
	}
	return nullptr;
}

/* A string property as its own NUL-terminated copy (properties are length-counted). */
std::string string_property(const corvelane_property *p)
{
	const char *v = corvelane_property_string_value(p);
	return v ? std::string(v, corvelane_property_string_value_length(p)) : std::string();
}

/* "tst" value: local time with microseconds and the zone offset. */
std::string json_timestamp(const struct tm *ti, long ns)
{
	char buf[100];
	if(!strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S.000000%z", ti)) return std::string();
	std::string out(buf);
	size_t pos = out.find(".000000");
	if(pos != std::string::npos) {
		char micro[8];
		snprintf(micro, sizeof(micro), "%06ld", (ns / 1000) % 1000000);
		out.replace(pos + 1, 6, micro);
	}
	return out;
}

void print_escape(char c)
{
	switch(c) {
		case '\\':
			putchar('\\');
			break;
		case '0':
			putchar('\0');
			break;
		case 'a':
			putchar('\a');
			break;
		case 'e':
			putchar('\033');
			break;
		case 'n':
			putchar('\n');
			break;
		case 'r':
			putchar('\r');
			break;
		case 't':
			putchar('\t');
			break;
		case 'v':
			putchar('\v');
			break;
		default:
			break;
	}
}

/* Interprets one conversion for the message. */
void print_conversion(corv_config *cfg, const conversion &conv, const struct corvelane_message *msg,
					  const corvelane_property *props, receive_time &rt)
{
	long long number = 0;
	switch(conv.letter) {
		case '%':
			putchar('%');
			break;
		case 'A':
			print_number(number, read_number_property(props, MQTT_PROP_TOPIC_ALIAS, &number), conv);
			break;
		case 'E':
			print_number(number, read_number_property(props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &number), conv);
			break;
		case 'F':
			print_number(number, read_number_property(props, MQTT_PROP_PAYLOAD_FORMAT_INDICATOR, &number), conv);
			break;
		case 'S':
			print_number(number, read_number_property(props, MQTT_PROP_SUBSCRIPTION_IDENTIFIER, &number), conv);
			break;
		case 'l':
			print_number(msg->payloadlen, true, conv);
			break;
		case 'm':
			print_number(msg->mid, true, conv);
			break;
		case 'q':
			putchar('0' + (msg->qos & 3));
			break;
		case 'r':
			putchar(msg->retain ? '1' : '0');
			break;
		case 'C': {
			const corvelane_property *p = find_property(props, MQTT_PROP_CONTENT_TYPE);
			if(p) {
				formatted_print_str(string_property(p).c_str(), conv.width, conv.precision, conv.flag);
			} else {
				put_pad(pad_char(conv), conv.width);
			}
			break;
		}
		case 'R': {
			const corvelane_property *p = find_property(props, MQTT_PROP_RESPONSE_TOPIC);
			if(p) formatted_print_str(string_property(p).c_str(), conv.width, conv.precision, conv.flag);
			break;
		}
		case 't':
			formatted_print_str(msg->topic ? msg->topic : "", conv.width, conv.precision, conv.flag);
			break;
		case 'D': {
			const corvelane_property *p = find_property(props, MQTT_PROP_CORRELATION_DATA);
			if(p) {
				const void *data = corvelane_property_binary_value(p);
				if(data) fwrite(data, 1, corvelane_property_binary_value_length(p), stdout);
			}
			break;
		}
		case 'P': {
			bool first = true;
			for(const corvelane_property *p = props; p; p = corvelane_property_next(p)) {
				if(corvelane_property_identifier(p) != MQTT_PROP_USER_PROPERTY) continue;
				if(!first) putchar(' ');
				first = false;
				const char *name = corvelane_property_string_name(p);
				const char *value = corvelane_property_string_value(p);
				if(name) fwrite(name, 1, corvelane_property_string_name_length(p), stdout);
				putchar(':');
				if(value) fwrite(value, 1, corvelane_property_string_value_length(p), stdout);
			}
			break;
		}
		case 'I': {
			if(!rt.get()) break;
			char buf[100];
			if(strftime(buf, sizeof(buf), "%FT%T%z", &rt.tm)) {
				formatted_print_str(buf, conv.width, conv.precision, conv.flag);
			} else {
				put_pad(pad_char(conv), conv.width);
			}
			break;
		}
		case 'U': {
			if(!rt.get()) break;
			char buf[64];
			snprintf(buf, sizeof(buf), "%lld.%09ld", (long long)rt.ts.tv_sec, rt.ts.tv_nsec);
			formatted_print_str(buf, conv.width, conv.precision, conv.flag);
			break;
		}
		case 'j':
		case 'J': {
			if(!rt.get()) break;
			int rc = json_print(msg, props, &rt.tm, rt.ts.tv_nsec, conv.letter == 'j', cfg->pretty);
			if(rc == 3) {
				err_printf(cfg, "Error: Message payload is not valid JSON on topic %s.\n", msg->topic);
			} else if(rc) {
				err_printf(cfg, "Error: Out of memory.\n");
			}
			break;
		}
		case 'p':
			write_payload(static_cast<const unsigned char *>(msg->payload), msg->payloadlen, 0, conv.flag, conv.width,
						  0, conv.separator);
			break;
		case 'x':
		case 'X':
			write_payload(static_cast<const unsigned char *>(msg->payload), msg->payloadlen, conv.letter == 'x' ? 1 : 2,
						  conv.flag, conv.width, conv.precision > 0 ? conv.precision : 0, conv.separator);
			break;
		default:
			break;
	}
}

void formatted_print(corv_config *cfg, const struct corvelane_message *msg, const corvelane_property *props)
{
	const char *fmt = cfg->format;
	receive_time rt;
	for(long i = 0; fmt[i]; i++) {
		char c = fmt[i];
		if(c == '%') {
			conversion conv;
			long end = parse_conversion(fmt, i + 1, conv);
			if(end < 0) break; /* refused when parsed; defensive */
			print_conversion(cfg, conv, msg, props, rt);
			i = end;
		} else if(c == '\\') {
			if(!fmt[i + 1]) break;
			print_escape(fmt[++i]);
		} else if(c == '@') {
			char next = fmt[i + 1];
			if(!next) {
				putchar('@');
				break;
			}
			i++;
			if(next == '@') {
				putchar('@');
				continue;
			}
			if(!rt.get()) return; /* drops the rest and the newline */
			if(next == 'N') {
				printf("%09ld", rt.ts.tv_nsec);
			} else {
				char spec[3] = {'%', next, '\0'};
				char buf[200];
				size_t n = strftime(buf, sizeof(buf), spec, &rt.tm);
				fwrite(buf, 1, n, stdout);
			}
		} else {
			putchar(c);
		}
	}
	if(cfg->eol) putchar('\n');
}

/* Well-formed UTF-8 without NUL: control characters are allowed (a JSON string escapes them),
 * overlong forms, surrogates and code points above U+10FFFF are not. */
bool json_text(const unsigned char *s, size_t len)
{
	for(size_t i = 0; i < len;) {
		unsigned c = s[i];
		if(c == 0) return false;
		if(c < 0x80) {
			i++;
			continue;
		}
		size_t n;
		unsigned cp;
		if(c >= 0xC2 && c <= 0xDF) n = 1, cp = c & 0x1F;
		else if(c >= 0xE0 && c <= 0xEF) n = 2, cp = c & 0x0F;
		else if(c >= 0xF0 && c <= 0xF4) n = 3, cp = c & 0x07;
		else return false;
		if(len - i <= n) return false;
		for(size_t k = 1; k <= n; k++) {
			if((s[i + k] & 0xC0) != 0x80) return false;
			cp = (cp << 6) | (s[i + k] & 0x3F);
		}
		if((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
			return false;
		}
		i += n + 1;
	}
	return true;
}

/* Bytes as a JSON string under `name` when they are UTF-8 text without NUL (which a JSON string
 * from cJSON cannot hold; control characters are escaped), else Base64 under `name` followed by
 * "_base64", so that the output is always valid JSON and binary data arrives intact. false when
 * memory runs out. */
bool add_bytes(cJSON *object, const char *name, const void *bytes, size_t len)
{
	const char *data = static_cast<const char *>(bytes);
	if(len == 0 || !data) return cJSON_AddStringToObject(object, name, "") != nullptr;
	bool text = json_text(reinterpret_cast<const unsigned char *>(data), len);
	if(text) return cJSON_AddStringToObject(object, name, std::string(data, len).c_str()) != nullptr;
	char *encoded = nullptr;
	if(len > UINT32_MAX || corvelane_base64_encode(reinterpret_cast<const unsigned char *>(data), (uint32_t)len,
												   &encoded)) {
		return false;
	}
	std::string key = std::string(name) + "_base64";
	bool ok = cJSON_AddStringToObject(object, key.c_str(), encoded) != nullptr;
	corvelane_free(encoded);
	return ok;
}

} // namespace

extern "C" {

int client_format_check(const corv_config *cfg, const char *format)
{
	static const char accepted[] = "ACDEFIJPRSUXjlmpqrtx%";
	for(long i = 0; format[i]; i++) {
		if(format[i] == '%') {
			conversion conv;
			long end = parse_conversion(format, i + 1, conv);
			if(end < 0) {
				err_printf(cfg, "Error: Incomplete format specifier.\n");
				return 1;
			}
			if(conv.letter == 'd' || conv.letter == 'f') {
				err_printf(cfg, "Error: Can't print float, missing __STDC_IEC_559__ standard support.\n");
				return 1;
			}
			if(!strchr(accepted, conv.letter)) {
				err_printf(cfg, "Error: Invalid format specifier '%c'.\n", conv.letter);
				return 1;
			}
			i = end;
		} else if(format[i] == '\\') {
			char next = format[i + 1];
			if(!next) {
				err_printf(cfg, "Error: Incomplete escape specifier.\n");
				return 1;
			}
			if(!strchr("\\0aenrtv", next)) {
				err_printf(cfg, "Error: Invalid escape specifier '%c'.\n", next);
				return 1;
			}
			i++;
		}
	}
	return 0;
}

void formatted_print_str(const char *text, int width, int precision, char flag)
{
	size_t len = strlen(text);
	if(precision >= 0 && (size_t)precision < len) len = (size_t)precision;
	int pad = width > (int)len ? width - (int)len : 0;
	if(flag == '-') {
		fwrite(text, 1, len, stdout);
		put_pad(' ', pad);
	} else {
		put_pad(flag == '0' ? '0' : ' ', pad);
		fwrite(text, 1, len, stdout);
	}
}

void write_payload(const unsigned char *payload, int payloadlen, int hex, char flag, int width, int precision,
				   char separator)
{
	if(!payload || payloadlen < 0) payloadlen = 0;
	char pad = flag == '0' ? '0' : ' ';
	if(hex == 0) {
		int len = payloadlen;
		if(width > 0 && len > width) len = width;
		int padlen = width > len ? width - len : 0;
		if(flag != '-') put_pad(pad, padlen);
		if(len) fwrite(payload, 1, (size_t)len, stdout);
		if(flag == '-') put_pad(' ', padlen);
		return;
	}
	/* The width counts output characters: only whole bytes that fit are converted. */
	int bytes = payloadlen;
	if(width > 0 && bytes * 2 > width) bytes = width / 2;
	const char *digits = hex == 2 ? "0123456789ABCDEF" : "0123456789abcdef";
	std::string field;
	int padlen = width > bytes * 2 ? width - bytes * 2 : 0;
	if(flag != '-') field.append((size_t)padlen, pad);
	for(int i = 0; i < bytes; i++) {
		field += digits[payload[i] >> 4];
		field += digits[payload[i] & 0x0F];
	}
	size_t last_digit = field.size(); /* index one past the last digit */
	if(flag == '-') field.append((size_t)padlen, ' ');
	for(size_t i = 0; i < field.size(); i++) {
		putchar(field[i]);
		if(precision > 0 && (i + 1) % (size_t)precision == 0 && i + 1 < last_digit) putchar(separator);
	}
}

int json_print(const struct corvelane_message *message, const corvelane_property *properties, const struct tm *ti,
			   long ns, bool escaped, bool pretty)
{
	cJSON *root = cJSON_CreateObject();
	if(!root) return 1;
	int rc = 1;
	bool not_json = false;
	cJSON *props_json = nullptr;
	std::string tst = json_timestamp(ti, ns);
	if(!cJSON_AddStringToObject(root, "tst", tst.c_str())) goto done;
	if(!cJSON_AddStringToObject(root, "topic", message->topic ? message->topic : "")) goto done;
	if(!cJSON_AddNumberToObject(root, "qos", message->qos)) goto done;
	if(!cJSON_AddBoolToObject(root, "retain", message->retain)) goto done;
	if(!cJSON_AddNumberToObject(root, "payloadlen", message->payloadlen)) goto done;
	if(message->qos > 0 && !cJSON_AddNumberToObject(root, "mid", message->mid)) goto done;

	if(properties) {
		props_json = cJSON_AddObjectToObject(root, "properties");
		if(!props_json) goto done;
		cJSON *user_props = nullptr;
		for(const corvelane_property *p = properties; p; p = corvelane_property_next(p)) {
			int id = corvelane_property_identifier(p);
			const char *name = corvelane_property_identifier_to_string(id);
			long long number = 0;
			switch(id) {
				case MQTT_PROP_PAYLOAD_FORMAT_INDICATOR:
				case MQTT_PROP_MESSAGE_EXPIRY_INTERVAL:
				case MQTT_PROP_SUBSCRIPTION_IDENTIFIER:
				case MQTT_PROP_TOPIC_ALIAS:
					read_number_property(p, id, &number);
					if(!cJSON_AddNumberToObject(props_json, name, (double)number)) goto done;
					break;
				case MQTT_PROP_CONTENT_TYPE:
				case MQTT_PROP_RESPONSE_TOPIC:
					if(!cJSON_AddStringToObject(props_json, name, string_property(p).c_str())) goto done;
					break;
				case MQTT_PROP_CORRELATION_DATA:
					if(!add_bytes(props_json, name, corvelane_property_binary_value(p),
								  corvelane_property_binary_value_length(p))) {
						goto done;
					}
					break;
				case MQTT_PROP_USER_PROPERTY: {
					if(!user_props) {
						user_props = cJSON_AddArrayToObject(props_json, "user-properties");
						if(!user_props) goto done;
					}
					cJSON *pair = cJSON_CreateObject();
					if(!pair) goto done;
					cJSON_AddItemToArray(user_props, pair);
					const char *key = corvelane_property_string_name(p);
					std::string k = key ? std::string(key, corvelane_property_string_name_length(p)) : "";
					if(!cJSON_AddStringToObject(pair, k.c_str(), string_property(p).c_str())) goto done;
					break;
				}
				default:
					break;
			}
		}
	}

	if(message->payloadlen <= 0 || !message->payload) {
		if(!cJSON_AddNullToObject(root, "payload")) goto done;
	} else if(escaped) {
		if(!add_bytes(root, "payload", message->payload, (size_t)message->payloadlen)) goto done;
	} else {
		const char *start = static_cast<const char *>(message->payload);
		const char *end = nullptr;
		cJSON *payload = cJSON_ParseWithLengthOpts(start, (size_t)message->payloadlen, &end, false);
		if(payload && end) {
			/* The whole payload must be the one JSON value (trailing white space aside). */
			const char *limit = start + message->payloadlen;
			while(end < limit && (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n')) end++;
			if(end != limit) {
				cJSON_Delete(payload);
				payload = nullptr;
			}
		}
		if(payload) {
			cJSON_AddItemToObject(root, "payload", payload);
		} else {
			/* Still one valid JSON line: the payload as %j writes it; the caller warns. */
			if(!add_bytes(root, "payload", message->payload, (size_t)message->payloadlen)) goto done;
			not_json = true;
		}
	}

	{
		char *text = pretty ? cJSON_Print(root) : cJSON_PrintUnformatted(root);
		if(!text) goto done;
		fputs(text, stdout);
		cJSON_free(text);
	}
	rc = not_json ? 3 : 0;
done:
	cJSON_Delete(root);
	return rc;
}

int output_init(corv_config *cfg)
{
	struct timespec ts;
	if(clock_gettime(CLOCK_REALTIME, &ts)) {
		err_printf(cfg, "Error obtaining system time.\n");
		return 1;
	}
	srand((unsigned int)ts.tv_nsec);
	if(cfg->watch) {
		printf("\33[2J\33[1;1H");
		printf("Broker: %s\n", cfg->host);
		watch_max = 2; /* the broker line takes line 1 */
	}
	return 0;
}

int print_message(corv_config *cfg, const struct corvelane_message *message, const corvelane_property *properties)
{
	if(cfg->watch) {
		auto &lines = watch_lines();
		std::string topic(message->topic ? message->topic : "");
		auto it = lines.find(topic);
		int line;
		if(it != lines.end()) {
			line = it->second;
		} else {
			line = watch_max++;
			lines.emplace(topic, line);
		}
		printf("\33[%d;1H", line);
	}
	if(cfg->random_filter < 10000 && rand() % 10000 >= cfg->random_filter) return 0;

	if(cfg->format) {
		formatted_print(cfg, message, properties);
	} else if(cfg->verbose) {
		if(message->payloadlen <= 0) {
			printf("%s (null)", message->topic);
			if(cfg->eol) putchar('\n');
		} else {
			printf("%s ", message->topic);
			fwrite(message->payload, 1, (size_t)message->payloadlen, stdout);
			if(cfg->eol) putchar('\n');
		}
	} else if(message->payloadlen > 0) {
		fwrite(message->payload, 1, (size_t)message->payloadlen, stdout);
		if(cfg->eol) putchar('\n');
	}
	if(cfg->watch) printf("\33[%d;1H\n", watch_max - 1);
	int rc = fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
	return rc;
}

} // extern "C"
