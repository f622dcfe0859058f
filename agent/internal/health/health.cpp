/*
 * Measures how a telemetry collector and its host are doing. A scrape streams a Prometheus text
 * page through libcurl: OnBody hands body chunks to LineReader, which passes whole lines to
 * Sums::Add, and Rate compares the finished sums with those kept in previous_. Counter rates
 * therefore need two scrapes by the same ComponentScraper. ProbeCollectorHealth shares Get but
 * ignores the body, and HostSampler turns raw host readings into percentages, megabytes and
 * network rates. Host readings that are missing give 0 rather than an error.
 */
#include "agent/internal/health/health.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace dovretan::agent::health {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Longest line the scrape reads; a longer one ends the reading.
constexpr size_t kMaxLine = 64 * 1024 - 1;

constexpr std::string_view kSpace = " \t\r\n\v\f";

std::string_view Trim(std::string_view s, std::string_view cut = kSpace) {
  const size_t b = s.find_first_not_of(cut);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(cut) - b + 1);
}

// The number at the start of text: decimal with optional sign, fraction and exponent, or NaN
// and [+-]Inf; 0 when there is none.
double ParseValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && kSpace.find(text[i]) != std::string_view::npos) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  double v = 0;
  const char* first = text.data() + i;
  const char* last = text.data() + text.size();
  // from_chars takes neither a leading "+" nor hexadecimal in the general format.
  if (first < last && (*first == '+' || *first == '-')) return 0;
  // Parsing stops at the first character that does not fit, so "5 1700" gives 5 and a trailing
  // timestamp is ignored. A number out of range, such as 1e999, gives 0.
  auto [end, ec] = std::from_chars(first, last, v, std::chars_format::general);
  if (ec != std::errc() || end == first) return 0;
  return negative ? -v : v;
}

// A line cut into its name, label text and value text (views into the line).
struct Split {
  std::string_view name;
  std::string_view labels;
  std::string_view value;
};

bool SplitLine(std::string_view line, Split* out) {
  const size_t open = line.find('{');
  const size_t close = line.find('}');
  // For up{job="x"} 5 1700 this form gives the name up, the labels job="x" and the value text "5
  // 1700". A line that starts with a brace has no name here and falls through to the field form.
  if (open != std::string_view::npos && open != 0 && close != std::string_view::npos &&
      open < close) {
    out->name = line.substr(0, open);
    out->labels = line.substr(open + 1, close - open - 1);
    out->value = Trim(line.substr(close + 1));
    return true;
  }
  // Two or more white-space separated fields: name and value text.
  const size_t b = line.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return false;
  const size_t e = line.find_first_of(kSpace, b);
  if (e == std::string_view::npos) return false;
  const size_t v = line.find_first_not_of(kSpace, e);
  if (v == std::string_view::npos) return false;
  const size_t ve = line.find_first_of(kSpace, v);
  out->name = line.substr(b, e - b);
  out->labels = {};
  out->value = line.substr(v, ve == std::string_view::npos ? std::string_view::npos : ve - v);
  return true;
}

// Calls fn(key, value) for every label piece in order (later pieces win for the caller).
template <typename Fn>
void ForEachLabel(std::string_view labels, Fn&& fn) {
  while (true) {
    // Without a comma, substr takes the rest and the loop ends after this piece. A trailing comma
    // leaves an empty piece, which has no equals sign and is skipped.
    const size_t comma = labels.find(',');
    const std::string_view piece = labels.substr(0, comma);
    const size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      fn(Trim(piece.substr(0, eq)), Trim(Trim(piece.substr(eq + 1)), "\""));
    }
    if (comma == std::string_view::npos) return;
    labels.remove_prefix(comma + 1);
  }
}

std::string_view Label(std::string_view labels, std::string_view key) {
  std::string_view found;
  ForEachLabel(labels, [&](std::string_view k, std::string_view v) {
    if (k == key) found = v;
  });
  return found;
}

