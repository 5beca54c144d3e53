// A small LAN of network namespaces for multi-host tests: one namespace holds a bridge, each
// host namespace is linked to it by a veth pair, has 10.77.0.(i+1)/24 and routes multicast
// to the LAN. Names carry the test process's pid; the destructor removes everything (the
// host ends of the veths go with their namespaces).
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace lab {

class Lan {
 public:
  explicit Lan(int hosts) {
    sweep();
    tag_ = std::to_string(getpid());
    sw_ = "vsw" + tag_;
    ok_ = run("ip netns add " + sw_) && run(ipn(sw_) + "link add br0 type bridge") &&
          run(ipn(sw_) + "link set br0 type bridge mcast_snooping 0") &&
          run(ipn(sw_) + "link set br0 up");
    for (int i = 0; ok_ && i < hosts; i++) {
      std::string h = "vh" + tag_ + "_" + std::to_string(i);
      std::string port = "p" + std::to_string(i);
      ok_ = run("ip netns add " + h) &&
            run(ipn(sw_) + "link add " + port + " type veth peer name eth0 netns " + h) &&
            run(ipn(sw_) + "link set " + port + " master br0 up") &&
            run(ipn(h) + "link set lo up") &&
            run(ipn(h) + "addr add " + address(i) + "/24 dev eth0") &&
            run(ipn(h) + "link set eth0 up") &&
            run(ipn(h) + "route add 224.0.0.0/4 dev eth0");
      hosts_.push_back(h);
    }
  }
  ~Lan() {
    for (auto& h : hosts_) run("ip netns del " + h, true);
    run("ip netns del " + sw_, true);
  }
  Lan(const Lan&) = delete;
  Lan& operator=(const Lan&) = delete;

  bool ok() const { return ok_; }
  const std::string& host(int i) const { return hosts_[i]; }
  static std::string address(int i) { return "10.77.0." + std::to_string(i + 1); }
  // Command prefix that runs a program on host i.
  std::vector<std::string> exec(int i) const { return {"ip", "netns", "exec", hosts_[i]}; }

 private:
  // Removes what a test process that was killed outright (a time-out) left behind: our
  // namespaces whose pid no longer runs.
  static void sweep() {
    DIR* d = opendir("/var/run/netns");
    if (!d) return;
    std::vector<std::string> stale;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      size_t skip = n.rfind("vsw", 0) == 0 ? 3 : n.rfind("vh", 0) == 0 ? 2 : 0;
      if (!skip) continue;
      size_t end = skip;
      while (end < n.size() && n[end] >= '0' && n[end] <= '9') end++;
      if (end == skip || (end != n.size() && n[end] != '_')) continue;
      struct stat st;
      if (stat(("/proc/" + n.substr(skip, end - skip)).c_str(), &st) != 0) stale.push_back(n);
    }
    closedir(d);
    for (auto& n : stale) run("ip netns del " + n, true);
  }
  static std::string ipn(const std::string& ns) { return "ip -n " + ns + " "; }
  static bool run(const std::string& cmd, bool quiet = false) {
    std::string c = cmd + (quiet ? " >/dev/null 2>&1" : "");
    int r = std::system(c.c_str());
    if (r != 0 && !quiet) std::fprintf(stderr, "lab: failed: %s\n", cmd.c_str());
    return r == 0;
  }
  std::string tag_, sw_;
  std::vector<std::string> hosts_;
  bool ok_ = false;
};

}  // namespace lab
