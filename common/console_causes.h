// The console lines of the sender's core and of the halves, by cause: each cause has one
// level, one voice and one wording, in this table and nowhere else. The cores word a cause
// (its wording filled in, no name in front) and hand it on; the Pd layer puts the class's
// name in front and posts it at the cause's level (pdlayer/console.h).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace vash {

enum class Level : unsigned char { kPost, kError };

// Whose name a receiving half puts in front of the line: the class's own, or the receiver's,
// which the tester keeps on the lines it shares with vashrx~. A sending half has only its
// class's name.
enum class Voice : unsigned char { kOwn, kReceiver };

enum class Cause {
  // sender, messages
  kAlreadyConnecting,
  kAlreadyConnected,
  kNoWorker,
  kChannelsSet,    // count
  kNotCompiled,    // "mp3" or "aac"
  kFormatSet,      // the name as sent
  kFormatRefused,  // the name as sent
  kConnectPortRefused,  // the port asked (double), the smallest and the largest, the default
  // sender, connection worker
  kConnectFailed,  // host, port
  kBadHost,
  kNoPriority,
  kConnected,      // host, port
  // a socket call failed: label ("send tag", "recv data", "socket", ...), system text, its
  // error number
  kSocketCall,
  // a DSP block size that does not divide a packet: frames per packet
  kBlockSize,
  // receiver, intake
  kCutShort,
  kCounterJumped,
  kShortHeader,
  kNotHeader,        // datagram size
  kTooManyChannels,  // channels
  kBadHeader,        // framesize, channels
  kAacDropped,
  kLate,
  // receiver, what recurring dropouts come from (one line at a time, held back together)
  kAdviceBursts,        // packets in the largest burst
  kAdviceBurstsBeyond,  // packets in the largest burst, more than the ring holds
  kAdviceStall,         // ms
  kAdviceLoss,          // packets lost, of packets
  kAdviceSlow,          // percent
  kAdviceJitter,        // ms
  kAdviceJitterAuto,    // ms, the highest threshold auto goes to
  kRateMismatch,        // the stream's rate, this Pd's rate (Hz)
  // sender, mtu and keep
  kMtuSet,           // bytes
  kMtuOff,
  kMtuRefused,       // the value asked (double), the smallest and the largest
  kKeepOn,
  kKeepOff,
  kSendRefusedKept,  // the call, the error's text, its number
  kSendsThrough,
  // a descriptor past what Pd's poll loop holds: the descriptor, the most it holds
  kPortNotInPoll,
  kWakeupNotInPoll,
  // receiving half, port: the port asked (double), the smallest and the largest
  kPortRefused,
  // a creation argument out of its range: what was asked (double), what of ("channels",
  // "slot"...), what is used
  kCreationClamped,
  kCount
};

struct CauseLine {
  Cause cause;
  Level level;
  Voice voice;
  const char* wording;  // printf format of what follows "<name>: "
};

