/*
 * Builds metrics text by appending to one growing string. family() writes the heading lines and
 * remembers the name, which sample() and histogram() then put on their lines, so it must be called
 * first. Both go through line(), which escapes label values and formats the number.
 */
#include "platform/http/http_metrics.h"

#include <glib.h>

#include <cmath>

namespace camplatform {
namespace {

std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shorter of the texts that read back as v ("0.1", not
  // "0.10000000000000001"), with '.' whatever the locale.
  char buf[G_ASCII_DTOSTR_BUF_SIZE];
  g_ascii_formatd(buf, sizeof buf, "%.15g", v);
  // Fifteen digits turn 0.1 + 0.2 into "0.3", which reads back as another double, so seventeen are
  // written: "0.30000000000000004".
  if (g_ascii_strtod(buf, nullptr) != v) g_ascii_formatd(buf, sizeof buf, "%.17g", v);
  return buf;
}

// One pass over the input, so a backslash added here is not escaped again; quote is set for label
// values, not for help texts.
std::string escaped(const std::string& s, bool quote) {
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '"' && quote)
      out += "\\\"";
    else
      out += c;
  }
  return out;
}

}  // namespace

MetricHistogram::MetricHistogram(std::vector<double> bounds)
    : m_bounds(std::move(bounds)), m_counts(m_bounds.size() + 1, 0) {}

// A value equal to a bound stays in that bound's bucket: with bounds {1, 5}, 5 raises counts[1]
// and 6 raises counts[2]. NaN compares false, so it lands in counts[0] and turns the sum into NaN.
void MetricHistogram::observe(double value) {
  std::size_t i = 0;
  while (i < m_bounds.size() && value > m_bounds[i]) ++i;
  ++m_counts[i];
  m_sum += value;
}

bool MetricsText::valid_name(const std::string& name) {
  if (name.empty() || g_ascii_isdigit(name[0])) return false;
  for (char c : name)
    if (!g_ascii_isalnum(c) && c != '_' && c != ':') return false;
  return true;
}

void MetricsText::family(const MetricInfo& info) {
  // Indexed by MetricType, so the order must match the enum.
  static const char* kTypes[] = {"counter", "gauge", "histogram"};
  m_family = info.name;
  m_text += "# HELP " + m_family + " " + escaped(info.help, false) + "\n";
  m_text += "# TYPE " + m_family + " " + kTypes[static_cast<int>(info.type)] + "\n";
}

void MetricsText::line(const std::string& name, const MetricLabels& labels, double value) {
  m_text += name;
  if (!labels.empty()) {
    m_text += '{';
    for (std::size_t i = 0; i < labels.size(); ++i)
      m_text += (i ? "," : "") + labels[i].first + "=\"" + escaped(labels[i].second, true) + "\"";
    m_text += '}';
  }
  m_text += " " + number(value) + "\n";
}

void MetricsText::sample(double value, const MetricLabels& labels) { line(m_family, labels, value); }

void MetricsText::histogram(const MetricHistogram& h, const MetricLabels& labels) {
  std::uint64_t cumulative = 0;
  MetricLabels with_le = labels;
  // The "le" slot is added last and rewritten for each bucket; labels stays without it for _sum
  // and _count.
  with_le.emplace_back("le", "");
  for (std::size_t i = 0; i <= h.bounds().size(); ++i) {
    cumulative += h.counts()[i];
    with_le.back().second = i < h.bounds().size() ? number(h.bounds()[i]) : "+Inf";
    line(m_family + "_bucket", with_le, static_cast<double>(cumulative));
  }
  line(m_family + "_sum", labels, h.sum());
  line(m_family + "_count", labels, static_cast<double>(cumulative));
}

}  // namespace camplatform
