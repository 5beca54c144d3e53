// What the tool tests share: vashcat (or tshark) run as a child process with its output in
// files, signals captured in a real Pd, and WAV files read through libsndfile.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pd_harness.h"

namespace vct {

using namespace vt;

inline std::string vashcat_path() { return VASHCAT_PATH; }

inline std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A child process with stdout and stderr in files of `dir` (stderr on `err_fd` instead when
// one is given: a terminal, say). The destructor kills what still runs and reaps it.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& dir, const std::string& tag, int err_fd = -1)
      : out_(dir + "/" + tag + ".out"), err_(dir + "/" + tag + ".err") {
    pid_ = fork();
    if (pid_ == 0) {
      int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = err_fd >= 0 ? err_fd : open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int n = open("/dev/null", O_RDONLY);
      dup2(n, 0);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      execvp(a[0], a.data());
      _exit(127);
    }
  }
  ~Child() {
    if (running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool running() {
    if (status_ || pid_ <= 0) return false;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = st;
      return false;
    }
    return true;
  }
  // Exit code, or nullopt when it did not end in time (or ended by a signal: -signal).
  std::optional<int> wait(Ms timeout) {
    auto end = Clock::now() + timeout;
    while (running() && Clock::now() < end) std::this_thread::sleep_for(20ms);
    if (!status_) return std::nullopt;
    if (WIFEXITED(*status_)) return WEXITSTATUS(*status_);
    return -WTERMSIG(*status_);
  }
  void signal(int sig) {
    if (running()) kill(pid_, sig);
  }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }
  std::string log() const { return "--- stdout:\n" + out() + "--- stderr:\n" + err(); }
  // Waits until stderr (or stdout) has a line matching `re`.
  bool wait_for(const std::string& re, Ms timeout, bool on_stdout = false) {
    std::regex rx(re);
    auto end = Clock::now() + timeout;
    do {
      std::string text = on_stdout ? out() : err();
      if (std::regex_search(text, rx)) return true;
      std::this_thread::sleep_for(20ms);
    } while (Clock::now() < end);
    return false;
  }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

inline std::vector<std::string> vashcat(std::vector<std::string> args,
                                        const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> v = prefix;
  v.push_back(vashcat_path());
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

// Real-time scheduling for the streaming processes where the system grants it (as the
// receiver's end-to-end tests do): a preempted sender would send its packets in bursts.
inline std::vector<std::string> realtime_prefix() {
  if (std::system("chrt -f 10 true >/dev/null 2>&1") == 0) return {"chrt", "-f", "10"};
  return {};
}
inline PdOptions realtime_pd() {
  PdOptions o;
  o.prefix = realtime_prefix();
  return o;
}

// Captures (object, outlet) signals into tables <pre>0.. of `frames` frames; "<pre>-cap
// bang" starts them together, "<pre>-save bang" writes <pre>.wav (32-bit float) and prints
// "saved-<pre>: ...".
inline void add_capture(Patch& p, const std::vector<std::pair<int, int>>& sources, int frames,
                        const std::string& pre) {
  int r = p.obj("r " + pre + "-cap");
  std::string names;
  for (size_t k = 0; k < sources.size(); k++) {
    std::string t = pre + std::to_string(k);
    p.obj("table " + t + " " + std::to_string(frames));
    int tw = p.obj("tabwrite~ " + t);
    p.connect(sources[k].first, sources[k].second, tw, 0);
    p.connect(r, 0, tw, 0);
    names += " " + t;
  }
  p.control(pre + "-cap", p.obj("s " + pre + "-cap"));
  int m = p.msg("write -wave -bytes 4 " + pre + ".wav" + names);
  int sf = p.obj("soundfiler");
  p.connect(m, 0, sf, 0);
  p.print(sf, 0, "saved-" + pre);
  p.control(pre + "-save", m);
}

struct Wav {
  int channels = 0, rate = 0, format = 0;
  int64_t frames = 0;
  std::vector<float> f;     // interleaved, as floats
  std::vector<uint8_t> raw;  // the data chunk as stored
};

inline std::optional<Wav> read_wav(const std::string& path) {
  SF_INFO info{};
  SNDFILE* s = sf_open(path.c_str(), SFM_READ, &info);
  if (!s) return std::nullopt;
  Wav w;
  w.channels = info.channels;
  w.rate = info.samplerate;
  w.format = info.format;
  w.frames = info.frames;
  int bps = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16 ? 2
            : (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_U8 ? 1
                                                                    : 4;
  w.raw.resize(static_cast<size_t>(w.frames) * w.channels * bps);
  sf_read_raw(s, w.raw.data(), static_cast<sf_count_t>(w.raw.size()));
  sf_seek(s, 0, SEEK_SET);
  w.f.resize(static_cast<size_t>(w.frames) * w.channels);
  sf_readf_float(s, w.f.data(), w.frames);
  sf_close(s);
  return w;
}

// Channel c of a capture that Pd wrote.
inline std::vector<float> channel(const Wav& w, int c) {
  std::vector<float> v;
  for (int64_t i = 0; i < w.frames; i++) v.push_back(w.f[static_cast<size_t>(i) * w.channels + c]);
  return v;
}

// Where `probe` (a run of values) first appears in `in`, or -1.
template <typename T>
long find_run(const std::vector<T>& in, const std::vector<T>& probe) {
  if (probe.empty() || in.size() < probe.size()) return -1;
  for (size_t i = 0; i + probe.size() <= in.size(); i++)
    if (std::memcmp(&in[i], probe.data(), probe.size() * sizeof(T)) == 0) return static_cast<long>(i);
  return -1;
}

}  // namespace vct