inline constexpr CauseLine kCauseLines[] = {
    {Cause::kAlreadyConnecting, Level::kPost, Voice::kOwn, "already trying to connect"},
    {Cause::kAlreadyConnected, Level::kPost, Voice::kOwn, "already connected"},
    {Cause::kNoWorker, Level::kPost, Voice::kOwn, "could not start the connection worker"},
    {Cause::kChannelsSet, Level::kPost, Voice::kOwn, "channels set to %d"},
    {Cause::kNotCompiled, Level::kError, Voice::kOwn, "not compiled with %s support"},
    {Cause::kFormatSet, Level::kPost, Voice::kOwn, "format set to %s"},
    {Cause::kFormatRefused, Level::kError, Voice::kOwn, "format %s refused: float, 16bit or 8bit"},
    {Cause::kConnectPortRefused, Level::kError, Voice::kOwn,
     "connect to port %g refused: ports are %d to %d (0 or none: %d)"},
    {Cause::kConnectFailed, Level::kPost, Voice::kOwn, "connection to %s on port %d failed"},
    {Cause::kBadHost, Level::kPost, Voice::kOwn, "bad host?"},
    {Cause::kNoPriority, Level::kError, Voice::kOwn, "setsockopt(SO_PRIORITY) failed"},
    {Cause::kConnected, Level::kPost, Voice::kOwn, "connected host %s on port %d"},
    {Cause::kSocketCall, Level::kPost, Voice::kReceiver, "%s: %s (%d)"},
    {Cause::kBlockSize, Level::kError, Voice::kOwn,
     "signal vector size too large (needs to be even divisor of %d)"},
    {Cause::kCutShort, Level::kError, Voice::kReceiver, "packet cut short by the next header, dropped"},
    {Cause::kCounterJumped, Level::kPost, Voice::kReceiver, "packet counter jumped: the stream starts over"},
    {Cause::kShortHeader, Level::kError, Voice::kReceiver, "got incomplete header tag"},
    {Cause::kNotHeader, Level::kError, Voice::kReceiver,
     "datagram of %d bytes where a header was expected, dropped"},
    {Cause::kTooManyChannels, Level::kError, Voice::kOwn, "incoming stream has too many channels (%d)"},
    {Cause::kBadHeader, Level::kError, Voice::kOwn, "bad header (framesize %d, channels %d), dropped"},
    {Cause::kAacDropped, Level::kError, Voice::kReceiver, "don't know how to decode AAC format"},
    {Cause::kLate, Level::kPost, Voice::kReceiver, "late or repeated packet dropped"},
    {Cause::kAdviceBursts, Level::kPost, Voice::kReceiver,
     "packets arrive in bursts of up to %d; `reset auto` or a larger ring would hold them"},
    {Cause::kAdviceBurstsBeyond, Level::kPost, Voice::kReceiver,
     "packets arrive in bursts of up to %d, more than this ring holds; a larger ring would hold "
     "them"},
    {Cause::kAdviceStall, Level::kPost, Voice::kReceiver,
     "the stream stopped for %d ms (the sender paused, or the network held its packets); no "
     "threshold holds that"},
    {Cause::kAdviceLoss, Level::kPost, Voice::kReceiver,
     "%d of %d packets were lost on the way; `follow 1` keeps the others in time"},
    {Cause::kAdviceSlow, Level::kPost, Voice::kReceiver,
     "packets arrive %.2g %% slower than they play (the sender's clock is slower); `resample 1` "
     "follows it"},
    {Cause::kAdviceJitter, Level::kPost, Voice::kReceiver,
     "packets come up to %d ms late (network jitter); `reset auto` or a higher threshold would "
     "hold them"},
    {Cause::kAdviceJitterAuto, Level::kPost, Voice::kReceiver,
     "packets come up to %d ms late (network jitter); the threshold rises with each underflow, "
     "up to %d"},
    {Cause::kRateMismatch, Level::kPost, Voice::kReceiver,
     "the stream arrives at about %d Hz, this Pd runs at %d Hz"},
    {Cause::kMtuSet, Level::kPost, Voice::kOwn, "mtu %d: a packet's payload goes in datagrams of at most that many bytes"},
    {Cause::kMtuOff, Level::kPost, Voice::kOwn, "mtu 0: a packet's payload goes in one datagram"},
    {Cause::kMtuRefused, Level::kError, Voice::kOwn,
     "mtu %g refused: 0 (one datagram) or %d to %d bytes"},
    {Cause::kKeepOn, Level::kPost, Voice::kOwn,
     "keep 1: a send the far end refuses keeps the link, which goes on when it listens again"},
    {Cause::kKeepOff, Level::kPost, Voice::kOwn, "keep 0: a send the far end refuses closes the link"},
    {Cause::kSendRefusedKept, Level::kPost, Voice::kOwn,
     "%s: %s (%d): nothing listens there now; the link is kept (keep 1)"},
    {Cause::kSendsThrough, Level::kPost, Voice::kOwn, "sends go through again"},
    {Cause::kPortNotInPoll, Level::kError, Voice::kOwn,
     "socket %d does not fit Pd's poll loop (at most %d descriptors): port not opened"},
    {Cause::kWakeupNotInPoll, Level::kError, Voice::kOwn,
     "descriptor %d does not fit Pd's poll loop (at most %d descriptors): no connection"},
    {Cause::kPortRefused, Level::kError, Voice::kOwn, "port %g refused: ports are %d to %d"},
    {Cause::kCreationClamped, Level::kPost, Voice::kOwn, "%g %s asked, using %d"},
};

constexpr int kCauses = static_cast<int>(Cause::kCount);
static_assert(sizeof kCauseLines / sizeof kCauseLines[0] == kCauses, "a cause without its line");

constexpr bool causes_in_order() {
  for (int i = 0; i < kCauses; i++)
    if (static_cast<int>(kCauseLines[i].cause) != i) return false;
  return true;
}
static_assert(causes_in_order(), "the table is indexed by cause");

constexpr const CauseLine& cause_line(Cause c) { return kCauseLines[static_cast<int>(c)]; }

// The cause's wording filled in with the arguments it names (see the enum), into dst.
inline const char* vword(char* dst, size_t len, Cause c, va_list ap) {
  vsnprintf(dst, len, cause_line(c).wording, ap);
  return dst;
}
inline const char* word(char* dst, size_t len, Cause c, ...) {
  va_list ap;
  va_start(ap, c);
  vword(dst, len, c, ap);
  va_end(ap);
  return dst;
}

}  // namespace vash
