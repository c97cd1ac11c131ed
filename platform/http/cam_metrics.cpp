/*
 * Keeps the registered metrics in one process-wide list and writes them out as metrics text on
 * request. cam_metric_new checks a description and appends to the list; set, add and observe
 * change what is stored under one label value; write_application_metrics walks the list and emits
 * it. One mutex guards both the list and the stored values, so the text is not written from a
 * half-made update. A metric's pointer is good from cam_metric_new until cam_metric_free.
 */
#include "platform/http/cam_metrics.h"

#include <syslog.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/http_internal.h"
#include "platform/http/http_metrics.h"

using camplatform::MetricHistogram;
using camplatform::MetricsText;

// Counters and gauges fill values, histograms fill histograms, and the other map stays empty. The
// remaining fields do not change after cam_metric_new.
struct _CamMetric {
  std::string name, help, label;
  CamMetricType type;
  std::vector<double> buckets;
  std::map<std::string, double> values;  // by label value
  std::map<std::string, MetricHistogram> histograms;
};

namespace {

std::mutex g_mutex;
std::vector<CamMetric*> g_metrics;  // in the order of registration

camplatform::MetricType type_of(CamMetricType t) {
  return t == CAM_METRIC_COUNTER ? camplatform::MetricType::kCounter
         : t == CAM_METRIC_GAUGE ? camplatform::MetricType::kGauge
                                 : camplatform::MetricType::kHistogram;
}

}  // namespace

CamMetric *cam_metric_new(const CamMetricInfo *info) {
  const char* name = info && info->name ? info->name : "";
  // "le" is refused because the Prometheus format reserves it for the bounds of histogram buckets.
  const bool label_ok = !info || !info->label || (MetricsText::valid_name(info->label) && strcmp(info->label, "le") != 0);
  bool buckets_ok = !info || info->type != CAM_METRIC_HISTOGRAM || (info->buckets && info->n_buckets > 0);
  // The bounds must rise strictly: 0.1, 0.5, 0.5 fails at i = 2.
  for (guint i = 1; buckets_ok && i < info->n_buckets; ++i) buckets_ok = info->buckets[i] > info->buckets[i - 1];
  if (!info || !MetricsText::valid_name(name) || !label_ok || !buckets_ok) {
    syslog(LOG_ERR, "cam_metric_new: the metric \"%s\" is not described rightly", name);
    return nullptr;
  }
  // Held from the search to the push_back, so two threads cannot both register the same name.
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const CamMetric* m : g_metrics)
    if (m->name == name) {
      syslog(LOG_ERR, "cam_metric_new: the metric %s is registered already", name);
      return nullptr;
    }
  auto* m = new CamMetric{name, info->help ? info->help : "", info->label ? info->label : "", info->type, {}, {}, {}};
  if (info->type == CAM_METRIC_HISTOGRAM) m->buckets.assign(info->buckets, info->buckets + info->n_buckets);
  g_metrics.push_back(m);
  return m;
}

void cam_metric_set(CamMetric *metric, const gchar *label_value, gdouble value) {
  if (!metric || metric->type != CAM_METRIC_GAUGE) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  metric->values[label_value ? label_value : ""] = value;
}

void cam_metric_add(CamMetric *metric, const gchar *label_value, gdouble amount) {
  // Written as !(amount >= 0) so that NaN is refused along with negative amounts; one NaN would
  // spoil the sum for good.
  if (!metric || metric->type != CAM_METRIC_COUNTER || !(amount >= 0)) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  metric->values[label_value ? label_value : ""] += amount;
}

void cam_metric_observe(CamMetric *metric, const gchar *label_value, gdouble value) {
  if (!metric || metric->type != CAM_METRIC_HISTOGRAM) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  // The buckets are used only for a label value seen for the first time; later calls find the
  // existing histogram and add to it.
  auto it = metric->histograms.try_emplace(label_value ? label_value : "", metric->buckets).first;
  it->second.observe(value);
}

void cam_metric_free(CamMetric *metric) {
  if (!metric) return;
  // Removal and delete share the lock, so a write of the metrics text in progress finishes before
  // the metric goes away.
  std::lock_guard<std::mutex> lock(g_mutex);
  g_metrics.erase(std::remove(g_metrics.begin(), g_metrics.end(), metric), g_metrics.end());
  delete metric;
}

namespace camplatform::http_detail {

void write_application_metrics(MetricsText& out) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const CamMetric* m : g_metrics) {
    out.family({m->name.c_str(), type_of(m->type), m->help.c_str()});
    auto labels = [m](const std::string& value) {
      return m->label.empty() ? MetricLabels{} : MetricLabels{{m->label, value}};
    };
    if (m->type == CAM_METRIC_HISTOGRAM) {
      // A metric without a label shows up as empty or 0 before its first use. One with a label has
      // no samples yet, since its label values are not known.
      if (m->histograms.empty() && m->label.empty()) out.histogram(MetricHistogram(m->buckets));
      for (const auto& [value, h] : m->histograms) out.histogram(h, labels(value));
    } else {
      if (m->values.empty() && m->label.empty()) out.sample(0);
      for (const auto& [value, v] : m->values) out.sample(v, labels(value));
    }
  }
}

}  // namespace camplatform::http_detail
