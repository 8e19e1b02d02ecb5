// Helpers of the consumer's integration tests: the broker of the kafka_mq fixture, kcat as an
// independent producer, the group's committed offset as the broker holds it, and log capture.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mq/mq_internal.h"

namespace mqit {

// The fixture's broker address ("" when the fixture did not run).
std::string BrokerURI();
// Sends SIGUSR1 (down) or SIGUSR2 (up) to the fixture's broker.
void SetBrokerUp(bool up);
// Delays every answer of the fixture's broker by ms (0: none), from its next answer on: with a
// delay longer than the clients' timeouts the broker is cut off while its connections stay
// open, as behind a network partition.
void SetBrokerRtt(int ms);

// Points the consumer at brokers through the environment (the store is left unconfigured, so
// its read fails and the environment applies).
void UseEnvironment(const std::string& brokers, const std::string& secureMode);

// A topic name nobody else uses in this run.
std::string FreshName(const std::string& prefix);
// Produces the values (no line breaks in them) to partition 0 with kcat.
void Produce(const std::string& topic, const std::vector<std::string>& values);
// Makes the topic exist with one message; returns after it is stored.
void CreateTopic(const std::string& topic);
// The partition's oldest kept and next offsets.
void Watermarks(const std::string& topic, int64_t* low, int64_t* high);
// The group's committed offset (-1001 when none) and its metadata.
void Committed(const std::string& group, const std::string& topic, int64_t* offset,
               std::string* metadata);
// Commits offset for the group from outside the consumer.
void CommitFor(const std::string& group, const std::string& topic, int64_t offset);

// Short timings: few retries, fast reconnects, a bounded final commit.
mq::ClientTuning FastTuning();

// Polls cond every 20 ms until it holds or timeout passes; returns its last value.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

// Captures the log lines written from construction on, at level debug.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  // Everything written so far.
  std::string Text() const;
  // How many lines carry msg (as written in a format, "\n" included).
  int Count(const std::string& msg) const;

 private:
  std::string path_;
  std::FILE* f_;
};

}  // namespace mqit
