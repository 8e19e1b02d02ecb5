// status: is the consumer keeping up, and is it storing? The positions (positions.h), the lag
// behind the partition's newest offset, and what the service's /metrics says about itself.
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>

#include "commands.h"
#include "http_get.h"
#include "kfmt/json.h"
#include "metrics_text.h"
#include "positions.h"

namespace ctl {
namespace {

using kfmt::JSONString;

// Bounds each HttpGet. With the progress check, a run can take two timeouts plus the interval.
constexpr std::chrono::seconds kMetricsTimeout{2};

// What the service's /metrics said, or why it said nothing.
struct ServiceReading {
  bool answering = false;
  std::string error;  // when not answering
  std::vector<MetricSample> samples;
};

// There are three outcomes: a transport error, a non-200 status (both kept as text), or parsed
// samples. answering is set only for a 200 reply.
ServiceReading ReadService(const HttpUrl& url) {
  ServiceReading r;
  int status = 0;
  std::string body;
  if (ktserr::Err err = HttpGet(url, kMetricsTimeout, &status, &body)) {
    r.error = err.Text();
  } else if (status != 200) {
    r.error = "HTTP status " + std::to_string(status);
  } else {
    r.answering = true;
    r.samples = ParseMetricsText(body);
  }
  return r;
}

const MetricLabels& PartitionLabels() {
  // Built once on first use. These labels pick out the one partition, kTopic/kPartition, from
  // series that carry other partitions too.
  static const MetricLabels kLabels = {{"topic", kTopic},
                                       {"partition", std::to_string(kPartition)}};
  return kLabels;
}

// The service's last handled offset of the partition; nothing when it has not told one (-1
// stands for "none yet").
std::optional<double> HandledOffset(const ServiceReading& r) {
  auto v = FindMetric(r.samples, "tallimer_consumer_handled_offset", PartitionLabels());
  if (v && *v < 0) return std::nullopt;
  return v;
}

// True when the second reading shows the service further on than the first: a greater handled
// offset or more consumed messages.
bool Moved(const ServiceReading& before, const ServiceReading& after) {
  // grew is true only when b is present and either a is absent or b is larger. For example, a=7
  // with b=9 gives true, absent a with b=0 gives true, and equal values give false. The
  // consumed-messages counter is looked up without labels.
  auto grew = [](std::optional<double> a, std::optional<double> b) { return b && (!a || *b > *a); };
  return grew(HandledOffset(before), HandledOffset(after)) ||
         grew(FindMetric(before.samples, "tallimer_messages_consumed_total"),
              FindMetric(after.samples, "tallimer_messages_consumed_total"));
}

// True when the service has handled the partition's last kept record.
bool HandledAll(const ServiceReading& r, int64_t newest) {
  auto h = HandledOffset(r);
  // newest is the offset the next record will get, so the last kept record is newest-1. For
  // example, handled 41 with newest 42 gives 42 >= 42, which is true.
  return h && *h + 1 >= static_cast<double>(newest);
}

// The stored-record counters per kind, in the order served.
std::vector<std::pair<std::string, double>> RecordsStored(const ServiceReading& r) {
  // Samples without a "kind" label are skipped. Duplicates are kept in body order.
  std::vector<std::pair<std::string, double>> kinds;
  for (const MetricSample& s : r.samples) {
    if (s.name != "tallimer_records_stored_total") continue;
    auto kind = s.labels.find("kind");
    if (kind != s.labels.end()) kinds.emplace_back(kind->second, s.value);
  }
  return kinds;
}

// consuming starts true and is cleared only through notConsuming. An empty problems list is what
// makes the result healthy.
struct Verdict {
  int64_t next = 0, lag = 0;
  bool lagging = false, consuming = true;
  bool checkedProgress = false, progressed = false;  // the second reading, when taken
  std::vector<std::string> problems;
};

std::string Number(double v) {
  // JSON has no NaN or infinity, so these print as null.
  if (!std::isfinite(v)) return "null";
  char buf[32];
  // Whole values below 1e15 print without a fraction, so 42.0 prints as "42". Others use 17
  // significant digits so they read back exactly; 0.1 prints as 0.10000000000000001.
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.17g", v);
  }
  return buf;
}

std::string JsonOr(std::optional<double> v) { return v ? Number(*v) : "null"; }

// The service's lag gauges of the partition: in messages, in time (how long the oldest event not
// stored yet has waited), and the age of the newest offset they count from (-1: never read).
std::optional<double> ServiceLag(const ServiceReading& r) {
  return FindMetric(r.samples, "tallimer_consumer_lag_messages", PartitionLabels());
}
std::optional<double> ServiceLagSeconds(const ServiceReading& r) {
  return FindMetric(r.samples, "tallimer_consumer_lag_seconds", PartitionLabels());
}
std::optional<double> NewestOffsetAge(const ServiceReading& r) {
  return FindMetric(r.samples, "tallimer_partition_newest_offset_age_seconds", PartitionLabels());
}

// "0.4 s", "42 s", "754 s (12 min 34 s)", "4000 s (1 h 6 min 40 s)".
std::string Seconds(double v) {
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf";
  char buf[96];
  // Values below 10 keep one decimal, so 0.4 prints as "0.4 s". From 10 up, whole seconds are
  // printed.
  std::snprintf(buf, sizeof buf, v < 10 ? "%.1f s" : "%.0f s", v);
  std::string out = buf;
  if (v >= 60) {
    // Rounds to whole seconds before splitting. For example, 754 gives 0 h, 12 min, 34 s, and 4000
    // gives 1 h, 6 min, 40 s.
    auto total = static_cast<long long>(std::llround(v));
    long long h = total / 3600, m = total / 60 % 60, sec = total % 60;
    if (h > 0) {
      std::snprintf(buf, sizeof buf, " (%lld h %lld min %lld s)", h, m, sec);
    } else {
      std::snprintf(buf, sizeof buf, " (%lld min %lld s)", m, sec);
    }
    out += buf;
  }
  return out;
}

void PrintJson(const Positions& p, const std::string& url, const ServiceReading& r,
               const Verdict& v, std::optional<int64_t> maxLag) {
  // A negative committed offset means nothing is committed, so both the offset and its metadata
  // print as null.
  std::string o =
      "{\"group\":" + JSONString(kGroup) + ",\"topic\":" + JSONString(kTopic) +
      ",\"partition\":" + std::to_string(kPartition) + ",\"oldest\":" + std::to_string(p.oldest) +
      ",\"newest\":" + std::to_string(p.newest) +
      ",\"committed\":" + (p.committed >= 0 ? std::to_string(p.committed) : "null") +
      ",\"committed_metadata\":" + (p.committed >= 0 ? JSONString(p.metadata) : "null") +
      ",\"stored\":" + (p.storedFound ? std::to_string(p.stored) : "null") +
      ",\"next\":" + std::to_string(v.next) + ",\"lag\":" + std::to_string(v.lag) +
      ",\"max_lag\":" + (maxLag ? std::to_string(*maxLag) : "null");
  o += ",\"service\":{\"url\":" + JSONString(url) +
       ",\"answering\":" + (r.answering ? "true" : "false") +
       ",\"error\":" + (r.answering ? "null" : JSONString(r.error)) + ",\"records_stored\":{";
  bool first = true;
  for (const auto& [kind, count] : RecordsStored(r)) {
    o += (first ? "" : ",") + JSONString(kind) + ":" + Number(count);
    first = false;
  }
  o += "},\"lag\":" + JsonOr(ServiceLag(r)) + ",\"lag_seconds\":" + JsonOr(ServiceLagSeconds(r)) +
       ",\"newest_offset_age_seconds\":" + JsonOr(NewestOffsetAge(r)) +
       ",\"db_outage_waiting\":" + JsonOr(FindMetric(r.samples, "tallimer_db_outage_waiting")) +
       ",\"handled_offset\":" + JsonOr(HandledOffset(r)) +
       ",\"progressed\":" + (v.checkedProgress ? (v.progressed ? "true" : "false") : "null") + "}";
  o += std::string(",\"healthy\":") + (v.problems.empty() ? "true" : "false") +
       ",\"lagging\":" + (v.lagging ? "true" : "false") +
       ",\"consuming\":" + (v.consuming ? "true" : "false") + ",\"problems\":[";
  for (size_t i = 0; i < v.problems.size(); ++i) {
    o += (i ? "," : "") + JSONString(v.problems[i]);
  }
  // The "]}" that closes the problems array and the object is added here.
  std::printf("%s]}\n", o.c_str());
}

void PrintText(const Positions& p, const std::string& url, const ServiceReading& r,
               const Verdict& v) {
  PrintPositions(p);
  std::printf("  Next to consume:        %lld\n", static_cast<long long>(v.next));
  std::printf("  Lag:                    %lld\n", static_cast<long long>(v.lag));
  if (!r.answering) {
    std::printf("service metrics: not answering (%s: %s)\n", url.c_str(), r.error.c_str());
  } else {
    std::printf("service metrics (%s):\n", url.c_str());
    std::string kinds;
    for (const auto& [kind, count] : RecordsStored(r)) {
      kinds += (kinds.empty() ? "" : ", ") + kind + " " + Number(count);
    }
    std::printf("  Records stored:         %s\n", kinds.empty() ? "(not served)" : kinds.c_str());
    auto handled = HandledOffset(r);
    // The moving suffix appears only when the second reading was compared.
    std::printf("  Handled offset:         %s%s\n", handled ? Number(*handled).c_str() : "none",
                !v.checkedProgress ? ""
                : v.progressed     ? " (moving)"
                                   : " (not moving)");
    auto lag = ServiceLag(r);
    std::printf("  Lag by the service:     %s\n", lag ? Number(*lag).c_str() : "(not served)");
    auto lagSeconds = ServiceLagSeconds(r);
    std::printf("  Lag in time:            %s\n",
                lagSeconds ? Seconds(*lagSeconds).c_str() : "(not served)");
    std::string age = "(not served)";
    if (auto a = NewestOffsetAge(r)) {
      // A negative gauge means the service never read the newest offset.
      age = *a < 0 ? "never since the service started" : Seconds(*a) + " ago";
    }
    std::printf("  Newest offset read:     %s\n", age.c_str());
    if (auto waiting = FindMetric(r.samples, "tallimer_db_outage_waiting")) {
      std::printf("  Waiting out a database outage: %s\n", *waiting > 0 ? "yes" : "no");
    }
  }
  if (v.problems.empty()) {
    std::printf("Status: healthy\n");
  } else {
    for (const std::string& problem : v.problems) std::printf("Status: %s\n", problem.c_str());
  }
}

}  // namespace

