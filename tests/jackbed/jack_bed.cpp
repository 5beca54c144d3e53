#include "jack_bed.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "rx_rig.h"
#include "signal_capture.h"

namespace jb {

namespace {

// No JACK client of ours may start a server of its own (a Pd whose server has gone, a
// jack_lsp asking for one that is not up yet), and the dummy back end reserves no device.
// Set before any thread starts.
const bool kEnvironment = [] {
  setenv("JACK_NO_START_SERVER", "1", 1);
  setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
  return true;
}();

// What jackd said, without its banner, on one line.
std::string said(const std::string& path) {
  std::ifstream f(path);
  std::string out;
  for (std::string l; std::getline(f, l);) {
    if (l.rfind("jackdmp ", 0) == 0 || l.rfind("Copyright", 0) == 0 ||
        l.find("WARRANTY") != std::string::npos || l.find("COPYING") != std::string::npos ||
        l.find("free software") != std::string::npos)
      continue;
    out += (out.empty() ? "" : "; ") + l;
  }
  return out.empty() ? "(nothing)" : out;
}

bool reap(pid_t pid, Ms timeout) {
  const auto end = Clock::now() + timeout;
  do {
    int st;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    std::this_thread::sleep_for(10ms);
  } while (Clock::now() < end);
  return false;
}

}  // namespace

JackServer::JackServer(int rate, int period, Ms timeout) {
  (void)kEnvironment;
  static std::atomic<int> serial{0};
  dir_ = make_temp_dir("jack");
  // Servers that start at the same moment trip over each other's registration ("Failed to
  // open server"): one starts at a time on the machine, and a failed start is tried again.
  // JACK keeps at most eight servers on a machine, whoever runs them: while it has no room,
  // the start is tried again for up to two minutes.
  HostLock one_at_a_time("jackd-start", 150000ms);
  const auto end = Clock::now() + 120000ms;
  for (int attempt = 0; !up_; attempt++) {
    if (attempt) std::this_thread::sleep_for(1000ms);
    name_ = "vashbed-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    start(rate, period, timeout);
    full_ = !up_ && why_.find("Too many servers") != std::string::npos;
    if (!up_ && ((!full_ && attempt >= 3) || Clock::now() >= end)) break;
  }
}

void JackServer::start(int rate, int period, Ms timeout) {
  const std::string log = dir_ + "/jackd.log";
  const std::string r = std::to_string(rate), p = std::to_string(period);
  pid_ = fork();
  if (pid_ < 0) {
    why_ = "fork failed";
    return;
  }
  if (pid_ == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // the bed's process died: the server goes too
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    execlp("jackd", "jackd", "-n", name_.c_str(), "-d", "dummy", "-r", r.c_str(), "-p", p.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(pid_, pid_);
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      why_ = "jackd -d dummy did not start: " + said(log);
      return;
    }
    if (std::system(("jack_lsp -s " + name_ + " >/dev/null 2>&1").c_str()) == 0) {
      up_ = true;
      why_.clear();
      return;
    }
    std::this_thread::sleep_for(100ms);
  }
  why_ = "jackd -d dummy did not answer jack_lsp within " + std::to_string(timeout.count()) +
         " ms: " + said(log);
  stop();
}

void JackServer::stop() {
  if (pid_ > 0) {
    kill(-pid_, SIGTERM);  // lets the server remove its files
    if (!reap(pid_, 3000ms)) {
      kill(-pid_, SIGKILL);
      reap(pid_, 3000ms);
    }
  }
  pid_ = -1;
}

JackServer::~JackServer() {
  stop();
  if (std::system(("rm -rf '" + dir_ + "'").c_str()) != 0) {
  }
}

bool JackServer::has_port(const std::string& port) const {
  return up_ && command_output("jack_lsp -s " + name_ + " 2>/dev/null").find(port) != std::string::npos;
}

std::string jack_unavailable() {
  static std::once_flag once;
  static std::string why;
  std::call_once(once, [] {
    if (std::system("command -v jackd >/dev/null 2>&1 && command -v jack_lsp >/dev/null 2>&1") != 0) {
      why = "no jackd here (Debian's jackd2 provides it)";
      return;
    }
    JackServer probe(48000, 256);
    if (!probe.up() && !probe.full()) why = probe.why();
  });
  return why;
}

BusyLoad::BusyLoad(int n, std::chrono::seconds max) {
  for (int i = 0; i < n; i++) {
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      alarm(static_cast<unsigned>(max.count()));
      volatile unsigned long spin = 0;
      for (;;) spin = spin + 1;
    }
    if (pid > 0) pids_.push_back(pid);
  }
}

BusyLoad::~BusyLoad() {
  for (pid_t p : pids_) kill(p, SIGKILL);
  for (pid_t p : pids_) reap(p, 3000ms);
}

