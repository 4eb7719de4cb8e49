// Base64 (standard alphabet, "=" padding, one line) through OpenSSL's Base64 filter.
#include <climits>
#include <cstring>
#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>

#include "corvelane.h"

namespace
{

// Encodes bytes to Base64 text and decodes them back by pushing a Base64 filter BIO onto a memory
// BIO. Once pushed, the pair belongs to a smart pointer whose deleter frees the whole chain, so
// early returns need no cleanup of their own. Results are new buffers handed to the caller, who
// releases them with corvelane_free; on failure the out pointer is left null.
struct bio_chain_deleter {
	void operator()(BIO *bio) const { BIO_free_all(bio); }
};
using bio_ptr = std::unique_ptr<BIO, bio_chain_deleter>;

} // namespace

extern "C" {

int corvelane_base64_encode(const unsigned char *in, uint32_t in_len, char **encoded)
{
	if (encoded == nullptr || (in == nullptr && in_len > 0) || in_len > INT_MAX) {
		return CORV_ERR_NOMEM;
	}
	*encoded = nullptr;
	BIO *b64 = BIO_new(BIO_f_base64());
	if (b64 == nullptr) {
		return CORV_ERR_NOMEM;
	}
	BIO *mem = BIO_new(BIO_s_mem());
	if (mem == nullptr) {
		BIO_free(b64);
		return CORV_ERR_NOMEM;
	}
	// Without this flag the filter would break its output into lines; the decoder sets it too, so
	// it expects its input on one line.
	BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
	bio_ptr chain(BIO_push(b64, mem));

	if (in_len > 0 && BIO_write(chain.get(), in, static_cast<int>(in_len)) != static_cast<int>(in_len)) {
		return CORV_ERR_NOMEM;
	}
	// Flushing makes the filter write the last incomplete group with its padding: the single byte
	// "A" becomes "QQ==" here.
	if (BIO_flush(chain.get()) != 1) {
		return CORV_ERR_NOMEM;
	}
	char *data = nullptr;
	// data points into the memory BIO, which chain owns, so the text has to be copied out before
	// this function returns.
	long len = BIO_get_mem_data(mem, &data);
	if (len < 0) {
		return CORV_ERR_NOMEM;
	}
	*encoded = static_cast<char *>(corvelane_malloc(static_cast<size_t>(len) + 1));
	if (*encoded == nullptr) {
		return CORV_ERR_NOMEM;
	}
	if (len > 0) {
		memcpy(*encoded, data, static_cast<size_t>(len));
	}
	(*encoded)[len] = '\0';
	return CORV_ERR_SUCCESS;
}

int corvelane_base64_decode(const char *in, unsigned char **decoded, uint32_t *decoded_len)
{
	if (decoded == nullptr || decoded_len == nullptr) {
		return CORV_ERR_NOMEM;
	}
	*decoded = nullptr;
	*decoded_len = 0;
	if (in == nullptr) {
		return CORV_ERR_NOMEM;
	}
	size_t in_len = strlen(in);
	// Empty text counts as an error, so a successful decode yields at least one byte.
	if (in_len == 0 || in_len > INT_MAX) {
		return CORV_ERR_NOMEM;
	}
	BIO *b64 = BIO_new(BIO_f_base64());
	if (b64 == nullptr) {
		return CORV_ERR_NOMEM;
	}
	BIO *mem = BIO_new_mem_buf(in, static_cast<int>(in_len));
	if (mem == nullptr) {
		BIO_free(b64);
		return CORV_ERR_NOMEM;
	}
	BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
	bio_ptr chain(BIO_push(b64, mem));

	// The text's length bounds the decoded size.
	auto *out = static_cast<unsigned char *>(corvelane_calloc(in_len, 1));
	if (out == nullptr) {
		return CORV_ERR_NOMEM;
	}
	int got = BIO_read(chain.get(), out, static_cast<int>(in_len));
	if (got < 1) {
		corvelane_free(out);
		return CORV_ERR_NOMEM;
	}
	*decoded = out;
	*decoded_len = static_cast<uint32_t>(got);
	return CORV_ERR_SUCCESS;
}
}
