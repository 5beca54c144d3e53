// Fills a lost packet from the audio before it, free of Pd.
//
// The ring hands every block it plays (the real audio, channel by channel) to played() and
// asks conceal() for each block of a packet that never came. At the first block of a lost
// packet each channel is predicted through the packet from its last kHistory frames, by the
// better of two predictors on that channel's own recent past: a linear prediction (order
// kOrder, fitted on the last kFit frames) or a repetition of the last pitch period. Which one
// is better is decided by predicting the last packet that played from the audio before it.
//
// When the packet after the gap is at hand already (the ring has it: a gap is only known
// once a later packet came), the forecast is blended over the packet into a prediction run
// backwards from that packet, so the fill ends where it begins, and shared with the stretch
// of the past that fits both sides of the gap best (match_segment), by how well each did where
// it could be tried. What that stretch leaves unexplained just before the gap and at the start
// of the packet after runs on into the gap by the linear prediction, fading out over
// kResidualFade frames, so the fill joins both sides. The last of a run of lost packets is
// bridged so too. Otherwise the fill fades down over the packet and further over each lost
// packet after it, to silence after kFadePackets, and is cross-faded into the next real packet
// over its first kCrossfade frames. Either way it is never louder than the audio around the
// gap (the peak of the last kLevelFrames that came, fills left out, and of the packet after,
// when at hand, and the level of the loudest packet of those), and it adds no latency. All
// memory is taken in the constructor: played() and conceal() allocate nothing and make no
// system call.
#pragma once

#include <memory>

namespace vash {

class Concealer {
 public:
  static constexpr int kHistory = 2048;      // frames kept per channel
  static constexpr int kOrder = 32;          // linear prediction order
  static constexpr int kFit = 1024;          // frames the prediction is fitted on
  static constexpr double kLoading = 1e-12;  // of the mean power, on the fit's diagonal
  static constexpr int kMinLag = 32;         // pitch periods searched, in frames
  static constexpr int kMaxLag = 640;
  static constexpr int kLagWindow = 192;     // frames the period is matched over
  static constexpr int kLevelFrames = 1024;  // the audio before whose peak and level cap a fill
  static constexpr int kCrossfade = 48;      // frames of the next packet the fill fades into
  static constexpr int kFadePackets = 4;     // lost packets in a row before it is silence
  static constexpr int kMatch = 128;         // frames matched on either side of a bridged gap
  static constexpr int kDecimate = 4;        // the coarse search of that match runs at 1/4 rate
  static constexpr int kSpread = 8;          // frames each side's own lag may move from the joint one
  static constexpr int kApart = 16;          // frames the second matched lag lies from the first
  static constexpr int kResidualFade = 96;   // frames what a matched stretch leaves runs into the gap

  // channels: the most a stream can have (the ring's outlets); frames: per packet.
  Concealer(int channels, int frames_per_packet);
  Concealer(const Concealer&) = delete;
  Concealer& operator=(const Concealer&) = delete;

  // A new stream: nothing is known of the audio before.
  void reset() noexcept;
  // The audio before no longer runs on into what plays next (a long underflow, a block that
  // could not be decoded, the start-up wait): the next lost packet plays as silence until
  // enough has played again.
  void interrupt() noexcept;

  // A block of a real packet as it went out: frames pos..pos+n-1 of the packet, `channels`
  // of the stream on out[0..channels-1]. After a fill, its first frames are cross-faded in
  // place.
  void played(float* const* out, int channels, int pos, int n) noexcept;
  // A block of a lost packet: frames pos..pos+n-1 onto out[0..outlets-1]. next_known (read
  // at pos 0): next_packet() holds the packet after this one, decoded, which the fill of a
  // single lost packet then runs into instead of fading.
  // gap (read with next_known): the packets from this one to next_packet(); with 2, the one
  // after this is lost too, and both are filled at once where that fits.
  void conceal(float* const* out, int outlets, int pos, int n, bool next_known = false,
               int gap = 1) noexcept;
  // Where the caller decodes the packet after a lost one: a plane of frames_per_packet frames
  // for each channel.
  float* const* next_packet() { return next_planes_.get(); }

  // Gain of the fill at the start of the k-th lost packet in a row (0: the first).
  static float fade_gain(int k);
  int frames_per_packet() const { return frames_; }
  // Channels of the stream that played last (the ones a fill covers).
  int stream_channels() const { return channels_now_; }
  // Lost packets in a row so far (0 while real packets play).
  int run() const { return run_; }

