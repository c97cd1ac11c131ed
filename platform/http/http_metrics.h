// The Prometheus text exposition format (version 0.0.4), written in this one
// place for the /metrics of both programs (http_service.h serves it).
//  - Each family is one HELP and one TYPE line followed by its samples.
//  - A histogram's buckets are cumulative, with an "le" label and a last
//    "+Inf" bucket that equals its _count, then _sum and _count.
//  - Label values and help texts are escaped as the format asks.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace camplatform {

enum class MetricType { kCounter, kGauge, kHistogram };

// One family as a program's table of metrics describes it.
struct MetricInfo {
  const char* name;  // "ostrel_…"
  MetricType type;
  const char* help;
};

using MetricLabels = std::vector<std::pair<std::string, std::string>>;

// A histogram's observations: counts per bucket (not yet cumulative).
class MetricHistogram {
 public:
  explicit MetricHistogram(std::vector<double> bounds);  // upper bounds, increasing
  void observe(double value);
  const std::vector<double>& bounds() const { return m_bounds; }
  // counts()[i]: observations above bounds[i-1] and at most bounds[i]; the
  // last entry those above every bound.
  const std::vector<std::uint64_t>& counts() const { return m_counts; }
  double sum() const { return m_sum; }

 private:
  std::vector<double> m_bounds;
  std::vector<std::uint64_t> m_counts;
  double m_sum = 0;
};

class MetricsText {
 public:
  static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

  // Starts a family: its HELP and TYPE lines. Its samples follow.
  void family(const MetricInfo& info);
  // One sample of the current counter or gauge family.
  void sample(double value, const MetricLabels& labels = {});
  // One histogram of the current histogram family.
  void histogram(const MetricHistogram& h, const MetricLabels& labels = {});

  const std::string& text() const { return m_text; }

  // True when name is a metric or label name of the format.
  static bool valid_name(const std::string& name);

 private:
  void line(const std::string& name, const MetricLabels& labels, double value);
  std::string m_text;
  std::string m_family;
};

}  // namespace camplatform
