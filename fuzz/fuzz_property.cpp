// MQTT v5 property blocks on arbitrary bytes. Input layout: one selector byte choosing the packet type
// the block is validated for (CONNECT ... AUTH, or the will properties), then the block itself
// (length varint + properties). A block that reads back is written out again and re-read, and the
// two reads must agree on the encoded length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "corvelane_internal.h"
#include "mqtt_protocol.h"

namespace {

const int commands[] = {CMD_CONNECT, CMD_CONNACK, CMD_PUBLISH, CMD_PUBACK, CMD_PUBREC, CMD_PUBREL,
	CMD_PUBCOMP, CMD_SUBSCRIBE, CMD_SUBACK, CMD_UNSUBSCRIBE, CMD_UNSUBACK, CMD_DISCONNECT, CMD_AUTH,
	CMD_WILL};

int read_block(int command, uint8_t *bytes, uint32_t len, corvelane_property **props, uint32_t *consumed)
{
	corvelane__packet_in in;
	memset(&in, 0, sizeof(in));
	in.payload = bytes;
	in.remaining_length = len;
	int rc = property__read_all(command, &in, props);
	*consumed = in.pos;
	return rc;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 70000) {
		return 0;
	}
	const int command = commands[data[0] % (sizeof(commands) / sizeof(commands[0]))];
	// Exact-size heap copy (none at all for an empty body) so any read past the end is caught.
	const uint32_t len = uint32_t(size - 1);
	uint8_t *body = len ? static_cast<uint8_t *>(malloc(len)) : nullptr;
	if (len) {
		memcpy(body, data + 1, len);
	}

	corvelane_property *props = nullptr;
	uint32_t consumed = 0;
	if (read_block(command, body, len, &props, &consumed) == CORV_ERR_SUCCESS) {
		corvelane_property *copy = nullptr;
		if (corvelane_property_copy_all(&copy, props) == CORV_ERR_SUCCESS) {
			corvelane_property_free_all(&copy);
		}

		const unsigned int block = corvelane_property_get_length_all(props);
		const uint32_t varint_len = block < 128 ? 1 : block < 16384 ? 2 : block < 2097152 ? 3 : 4;
		if (corvelane_property_get_remaining_length(props) != block + varint_len) {
			abort(); // the two size functions disagree
		}
		corvelane__packet *out = nullptr;
		if (packet__alloc(&out, CMD_PUBLISH, block + varint_len) == CORV_ERR_SUCCESS) {
			const uint32_t start = out->pos;
			if (property__write_all(out, props, true) == CORV_ERR_SUCCESS) {
				const uint32_t written = out->pos - start;
				if (written != block + varint_len) {
					abort(); // the length function and the writer disagree
				}
				corvelane_property *again = nullptr;
				uint32_t consumed2 = 0;
				if (read_block(command, &out->payload[start], written, &again, &consumed2) != CORV_ERR_SUCCESS ||
					consumed2 != written || corvelane_property_get_length_all(again) != block) {
					abort(); // what we wrote does not read back
				}
				corvelane_property_free_all(&again);
			}
			packet__free(out);
		}
		corvelane_property_free_all(&props);
	}
	free(body);
	return 0;
}
