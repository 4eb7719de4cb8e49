// The password-hash object behind the corvelane_pw_* functions (declared in corvelane.h). Tools and
// plugins that link the common library may read the fields directly.
#ifndef CORV_PASSWORD_COMMON_H
#define CORV_PASSWORD_COMMON_H

#include <stdbool.h>
#include <stdint.h>

#include "corvelane.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CORV_PW_HASH_LEN 64
#define CORV_PW_SALT_LEN 64
/* Iterations of a new PBKDF2 hash when none was set. */
#define CORV_PW_DEFAULT_ITERATIONS 20000

struct corvelane_pw {
	unsigned char hash[CORV_PW_HASH_LEN]; /* always a full SHA-512 output */
	unsigned char salt[CORV_PW_SALT_LEN]; /* first salt_len bytes used */
	uint64_t salt_len;                    /* 64 for new hashes; 12 or 64 when decoded */
	int32_t iterations;                   /* PBKDF2 rounds; 0 = default when hashing */
	char *encoded;                        /* one-line stored form, owned */
	enum corvelane_pwhash_type hashtype;
	bool valid;
};

#ifdef __cplusplus
}
#endif

#endif