int RunStatus(const Args& args) {
  if (!args.positional.empty()) return Complain("status", "unexpected arguments", kUsage);
  if (args.Has("metrics") && args.Has("metrics-url")) {
    return Complain("status", "give --metrics HOST:PORT or --metrics-url URL, not both", kUsage);
  }
  // The service's own metrics on this host.
  std::string url = "http://127.0.0.1:" + std::to_string(tallimer::kLivenessPort) + "/metrics";
  // --metrics takes HOST:PORT and --metrics-url a full address; the earlier check keeps them
  // exclusive.
  if (args.Has("metrics")) url = "http://" + args.Value("metrics") + "/metrics";
  if (args.Has("metrics-url")) url = args.Value("metrics-url");
  HttpUrl metricsUrl;
  if (!ParseHttpUrl(url, &metricsUrl)) {
    return Complain("status", "not an http://HOST:PORT/PATH address: " + url, kUsage);
  }
  int maxLagArg = 0;
  if (!IntOption(args, "max-lag", 0, 0, INT_MAX, &maxLagArg)) {
    return Complain("status", "--max-lag takes a number of messages, 0 or more", kUsage);
  }
  std::optional<int64_t> maxLag;
  // maxLag is set only when the flag is given. This keeps an explicit --max-lag 0, which flags any
  // lag, apart from no limit at all.
  if (args.Has("max-lag")) maxLag = maxLagArg;
  int interval = 0;
  // The default is 2 seconds, and accepted values run from 1 to 60.
  if (!IntOption(args, "interval", 2, 1, 60, &interval)) {
    return Complain("status", "--interval is from 1 to 60 seconds", kUsage);
  }

  PositionSources sources;
  Positions p;
  ktserr::Err failed = sources.Open(args);
  // Read runs only after Open succeeded, and the first error is reported.
  if (!failed) failed = sources.Read(&p);
  if (failed) return Complain("status", failed.Text(), kFailed);
  // The store is shut down as soon as positions are read, before any wait for a second reading.
  sources.store->ShutDown();

  Verdict v;
  v.next = StartOffset(p);
  // For example, newest 100 with next 90 gives lag 10, which counts as lagging under --max-lag 5.
  v.lag = p.newest - v.next;
  if (maxLag && v.lag > *maxLag) {
    v.lagging = true;
    v.problems.push_back("lagging: " + std::to_string(v.lag) + " messages behind, more than " +
                         "--max-lag " + std::to_string(*maxLag));
  }
  auto notConsuming = [&v](const std::string& why) {
    v.consuming = false;
    v.problems.push_back("not consuming: " + why);
  };
  ServiceReading reading = ReadService(metricsUrl);
  if (!reading.answering) {
    notConsuming("the service's metrics do not answer");
  } else if (v.lag > 0 && !HandledAll(reading, p.newest)) {
    // Behind by the positions, which follow the handled records by up to a second or a batch:
    // consuming when the service's handled offset (or its consumed count) moves meanwhile.
    std::this_thread::sleep_for(std::chrono::seconds(interval));
    ServiceReading again = ReadService(metricsUrl);
    v.checkedProgress = again.answering;
    // Either further progress or having reached newest by now counts as consuming.
    v.progressed = again.answering && (Moved(reading, again) || HandledAll(again, p.newest));
    // The second reading replaces the first, so the output shows the latest metrics.
    reading = std::move(again);
    if (!reading.answering) {
      notConsuming("the service's metrics do not answer");
    } else if (!v.progressed) {
      notConsuming(std::to_string(v.lag) +
                   " messages behind and the service's handled offset did not move in " +
                   std::to_string(interval) + " s");
    }
  }
  if (args.Has("json")) {
    PrintJson(p, url, reading, v, maxLag);
  } else {
    PrintText(p, url, reading, v);
  }
  // Any problem, lagging or not consuming, makes the exit status kFailed.
  return v.problems.empty() ? kOK : kFailed;
}

}  // namespace ctl
