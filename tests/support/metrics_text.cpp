/*
 * Reads a metrics text line by line and gathers broken rules as strings, going on after each
 * instead of stopping. parse_metrics_text handles the # lines itself, passes the others to
 * read_sample and asks family_of which declared family a sample belongs to. Types are recorded as
 * lines arrive, so a TYPE counts only for the samples after it. Histograms are checked in a second
 * pass, because buckets, sum and count can be compared only once the whole text is read.
 */
#include "tests/support/metrics_text.h"

#include <glib.h>

#include <cmath>
#include <set>
#include <sstream>

namespace ostrel_test {
namespace {

// Digits are refused in first place: "a9" is a name, "9a" is not. The g_ascii functions do not
// depend on the locale.
bool name_char(char c, bool first) { return g_ascii_isalpha(c) || c == '_' || c == ':' || (!first && g_ascii_isdigit(c)); }

// Takes the longest run of name characters and leaves pos on the character after it: from 0 in
// "le=" it gives "le" and pos 2. On false pos has not moved.
bool read_name(const std::string& s, size_t& pos, std::string& out) {
  const size_t start = pos;
  while (pos < s.size() && name_char(s[pos], pos == start)) ++pos;
  out = s.substr(start, pos - start);
  return !out.empty();
}

// The comma expressions assign out and then return true.
bool read_number(const std::string& text, double& out) {
  if (text == "+Inf" || text == "Inf") return out = INFINITY, true;
  if (text == "-Inf") return out = -INFINITY, true;
  if (text == "NaN") return out = NAN, true;
  // For an empty text strtod would stop at the terminator at once and the check below would take
  // it for 0.
  if (text.empty()) return false;
  char* end = nullptr;
  out = g_ascii_strtod(text.c_str(), &end);
  // The whole text must be used up: "1.5x" stops at the x and is refused.
  return end && *end == '\0';
}

// name{a="x",b="y"} value [timestamp]
bool read_sample(const std::string& line, MetricSample& s, std::string& why) {
  size_t pos = 0;
  if (!read_name(line, pos, s.name)) return why = "no metric name", false;
  if (pos < line.size() && line[pos] == '{') {
    ++pos;
    while (pos < line.size() && line[pos] != '}') {
      std::string label;
      // The bound on pos + 1 has to be tested before the two characters are read.
      if (!read_name(line, pos, label) || pos + 1 >= line.size() || line[pos] != '=' || line[pos + 1] != '"')
        return why = "a malformed label", false;
      pos += 2;
      std::string value;
      while (pos < line.size() && line[pos] != '"') {
        // An escaped quote is consumed here, so it does not end the value. A backslash as the last
        // character of the line goes to the other branch and ends as an unterminated value.
        if (line[pos] == '\\' && pos + 1 < line.size()) {
          const char e = line[++pos];
          if (e != '\\' && e != '"' && e != 'n') return why = "a wrong escape in a label value", false;
          value += e == 'n' ? '\n' : e;
        } else {
          value += line[pos];
        }
        ++pos;
      }
      if (pos >= line.size()) return why = "an unterminated label value", false;
      ++pos;
      // emplace leaves an existing entry alone and reports it, which is how a repeated label is
      // noticed.
      if (!s.labels.emplace(label, value).second) return why = "label " + label + " twice", false;
      // A comma right before the closing brace is accepted, since the loop then sees the brace and
      // stops.
      if (pos < line.size() && line[pos] == ',') ++pos;
    }
    if (pos >= line.size()) return why = "an unterminated label set", false;
    ++pos;
  }
  if (pos >= line.size() || line[pos] != ' ') return why = "no value", false;
  // Split at white space: "a 1 2 3" leaves "3" in extra, and a missing value stays empty, which
  // read_number refuses.
  std::istringstream rest(line.substr(pos));
  std::string value, stamp, extra;
  rest >> value >> stamp >> extra;
  if (!read_number(value, s.value)) return why = "value \"" + value + "\" is not a number", false;
  if (!extra.empty()) return why = "text after the timestamp", false;
  return true;
}

// The full name is tried first, so a gauge declared as x_count is its own family. Otherwise
// t_bucket belongs to t if t is a histogram or summary. An empty result means no family.
std::string family_of(const std::string& name, const std::map<std::string, std::string>& types) {
  if (types.count(name)) return name;
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    const std::string s = suffix;
    if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
      const std::string base = name.substr(0, name.size() - s.size());
      auto it = types.find(base);
      if (it != types.end() && (it->second == "histogram" || it->second == "summary")) return base;
    }
  }
  return {};
}

// Puts a histogram's buckets beside their _sum and _count: {a="1",le="5"} and {a="1"} both give
// "a=1,". The map is sorted, so the order in the text does not matter.
std::string key_without_le(std::map<std::string, std::string> labels) {
  labels.erase("le");
  std::string k;
  for (const auto& [n, v] : labels) k += n + "=" + v + ",";
  return k;
}

}  // namespace

