// Measurements of whole links in real headless Pd processes, for bench/run:
//
//   link_bench delay [--clicks N]           one-way delay of vashtx~ -> loopback -> vashrx~
//                                           in ONE Pd, thresholds 1, 2 and 3, from a capture
//   link_bench scale [--streams N] [--seconds S] [--profile S] [--ring S] [--reset F]
//                    [--bound B]            one Pd receiving N streams of 32 float channels
//                                           from sender Pds on loopback; FAILED (status 3)
//                                           past B underflows and overflows per 10 000
//                                           blocks played (default 1) or when Pd died
//   link_bench flood [--streams N] [--rate D] [--seconds S] [--ring S] [--reset F]
//                                           one Pd receiving N real streams of 32 float
//                                           channels while one more receiver of it is
//                                           flooded with D datagrams a second (default 8,
//                                           500000): the blocks the real streams lose
//   link_bench cpu --with 0|1 [--seconds S] [--reset F]
//                                           two Pd processes carrying 32 channels (or the
//                                           same two patches without our objects)
//   link_bench rss                          resident memory of 32 vashrx~ 32 + 32 vashtx~ 32
//                                           against an empty Pd
//
// Every mode prints human lines and one or more machine lines that start with "RESULT".
// Each Pd runs in its own process group; all of them are ended on exit, also on SIGINT and
// SIGTERM.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pd_harness.h"
#include "signal_capture.h"
#include "stream_format.h"

using namespace vt;

namespace {

constexpr int kRate = 48000;
constexpr int kPdBlock = 64;  // Pd's DSP block: a receiver plays one a tick

// ---- process bookkeeping --------------------------------------------------------------

std::atomic<int> g_pids[256];
std::atomic<int> g_npids{0};

void remember(int pid) {
  int i = g_npids.fetch_add(1);
  if (i < 256) g_pids[i] = pid;
}

void on_signal(int sig) {
  const int n = std::min(g_npids.load(), 256);
  for (int i = 0; i < n; i++)
    if (g_pids[i] > 0) kill(-g_pids[i], SIGKILL);
  signal(sig, SIG_DFL);
  raise(sig);
}

// The pid of the pd that runs `pd`'s patch: the process whose command line names its folder.
int find_pid(const PdProcess& pd) {
  const std::string want = pd.dir() + "/main.pd";
  DIR* d = opendir("/proc");
  if (!d) return -1;
  int found = -1;
  while (dirent* e = readdir(d)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f("/proc/" + std::string(e->d_name) + "/cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(want) != std::string::npos && cmd.rfind("pd ", 0) == 0) {
      found = pid;
      break;
    }
  }
  closedir(d);
  if (found > 0) remember(found);
  return found;
}

// CPU seconds used so far by a process: the sum over its threads of the time on a CPU in
// /proc/PID/task/TID/schedstat (nanoseconds; utime + stime of /proc/PID/stat count in clock
// ticks, too coarse for a link that costs a few milliseconds a second). Threads that ended
// are not in it, so a measurement window must not contain a thread's end; the Pd patches
// measured here start their short-lived threads before the window.
double cpu_seconds(int pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  double ns = 0;
  bool any = false;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(dir + "/" + e->d_name + "/schedstat");
      unsigned long long run = 0;
      if (f >> run) {
        ns += static_cast<double>(run);
        any = true;
      }
    }
    closedir(d);
  }
  if (any) return ns * 1e-9;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long status_kib(int pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

int open_fds(int pid) {
  int n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
  }
  return n;
}

// With --rt every Pd's threads run at SCHED_FIFO priority 20 (root): on a machine that others
// keep busy this keeps the run from measuring their load instead of ours.
bool g_rt = false;

PdOptions pd_options() {
  PdOptions o;
  o.extra_args = {"-r", std::to_string(kRate)};
  return o;
}

std::unique_ptr<PdProcess> start_pd(const Patch& p, const char* what) {
  auto pd = std::make_unique<PdProcess>(p, pd_options());
  if (!pd->wait_ready(20000ms)) {
    std::fprintf(stderr, "link_bench: the %s Pd did not start\n%s\n", what, pd->log().c_str());
    std::exit(1);
  }
  const int pid = find_pid(*pd);
  if (pid <= 0) {
    std::fprintf(stderr, "link_bench: cannot find the %s Pd's pid\n", what);
    std::exit(1);
  }
  if (g_rt) {
    const std::string cmd = "chrt -a -f -p 20 " + std::to_string(pid) + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "link_bench: chrt failed\n");
  }
  return pd;
}

