/*
 * Starts a receiving and a sending Pd, joins them directly or through a fault proxy, and measures
 * what the receiver makes of the stream. Link builds both patches in its constructor, and start()
 * brings the parts up in the order receiver, proxy, sender. run_bed() then records the receiver's
 * outlets and classes the recording, while run_drift() records nothing and samples the receiver's
 * info report at fixed times. Both read the receiver through its console, where a line mark taken
 * before a message separates the answer from older lines.
 */
#include "fault_bed.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <regex>

#include "signal_capture.h"

namespace nf {

namespace {

using namespace vt;

// The probe runs one command at the priority used later and takes exit status 0 as permission. The
// static keeps the answer, so the shell starts once per process even when several runs call this
// from different threads.
bool realtime_allowed() {
  static const bool ok = std::system("chrt -f 10 true >/dev/null 2>&1") == 0;
  return ok;
}

// A busy machine can preempt a headless Pd for a few milliseconds, and a Pd that misses its
// ticks sends in bursts: both processes run under SCHED_FIFO where the system allows it
// (Pd's own -rt would start its watchdog, which nobody pings headless).
PdOptions options(std::vector<std::string> prefix, const std::string& netns, int rate,
                  const std::string& plugins) {
  PdOptions o;
  // chrt goes after the caller's prefix, so it runs inside the namespace that prefix enters: ip
  // netns exec ns1 chrt -f 10, then Pd.
  if (realtime_allowed()) prefix.insert(prefix.end(), {"chrt", "-f", "10"});
  o.prefix = std::move(prefix);
  o.control_netns = netns;
  o.extra_args = {"-r", std::to_string(rate)};
  if (!plugins.empty()) {
    o.search_plugins = false;
    o.extra_args.insert(o.extra_args.end(), {"-path", plugins});
  }
  return o;
}

std::string tail(const PdProcess& pd, const std::string& name, size_t n = 40) {
  const auto lines = pd.lines();
  std::string s = "---- " + name + " (last " + std::to_string(std::min(n, lines.size())) + " of " +
                  std::to_string(lines.size()) + " lines) ----\n";
  // The sizes are unsigned, so the subtraction is done only when there are more than n lines: 100
  // lines with n = 40 start at 60, and 25 lines start at 0.
  for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); i++) s += lines[i] + "\n";
  return s;
}

// One bang's report: selector -> value.
std::map<std::string, std::string> report(PdProcess& pd) {
  // The mark is taken before the bang so that an earlier report cannot answer for this one. A
  // receiver that prints no average within five seconds gives an empty map, which run_drift()
  // takes as a failure.
  const size_t mark = pd.line_count();
  pd.send("rx bang");
  std::map<std::string, std::string> out;
  if (!pd.wait_for("^info: average", 5000ms, mark)) return out;
  sync(pd);  // lines after the average (the ratio while resampling) are in by now
  static const std::regex line("^info: (\\S+) (.*)$");
  for (auto& l : pd.lines_matching("^info: ", mark)) {
    std::smatch m;
    if (std::regex_match(l, m, line)) out[m[1]] = m[2];
  }
  return out;
}

long as_long(const std::map<std::string, std::string>& r, const std::string& key) {
  auto it = r.find(key);
  return it == r.end() ? 0 : std::atol(it->second.c_str());
}

// True unless the receiver has no method for the message's selector.
bool accepts(PdProcess& pd, const std::string& message) {
  const size_t mark = pd.line_count();
  pd.send("rx " + message);
  sync(pd);
  const std::string selector = message.substr(0, message.find(' '));
  return pd.lines_matching("no method for '" + selector + "'", mark).empty();
}

