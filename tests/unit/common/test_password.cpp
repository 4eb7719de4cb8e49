// Password hashes: making, encoding, decoding and verifying.
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "corvelane.h"
#include "password_common.h"

namespace
{

// Hands the object back through the library's cleanup call. unique_ptr skips its deleter for a
// null pointer, so a pw_ptr that never received an object is destroyed without calling it.
struct pw_deleter {
	void operator()(corvelane_pw *pw) const { corvelane_pw_cleanup(pw); }
};
using pw_ptr = std::unique_ptr<corvelane_pw, pw_deleter>;

// Uses EXPECT because ASSERT expands to a bare return, which does not compile in a function that
// returns a value. A failed creation is reported and the caller still gets the pointer, possibly
// null.
pw_ptr make_pw(corvelane_pwhash_type type)
{
	corvelane_pw *pw = nullptr;
	EXPECT_EQ(corvelane_pw_new(&pw, type), 0);
	return pw_ptr(pw);
}

// Copies the allocated text into a std::string and frees it at once, so callers never own library
// memory. A null result becomes an empty string, since std::string must not be built from null.
std::string b64(const std::string &bytes)
{
	char *text = nullptr;
	EXPECT_EQ(corvelane_base64_encode(reinterpret_cast<const unsigned char *>(bytes.data()),
	                                  static_cast<uint32_t>(bytes.size()), &text),
	          0);
	std::string out(text ? text : "");
	corvelane_free(text);
	return out;
}

TEST(Password, DefaultTypeBecomesPbkdf2)
{
	auto pw = make_pw(CORV_PW_DEFAULT);
	EXPECT_FALSE(corvelane_pw_is_valid(pw.get()));
	EXPECT_EQ(corvelane_pw_get_encoded(pw.get()), nullptr);
	ASSERT_EQ(corvelane_pw_hash_encoded(pw.get(), "password"), 0);
	EXPECT_EQ(pw->hashtype, CORV_PW_SHA512_PBKDF2);
	EXPECT_EQ(pw->iterations, 20000);
	EXPECT_EQ(pw->salt_len, 64u);
	EXPECT_TRUE(corvelane_pw_is_valid(pw.get()));
	const std::string encoded = corvelane_pw_get_encoded(pw.get());
	// The prefix takes 9 characters, salt and hash are 64 bytes each and become 88 base64
	// characters, and one "$" divides them: 9 + 88 + 1 + 88 = 186.
	EXPECT_EQ(encoded.size(), 186u);
	EXPECT_EQ(encoded.rfind("$7$20000$", 0), 0u) << encoded;
	EXPECT_EQ(corvelane_pw_verify(pw.get(), "password"), 0);
	EXPECT_EQ(corvelane_pw_verify(pw.get(), "passwore"), CORV_ERR_AUTH);
}

TEST(Password, Sha512Form)
{
	auto pw = make_pw(CORV_PW_SHA512);
	ASSERT_EQ(corvelane_pw_hash_encoded(pw.get(), "secret"), 0);
	const std::string encoded = corvelane_pw_get_encoded(pw.get());
	// Same layout without an iteration field: 3 + 88 + 1 + 88 = 180.
	EXPECT_EQ(encoded.size(), 180u);
	EXPECT_EQ(encoded.rfind("$6$", 0), 0u);
	EXPECT_EQ(corvelane_pw_verify(pw.get(), "secret"), 0);
	EXPECT_EQ(corvelane_pw_verify(pw.get(), "secreT"), CORV_ERR_AUTH);
}

TEST(Password, IterationParameter)
{
	auto pw = make_pw(CORV_PW_SHA512_PBKDF2);
	EXPECT_EQ(corvelane_pw_set_param(pw.get(), CORV_PW_PARAM_ITERATIONS, 1000), 0);
	ASSERT_EQ(corvelane_pw_hash_encoded(pw.get(), "pw"), 0);
	EXPECT_EQ(std::string(corvelane_pw_get_encoded(pw.get())).rfind("$7$1000$", 0), 0u);
	// A parameter number other than the iteration one is accepted with 0 but changes nothing, so a
	// zero result does not prove that a setting took effect.
	EXPECT_EQ(corvelane_pw_set_param(pw.get(), 2, 55), 0);
	EXPECT_EQ(pw->iterations, 1000);

	// Iterations can be set only once the type is explicitly PBKDF2. A default object refuses
	// them, even though hashing would later turn it into that type.
	auto def = make_pw(CORV_PW_DEFAULT);
	EXPECT_EQ(corvelane_pw_set_param(def.get(), CORV_PW_PARAM_ITERATIONS, 1000), CORV_ERR_INVAL);
	auto sha = make_pw(CORV_PW_SHA512);
	EXPECT_EQ(corvelane_pw_set_param(sha.get(), CORV_PW_PARAM_ITERATIONS, 1000), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_pw_set_param(nullptr, CORV_PW_PARAM_ITERATIONS, 1000), CORV_ERR_INVAL);
}

TEST(Password, RoundTripThroughEncodedForm)
{
	for (auto type : {CORV_PW_SHA512, CORV_PW_SHA512_PBKDF2}) {
		auto first = make_pw(type);
		auto second = make_pw(type);
		// The result goes unchecked because the loop also covers CORV_PW_SHA512, which answers
		// CORV_ERR_INVAL here. For PBKDF2 the call lowers the count from 20000 to 100 for each
		// hash and verify.
		corvelane_pw_set_param(first.get(), CORV_PW_PARAM_ITERATIONS, 100);
		corvelane_pw_set_param(second.get(), CORV_PW_PARAM_ITERATIONS, 100);
		ASSERT_EQ(corvelane_pw_hash_encoded(first.get(), "same password"), 0);
		ASSERT_EQ(corvelane_pw_hash_encoded(second.get(), "same password"), 0);
		// New salt every time.
		EXPECT_STRNE(corvelane_pw_get_encoded(first.get()), corvelane_pw_get_encoded(second.get()));

		for (auto *made : {first.get(), second.get()}) {
			// Starts from the default type, so the hash type checked below can only have come from
			// the encoded text.
			auto decoded = make_pw(CORV_PW_DEFAULT);
			ASSERT_EQ(corvelane_pw_decode(decoded.get(), corvelane_pw_get_encoded(made)), 0);
			EXPECT_TRUE(corvelane_pw_is_valid(decoded.get()));
			EXPECT_EQ(decoded->hashtype, type);
			EXPECT_STREQ(corvelane_pw_get_encoded(decoded.get()), corvelane_pw_get_encoded(made));
			EXPECT_EQ(corvelane_pw_verify(decoded.get(), "same password"), 0);
			EXPECT_EQ(corvelane_pw_verify(decoded.get(), "same passworD"), CORV_ERR_AUTH);
			EXPECT_EQ(corvelane_pw_verify(decoded.get(), "other"), CORV_ERR_AUTH);
			EXPECT_EQ(corvelane_pw_verify(decoded.get(), ""), CORV_ERR_AUTH);
		}
	}
}

TEST(Password, ShortSaltIsAcceptedAndUsed)
{
	// A 12-byte salt with a hash made elsewhere: verification must use exactly those 12 bytes.
	const std::string salt = "0123456789ab";
	unsigned char hash[64];
	ASSERT_EQ(PKCS5_PBKDF2_HMAC("pw12", 4, reinterpret_cast<const unsigned char *>(salt.data()), 12, 10,
	                            EVP_sha512(), 64, hash),
	          1);
	const std::string salt64 = b64(salt);
	// Twelve bytes are four groups of three, giving 4 * 4 = 16 base64 characters with no padding.
	EXPECT_EQ(salt64.size(), 16u);
	const std::string encoded =
	    "$7$10$" + salt64 + "$" + b64(std::string(reinterpret_cast<char *>(hash), 64));
	auto pw = make_pw(CORV_PW_DEFAULT);
	ASSERT_EQ(corvelane_pw_decode(pw.get(), encoded.c_str()), 0);
	EXPECT_EQ(pw->salt_len, 12u);
	EXPECT_EQ(pw->iterations, 10);
	EXPECT_EQ(corvelane_pw_verify(pw.get(), "pw12"), 0);
	EXPECT_EQ(corvelane_pw_verify(pw.get(), "pw13"), CORV_ERR_AUTH);
}

TEST(Password, BadEncodings)
{
	// Both parts have the full 64 bytes, so a row that uses them unchanged is refused for its
	// prefix, its iteration field or a part left out, not for a length.
	const std::string salt64 = b64(std::string(64, 's'));
	const std::string hash64 = b64(std::string(64, 'h'));
	const struct {
		std::string text;
		int rc;
		// True for the rows that start with "$6$" or "$7$": the object still returns encoded text
		// after the decode was refused. Non-null encoded text is therefore no sign of validity;
		// callers must ask corvelane_pw_is_valid.
		bool keeps_encoded;
	} cases[] = {
	    {"$7$0$" + salt64 + "$" + hash64, CORV_ERR_INVAL, true},
	    {"$7$-5$" + salt64 + "$" + hash64, CORV_ERR_INVAL, true},
	    {"$7$abc$" + salt64 + "$" + hash64, CORV_ERR_INVAL, true},
	    {"$7$99999999999999999999$" + salt64 + "$" + hash64, CORV_ERR_INVAL, true},
	    {"$7$10$" + b64(std::string(16, 's')) + "$" + hash64, CORV_ERR_INVAL, true},
	    {"$7$10$" + salt64 + "$" + b64(std::string(63, 'h')), CORV_ERR_INVAL, true},
	    {"$7$10$" + salt64, CORV_ERR_INVAL, true},
	    {"$7$10", CORV_ERR_INVAL, true},
	    {"$6$" + salt64, CORV_ERR_INVAL, true},
	    {"$6$" + salt64 + "$" + b64(std::string(65, 'h')), CORV_ERR_INVAL, true},
	    {"$6$!!!!$" + hash64, CORV_ERR_INVAL, true},
	    {"$6$", CORV_ERR_INVAL, true},
	    {"$5$" + salt64 + "$" + hash64, CORV_ERR_INVAL, false},
	    {"$", CORV_ERR_INVAL, false},
	    {"6$" + salt64 + "$" + hash64, CORV_ERR_INVAL, false},
	    {"", CORV_ERR_INVAL, false},
	};
	for (const auto &c : cases) {
		// A new object for each row keeps the encoded text of an earlier row from showing up in
		// the check for null.
		auto pw = make_pw(CORV_PW_DEFAULT);
		EXPECT_EQ(corvelane_pw_decode(pw.get(), c.text.c_str()), c.rc) << c.text;
		EXPECT_FALSE(corvelane_pw_is_valid(pw.get())) << c.text;
		EXPECT_EQ(corvelane_pw_get_encoded(pw.get()) != nullptr, c.keeps_encoded) << c.text;
		EXPECT_EQ(corvelane_pw_verify(pw.get(), "anything"), CORV_ERR_AUTH) << c.text;
	}
	EXPECT_EQ(corvelane_pw_decode(nullptr, "$6$"), CORV_ERR_INVAL);
}

TEST(Password, DecodeFailureInvalidatesAPreviouslyValidObject)
{
	auto pw = make_pw(CORV_PW_SHA512);
	ASSERT_EQ(corvelane_pw_hash_encoded(pw.get(), "pw"), 0);
	// The text has no second "$", so decoding fails while the object still holds a working hash
	// for "pw". Unless the failure dropped validity, the next line would accept the old password.
	EXPECT_EQ(corvelane_pw_decode(pw.get(), "$6$bad"), CORV_ERR_INVAL);
	EXPECT_EQ(corvelane_pw_verify(pw.get(), "pw"), CORV_ERR_AUTH);
}

TEST(Password, Argon2idIsNotSupported)
{
	auto pw = make_pw(CORV_PW_DEFAULT);
	EXPECT_EQ(corvelane_pw_decode(pw.get(), "$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA"),
	          CORV_ERR_NOT_SUPPORTED);
	// The type is recorded although decoding was refused. That lets verification answer
	// CORV_ERR_NOT_SUPPORTED instead of the CORV_ERR_AUTH given for other undecodable text.
	EXPECT_EQ(pw->hashtype, CORV_PW_ARGON2ID);
	EXPECT_FALSE(corvelane_pw_is_valid(pw.get()));
	// Answered the same way every time, whatever the password.
	EXPECT_EQ(corvelane_pw_verify(pw.get(), "password"), CORV_ERR_NOT_SUPPORTED);
	EXPECT_EQ(corvelane_pw_verify(pw.get(), ""), CORV_ERR_NOT_SUPPORTED);

	auto made = make_pw(CORV_PW_ARGON2ID);
	EXPECT_EQ(corvelane_pw_hash_encoded(made.get(), "password"), CORV_ERR_NOT_SUPPORTED);
	EXPECT_EQ(corvelane_pw_get_encoded(made.get()), nullptr);
	EXPECT_FALSE(corvelane_pw_is_valid(made.get()));
	EXPECT_EQ(corvelane_pw_verify(made.get(), "password"), CORV_ERR_NOT_SUPPORTED);
}

TEST(Password, NeverHashedObjectRefusesEveryPassword)
{
	// The empty password is tried as well, because an object without a hash must not match an
	// input without characters.
	for (auto type : {CORV_PW_DEFAULT, CORV_PW_SHA512, CORV_PW_SHA512_PBKDF2}) {
		auto pw = make_pw(type);
		EXPECT_EQ(corvelane_pw_verify(pw.get(), ""), CORV_ERR_AUTH);
		EXPECT_EQ(corvelane_pw_verify(pw.get(), "x"), CORV_ERR_AUTH);
	}
	EXPECT_EQ(corvelane_pw_verify(nullptr, "x"), CORV_ERR_AUTH);
}

TEST(Password, ValidFlagAndNullObjects)
{
	auto pw = make_pw(CORV_PW_SHA512);
	// The flag can be raised on an object that was never hashed, so it says nothing by itself
	// about a hash being present.
	corvelane_pw_set_valid(pw.get(), true);
	EXPECT_TRUE(corvelane_pw_is_valid(pw.get()));
	corvelane_pw_set_valid(pw.get(), false);
	EXPECT_FALSE(corvelane_pw_is_valid(pw.get()));
	// These setter and cleanup calls return nothing to compare; reaching the end of the test
	// without a crash is the check.
	corvelane_pw_set_valid(nullptr, true);
	EXPECT_FALSE(corvelane_pw_is_valid(nullptr));
	EXPECT_EQ(corvelane_pw_get_encoded(nullptr), nullptr);
	corvelane_pw_cleanup(nullptr);
}

} // namespace
