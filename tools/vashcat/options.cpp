/*
 * Turns the argument list into a Command, or throws UsageError with the text to show.
 * parse_command() picks the command and deals with help; the parse function of that command then
 * hands its option table to take_options(), which fills the Command through the table's functions
 * and returns the positionals. Values are checked as they are converted, so a returned Command
 * holds numbers within the stated ranges. kUsage serves both as the help text and as the list of
 * known commands.
 */
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "stream_format.h"

namespace vashcat {

namespace {

// Throws instead of returning a status, so the callers need no return after it. cmd names the
// command whose help the message points to.
[[noreturn]] void fail(const std::string& cmd, const std::string& why) {
  throw UsageError("vashcat: " + why + " (see vashcat " + cmd + " --help)");
}

// Both bounds are allowed. The text must be a number to its end: "10x" stops strtol() at the x and
// is refused.
long whole(const std::string& cmd, const std::string& what, const std::string& text, long lo,
           long hi) {
  // strtol() sets errno on overflow but does not reset it on success, so an old value would be
  // taken for an error.
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  // The empty text needs its own test: strtol() returns 0 for it with end at the terminator, which
  // would pass as a number where 0 is in range.
  if (text.empty() || *end != '\0' || errno == ERANGE || v < lo || v > hi)
    fail(cmd, what + " wants a whole number from " + std::to_string(lo) + " to " +
                  std::to_string(hi) + ", not '" + text + "'");
  return v;
}

// Unlike whole(), the lower bound itself is refused: with lo at 0, "0" fails and "0.5" passes.
double number(const std::string& cmd, const std::string& what, const std::string& text, double lo,
              double hi) {
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // NaN compares false with both bounds, so only isfinite() stops it.
  if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v) || v <= lo || v > hi) {
    char range[96];
    std::snprintf(range, sizeof range, " wants a number above %g and up to %g, not '", lo, hi);
    fail(cmd, what + range + text + "'");
  }
  return v;
}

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

// What an option is given: the command's name (for messages), its value (empty for a flag)
// and the command it sets.
struct Given {
  const std::string& cmd;
  const std::string& value;
  Command& c;
};

// One option of a command: its name, whether a value follows it, and what it sets.
struct Option {
  const char* name;
  bool has_value;
  void (*take)(const Given& g);
};

// A single dash does not make an option: "-5" is treated as a positional, while "--" alone counts
// as an unknown option.
bool is_option(const std::string& s) { return s.size() > 1 && s[0] == '-' && s[1] == '-'; }

// Takes the options of the table from the arguments after the command name (a[0]) and returns the
// positionals in order, each one first shown to `each` when there is one. The positionals must
// number from `least` (fewer: "missing <names>") to `most`.
template <size_t N>
std::vector<std::string> take_options(const std::string& cmd, const std::vector<std::string>& a,
                                      const Option (&table)[N], Command& c, size_t least,
                                      size_t most, const char* names,
                                      void (*each)(const std::string& cmd,
                                                   const std::string& s) = nullptr) {
  // Options and positionals may be mixed freely; only the order among the positionals matters.
  std::vector<std::string> pos;
  for (size_t i = 1; i < a.size(); i++) {
    const std::string& s = a[i];
    const Option* opt = nullptr;
    for (const Option& o : table)
      if (!opt && s == o.name) opt = &o;
    if (opt) {
      // Checked before a[++i] below, which would otherwise read past the end.
      if (opt->has_value && i + 1 == a.size()) fail(cmd, s + " needs a value");
      // Given keeps a reference to the value, so the empty one needs a named string that lives
      // through the call.
      const std::string none;
      // ++i steps over the value, so it is not read again as an argument. It is taken whatever it
      // looks like: in "--seconds --rate", "--rate" is the value and number() refuses it.
      opt->take(Given{cmd, opt->has_value ? a[++i] : none, c});
    } else if (is_option(s)) {
      fail(cmd, "unknown option " + s);
    } else {
      if (each) each(cmd, s);
      pos.push_back(s);
    }
  }
  // Counted after the loop, so a bad option is reported ahead of a missing argument.
  if (pos.size() < least) fail(cmd, std::string("missing ") + names);
  // pos[most] is the first one too many: with most at 3, the fourth.
  if (pos.size() > most) fail(cmd, "too many arguments ('" + pos[most] + "')");
  return pos;
}