// The proxy's counters only grow, so a must be the later reading: the fields are unsigned and
// would wrap the other way round.
FaultPlan::Counts minus(const FaultPlan::Counts& a, const FaultPlan::Counts& b) {
  FaultPlan::Counts d;
  d.in = a.in - b.in;
  d.dropped = a.dropped - b.dropped;
  d.duplicated = a.duplicated - b.duplicated;
  d.held = a.held - b.held;
  d.out = a.out - b.out;
  d.packets = a.packets - b.packets;
  d.packets_hit = a.packets_hit - b.packets_hit;
  return d;
}

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::microseconds(std::llround(s * 1e6))); }

// The two processes and the path, up to a running stream.
struct Link {
  const BedConfig& cfg;
  Patch rx_patch, tx_patch;
  std::unique_ptr<SignalCapture> capture;
  std::unique_ptr<PdProcess> rx, tx;
  // Members are destroyed in reverse order: the proxy's thread stops first, then the sender and
  // the receiver go, and the patches outlive the processes made from them.
  std::unique_ptr<FaultProxy> proxy;
  bool follow_ok = true, resample_ok = true, slots_ok = true;
  int threshold = 0;

  Link(const BedConfig& c, long capture_frames) : cfg(c) {
    std::string object = "vashrx~ " + std::to_string(cfg.channels);
    if (cfg.slots > 0) object += " " + std::to_string(cfg.slots);
    const int r = rx_patch.obj(object);
    rx_patch.control("rx", r);
    rx_patch.print(r, cfg.channels + 1, "info");
    if (capture_frames > 0)
      capture = std::make_unique<SignalCapture>(rx_patch, SignalCapture::outlets(r, cfg.channels),
                                                static_cast<int>(capture_frames), "rx");
    rx_patch.dsp_on_load();

    const int t = tx_patch.obj("vashtx~ " + std::to_string(cfg.channels));
    tx_patch.control("tx", t);
    tx_patch.print(t, 0, "state");
    add_numbered_signal(tx_patch, t, cfg.channels);
    tx_patch.dsp_on_load();
  }

  std::string logs() const {
    std::string s;
    if (rx) s += tail(*rx, "receiver");
    if (tx) s += tail(*tx, "sender");
    return s;
  }

  // Empty on success, else what failed.
  std::string start() {
    rx = std::make_unique<PdProcess>(rx_patch, options(cfg.rx_prefix, cfg.rx_netns, cfg.rx_rate, cfg.plugin_dir));
    if (!rx->wait_ready()) return "the receiving Pd did not start";
    const int port = free_udp_port();
    const size_t mark = rx->line_count();
    rx->send("rx port " + std::to_string(port));
    // The $ keeps a port such as 5000 from matching a line about 50001.
    if (!rx->wait_for("listening to port number " + std::to_string(port) + "$", 5000ms, mark))
      return "the receiver did not open its port";
    if (cfg.follow) follow_ok = accepts(*rx, "follow 1");
    if (cfg.resample) resample_ok = accepts(*rx, "resample 1");
    const size_t before_reset = rx->line_count();
    rx->send("rx reset " + std::to_string(cfg.reset));
    sync(*rx);
    // The frame count in brackets becomes the threshold, so "(8 frames)" gives 8; if several lines
    // match, the last one wins.
    static const std::regex set("set buffer to \\S+ \\((\\d+) frames\\)");
    for (auto& l : rx->lines_matching("set buffer to", before_reset)) {
      std::smatch m;
      if (std::regex_search(l, m, set)) threshold = std::atoi(m[1].str().c_str());
    }
    if (threshold == 0) threshold = 3;
    // Any ring size above the four slots allows more than three packets before play.
    if (cfg.slots > 4 && cfg.reset > 0 && cfg.reset < 1)
      slots_ok = threshold == static_cast<int>(cfg.slots * cfg.reset) || threshold > 3;

    std::string host = cfg.rx_address;
    int to = port;
    if (cfg.proxy) {
      proxy = std::make_unique<FaultProxy>(cfg.faults, port);
      host = "localhost";
      to = proxy->port();
    }
    tx = std::make_unique<PdProcess>(tx_patch, options(cfg.tx_prefix, cfg.tx_netns, cfg.tx_rate, cfg.plugin_dir));
    if (!tx->wait_ready()) return "the sending Pd did not start";
    tx->send("tx connect " + host + " " + std::to_string(to));
    if (!tx->wait_for("^state: 1", 5000ms)) return "the sender did not connect";
    return "";
  }

