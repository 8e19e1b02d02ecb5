// The consumer's set-up steps, exposed for their tests. The service uses mq.h only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ktls/ktls.h"
#include "mq/mq.h"

namespace mq {

// Timings and extra client properties. The defaults are the service's; tests shorten them.
struct ClientTuning {
  int metadataRetries = 5;                             // retries of metadata/offset fetches
  std::chrono::milliseconds metadataRetryPause{2000};  // pause between those retries
  std::chrono::milliseconds clientAttemptPause{3000};  // after each failed client attempt
  std::chrono::milliseconds requestTimeout{10000};     // one offset or watermark request
  std::chrono::milliseconds finalCommitAttempt{2000};  // one final commit attempt at Close
  std::chrono::milliseconds handlerWait{4000};         // Close's wait for the handler call in hand
  // Close's wait for the offset manager's client to end once the final commit is over; past it
  // the client ends by itself (DestroyWithin: a broker cut off holds it up to 30 s).
  std::chrono::milliseconds clientEndWait{1000};
  // The lag figures are refreshed this often: the newest offset is the high watermark of the
  // fetch replies (cached by librdkafka), read from the partition's leader instead when no
  // fetch reply moved it since the last tick, each read waiting at most watermarkTimeout (a read
  // in progress delays Close by up to that).
  std::chrono::milliseconds watermarkInterval{1000};
  std::chrono::milliseconds watermarkTimeout{2000};
  std::string tlsBase = ktls::kInstallRoot;                // absolute home of the TLS files
  std::vector<std::pair<std::string, std::string>> extra;  // further librdkafka properties
};

// Reads one configuration parameter (kzk::GetConfigParam in the service).
using ParamReader = std::function<ktserr::Err(std::string_view name, std::string* value)>;

// The brokers and the TLS flag: "kafkauri"/"kafkasecuremode" from the store when "kafkauri" is
// non-empty there, else KAFKA_URI/KAFKA_SECURE_MODE. Fails with ErrInvalidInput "Invalid Kafka
// details" when either text is empty.
ktserr::Err getConfig(std::string* brokers, bool* secure);
ktserr::Err GetConfigFrom(const ParamReader& read, std::string* brokers, bool* secure);

// The TLS files chosen and checked by initTLS.
struct TlsSettings {
  std::string caFile;
  std::string certFile;
  std::string keyFile;
};
// Picks each file relative to the working directory, else under base, else the relative path
// (ktls::ChooseClientFiles); reads the CA file and checks the certificate/key pair
// (ktls::CheckKeyPair).
ktserr::Err initTLS(TlsSettings* out);
ktserr::Err InitTLSUnder(const std::string& base, TlsSettings* out);

// The brokers in state UP (with a node id) in a librdkafka statistics text; -1 when the text
// cannot be read.
int BrokersUp(std::string_view statsJson);

// NewConsumer with the given tuning.
ktserr::Err NewConsumerTuned(const std::string& topic, const std::vector<consopt>& options,
                             const ClientTuning& tuning, std::unique_ptr<Consumer>* out);

}  // namespace mq
