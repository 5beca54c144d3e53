// The help patches open cleanly, and an installed vash folder is all a patch needs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>

#include "pd_harness.h"

using namespace vt;

namespace {

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// A namespace of its own when we may make one, so that discovery's fixed ports are free.
struct Isolation {
  std::string name;
  Isolation() {
    if (geteuid() != 0) return;
    static int n = 0;
    std::string ns = "vashhelp" + std::to_string(getpid()) + "_" + std::to_string(n++);
    if (sh("ip netns add " + ns + " >/dev/null 2>&1") != 0) return;
    // Discovery announces on a multicast group: give it a route on loopback.
    sh("ip netns exec " + ns + " ip link set lo up multicast on");
    sh("ip netns exec " + ns + " ip route add 224.0.0.0/4 dev lo");
    name = ns;
  }
  ~Isolation() {
    if (!name.empty()) sh("ip netns del " + name + " >/dev/null 2>&1");
  }
  std::vector<std::string> prefix() const {
    if (name.empty()) return {};
    return {"ip", "netns", "exec", name};
  }
};

// Runs pd on `patch` (plus extra arguments) for about a second and returns its console.
std::vector<std::string> run_briefly(Patch patch, std::vector<std::string> extra,
                                     bool with_build_path = true,
                                     std::vector<std::string> env = {}) {
  int lb = patch.obj("loadbang");
  int d = patch.obj("delay 1200");
  int q = patch.msg("; pd quit");
  patch.connect(lb, 0, d, 0);
  patch.connect(d, 0, q, 0);
  Isolation iso;
  // Outside a namespace of its own, a vashseek pairs with any other on the machine: one
  // such run at a time.
  std::optional<HostLock> alone;
  if (iso.name.empty()) alone.emplace("discovery");
  PdOptions o;
  o.prefix = iso.prefix();
  o.extra_args = extra;
  o.search_plugins = with_build_path;
  o.env = env;
  PdProcess pd(patch, o);
  EXPECT_TRUE(pd.wait_exit(15000ms).has_value()) << pd.log();
  return pd.lines();
}

std::vector<std::string> problems(const std::vector<std::string>& lines) {
  std::vector<std::string> bad;
  for (auto& l : lines)
    if (l.find("couldn't create") != std::string::npos || l.rfind("error:", 0) == 0 ||
        l.find("... couldn't") != std::string::npos)
      bad.push_back(l);
  return bad;
}

// The four plug-ins' files, with the build's extension, then `others`.
std::vector<std::string> vash_files(std::initializer_list<const char*> others) {
  std::vector<std::string> files;
  for (const char* c : {"vashtx~", "vashrx~", "vashlat~", "vashseek"}) files.push_back(c + plugin_suffix());
  files.insert(files.end(), others.begin(), others.end());
  return files;
}

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (auto& l : v) s += l + "\n";
  return s;
}

}  // namespace

class HelpPatch : public ::testing::TestWithParam<const char*> {};

TEST_P(HelpPatch, OpensWithEveryObjectCreatedAndNoError) {
  std::string help = std::string(VASH_SOURCE_DIR) + "/help/" + GetParam();
  ASSERT_EQ(access(help.c_str(), R_OK), 0) << help;
  auto lines = run_briefly(Patch(), {"-open", help});
  EXPECT_TRUE(problems(lines).empty()) << join(lines);
}

INSTANTIATE_TEST_SUITE_P(Vash, HelpPatch,
                         ::testing::Values("vashtx~-help.pd", "vashrx~-help.pd", "vashlat~-help.pd",
                                           "vashseek-help.pd", "vash-meta.pd"));

TEST(Install, APatchNeedsOnlyDeclarePathVash) {
  // The default place is the user's externals folder: give Pd a home of its own and install
  // there as a user would.
  std::string home = make_temp_dir("home");
  std::string prefix = home + "/.local/lib/pd/extra";
  ASSERT_EQ(sh(std::string("cmake --install ") + VASH_BINARY_DIR + " --prefix " + prefix +
               " >/dev/null"),
            0);
  for (const std::string& f : vash_files({"vashtx~-help.pd", "vashrx~-help.pd", "vashlat~-help.pd",
                                          "vashseek-help.pd", "vash-meta.pd"}))
    EXPECT_EQ(access((prefix + "/vash/" + f).c_str(), R_OK), 0) << f;
  const char* objects[] = {"vashtx~ 2", "vashrx~ 2", "vashlat~ 1", "vashseek"};
  {
    Patch p;
    p.declare("-path vash");
    for (const char* o : objects) p.obj(o);
    // Not the build tree: only what was installed.
    auto lines = run_briefly(p, {}, false, {"HOME=" + home});
    EXPECT_TRUE(problems(lines).empty()) << join(lines);
  }
  {
    // Or the folder itself on Pd's search path, with no declare at all.
    Patch p;
    for (const char* o : objects) p.obj(o);
    std::string empty = make_temp_dir("empty");
    auto lines = run_briefly(p, {"-path", prefix + "/vash"}, false, {"HOME=" + empty});
    sh("rm -rf " + empty);
    EXPECT_TRUE(problems(lines).empty()) << join(lines);
  }
  sh("rm -rf " + home);
}

