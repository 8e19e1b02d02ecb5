// metrics: the service's Prometheus metrics. One process-wide registry holds the service's
// counters, gauges and histograms; Serialize() gives the exposition text (format 0.0.4) of them
// and of the process's own figures, read from /proc at each call.
//
// The handles are made once, on the first call to Service(), and live until the process ends:
// callers keep references (a labelled child is looked up once, not per message). Counting and
// setting are lock-free atomics, callable from any thread. Nothing here blocks except
// Serialize's reads of /proc; no value or label carries anything the service keeps secret.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>

#include <string>
#include <vector>

namespace metrics {

// The service's metrics. Families with labels take their children through Add (once per label
// set; keep the reference).
struct Metrics {
  prometheus::Counter& messagesConsumed;
  prometheus::Family<prometheus::Counter>&
      recordsStored;  // {kind}: chunk|file|metadata|dbrunhistory
  prometheus::Family<prometheus::Counter>& rowsInserted;  // {table}: the table's name
  prometheus::Family<prometheus::Counter>& rowsRejected;  // {table}
  prometheus::Counter& decodeErrors;
  prometheus::Counter& unknownEvents;
  prometheus::Counter& dbTryAgainFailures;
  prometheus::Counter& deadLettered;

  prometheus::Gauge& dbOutageWaiting;  // 1 while a batch waits out a "try again" failure
  prometheus::Family<prometheus::Gauge>& handledOffset;    // {topic, partition}
  prometheus::Family<prometheus::Gauge>& committedOffset;  // {topic, partition}
  prometheus::Family<prometheus::Gauge>& newestOffset;     // {topic, partition}
  prometheus::Family<prometheus::Gauge>& lag;              // {topic, partition}
  prometheus::Family<prometheus::Gauge>& newestOffsetAge;  // {topic, partition}
  prometheus::Family<prometheus::Gauge>& lagSeconds;       // {topic, partition}
  prometheus::Gauge& kafkaBrokersUp;
  prometheus::Gauge& startTime;

  prometheus::Histogram& batchMessages;
  prometheus::Histogram& dbTransactionSeconds;
};

// The process's metrics, registered on the first call (which also sets the start time and the
// build info). Thread-safe.
Metrics& Service();

// The labels of a partition's gauges.
prometheus::Labels PartitionLabels(const std::string& topic, int partition);

// The exposition text of the service's metrics and the process's (ProcessFamilies("/proc/self")).
// Thread-safe; reads four small /proc files and lists the descriptor directory.
std::string Serialize();
// The Content-Type of that text.
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

// The standard process metrics of the process whose /proc directory is dir ("/proc/self"):
// process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes and
// process_start_time_seconds from stat (the boot time from stat one directory up, "/proc/stat"
// for "/proc/self"), process_open_fds from the entries of fd/, process_max_fds from the soft
// "Max open files" of limits ("unlimited" leaves it out). A figure whose file cannot be read
// or parsed is left out; the others still come.
std::vector<prometheus::MetricFamily> ProcessFamilies(const std::string& dir);

}  // namespace metrics
