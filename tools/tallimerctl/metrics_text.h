// Reading the samples of a Prometheus text exposition (format 0.0.4), as the service's /metrics
// serves it: "name{label="value",...} value [timestamp]" lines. Comments (# HELP, # TYPE, any
// other "#" line), blank lines and lines that are not samples are passed over.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ctl {

using MetricLabels = std::map<std::string, std::string>;

struct MetricSample {
  std::string name;
  MetricLabels labels;  // label values with their escapes (\\, \", \n) resolved
  double value = 0;     // NaN, +Inf and -Inf as such
};

// The samples of text, in its order.
std::vector<MetricSample> ParseMetricsText(std::string_view text);

// The value of the first sample called name whose labels include every label of want (other
// labels may be there too); nothing when there is none.
std::optional<double> FindMetric(const std::vector<MetricSample>& samples, std::string_view name,
                                 const MetricLabels& want = {});

}  // namespace ctl
