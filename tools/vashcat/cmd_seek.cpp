// vashcat seek: the Pd instances on the network, from their announcements (ADV on the
// discovery group) and from the replies (REP over TCP) to a search of our own (SRC).
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "any_addr.h"
#include "commands.h"
#include "console.h"
#include "net.h"
#include "seek_texts.h"

namespace vashcat {

namespace {

namespace seek = vash::seek;

// Times in this file are monotonic nanoseconds, so these constants add directly to monotonic_ns().
constexpr int64_t kSecond = 1000000000LL;
constexpr int64_t kResearch = 20 * kSecond;  // continuous mode asks again this often
constexpr int64_t kGone = 65 * kSecond;      // three announcement periods and a little
constexpr int64_t kReplyTime = 3 * kSecond;  // a reply connection may take this long

// One entry of the list of instances. heard is the monotonic time of its last message, and
// continuous mode drops the entry by it.
struct Instance {
  std::string name, app, tags, address;
  int rate = 0, block = 0;
  int64_t heard = 0;
  // Leaves out name and address, which form the map key and so agree already, and heard, which
  // moves with new messages and would look like a change.
  bool same(const Instance& o) const {
    return app == o.app && tags == o.tags && rate == o.rate && block == o.block;
  }
};

std::string describe(const Instance& i) {
  char buf[256];
  // snprintf() cuts a long line to the buffer. The app is appended to the string afterwards, so
  // that cut does not take it.
  std::snprintf(buf, sizeof buf, "%s  tags %s  rate %d  block %d  address %s", i.name.c_str(),
                i.tags.empty() ? "-" : i.tags.c_str(), i.rate, i.block, i.address.c_str());
  std::string s = buf;
  if (i.app != "puredata") s += "  app " + i.app;
  return s;
}

// A reply connection still being read. The entry owns fd until it is closed; -1 then marks it for
// removal at the end of the round.
struct Reply {
  int fd;
  std::string addr;
  std::string text;
  int64_t deadline;
};

// Returns -1 with the reason in note. run_seek() can go on without this socket, on replies alone.
int open_discovery_listener(std::string* note) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *note = std::string("no socket for announcements: ") + std::strerror(errno);
    return -1;
  }
  // No address reuse: a vashseek on this host binds the port without it, and sharing would
  // take the port from it.
  sockaddr_in a = vash::any_addr(seek::kDiscoveryPort);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // close() may change errno, so the error of bind() is kept first.
    int err = errno;
    close(fd);
    *note = err == EADDRINUSE ? "UDP port 1901 is held on this host (by a vashseek?): "
                                "announcements are not heard, only replies to the search"
                              : std::string("cannot bind UDP port 1901: ") + std::strerror(err);
    return -1;
  }
  ip_mreq m{};
  inet_pton(AF_INET, seek::kGroup, &m.imr_multiaddr);
  // Leaves the choice of interface to the system.
  m.imr_interface.s_addr = htonl(INADDR_ANY);
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
    *note = std::string("cannot join the discovery group: ") + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

int open_reply_listener(std::string* note) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *note = std::string("no socket for replies: ") + std::strerror(errno);
    return -1;
  }
  int one = 1;
  // Without this, bind() could refuse the port while connections of an earlier run are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = vash::any_addr(seek::kReplyPort);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    int err = errno;
    close(fd);
    *note = err == EADDRINUSE ? "TCP port 8026 is held on this host (by a searching vashseek?): "
                                "no search is made, only announcements are heard"
                              : std::string("cannot listen on TCP port 8026: ") + std::strerror(err);
    return -1;
  }
  return fd;
}

// The searches: one SRC per tag (each as a vashseek "search" with that text), or one for
// everything.
void send_searches(int fd, const std::vector<std::string>& tags) {
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_port = htons(seek::kDiscoveryPort);
  inet_pton(AF_INET, seek::kGroup, &dest.sin_addr);
  std::vector<std::string> texts = tags.empty() ? std::vector<std::string>{"*"} : tags;
  for (const std::string& t : texts) {
    char msg[seek::kMessageSize] = {0};
    seek::format_search(msg, "SRC", t.c_str());
    // The whole fixed-size buffer goes out, whatever the length of the text. A failed send is
    // reported and the next tag is still tried.
    if (sendto(fd, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest) < 0)
      say("sending the search failed: %s", std::strerror(errno));
  }
}

// One matching tag is enough; with no tags given, any instance passes.
bool wanted(const std::vector<std::string>& tags, const char* peer_tags) {
  if (tags.empty()) return true;
  for (const std::string& t : tags)
    if (seek::adv_wanted(t.c_str(), peer_tags)) return true;
  return false;
}

// The kind of a discovery text: the three letters after "Qarn-" on its first line.
std::string kind_of(const char* text) {
  if (std::strncmp(text, "Qarn-", 5) != 0) return "";
  // strnlen() keeps a short text from being read past its end: "Qarn-adv" gives "ADV", "Qarn-a"
  // gives "A", which take() ignores.
  std::string k(text + 5, strnlen(text + 5, 3));
  for (char& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return k;
}

}  // namespace