  FaultPlan::Counts path() const { return proxy ? proxy->counts() : FaultPlan::Counts{}; }
};

}  // namespace

BedResult run_bed(const BedConfig& cfg) {
  BedResult res;
  // At 8 s and 48000 Hz this is 384000 frames. The capture exists only for a count above zero, so
  // capture_s has to round to at least one frame.
  const long frames = std::lround(cfg.capture_s * cfg.rx_rate);
  Link link(cfg, frames);
  res.failure = link.start();
  res.follow_ok = link.follow_ok;
  res.resample_ok = link.resample_ok;
  res.slots_ok = link.slots_ok;
  res.threshold = link.threshold;
  if (!res.failure.empty()) {
    res.logs = link.logs();
    return res;
  }
  PdProcess& rx = *link.rx;
  sleep_s(cfg.settle_s);
  // The receiver's and the path's counters also cover the settling time. These readings, taken
  // just before the capture, are subtracted later so that only the capture counts.
  const auto before = report(rx);
  const auto path0 = link.path();
  const size_t mark = rx.line_count();
  if (!link.capture->start(rx)) {
    res.failure = "the receiving Pd stopped answering";
    res.logs = link.logs();
    return res;
  }
  sleep_s(cfg.capture_s + 0.25);  // the tables are full by then
  const auto after = report(rx);
  res.path = minus(link.path(), path0);
  for (auto& l : rx.lines_matching("^error", mark)) {
    if (res.rx_errors++ < 5) res.rx_error_examples.push_back(l);
  }
  res.underflows = as_long(after, "underflow") - as_long(before, "underflow");
  res.overflows = as_long(after, "overflow") - as_long(before, "overflow");
  const auto cap = link.capture->save(rx, 30000ms);
  if (cap.size() != static_cast<size_t>(cfg.channels)) {
    res.failure = "the receiver's capture was not written";
    res.logs = link.logs();
    return res;
  }
  res.tally = classify(cap);
  if (res.tally.wrong > 0) res.logs = link.logs();
  return res;
}

DriftResult run_drift(const BedConfig& cfg, double seconds, double every,
                      const std::function<void(const DriftSample&)>& progress) {
  DriftResult res;
  Link link(cfg, 0);
  res.failure = link.start();
  res.resample_ok = link.resample_ok;
  if (!res.failure.empty()) {
    res.logs = link.logs();
    return res;
  }
  const auto t0 = Clock::now();
  // The small allowance keeps the last sample when the product rounds up: 0.1 * 3 is slightly more
  // than 0.3 in a double. 60 s with a report every 10 s gives six samples.
  for (int k = 1; every * k <= seconds + 1e-9; k++) {
    // Waiting for a time counted from t0, not for an interval, keeps the time each report takes
    // from adding up over a long run.
    std::this_thread::sleep_until(t0 + std::chrono::microseconds(std::llround(every * k * 1e6)));
    const auto r = report(*link.rx);
    if (r.empty()) {
      res.failure = "the receiver stopped reporting";
      res.logs = link.logs();
      return res;
    }
    DriftSample s;
    s.t = std::chrono::duration<double>(Clock::now() - t0).count();
    s.queue = as_long(r, "queuesize");
    s.average = r.count("average") ? std::atof(r.at("average").c_str()) : 0;
    s.underflows = as_long(r, "underflow");
    s.overflows = as_long(r, "overflow");
    if (r.count("ratio")) s.ratio = r.at("ratio");
    res.samples.push_back(s);
    if (progress) progress(s);
  }
  return res;
}

}  // namespace nf