enum class Field { kRecords, kErrors, kIncoming, kQueueSize, kQueueCapacity };

struct Rule {
  std::string_view label;  // the label naming the component
  std::string_view word;   // the key's type word
  Field field;
};

// Maps a metric name to the label, key word and field it feeds; false means the metric is ignored.
// Prefix matches let several metrics share one sum: otelcol_receiver_accepted_ followed by spans
// or by log_records adds to the same records. Filter metrics are read by the filter label but
// keyed as a processor, so their counts land as errors on the processor of that name.
bool Classify(std::string_view n, Rule* r) {
  auto starts = [&](std::string_view p) { return n.starts_with(p); };
  if (starts("otelcol_receiver_accepted_")) {
    *r = {"receiver", "receiver", Field::kRecords};
  } else if (starts("otelcol_receiver_refused_")) {
    *r = {"receiver", "receiver", Field::kErrors};
  } else if (n == "otelcol_processor_outgoing_items_total") {
    *r = {"processor", "processor", Field::kRecords};
  } else if (n == "otelcol_processor_incoming_items_total") {
    *r = {"processor", "processor", Field::kIncoming};
  } else if (starts("otelcol_processor_filter_") && n.ends_with("_filtered_total")) {
    *r = {"filter", "processor", Field::kErrors};
  } else if (starts("otelcol_exporter_sent_")) {
    *r = {"exporter", "exporter", Field::kRecords};
  } else if (starts("otelcol_exporter_send_failed_")) {
    *r = {"exporter", "exporter", Field::kErrors};
  } else if (n == "otelcol_exporter_queue_size") {
    *r = {"exporter", "exporter", Field::kQueueSize};
  } else if (n == "otelcol_exporter_queue_capacity") {
    *r = {"exporter", "exporter", Field::kQueueCapacity};
  } else {
    return false;
  }
  return true;
}

// A queue value as an integer: fraction cut off, NaN as 0, clamped to the 64-bit range.
int64_t QueueValue(double v) {
  if (std::isnan(v)) return 0;
  // As a double the literal rounds up to 2^63, the first value that no longer fits, so the test
  // must include equality. Casting such a value or NaN would be undefined.
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    // Overflow needs two operands of the same sign, so the sign of b tells which limit was passed.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// A counter reading that is not a finite number adds nothing.
double CounterValue(double v) { return std::isfinite(v) ? v : 0; }

// The increase of a counter sum over an interval; one that went down was reset and adds 0.
double Increase(double now, double before) { return now >= before ? now - before : 0; }

}  // namespace

// Totals of one scrape, keyed by type word and component name, as in exporter/otlp. Counters and
// queue gauges are kept apart because only counters need an earlier scrape; Rate joins them by
// key. The time in at must be set before Rate runs, since the intervals end there.
struct ComponentScraper::Sums {
  struct Counter {
    std::string type;
    double records = 0, incoming = 0, errors = 0;
  };
  struct Gauge {
    int64_t size = 0, capacity = 0;
  };
  std::unordered_map<std::string, Counter> counters;
  std::unordered_map<std::string, Gauge> gauges;
  SteadyTime at;
  std::string key;  // reused buffer

  void Add(std::string_view line) {
    if (line.empty() || line[0] == '#') return;
    Split s;
    if (!SplitLine(line, &s) || s.name.empty()) return;
    Rule rule;
    if (!Classify(s.name, &rule)) return;
    const std::string_view name = Label(s.labels, rule.label);
    if (name.empty()) return;
    key.assign(rule.word);
    key.push_back('/');
    key.append(name);
    const double v = ParseValue(s.value);
    switch (rule.field) {
      case Field::kQueueSize: {
        Gauge& g = gauges[key];
        g.size = SaturatingAdd(g.size, QueueValue(v));
        return;
      }
      case Field::kQueueCapacity: {
        Gauge& g = gauges[key];
        g.capacity = SaturatingAdd(g.capacity, QueueValue(v));
        return;
      }
      default:
        break;
    }
    // The entry is created even if the value adds 0, so the component still gets a baseline in
    // Rate.
    Counter& c = counters[key];
    c.type = rule.word;
    const double add = CounterValue(v);
    if (rule.field == Field::kRecords) c.records += add;
    if (rule.field == Field::kErrors) c.errors += add;
    if (rule.field == Field::kIncoming) c.incoming += add;
  }
};

