// What every fuzz target shares: reading the fuzzer's bytes as a script, a small generator
// for bulk data, the failure report, and a private network for targets that bind ports.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vfuzz {

// The input read from the front, one field at a time; past its end every field reads 0, so
// any byte string is a complete script (and a seed file is easy to write by hand).
class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool done() const { return p_ >= end_; }
  size_t left() const { return static_cast<size_t>(end_ - p_); }
  uint8_t u8() { return p_ < end_ ? *p_++ : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
  uint32_t u32() { return u16() | (static_cast<uint32_t>(u16()) << 16); }
  int32_t i32() { return static_cast<int32_t>(u32()); }
  bool flag() { return u8() & 1; }
  // 0..n-1
  int below(int n) { return n <= 1 ? 0 : static_cast<int>(u8() % n); }
  template <typename T, size_t N>
  const T& pick(const T (&table)[N]) { return table[u8() % N]; }
  // Up to n bytes, as many as are left.
  std::vector<uint8_t> bytes(size_t n) {
    if (n > left()) n = left();
    std::vector<uint8_t> out(p_, p_ + n);
    p_ += n;
    return out;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// splitmix64: bulk bytes and samples from a few input bytes.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  void fill(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(next() >> 32);
  }
  // A signal sample: mostly ordinary values, now and then one a codec must survive.
  float sample() {
    static const float special[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -0.5f, 1.5f, -1.5f,
                                    0.999f, -1.001f, 1e30f, -1e30f, 3e38f, 1e-40f,
                                    __builtin_inff(), -__builtin_inff(), __builtin_nanf("")};
    const uint64_t r = next();
    if ((r & 15) == 0) return special[(r >> 8) % (sizeof special / sizeof special[0])];
    if ((r & 15) == 1) {
      float f;
      uint32_t bits = static_cast<uint32_t>(r >> 32);
      std::memcpy(&f, &bits, 4);
      return f;  // any bit pattern
    }
    return static_cast<float>(static_cast<int64_t>(r >> 11) % 4000001 - 2000000) * 1e-6f;
  }

 private:
  uint64_t s_;
};

// A broken invariant: print what broke and abort, so libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline void fail(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("INVARIANT BROKEN: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  abort();
}

#define VFUZZ_CHECK(cond, ...)        \
  do {                                \
    if (!(cond)) ::vfuzz::fail(__VA_ARGS__); \
  } while (0)

// Moves the process into a network of its own, so that ports it binds never collide with
// anything else on the host (tests running beside the fuzzer). As root a plain network
// namespace; otherwise a user namespace with one, where the kernel allows it. Call before
// any thread starts.
inline void private_network() {
  if (unshare(CLONE_NEWNET) == 0) return;
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) return;
  fprintf(stderr, "fuzz: no private network (%s); ports are bound on the host's\n",
          strerror(errno));
}

}  // namespace vfuzz
