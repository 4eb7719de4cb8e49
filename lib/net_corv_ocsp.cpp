/* Check of the OCSP response the server staples to its handshake, for connections that require one:
 * the response must be well formed, signed by the peer's chain or a trusted certificate, and say
 * "good" within its validity window for every certificate it covers. */
#include <memory>

#include <openssl/ocsp.h>
#include <openssl/ssl.h>

#include "corvelane_internal.h"
#include "net_corv.h"
#include "proto_hooks.h"

namespace {

// Parses the stapled response in layers, each depending on the one before: outer response, basic
// response, signature, then the single certificate statuses. The callback returns 0 at the first
// check that fails and reaches 1 only after the loop. The two deleters let those early returns
// release the parsed OpenSSL objects without cleanup code of their own.
struct ocsp_response_deleter {
	void operator()(OCSP_RESPONSE *r) const { OCSP_RESPONSE_free(r); }
};
struct ocsp_basic_deleter {
	void operator()(OCSP_BASICRESP *r) const { OCSP_BASICRESP_free(r); }
};

/* Leeway for clock differences when checking thisUpdate/nextUpdate. */
constexpr long OCSP_VALIDITY_LEEWAY_S = 300;

} // namespace

int corvelane__verify_ocsp_status_cb(SSL *ssl, void *arg)
{
	struct corvelane *ctx = static_cast<struct corvelane *>(arg);

	const unsigned char *p = nullptr;
	// p points into memory owned by the session, so it is not freed here. Without a stapled
	// response OpenSSL gives a length of -1.
	long len = SSL_get_tlsext_status_ocsp_resp(ssl, &p);
	log__printf(nullptr, CORV_LOG_DEBUG, "OCSP: SSL_get_tlsext_status_ocsp_resp returned %ld bytes", len);
	if(!p || len <= 0) {
		log__printf(nullptr, CORV_LOG_DEBUG, "OCSP: no response");
		return 0;
	}

	// d2i_OCSP_RESPONSE moves p past the parsed bytes, so p no longer marks the start afterwards.
	std::unique_ptr<OCSP_RESPONSE, ocsp_response_deleter> rsp(d2i_OCSP_RESPONSE(nullptr, &p, len));
	if(!rsp) {
		log__printf(nullptr, CORV_LOG_DEBUG, "OCSP: invalid response");
		return 0;
	}
	int status = OCSP_response_status(rsp.get());
	if(status != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
		log__printf(nullptr, CORV_LOG_DEBUG, "OCSP: invalid status: %s (%d)", OCSP_response_status_str(status), status);
		return 0;
	}
	// A get1 call returns an object the caller owns, hence the second smart pointer.
	std::unique_ptr<OCSP_BASICRESP, ocsp_basic_deleter> basic(OCSP_response_get1_basic(rsp.get()));
	if(!basic) {
		log__printf(nullptr, CORV_LOG_DEBUG, "OCSP: invalid response");
		return 0;
	}

	// The chain is borrowed from the session and must not be freed. It helps find the signer's
	// certificate, while the store supplies the trust anchors.
	STACK_OF(X509) *chain = SSL_get_peer_cert_chain(ssl);
	int num = chain ? sk_X509_num(chain) : 0;
	if(num <= 0) {
		log__printf(ctx, CORV_LOG_ERR, "OCSP: we did not receive certificates of the server (num: %d)", num);
		return 0;
	}

	X509_STORE *store = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl));
	int rc = OCSP_basic_verify(basic.get(), chain, store, 0);
	// OpenSSL reports failure as 0 or a negative value, so testing only for 0 would let errors
	// through.
	if(rc <= 0) {
		log__printf(nullptr, CORV_LOG_DEBUG, "OCSP: response verification failed (error: %d)", rc);
		return 0;
	}

	for(int i = 0; i < OCSP_resp_count(basic.get()); i++) {
		OCSP_SINGLERESP *single = OCSP_resp_get0(basic.get(), i);
		if(!single) continue;
		int reason = 0;
		ASN1_GENERALIZEDTIME *rev = nullptr, *thisupd = nullptr, *nextupd = nullptr;
		int cert_status = OCSP_single_get0_status(single, &reason, &rev, &thisupd, &nextupd);
		log__printf(nullptr, CORV_LOG_DEBUG, "OCSP: SSL certificate status: %s (%d)", OCSP_cert_status_str(cert_status),
					cert_status);
		switch(cert_status) {
			case V_OCSP_CERTSTATUS_GOOD:
				// With the 300 second leeway, a nextUpdate of 12:00:00 is still accepted at
				// 12:04:00. The -1 sets no maximum age for thisUpdate.
				if(!OCSP_check_validity(thisupd, nextupd, OCSP_VALIDITY_LEEWAY_S, -1L)) {
					log__printf(nullptr, CORV_LOG_DEBUG, "OCSP: OCSP response has expired");
					return 0;
				}
				break;
			case V_OCSP_CERTSTATUS_REVOKED:
				log__printf(nullptr, CORV_LOG_DEBUG, "OCSP: SSL certificate revocation reason: %s (%d)",
							OCSP_crl_reason_str(reason), reason);
				return 0;
			case V_OCSP_CERTSTATUS_UNKNOWN:
				// A responder that does not know the certificate counts as a rejection, just like
				// a revocation.
				return 0;
			default:
				log__printf(nullptr, CORV_LOG_DEBUG, "OCSP: SSL certificate revocation status unknown");
				return 0;
		}
	}
	return 1;
}
