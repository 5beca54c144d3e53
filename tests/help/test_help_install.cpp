// The help patches open cleanly, and an installed vash folder is all a patch needs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>

#include "../discovery/netlab.h"
#include "pd_file.h"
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
        l.find("... couldn't") != std::string::npos ||
        l.find("connection failed") != std::string::npos)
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
  // With DSP running, as a user who turns it on before clicking anything.
  Patch p;
  p.dsp_on_load();
  auto lines = run_briefly(p, {"-open", help});
  EXPECT_TRUE(problems(lines).empty()) << join(lines);
}

TEST_P(HelpPatch, EveryWindowOpensBesidePdsMainWindow) {
  // Pd's own window is 500 x 400 at the top left of the screen.
  PdFile f(std::string(VASH_SOURCE_DIR) + "/help/" + GetParam());
  ASSERT_TRUE(f.error.empty()) << f.error;
  for (auto& c : f.canvases)
    EXPECT_FALSE(c.x < 500 && c.y < 400) << "'" << c.name << "' opens at " << c.x << " " << c.y;
}

INSTANTIATE_TEST_SUITE_P(Vash, HelpPatch,
                         ::testing::Values("vashtx~-help.pd", "vashrx~-help.pd", "vashlat~-help.pd",
                                           "vashseek-help.pd", "vash-meta.pd"));

// The help patches of the four classes, laid out as Pd's own are.
class ClassHelp : public ::testing::TestWithParam<const char*> {
 protected:
  std::string cls() const {
    std::string n = GetParam();
    return n.substr(0, n.size() - std::string("-help.pd").size());
  }
  PdFile file() const { return PdFile(std::string(VASH_SOURCE_DIR) + "/help/" + GetParam()); }
};

TEST_P(ClassHelp, AReferenceAtTheTopRightWithItsSections) {
  PdFile f = file();
  ASSERT_TRUE(f.error.empty()) << f.error;
  const PdCanvas& top = f.top();
  const PdBox* ref = nullptr;
  for (auto& b : top.boxes)
    if (b.kind == "restore" && b.text() == "pd reference") ref = &b;
  ASSERT_NE(ref, nullptr) << "no [pd reference]";
  EXPECT_GT(ref->x, top.w / 2);
  EXPECT_LT(ref->y, 40);
  bool click = false;
  for (auto& b : top.boxes)
    click |= b.kind == "text" && b.text() == "<= click" && b.x > ref->x && std::abs(b.y - ref->y) < 10;
  EXPECT_TRUE(click) << "no '<= click' beside [pd reference]";
  // Its sections as Pd's own: inlets, outlets, then the creation arguments, each under a bar.
  std::vector<std::pair<int, std::string>> bars;
  for (auto& b : f.canvases[ref->sub].boxes)
    if (b.is("obj", "cnv") && b.words.size() > 6 && b.words[6] != "empty") bars.push_back({b.y, b.words[6]});
  std::sort(bars.begin(), bars.end());
  std::string order;
  for (auto& [y, label] : bars) order += label + " ";
  EXPECT_TRUE(order.rfind("INLET", 0) == 0 && order.find("OUTLETS: ARGUMENT") != std::string::npos)
      << order;
}

TEST_P(ClassHelp, SeeAlsoNamesTheOtherClassesInBoxes) {
  PdFile f = file();
  ASSERT_TRUE(f.error.empty()) << f.error;
  const PdCanvas& top = f.top();
  int row = -1;
  for (auto& b : top.boxes)
    if (b.kind == "text" && b.text() == "see also:") row = b.y;
  ASSERT_GE(row, 0) << "no 'see also:'";
  for (const std::string other : {"vashtx~", "vashrx~", "vashlat~", "vashseek"}) {
    if (other == cls()) continue;
    bool found = false;
    for (size_t i = 0; i < top.boxes.size(); i++) {
      const PdBox& b = top.boxes[i];
      if (std::abs(b.y - row) > 10) continue;
      // Object boxes, as a right click opens their help. A [vashseek] would announce this
      // Pd on the network: its name is a message that opens its help instead.
      if (other != "vashseek") {
        found |= b.is("obj", other);
        continue;
      }
      if (!b.is("msg", other)) continue;
      for (auto& c : top.conns)
        found |= c[0] == static_cast<int>(i) && top.boxes[c[2]].text() == "pd open-help";
    }
    EXPECT_TRUE(found) << other << " is not in the see-also row";
  }
}

