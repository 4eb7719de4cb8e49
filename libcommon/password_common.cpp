// Salted password hashes as stored in password and dynamic-security files:
//   "$6$<salt>$<hash>"               SHA-512 over password then salt
//   "$7$<iterations>$<salt>$<hash>"  PBKDF2-HMAC-SHA512
// argon2id hashes are recognised but not supported.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "corvelane.h"
#include "password_common.h"

namespace
{

// Creates, parses and checks salted password hashes held in a corvelane_pw object. Such an object
// starts out empty, then gets its salt and hash either from hashing a new password or from
// decoding stored text; both paths set the valid flag that verification requires. Verification
// repeats the hash with the stored salt and iteration count and compares the results. The object
// owns its encoded text, which is replaced by hashing or decoding and released at cleanup.
struct md_ctx_deleter {
	void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

// SHA-512 of password followed by salt. 0, 1 (no context) or 13 (digest failure).
int sha512_hash(const char *password, const unsigned char *salt, size_t salt_len,
                unsigned char out[CORV_PW_HASH_LEN])
{
	const EVP_MD *digest = EVP_get_digestbyname("sha512");
	if (digest == nullptr) {
		return CORV_ERR_UNKNOWN;
	}
	std::unique_ptr<EVP_MD_CTX, md_ctx_deleter> ctx(EVP_MD_CTX_new());
	if (!ctx) {
		return CORV_ERR_NOMEM;
	}
	unsigned int out_len = 0;
	// The order of password and salt is part of the stored format: swapping the two updates would
	// make existing "$6$" hashes fail to verify.
	if (EVP_DigestInit_ex(ctx.get(), digest, nullptr) != 1 ||
	    EVP_DigestUpdate(ctx.get(), password, strlen(password)) != 1 ||
	    EVP_DigestUpdate(ctx.get(), salt, salt_len) != 1 ||
	    EVP_DigestFinal_ex(ctx.get(), out, &out_len) != 1 || out_len != CORV_PW_HASH_LEN) {
		return CORV_ERR_UNKNOWN;
	}
	return CORV_ERR_SUCCESS;
}

// PBKDF2-HMAC-SHA512 into 64 bytes. 0 or 13.
int pbkdf2_hash(const char *password, const unsigned char *salt, size_t salt_len, int iterations,
                unsigned char out[CORV_PW_HASH_LEN])
{
	const EVP_MD *digest = EVP_get_digestbyname("sha512");
	// PBKDF2 needs at least one round. This is where a zero or negative count set through
	// corvelane_pw_set_param or left in the object is turned down.
	if (digest == nullptr || iterations < 1) {
		return CORV_ERR_UNKNOWN;
	}
	if (PKCS5_PBKDF2_HMAC(password, static_cast<int>(strlen(password)), salt, static_cast<int>(salt_len),
	                      iterations, digest, CORV_PW_HASH_LEN, out) != 1) {
		return CORV_ERR_UNKNOWN;
	}
	return CORV_ERR_SUCCESS;
}

// Builds pw->encoded from the salt and hash already in the object. The old text is released only
// after both Base64 strings exist, so an encoding failure leaves it in place.
int render_encoded(corvelane_pw *pw)
{
	char *salt64 = nullptr;
	char *hash64 = nullptr;
	if (corvelane_base64_encode(pw->salt, static_cast<uint32_t>(pw->salt_len), &salt64) != 0 ||
	    corvelane_base64_encode(pw->hash, CORV_PW_HASH_LEN, &hash64) != 0) {
		corvelane_free(salt64);
		corvelane_free(hash64);
		return CORV_ERR_UNKNOWN;
	}
	corvelane_free(pw->encoded);
	pw->encoded = nullptr;

	// "$7$" + up to 10 digits + 3 separators + both texts + NUL.
	size_t len = strlen(salt64) + strlen(hash64) + 20;
	// A 12-byte salt gives 16 characters and a 64-byte hash 88, so len is 124; with 1000
	// iterations the text and its NUL take 114 of them.
	pw->encoded = static_cast<char *>(corvelane_malloc(len));
	if (pw->encoded == nullptr) {
		corvelane_free(salt64);
		corvelane_free(hash64);
		return CORV_ERR_NOMEM;
	}
	// The type's numeric value is printed as the prefix, so it has to agree with the "$6$" and
	// "$7$" that corvelane_pw_decode looks for.
	if (pw->hashtype == CORV_PW_SHA512) {
		snprintf(pw->encoded, len, "$%d$%s$%s", static_cast<int>(pw->hashtype), salt64, hash64);
	} else {
		snprintf(pw->encoded, len, "$%d$%d$%s$%s", static_cast<int>(pw->hashtype), pw->iterations, salt64,
		         hash64);
	}
	corvelane_free(salt64);
	corvelane_free(hash64);
	return CORV_ERR_SUCCESS;
}

// Base64 field that must decode to one of the given sizes; copies it into `out`.
bool decode_field(const char *field, unsigned char *out, size_t size_a, size_t size_b, uint64_t *got)
{
	unsigned char *bytes = nullptr;
	uint32_t count = 0;
	if (field == nullptr || corvelane_base64_decode(field, &bytes, &count) != 0) {
		return false;
	}
	// The size is checked before the copy, so out must have room for the larger of the two sizes.
	bool ok = (count == size_a || count == size_b);
	if (ok) {
		memcpy(out, bytes, count);
		if (got) {
			*got = count;
		}
	}
	corvelane_free(bytes);
	return ok;
}

// Strictly decimal and positive; anything else (including overflow) is not a usable count.
bool parse_iterations(const char *field, int32_t *iterations)
{
	if (field == nullptr || field[0] == '\0') {
		return false;
	}
	char *end = nullptr;
	// strtol reports overflow through errno but does not clear it on success, so an old error
	// would otherwise reject a good number.
	errno = 0;
	long value = strtol(field, &end, 10);
	// The end test refuses trailing characters: "1000x" stops at the "x" and fails instead of
	// being read as 1000.
	if (errno != 0 || *end != '\0' || value < 1 || value > INT32_MAX) {
		return false;
	}
	*iterations = static_cast<int32_t>(value);
	return true;
}

// Fields "$"-separated after the type prefix; returns 0 or 3.
int decode_fields(corvelane_pw *pw, const char *rest, bool with_iterations)
{
	// strtok_r writes NULs into the text it splits, so it works on a copy and the caller's string
	// stays whole.
	std::unique_ptr<char, decltype(&corvelane_free)> copy(corvelane_strdup(rest), corvelane_free);
	if (!copy) {
		return CORV_ERR_NOMEM;
	}
	char *saveptr = nullptr;
	if (with_iterations) {
		char *iter = strtok_r(copy.get(), "$", &saveptr);
		if (!parse_iterations(iter, &pw->iterations)) {
			return CORV_ERR_INVAL;
		}
	}
	// After the iteration field, null tells strtok_r to go on from where it stopped. Without that
	// field this is the first call and has to name the text.
	char *salt = strtok_r(with_iterations ? nullptr : copy.get(), "$", &saveptr);
	uint64_t salt_len = 0;
	// Two salt sizes are accepted: 12 bytes, and the length this code generates itself.
	if (!decode_field(salt, pw->salt, 12, CORV_PW_SALT_LEN, &salt_len)) {
		return CORV_ERR_INVAL;
	}
	// Hashing feeds exactly this many salt bytes, so the decoded length must be kept for
	// verification to match.
	pw->salt_len = salt_len;
	char *hash = strtok_r(nullptr, "$", &saveptr);
	if (!decode_field(hash, pw->hash, CORV_PW_HASH_LEN, CORV_PW_HASH_LEN, nullptr)) {
		return CORV_ERR_INVAL;
	}
	// Reached only when both salt and hash decoded; the earlier returns leave the flag false, as
	// corvelane_pw_decode set it.
	pw->valid = true;
	return CORV_ERR_SUCCESS;
}

} // namespace

extern "C" {

// The zeroed object is not valid, has no encoded text and has an iteration count of 0, which
// hashing later replaces with the default.
int corvelane_pw_new(struct corvelane_pw **pw, enum corvelane_pwhash_type hashtype)
{
	if (pw == nullptr) {
		return CORV_ERR_INVAL;
	}
	*pw = static_cast<corvelane_pw *>(corvelane_calloc(1, sizeof(corvelane_pw)));
	if (*pw == nullptr) {
		return CORV_ERR_NOMEM;
	}
	(*pw)->hashtype = hashtype;
	return CORV_ERR_SUCCESS;
}

void corvelane_pw_cleanup(struct corvelane_pw *pw)
{
	if (pw == nullptr) {
		return;
	}
	corvelane_free(pw->encoded);
	corvelane_free(pw);
}

// Hashes a new password under a fresh random salt and renders the encoded text, so hashing the
// same password twice gives different strings.
int corvelane_pw_hash_encoded(struct corvelane_pw *pw, const char *password)
{
	if (pw == nullptr || password == nullptr) {
		return CORV_ERR_INVAL;
	}
	int rc;
	switch (pw->hashtype) {
	case CORV_PW_ARGON2ID:
		return CORV_ERR_NOT_SUPPORTED;
	case CORV_PW_SHA512:
		pw->salt_len = CORV_PW_SALT_LEN;
		if (RAND_bytes(pw->salt, CORV_PW_SALT_LEN) != 1) {
			return CORV_ERR_UNKNOWN;
		}
		rc = sha512_hash(password, pw->salt, pw->salt_len, pw->hash);
		if (rc != CORV_ERR_SUCCESS) {
			pw->valid = false;
			return rc;
		}
		pw->valid = true;
		break;
	default:
		// Any type not handled above is turned into PBKDF2. Storing that back matters because the
		// rendered prefix and later verification both follow hashtype.
		pw->hashtype = CORV_PW_SHA512_PBKDF2;
		pw->salt_len = CORV_PW_SALT_LEN;
		if (RAND_bytes(pw->salt, CORV_PW_SALT_LEN) != 1) {
			return CORV_ERR_UNKNOWN;
		}
		// Zero means no count was chosen. A count set by corvelane_pw_set_param or decoded from
		// stored text is kept.
		if (pw->iterations == 0) {
			pw->iterations = CORV_PW_DEFAULT_ITERATIONS;
		}
		if (pbkdf2_hash(password, pw->salt, pw->salt_len, pw->iterations, pw->hash) != CORV_ERR_SUCCESS) {
			pw->valid = false;
			return CORV_ERR_UNKNOWN;
		}
		pw->valid = true;
		break;
	}
	return render_encoded(pw);
}

// Returns success only for a matching password. Apart from the unsupported type, each failure
// gives CORV_ERR_AUTH, including null arguments and an object that was never filled.
int corvelane_pw_verify(struct corvelane_pw *pw, const char *password)
{
	if (pw == nullptr || password == nullptr) {
		return CORV_ERR_AUTH;
	}
	// argon2id objects are never valid (decoding refuses them), so answer "not supported" before the
	// validity test: the caller must learn why, not see a plain password mismatch.
	if (pw->hashtype == CORV_PW_ARGON2ID) {
		return CORV_ERR_NOT_SUPPORTED;
	}
	if (!pw->valid) {
		return CORV_ERR_AUTH;
	}
	unsigned char computed[CORV_PW_HASH_LEN];
	int rc;
	switch (pw->hashtype) {
	case CORV_PW_SHA512_PBKDF2:
		rc = pbkdf2_hash(password, pw->salt, pw->salt_len, pw->iterations, computed);
		break;
	case CORV_PW_SHA512:
		rc = sha512_hash(password, pw->salt, pw->salt_len, computed);
		break;
	default:
		return CORV_ERR_AUTH;
	}
	// A hash that could not be computed counts as a mismatch, so computed is not compared when it
	// may be incomplete.
	if (rc != CORV_ERR_SUCCESS) {
		return CORV_ERR_AUTH;
	}
	// Constant-time: the comparison must not reveal how many leading bytes matched.
	return CRYPTO_memcmp(computed, pw->hash, CORV_PW_HASH_LEN) == 0 ? CORV_ERR_SUCCESS : CORV_ERR_AUTH;
}

// Loads stored text into the object, choosing the layout by its prefix. The valid flag is cleared
// first, so an object that held a good hash cannot verify with it after a failed decode.
int corvelane_pw_decode(struct corvelane_pw *pw, const char *encoded)
{
	if (pw == nullptr) {
		return CORV_ERR_INVAL;
	}
	pw->valid = false;
	if (encoded == nullptr || encoded[0] != '$') {
		return CORV_ERR_INVAL;
	}
	corvelane_free(pw->encoded);
	pw->encoded = corvelane_strdup(encoded);
	if (pw->encoded == nullptr) {
		return CORV_ERR_NOMEM;
	}
	if (strncmp(encoded, "$6$", 3) == 0) {
		pw->hashtype = CORV_PW_SHA512;
		// Skipping the three prefix characters leaves "<salt>$<hash>"; the PBKDF2 case below has
		// the iteration count in front of that.
		return decode_fields(pw, encoded + 3, false);
	}
	if (strncmp(encoded, "$7$", 3) == 0) {
		pw->hashtype = CORV_PW_SHA512_PBKDF2;
		return decode_fields(pw, encoded + 3, true);
	}
	if (strncmp(encoded, "$argon2id$", 10) == 0) {
		// The type is recorded although decoding fails, because corvelane_pw_verify uses it to
		// answer "not supported".
		pw->hashtype = CORV_PW_ARGON2ID;
		return CORV_ERR_NOT_SUPPORTED;
	}
	// Text with an unknown prefix is dropped, so corvelane_pw_get_encoded returns null afterwards.
	corvelane_free(pw->encoded);
	pw->encoded = nullptr;
	return CORV_ERR_INVAL;
}

// The text still belongs to pw; the pointer goes stale at the next hash, decode or cleanup of the
// object.
const char *corvelane_pw_get_encoded(struct corvelane_pw *pw)
{
	return pw ? pw->encoded : nullptr;
}

// Parameters other than the iteration count are ignored with success. The count is stored without
// a range check: hashing turns 0 into the default and fails for negative values. Setting it after
// a decode changes the count that verification uses.
int corvelane_pw_set_param(struct corvelane_pw *pw, int param, int value)
{
	if (pw == nullptr) {
		return CORV_ERR_INVAL;
	}
	if (param != CORV_PW_PARAM_ITERATIONS) {
		return CORV_ERR_SUCCESS;
	}
	if (pw->hashtype != CORV_PW_SHA512_PBKDF2) {
		return CORV_ERR_INVAL;
	}
	pw->iterations = value;
	return CORV_ERR_SUCCESS;
}

// Overrides the flag without looking at the salt or hash; clearing it makes corvelane_pw_verify
// refuse every password.
void corvelane_pw_set_valid(struct corvelane_pw *pw, bool valid)
{
	if (pw) {
		pw->valid = valid;
	}
}

bool corvelane_pw_is_valid(struct corvelane_pw *pw)
{
	return pw ? pw->valid : false;
}
}
