// sockGets on a stream socket that carries any bytes and then ends, read line after line
// with a count from the input, into a buffer of exactly count + 1 bytes (the most the
// function may touch).
//
// Checked for every call: the result is -1 or 0..count; a line read is terminated right after
// its characters, which are the first characters of the next line of the stream with every CR
// dropped; a line still open when the stream ends gives -1. A line longer than count may
// give -1 as well (a reader may end a dialogue there) but then nothing more is read.
//
// Script: two bytes for the count, then the stream.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "socklib.h"

namespace {

// The stream as lines: each complete line (its newline seen) without its CRs, and whether
// bytes follow the last newline.
struct Lines {
  std::vector<std::string> complete;
  bool open_tail = false;
};

Lines split(const std::vector<uint8_t>& s) {
  Lines l;
  std::string cur;
  bool any = false;
  for (uint8_t c : s) {
    if (c == '\n') {
      l.complete.push_back(cur);
      cur.clear();
      any = false;
    } else if (c != '\r') {
      cur += static_cast<char>(c);
      any = true;
    } else {
      any = true;
    }
  }
  l.open_tail = any;
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vfuzz::Input in(data, size);
  const uint16_t c = in.u16();
  static const unsigned counts[] = {255, 255, 0, 1, 3, 16};
  const unsigned count = c < 0xc000 ? counts[c % 6] : c % 1024;
  const std::vector<uint8_t> stream = in.bytes(64 * 1024);

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  int big = 1 << 20;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  fcntl(sv[1], F_SETFL, O_NONBLOCK);  // a full socket ends the writing, never the run
  size_t off = 0;
  while (off < stream.size()) {
    ssize_t w = write(sv[1], stream.data() + off, stream.size() - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  shutdown(sv[1], SHUT_WR);
  if (off < stream.size()) {  // the socket would not take it all; nothing to judge
    close(sv[0]);
    close(sv[1]);
    return 0;
  }

  const Lines lines = split(stream);
  for (size_t i = 0; i <= lines.complete.size(); i++) {
    std::unique_ptr<char[]> buf(new char[count + 1]);
    std::memset(buf.get(), 0x7f, count + 1);
    const int r = sockGets(sv[0], buf.get(), count);
    if (i == lines.complete.size()) {
      VFUZZ_CHECK(r == -1, "read %d characters past the last line", r);
      break;
    }
    const std::string& want = lines.complete[i];
    if (r == -1) {
      VFUZZ_CHECK(want.size() > count, "line %zu of %zu characters not read", i, want.size());
      break;
    }
    VFUZZ_CHECK(r >= 0 && static_cast<unsigned>(r) <= count, "result %d for count %u", r, count);
    const size_t n = want.size() < count ? want.size() : count;
    VFUZZ_CHECK(static_cast<size_t>(r) == n, "line %zu: %d characters stored, %zu expected", i,
                r, n);
    VFUZZ_CHECK(std::memcmp(buf.get(), want.data(), n) == 0, "line %zu stored other characters", i);
    if (count != 0) VFUZZ_CHECK(buf[n] == '\0', "line %zu not terminated", i);
  }
  close(sv[0]);
  close(sv[1]);
  return 0;
}
