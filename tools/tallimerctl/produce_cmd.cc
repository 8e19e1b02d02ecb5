// produce: sends sample events, or the lines of a file, to partition 0 of a topic with a
// librdkafka producer, and waits until the broker has acknowledged every one.
#include <librdkafka/rdkafka.h>

#include <cstdio>
#include <memory>
#include <sstream>

#include "commands.h"
#include "samples.h"

namespace ctl {
namespace {


struct Delivery {
  int delivered = 0;
  int failed = 0;
  int64_t firstOffset = -1;
  int64_t lastOffset = -1;
  std::string firstError;
};

// Runs on the thread that polls (this one): no lock needed.
void onDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
  auto* d = static_cast<Delivery*>(opaque);
  if (m->err) {
    if (d->failed++ == 0) d->firstError = rd_kafka_err2str(m->err);
    return;
  }
  ++d->delivered;
  if (d->firstOffset < 0) d->firstOffset = m->offset;
  d->lastOffset = m->offset;
}

struct KafkaFree {
  void operator()(rd_kafka_t* rk) const { rd_kafka_destroy(rk); }
};
struct ConfFree {
  void operator()(rd_kafka_conf_t* c) const { rd_kafka_conf_destroy(c); }
};

// The events to send: samples, or the non-empty lines of a file ("-" = standard input). An
// error is a usage mistake unless *unreadable is set.
ktserr::Err collectEvents(const Args& args, std::vector<std::string>* events, bool* unreadable) {
  *unreadable = false;
  if (args.Has("sample") == args.Has("file")) {
    return ktserr::Plain("give either --sample KIND or --file F");
  }
  if (args.Has("file")) {
    if (args.Has("count")) return ktserr::Plain("--count goes with --sample");
    std::string text;
    if (ktserr::Err err = ReadInput(args.Value("file"), &text)) {
      *unreadable = true;
      return err;
    }
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) events->push_back(line);
    }
    if (events->empty()) {
      *unreadable = true;
      return ktserr::Plain(args.Value("file") + " holds no events");
    }
    return {};
  }
  std::vector<SampleKind> kinds;
  if (!ParseSampleKinds(args.Value("sample"), &kinds)) {
    return ktserr::Plain("--sample is chunk, file, metadata, job or all");
  }
  int count = 1;
  if (!IntOption(args, "count", 1, 1, 1000000, &count)) {
    return ktserr::Plain("--count is from 1 to 1000000");
  }
  for (int i = 0; i < count; ++i) {
    for (SampleKind k : kinds) events->push_back(SampleEvent(k, i));
  }
  return {};
}

}  // namespace

int RunProduce(const Args& args) {
  if (!args.positional.empty()) return Complain("produce", "unexpected arguments", kUsage);
  const std::string brokers = args.Value("brokers");
  if (brokers.empty()) return Complain("produce", "--brokers HOST:PORT is required", kUsage);
  const std::string topic = args.Value("topic", "ReportingEvents");
  int timeoutSeconds = 0;
  if (!IntOption(args, "timeout", 30, 1, 3600, &timeoutSeconds)) {
    return Complain("produce", "--timeout is from 1 to 3600 seconds", kUsage);
  }
  const int timeoutMs = timeoutSeconds * 1000;
  std::vector<std::string> events;
  bool unreadable = false;
  if (ktserr::Err err = collectEvents(args, &events, &unreadable)) {
    return Complain("produce", err.Text(), unreadable ? kFailed : kUsage);
  }

  Delivery delivery;
  char errstr[512];
  std::unique_ptr<rd_kafka_conf_t, ConfFree> conf(rd_kafka_conf_new());
  const std::pair<const char*, std::string> settings[] = {
      {"bootstrap.servers", brokers},
      {"client.id", "tallimerctl"},
      {"acks", "all"},
      {"message.timeout.ms", std::to_string(timeoutMs)},
      {"linger.ms", "5"},
  };
  for (const auto& [key, value] : settings) {
    if (rd_kafka_conf_set(conf.get(), key, value.c_str(), errstr, sizeof errstr) !=
        RD_KAFKA_CONF_OK) {
      return Complain("produce", std::string(key) + ": " + errstr, kUsage);
    }
  }
  rd_kafka_conf_set_dr_msg_cb(conf.get(), onDelivery);
  rd_kafka_conf_set_opaque(conf.get(), &delivery);
  std::unique_ptr<rd_kafka_t, KafkaFree> rk(
      rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), errstr, sizeof errstr));
  if (!rk) return Complain("produce", errstr, kFailed);
  conf.release();  // rd_kafka_new took it

  for (const std::string& e : events) {
    for (;;) {
      rd_kafka_resp_err_t err = rd_kafka_producev(
          rk.get(), RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(0),
          RD_KAFKA_V_VALUE(const_cast<char*>(e.data()), e.size()),
          RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END);
      if (err == RD_KAFKA_RESP_ERR__QUEUE_FULL) {
        rd_kafka_poll(rk.get(), 100);
        continue;
      }
      if (err) return Complain("produce", rd_kafka_err2str(err), kFailed);
      break;
    }
    rd_kafka_poll(rk.get(), 0);
  }
  rd_kafka_resp_err_t flushed = rd_kafka_flush(rk.get(), timeoutMs + 1000);
  const int total = static_cast<int>(events.size());
  if (flushed != RD_KAFKA_RESP_ERR_NO_ERROR || delivery.failed > 0 ||
      delivery.delivered != total) {
    std::string why = delivery.failed > 0 ? delivery.firstError
                                          : "not acknowledged in time";
    return Complain("produce",
                    std::to_string(delivery.delivered) + " of " + std::to_string(total) +
                        " events delivered to " + topic + " partition 0: " + why,
                    kFailed);
  }
  std::printf("Delivered %d events to %s partition 0 at offsets %lld to %lld.\n", total,
              topic.c_str(), static_cast<long long>(delivery.firstOffset),
              static_cast<long long>(delivery.lastOffset));
  return kOK;
}

}  // namespace ctl
