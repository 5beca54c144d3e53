// vashcat: a command-line peer of the vash plug-ins, for testing links without Pd.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "commands.h"
#include "net.h"
#include "options.h"

int main(int argc, char** argv) {
  using namespace vashcat;
  std::vector<std::string> args(argv + 1, argv + argc);
  Command c;
  try {
    c = parse_command(args);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "%s\n(vashcat help shows the usage)\n", e.what());
    return 2;
  }
  install_stop_handlers();
  try {
    switch (c.kind) {
      case Command::kHelp:
        std::fputs(usage_text(), stdout);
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
    std::fprintf(stderr, "vashcat: %s\n", e.what());
  }
  return 1;
}