TEST(Install, WithoutAPrefixGoesToTheInstallersHome) {
  // Configured by one user, installed by another: the home of whoever installs decides, not
  // the one that configured.
  std::ifstream cache(std::string(VASH_BINARY_DIR) + "/CMakeCache.txt");
  // Skipped only for a build configured with a prefix of its own, somewhere else.
  const std::string folder = "/.local/lib/pd/extra";
  bool default_prefix = false;
  for (std::string l; std::getline(cache, l);)
    if (l.rfind("CMAKE_INSTALL_PREFIX:", 0) == 0)
      default_prefix = l.size() >= folder.size() && l.compare(l.size() - folder.size(), folder.size(), folder) == 0;
  if (!default_prefix) GTEST_SKIP() << "this build was configured with a prefix of its own";
  std::string home = make_temp_dir("installer");
  ASSERT_EQ(sh("HOME=" + home + " cmake --install " + VASH_BINARY_DIR + " >/dev/null"), 0);
  for (const std::string& f : vash_files({"vashrx~-help.pd", "vash-meta.pd"}))
    EXPECT_EQ(access((home + "/.local/lib/pd/extra/vash/" + f).c_str(), R_OK), 0) << f;
  sh("rm -rf " + home);
  // With no home to go to it refuses (it does not make a folder named "~").
  std::string cwd = make_temp_dir("nohome");
  EXPECT_NE(sh("cd " + cwd + " && env -u HOME cmake --install " + VASH_BINARY_DIR +
               " >/dev/null 2>&1"),
            0);
  EXPECT_NE(access((cwd + "/~").c_str(), F_OK), 0);
  sh("rm -rf " + cwd);
}

TEST(Install, DekArchiveHoldsTheVashFolder) {
  ASSERT_EQ(sh(std::string("cmake --build ") + VASH_BINARY_DIR + " --target dek >/dev/null"), 0);
  std::string dek = std::string(VASH_BINARY_DIR) + "/" + VASH_DEK;
  std::string tmp = make_temp_dir("dek");
  ASSERT_EQ(sh("unzip -Z1 '" + dek + "' > " + tmp + "/list"), 0);
  std::ifstream f(tmp + "/list");
  std::vector<std::string> entries;
  for (std::string l; std::getline(f, l);) entries.push_back(l);
  for (const std::string& f :
       vash_files({"vashtx~-help.pd", "vashrx~-help.pd", "vashlat~-help.pd", "vashseek-help.pd",
                   "vash-meta.pd", "LICENSE", "THIRD-PARTY.md", "libsamplerate.so.0"}))
    EXPECT_NE(std::find(entries.begin(), entries.end(), "vash/" + f), entries.end()) << "vash/" + f;
  for (auto& e : entries) EXPECT_EQ(e.rfind("vash/", 0), 0u) << e;
  // The checksum beside it names the archive as sha256sum writes it, and holds for it.
  std::ifstream sum(dek + ".sha256");
  std::string line;
  ASSERT_TRUE(std::getline(sum, line)) << dek << ".sha256";
  EXPECT_EQ(line.substr(64), std::string("  ") + VASH_DEK);
  EXPECT_EQ(sh("cd " + std::string(VASH_BINARY_DIR) + " && sha256sum -c --quiet '" + VASH_DEK +
               ".sha256'"),
            0);
  // A changed archive fails it.
  ASSERT_EQ(sh("cp '" + dek + "' '" + dek + ".sha256' " + tmp + " && echo >> '" + tmp + "/" +
               VASH_DEK + "'"),
            0);
  EXPECT_NE(sh("cd " + tmp + " && sha256sum -c --quiet '" + VASH_DEK + ".sha256' 2>/dev/null"), 0);
  sh("rm -rf " + tmp);
}

TEST(Install, MetaNamesTheVersionAndTheLicence) {
  std::ifstream meta(std::string(VASH_SOURCE_DIR) + "/help/vash-meta.pd");
  std::string all((std::istreambuf_iterator<char>(meta)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find(std::string("VERSION ") + VASH_VERSION + ","), std::string::npos) << all;
  EXPECT_NE(all.find("LICENSE BSD-3-Clause,"), std::string::npos) << all;
}