// Runs on one thread: a round sends a search if one is due, polls the sockets, hands complete
// texts to take() and, in continuous mode, drops silent instances. Either listener may be absent;
// the command gives up only when both are.
int run_seek(const SeekOptions& o) {
  std::string note_adv, note_rep;
  int adv = open_discovery_listener(&note_adv);
  int rep = open_reply_listener(&note_rep);
  if (adv < 0) say("%s", note_adv.c_str());
  if (rep < 0) say("%s", note_rep.c_str());
  if (adv < 0 && rep < 0) return 1;
  int out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Line buffering lets a program reading through a pipe see a "new" or "gone" line when it is
  // printed, not when a buffer fills.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::map<std::string, Instance> found;
  std::vector<Reply> replies;
  // Datagrams and TCP replies both end here, so an instance heard both ways from one address is a
  // single entry.
  auto take = [&](const char* text, const std::string& addr, int64_t now) {
    std::string kind = kind_of(text);
    if (kind != "ADV" && kind != "REP") return;  // searches, ours included, are not instances
    seek::PeerRecord rec;
    if (seek::parse_announce(text, rec) != 0) return;
    if (!wanted(o.tags, rec.tags)) return;
    Instance i;
    i.name = rec.nid;
    i.app = rec.app;
    i.tags = rec.tags;
    i.rate = seek::sr_to_int(rec.sr);
    i.block = rec.blocksize;
    i.address = addr;
    i.heard = now;
    // The address is part of the key, so two hosts using one name stay apart.
    const std::string key = i.name + "@" + addr;
    auto it = found.find(key);
    // The comparison needs the old entry, so it comes before the assignment below. With --once
    // nothing is printed until the end.
    if (!o.once) {
      if (it == found.end())
        std::printf("new      %s\n", describe(i).c_str());
      else if (!it->second.same(i))
        std::printf("changed  %s\n", describe(i).c_str());
    }
    // Stored even when nothing changed, because this renews heard and keeps the entry from being
    // dropped as gone.
    found[key] = i;
  };

  const int64_t start = monotonic_ns();
  const int64_t end = o.once ? start + static_cast<int64_t>(o.wait * kSecond) : -1;
  int64_t next_search = start;
  while (!stop_requested()) {
    int64_t now = monotonic_ns();
    if (end >= 0 && now >= end) break;
    // Without the reply listener no answer could come back, so no search is sent. With --once the
    // second test holds just for the first round, since next_search then moves past start.
    if (rep >= 0 && out >= 0 && now >= next_search && (!o.once || next_search == start)) {
      send_searches(out, o.tags);
      next_search = now + kResearch;
    }
    // The order is adv, rep, then the replies, and absent listeners take no slot. The index k
    // below must walk the same order.
    std::vector<pollfd> fds;
    if (adv >= 0) fds.push_back({adv, POLLIN, 0});
    if (rep >= 0) fds.push_back({rep, POLLIN, 0});
    for (auto& r : replies) fds.push_back({r.fd, POLLIN, 0});
    int wait_ms = 200;
    // The added millisecond makes up for the division rounding down: with 0.4 ms left the wait is
    // 1 ms, not a run of zero waits.
    if (end >= 0) wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, (end - now) / 1000000 + 1));
    // A signal only interrupts the wait; the stop request is then seen at the top of the loop.
    if (poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) break;
    now = monotonic_ns();
    size_t k = 0;
    if (adv >= 0) {
      if (fds[k].revents & POLLIN) {
        char buf[seek::kMessageSize];
        sockaddr_in from{};
        socklen_t alen = sizeof from;
        ssize_t n = recvfrom(adv, buf, seek::kLineMax, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &alen);
        if (n > 0) {
          buf[n] = '\0';
          take(buf, dotted(from.sin_addr), now);
        }
      }
      k++;
    }
    if (rep >= 0) {
      if (fds[k].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t alen = sizeof from;
        int c = accept4(rep, reinterpret_cast<sockaddr*>(&from), &alen, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // The new connection has no slot in fds until the next round, which the k < fds.size()
        // test below allows for.
        if (c >= 0) replies.push_back({c, dotted(from.sin_addr), "", now + kReplyTime});
      }
      k++;
    }
    // A replier writes its text and closes: read to the end (at most one message).
    for (size_t r = 0; r < replies.size(); r++, k++) {
      Reply& rp = replies[r];
      // A peer that stays connected without closing is cut off here, and take() gets what it sent
      // so far.
      bool finished = now >= rp.deadline;
      if (k < fds.size() && (fds[k].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[seek::kMessageSize];
        // Asks only for the room left up to kLineMax, so the text cannot outgrow it over several
        // reads.
        ssize_t n = recv(rp.fd, buf, seek::kLineMax - rp.text.size(), 0);
        if (n > 0) rp.text.append(buf, static_cast<size_t>(n));
        if (n <= 0 || rp.text.size() >= static_cast<size_t>(seek::kLineMax)) finished = true;
      }
      if (finished) {
        take(rp.text.c_str(), rp.addr, now);
        close(rp.fd);
        rp.fd = -1;
      }
    }
    // Removal waits until the loop is over, since erasing inside it would shift the replies
    // against their slots in fds.
    replies.erase(std::remove_if(replies.begin(), replies.end(), [](const Reply& r) { return r.fd < 0; }),
                  replies.end());
    if (!o.once) {
      for (auto it = found.begin(); it != found.end();) {
        if (now - it->second.heard > kGone) {
          std::printf("gone     %s\n", describe(it->second).c_str());
          // erase() returns the next entry, so the iterator stays valid.
          it = found.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  for (auto& r : replies) {
    take(r.text.c_str(), r.addr, monotonic_ns());  // what came before the end
    close(r.fd);
  }
  if (o.once) {
    // The map is sorted by key, so the list comes out by name, then address.
    for (auto& kv : found) std::printf("%s\n", describe(kv.second).c_str());
    if (found.empty())
      say("no Pd instance heard within %g s", o.wait);
  }
  if (adv >= 0) close(adv);
  if (rep >= 0) close(rep);
  if (out >= 0) close(out);
  return 0;
}

}  // namespace vashcat
