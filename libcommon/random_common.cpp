// Cryptographically random bytes for client ids, WebSocket masks and password salts.
#include <openssl/rand.h>

#include "corvelane.h"

extern "C" {

int corvelane_getrandom(void *bytes, int count)
{
	if (RAND_bytes(static_cast<unsigned char *>(bytes), count) != 1) {
		return CORV_ERR_UNKNOWN;
	}
	return CORV_ERR_SUCCESS;
}
}