// The label sets must be equal as a whole; of several matches the first in the text is returned.
std::optional<double> ParsedMetrics::value(const std::string& name,
                                           const std::map<std::string, std::string>& labels) const {
  for (const MetricSample& s : samples)
    if (s.name == name && s.labels == labels) return s.value;
  return std::nullopt;
}

ParsedMetrics parse_metrics_text(const std::string& text) {
  ParsedMetrics out;
  // ended holds the families that a later TYPE line has closed.
  std::set<std::string> helped, ended;
  std::string current;  // the family whose samples come now
  std::vector<std::pair<std::string, MetricSample>> by_family;
  std::istringstream in(text);
  std::string line;
  int n = 0;
  // Captures by reference, so it reports the n and line of the moment it is called.
  auto error = [&](const std::string& why) { out.errors.push_back("line " + std::to_string(n) + ": " + why + ": " + line); };
  if (!text.empty() && text.back() != '\n') {
    n = 0;
    error("the text does not end with a line feed");
  }
  while (std::getline(in, line)) {
    ++n;
    if (line.empty()) continue;
    if (line[0] == '#') {
      std::istringstream words(line);
      std::string hash, kind, name, rest;
      words >> hash >> kind >> name;
      if (kind == "HELP") {
        if (!helped.insert(name).second) error("a second HELP");
      } else if (kind == "TYPE") {
        words >> rest;
        static const std::set<std::string> kTypes{"counter", "gauge", "histogram", "summary", "untyped"};
        if (!kTypes.count(rest)) error("an unknown type");
        if (out.types.count(name)) error("a second TYPE");
        if (rest == "counter" && !g_str_has_suffix(name.c_str(), "_total")) error("a counter not named …_total");
        out.types[name] = rest;
        // A new TYPE closes the family before it: after TYPE a, TYPE b, a sample of a is reported.
        if (!current.empty()) ended.insert(current);
        current = name;
      }
      continue;
    }
    MetricSample s;
    std::string why;
    if (!read_sample(line, s, why)) {
      error(why);
      continue;
    }
    const std::string family = family_of(s.name, out.types);
    if (family.empty()) {
      error("a sample without a TYPE");
    } else {
      if (family != current || ended.count(family)) error("a sample away from the rest of its family");
      if (!helped.count(family)) error("a family without HELP");
    }
    // Kept even when a family rule was broken, so value() still finds it; lines that read_sample
    // refused are not.
    out.samples.push_back(s);
    by_family.emplace_back(family, s);
  }
  // The histograms, per label set.
  for (const auto& [family, type] : out.types) {
    if (type != "histogram") continue;
    struct One {
      std::vector<std::pair<double, double>> buckets;  // le, count
      std::optional<double> sum, count;
    };
    // Buckets stay in the order of the text, which the check of increasing le relies on.
    std::map<std::string, One> sets;
    for (const auto& [f, s] : by_family) {
      if (f != family) continue;
      One& one = sets[key_without_le(s.labels)];
      if (s.name == family + "_bucket") {
        double le = 0;
        auto it = s.labels.find("le");
        if (it == s.labels.end() || !read_number(it->second, le)) {
          out.errors.push_back(family + ": a bucket without a numeric le");
          continue;
        }
        one.buckets.emplace_back(le, s.value);
      } else if (s.name == family + "_sum") {
        one.sum = s.value;
      } else if (s.name == family + "_count") {
        one.count = s.value;
      } else {
        out.errors.push_back(family + ": a sample " + s.name + " that a histogram has not");
      }
    }
    if (sets.empty()) out.errors.push_back(family + ": a histogram without samples");
    for (const auto& [labels, one] : sets) {
      const std::string where = family + "{" + labels + "}";
      for (size_t i = 1; i < one.buckets.size(); ++i) {
        // Written as a negated comparison so that equal bounds and NaN are reported too.
        if (!(one.buckets[i].first > one.buckets[i - 1].first)) out.errors.push_back(where + ": buckets not in increasing le");
        // Counts are cumulative: 3, 5, 5 passes, 3, 2 does not.
        if (one.buckets[i].second < one.buckets[i - 1].second) out.errors.push_back(where + ": bucket counts fall");
      }
      if (one.buckets.empty() || !std::isinf(one.buckets.back().first))
        out.errors.push_back(where + ": no +Inf bucket last");
      else if (!one.count || *one.count != one.buckets.back().second)
        out.errors.push_back(where + ": the +Inf bucket is not _count");
      if (!one.sum) out.errors.push_back(where + ": no _sum");
    }
  }
  return out;
}

}  // namespace ostrel_test
