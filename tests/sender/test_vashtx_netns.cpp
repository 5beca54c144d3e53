// Freeing a vashtx~ while its worker still waits for a name lookup that takes seconds.
// The lookup runs in a network namespace of the test's own, whose resolver asks a name
// server that never answers (the patch itself swallows the query).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "pd_harness.h"

using namespace vt;

namespace {

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

struct SlowDnsNamespace {
  std::string name = "vashdns" + std::to_string(getpid());
  bool ok = false;
  SlowDnsNamespace() {
    if (geteuid() != 0) return;
    sh("ip netns del " + name);
    if (sh("ip netns add " + name) != 0) return;
    sh("ip netns exec " + name + " ip link set lo up");
    sh("mkdir -p /etc/netns/" + name);
    std::ofstream("/etc/netns/" + name + "/resolv.conf")
        << "nameserver 127.0.0.1\noptions timeout:2 attempts:1\n";
    std::ofstream("/etc/netns/" + name + "/hosts") << "127.0.0.1 localhost\n";
    ok = true;
  }
  ~SlowDnsNamespace() {
    sh("ip netns del " + name);
    sh("rm -rf /etc/netns/" + name);
  }
};

}  // namespace

TEST(VashtxNetns, FreeWhileTheWorkerResolvesNeitherCrashesNorHangs) {
  SlowDnsNamespace ns;
  if (!ns.ok) GTEST_SKIP() << "needs root and ip netns";
  std::string dir = make_temp_dir("child");
  {
    Patch child;
    int lb = child.obj("loadbang");
    int c = child.msg("connect slow.vash.test 9000");
    int tx = child.obj("vashtx~ 1");
    child.connect(lb, 0, c, 0);
    child.connect(c, 0, tx, 0);
    child.print(tx, 0, "childstate");
    std::ofstream(dir + "/child.pd") << child.text(0);
  }
  Patch p;
  int sink = p.obj("netreceive -u -b 53");  // the name server that never answers
  int seen = p.obj("t b");
  int once = p.obj("spigot 1");
  int off = p.msg("0");
  p.connect(sink, 0, once, 0);
  p.connect(once, 0, seen, 0);
  p.connect(seen, 0, off, 0);
  p.connect(off, 0, once, 1);
  p.print(seen, 0, "dnsquery");
  int lb = p.obj("loadbang");
  int open = p.msg("; pd open child.pd " + dir);
  p.connect(lb, 0, open, 0);
  int d1 = p.obj("delay 500");
  p.connect(lb, 0, d1, 0);
  int close = p.msg("; pd-child.pd menuclose 0");
  p.connect(d1, 0, close, 0);
  p.print(d1, 0, "closed");
  int d2 = p.obj("delay 3500");  // the lookup gives up after two seconds
  p.connect(d1, 0, d2, 0);
  p.print(d2, 0, "alive");
  int quit = p.msg("; pd quit");
  p.connect(d2, 0, quit, 0);

  PdOptions o;
  o.prefix = {"ip", "netns", "exec", ns.name};
  PdProcess pd(p, o);
  auto st = pd.wait_exit(15000ms);
  sh("rm -rf " + dir);
  ASSERT_TRUE(st.has_value()) << "pd did not quit\n" << pd.log();
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << "status " << *st << "\n" << pd.log();
  auto q = pd.wait_for("^dnsquery: bang", 0ms);
  auto c = pd.wait_for("^closed: bang", 0ms);
  auto a = pd.wait_for("^alive: bang", 0ms);
  ASSERT_TRUE(q && c && a) << pd.log();
  EXPECT_LT(*q, *c) << "the object must be freed while its lookup is still waiting";
  EXPECT_TRUE(pd.lines_matching("childstate").empty()) << pd.log();
}