// "<label>: <selector> <value>" lines of one report per receiver, by label.
std::map<std::string, long> values(const std::vector<std::string>& lines, const std::string& sel) {
  std::map<std::string, long> out;
  for (auto& l : lines) {
    const size_t colon = l.find(": " + sel + " ");
    if (colon == std::string::npos) continue;
    out[l.substr(0, colon)] = std::atol(l.c_str() + colon + sel.size() + 3);
  }
  return out;
}

// Number of "<label>: average" lines (the last line of a report) since `mark`.
bool wait_reports(PdProcess& pd, size_t mark, size_t want, Ms timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (pd.lines_matching("^[a-z]+[0-9]+: average", mark).size() >= want) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

const char* sarg(int argc, char** argv, const char* name, const char* dflt) {
  for (int i = 2; i + 1 < argc; i++)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return dflt;
}
long arg(int argc, char** argv, const char* name, long dflt) {
  const char* v = sarg(argc, argv, name, nullptr);
  return v ? std::atol(v) : dflt;
}

// ---- delay ----------------------------------------------------------------------------

int delay(int clicks) {
  const int thresholds[] = {1, 2, 3};
  const char* reset_arg[] = {"0.25", "0.5", "0"};
  Patch p;
  p.obj("table imp 1");
  p.control("imp-set", p.obj("s imp"));
  const int play = p.obj("tabplay~ imp");
  p.control("imp", play);
  std::vector<std::pair<int, int>> sources = {{play, 0}};
  for (int k = 0; k < 3; k++) {
    const std::string n = std::to_string(k);
    const int tx = p.obj("vashtx~ 1");
    p.connect(play, 0, tx, 0);
    p.print(tx, 0, "state" + n);
    p.control("tx" + n, tx);
    const int rx = p.obj("vashrx~ 1");
    p.print(rx, 2, "info" + n);
    p.control("rx" + n, rx);
    sources.push_back({rx, 0});
  }
  // Clicks 60..112 ms apart, so that they land anywhere in a packet.
  auto gap = [](int i) { return Ms(60 + (i * 37) % 53); };
  long total_ms = 1000;
  for (int i = 0; i < clicks; i++) total_ms += gap(i).count();
  SignalCapture capture(p, sources, static_cast<int>(kRate * (total_ms + 500) / 1000), "lat");
  p.dsp_on_load();
  auto pd = start_pd(p, "loopback");
  pd->send("imp-set 0 1");
  for (int k = 0; k < 3; k++) {
    const std::string n = std::to_string(k);
    const int port = free_udp_port();
    const size_t mark = pd->line_count();
    pd->send("rx" + n + " port " + std::to_string(port));
    if (!pd->wait_for("listening to port number " + std::to_string(port) + "$", 5000ms, mark)) {
      std::fprintf(stderr, "link_bench: rx%d did not open its port\n%s\n", k, pd->log().c_str());
      return 1;
    }
    pd->send("rx" + n + " reset " + reset_arg[k]);
    pd->send("tx" + n + " connect 127.0.0.1 " + std::to_string(port));
    if (!pd->wait_for("^state" + n + ": 1", 5000ms, mark)) {
      std::fprintf(stderr, "link_bench: tx%d did not connect\n%s\n", k, pd->log().c_str());
      return 1;
    }
  }
  std::this_thread::sleep_for(300ms);
  if (!capture.start(*pd)) return 1;
  for (int i = 0; i < clicks; i++) {
    std::this_thread::sleep_for(gap(i));
    pd->send("imp bang");
  }
  std::this_thread::sleep_for(700ms);
  const auto got = capture.save(*pd, 20000ms);
  if (got.size() != 4) {
    std::fprintf(stderr, "link_bench: no capture\n%s\n", pd->log().c_str());
    return 1;
  }
  const size_t mark = pd->line_count();
  for (int k = 0; k < 3; k++) pd->send("rx" + std::to_string(k) + " bang");
  wait_reports(*pd, mark, 3, 5000ms);
  const auto report = pd->lines_matching("^info[0-9]: ", mark);
  auto under = values(report, "underflow"), over = values(report, "overflow");

  std::vector<long> in;
  for (size_t i = 0; i < got[0].size(); i++)
    if (got[0][i] == 1.0f) in.push_back(static_cast<long>(i));
  int status = 0;
  for (int k = 0; k < 3; k++) {
    std::vector<long> out;
    long stray = 0;
    for (size_t i = 0; i < got[k + 1].size(); i++) {
      if (got[k + 1][i] == 1.0f) out.push_back(static_cast<long>(i));
      else if (got[k + 1][i] != 0.0f) stray++;
    }
    std::vector<long> d;
    for (long t : in) {
      auto it = std::lower_bound(out.begin(), out.end(), t);
      if (it != out.end()) d.push_back(*it - t);
    }
    if (d.empty()) {
      std::printf("threshold %d: no click came through\n", thresholds[k]);
      status = 1;
      continue;
    }
    std::sort(d.begin(), d.end());
    const long median = d[d.size() / 2];
    const std::string n = "info" + std::to_string(k);
    const long u = under.count(n) ? under[n] : -1, o = over.count(n) ? over[n] : -1;
    std::printf("threshold %d: delay median %ld, max %ld, min %ld frames over %zu of %zu clicks; "
                "%ld underflows, %ld overflows, %ld stray samples (floor %d)\n",
                thresholds[k], median, d.back(), d.front(), d.size(), in.size(), u, o, stray,
                128 * thresholds[k]);
    std::printf("RESULT delay threshold=%d median=%ld max=%ld min=%ld clicks=%zu sent=%zu "
                "underflows=%ld overflows=%ld floor=%d\n",
                thresholds[k], median, d.back(), d.front(), d.size(), in.size(), u, o,
                128 * thresholds[k]);
  }
  return status;
}

// ---- scale ----------------------------------------------------------------------------

constexpr int kChannels = 32;
int g_per_sender = 32;  // vashtx~ 32 per sender Pd (--per-sender N)

// Datagrams the kernel dropped at the given local UDP ports (the last column of
// /proc/net/udp: a full receive buffer).
long socket_drops(const std::set<int>& ports) {
  std::ifstream f("/proc/net/udp");
  std::string line;
  std::getline(f, line);
  long drops = 0;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, local, field;
    in >> sl >> local;
    const size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    const int port = static_cast<int>(std::stol(local.substr(colon + 1), nullptr, 16));
    if (!ports.count(port)) continue;
    std::string last;
    while (in >> field) last = field;
    drops += std::atol(last.c_str());
  }
  return drops;
}