// Takes a line as it stands, without the filtering of Sums::Add. A line that cannot be split gives
// a default result, and a repeated label keeps its last value.
PrometheusLine ParsePrometheusLine(std::string_view line) {
  PrometheusLine out;
  Split s;
  if (!SplitLine(line, &s)) return out;
  out.name = std::string(s.name);
  ForEachLabel(s.labels, [&](std::string_view k, std::string_view v) {
    out.labels[std::string(k)] = std::string(v);
  });
  out.value = ParseValue(s.value);
  return out;
}

// Turns sums into rates and moves the baselines on, holding mu_ because previous_ is shared
// between scrapes. A component absent from this scrape keeps its old baseline, so on its return
// the rate is averaged over the whole gap.
std::vector<ComponentThroughput> ComponentScraper::Rate(const Sums& sums) {
  std::vector<ComponentThroughput> out;
  std::lock_guard lock(mu_);
  for (const auto& [key, cur] : sums.counters) {
    auto it = previous_.find(key);
    if (it == previous_.end()) {
      // A first sighting only stores the baseline, as there is no interval to divide by. Its queue
      // values are held back too, because the gauge loop skips keys that have counters.
      previous_.emplace(key, Counter{cur.type, cur.records, cur.incoming, cur.errors, sums.at});
      continue;
    }
    Counter& prev = it->second;
    const double dt = std::chrono::duration<double>(sums.at - prev.at).count();
    // Scrapes may reach the lock out of order or carry the same time. Skipping them leaves the
    // newer baseline alone and avoids dividing by zero.
    if (dt <= 0) continue;
    ComponentThroughput t;
    t.ComponentKey = key;
    t.ComponentType = cur.type;
    // From 100 to 160 records in 10 seconds is 6 per second; a restart that drops 160 to 20 gives
    // 0, and 20 becomes the next base.
    t.RecordsPerSec = Increase(cur.records, prev.records) / dt;
    t.ErrorsPerSec = Increase(cur.errors, prev.errors) / dt;
    t.IncomingPerSec = Increase(cur.incoming, prev.incoming) / dt;
    if (auto g = sums.gauges.find(key); g != sums.gauges.end()) {
      t.QueueSize = g->second.size;
      t.QueueCapacity = g->second.capacity;
    }
    out.push_back(std::move(t));
    prev = Counter{cur.type, cur.records, cur.incoming, cur.errors, sums.at};
  }
  for (const auto& [key, g] : sums.gauges) {
    // Keys with counters were handled above. A queue alone needs no interval, so it is reported
    // from the first scrape; the type is fixed because Classify sends only exporter metrics to
    // gauges.
    if (sums.counters.count(key)) continue;
    ComponentThroughput t;
    t.ComponentKey = key;
    t.ComponentType = "exporter";
    t.QueueSize = g.size;
    t.QueueCapacity = g.capacity;
    out.push_back(std::move(t));
  }
  return out;
}

namespace {

// Feeds a streamed body to a scrape line by line.
struct LineReader {
  ComponentScraper::Sums* sums;
  // Holds the unfinished line between chunks: "ab" followed by "c\nd" completes "abc" and leaves
  // "d" here.
  std::string carry;
  bool too_long = false;

