// The TLS files of secure MySQL, checked before the first connection so that a bad file fails
// start-up with its own message rather than as a connection error.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "db/datastore.h"
#include "klog/klog.h"

namespace db {
namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

ktserr::Err readFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ktserr::Errorf("open %s: %s", path, std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return ktserr::Errorf("read %s: %s", path, std::strerror(errno));
  *out = buf.str();
  return {};
}

BioPtr memBio(const std::string& data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), &BIO_free);
}

int countCertificates(const std::string& pem) {
  BioPtr bio = memBio(pem);
  int n = 0;
  while (bio) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!cert) break;
    ++n;
  }
  ERR_clear_error();
  return n;
}

ktserr::Err loadKeyPair(const std::string& certPath, const std::string& keyPath) {
  std::string certPem, keyPem;
  if (ktserr::Err err = readFile(certPath, &certPem)) return err;
  if (ktserr::Err err = readFile(keyPath, &keyPem)) return err;
  BioPtr cb = memBio(certPem);
  X509Ptr cert(cb ? PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
  if (!cert) {
    ERR_clear_error();
    return ktserr::Plain("tls: failed to find any PEM data in certificate input");
  }
  BioPtr kb = memBio(keyPem);
  // An empty passphrase callback: an encrypted key fails instead of prompting.
  KeyPtr key(kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr,
                                          [](char*, int, int, void*) { return 0; }, nullptr)
                : nullptr,
             &EVP_PKEY_free);
  if (!key) {
    ERR_clear_error();
    return ktserr::Plain("tls: failed to find any PEM data in key input");
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return ktserr::Plain("tls: private key does not match public key");
  }
  return {};
}

}  // namespace

ktserr::Err CheckMySQLTLSFiles(const SecureSettings& secure) {
  const klog::LogFields log{klog::ENCRYPT, klog::CRYPT, {}};
  std::string ca;
  if (ktserr::Err err = readFile(secure.ca, &ca)) {
    log.Errorf("Unable to read Database CA cert - err:%v", err);
    return err;
  }
  if (countCertificates(ca) == 0) {
    log.Errorf("Failed to Append certs from pem");
    return ktserr::Plain("no certificate found in the database CA file");
  }
  if (ktserr::Err err = loadKeyPair(secure.cert, secure.key)) {
    log.Errorf("Unable to Load DB client cert and client key - err:%v", err);
    return err;
  }
  return {};
}

}  // namespace db