 private:
  float* history(int c) { return hist_.get() + static_cast<size_t>(c) * kHistory; }
  float* prediction(int c) { return pred_.get() + static_cast<size_t>(c) * stride_; }
  void remember(int c, const float* x, int n);
  // The n frames just kept, in every channel, are a fill (or the audio that came); on past them.
  void mark(int n, bool fill);
  // The last kHistory frames of channel c, oldest first, into work_.
  void unroll(int c);
  // Predicts channel c through the packet and the cross-fade (pred of c).
  void predict(int c);
  // Blends channel c's forecast into the packet after the gap (next_packet()).
  void bridge(int c, float* y);
  // Holds channel c's fill y (span frames) to the level of the audio around the gap (the
  // packet after included when after_known).
  void cap(int c, float* y, int span, bool after_known);
  // Bridges channel c's forecast y (when the gap is bridged), then caps it.
  void finish(int c, float* y);
  // Fills two lost packets of channel c at once into its prediction; false where it cannot.
  bool plan(int c);
  // A stretch of the past that fits both sides of a gap of `gap` frames (before:
  // x[kHistory - kMatch..], after: the packet after), copied into y; false when none fits.
  bool match_segment(const float* x, const float* after, float* y, int gap);
  // What the stretch leaves (residual_) run on into y over the gap, from its start or its end.
  void run_on_residual(float* y, int gap, bool backwards);
  // Linear prediction: fit coef_ on the kFit frames before x[len], then run it on into y.
  void fit_lpc(const float* x, int len);
  void run_lpc(const float* x, int len, float* y, int count);
  // Fill coef_ from the kFit frames at s; false when the system cannot be solved.
  bool least_squares(const float* s);
  void burg(const float* s);
  // The last period before x[len], and that period repeated on into y.
  int find_lag(const float* x, int len);
  void run_period(const float* x, int len, int lag, float* y, int count) const;


  const int channels_;
  const int frames_;
  const int span_;  // frames predicted: the packet and the cross-fade after it
  const int stride_;  // room for a prediction: two packets and the cross-fade
  std::unique_ptr<float[]> hist_;  // channels x kHistory, a circle at write_
  std::unique_ptr<float[]> pred_;  // channels x stride_
  std::unique_ptr<bool[]> planned_;  // channels: filled for two lost packets at once
  std::unique_ptr<float[]> work_;  // kHistory + span_: one channel's past and its forecast
  std::unique_ptr<double[]> fwd_, bwd_;  // kFit: Burg's forward and backward errors
  std::unique_ptr<double[]> ext_;        // kOrder + span_: the filter's past and forecast
  std::unique_ptr<float[]> next_packet_;  // channels x frames: the packet after a lost one
  std::unique_ptr<float*[]> next_planes_;
  std::unique_ptr<float[]> blend_;  // frames: a raised cosine over the packet, for the bridge
  std::unique_ptr<float[]> coarse_;  // the past, the packet after and each lag's match, coarse
  std::unique_ptr<float[]> segment_;  // frames: a matched stretch of the past
  std::unique_ptr<float[]> lags_;  // the audio before a period is searched, at a quarter of the rate
  std::unique_ptr<float[]> residual_;  // kOrder + frames: what a stretch leaves, and its forecast
  // 2 x kHistory: in step with hist_, 1 where a fill was kept; then the same oldest first
  std::unique_ptr<unsigned char[]> filled_;
  double match_error_ = 1;     // of the matched stretches, on both sides of the gap, to their energy
  double forecast_error_ = 1;  // of the forecast that won, on the last packet, to its energy
  static_assert(kOrder % 4 == 0, "the filter runs in four lanes");
  double coef_[kOrder + 1] = {0};
  float rise_[kCrossfade] = {};  // the cross-fade's rising half
  double cov_[kOrder + 1][kOrder + 1] = {};
  double chol_[kOrder][kOrder] = {};

  int write_ = 0;      // where the next frame of every channel goes in its history
  int valid_ = 0;      // frames of history that ran into the present without a break
  int channels_now_ = 0;  // channels of the stream that played last
  int run_ = 0;        // lost packets in a row, the one being filled included
  bool ready_ = false;  // the packet being filled has been predicted
  bool tail_ = false;  // the last packet was filled: the next real one fades in
  bool bridged_ = false;  // the packet being filled runs into the one after it
  bool plan_ = false;  // two packets of this run were filled at once (planned_ channels)
  int plan_at_ = 0;    // the first of them: run_ as it was then
};

}  // namespace vash
