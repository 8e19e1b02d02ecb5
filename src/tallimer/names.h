// What the service is known by outside its process: the topic it consumes, the Kafka group
// whose committed offset is its position, and its fixed ports. The daemon and tallimerctl both
// take them from here, so the tool always reaches the positions and the port the service uses.
#pragma once

namespace tallimer {

// The topic the service consumes (partition 0).
inline constexpr char kTopic[] = "ReportingEvents";
// The consumer group of the service's committed offsets, also the group of its store rows.
inline constexpr char kOffsetGroup[] = "tallimer";
// The liveness and metrics listener, on all addresses; listening from before the consumer
// starts until after it has stopped.
inline constexpr int kLivenessPort = 8088;
// The diagnostic listener (profiles, stacks), on loopback.
inline constexpr int kDiagnosticPort = 6060;

}  // namespace tallimer