  // False once a line is too long (the reading ends there).
  bool Feed(std::string_view chunk) {
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        carry.append(chunk);
        // Checked before the line is complete, so input without line breaks cannot grow the buffer
        // without end.
        if (carry.size() > kMaxLine) return Stop();
        return true;
      }
      std::string_view line = chunk.substr(0, nl);
      chunk.remove_prefix(nl + 1);
      if (!carry.empty()) {
        carry.append(line);
        if (!Line(carry)) return false;
        carry.clear();
      } else if (!Line(line)) {
        return false;
      }
    }
    return true;
  }
  // The last line, when the body does not end with a line break.
  void Finish() {
    if (!too_long && !carry.empty()) Line(carry);
  }

 private:
  bool Line(std::string_view line) {
    if (line.size() > kMaxLine) return Stop();
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    sums->Add(line);
    return true;
  }
  bool Stop() {
    too_long = true;
    return false;
  }
};

// State shared by Get and OnBody through libcurl's user pointer, so it must live until the
// transfer ends. A status of 0 means that no response code is known yet.
struct Transfer {
  CURL* curl = nullptr;
  LineReader* reader = nullptr;  // nullptr: the body is not read
  long status = 0;
  bool aborted_status = false;  // stopped at the first body bytes of a non-200 answer
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->status == 0) curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
  if (t->status != 200 || t->reader == nullptr) {
    // Returning 0 for a non-empty chunk makes libcurl stop with CURLE_WRITE_ERROR. The flag lets a
    // caller tell this deliberate stop from a network failure; it is also set on a 200 answer when
    // there is no reader.
    t->aborted_status = true;
    return 0;
  }
  return t->reader->Feed(std::string_view(data, size * n)) ? size * n : 0;
}

// One GET of url; returns the transfer's result with t->status filled.
CURLcode Get(const std::string& url, std::chrono::milliseconds timeout, Transfer* t,
             std::string* error) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    *error = "cannot create an HTTP request";
    return CURLE_FAILED_INIT;
  }
  char errbuf[CURL_ERROR_SIZE] = {};
  // Serves OnBody during the transfer only: the handle is freed when Get returns.
  t->curl = curl.get();
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  // An empty proxy name makes libcurl ignore proxy environment variables, so the endpoint is
  // contacted directly.
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, t);
  const CURLcode rc = curl_easy_perform(curl.get());
  // An answer without a body does not reach OnBody, so its code is fetched here.
  if (t->status == 0) curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &t->status);
  if (rc != CURLE_OK) {
    *error = "Get \"" + url + "\": " + (errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  return rc;
}

}  // namespace

std::vector<ComponentThroughput> ComponentScraper::Collect(const std::string& url,
                                                           EndpointAnswer* answer) {
  Sums sums;
  LineReader reader{&sums};
  Transfer t;
  t.reader = &reader;
  std::string error;
  const CURLcode rc = Get(url, timeout_, &t, &error);
  // A line over the limit makes Feed fail and libcurl report a write error, yet the lines before
  // it were summed, so the scrape still counts.
  const bool read = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && reader.too_long);
  EndpointAnswer a;
  // The status is tested first because OnBody aborts non-200 bodies, and the resulting write error
  // would otherwise be reported as unreachable.
  if (t.status != 0 && t.status != 200) {
    a.error = "metrics endpoint returned HTTP " + std::to_string(t.status);
  } else if (!read) {
    a.error = "metrics endpoint unreachable: " + error;
  } else {
    a.ok = true;
  }
  // Filled before either return, since an empty result can also come from a first scrape that only
  // set baselines.
  if (answer) *answer = a;
  if (!a.ok) return {};
  reader.Finish();
  sums.at = std::chrono::steady_clock::now();
  return Rate(sums);
}

std::vector<ComponentThroughput> ComponentScraper::CollectText(std::string_view body,
                                                               SteadyTime now) {
  Sums sums;
  LineReader reader{&sums};
  // After a line that is too long Feed returns false and the rest is dropped, but the sums
  // gathered so far are still rated.
  if (reader.Feed(body)) reader.Finish();
  sums.at = now;
  return Rate(sums);
}

