// vashcat seek on a namespaced LAN (root): a vashseek in a real Pd on one host, vashcat on
// another, finding it by its reply to a search and by its announcement.
#include <gtest/gtest.h>

#include <memory>

#include "netlab.h"
#include "vashcat_rig.h"

using namespace vct;

namespace {

#define NEED_LAN(lan)                                                    \
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces"; \
  ASSERT_TRUE(lan.ok())

// A Pd on host i with [vashseek <name>] and its tags set at load.
std::unique_ptr<PdProcess> start_seek(const lab::Lan& lan, int i, const std::string& name,
                                      const std::string& tags) {
  Patch p;
  int seek = p.obj("vashseek " + name);
  p.control("seek", seek);
  int lb = p.obj("loadbang");
  int msg = p.msg("list " + tags);
  p.connect(lb, 0, msg, 0);
  p.connect(msg, 0, seek, 0);
  PdOptions o;
  o.prefix = lan.exec(i);
  o.control_netns = lan.host(i);
  return std::make_unique<PdProcess>(p, o);
}

const char* kAlpha = "alpha  tags drums,bass,  rate 44100  block 64  address 10.77.0.1";

}  // namespace

TEST(VashcatSeek, OnceListsTheInstancesThatAnswerTheSearch) {
  lab::Lan lan(2);
  NEED_LAN(lan);
  auto pd = start_seek(lan, 0, "alpha", "drums bass");
  ASSERT_TRUE(pd->wait_ready()) << pd->log();
  std::this_thread::sleep_for(2500ms);  // its listener is up
  std::string dir = make_temp_dir("vashcat-seek");
  struct Case {
    std::vector<std::string> tags;
    bool found;
  } cases[] = {{{}, true}, {{"bass"}, true}, {{"BASS"}, true}, {{"keys"}, false}, {{"keys", "drums"}, true}};
  int i = 0;
  for (const Case& c : cases) {
    std::vector<std::string> args = {"seek", "--once", "--wait", "2"};
    args.insert(args.end(), c.tags.begin(), c.tags.end());
    SCOPED_TRACE(args.size() > 4 ? args[4] : "(all)");
    Child seek(vashcat(args, lan.exec(1)), dir, "seek" + std::to_string(i++));
    ASSERT_EQ(seek.wait(10000ms), 0) << seek.log();
    if (c.found) {
      EXPECT_EQ(seek.out(), std::string(kAlpha) + "\n") << seek.log();
    } else {
      EXPECT_EQ(seek.out(), "") << seek.log();
      EXPECT_NE(seek.err().find("no Pd instance heard within 2 s"), std::string::npos) << seek.log();
    }
  }
  std::system(("rm -rf " + dir).c_str());
}

TEST(VashcatSeek, ContinuousHearsTheAnnouncement) {
  lab::Lan lan(2);
  NEED_LAN(lan);
  std::string dir = make_temp_dir("vashcat-seek");
  // Listening before the instance exists: what it hears is the announcement made at creation.
  Child seek(vashcat({"seek"}, lan.exec(1)), dir, "seek");
  std::this_thread::sleep_for(500ms);
  auto pd = start_seek(lan, 0, "alpha", "drums bass");
  ASSERT_TRUE(pd->wait_ready()) << pd->log();
  // That first announcement may go out before the patch has set the tags.
  EXPECT_TRUE(seek.wait_for("new      alpha  tags [^ ]+  rate 44100  block 64  address 10\\.77\\.0\\.1\n",
                            10000ms, true))
      << seek.log();
  seek.signal(SIGINT);
  EXPECT_EQ(seek.wait(3000ms), 0) << seek.log();
  std::system(("rm -rf " + dir).c_str());
}
