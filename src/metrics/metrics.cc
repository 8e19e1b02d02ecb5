// The process's registry and the service's metric handles.
#include "metrics/metrics.h"

#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <chrono>
#include <memory>

namespace metrics {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

// The registry lives on the heap and is never freed, so metric references stay valid during static
// destruction.
prometheus::Registry& Registry() {
  static auto* r = new prometheus::Registry();  // never destroyed: handles outlive main
  return *r;
}

// Each call registers a new family under name. The caller either adds the unlabelled metric with
// Add({}) or keeps the family to add labelled metrics later, for example by kind, table or
// partition.
prometheus::Family<prometheus::Counter>& Counters(const char* name, const char* help) {
  return BuildCounter().Name(name).Help(help).Register(Registry());
}
prometheus::Family<prometheus::Gauge>& Gauges(const char* name, const char* help) {
  return BuildGauge().Name(name).Help(help).Register(Registry());
}
// This registers one histogram without labels, using the given bucket upper bounds. Observations
// above the last bound count only in the implicit +Inf bucket.
prometheus::Histogram& Histogram(const char* name, const char* help,
                                 prometheus::Histogram::BucketBoundaries bounds) {
  return BuildHistogram().Name(name).Help(help).Register(Registry()).Add({}, std::move(bounds));
}

// Brace initialisation fills the members in declaration order, so each entry must sit at the
// position of its member in Metrics. Entries ending in .Add({}) yield a single metric, and the
// others yield a whole family.
Metrics* Build() {
  auto* m = new Metrics{
      Counters("tallimer_messages_consumed_total", "Messages handed to the handler and passed.")
          .Add({}),
      Counters("tallimer_records_stored_total", "Records stored (committed), by kind."),
      Counters("tallimer_rows_inserted_total", "Rows inserted (committed), by table."),
      Counters("tallimer_rows_rejected_total", "Rows the database refused, by table."),
      Counters("tallimer_decode_errors_total", "Messages whose value did not decode cleanly.")
          .Add({}),
      Counters("tallimer_unknown_events_total", "Messages that decoded to no known record.")
          .Add({}),
      Counters("tallimer_db_try_again_failures_total",
               "Batch transactions that failed for a \"try again\" reason.")
          .Add({}),
      Counters("tallimer_dead_lettered_messages_total",
               "Messages written to the dead-letter file and passed.")
          .Add({}),
      Gauges("tallimer_db_outage_waiting",
             "1 while the service waits out a database outage, else 0.")
          .Add({}),
      Gauges("tallimer_consumer_handled_offset", "Offset of the last message handled."),
      Gauges("tallimer_consumer_committed_offset",
             "Next offset to consume, as last committed to Kafka."),
      Gauges("tallimer_partition_newest_offset",
             "The partition's high watermark (the offset the next record gets)."),
      Gauges("tallimer_consumer_lag_messages",
             "Newest offset minus the next offset to consume; kept at its last value while the "
             "newest offset cannot be read."),
      Gauges("tallimer_partition_newest_offset_age_seconds",
             "Seconds since the newest offset was read from the broker (-1: never)."),
      Gauges("tallimer_consumer_lag_seconds",
             "How long the oldest event not stored yet has waited, from its Kafka timestamp."),
      Gauges("tallimer_kafka_brokers_up", "Kafka brokers the consumer is connected to.").Add({}),
      Gauges("tallimer_start_time_seconds", "Unix time the service started.").Add({}),
      // Up to the consumer's bound of 3000: a backlog shows as full batches.
      Histogram("tallimer_batch_messages", "Messages per handled batch.",
                {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 3000}),
      Histogram("tallimer_db_transaction_seconds", "Time of each batch transaction.",
                {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30}),
  };
  // The start time is Unix time as a double in seconds, including the fraction of a second.
  m->startTime.Set(
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  // This gauge is not kept in Metrics. It is registered once because Build runs once, and its
  // version label comes from the TALLIMER_VERSION macro.
  Gauges("tallimer_build_info", "The service's version; always 1.")
      .Add({{"version", TALLIMER_VERSION}})
      .Set(1);
  return m;
}

}  // namespace

// The function-local static makes Build run exactly once, even when threads call this at the same
// time.
Metrics& Service() {
  static Metrics* m = Build();
  return *m;
}

// For example, ("orders", 3) gives the labels topic="orders" and partition="3".
prometheus::Labels PartitionLabels(const std::string& topic, int partition) {
  return {{"topic", topic}, {"partition", std::to_string(partition)}};
}

std::string Serialize() {
  // Service() is called first so that every family, including build_info, is registered before
  // Collect. The output is therefore complete even when no metric has been touched yet.
  Service();
  std::vector<prometheus::MetricFamily> families = Registry().Collect();
  // The families returned for "/proc/self" are moved onto the end of the registry's families and
  // serialised together with them in one text.
  std::vector<prometheus::MetricFamily> process = ProcessFamilies("/proc/self");
  families.insert(families.end(), std::make_move_iterator(process.begin()),
                  std::make_move_iterator(process.end()));
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace metrics
