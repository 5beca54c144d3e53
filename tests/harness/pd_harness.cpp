#include "pd_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#if !defined(VASH_PLUGIN_DIR) || !defined(VASH_PLUGIN_SUFFIX)
#error "VASH_PLUGIN_DIR and VASH_PLUGIN_SUFFIX must name the folder and extension of the built plug-ins"
#endif

namespace vt {

// The Pd-level tests can drive another host and another build of the plug-ins: VASH_PD is the
// command that runs pd (words split at spaces, e.g. an emulator in front of another pd),
// VASH_PD_PLUGINS the folder of the plug-ins and VASH_PD_PLUGIN_SUFFIX their extension.
namespace {
std::string env_or(const char* name, const char* fallback) {
  const char* v = getenv(name);
  return v && *v ? v : fallback;
}
}  // namespace

std::string plugin_dir() { return env_or("VASH_PD_PLUGINS", VASH_PLUGIN_DIR); }
std::string plugin_suffix() { return env_or("VASH_PD_PLUGIN_SUFFIX", VASH_PLUGIN_SUFFIX); }
bool pd_emulated() { return !env_or("VASH_PD_EMULATED", "").empty(); }
bool may_run_realtime() { return std::system("chrt -f 10 true >/dev/null 2>&1") == 0; }

std::vector<std::string> pd_command() {
  std::vector<std::string> words;
  std::istringstream in(env_or("VASH_PD", "pd"));
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string make_temp_dir(const std::string& tag) {
  std::string tmpl = "/tmp/vash-" + tag + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  return buf.data();
}

std::string command_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Ports for Pd to bind come from 20000..31999, below the kernel's ephemeral range, so that no
// socket bound to port 0 can take one meanwhile; each test process starts at its own place
// in the range. A port is free when nothing is bound to it and no other test process has
// picked it: between the pick and the bind in a starting Pd (long on a busy machine) two
// tests running side by side could pick the same one, and two sockets that allow address
// reuse would then share it. A pick is held by an abstract local socket named after the
// port, which the kernel releases when the test process ends, however it ends.
static bool bindable(int type, int port) {
  int fd = socket(AF_INET, type, 0);
  int one = 1;
  if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// An abstract local socket bound to `name`: its descriptor, or -1 when another process holds
// the name (or no socket can be made, with errno set to something other than EADDRINUSE).
static int bind_abstract(const std::string& name) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

static bool reserve(int port) {
  // The socket stays open for the life of the process.
  if (bind_abstract("vash-test-port-" + std::to_string(port)) >= 0) return true;
  return errno != EADDRINUSE;  // no reservation possible: the bind test alone decides
}

static int free_port(int) {
  static std::mutex mu;
  static int next = -1;
  std::lock_guard<std::mutex> g(mu);
  constexpr int kLow = 20000, kSpan = 12000;
  if (next < 0) next = (getpid() % 600) * 20;
  for (int i = 0; i < kSpan; i++) {
    int port = kLow + (next++ % kSpan);
    if (bindable(SOCK_DGRAM, port) && bindable(SOCK_STREAM, port) && reserve(port)) return port;
  }
  throw std::runtime_error("no free port");
}
int free_udp_port() { return free_port(SOCK_DGRAM); }
int free_tcp_port() { return free_port(SOCK_STREAM); }

// ---- Patch ----

static std::string escape(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (ch == ';' || ch == ',') {
      out += " \\";
      out += ch;
      out += ' ';
    } else if (ch == '$') {
      out += "\\$";
    } else {
      out += ch;
    }
  }
  return out;
}

int Patch::obj(const std::string& text) {
  int y = 10 + 25 * static_cast<int>(lines_.size() % 40);
  lines_.push_back("#X obj 10 " + std::to_string(y) + " " + escape(text) + ";");
  return static_cast<int>(lines_.size()) - 1;
}

int Patch::msg(const std::string& text) {
  int y = 10 + 25 * static_cast<int>(lines_.size() % 40);
  lines_.push_back("#X msg 300 " + std::to_string(y) + " " + escape(text) + ";");
  return static_cast<int>(lines_.size()) - 1;
}

void Patch::connect(int from, int outlet, int to, int inlet) {
  conns_.push_back("#X connect " + std::to_string(from) + " " + std::to_string(outlet) + " " +
                   std::to_string(to) + " " + std::to_string(inlet) + ";");
}

void Patch::control(const std::string& name, int target, int inlet) {
  controls_.push_back({name, {target, inlet}});
}

void Patch::print(int from, int outlet, const std::string& label) {
  int p = obj("print " + label);
  connect(from, outlet, p, 0);
}

int Patch::declare(const std::string& args) {
  declares_.push_back("#X declare " + escape(args) + ";");
  return obj("declare " + args);
}

int Patch::subpatch(const std::string& name, const Patch& inner) {
  // The inner patch's controls come in through a [r] each, fed by a [s] out here.
  Patch in = inner;
  for (auto& c : inner.controls_) {
    const std::string via = "vash-ctl-" + c.first;
    in.connect(in.obj("r " + via), 0, c.second.first, c.second.second);
    control(c.first, obj("s " + via));
  }
  int y = 10 + 25 * static_cast<int>(lines_.size() % 40);
  std::string body = "#N canvas 0 0 600 400 " + name + " 0;\n";
  for (auto& l : in.lines_) body += l + "\n";
  for (auto& l : in.conns_) body += l + "\n";
  body += "#X restore 500 " + std::to_string(y) + " pd " + name + ";";
  lines_.push_back(body);
  return static_cast<int>(lines_.size()) - 1;
}

std::string Patch::text(int control_port) const {
  // The control objects come after the test's own, so the test's numbering holds.
  Patch full = *this;
  int recv = full.obj("netreceive -u " + std::to_string(control_port));
  std::string names = "route ping dsp";
  for (auto& c : controls_) names += " " + c.first;
  int route = full.obj(names);
  full.connect(recv, 0, route, 0);
  int ready = full.obj("print vash-harness");
  full.connect(route, 0, ready, 0);
  int dsp = full.msg("; pd dsp $1");
  full.connect(route, 1, dsp, 0);
  for (size_t i = 0; i < controls_.size(); i++)
    full.connect(route, static_cast<int>(i) + 2, controls_[i].second.first,
                 controls_[i].second.second);
  if (dsp_on_load_) {
    int lb = full.obj("loadbang");
    int on = full.msg("; pd dsp 1");
    full.connect(lb, 0, on, 0);
  }
  std::ostringstream out;
  out << "#N canvas 0 0 900 700 12;\n";
  for (auto& l : full.declares_) out << l << "\n";
  for (auto& l : full.lines_) out << l << "\n";
  for (auto& l : full.conns_) out << l << "\n";
  return out.str();
}

// ---- PdProcess ----

PdProcess::PdProcess(const Patch& patch, PdOptions opts) {
  dir_ = make_temp_dir("pd");
  control_port_ = free_udp_port();
  {
    std::ofstream f(dir_ + "/main.pd");
    f << patch.text(control_port_);
  }
  if (opts.control_netns.empty()) {
    control_sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  } else {
    // A socket belongs to the namespace it was created in; setns() on a helper thread
    // leaves the rest of the test where it is.
    std::string path = "/var/run/netns/" + opts.control_netns;
    std::thread([&] {
      int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns >= 0 && setns(ns, CLONE_NEWNET) == 0)
        control_sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (ns >= 0) close(ns);
    }).join();
    if (control_sock_ < 0) throw std::runtime_error("cannot open a socket in " + path);
  }
  {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(control_port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(control_sock_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

  std::vector<std::string> args = opts.prefix;
  // A sanitizer build's runtime has to be in pd before the plug-ins are loaded: the variable
  // names it (scripts/sanitize.sh), for pd alone, not for the programs of the prefix.
  if (const char* pre = getenv("VASH_PD_PRELOAD"); pre && *pre)
    args.insert(args.end(), {"env", std::string("LD_PRELOAD=") + pre});
  const std::vector<std::string> pd = opts.pd.empty() ? pd_command() : opts.pd;
  args.insert(args.end(), pd.begin(), pd.end());
  args.insert(args.end(), {"-nogui", "-noprefs", "-stderr"});
  args.insert(args.end(), opts.audio.begin(), opts.audio.end());
  if (opts.search_plugins) args.insert(args.end(), {"-path", plugin_dir()});
  if (opts.batch) args.push_back("-batch");
  args.insert(args.end(), opts.extra_args.begin(), opts.extra_args.end());
  args.insert(args.end(), {"-open", dir_ + "/main.pd"});

  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    setpgid(0, 0);
    dup2(pipefd[1], 2);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    for (auto& e : opts.env) putenv(strdup(e.c_str()));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  setpgid(pid_, pid_);
  close(pipefd[1]);
  err_fd_ = pipefd[0];
  reader_ = std::thread([this] { reader(); });
}

PdProcess::~PdProcess() {
  stop();
  if (reader_.joinable()) reader_.join();
  if (err_fd_ >= 0) close(err_fd_);
  if (control_sock_ >= 0) close(control_sock_);
  std::string cmd = "rm -rf '" + dir_ + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
}

void PdProcess::reader() {
  std::string partial;
  char buf[4096];
  for (;;) {
    ssize_t n = read(err_fd_, buf, sizeof buf);
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    size_t pos;
    std::lock_guard<std::mutex> g(mu_);
    while ((pos = partial.find('\n')) != std::string::npos) {
      // A Pd for Windows ends its lines with "\r\n".
      const size_t len = pos > 0 && partial[pos - 1] == '\r' ? pos - 1 : pos;
      lines_.push_back(partial.substr(0, len));
      partial.erase(0, pos + 1);
    }
    cv_.notify_all();
  }
  std::lock_guard<std::mutex> g(mu_);
  if (!partial.empty()) lines_.push_back(partial);
  cv_.notify_all();
}

void PdProcess::send(const std::string& message) {
  std::string m = message + ";\n";
  ::send(control_sock_, m.data(), m.size(), 0);
}

bool PdProcess::wait_ready(Ms timeout) {
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    send("ping");
    if (wait_for("^vash-harness: bang", 100ms)) return true;
    if (!running()) return false;
  }
  return false;
}

std::optional<size_t> PdProcess::wait_for(const std::string& re, Ms timeout, size_t from) {
  std::regex rx(re);
  auto end = Clock::now() + timeout;
  std::unique_lock<std::mutex> g(mu_);
  size_t i = from;
  for (;;) {
    for (; i < lines_.size(); i++)
      if (std::regex_search(lines_[i], rx)) return i;
    if (cv_.wait_until(g, end) == std::cv_status::timeout) {
      for (; i < lines_.size(); i++)
        if (std::regex_search(lines_[i], rx)) return i;
      return std::nullopt;
    }
  }
}

size_t PdProcess::line_count() const {
  std::lock_guard<std::mutex> g(mu_);
  return lines_.size();
}

std::vector<std::string> PdProcess::lines() const {
  std::lock_guard<std::mutex> g(mu_);
  return lines_;
}

std::vector<std::string> PdProcess::lines_matching(const std::string& re, size_t from) const {
  std::regex rx(re);
  std::vector<std::string> out;
  std::lock_guard<std::mutex> g(mu_);
  for (size_t i = from; i < lines_.size(); i++)
    if (std::regex_search(lines_[i], rx)) out.push_back(lines_[i]);
  return out;
}

std::string PdProcess::log() const {
  std::string s;
  for (auto& l : lines()) s += l + "\n";
  return s;
}

bool PdProcess::running() {
  if (status_) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = st;
    return false;
  }
  return true;
}

std::optional<int> PdProcess::wait_exit(Ms timeout) {
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (!running()) return status_;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

int PdProcess::stop(Ms grace) {
  if (pid_ > 0 && running()) {
    kill(-pid_, SIGTERM);
    if (!wait_exit(grace)) {
      kill(-pid_, SIGKILL);
      wait_exit(5000ms);
    }
  }
  if (pid_ > 0) kill(-pid_, SIGKILL);  // anything the process group left behind
  return status_.value_or(-1);
}

bool sync(PdProcess& pd, Ms timeout) {
  size_t mark = pd.line_count();
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    pd.send("ping");
    if (pd.wait_for("^vash-harness: bang", 200ms, mark)) return true;
  }
  return false;
}

HostLock::HostLock(const std::string& name, Ms timeout) {
  const auto end = Clock::now() + timeout;
  while ((fd_ = bind_abstract("vash-test-lock-" + name)) < 0 && errno == EADDRINUSE &&
         Clock::now() < end)
    std::this_thread::sleep_for(20ms);
}

HostLock::~HostLock() {
  if (fd_ >= 0) close(fd_);
}

// ---- UdpPeer ----

UdpPeer::UdpPeer(int port, const char* addr) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int big = 4 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr, &a.sin_addr);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("UdpPeer: bind failed");
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

UdpPeer::~UdpPeer() {
  if (fd_ >= 0) close(fd_);
}

std::optional<std::vector<uint8_t>> UdpPeer::recv(Ms timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  std::vector<uint8_t> buf(65536);
  ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

void UdpPeer::send_to(int port, const void* data, size_t len, const char* addr) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr, &a.sin_addr);
  sendto(fd_, data, len, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

void UdpPeer::drain() {
  while (recv(0ms)) {
  }
}

}  // namespace vt
