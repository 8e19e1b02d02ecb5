// Where the brokers, the TLS mode and the TLS files come from.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "klog/klog.h"
#include "kzk/kzk.h"
#include "mq/mq_internal.h"

namespace mq {
namespace {

const klog::LogFields kInitLog{klog::MESSAGE_QUEUE, klog::INIT, {}};

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// TLS is on unless the text is "no" in any letter case.
bool secureFlag(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text != "no";
}

struct bioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct x509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct pkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

ktserr::Err readWhole(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ktserr::Errorf("open %s: %s", path, std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return ktserr::Errorf("read %s: %s", path, std::strerror(errno));
  *out = s.str();
  return {};
}

// Checks that certFile holds a PEM certificate and keyFile the private key that matches it.
ktserr::Err loadKeyPair(const std::string& certFile, const std::string& keyFile) {
  std::string certPem, keyPem;
  if (auto err = readWhole(certFile, &certPem)) return err;
  if (auto err = readWhole(keyFile, &keyPem)) return err;
  std::unique_ptr<BIO, bioDeleter> certBio(
      BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
  std::unique_ptr<X509, x509Deleter> cert(
      PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!cert) return ktserr::Plain("tls: failed to find any PEM data in certificate input");
  std::unique_ptr<BIO, bioDeleter> keyBio(
      BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  // An empty pass phrase: an encrypted key fails here instead of prompting on the terminal.
  std::unique_ptr<EVP_PKEY, pkeyDeleter> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, const_cast<char*>("")));
  if (!key) return ktserr::Plain("tls: failed to find any PEM data in key input");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return ktserr::Plain("tls: private key does not match public key");
  }
  return {};
}

std::string chooseFile(const std::string& relative, const std::string& base) {
  if (doesFileExists(relative)) return relative;
  std::string absolute = base + "/" + relative;
  if (doesFileExists(absolute)) return absolute;
  return relative;
}

}  // namespace

ktserr::Err getConfig(std::string* brokers, bool* secure) {
  return getConfigFrom(kzk::GetConfigParam, brokers, secure);
}

ktserr::Err getConfigFrom(const paramReader& read, std::string* brokers, bool* secure) {
  std::string uri, mode;
  ktserr::Err kept = read("kafkauri", &uri);
  if (!kept && !uri.empty()) {
    kept = read("kafkasecuremode", &mode);
  } else {
    uri = envOrEmpty("KAFKA_URI");
    mode = envOrEmpty("KAFKA_SECURE_MODE");
  }
  kInitLog.Debugf("Configured Kafka URI: %v, Secure mode: %v\n", uri, mode);
  if (!uri.empty() && !mode.empty()) {
    *brokers = uri;
    *secure = secureFlag(mode);
    return {};
  }
  kInitLog.Errorf("Invalid Kafka details: %v\n", kept);
  brokers->clear();
  *secure = true;
  return ktserr::New("ErrInvalidInput", "Invalid Kafka details", kept);
}

bool doesFileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

ktserr::Err initTLS(tlsSettings* out) { return initTLSUnder("/etc/opt/dravel/kyr", out); }

ktserr::Err initTLSUnder(const std::string& base, tlsSettings* out) {
  tlsSettings s{chooseFile("certs/rootCAs/SSCert.pem", base),
                chooseFile("certs/servercert.pem", base), chooseFile("certs/serverkey.pem", base)};
  std::string ca;
  if (auto err = readWhole(s.caFile, &ca)) {
    kInitLog.Errorf("Error while reading CA cert file, %v\n", err);
    return err;
  }
  if (auto err = loadKeyPair(s.certFile, s.keyFile)) {
    kInitLog.Errorf("Error while loading certificate and key pair, %v\n", err);
    return err;
  }
  *out = std::move(s);
  return {};
}

}  // namespace mq
