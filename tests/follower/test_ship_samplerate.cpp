// The installed vash folder carries libsamplerate for the plug-ins that link it, and they load
// from it on a machine whose own copy is gone: Pd runs in a mount namespace where the system's
// library is an empty file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "pd_harness.h"

using namespace vt;

namespace {

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// The dynamic section's entries of one kind ("NEEDED", "RUNPATH", "RPATH", "SONAME").
std::vector<std::string> dynamic(const std::string& file, const std::string& kind) {
  std::vector<std::string> v;
  const std::string text = command_output("objdump -p '" + file + "' 2>/dev/null");
  size_t at = 0;
  while ((at = text.find("\n  " + kind + " ", at)) != std::string::npos) {
    at += kind.size() + 3;
    const size_t end = text.find('\n', at);
    std::string value = text.substr(at, end - at);
    value.erase(0, value.find_first_not_of(' '));
    v.push_back(value);
  }
  return v;
}

// The plug-in files in `folder`: those with the build's extension.
std::vector<std::string> plugin_files(const std::string& folder) {
  const std::string ext = plugin_suffix();
  std::vector<std::string> files;
  const std::string list = command_output("ls '" + folder + "'");
  size_t at = 0;
  for (size_t end; (end = list.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string f = list.substr(at, end - at);
    if (f.size() > ext.size() && f.compare(f.size() - ext.size(), ext.size(), ext) == 0)
      files.push_back(f);
  }
  return files;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// How to run a program with the system's libsamplerate hidden: a private mount namespace
// (as root, or as a normal user inside a user namespace where that is allowed) with an empty
// file bound over the library. Empty when neither works.
std::vector<std::string> hiding_prefix(const std::string& empty) {
  const std::string mount = "mount --bind " + empty + " '" + VASH_SAMPLERATE_SYSTEM + "'";
  for (std::vector<std::string> ns : {std::vector<std::string>{"unshare", "-m"},
                                      std::vector<std::string>{"unshare", "-r", "-m"}}) {
    std::string probe;
    for (auto& a : ns) probe += a + " ";
    // The library must really be gone inside: the loader finds an empty file.
    probe += "sh -c \"" + mount + " && ! test -s '" + VASH_SAMPLERATE_SYSTEM + "'\" >/dev/null 2>&1";
    if (geteuid() != 0 && ns.size() == 2) continue;
    if (sh(probe) == 0) {
      ns.insert(ns.end(), {"sh", "-c", mount + " && exec \"$@\"", "hide"});
      return ns;
    }
  }
  return {};
}

// Runs pd on a patch of `objects` with `path` as its only search path, for about a second,
// under `prefix`; returns its console.
std::vector<std::string> run_objects(const std::vector<std::string>& objects,
                                     const std::string& path, std::vector<std::string> prefix) {
  Patch patch;
  for (auto& o : objects) patch.obj(o);
  int lb = patch.obj("loadbang");
  int d = patch.obj("delay 800");
  int q = patch.msg("; pd quit");
  patch.connect(lb, 0, d, 0);
  patch.connect(d, 0, q, 0);
  PdOptions o;
  o.prefix = std::move(prefix);
  o.search_plugins = false;
  o.extra_args = {"-path", path};
  std::string home = make_temp_dir("home");
  o.env = {"HOME=" + home};
  PdProcess pd(patch, o);
  EXPECT_TRUE(pd.wait_exit(15000ms).has_value()) << pd.log();
  sh("rm -rf " + home);
  return pd.lines();
}

// Pd names a box it could not make on one line and says "... couldn't create" on the next.
bool all_created(const std::vector<std::string>& lines) {
  for (auto& l : lines)
    if (l.find("couldn't create") != std::string::npos) return false;
  return true;
}

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (auto& l : v) s += l + "\n";
  return s;
}

struct TempDir {
  std::string path;
  explicit TempDir(const std::string& tag) : path(make_temp_dir(tag)) {}
  ~TempDir() { sh("rm -rf '" + path + "'"); }
};

}  // namespace

TEST(ShipSamplerate, TheProbeLinksTheLibraryThroughItsOwnFolder) {
  // What the shipping plug-ins are built like: they need the soname and look beside
  // themselves first.
  EXPECT_TRUE(contains(dynamic(VASH_PROBE, "NEEDED"), VASH_SAMPLERATE_SONAME));
  EXPECT_TRUE(contains(dynamic(VASH_PROBE, "RUNPATH"), "$ORIGIN"));
  // And the build put the library beside it, as it does in build/pd for the plug-ins.
  const std::string dir = std::string(VASH_PROBE).substr(0, std::string(VASH_PROBE).rfind('/'));
  EXPECT_EQ(access((dir + "/" + VASH_SAMPLERATE_SONAME).c_str(), R_OK), 0);
}

TEST(ShipSamplerate, TheInstalledFolderCarriesTheLibraryUnderItsSoname) {
  TempDir prefix("shipsr");
  ASSERT_EQ(sh(std::string("cmake --install ") + VASH_BINARY_DIR + " --prefix " + prefix.path +
               " >/dev/null"),
            0);
  const std::string lib = prefix.path + "/vash/" + VASH_SAMPLERATE_SONAME;
  struct stat st {};
  ASSERT_EQ(lstat(lib.c_str(), &st), 0) << lib;
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the real file, not a link to the system's";
  EXPECT_EQ(dynamic(lib, "SONAME"), std::vector<std::string>{VASH_SAMPLERATE_SONAME});
  // Every installed plug-in that needs it finds it beside itself.
  for (const std::string& f : plugin_files(prefix.path + "/vash")) {
    const std::string so = prefix.path + "/vash/" + f;
    if (contains(dynamic(so, "NEEDED"), VASH_SAMPLERATE_SONAME)) {
      EXPECT_TRUE(contains(dynamic(so, "RUNPATH"), "$ORIGIN")) << f;
    }
  }
}

TEST(ShipSamplerate, PluginsLoadFromTheInstalledFolderWithTheSystemsLibraryHidden) {
  TempDir tmp("hidesr");
  const std::string empty = tmp.path + "/empty";
  std::ofstream(empty).close();
  const std::vector<std::string> hide = hiding_prefix(empty);
  if (hide.empty()) GTEST_SKIP() << "no mount namespace to hide the system's libsamplerate in";

  const std::string prefix = tmp.path + "/install";
  ASSERT_EQ(sh(std::string("cmake --install ") + VASH_BINARY_DIR + " --prefix " + prefix +
               " >/dev/null"),
            0);
  const std::string folder = prefix + "/vash";
  // The probe stands in a folder of the install like any plug-in of it; so does each
  // installed plug-in that links the library.
  ASSERT_EQ(sh(std::string("cp '") + VASH_PROBE + "' '" + folder + "/'"), 0);
  std::vector<std::string> objects = {"srprobe"};
  const std::string ext = plugin_suffix();
  for (const std::string& f : plugin_files(folder))
    if (f != "srprobe" + ext && contains(dynamic(folder + "/" + f, "NEEDED"), VASH_SAMPLERATE_SONAME))
      objects.push_back(f.substr(0, f.size() - ext.size()));
  std::string names;
  for (auto& o : objects) names += o + " ";
  auto lines = run_objects(objects, folder, hide);
  EXPECT_TRUE(all_created(lines)) << names << "\n" << join(lines);
  bool ran = false;
  for (auto& l : lines)
    ran |= l.find("srprobe: libsamplerate") != std::string::npos &&
           l.find(", -1 frames") == std::string::npos;
  EXPECT_TRUE(ran) << join(lines);

  // The control: the same probe in a folder without the copy does not load there, so the
  // system's library really was out of reach.
  const std::string bare = tmp.path + "/bare";
  ASSERT_EQ(sh("mkdir '" + bare + "' && cp '" + std::string(VASH_PROBE) + "' '" + bare + "/'"), 0);
  lines = run_objects({"srprobe"}, bare, hide);
  EXPECT_FALSE(all_created(lines)) << join(lines);
}
