// Where the brokers, the TLS mode and the TLS files come from.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "klog/klog.h"
#include "ktls/ktls.h"
#include "kzk/kzk.h"
#include "mq/mq_internal.h"

namespace mq {
namespace {

const klog::LogFields kInitLog{klog::kMessageQueue, klog::kInit, {}};

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// TLS is on unless the text is "no" in any letter case.
bool SecureFlag(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text != "no";
}

}  // namespace

ktserr::Err getConfig(std::string* brokers, bool* secure) {
  return GetConfigFrom(kzk::GetConfigParam, brokers, secure);
}

ktserr::Err GetConfigFrom(const ParamReader& read, std::string* brokers, bool* secure) {
  std::string uri, mode;
  ktserr::Err kept = read("kafkauri", &uri);
  if (!kept && !uri.empty()) {
    kept = read("kafkasecuremode", &mode);
  } else {
    uri = EnvOrEmpty("KAFKA_URI");
    mode = EnvOrEmpty("KAFKA_SECURE_MODE");
  }
  kInitLog.Debugf("Configured Kafka URI: %v, Secure mode: %v\n", uri, mode);
  if (!uri.empty() && !mode.empty()) {
    *brokers = uri;
    *secure = SecureFlag(mode);
    return {};
  }
  kInitLog.Errorf("Invalid Kafka details: %v\n", kept);
  brokers->clear();
  *secure = true;
  return ktserr::New(ktserr::ErrInvalidInput, "Invalid Kafka details", kept);
}

ktserr::Err initTLS(TlsSettings* out) { return InitTLSUnder(ktls::kInstallRoot, out); }

ktserr::Err InitTLSUnder(const std::string& base, TlsSettings* out) {
  ktls::ClientFiles files = ktls::ChooseClientFiles(base);
  TlsSettings s{files.ca, files.cert, files.key};
  // librdkafka reads the files itself; they are read here so that a bad one fails with its own
  // message.
  ktls::Secret ca;
  if (auto err = ktls::ReadFile(s.caFile, &ca)) {
    kInitLog.Errorf("Error while reading CA cert file, %v\n", err);
    return err;
  }
  if (auto err = ktls::CheckKeyPair(s.certFile, s.keyFile)) {
    kInitLog.Errorf("Error while loading certificate and key pair, %v\n", err);
    return err;
  }
  *out = std::move(s);
  return {};
}

}  // namespace mq
