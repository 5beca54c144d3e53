#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "stream_format.h"

namespace vashcat {

namespace {

[[noreturn]] void fail(const std::string& cmd, const std::string& why) {
  throw UsageError("vashcat " + cmd + ": " + why);
}

long whole(const std::string& cmd, const std::string& what, const std::string& text, long lo,
           long hi) {
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE || v < lo || v > hi)
    fail(cmd, what + " wants a whole number from " + std::to_string(lo) + " to " +
                  std::to_string(hi) + ", not '" + text + "'");
  return v;
}

double number(const std::string& cmd, const std::string& what, const std::string& text, double lo,
              double hi) {
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v) || v <= lo || v > hi) {
    char range[96];
    std::snprintf(range, sizeof range, " wants a number above %g and up to %g, not '", lo, hi);
    fail(cmd, what + range + text + "'");
  }
  return v;
}

// Walks the arguments after the command name: options with their values, and positionals.
class Args {
 public:
  Args(const std::string& cmd, const std::vector<std::string>& a) : cmd_(cmd), a_(a) {}
  bool done() const { return i_ >= a_.size(); }
  const std::string& peek() const { return a_[i_]; }
  std::string next() { return a_[i_++]; }
  std::string value(const std::string& opt) {
    if (done()) fail(cmd_, opt + " needs a value");
    return next();
  }
  static bool is_option(const std::string& s) { return s.size() > 1 && s[0] == '-' && s[1] == '-'; }

 private:
  std::string cmd_;
  const std::vector<std::string>& a_;
  size_t i_ = 1;
};

int port_arg(const std::string& cmd, const std::string& text) {
  return static_cast<int>(whole(cmd, "PORT", text, 1, 65535));
}
int channels_arg(const std::string& cmd, const std::string& text) {
  return static_cast<int>(whole(cmd, "--channels", text, 1, vash::kMaxChannels));
}
int rate_arg(const std::string& cmd, const std::string& text) {
  return static_cast<int>(whole(cmd, "--rate", text, kMinRate, kMaxRate));
}
double seconds_arg(const std::string& cmd, const std::string& text) {
  return number(cmd, "--seconds", text, 0, 1e7);
}

void need(const std::string& cmd, const std::vector<std::string>& pos, size_t n,
          const char* names) {
  if (pos.size() < n) fail(cmd, std::string("missing ") + names);
}

Command parse_send(const std::vector<std::string>& a) {
  const std::string cmd = "send";
  Command c;
  c.kind = Command::kSend;
  SendOptions& o = c.send;
  Args it(cmd, a);
  std::vector<std::string> pos;
  while (!it.done()) {
    std::string s = it.next();
    if (s == "--tone") {
      o.tone_hz = number(cmd, "--tone", it.value(s), 0, kMaxRate / 2);
    } else if (s == "--channels") {
      o.channels = channels_arg(cmd, it.value(s));
    } else if (s == "--format") {
      o.format = it.value(s);
      if (o.format != "float" && o.format != "16bit" && o.format != "8bit")
        fail(cmd, "--format is float, 16bit or 8bit, not '" + o.format + "'");
    } else if (s == "--rate") {
      o.rate = rate_arg(cmd, it.value(s));
    } else if (s == "--seconds") {
      o.seconds = seconds_arg(cmd, it.value(s));
    } else if (Args::is_option(s)) {
      fail(cmd, "unknown option " + s);
    } else {
      pos.push_back(s);
    }
  }
  need(cmd, pos, 2, "HOST and PORT");
  if (pos.size() > 3) fail(cmd, "too many arguments ('" + pos[3] + "')");
  o.host = pos[0];
  o.port = port_arg(cmd, pos[1]);
  if (pos.size() == 3) o.file = pos[2];
  if (o.file.empty() == (o.tone_hz == 0))
    fail(cmd, o.file.empty() ? "give a WAV file or --tone HZ" : "give a WAV file or --tone, not both");
  return c;
}

Command parse_record(const std::vector<std::string>& a) {
  const std::string cmd = "record";
  Command c;
  c.kind = Command::kRecord;
  RecordOptions& o = c.record;
  Args it(cmd, a);
  std::vector<std::string> pos;
  while (!it.done()) {
    std::string s = it.next();
    if (s == "--seconds") {
      o.seconds = seconds_arg(cmd, it.value(s));
    } else if (s == "--channels") {
      o.channels = channels_arg(cmd, it.value(s));
    } else if (s == "--rate") {
      o.rate = rate_arg(cmd, it.value(s));
    } else if (Args::is_option(s)) {
      fail(cmd, "unknown option " + s);
    } else {
      pos.push_back(s);
    }
  }
  need(cmd, pos, 2, "PORT and OUT.wav");
  if (pos.size() > 2) fail(cmd, "too many arguments ('" + pos[2] + "')");
  o.port = port_arg(cmd, pos[0]);
  o.out = pos[1];
  return c;
}

Command parse_monitor(const std::vector<std::string>& a) {
  const std::string cmd = "monitor";
  Command c;
  c.kind = Command::kMonitor;
  MonitorOptions& o = c.monitor;
  Args it(cmd, a);
  std::vector<std::string> pos;
  while (!it.done()) {
    std::string s = it.next();
    if (s == "--seconds") {
      o.seconds = seconds_arg(cmd, it.value(s));
    } else if (s == "--rate") {
      o.rate = rate_arg(cmd, it.value(s));
    } else if (Args::is_option(s)) {
      fail(cmd, "unknown option " + s);
    } else {
      pos.push_back(s);
    }
  }
  need(cmd, pos, 1, "PORT");
  if (pos.size() > 1) fail(cmd, "too many arguments ('" + pos[1] + "')");
  o.port = port_arg(cmd, pos[0]);
  return c;
}

Command parse_seek(const std::vector<std::string>& a) {
  const std::string cmd = "seek";
  Command c;
  c.kind = Command::kSeek;
  SeekOptions& o = c.seek;
  Args it(cmd, a);
  while (!it.done()) {
    std::string s = it.next();
    if (s == "--once") {
      o.once = true;
    } else if (s == "--wait") {
      o.wait = number(cmd, "--wait", it.value(s), 0, 3600);
    } else if (Args::is_option(s)) {
      fail(cmd, "unknown option " + s);
    } else if (s.size() > 63) {
      fail(cmd, "a TAG has at most 63 characters");
    } else {
      o.tags.push_back(s);
    }
  }
  return c;
}

}  // namespace

Command parse_command(const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") return Command{};
  const std::string& name = args[0];
  if (name == "send") return parse_send(args);
  if (name == "record") return parse_record(args);
  if (name == "monitor") return parse_monitor(args);
  if (name == "seek") return parse_seek(args);
  throw UsageError("vashcat: unknown command '" + name + "' (send, record, monitor or seek)");
}

const char* usage_text() {
  return "usage:\n"
         "  vashcat send HOST PORT [FILE.wav | --tone HZ] [--channels N]\n"
         "               [--format float|16bit|8bit] [--rate SR] [--seconds S]\n"
         "      stream a WAV file or a sine tone in real time, as a vashtx~ does\n"
         "  vashcat record PORT OUT.wav [--seconds S] [--channels N] [--rate SR]\n"
         "      receive a stream as a vashrx~ does and write it to a WAV file\n"
         "  vashcat monitor PORT [--seconds S] [--rate SR]\n"
         "      print the figures of an incoming stream once a second\n"
         "  vashcat seek [TAG...] [--once] [--wait S]\n"
         "      list the Pd instances that announce themselves on the network\n";
}

}  // namespace vashcat
