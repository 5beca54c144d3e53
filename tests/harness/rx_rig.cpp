/*
 * Drives a receiving object inside a running Pd: commands go out over the control socket and their
 * answers are read from Pd's console, while test datagrams go straight to the object's port. Both
 * console exchanges note the line count before sending, so that older output cannot match. RxRig
 * ties these helpers to one patch, which must be complete before start() hands it to Pd.
 */
#include "rx_rig.h"

namespace vt {

void send_all(UdpPeer& peer, int port, const std::vector<Datagram>& ds) {
  for (auto& d : ds) peer.send_to(port, d.data(), d.size());
}

::testing::AssertionResult open_port(PdProcess& pd, const std::string& control, int port) {
  const size_t mark = pd.line_count();
  const std::string n = std::to_string(port);
  pd.send(control + " port " + n);
  // The closing $ keeps port 900 from matching a line about port 9001.
  if (!pd.wait_for("listening to port number " + n + "$", 5000ms, mark))
    return ::testing::AssertionFailure() << control << " is not listening to port " << n << "\n"
                                         << pd.log();
  if (!sync(pd)) return ::testing::AssertionFailure() << "Pd stopped answering\n" << pd.log();
  return ::testing::AssertionSuccess();
}

std::vector<std::string> info(PdProcess& pd, const std::string& control, const std::string& label) {
  const size_t mark = pd.line_count();
  pd.send(control + " bang");
  // Waiting for the report's last line first means the list returned below is whole; a timeout
  // gives an empty one.
  if (!pd.wait_for("^" + label + ": average", 5000ms, mark)) return {};
  return pd.lines_matching("^" + label + ": ", mark);
}

std::string info_value(const std::vector<std::string>& lines, const std::string& selector,
                       const std::string& label) {
  // The space at the end makes the selector match as a whole word, and only at the start of a
  // line.
  const std::string head = label + ": " + selector + " ";
  for (auto& l : lines)
    if (l.rfind(head, 0) == 0) return l.substr(head.size());
  return "?";
}

RxRig::RxRig(const std::string& object, std::string control_name)
    : obj(patch.obj(object)), control(std::move(control_name)) {
  patch.control(control, obj);
}

::testing::AssertionResult RxRig::start(PdOptions opts, bool open_it) {
  if (pd_) return ::testing::AssertionFailure() << "started twice";
  pd_ = std::make_unique<PdProcess>(patch, std::move(opts));
  if (!pd_->wait_ready()) return ::testing::AssertionFailure() << "Pd did not start\n" << pd_->log();
  if (!open_it) return ::testing::AssertionSuccess();
  return open(free_udp_port());
}

PdProcess& RxRig::pd() {
  if (!pd_) throw std::logic_error("RxRig::pd() before start()");
  return *pd_;
}

::testing::AssertionResult RxRig::open(int port) {
  auto r = open_port(pd(), control, port);
  // A failed open leaves port_ alone, so feed() keeps its earlier target.
  if (r) port_ = port;
  return r;
}

void RxRig::feed(const Datagram& d) { peer.send_to(port_, d.data(), d.size()); }

void RxRig::feed(const std::vector<Datagram>& ds) { send_all(peer, port_, ds); }

}  // namespace vt