int usable_cores() {
  // The processors this process may run on (taskset narrows them), not all the machine's.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

int half_the_cores() {
  const int n = usable_cores();
  return n > 1 ? n / 2 : 1;
}

// ---- the link ----

namespace {

constexpr double kTone = 997;

using Report = std::map<std::string, std::string>;

// The receiver's bang report: every "info: <selector> <value>" line it gives, the threshold
// (which follows the eight usual lines) included.
Report report(PdProcess& pd) {
  const size_t mark = pd.line_count();
  pd.send("rx bang");
  Report out;
  if (!pd.wait_for("^info: average", 5000ms, mark) || !sync(pd)) return out;
  for (auto& l : pd.lines_matching("^info: ", mark)) {
    std::istringstream in(l.substr(6));
    std::string sel, val;
    in >> sel >> val;
    out[sel] = val;
  }
  return out;
}

int count(const Report& r, const std::string& sel) {
  auto it = r.find(sel);
  return it == r.end() ? 0 : std::atoi(it->second.c_str());
}

PdOptions pd_options(const LinkSetup& s, const JackServer* server, int rate) {
  PdOptions o;
  // However the test ends, its Pds do not outlive it by much.
  o.prefix = {"timeout", "-k", "5", std::to_string(s.start_s + s.window_s + 90)};
  o.extra_args = {"-r", std::to_string(rate)};
  if (server) {
    // Pd's own scheduling stays at its defaults: it computes one period at a time, as on a
    // sound card.
    o.audio = {"-jack", "-nojackconnect"};
    o.env = {"JACK_DEFAULT_SERVER=" + server->name()};
  }
  return o;
}

// Waits until Pd has joined its server (its ports are listed).
bool on_server(const JackServer* server, PdProcess& pd) {
  if (!server) return true;
  const auto end = Clock::now() + 10000ms;
  while (Clock::now() < end) {
    if (server->has_port("pure_data")) return true;
    if (!pd.running()) return false;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

}  // namespace

void find_breaks(const std::vector<float>& x, int rate, LinkResult& r) {
  const size_t n = x.size();
  r.frames = static_cast<long>(n);
  std::vector<char> quiet(n, 0);
  for (size_t i = 0; i < n;) {
    if (x[i] != 0.0f) {
      i++;
      continue;
    }
    size_t j = i;
    while (j < n && x[j] == 0.0f) j++;
    if (j - i >= 16) {
      r.silences++;
      r.silent_frames += static_cast<long>(j - i);
      std::fill(quiet.begin() + static_cast<long>(i), quiet.begin() + static_cast<long>(j), 1);
    }
    i = j;
  }
  // A steady sine keeps x[k] = 2 cos(w) x[k-1] - x[k-2]; a skip in it breaks that by far more
  // than the table oscillator's, the sample format's and a resampler's error (a sine at -6 dB
  // with a SINAD of 60 dB stays within about 2e-3 of it). Next to a silence a resampler
  // starts and ends with a transient of its own: that break is the silence's. Breaks closer
  // than a packet make one skip.
  constexpr size_t kGuard = 128;
  std::vector<char> near(n, 0);
  for (size_t i = 0; i < n; i++)
    if (quiet[i] && (i == 0 || !quiet[i - 1] || i + 1 == n || !quiet[i + 1])) {
      const size_t a = i > kGuard ? i - kGuard : 0, b = std::min(n, i + kGuard + 1);
      std::fill(near.begin() + static_cast<long>(a), near.begin() + static_cast<long>(b), 1);
    }
  const double c2 = 2 * std::cos(2 * M_PI * kTone / rate);
  size_t last = 0;
  for (size_t k = 2; k < n; k++) {
    if (near[k] || quiet[k] || quiet[k - 1] || quiet[k - 2]) continue;
    if (std::fabs(x[k] - c2 * x[k - 1] + x[k - 2]) > 5e-3) {
      if (!r.jumps || k - last > kGuard) r.jumps++;
      last = k;
    }
  }
}

// JACK keeps at most 8 servers on a machine: three links at a time, whichever test process
// runs them, leave room for a probe and for other users. One of three host locks.
class LinkSlot {
 public:
  explicit LinkSlot(Ms timeout) {
    const auto end = Clock::now() + timeout;
    for (;;) {
      for (int k = 0; k < 3; k++) {
        slot_ = std::make_unique<HostLock>("jackbed-link-" + std::to_string(k), 0ms);
        if (slot_->held()) return;
      }
      slot_.reset();
      if (Clock::now() >= end) return;
      std::this_thread::sleep_for(200ms);
    }
  }
  bool held() const { return slot_ != nullptr; }

 private:
  std::unique_ptr<HostLock> slot_;
};

LinkResult run_link(const LinkSetup& s) {
  LinkResult r;
  for (const std::string& m : s.rx_messages)
    if (m == "resample 1") r.resampled = true;
  std::unique_ptr<JackServer> stx, srx;
  std::unique_ptr<LinkSlot> slot;
  if (s.jack) {
    r.skipped = jack_unavailable();
    if (!r.skipped.empty()) return r;
    slot = std::make_unique<LinkSlot>(240000ms);
    if (!slot->held()) {
      r.error = "no room for two more JACK servers within 240 s";
      return r;
    }
    stx = std::make_unique<JackServer>(s.tx_rate, s.tx_period);
    srx = std::make_unique<JackServer>(s.rx_rate, s.rx_period);
    for (auto* j : {stx.get(), srx.get()})
      if (!j->up()) {
        (j->full() ? r.skipped : r.error) = j->why();
        return r;
      }
  }
  std::unique_ptr<BusyLoad> load;
  if (s.busy > 0) load = std::make_unique<BusyLoad>(s.busy);

  Patch rp;
  const int rx = rp.obj("vashrx~ 1" + (s.rx_args.empty() ? "" : " " + s.rx_args));
  rp.control("rx", rx);
  rp.print(rx, 2, "info");
  SignalCapture cap(rp, {{rx, 0}}, s.window_s * s.rx_rate, "rx");
  rp.dsp_on_load();

  Patch tp;
  const int osc = tp.obj("osc~ " + std::to_string(static_cast<int>(kTone)));
  const int half = tp.obj("*~ 0.5");
  const int tx = tp.obj("vashtx~ 1");
  tp.connect(osc, 0, half, 0);
  tp.connect(half, 0, tx, 0);
  tp.print(tx, 0, "state");
  tp.control("tx", tx);
  tp.dsp_on_load();

  PdProcess rxp(rp, pd_options(s, srx.get(), s.rx_rate));
  auto logs = [&](PdProcess* txp) {
    return "--- receiver ---\n" + rxp.log() + (txp ? "--- sender ---\n" + txp->log() : "");
  };
  if (!rxp.wait_ready(15000ms) || !on_server(srx.get(), rxp)) {
    r.error = "the receiving Pd did not start\n" + logs(nullptr);
    return r;
  }
  const int port = free_udp_port();
  if (!open_port(rxp, "rx", port)) {
    r.error = "the receiver did not open its port\n" + logs(nullptr);
    return r;
  }
  for (auto& m : s.rx_messages) rxp.send("rx " + m);
  PdProcess txp(tp, pd_options(s, stx.get(), s.tx_rate));
  if (!txp.wait_ready(15000ms) || !on_server(stx.get(), txp)) {
    r.error = "the sending Pd did not start\n" + logs(&txp);
    return r;
  }
  txp.send("tx connect localhost " + std::to_string(port));
  if (!txp.wait_for("^state: 1", 5000ms)) {
    r.error = "the sender did not connect\n" + logs(&txp);
    return r;
  }
  std::this_thread::sleep_for(std::chrono::seconds(s.start_s));
  const Report a = report(rxp);
  if (!cap.start(rxp)) {
    r.error = "the capture did not start\n" + logs(&txp);
    return r;
  }
  std::this_thread::sleep_for(std::chrono::seconds(s.window_s));
  const Report b = report(rxp);
  if (a.empty() || b.empty()) {
    r.error = "the receiver did not report\n" + logs(&txp);
    return r;
  }
  r.startup_overflows = count(a, "overflow");
  r.startup_underflows = count(a, "underflow");
  if (auto it = b.find("average"); it != b.end()) r.average = it->second;
  r.overflows = count(b, "overflow") - count(a, "overflow");
  r.underflows = count(b, "underflow") - count(a, "underflow");
  if (auto it = b.find("threshold"); it != b.end()) r.threshold = it->second;
  std::this_thread::sleep_for(1000ms);  // the capture is full
  const size_t mark = rxp.line_count();
  rxp.send("rx-save bang");
  if (!rxp.wait_for("^saved-rx: ", 20000ms, mark)) {
    r.error = "the capture was not written\n" + logs(&txp);
    return r;
  }
  if (!s.keep.empty() && std::system(("cp '" + rxp.dir() + "/rx.wav' '" + s.keep + "'").c_str()) != 0)
    r.error = "cannot copy the capture to " + s.keep;
  try {
    auto got = read_wav_float(rxp.dir() + "/rx.wav");
    if (got.empty()) throw std::runtime_error("no channel in the capture");
    find_breaks(got[0], s.tx_rate, r);
  } catch (const std::exception& e) {
    r.error = std::string("capture: ") + e.what();
  }
  r.log = logs(&txp);
  return r;
}

}  // namespace jb