Command parse_send(const std::vector<std::string>& a) {
  static const Option kOptions[] = {
      {"--tone", true,
       [](const Given& g) { g.c.send.tone_hz = number(g.cmd, "--tone", g.value, 0, kMaxRate / 2); }},
      {"--channels", true, [](const Given& g) { g.c.send.channels = channels_arg(g.cmd, g.value); }},
      {"--format", true,
       [](const Given& g) {
         if (g.value != "float" && g.value != "16bit" && g.value != "8bit")
           fail(g.cmd, "--format is float, 16bit or 8bit, not '" + g.value + "'");
         g.c.send.format = g.value;
       }},
      {"--rate", true, [](const Given& g) { g.c.send.rate = rate_arg(g.cmd, g.value); }},
      {"--seconds", true, [](const Given& g) { g.c.send.seconds = seconds_arg(g.cmd, g.value); }},
  };
  const std::string& cmd = a[0];
  Command c;
  c.kind = Command::kSend;
  SendOptions& o = c.send;
  // Fills c through the table and makes sure of at least two positionals, so pos[0] and pos[1]
  // exist below.
  std::vector<std::string> pos = take_options(cmd, a, kOptions, c, 2, 3, "HOST and PORT");
  o.host = pos[0];
  o.port = port_arg(cmd, pos[1]);
  if (pos.size() == 3) o.file = pos[2];
  // True when both or neither are given. --tone refuses 0, so a tone_hz of 0 means there is no
  // tone: a file with 440 compares false with false and fails, as does no file with 0.
  if (o.file.empty() == (o.tone_hz == 0))
    fail(cmd, o.file.empty() ? "give a WAV file or --tone HZ" : "give a WAV file or --tone, not both");
  return c;
}

Command parse_record(const std::vector<std::string>& a) {
  static const Option kOptions[] = {
      {"--seconds", true, [](const Given& g) { g.c.record.seconds = seconds_arg(g.cmd, g.value); }},
      {"--channels", true, [](const Given& g) { g.c.record.channels = channels_arg(g.cmd, g.value); }},
      {"--rate", true, [](const Given& g) { g.c.record.rate = rate_arg(g.cmd, g.value); }},
  };
  const std::string& cmd = a[0];
  Command c;
  c.kind = Command::kRecord;
  // Exactly two positionals, so both can be read without a further test.
  std::vector<std::string> pos = take_options(cmd, a, kOptions, c, 2, 2, "PORT and OUT.wav");
  c.record.port = port_arg(cmd, pos[0]);
  c.record.out = pos[1];
  return c;
}

Command parse_monitor(const std::vector<std::string>& a) {
  static const Option kOptions[] = {
      {"--seconds", true, [](const Given& g) { g.c.monitor.seconds = seconds_arg(g.cmd, g.value); }},
      {"--rate", true, [](const Given& g) { g.c.monitor.rate = rate_arg(g.cmd, g.value); }},
  };
  const std::string& cmd = a[0];
  Command c;
  c.kind = Command::kMonitor;
  std::vector<std::string> pos = take_options(cmd, a, kOptions, c, 1, 1, "PORT");
  c.monitor.port = port_arg(cmd, pos[0]);
  return c;
}

Command parse_seek(const std::vector<std::string>& a) {
  static const Option kOptions[] = {
      {"--once", false, [](const Given& g) { g.c.seek.once = true; }},
      {"--wait", true, [](const Given& g) { g.c.seek.wait = number(g.cmd, "--wait", g.value, 0, 3600); }},
  };
  Command c;
  c.kind = Command::kSeek;
  // Tags may be absent, and SIZE_MAX sets no upper count. The function passed last checks the
  // length of a tag as it is met, before it is stored.
  c.seek.tags = take_options(a[0], a, kOptions, c, 0, SIZE_MAX, "TAG",
                             [](const std::string& cmd, const std::string& s) {
                               if (s.size() > 63) fail(cmd, "a TAG has at most 63 characters");
                             });
  return c;
}

struct Usage {
  const char* name;
  const char* synopsis;  // the command line, then what it does
  const char* options;   // for vashcat CMD --help
};

