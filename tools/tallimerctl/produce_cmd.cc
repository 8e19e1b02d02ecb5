// produce: sends sample events, the lines of a file, or the messages of a dead-letter file to
// partition 0 of a topic with a librdkafka producer, and waits until the broker has acknowledged
// every one. Without --brokers it reaches the service's brokers with the service's settings.
#include <librdkafka/rdkafka.h>

#include <cstdio>
#include <memory>
#include <sstream>

#include "commands.h"
#include "mq/kafka_handles.h"
#include "mq/ops.h"
#include "replay.h"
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
void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
  auto* d = static_cast<Delivery*>(opaque);
  if (m->err) {
    if (d->failed++ == 0) d->firstError = rd_kafka_err2str(m->err);
    return;
  }
  ++d->delivered;
  if (d->firstOffset < 0) d->firstOffset = m->offset;
  d->lastOffset = m->offset;
}

// The events to send: samples, the non-empty lines of a file ("-" = standard input), or the
// messages of a dead-letter file. An error is a usage mistake unless *unreadable is set.
ktserr::Err CollectEvents(const Args& args, std::vector<Record>* events, bool* unreadable) {
  *unreadable = false;
  if (args.Has("sample") + args.Has("file") + args.Has("replay") != 1) {
    return ktserr::Plain("give one of --sample KIND, --file F and --replay F");
  }
  if (args.Has("file") || args.Has("replay")) {
    const std::string path = args.Value(args.Has("file") ? "file" : "replay");
    if (args.Has("count")) return ktserr::Plain("--count goes with --sample");
    std::string text;
    ktserr::Err err = ReadInput(path, &text);
    if (!err && args.Has("replay")) err = ParseDeadLetters(text, events);
    if (err) {
      *unreadable = true;
      return ktserr::Plain(path + ": " + err.Text());
    }
    if (args.Has("file")) {
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) events->push_back({"", line, ""});
      }
    }
    if (events->empty()) {
      *unreadable = true;
      return ktserr::Plain(path + " holds no events");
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
    for (SampleKind k : kinds) events->push_back({"", SampleEvent(k, i), ""});
  }
  return {};
}

}  // namespace

int RunProduce(const Args& args) {
  if (!args.positional.empty()) return Complain("produce", "unexpected arguments", kUsage);
  if (args.Has("brokers") && args.Value("brokers").empty()) {
    return Complain("produce", "--brokers needs HOST:PORT", kUsage);
  }
  const std::string topic = args.Value("topic", "ReportingEvents");
  int timeoutSeconds = 0;
  if (!IntOption(args, "timeout", 30, 1, 3600, &timeoutSeconds)) {
    return Complain("produce", "--timeout is from 1 to 3600 seconds", kUsage);
  }
  const int timeoutMs = timeoutSeconds * 1000;
  std::vector<Record> events;
  bool unreadable = false;
  if (ktserr::Err err = CollectEvents(args, &events, &unreadable)) {
    return Complain("produce", err.Text(), unreadable ? kFailed : kUsage);
  }

  mq::Settings settings;
  if (args.Has("brokers")) {
    settings.push_back({"bootstrap.servers", args.Value("brokers")});
  } else {
    bool secure = true;
    if (ktserr::Err err = mq::ServiceConnection(&settings, &secure)) {
      return Complain("produce", "the service's Kafka settings: " + err.Text(), kFailed);
    }
  }
  settings.insert(settings.end(), {{"client.id", "tallimerctl"},
                                   {"acks", "all"},
                                   {"message.timeout.ms", std::to_string(timeoutMs)},
                                   {"linger.ms", "5"}});
  Delivery delivery;
  char errstr[512];
  mq::ConfPtr conf(rd_kafka_conf_new());
  for (const auto& [key, value] : settings) {
    if (rd_kafka_conf_set(conf.get(), key.c_str(), value.c_str(), errstr, sizeof errstr) !=
        RD_KAFKA_CONF_OK) {
      return Complain("produce", key + ": " + errstr, kUsage);
    }
  }
  rd_kafka_conf_set_dr_msg_cb(conf.get(), OnDelivery);
  rd_kafka_conf_set_opaque(conf.get(), &delivery);
  mq::KafkaPtr rk(rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), errstr, sizeof errstr));
  if (!rk) return Complain("produce", errstr, kFailed);
  conf.release();  // rd_kafka_new took it

  // A replayed line goes back to the topic it names unless --topic says otherwise.
  std::string where = topic;
  for (const Record& e : events) {
    const std::string& to = e.topic.empty() || args.Has("topic") ? topic : e.topic;
    if (to != topic) where = to;
    for (;;) {
      // An empty key is sent as none, as the consumer hands a record without a key on.
      rd_kafka_resp_err_t err = rd_kafka_producev(
          rk.get(), RD_KAFKA_V_TOPIC(to.c_str()), RD_KAFKA_V_PARTITION(0),
          RD_KAFKA_V_VALUE(const_cast<char*>(e.value.data()), e.value.size()),
          RD_KAFKA_V_KEY(e.key.empty() ? nullptr : const_cast<char*>(e.key.data()), e.key.size()),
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
  if (flushed != RD_KAFKA_RESP_ERR_NO_ERROR || delivery.failed > 0 || delivery.delivered != total) {
    std::string why = delivery.failed > 0 ? delivery.firstError : "not acknowledged in time";
    return Complain("produce",
                    std::to_string(delivery.delivered) + " of " + std::to_string(total) +
                        " events delivered to " + where + " partition 0: " + why,
                    kFailed);
  }
  std::printf("Delivered %d events to %s partition 0 at offsets %lld to %lld.\n", total,
              where.c_str(), static_cast<long long>(delivery.firstOffset),
              static_cast<long long>(delivery.lastOffset));
  return kOK;
}

}  // namespace ctl
