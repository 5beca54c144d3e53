// vashcat: a command-line peer of the vash plug-ins, for testing links without Pd.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "commands.h"
#include "console.h"
#include "net.h"
#include "options.h"

int main(int argc, char** argv) {
  using namespace vashcat;
  std::vector<std::string> args(argv + 1, argv + argc);
  Command c;
  try {
    c = parse_command(args);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  install_stop_handlers();
  try {
    switch (c.kind) {
      case Command::kHelp:
        // Asked for, the usage is the answer; without a command it is the complaint.
        std::fputs(usage_text(c.help_topic).c_str(), c.help_asked ? stdout : stderr);
        return c.help_asked ? 0 : 2;
      case Command::kVersion:
        std::fputs(version_text().c_str(), stdout);
        return 0;
      case Command::kSend:
        return run_send(c.send);
      case Command::kRecord:
        return run_record(c.record);
      case Command::kMonitor:
        return run_monitor(c.monitor);
      case Command::kSeek:
        return run_seek(c.seek);
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return 1;
}
