// Size of MQTT's variable byte integer encoding (7 bits per byte, at most 4 bytes).
#include "corvelane.h"

extern "C" {

unsigned int corvelane_varint_bytes(uint32_t value)
{
	if (value < 128) {
		return 1;
	} else if (value < 16384) {
		return 2;
	} else if (value < 2097152) {
		return 3;
	} else if (value < 268435456) {
		return 4;
	}
	return 5; // not encodable; callers treat it as too large
}
}