// parse_command() accepts a name only if it is here. A new command needs an entry and also its own
// branch there, or it would be parsed as seek.
const Usage kUsage[] = {
    {"send",
     "  vashcat send HOST PORT [FILE.wav | --tone HZ] [--channels N]\n"
     "               [--format float|16bit|8bit] [--rate SR] [--seconds S]\n"
     "      stream a WAV file or a sine tone in real time, as a vashtx~ does\n",
     "  FILE.wav        the sound to send (its extra channels are dropped, missing ones silent)\n"
     "  --tone HZ       a sine at half scale on every channel instead of a file\n"
     "  --channels N    channels sent, 1 to 32 (default: the file's, 1 for the tone)\n"
     "  --format F      float, 16bit or 8bit (default float)\n"
     "  --rate SR       the pace in Hz (default: the file's, 44100 for the tone; no resampling)\n"
     "  --seconds S     stop after S seconds (default: the end of the file; the tone runs on)\n"},
    {"record",
     "  vashcat record PORT OUT.wav [--seconds S] [--channels N] [--rate SR]\n"
     "      receive a stream as a vashrx~ does and write it to a WAV file\n",
     "  --seconds S     stop after S seconds of audio; with no stream, after S seconds of waiting\n"
     "  --channels N    channels kept, 1 to 32 (default: the first packet's)\n"
     "  --rate SR       the rate written into the file (default 44100; the stream does not carry it)\n"},
    {"monitor",
     "  vashcat monitor PORT [--seconds S] [--rate SR]\n"
     "      print the figures of an incoming stream once a second\n",
     "  --seconds S     stop after S seconds\n"
     "  --rate SR       the stream's rate in Hz (default: guessed from the first second)\n"},
    {"seek",
     "  vashcat seek [TAG...] [--once] [--wait S]\n"
     "      list the Pd instances that announce themselves on the network\n",
     "  TAG             list only instances with one of these tags (default: all)\n"
     "  --once          print what answered within --wait seconds and end\n"
     "  --wait S        how long --once listens (default 2)\n"},
};

// Returns null for an unknown name and for the empty topic, which is how usage_text() comes to
// print the general help.
const Usage* find_usage(const std::string& name) {
  for (const Usage& u : kUsage)
    if (name == u.name) return &u;
  return nullptr;
}

bool is_help(const std::string& s) { return s == "--help" || s == "-h"; }

// asked tells main() where the text goes and which status to return: standard output and 0, or
// standard error and 2.
Command help(const std::string& topic, bool asked) {
  Command c;
  c.kind = Command::kHelp;
  c.help_topic = topic;
  c.help_asked = asked;
  return c;
}

}  // namespace

Command parse_command(const std::vector<std::string>& args) {
  // Must come first, since the lines below read args[0].
  if (args.empty()) return help("", false);
  const std::string& name = args[0];
  if (name == "help" || is_help(name)) {
    // An unknown topic is an error here, so it does not fall through to the general usage.
    if (args.size() > 1 && !find_usage(args[1]))
      throw UsageError("vashcat: no command '" + args[1] + "' to help with (send, record, monitor or seek)");
    return help(args.size() > 1 ? args[1] : "", true);
  }
  if (name == "--version") {
    Command c;
    c.kind = Command::kVersion;
    return c;
  }
  if (!find_usage(name))
    throw UsageError("vashcat: unknown command '" + name + "' (send, record, monitor or seek; see vashcat --help)");
  // Help asked anywhere on a command's line is given, whatever else the line holds.
  for (size_t i = 1; i < args.size(); i++)
    if (is_help(args[i])) return help(name, true);
  if (name == "send") return parse_send(args);
  if (name == "record") return parse_record(args);
  if (name == "monitor") return parse_monitor(args);
  // Only seek is left, as find_usage() has already refused names outside the table.
  return parse_seek(args);
}

std::string usage_text(const std::string& topic) {
  // The synopsis ends with a newline, so "options:" starts on its own line. Entries in kUsage have
  // to keep that ending.
  if (const Usage* u = find_usage(topic))
    return std::string("usage:\n") + u->synopsis + "options:\n" + u->options;
  std::string s = "usage:\n";
  for (const Usage& u : kUsage) s += u.synopsis;
  s += "  vashcat CMD --help      the options of one command\n"
       "  vashcat --version\n";
  return s;
}

std::string version_text() { return std::string("vashcat (vash) ") + VASHCAT_VERSION + "\n"; }

}  // namespace vashcat
