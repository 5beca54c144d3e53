// Test harness: writes a Pd patch, runs the real headless pd on it with our plug-ins on its
// path, talks to it over UDP (FUDI) and collects its console.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "wav_float.h"

namespace vt {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// Folder that holds the built plug-ins.
std::string plugin_dir();
// The file extension of a built plug-in (".pd_linux" on Linux), as the build names them.
std::string plugin_suffix();
// The words that run pd (VASH_PD, default "pd").
std::vector<std::string> pd_command();
// Whether the Pd under test runs in a compatibility layer (VASH_PD_EMULATED set, as the Windows
// stage does for wine): every socket call of such a Pd goes through another process, so real-time
// priority does not make its ticks hold on a busy machine.
bool pd_emulated();
// Whether this process may run a program at real-time priority (SCHED_FIFO through chrt): as
// root, or where the limits give real-time priority to the user.
bool may_run_realtime();
// A fresh temporary folder, removed by the caller (or left for post-mortem when a test fails).
std::string make_temp_dir(const std::string& tag);
// A port that was free a moment ago on 127.0.0.1.
int free_udp_port();
int free_tcp_port();
// What a shell command writes on its standard output.
std::string command_output(const std::string& cmd);

// Builder of one .pd patch. Objects are numbered in the order they are added.
class Patch {
 public:
  int obj(const std::string& text);
  int msg(const std::string& text);
  void connect(int from, int outlet, int to, int inlet);
  // Messages the test sends as "<name> <message>;" go to inlet `inlet` of `target`.
  void control(const std::string& name, int target, int inlet = 0);
  // A [print <label>] on outlet `outlet` of `from`.
  void print(int from, int outlet, const std::string& label);
  // Embeds `inner` as [pd <name>] (its own object numbering; reach it with [r]/[s]). The
  // inner patch's controls become controls of this one. Returns the subpatch's index here.
  int subpatch(const std::string& name, const Patch& inner);
  // A [declare <args>] as a saved patch has it (Pd applies the "#X declare" record at load).
  int declare(const std::string& args);
  // Turns DSP on at load (loadbang -> "; pd dsp 1").
  void dsp_on_load() { dsp_on_load_ = true; }
  std::string text(int control_port) const;

 private:
  std::vector<std::string> lines_;
  std::vector<std::string> conns_;
  std::vector<std::string> declares_;
  std::vector<std::pair<std::string, std::pair<int, int>>> controls_;
  bool dsp_on_load_ = false;
};

struct PdOptions {
  std::vector<std::string> extra_args;  // e.g. {"-blocksize", "128"}
  std::vector<std::string> prefix;      // e.g. {"ip", "netns", "exec", "ns1"}
  bool batch = false;                   // -batch: no polling, runs as fast as possible
  std::vector<std::string> env;         // extra "NAME=value" entries
  std::vector<std::string> pd;          // the words that run pd; empty: VASH_PD's
  bool search_plugins = true;           // put the build's plug-in folder on Pd's path
  // Pd's audio and scheduling flags: by default no sound card, DSP paced smoothly by the
  // system clock, at 44100 Hz whatever the host's own default (Pd 0.53's is 44100, 0.56's
  // 48000); "-r" in extra_args comes later and wins. A Pd on an audio server gets e.g.
  // {"-jack", "-nojackconnect"} instead.
  std::vector<std::string> audio = {"-nosound", "-r", "44100", "-nrt", "-sleepgrain", "1"};
  // Network namespace (a name under /var/run/netns) that Pd runs in: the control socket is
  // opened inside it, so send() reaches Pd's 127.0.0.1 there. Pair it with a prefix such as
  // {"ip", "netns", "exec", NAME}.
  std::string control_netns;
};

class PdProcess {
 public:
  PdProcess(const Patch& patch, PdOptions opts = {});
  ~PdProcess();
  PdProcess(const PdProcess&) = delete;
  PdProcess& operator=(const PdProcess&) = delete;

  const std::string& dir() const { return dir_; }
  // Blocks until the patch answers a ping (its netreceive is bound). False on timeout.
  bool wait_ready(Ms timeout = 10000ms);
  // Sends one FUDI message, e.g. send("tx connect localhost 9000").
  // (Pd's netreceive takes one message per datagram: to run several messages with nothing
  // between them, put them in a message box of the patch and bang it.)
  void send(const std::string& message);
  // Waits for a console line matching `re`, looking at lines from index `from` on.
  // Returns the line's index.
  std::optional<size_t> wait_for(const std::string& re, Ms timeout = 5000ms, size_t from = 0);
  // Number of console lines so far.
  size_t line_count() const;
  std::vector<std::string> lines() const;
  std::vector<std::string> lines_matching(const std::string& re, size_t from = 0) const;
  // All console lines joined, for failure messages.
  std::string log() const;
  bool running();
  // Ends the process (SIGTERM, then SIGKILL after the grace time). Returns the wait status.
  int stop(Ms grace = 2000ms);
  // Waits for the process to exit on its own. Returns the wait status or nullopt.
  std::optional<int> wait_exit(Ms timeout);

 private:
  void reader();
  std::string dir_;
  int control_port_ = 0;
  int control_sock_ = -1;
  pid_t pid_ = -1;
  int err_fd_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A UDP socket bound on 127.0.0.1 (port 0 picks one).
class UdpPeer {
 public:
  explicit UdpPeer(int port = 0, const char* addr = "127.0.0.1");
  ~UdpPeer();
  int port() const { return port_; }
  int fd() const { return fd_; }
  // One datagram, or nullopt after the timeout.
  std::optional<std::vector<uint8_t>> recv(Ms timeout = 2000ms);
  void send_to(int port, const void* data, size_t len, const char* addr = "127.0.0.1");
  void drain();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A lock shared by every test process on the machine, for what tests must not do side by
// side (discovery outside a network namespace of their own, say). It is an abstract local
// socket of that name, so the kernel releases it when the holder ends, however it ends.
// Waits up to `timeout` for it; held() tells whether it came.
class HostLock {
 public:
  explicit HostLock(const std::string& name, Ms timeout = 60000ms);
  ~HostLock();
  HostLock(const HostLock&) = delete;
  HostLock& operator=(const HostLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Round trip through the patch's control socket: when it returns true, Pd has handled every
// message sent before it.
bool sync(PdProcess& pd, Ms timeout = 5000ms);

}  // namespace vt
