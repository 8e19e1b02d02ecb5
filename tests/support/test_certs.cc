/*
 * Builds a throwaway EC key and a self-signed X.509 certificate with OpenSSL, then writes the
 * certificate, the plain key and a pass-phrase-encrypted key to PEM through memory BIOs. Each
 * checked OpenSSL step goes through Check, which turns a failure into std::runtime_error naming
 * the step.
 */
#include "support/test_certs.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "ktls/handles.h"

namespace testsupport {
namespace {

void Check(bool ok, const char* step) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + step);
}

std::string PemOf(const ktls::BioPtr& mem) {
  char* p = nullptr;
  // BIO_get_mem_data points p at the BIO's own buffer, so the string copy must be made while mem
  // is still alive.
  const long n = BIO_get_mem_data(mem.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

}  // namespace

SelfSigned MakeSelfSigned(const std::string& commonName, const std::string& ip) {
  ktls::PkeyPtr key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key");
  ktls::X509Ptr cert(X509_new());
  Check(cert != nullptr, "certificate");
  // The version field counts from zero, so 2 means X.509 v3, the version that carries extensions
  // such as subjectAltName.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // Issuer equals subject, which together with signing by the certificate's own key makes it
  // self-signed.
  X509_set_issuer_name(cert.get(), name);
  if (!ip.empty()) {
    const std::string san = "IP:" + ip;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Both the issuer and the subject certificate are cert itself, matching the self-signed
    // layout.
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    Check(ext != nullptr && X509_add_ext(cert.get(), ext, -1) == 1, "subjectAltName");
    // X509_add_ext stores its own copy of the extension, so the local one is freed here.
    X509_EXTENSION_free(ext);
  }
  Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

  ktls::BioPtr c(BIO_new(BIO_s_mem())), k(BIO_new(BIO_s_mem())), e(BIO_new(BIO_s_mem()));
  Check(c && k && e, "memory");
  // A mutable copy, because the PEM writer takes a non-const unsigned char pointer for the pass
  // phrase.
  std::string pass = kPassPhrase;
  Check(PEM_write_bio_X509(c.get(), cert.get()) == 1 &&
            PEM_write_bio_PrivateKey(k.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ==
                1 &&
            PEM_write_bio_PrivateKey(e.get(), key.get(), EVP_aes_128_cbc(),
                                     reinterpret_cast<unsigned char*>(pass.data()),
                                     static_cast<int>(pass.size()), nullptr, nullptr) == 1,
        "PEM");
  return SelfSigned{PemOf(c), PemOf(k), PemOf(e)};
}

}  // namespace testsupport