std::vector<ComponentThroughput> CollectComponentMetrics(const std::string& metrics_url,
                                                         EndpointAnswer* answer) {
  // One scraper for the whole process, because the baselines must survive between calls for
  // counter rates to appear.
  static ComponentScraper scraper;
  return scraper.Collect(metrics_url, answer);
}

std::pair<bool, std::string> ProbeCollectorHealth(const std::string& metrics_url) {
  Transfer t;
  std::string error;
  const CURLcode rc = Get(metrics_url, std::chrono::seconds(5), &t, &error);
  // With no reader, OnBody stops at the first body bytes, so a write error with aborted_status set
  // still means that the endpoint answered.
  if (rc != CURLE_OK && !t.aborted_status) {
    return {false, "metrics endpoint unreachable: " + error};
  }
  if (t.status == 200) return {true, ""};
  return {false, "metrics endpoint returned HTTP " + std::to_string(t.status)};
}

// Blocks for the window between two readings and returns the busy share of the time that passed.
// Totals from 1000 to 1200 with busy from 400 to 450 give 50 / 200, or 25 percent. A failed
// reading or a SleepFor that returns false gives 0.
double HostSampler::CPU(const Context& ctx, std::chrono::milliseconds window) {
  const auto before = stats_->CPU();
  if (!before || !ctx.SleepFor(window)) return 0;
  const auto after = stats_->CPU();
  // Rules out a zero divisor and an unsigned difference that wraps; the min below does the latter
  // for busy.
  if (!after || after->total <= before->total) return 0;
  const double busy = static_cast<double>(after->busy - std::min(after->busy, before->busy));
  const double pct = busy / static_cast<double>(after->total - before->total) * 100.0;
  return std::clamp(pct, 0.0, 100.0);
}

double HostSampler::Memory() {
  const auto m = stats_->Memory();
  if (!m || m->total == 0) return 0;
  // The min keeps the unsigned subtraction from wrapping when available exceeds total. With 16
  // total and 4 available, 12 / 16 gives 75 percent.
  const uint64_t used = m->total - std::min(m->available, m->total);
  return static_cast<double>(used) / static_cast<double>(m->total) * 100.0;
}

double HostSampler::DiskMB() {
  const auto used = stats_->UsedDiskBytes(platform::RootVolume());
  return used ? static_cast<double>(*used) / 1024.0 / 1024.0 : 0;
}

std::pair<double, double> HostSampler::Network() {
  const auto now_counts = stats_->Network();
  if (!now_counts) return {0, 0};
  const SteadyTime now = std::chrono::steady_clock::now();
  // The first call has no interval, so it only stores the base. A failed reading leaves the base
  // alone, and the next rate then covers the longer interval.
  if (!last_net_at_) {
    last_net_ = *now_counts;
    last_net_at_ = now;
    return {0, 0};
  }
  const double dt = std::chrono::duration<double>(now - *last_net_at_).count();
  if (dt <= 0) return {0, 0};
  // A count that went down (an interface gone, a counter wrapped) gives 0 and becomes the base.
  auto rate = [dt](uint64_t now_count, uint64_t before) {
    return now_count >= before ? static_cast<double>(now_count - before) / dt : 0.0;
  };
  const double recv = rate(now_counts->received, last_net_.received);
  const double sent = rate(now_counts->sent, last_net_.sent);
  last_net_ = *now_counts;
  last_net_at_ = now;
  return {recv, sent};
}

// Uptime uses the steady clock so that changes to the system time do not distort it, while the
// timestamp needs wall-clock time. The other fields stay as constructed.
Metrics CollectProcessMetrics(SteadyTime start) {
  Metrics m;
  m.Uptime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.Timestamp = std::chrono::system_clock::now();
  return m;
}

}  // namespace dovretan::agent::health
