// A reader of the Prometheus text exposition format (version 0.0.4) for
// tests, which checks the rules a scraper relies on:
//  - every family has one TYPE line (and a HELP line) before its samples,
//    and its samples are together;
//  - every sample belongs to a family with a TYPE (a histogram's as
//    NAME_bucket, NAME_sum, NAME_count), a counter's name ends in _total;
//  - label sets are well formed, values are numbers;
//  - per histogram (each label set): buckets in increasing "le", counts
//    never falling, a last "+Inf" bucket equal to _count, and a _sum.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel_test {

struct MetricSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct ParsedMetrics {
  std::vector<std::string> errors;            // each rule broken, with its line
  std::map<std::string, std::string> types;   // family -> counter, gauge, histogram …
  std::vector<MetricSample> samples;
  // The value of the sample with exactly these labels.
  std::optional<double> value(const std::string& name, const std::map<std::string, std::string>& labels = {}) const;
};

ParsedMetrics parse_metrics_text(const std::string& text);

}  // namespace ostrel_test