// System calls of `pid` over `seconds`: counted by perf on the syscall tracepoints (no
// slowdown), else the summary of strace -c (which slows the process it follows).
struct Profile {
  bool counted = false;
  std::map<std::string, double> per_s;  // by syscall name
  std::string text;
};

Profile syscall_profile(int pid, int seconds) {
  Profile pr;
  if (seconds <= 0) return pr;
  const std::string out = "/tmp/link_bench_prof." + std::to_string(getpid());
  const char* calls[] = {"pselect6", "select", "poll", "recvfrom", "recvmsg", "recvmmsg",
                         "clock_nanosleep", "nanosleep", "sendto", "write"};
  std::string events;
  for (const char* c : calls) events += std::string(events.empty() ? "" : ",") + "syscalls:sys_enter_" + c;
  const std::string perf = "perf stat -x, -e " + events + " -p " + std::to_string(pid) +
                           " -o " + out + " -- sleep " + std::to_string(seconds) + " >/dev/null 2>&1";
  if (access("/usr/bin/perf", X_OK) == 0 && std::system(perf.c_str()) == 0) {
    std::ifstream f(out);
    std::string line;
    while (std::getline(f, line)) {
      // count,unit,event,...
      const size_t a = line.find(','), b = line.find(',', a + 1), c = line.find(',', b + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      const std::string ev = line.substr(b + 1, c - b - 1);
      const size_t at = ev.find("sys_enter_");
      if (at == std::string::npos) continue;
      char* end = nullptr;
      const double n = std::strtod(line.c_str(), &end);
      if (end == line.c_str()) continue;
      pr.per_s[ev.substr(at + 10)] = n / seconds;
      pr.counted = true;
    }
  }
  std::remove(out.c_str());
  if (pr.counted || access("/usr/bin/strace", X_OK) != 0) return pr;
  const std::string st = "timeout -s INT " + std::to_string(seconds) + " strace -c -f -q -o " +
                         out + " -p " + std::to_string(pid) + " >/dev/null 2>&1";
  if (std::system(st.c_str()) >= 0) {
    std::ifstream f(out);
    pr.text.assign((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  std::remove(out.c_str());
  return pr;
}

// `n` different free UDP ports.
std::vector<int> free_ports(int n) {
  std::vector<int> ports;
  std::set<int> taken;
  while (static_cast<int>(ports.size()) < n) {
    const int port = free_udp_port();
    if (taken.insert(port).second) ports.push_back(port);
  }
  return ports;
}

// A [vashrx~ 32 more] on each of the first `streams` ports, each opened at load (with
// `reset`), each banged by "all", its info printed as "i<k>: ...". The loadbang is `*lb`.
Patch receivers_patch(const std::vector<int>& ports, int streams, const std::string& more,
                      const std::string& reset, int* lb) {
  Patch rp;
  rp.control("all", rp.obj("s vb-all"));
  *lb = rp.obj("loadbang");
  const int every = rp.obj("r vb-all");
  for (int k = 0; k < streams; k++) {
    const int rx = rp.obj("vashrx~ " + std::to_string(kChannels) + more);
    const int m = rp.msg("port " + std::to_string(ports[k]) + reset);
    rp.connect(*lb, 0, m, 0);
    rp.connect(m, 0, rx, 0);
    rp.connect(every, 0, rx, 0);
    rp.print(rx, kChannels + 1, "i" + std::to_string(k));
  }
  rp.dsp_on_load();
  return rp;
}

// A sender Pd's patch: [vashtx~ 32] of an [osc~] to each of ports[first..last), connected at
// load, its state printed as "s<k>: ...".
Patch senders_patch(const std::vector<int>& ports, int first, int last) {
  Patch sp;
  const int osc = sp.obj("osc~ 440");
  const int lbs = sp.obj("loadbang");
  for (int k = first; k < last; k++) {
    const int t = sp.obj("vashtx~ " + std::to_string(kChannels));
    for (int c = 0; c < kChannels; c++) sp.connect(osc, 0, t, c);
    const int m = sp.msg("connect 127.0.0.1 " + std::to_string(ports[k]));
    sp.connect(lbs, 0, m, 0);
    sp.connect(m, 0, t, 0);
    sp.print(t, 0, "s" + std::to_string(k));
  }
  sp.dsp_on_load();
  return sp;
}

// Every receiver of receivers_patch banged: their "i<k>: ..." lines from `mark` (set here) on.
std::vector<std::string> report_all(PdProcess& rx, int streams, size_t& mark) {
  mark = rx.line_count();
  rx.send("all bang");
  if (!wait_reports(rx, mark, static_cast<size_t>(streams), 20000ms))
    std::fprintf(stderr, "link_bench: not every receiver reported\n");
  return rx.lines_matching("^i[0-9]+: ", mark);
}

int scale(int streams, int seconds, int profile, const std::string& more, const std::string& reset,
          double bound) {
  const std::vector<int> ports = free_ports(streams);
  const std::set<int> taken(ports.begin(), ports.end());
  int lb = 0;
  const Patch rp = receivers_patch(ports, streams, more, reset, &lb);
  auto rx = start_pd(rp, "receiving");
  const int rx_pid = find_pid(*rx);
  std::fprintf(stderr, "receiving Pd: pid %d\n", rx_pid);
  {
    const auto end = Clock::now() + 20s;
    while (Clock::now() < end &&
           rx->lines_matching("listening to port number").size() < static_cast<size_t>(streams))
      std::this_thread::sleep_for(50ms);
    const size_t bound = rx->lines_matching("listening to port number").size();
    if (bound < static_cast<size_t>(streams)) {
      std::fprintf(stderr, "link_bench: %zu of %d ports open\n", bound, streams);
      return 1;
    }
  }
  const auto rcvbuf = rx->lines_matching("receive buffer is");

  std::vector<std::unique_ptr<PdProcess>> tx;
  std::vector<int> tx_pids;
  for (int first = 0; first < streams; first += g_per_sender) {
    tx.push_back(start_pd(senders_patch(ports, first, std::min(streams, first + g_per_sender)), "sending"));
    tx_pids.push_back(find_pid(*tx.back()));
  }
  {
    const auto end = Clock::now() + 20s;
    size_t up = 0;
    while (Clock::now() < end) {
      up = 0;
      for (auto& t : tx) up += t->lines_matching("^s[0-9]+: 1").size();
      if (up >= static_cast<size_t>(streams)) break;
      std::this_thread::sleep_for(50ms);
    }
    if (up < static_cast<size_t>(streams)) {
      std::fprintf(stderr, "link_bench: %zu of %d senders connected\n", up, streams);
      return 1;
    }
  }
  // Start-up: every ring fills to its threshold within a few packets; give it 3 s.
  std::this_thread::sleep_for(3s);

  auto report = [&](size_t& mark) { return report_all(*rx, streams, mark); };
  size_t mark0 = 0, mark1 = 0;
  const auto before = report(mark0);
  const auto t0 = Clock::now();
  const long drops0 = socket_drops(taken);
  const double rx_cpu0 = cpu_seconds(rx_pid);
  double tx_cpu0 = 0;
  for (int pid : tx_pids) tx_cpu0 += cpu_seconds(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double rx_cpu1 = cpu_seconds(rx_pid);
  double tx_cpu1 = 0;
  for (int pid : tx_pids) tx_cpu1 += cpu_seconds(pid);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const long drops = socket_drops(taken) - drops0;
  const auto after = report(mark1);
  const long rss = status_kib(rx_pid, "VmRSS:");
  const int fds = open_fds(rx_pid);

  auto u0 = values(before, "underflow"), u1 = values(after, "underflow");
  auto o0 = values(before, "overflow"), o1 = values(after, "overflow");
  long under = 0, over = 0, under_start = 0, hit = 0;
  for (auto& [label, v] : u1) {
    const long d = v - (u0.count(label) ? u0[label] : 0);
    under += d;
    under_start += u0.count(label) ? u0[label] : 0;
    if (d > 0) hit++;
  }
  for (auto& [label, v] : o1) over += v - (o0.count(label) ? o0[label] : 0);
  // Console lines of the receivers during the window (cut packets, counter jumps, ...).
  long complaints = 0;
  std::string first_complaint;
  for (auto& l : rx->lines_matching("^(error: )?vashrx~: ", mark0))
    if (l.find("listening") == std::string::npos) {
      complaints++;
      if (first_complaint.empty()) first_complaint = l;
    }

  const double rx_load = (rx_cpu1 - rx_cpu0) / wall, tx_load = (tx_cpu1 - tx_cpu0) / wall;
  // The window fails when the receiving Pd died, when a receiver did not report, or when the
  // receivers underflow or overflow more than `bound` times per 10 000 blocks they play (the
  // start-up lies before the window).
  const double blocks = streams * wall * kRate / kPdBlock;
  const long allowed = static_cast<long>(blocks * bound / 10000);
  std::string failed;
  if (!rx->running())
    failed = "receiving_Pd_died";
  else if (u1.size() < static_cast<size_t>(streams) || u0.size() < static_cast<size_t>(streams))
    failed = "receivers_did_not_report";
  else if (under + over > allowed)
    failed = "underflows_overflows_over_" + std::to_string(allowed);
  std::printf("[vashrx~ %d%s]%s: ", kChannels, more.c_str(),
              reset.empty() ? "" : (" with \"reset " + reset.substr(8) + "\"").c_str());
  std::printf("%d streams of %d float channels into one Pd for %.1f s after start-up: "
              "%ld underflows (%ld receivers), %ld overflows, %ld datagrams dropped by the kernel; "
              "%ld underflows during start-up\n",
              streams, kChannels, wall, under, hit, over, drops, under_start);
  std::printf("receiving Pd: %.3f CPU-s/s (%.3f ms/s per stream), %ld MiB resident, %d open "
              "descriptors; %zu sender Pds: %.3f CPU-s/s\n",
              rx_load, 1000.0 * rx_load / streams, rss / 1024, fds, tx.size(), tx_load);
  if (!rcvbuf.empty()) std::printf("%zu x \"%s\"\n", rcvbuf.size(), rcvbuf[0].c_str());
  if (complaints) std::printf("%ld receiver console lines, first: %s\n", complaints, first_complaint.c_str());
  std::printf("RESULT scale object=vashrx~_%d%s%s%s streams=%d seconds=%.1f underflows=%ld overflows=%ld receivers_hit=%ld "
              "drops=%ld startup_underflows=%ld rx_cpu=%.4f rx_cpu_per_stream_ms=%.4f tx_cpu=%.4f "
              "rss_mib=%ld fds=%d complaints=%ld allowed=%ld%s%s\n",
              kChannels, more.empty() ? "" : "_", more.empty() ? "" : more.substr(1).c_str(),
              reset.empty() ? "" : (" reset=" + reset.substr(8)).c_str(), streams, wall, under,
              over, hit, drops, under_start, rx_load, 1000.0 * rx_load / streams,
              tx_load, rss / 1024, fds, complaints, allowed, failed.empty() ? "" : " failed=",
              failed.c_str());
  if (!failed.empty())
    std::printf("FAILED: %s (the window allows %ld underflows and overflows)\n", failed.c_str(),
                allowed);
  if (profile > 0) {
    const Profile pr = syscall_profile(rx_pid, profile);
    if (pr.counted) {
      auto get = [&](const char* k) { return pr.per_s.count(k) ? pr.per_s.at(k) : 0.0; };
      const double packets = streams * static_cast<double>(kRate) / 128;
      const double recv = get("recvfrom") + get("recvmsg") + get("recvmmsg");
      const double sel = get("pselect6") + get("select") + get("poll");
      const double sleeps = get("clock_nanosleep") + get("nanosleep");
      std::printf("receiving Pd's system calls (perf, %d s): %.0f recv/s (%.2f per packet), "
                  "%.0f select/s over %d descriptors (%.1f packets per select), %.0f sleeps/s\n",
                  profile, recv, recv / packets, sel, fds, sel > 0 ? packets / sel : 0.0, sleeps);
      std::printf("RESULT profile recv_per_s=%.0f recv_per_packet=%.3f select_per_s=%.0f "
                  "packets_per_select=%.2f sleeps_per_s=%.0f fds=%d\n",
                  recv, recv / packets, sel, sel > 0 ? packets / sel : 0.0, sleeps, fds);
    } else if (!pr.text.empty()) {
      std::printf("system calls of the receiving Pd over %d s (strace -c -f; strace slows it, so "
                  "read the proportions):\n%s",
                  profile, pr.text.c_str());
    }
  }
  return failed.empty() ? 0 : 3;
}

// ---- flood ----------------------------------------------------------------------------

// Packets of one float channel (a 24-byte header, then 512 bytes), `rate` datagrams a second
// to `port` on loopback, sent in slices of a millisecond with sendmmsg until `stop`; `sent`
// counts the datagrams the kernel took.
void flood_port(int port, long rate, const std::atomic<bool>& stop, std::atomic<long>& sent) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int big = 4 << 20;
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  constexpr int kSlice = 1024;  // datagrams at most per millisecond slice
  static vash::stream_tag tags[kSlice / 2];
  static unsigned char payload[512];
  mmsghdr msgs[kSlice];
  iovec iov[kSlice];
  for (int i = 0; i < kSlice; i++) {
    const bool head = i % 2 == 0;
    iov[i].iov_base = head ? static_cast<void*>(&tags[i / 2]) : payload;
    iov[i].iov_len = head ? sizeof(vash::stream_tag) : sizeof payload;
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int32_t counter = 0;
  long paced = 0;
  const auto t0 = Clock::now();
  while (!stop.load()) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    long due = static_cast<long>(elapsed * rate) - paced;
    if (due < 2) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    int n = static_cast<int>(std::min<long>(due, kSlice)) & ~1;
    for (int i = 0; i < n / 2; i++) {
      tags[i] = vash::stream_tag{};
      tags[i].byte_order = 1;
      tags[i].format = vash::FORMAT_FLOAT;
      tags[i].channels = 1;
      tags[i].framesize = 512;
      tags[i].counter = counter++;
    }
    const int r = sendmmsg(s, msgs, static_cast<unsigned>(n), MSG_DONTWAIT);
    if (r > 0) sent += r;
    paced += n;  // what a full send buffer refused is lost, as a flood's would be
  }
  close(s);
}

// N real streams (one sender Pd of [vashtx~ 32] x N) into [vashrx~ 32 ...] receivers of one
// Pd, and one more [vashrx~ 1] of the same Pd flooded: the real streams' underflows and
// overflows over the window, against the blocks they played.
int flood(int streams, long rate, int seconds, const std::string& more, const std::string& reset) {
  const std::vector<int> ports = free_ports(streams + 1);
  const int flooded = ports.back();
  int lb = 0;
  Patch rp = receivers_patch(ports, streams, more, reset, &lb);
  const int fx = rp.obj("vashrx~ 1");
  const int fm = rp.msg("port " + std::to_string(flooded));
  rp.connect(lb, 0, fm, 0);
  rp.connect(fm, 0, fx, 0);
  rp.control("flooded", fx);
  rp.print(fx, 2, "f");
  auto rx = start_pd(rp, "receiving");
  const int rx_pid = find_pid(*rx);
  std::fprintf(stderr, "receiving Pd: pid %d\n", rx_pid);
  {
    const auto end = Clock::now() + 20s;
    while (Clock::now() < end &&
           rx->lines_matching("listening to port number").size() < static_cast<size_t>(streams + 1))
      std::this_thread::sleep_for(50ms);
  }
  auto tx = start_pd(senders_patch(ports, 0, streams), "sending");
  {
    const auto end = Clock::now() + 20s;
    while (Clock::now() < end && tx->lines_matching("^s[0-9]+: 1").size() < static_cast<size_t>(streams))
      std::this_thread::sleep_for(50ms);
  }
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  // One thread sends some 300 000 datagrams a second on loopback: as many as the rate needs.
  const int threads = static_cast<int>((rate + 199999) / 200000);
  std::vector<std::thread> flooders;
  for (int i = 0; i < threads; i++)
    flooders.emplace_back([&] { flood_port(flooded, rate / threads, stop, sent); });
  std::this_thread::sleep_for(3s);  // start-up, the flood already running

  auto report = [&](size_t& mark) { return report_all(*rx, streams, mark); };
  auto flood_packets = [&] {
    const size_t mark = rx->line_count();
    rx->send("flooded print");
    rx->wait_for("vashrx~: channels = .*packets = ", 5000ms, mark);
    const auto l = rx->lines_matching("packets = ", mark);
    return l.empty() ? -1L : std::atol(l.back().substr(l.back().rfind("= ") + 2).c_str());
  };
  size_t mark0 = 0, mark1 = 0;
  const auto before = report(mark0);
  const long fp0 = flood_packets();
  const long drops0 = socket_drops({flooded});
  const double cpu0 = cpu_seconds(rx_pid);
  const long sent0 = sent.load();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double sent_rate = (sent.load() - sent0) / wall;
  const double cpu = (cpu_seconds(rx_pid) - cpu0) / wall;
  const long drops = socket_drops({flooded}) - drops0;
  const long fp1 = flood_packets();
  const auto after = report(mark1);
  stop = true;
  for (auto& t : flooders) t.join();

  auto u0 = values(before, "underflow"), u1 = values(after, "underflow");
  auto o0 = values(before, "overflow"), o1 = values(after, "overflow");
  const double blocks = wall * kRate / kPdBlock;  // per stream
  double worst = 0;
  long lost_all = 0;
  for (auto& [label, v] : u1) {
    const long lost = v - u0[label] + o1[label] - o0[label];
    lost_all += lost;
    worst = std::max(worst, 100.0 * lost / blocks);
  }
  const bool reported = u1.size() == static_cast<size_t>(streams) && u0.size() == u1.size();
  std::printf("[vashrx~ %d%s]%s x %d real streams beside one [vashrx~ 1] flooded with %.0f "
              "datagrams/s (asked %ld) for %.1f s: the real streams lost %ld blocks (%.3f %% of "
              "theirs on average, %.3f %% at worst); the flooded one took %ld packets (%.0f/s), "
              "the kernel dropped %ld of its datagrams; receiving Pd %.3f CPU-s/s\n",
              kChannels, more.c_str(), reset.empty() ? "" : (" with \"reset " + reset.substr(8) + "\"").c_str(),
              streams, sent_rate, rate, wall, lost_all,
              100.0 * lost_all / (blocks * streams), worst, fp1 - fp0, (fp1 - fp0) / wall, drops, cpu);
  std::printf("RESULT flood object=vashrx~_%d%s%s streams=%d rate=%ld sent_per_s=%.0f seconds=%.1f lost_blocks=%ld "
              "lost_pct=%.4f worst_pct=%.4f flood_packets_per_s=%.0f flood_drops=%ld rx_cpu=%.4f%s\n",
              kChannels, more.empty() ? "" : ("_" + more.substr(1)).c_str(),
              reset.empty() ? "" : (" reset=" + reset.substr(8)).c_str(), streams, rate, sent_rate, wall,
              lost_all, 100.0 * lost_all / (blocks * streams), worst, (fp1 - fp0) / wall, drops, cpu,
              !rx->running() ? " failed=receiving_Pd_died" : reported ? "" : " failed=receivers_did_not_report");
  return rx->running() && reported ? 0 : 3;
}

// ---- cpu ------------------------------------------------------------------------------

int cpu(bool with, int seconds, const std::string& reset) {
  const int port = free_udp_port();
  Patch rp;
  int rx = -1;
  if (with) {
    rx = rp.obj("vashrx~ " + std::to_string(kChannels));
    rp.control("rx", rx);
    const int lb = rp.obj("loadbang");
    const int m = rp.msg("port " + std::to_string(port) + reset);
    rp.connect(lb, 0, m, 0);
    rp.connect(m, 0, rx, 0);
    rp.print(rx, kChannels + 1, "info");
  }
  rp.dsp_on_load();
  auto r = start_pd(rp, "receiving");
  if (with && !r->wait_for("listening to port number", 5000ms)) return 1;

  Patch sp;
  int tx = -1;
  if (with) {
    tx = sp.obj("vashtx~ " + std::to_string(kChannels));
    const int lb = sp.obj("loadbang");
    const int m = sp.msg("connect 127.0.0.1 " + std::to_string(port));
    sp.connect(lb, 0, m, 0);
    sp.connect(m, 0, tx, 0);
    sp.print(tx, 0, "state");
  }
  for (int c = 0; c < kChannels; c++) {
    const int osc = sp.obj("osc~ " + std::to_string(200 + 37 * c));
    if (with) sp.connect(osc, 0, tx, c);
  }
  sp.dsp_on_load();
  auto s = start_pd(sp, "sending");
  if (with && !s->wait_for("^state: 1", 5000ms)) return 1;
  std::this_thread::sleep_for(1s);
  const int rpid = find_pid(*r), spid = find_pid(*s);
  const auto t0 = Clock::now();
  const double c0 = cpu_seconds(rpid) + cpu_seconds(spid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double c1 = cpu_seconds(rpid) + cpu_seconds(spid);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  std::string note;
  if (with) {
    const size_t mark = r->line_count();
    r->send("rx bang");
    wait_reports(*r, mark, 1, 5000ms);
    const auto rep = r->lines_matching("^info: ", mark);
    for (auto& l : rep)
      if (l.find("format") != std::string::npos || l.find("channels") != std::string::npos ||
          l.find("flow") != std::string::npos)
        note += " " + l.substr(6);
  }
  std::printf("two Pds, 32 channels, %s our objects: %.4f CPU-s/s over %.1f s%s\n",
              with ? "with" : "without", (c1 - c0) / wall, wall, note.c_str());
  std::printf("RESULT cpu with=%d load=%.5f seconds=%.2f\n", with ? 1 : 0, (c1 - c0) / wall, wall);
  return 0;
}

// ---- rss ------------------------------------------------------------------------------

int rss() {
  Patch empty;
  empty.dsp_on_load();
  auto e = start_pd(empty, "empty");
  Patch p;
  const int osc = p.obj("osc~ 440");
  const int lb = p.obj("loadbang");
  std::vector<int> ports;
  for (int k = 0; k < 32; k++) {
    const int port = free_udp_port();
    ports.push_back(port);
    const int rx = p.obj("vashrx~ 32");
    const int mp = p.msg("port " + std::to_string(port));
    p.connect(lb, 0, mp, 0);
    p.connect(mp, 0, rx, 0);
  }
  for (int k = 0; k < 32; k++) {
    const int tx = p.obj("vashtx~ 32");
    for (int c = 0; c < 32; c++) p.connect(osc, 0, tx, c);
    const int mc = p.msg("connect 127.0.0.1 " + std::to_string(ports[k]));
    p.connect(lb, 0, mc, 0);
    p.connect(mc, 0, tx, 0);
  }
  p.dsp_on_load();
  auto full = start_pd(p, "full");
  std::this_thread::sleep_for(2s);  // every ring has been filled and played many times over
  const long a = status_kib(find_pid(*e), "VmRSS:"), b = status_kib(find_pid(*full), "VmRSS:");
  std::printf("resident memory: empty Pd %.1f MiB, with 32 vashrx~ 32 + 32 vashtx~ 32 streaming "
              "%.1f MiB (+%.1f MiB)\n",
              a / 1024.0, b / 1024.0, (b - a) / 1024.0);
  std::printf("RESULT rss empty_kib=%ld full_kib=%ld\n", a, b);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  for (int i = 2; i < argc; i++)
    if (std::strcmp(argv[i], "--rt") == 0) g_rt = true;
  g_per_sender = std::max(1, static_cast<int>(arg(argc, argv, "--per-sender", 32)));
  // --reset F: "reset F" to every receiver after its port; --ring S: rings of S slots.
  const std::string reset = sarg(argc, argv, "--reset", nullptr)
                                ? std::string(", reset ") + sarg(argc, argv, "--reset", "")
                                : "";
  const std::string ring = sarg(argc, argv, "--ring", nullptr)
                               ? std::string(" ") + sarg(argc, argv, "--ring", "")
                               : "";
  try {
    if (mode == "delay") return delay(static_cast<int>(arg(argc, argv, "--clicks", 100)));
    if (mode == "flood")
      return flood(static_cast<int>(arg(argc, argv, "--streams", 8)), arg(argc, argv, "--rate", 500000),
                   static_cast<int>(arg(argc, argv, "--seconds", 20)), ring, reset);
    if (mode == "scale")
      return scale(static_cast<int>(arg(argc, argv, "--streams", 384)),
                   static_cast<int>(arg(argc, argv, "--seconds", 20)),
                   static_cast<int>(arg(argc, argv, "--profile", 0)), ring, reset,
                   std::atof(sarg(argc, argv, "--bound", "1")));
    if (mode == "cpu")
      return cpu(arg(argc, argv, "--with", 1) != 0, static_cast<int>(arg(argc, argv, "--seconds", 5)),
                 reset);
    if (mode == "rss") return rss();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "link_bench: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: link_bench delay [--clicks N] | scale [--streams N] [--seconds S] "
               "[--profile S] [--ring S] [--reset F] [--bound B] | flood [--streams N] [--rate D] [--seconds S] | cpu [--with 0|1] [--seconds S] [--reset F] | rss\n");
  return 2;
}
