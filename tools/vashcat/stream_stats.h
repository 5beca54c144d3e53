// What a monitor learns from the headers of a stream: the packet order from the counter
// (lost, reordered, duplicated) and the arrival jitter against the sender's schedule.
#pragma once

#include <bitset>
#include <cstdint>
#include <deque>
#include <string>

namespace vashcat {

// The packet rate of a stream is its sample rate / 128. A measured sample rate within 2% of
// a usual one is taken as that one; otherwise it is rounded to whole Hz.
int snap_rate(double measured_hz);

// Classifies each packet by its counter against the highest counter seen so far.
class CounterOrder {
 public:
  enum Kind {
    kFirst,      // the first packet, or the first after a restart
    kNext,       // highest + 1
    kGap,        // beyond highest + 1: `missing` packets are (so far) lost
    kLate,       // behind the highest and not seen yet: it arrived out of order
    kDuplicate,  // behind or at the highest and seen already
    kRestart,    // far behind (a sender that reconnected counts from 1 again) or absurdly
                 // far ahead: a new sequence starts here
  };
  struct Result {
    Kind kind;
    int64_t missing = 0;  // kGap: packets skipped; kLate: 1 when it had been counted missing
    int64_t ext = 0;      // the packet's place in the run, counted from the first packet
  };
  static constexpr int kWindow = 4096;          // late packets are recognised this far back
  static constexpr int64_t kMaxJump = 1 << 22;  // about 3 hours of packets at 48 kHz

  Result add(int32_t counter);

 private:
  bool started_ = false;
  int32_t highest_ = 0;
  int64_t ext_highest_ = 0;
  int64_t run_start_ext_ = 0;
  std::bitset<kWindow> seen_;
};

struct Figures {
  bool any = false;  // a packet has come
  int channels = 0;
  int format = 0;
  int framesize = 0;
  int rate = 0;  // 0 while not known
  bool rate_guessed = false;
  float bitrate_kbps = 0;
  int64_t received = 0;  // every complete packet, duplicates included
  int64_t lost = 0;      // counters skipped and not come late
  int64_t reordered = 0;
  int64_t duplicated = 0;
  int64_t restarts = 0;
  int64_t refused = 0;   // datagrams the intake refused (short or bad headers)
  bool have_jitter = false;
  double jitter_mean_ms = 0;
  double jitter_worst_ms = 0;
  int ring_packets = 0;  // packets a receiver must hold to ride out that jitter
};

// Counts are kept from the start; the jitter of take_interval() covers the packets since its
// last call, that of total() the whole run.
//
// Jitter: packet n is due at t0 + n x 128 / rate, where t0 makes the earliest packet of the
// last ten seconds exactly on time; a packet's jitter is how much later than due it
// arrives. A receiver that starts playing with the first packet it gets needs
// 1 + ceil(worst / packet time) packets in its ring never to run dry.
class StreamStats {
 public:
  explicit StreamStats(int rate = 0);  // 0: guessed from the first second of packets

  void add(int32_t counter, int channels, int format, int framesize, int64_t arrival_ns);
  void add_refused() { refused_++; }

  Figures take_interval();
  Figures total() const;

 private:
  struct Jitter {
    double sum = 0;
    int64_t n = 0;
    double worst = 0;
    void add(double late) {
      sum += late;
      n++;
      if (late > worst) worst = late;
    }
  };
  Figures counts() const;
  void fill_jitter(Figures& f, const Jitter& j) const;
  void time_packet(int64_t ext, int64_t t);
  void close_bin();

  CounterOrder order_;
  int rate_;
  bool guessed_ = false;
  int channels_ = 0, format_ = 0, framesize_ = 0;
  bool any_ = false;
  int64_t received_ = 0, lost_ = 0, reordered_ = 0, duplicated_ = 0, restarts_ = 0, refused_ = 0;
  // Rate guess: the first packet of the run and the latest.
  int64_t guess_ext0_ = 0, guess_t0_ = 0;
  bool guess_started_ = false;
  // Earliest offset (arrival - schedule) per interval, for the last ten intervals.
  std::deque<double> bin_min_;
  double cur_min_ = 0;
  bool cur_has_ = false;
  int64_t bin_start_ = 0;
  Jitter interval_, total_;
};

// One line of figures: "<label>  2 ch _16bit_  44100 Hz  1411.2 kbit/s  received ...".
std::string format_figures(const std::string& label, const Figures& f);

}  // namespace vashcat