TEST_P(ClassHelp, SoundReachesTheDacThroughAVolumeThatStartsSilent) {
  PdFile f = file();
  ASSERT_TRUE(f.error.empty()) << f.error;
  int dacs = 0;
  for (auto& c : f.canvases)
    for (size_t i = 0; i < c.boxes.size(); i++) {
      if (!c.boxes[i].is("obj", "dac~")) continue;
      dacs++;
      int inputs = 0;
      for (auto& k : c.conns) {
        if (k[2] != static_cast<int>(i)) continue;
        inputs++;
        const PdBox& from = c.boxes[k[0]];
        ASSERT_EQ(from.text(), "pd volume") << "[dac~] in '" << c.name << "' is fed by [" << from.text() << "]";
        // Its slider starts at 0 (saved without its value) and sets both channels' level.
        const PdCanvas& vol = f.canvases[from.sub];
        bool silent_slider = false, ramp = false;
        for (auto& b : vol.boxes) {
          silent_slider |= b.is("obj", "hsl") && b.words.size() > 6 && b.words[6] == "0";
          ramp |= b.is("obj", "line~");
        }
        EXPECT_TRUE(silent_slider && ramp) << "the volume in '" << c.name << "'";
      }
      EXPECT_GT(inputs, 0) << "a [dac~] in '" << c.name << "' gets nothing";
    }
  EXPECT_GT(dacs, 0);
  // Nothing from the sound card's input goes to whoever pairs.
  for (auto& c : f.canvases)
    for (auto& b : c.boxes) EXPECT_FALSE(b.is("obj", "adc~")) << "an [adc~] in '" << c.name << "'";
}

TEST_P(ClassHelp, ItsVashseekHelpOpensFromTheSeeAlsoRow) {
  if (cls() == "vashseek") GTEST_SKIP() << "its own help";
  // A copy of the help folder, where the message is clicked at load.
  std::string dir = make_temp_dir("helpopen");
  ASSERT_EQ(sh("cp " + std::string(VASH_SOURCE_DIR) + "/help/*.pd " + dir), 0);
  std::string copy = dir + "/" + GetParam();
  PdFile f(copy);
  ASSERT_TRUE(f.error.empty()) << f.error;
  int msg = -1;
  for (size_t i = 0; i < f.top().boxes.size(); i++)
    if (f.top().boxes[i].is("msg", "vashseek")) msg = static_cast<int>(i);
  ASSERT_GE(msg, 0);
  {
    std::ofstream out(copy, std::ios::app);
    out << "#X obj 10 10 loadbang;\n#X connect " << f.top().boxes.size() << " 0 " << msg << " 0;\n";
  }
  auto lines = run_briefly(Patch(), {"-open", copy});
  EXPECT_TRUE(problems(lines).empty()) << join(lines);
  // Only vashseek's help has a [vashseek]: its first line says its name.
  bool opened = false;
  for (auto& l : lines) opened |= l.find("vashseek: your name is") != std::string::npos;
  EXPECT_TRUE(opened) << join(lines);
  sh("rm -rf " + dir);
}

TEST(VashseekHelp, TwoMachinesPairWithTheSecretAndConnectBothWays) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  lab::Lan lan(2);
  ASSERT_TRUE(lan.ok());
  const std::string help = std::string(VASH_SOURCE_DIR) + "/help/vashseek-help.pd";
  std::vector<std::unique_ptr<PdProcess>> pds;
  for (int i = 0; i < 2; i++) {
    Patch p;
    p.dsp_on_load();
    PdOptions o;
    o.prefix = lan.exec(i);
    o.control_netns = lan.host(i);
    o.extra_args = {"-open", help};
    pds.push_back(std::make_unique<PdProcess>(p, o));
  }
  // Each side's secret is set at load, each emits port and connect towards the other, and
  // its sender is connected to the other: a link each way for the test tones.
  for (int i = 0; i < 2; i++) {
    PdProcess& pd = *pds[i];
    const std::string other = lab::Lan::address(1 - i);
    EXPECT_TRUE(pd.wait_for("^vashseek: secret set$", 5000ms)) << pd.log();
    EXPECT_TRUE(pd.wait_for("^vashseek-port: port [0-9]+$", 10000ms)) << pd.log();
    EXPECT_TRUE(pd.wait_for("^vashseek-connect: connect " + other + " [0-9]+$", 10000ms)) << pd.log();
    EXPECT_TRUE(pd.wait_for("^vashtx~: connected host " + other + " on port [0-9]+$", 5000ms)) << pd.log();
    EXPECT_TRUE(problems(pd.lines()).empty()) << pd.log();
  }
}

INSTANTIATE_TEST_SUITE_P(Vash, ClassHelp,
                         ::testing::Values("vashtx~-help.pd", "vashrx~-help.pd", "vashlat~-help.pd",
                                           "vashseek-help.pd"));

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
