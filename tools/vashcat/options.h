// The command line of vashcat: its four commands and their options.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace vashcat {

// A command line that cannot be run; the text says why, for the user.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct SendOptions {
  std::string host;
  int port = 0;
  std::string file;       // a WAV file, or empty for the tone
  double tone_hz = 0;     // > 0: a sine of this frequency instead of a file
  int channels = 0;       // 0: the file's (1 for the tone)
  std::string format = "float";  // keyword of the sender's format message
  int rate = 0;           // 0: the file's rate (44100 for the tone)
  double seconds = 0;     // 0: to the end of the file (the tone runs until stopped)
};

struct RecordOptions {
  int port = 0;
  std::string out;
  double seconds = 0;  // 0: until stopped
  int channels = 0;    // 0: the first packet's channel count
  int rate = 44100;    // written into the file; the stream does not carry it
};

struct MonitorOptions {
  int port = 0;
  double seconds = 0;  // 0: until stopped
  int rate = 0;        // 0: guessed from the packet rate
};

struct SeekOptions {
  std::vector<std::string> tags;  // empty: every instance
  bool once = false;
  double wait = 2.0;  // how long --once listens after its search
};

struct Command {
  enum Kind { kHelp, kVersion, kSend, kRecord, kMonitor, kSeek };
  Kind kind = kHelp;
  // kHelp: the usage of one command, or of all with an empty topic. Asked for (--help), it
  // goes to standard output; shown because no command was given, to standard error.
  std::string help_topic;
  bool help_asked = false;
  SendOptions send;
  RecordOptions record;
  MonitorOptions monitor;
  SeekOptions seek;
};

// Throws UsageError for anything it cannot take; its text is the whole line for the user.
Command parse_command(const std::vector<std::string>& args);

// The usage of `topic` (a command's name) with its options, or of every command.
std::string usage_text(const std::string& topic = "");
std::string version_text();

// Sample rates in Hz that the tools accept.
constexpr int kMinRate = 1000;
constexpr int kMaxRate = 1000000;

}  // namespace vashcat
