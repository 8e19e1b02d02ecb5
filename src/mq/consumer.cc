// NewConsumer, the options, Handle, CommitOffset and Close.
#include "mq/consumer.h"

#include <thread>

#include "klog/klog.h"

namespace mq {
namespace {

const klog::LogFields kLog{klog::kMessageQueue, klog::kInit, {}};

}  // namespace

std::vector<Property> ClientProperties(const std::string& topic, const std::string& brokers) {
  return {
      {"client.id", "KYR" + topic + "Consumer"},
      {"bootstrap.servers", brokers},
      // Current brokers refuse the 0.8.2-era request versions, so versions are negotiated; a
      // broker that does not answer the version request is spoken to at the 0.8.2 level.
      {"api.version.request", "true"},
      {"broker.version.fallback", "0.8.2"},
      // Records of a producer's aborted transactions are never handed over; without producer
      // transactions this changes nothing.
      {"isolation.level", "read_committed"},
      {"fetch.wait.max.ms", "250"},
      {"fetch.min.bytes", "1"},
      {"max.partition.fetch.bytes", "1048576"},
      {"fetch.error.backoff.ms", "2000"},
      // Reconnecting to a broker that was away: librdkafka doubles its pause from 100 ms up to
      // 10 s, so a broker back after 5 s was reached again only about 9 s later. Up to 1 s, one
      // attempt a second at most for a broker that stays down.
      {"reconnect.backoff.ms", "100"},
      {"reconnect.backoff.max.ms", "1000"},
      // Read ahead at most 8 MiB of values, not librdkafka's 64 MiB (each record costs about as
      // much again in librdkafka's own structures). librdkafka 2.0.2 skips a fetch while the
      // queue holds more than either bound and decides again only up to a second later; the
      // partition consumer wakes it when the queue runs dry below the partition's end (see
      // partition_consumer.cc), so a small read-ahead no longer idles the consumer (README,
      // "Benchmarks": the backlog drain with 8 and 16 MiB). No bound by count.
      {"queued.min.messages", "100000"},
      {"queued.max.messages.kbytes", "8192"},
      {"topic.metadata.refresh.interval.ms", "600000"},
      {"topic.metadata.refresh.sparse", "false"},
      {"socket.timeout.ms", "30000"},
      {"socket.connection.setup.timeout.ms", "30000"},
      {"enable.partition.eof", "false"},
      {"enable.auto.commit", "false"},
      {"enable.auto.offset.store", "false"},
      // An out-of-range position is reported to the receive task, never skipped silently.
      {"auto.offset.reset", "error"},
  };
}

std::vector<Property> TlsProperties(const TlsSettings& tls) {
  return {
      {"security.protocol", "ssl"},
      // Always set: without it librdkafka trusts the system's store.
      {"ssl.ca.location", tls.caFile},
      {"ssl.certificate.location", tls.certFile},
      {"ssl.key.location", tls.keyFile},
      {"enable.ssl.certificate.verification", "true"},
      {"ssl.endpoint.identification.algorithm", "https"},
      // librdkafka has no minimum protocol version setting; TLS 1.2 AEAD suites only refuse
      // TLS 1.1 and older and leave TLS 1.3 untouched.
      {"ssl.cipher.suites", "ECDHE+AESGCM:ECDHE+CHACHA20"},
  };
}

ktserr::Err kafkaConsumer::Connect(std::vector<Property> props) {
  props.insert(props.end(), tuning_.extra.begin(), tuning_.extra.end());
  auto budget = tuning_.metadataRetryPause * tuning_.metadataRetries;
  if (budget < std::chrono::milliseconds(1000)) budget = std::chrono::milliseconds(1000);
  ktserr::Err last;
  for (int attempt = 0; attempt < 3; attempt++) {
    ConfPtr conf;
    if (auto err = NewConf(props, &conf)) return err;
    SetBrokerStats(conf.get());
    char errstr[512];
    KafkaPtr rk(rd_kafka_new(RD_KAFKA_CONSUMER, conf.get(), errstr, sizeof errstr));
    if (rk) {
      conf.release();  // owned by rk now
      const rd_kafka_metadata_t* md = nullptr;
      rd_kafka_resp_err_t code =
          rd_kafka_metadata(rk.get(), 0, nullptr, &md, static_cast<int>(budget.count()));
      MetadataPtr owned(md);
      if (code == RD_KAFKA_RESP_ERR_NO_ERROR) {
        client_ = std::move(rk);
        events_ = std::make_unique<MainQueueServer>(client_.get());
        clientProps_ = std::move(props);
        return {};
      }
      rd_kafka_poll(rk.get(), 0);  // this attempt's errors, before the handle goes
      last = KafkaErr(code, "no Kafka broker answered");
    } else {
      last = ktserr::Plain(errstr);
    }
    std::this_thread::sleep_for(tuning_.clientAttemptPause);
  }
  return last;
}

ktserr::Err kafkaConsumer::ManageOffset(const std::string& group, StoredPosition stored) {
  if (auto err = OffsetPosition::New(clientProps_, topic_, group, std::move(stored), tuning_,
                                     &position_)) {
    return err;
  }
  offset_.store(position_->Next(), std::memory_order_release);
  return {};
}

consopt ManageOffset(std::string group, StoredPosition stored) {
  return [group = std::move(group), stored = std::move(stored)](kafkaConsumer& c) {
    return c.ManageOffset(group, stored);
  };
}

consopt Prepare(BatchPreparer p) {
  return [p = std::move(p)](kafkaConsumer& c) {
    c.SetPreparer(p);
    return ktserr::Err();
  };
}

consopt DeadLetter(PoisonPolicy policy) {
  return [policy = std::move(policy)](kafkaConsumer& c) {
    c.SetPoisonPolicy(policy);
    return ktserr::Err();
  };
}

ktserr::Err NewConsumerTuned(const std::string& topic, const std::vector<consopt>& options,
                             const ClientTuning& tuning, std::unique_ptr<Consumer>* out) {
  out->reset();
  auto c = std::make_unique<kafkaConsumer>(topic, tuning);
  std::string brokers;
  bool secure = true;
  if (auto err = getConfig(&brokers, &secure)) {
    kLog.Errorf("Error while getting configured Kafka details, %v\n", err);
    return err;
  }
  auto props = ClientProperties(topic, brokers);
  if (secure) {
    TlsSettings tls;
    if (auto err = InitTLSUnder(tuning.tlsBase, &tls)) {
      kLog.Errorf("Error while initializing TLS, %v\n", err);
      return err;
    }
    auto more = TlsProperties(tls);
    props.insert(props.end(), more.begin(), more.end());
  }
  if (auto err = c->Connect(std::move(props))) {
    kLog.Errorf("Error while initializing new Kafka client, %v\n", err);
    return err;
  }
  for (const auto& option : options) {
    if (auto err = option(*c)) {
      kLog.Errorf("Error while initializing new Kafka consumer with custom options, %v\n", err);
      return err;
    }
  }
  *out = std::move(c);
  return {};
}

ktserr::Err NewConsumer(const std::string& topic, const std::vector<consopt>& options,
                        std::unique_ptr<Consumer>* out) {
  return NewConsumerTuned(topic, options, ClientTuning{}, out);
}

ktserr::Err NewConsumer(const std::string& topic, const consopt& option,
                        std::unique_ptr<Consumer>* out) {
  return NewConsumer(topic, std::vector<consopt>{option}, out);
}

ktserr::Err kafkaConsumer::Handle(BatchHandler h) {
  if (!h) return ktserr::ConstErr("Empty Message Handler");
  if (closed_ || pipeline_ || !client_) {
    return ktserr::Plain("the consumer is closed or already consuming");
  }
  int64_t wanted = offset_.load(std::memory_order_acquire);
  int64_t start = 0;
  if (auto err = ResolveStart(client_.get(), topic_, 0, wanted, tuning_.requestTimeout,
                              tuning_.metadataRetries, tuning_.metadataRetryPause, &start)) {
    return err;
  }
  if (wanted >= 0 && start != wanted) offset_.store(start, std::memory_order_release);
  if (position_) {
    if (auto err = position_->StartAt(start)) return err;
  }
  if (auto err = PartitionConsumer::Open(client_.get(), topic_, 0, start, &partconsumer_)) {
    return err;
  }
  metrics_ = std::make_unique<PartitionMetrics>(client_.get(), topic_, 0, start, tuning_);
  pipeline_ = std::make_unique<Pipeline>(topic_, position_ ? position_->Group() : "", client_.get(),
                                         *partconsumer_, tuning_, std::move(h), prepare_,
                                         poison_.get(), position_.get(), *metrics_, offset_);
  return {};
}

void kafkaConsumer::CommitOffset(int64_t o) {
  offset_.store(o, std::memory_order_release);
  if (position_) position_->Mark(o + 1);
}

ktserr::Err kafkaConsumer::Close() {
  if (closed_) return {};
  // The receive task finishes the batch in hand first, so its mark makes the final commit.
  // A handler call that does not return in time (a save blocked by a database that does not
  // answer) is left running: the position handled so far is committed, and the pipeline, the
  // partition consumer and the client stay as they are, as that call still uses them.
  if (pipeline_) {
    pipeline_->RequestStop();
    metrics_->RequestStop();
    if (!pipeline_->AwaitEnd(tuning_.handlerWait)) {
      int64_t handled = -1;
      if (position_) {
        position_->Close();
        handled = position_->Marked();
      }
      kLog.Errorf(
          "The handler of topic %v did not return within %v of Close; committed %d, "
          "the message in hand is read again at the next start\n",
          topic_, tuning_.handlerWait, handled);
      return ktserr::Errorf("the handler of topic %s is still running %v after Close", topic_,
                            tuning_.handlerWait);
    }
    pipeline_.reset();
  }
  if (partconsumer_) {
    if (auto err = partconsumer_->Close()) return err;
    partconsumer_.reset();
  }
  if (position_) {
    if (auto err = position_->Close()) return err;
  }
  // The offset position holds the position in memory until the record goes, so a CommitOffset
  // racing with Close marks a position nobody sends, harmlessly. The metrics' tasks were told to
  // stop with the pipeline; their read in progress (at most watermarkTimeout) ran meanwhile,
  // beside the final commit, which uses a client of its own.
  metrics_.reset();
  events_.reset();
  client_.reset();
  closed_ = true;
  return {};
}

}  // namespace mq
