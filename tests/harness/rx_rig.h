// A receiving object in a real Pd (a vashrx~, or a vashlat~ on its receiving side): the patch
// around it, the Pd that runs it, its open port and a peer that sends it datagrams.
//
//   RxRig rig("vashrx~ 2", "rx");
//   rig.patch.print(rig.obj, 3, "info");   // build the patch first ...
//   ASSERT_TRUE(rig.start());             // ... then run Pd; its port is open
//   rig.feed(datagram);
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pd_harness.h"

namespace vt {

using Datagram = std::vector<uint8_t>;

// Datagrams from `peer` to `port` on 127.0.0.1, in order.
void send_all(UdpPeer& peer, int port, const std::vector<Datagram>& ds);

// "<control> port <port>" to the object, then waits for its listening line and until Pd has
// handled the message.
::testing::AssertionResult open_port(PdProcess& pd, const std::string& control, int port);

// One bang's worth of a receiver's info lines, printed as "<label>: <selector> <value>", in
// order (the report ends with the average).
std::vector<std::string> info(PdProcess& pd, const std::string& control = "rx",
                              const std::string& label = "info");
// The value of `selector` among such lines, or "?".
std::string info_value(const std::vector<std::string>& lines, const std::string& selector,
                       const std::string& label = "info");

class RxRig {
 public:
  // Adds `object` to the patch; the test's messages "<control> ..." go to its left inlet.
  RxRig(const std::string& object, std::string control);

  Patch patch;
  const int obj;
  const std::string control;
  UdpPeer peer;

  // Runs Pd on the patch, waits until it answers and opens a free port (none if `open` is
  // false). Call once, after the patch is built.
  ::testing::AssertionResult start(PdOptions opts = {}, bool open = true);
  PdProcess& pd();
  int port() const { return port_; }
  // Opens `port` instead of the current one.
  ::testing::AssertionResult open(int port);
  // Datagrams from the peer to the object's port.
  void feed(const Datagram& d);
  void feed(const std::vector<Datagram>& ds);

 private:
  std::unique_ptr<PdProcess> pd_;
  int port_ = 0;
};

}  // namespace vt
