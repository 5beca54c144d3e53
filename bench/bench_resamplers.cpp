// The candidate converters for the clock follower, driven the way the follower drives its own:
// planar float channels pulled from the ring 32 frames at a time, 64-frame output blocks at
// 48 kHz, and an input/output ratio near 1 + 208e-6 (a sender 208 ppm fast) that drifts by
// +-50 ppm over a 10 s period and is set again before every block. Everything streams: one
// block a call, never a whole signal at once.
//
//   build/bench/bench_resamplers                       CPU, every candidate and channel count
//   build/bench/bench_resamplers --benchmark_filter=speex5/32
//   build/bench/bench_resamplers --table               quality, memory and latency (markdown)
//
// CPU: ns per output frame per channel (the "per_frame_channel" counter), including what the
// follower would do around the call for that library: libsamplerate takes interleaved frames,
// so the pieces are interleaved and the output de-interleaved as the follower does; speexdsp
// runs one state for all channels, called channel by channel on the planar pieces; soxr takes
// the planar pieces whole (its split layout).
//
// The table: SINAD of a 997 Hz and a 19 kHz sine at -6 dBFS over one-second windows after 2 s
// of settling (the worst of 10), the level of a 20 kHz sine (dB against its input), the
// added delay in frames (frames taken from the ring but not yet played, from the phase of a
// 40 Hz sine: this includes half a pull, 16 frames, for every candidate), and the heap a
// 32-channel converter holds after a second of running (counted through glibc's malloc, so
// only where malloc is glibc's), the allocations made while it ran (should be 0), and what a
// call that sets a new ratio costs by itself on 32 channels (speexdsp designs its filter
// table again at every change).
//
// The SINAD fit: the ratio moves, so the output's frequency moves with it (by up to 31 ppm a
// second). Each window is fitted by least squares to an offset plus a sine and a cosine at
// the window's mean frequency, each weighted by a Legendre polynomial of degree 8 in time:
// a slowly moving amplitude and phase (a band of a few Hz about the tone) count as the
// signal, everything else as noise and distortion. The row "exact" (the ideal output,
// computed from the ratio's phase, in float) shows the fit's own floor.
#include <benchmark/benchmark.h>
#include <samplerate.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef VASH_HAVE_SPEEXDSP
#include <speex/speex_resampler.h>
#endif
#ifdef VASH_HAVE_SOXR
#include <soxr.h>
#endif

// The heap is counted by the tests' counting malloc (tests/follower).
#include "counting_malloc.h"
#if !VASH_COUNT_ALLOCATIONS
namespace {
bool counting = false;
long allocations = 0;
long long live_bytes = 0;
}  // namespace
#endif

namespace {

constexpr double kRate = 48000;
constexpr int kBlock = 64;       // output frames per DSP block
constexpr int kPull = 32;        // frames taken from the ring at a time
constexpr double kBase = 1 + 208e-6;
constexpr double kDrift = 50e-6;
constexpr double kDriftPeriod = 10;  // seconds

// Input frames per output frame at output time t (seconds).
double ratio_at(double t) { return kBase + kDrift * std::sin(2 * M_PI * t / kDriftPeriod); }

// One converter, fed planar pieces and asked for planar output.
class Converter {
 public:
  virtual ~Converter() = default;
  // Input frames per output frame from now on.
  virtual void set_ratio(double in_per_out) = 0;
  // A piece of `frames` planar frames (at most kPull) for the converter.
  virtual void push(const float* const* in, int frames) = 0;
  // Up to `frames` output frames to out[c] + offset; returns how many. Fewer: it wants a piece.
  virtual int produce(float* const* out, int offset, int frames) = 0;
};

// ---- libsamplerate: interleaved, as the follower uses it ----
class SrcConverter : public Converter {
 public:
  SrcConverter(int type, int channels)
      : nch_(channels), in_(static_cast<size_t>(2 * kPull) * channels),
        out_(static_cast<size_t>(kBlock) * channels) {
    int err = 0;
    st_ = src_new(type, channels, &err);
    if (!st_) throw std::runtime_error(src_strerror(err));
  }
  ~SrcConverter() override { src_delete(st_); }
  void set_ratio(double r) override { ratio_ = 1.0 / r; }
  void push(const float* const* in, int frames) override {
    // What is left moves to the front; the piece is interleaved after it.
    std::memmove(in_.data(), in_.data() + static_cast<size_t>(pos_) * nch_,
                 sizeof(float) * static_cast<size_t>(left_) * nch_);
    pos_ = 0;
    float* d = in_.data() + static_cast<size_t>(left_) * nch_;
    for (int f = 0; f < frames; f++)
      for (int c = 0; c < nch_; c++) *d++ = in[c][f];
    left_ += frames;
  }
  int produce(float* const* out, int offset, int frames) override {
    SRC_DATA d{};
    d.data_in = in_.data() + static_cast<size_t>(pos_) * nch_;
    d.input_frames = left_;
    d.data_out = out_.data();
    d.output_frames = frames;
    d.src_ratio = ratio_;
    if (src_process(st_, &d) != 0) return 0;
    pos_ += static_cast<int>(d.input_frames_used);
    left_ -= static_cast<int>(d.input_frames_used);
    const int gen = static_cast<int>(d.output_frames_gen);
    const float* s = out_.data();
    for (int f = 0; f < gen; f++)
      for (int c = 0; c < nch_; c++) out[c][offset + f] = *s++;
    return gen;
  }

 private:
  SRC_STATE* st_ = nullptr;
  int nch_;
  std::vector<float> in_, out_;
  int pos_ = 0, left_ = 0;
  double ratio_ = 1;
};

// Planar staging for the libraries that take planar input.
class PlanarStage {
 public:
  PlanarStage(int channels) : nch_(channels), buf_(static_cast<size_t>(2 * kPull) * channels) {
    for (int c = 0; c < channels; c++) ptr_.push_back(buf_.data() + static_cast<size_t>(c) * 2 * kPull);
  }
  void push(const float* const* in, int frames) {
    for (int c = 0; c < nch_; c++) {
      std::memmove(ptr_[c], ptr_[c] + pos_, sizeof(float) * left_);
      std::memcpy(ptr_[c] + left_, in[c], sizeof(float) * frames);
    }
    pos_ = 0;
    left_ += frames;
  }
  const float* at(int c) const { return ptr_[c] + pos_; }
  int left() const { return left_; }
  void used(int n) { pos_ += n, left_ -= n; }
  int channels() const { return nch_; }

 private:
  int nch_;
  std::vector<float> buf_;
  std::vector<float*> ptr_;
  int pos_ = 0, left_ = 0;
};

#ifdef VASH_HAVE_SPEEXDSP
// ---- speexdsp: one state for all channels, called per channel on the planar pieces. The
// ratio is a fraction num / den of 32-bit integers, and every change of it rescales the
// filter's phase (a fraction over den) to the new den in 32-bit arithmetic: speexdsp 1.2.1
// refuses the change (RESAMPLER_ERR_OVERFLOW, the ratio left as it was) whenever phase x den
// would not fit, which for a den much above 65536 is nearly always; and a den that changes
// from call to call (speex reduces the fraction by its greatest common divisor) crashed it
// within seconds here. So den is the largest prime below 65536, fixed: the ratio moves in
// steps of 1/65521, 15 ppm. ----
class SpeexConverter : public Converter {
 public:
  static constexpr spx_uint32_t kDen = 65521;
  SpeexConverter(int quality, int channels, int hold_blocks)
      : stage_(channels), hold_(hold_blocks) {
    int err = 0;
    st_ = speex_resampler_init_frac(channels, static_cast<spx_uint32_t>(std::lround(kBase * kDen)),
                                    kDen, 48000, 48000, quality, &err);
    if (!st_) throw std::runtime_error(speex_resampler_strerror(err));
    speex_resampler_skip_zeros(st_);
  }
  ~SpeexConverter() override { speex_resampler_destroy(st_); }
  void set_ratio(double r) override {
    if (count_++ % hold_ != 0) return;
    const int err = speex_resampler_set_rate_frac(
        st_, static_cast<spx_uint32_t>(std::lround(r * kDen)), kDen, 48000, 48000);
    if (err != RESAMPLER_ERR_SUCCESS) {
      std::fprintf(stderr, "speexdsp refused the ratio: %s\n", speex_resampler_strerror(err));
      std::abort();
    }
  }
  void push(const float* const* in, int frames) override { stage_.push(in, frames); }
  int produce(float* const* out, int offset, int frames) override {
    spx_uint32_t used = 0, gen = 0;
    for (int c = 0; c < stage_.channels(); c++) {
      spx_uint32_t in_len = static_cast<spx_uint32_t>(stage_.left());
      spx_uint32_t out_len = static_cast<spx_uint32_t>(frames);
      speex_resampler_process_float(st_, static_cast<spx_uint32_t>(c), stage_.at(c), &in_len,
                                    out[c] + offset, &out_len);
      used = in_len, gen = out_len;
    }
    stage_.used(static_cast<int>(used));
    return static_cast<int>(gen);
  }

 private:
  SpeexResamplerState* st_ = nullptr;
  PlanarStage stage_;
  int hold_;
  long count_ = 0;
};
#endif

#ifdef VASH_HAVE_SOXR
// ---- soxr's variable-rate mode, split (planar) float in and out ----
class SoxrConverter : public Converter {
 public:
  SoxrConverter(unsigned long recipe, int channels, size_t slew)
      : stage_(channels), in_(channels), out_(channels), slew_(slew) {
    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    const soxr_quality_spec_t q = soxr_quality_spec(recipe, SOXR_VR);
    const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    // In variable-rate mode the first ratio is the largest that will be asked for.
    st_ = soxr_create(1.02, 1, static_cast<unsigned>(channels), &err, &io, &q, &rt);
    if (!st_ || err) throw std::runtime_error(soxr_strerror(err));
    err = soxr_set_io_ratio(st_, kBase, 0);
    if (err) throw std::runtime_error(soxr_strerror(err));
  }
  ~SoxrConverter() override { soxr_delete(st_); }
  void set_ratio(double r) override { soxr_set_io_ratio(st_, r, slew_); }
  void push(const float* const* in, int frames) override { stage_.push(in, frames); }
  int produce(float* const* out, int offset, int frames) override {
    for (int c = 0; c < stage_.channels(); c++) {
      in_[c] = stage_.at(c);
      out_[c] = out[c] + offset;
    }
    size_t idone = 0, odone = 0;
    soxr_process(st_, in_.data(), static_cast<size_t>(stage_.left()), &idone, out_.data(),
                 static_cast<size_t>(frames), &odone);
    stage_.used(static_cast<int>(idone));
    return static_cast<int>(odone);
  }
  int left() const { return stage_.left(); }

 private:
  soxr_t st_ = nullptr;
  PlanarStage stage_;
  std::vector<const float*> in_;
  std::vector<float*> out_;
  size_t slew_;
};
#endif

struct Candidate {
  std::string name;
  std::string setting;
  std::function<std::unique_ptr<Converter>(int channels)> make;
};

std::vector<Candidate> candidates() {
  std::vector<Candidate> v;
  v.push_back({"src_linear", "libsamplerate SRC_LINEAR",
               [](int n) { return std::make_unique<SrcConverter>(SRC_LINEAR, n); }});
  v.push_back({"src_fastest", "libsamplerate SRC_SINC_FASTEST",
               [](int n) { return std::make_unique<SrcConverter>(SRC_SINC_FASTEST, n); }});
  v.push_back({"src_medium", "libsamplerate SRC_SINC_MEDIUM_QUALITY (today's default)",
               [](int n) { return std::make_unique<SrcConverter>(SRC_SINC_MEDIUM_QUALITY, n); }});
#ifdef VASH_HAVE_SPEEXDSP
  for (int q : {3, 5, 7, 10})
    v.push_back({"speex" + std::to_string(q),
                 "speexdsp quality " + std::to_string(q) + ", ratio set every block",
                 [q](int n) { return std::make_unique<SpeexConverter>(q, n, 1); }});
  for (int q : {3, 5, 7})
    v.push_back({"speex" + std::to_string(q) + "_hold16",
                 "speexdsp quality " + std::to_string(q) + ", ratio set every 16th block",
                 [q](int n) { return std::make_unique<SpeexConverter>(q, n, 16); }});
#endif
#ifdef VASH_HAVE_SOXR
  // (SOXR_LQ and SOXR_MQ give the very same output as SOXR_HQ in this mode.)
  v.push_back({"soxr_hq", "soxr SOXR_HQ + SOXR_VR, slew over the block",
               [](int n) { return std::make_unique<SoxrConverter>(SOXR_HQ, n, kBlock); }});
  v.push_back({"soxr_vhq", "soxr SOXR_VHQ + SOXR_VR, slew over the block",
               [](int n) { return std::make_unique<SoxrConverter>(SOXR_VHQ, n, kBlock); }});
  v.push_back({"soxr_hq_step", "soxr SOXR_HQ + SOXR_VR, ratio stepped (slew 0)",
               [](int n) { return std::make_unique<SoxrConverter>(SOXR_HQ, n, 0); }});
#endif
  return v;
}

// Drives a converter as the follower does: per block the ratio, then output until the block
// is full, a piece pulled from the source whenever the converter wants one.
class Driver {
 public:
  using Source = std::function<void(float* const* planar, int frames, long first)>;
  Driver(Converter& conv, int channels, Source source)
      : conv_(conv), nch_(channels), source_(std::move(source)),
        piece_(static_cast<size_t>(kPull) * channels) {
    for (int c = 0; c < channels; c++) planes_.push_back(piece_.data() + static_cast<size_t>(c) * kPull);
  }
  // One block into out; false if the converter stopped giving output.
  bool block(float* const* out, double ratio) {
    conv_.set_ratio(ratio);
    int got = 0;
    for (int guard = 0; got < kBlock; guard++) {
      if (guard > 64) return false;
      const int gen = conv_.produce(out, got, kBlock - got);
      got += gen;
      if (got < kBlock && gen == 0) {
        source_(planes_.data(), kPull, pulled_);
        conv_.push(planes_.data(), kPull);
        pulled_ += kPull;
      }
    }
    played_ += kBlock;
    return true;
  }
  long pulled() const { return pulled_; }
  long played() const { return played_; }

 private:
  Converter& conv_;
  int nch_;
  Source source_;
  std::vector<float> piece_;
  std::vector<float*> planes_;
  long pulled_ = 0, played_ = 0;
};

// ---- CPU ----

void cost(benchmark::State& state, const Candidate* cand) {
  const int channels = static_cast<int>(state.range(0));
  // A looped chord, a different phase in every channel.
  constexpr int kLoop = 4800;
  std::vector<float> src(static_cast<size_t>(kLoop) * channels);
  for (int c = 0; c < channels; c++)
    for (int i = 0; i < kLoop; i++)
      src[static_cast<size_t>(c) * kLoop + i] = static_cast<float>(
          0.3 * std::sin(2 * M_PI * 440 * i / kRate + c) + 0.2 * std::sin(2 * M_PI * 1210 * i / kRate));
  auto source = [&](float* const* p, int frames, long first) {
    const int at = static_cast<int>(first % kLoop);  // kLoop is a multiple of kPull
    for (int c = 0; c < channels; c++)
      std::memcpy(p[c], src.data() + static_cast<size_t>(c) * kLoop + at, sizeof(float) * frames);
  };
  auto conv = cand->make(channels);
  Driver drv(*conv, channels, source);
  std::vector<std::vector<float>> out(channels, std::vector<float>(kBlock));
  std::vector<float*> outp;
  for (auto& o : out) outp.push_back(o.data());
  long blocks = 0;
  for (auto _ : state) {
    if (!drv.block(outp.data(), ratio_at(blocks * kBlock / kRate))) {
      state.SkipWithError("the converter gave no output");
      break;
    }
    blocks++;
    benchmark::DoNotOptimize(outp[0][0]);
    benchmark::ClobberMemory();
  }
  state.counters["per_frame_channel"] = benchmark::Counter(
      kBlock * channels, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// ---- quality ----

// Least squares of y against an offset and Legendre-weighted cosine and sine at w; returns
// {SINAD dB, amplitude (rms * sqrt 2)}.
struct Fit {
  double sinad_db, amplitude;
};
Fit envelope_fit(const float* y, int n, double w, int degree) {
  const int m = 2 * (degree + 1) + 1;
  std::vector<double> a(static_cast<size_t>(m) * m), b(m), x(m), basis(m);
  auto fill = [&](int i) {
    const double u = 2.0 * i / (n - 1) - 1;
    double p0 = 1, p1 = u;
    const double cs = std::cos(w * i), sn = std::sin(w * i);
    for (int k = 0; k <= degree; k++) {
      const double p = k == 0 ? 1 : (k == 1 ? u : 0);
      double pk = p;
      if (k >= 2) {
        pk = ((2 * k - 1) * u * p1 - (k - 1) * p0) / k;
        p0 = p1, p1 = pk;
      }
      basis[2 * k] = pk * cs;
      basis[2 * k + 1] = pk * sn;
    }
    basis[m - 1] = 1;
  };
  for (int i = 0; i < n; i++) {
    fill(i);
    for (int p = 0; p < m; p++) {
      b[p] += basis[p] * y[i];
      for (int q = 0; q <= p; q++) a[static_cast<size_t>(p) * m + q] += basis[p] * basis[q];
    }
  }
  for (int p = 0; p < m; p++)
    for (int q = p + 1; q < m; q++) a[static_cast<size_t>(p) * m + q] = a[static_cast<size_t>(q) * m + p];
  // Gaussian elimination with partial pivoting.
  std::vector<int> idx(m);
  for (int p = 0; p < m; p++) {
    int piv = p;
    for (int r = p + 1; r < m; r++)
      if (std::fabs(a[static_cast<size_t>(r) * m + p]) > std::fabs(a[static_cast<size_t>(piv) * m + p])) piv = r;
    if (piv != p) {
      for (int k = 0; k < m; k++) std::swap(a[static_cast<size_t>(p) * m + k], a[static_cast<size_t>(piv) * m + k]);
      std::swap(b[p], b[piv]);
    }
    for (int r = p + 1; r < m; r++) {
      const double f = a[static_cast<size_t>(r) * m + p] / a[static_cast<size_t>(p) * m + p];
      for (int k = p; k < m; k++) a[static_cast<size_t>(r) * m + k] -= f * a[static_cast<size_t>(p) * m + k];
      b[r] -= f * b[p];
    }
  }
  for (int p = m - 1; p >= 0; p--) {
    double v = b[p];
    for (int k = p + 1; k < m; k++) v -= a[static_cast<size_t>(p) * m + k] * x[k];
    x[p] = v / a[static_cast<size_t>(p) * m + p];
  }
  double sig = 0, res = 0;
  for (int i = 0; i < n; i++) {
    fill(i);
    double s = 0;
    for (int p = 0; p < m - 1; p++) s += x[p] * basis[p];
    const double e = y[i] - s - x[m - 1];
    sig += s * s;
    res += e * e;
  }
  return {10 * std::log10(sig / std::max(res, 1e-300)), std::sqrt(2 * sig / n)};
}

constexpr double kAmp = 0.5;  // -6 dBFS
constexpr int kSettle = 2, kWindows = 10;

// Output of one channel over kSettle + kWindows seconds for a sine of `hz`, with the moving
// ratio; `exact` computes the ideal output instead (the fit's own floor).
std::vector<float> run_sine(const Candidate* cand, double hz, bool drift, std::vector<long>* pulled) {
  const long total = static_cast<long>((kSettle + kWindows) * kRate);
  std::vector<float> y(static_cast<size_t>(total));
  const double w = 2 * M_PI * hz / kRate;
  auto ratio = [&](long block) { return drift ? ratio_at(block * kBlock / kRate) : kBase; };
  if (!cand) {
    // The ideal: the input position advances by the ratio of each block.
    double x = 0;
    for (long i = 0; i < total; i++) {
      y[static_cast<size_t>(i)] = static_cast<float>(kAmp * std::sin(w * x));
      x += ratio(i / kBlock);
    }
    return y;
  }
  auto source = [&](float* const* p, int frames, long first) {
    for (int i = 0; i < frames; i++) p[0][i] = static_cast<float>(kAmp * std::sin(w * (first + i)));
  };
  auto conv = cand->make(1);
  Driver drv(*conv, 1, source);
  float* out[1];
  for (long b = 0; b * kBlock < total; b++) {
    out[0] = y.data() + b * kBlock;
    if (!drv.block(out, ratio(b))) break;
    if (pulled) pulled->push_back(drv.pulled());
  }
  return y;
}

double worst_sinad(const Candidate* cand, double hz, bool drift = true) {
  const std::vector<float> y = run_sine(cand, hz, drift, nullptr);
  double worst = 1e9;
  for (int k = 0; k < kWindows; k++) {
    const long n0 = static_cast<long>((kSettle + k) * kRate);
    // The window's mean ratio sets its frequency in output samples.
    double r = 0;
    for (int i = 0; i < kRate; i += kBlock) r += drift ? ratio_at((n0 + i) / kRate) : kBase;
    r /= kRate / kBlock;
    worst = std::min(worst, envelope_fit(y.data() + n0, static_cast<int>(kRate), 2 * M_PI * hz * r / kRate, 8).sinad_db);
  }
  return worst;
}

double level_db(const Candidate* cand, double hz) {
  const std::vector<float> y = run_sine(cand, hz, false, nullptr);
  const long n0 = static_cast<long>(kSettle * kRate);
  // (Degree 2: a converter may play at a ratio a little off the one asked for.)
  const Fit f = envelope_fit(y.data() + n0, static_cast<int>(kRate), 2 * M_PI * hz * kBase / kRate, 2);
  return 20 * std::log10(f.amplitude / kAmp);
}

// Frames taken from the source and not yet played, mean over a second: from the phase of a
// 40 Hz sine at a steady ratio.
double latency_frames(const Candidate* cand) {
  const double hz = 40, period = kRate / hz;
  std::vector<long> pulled;
  const std::vector<float> y = run_sine(cand, hz, false, &pulled);
  const long n0 = static_cast<long>(kSettle * kRate);
  const int n = static_cast<int>(kRate);
  const double w_out = 2 * M_PI * hz * kBase / kRate;
  // y ~ a cos + b sin: the phase at n0.
  double m[2][3] = {};
  for (int i = 0; i < n; i++) {
    const double c = std::cos(w_out * i), s = std::sin(w_out * i), v = y[static_cast<size_t>(n0 + i)];
    m[0][0] += c * c, m[0][1] += c * s, m[1][1] += s * s, m[0][2] += c * v, m[1][2] += s * v;
  }
  m[1][0] = m[0][1];
  const double det = m[0][0] * m[1][1] - m[0][1] * m[1][0];
  const double a = (m[0][2] * m[1][1] - m[0][1] * m[1][2]) / det;
  const double b = (m[0][0] * m[1][2] - m[1][0] * m[0][2]) / det;
  const double phase = std::atan2(a, b);  // A sin(w_out i + phase)
  const double x0 = phase / (2 * M_PI * hz / kRate);  // input position at n0, mod a period
  double sum = 0;
  int count = 0;
  for (long blk = n0 / kBlock; blk < (n0 + n) / kBlock; blk++) {
    const long last = blk * kBlock + kBlock - 1;
    const double x = x0 + (last - n0) * kBase;
    double d = std::fmod(pulled[static_cast<size_t>(blk)] - x, period);
    if (d < -period / 8) d += period;
    sum += d;
    count++;
  }
  return sum / count;
}

struct Heap {
  double mib = 0;
  long steady_calls = 0;
};
Heap heap_of(const Candidate* cand, int channels) {
  std::vector<float> zero(kPull, 0.0f);
  auto source = [&](float* const* p, int frames, long) {
    for (int c = 0; c < channels; c++) std::memcpy(p[c], zero.data(), sizeof(float) * frames);
  };
  std::vector<std::vector<float>> out(channels, std::vector<float>(kBlock));
  std::vector<float*> outp;
  for (auto& o : out) outp.push_back(o.data());
  std::function<void(float* const*, int, long)> src_fn = source;
  const long long before = live_bytes;
  auto conv = cand->make(channels);
  Heap h;
  {
    const long long live0 = live_bytes;  // the driver's own buffers are not the converter's
    Driver drv(*conv, channels, src_fn);
    const long long drv_bytes = live_bytes - live0;
    for (int b = 0; b < 100; b++) drv.block(outp.data(), ratio_at(b * kBlock / kRate));
    allocations = 0;
    counting = true;
    for (int b = 100; b < 750; b++) drv.block(outp.data(), ratio_at(b * kBlock / kRate));
    counting = false;
    h.steady_calls = allocations;
    h.mib = static_cast<double>(live_bytes - before - drv_bytes) / (1024.0 * 1024.0);
  }
  return h;
}

// What setting a new ratio costs by itself (speexdsp designs its filter table again), on a
// 32-channel converter: microseconds a call, each call a new ratio (the held variants change
// it at one call in 16).
double ratio_change_us(const Candidate* cand) {
  auto conv = cand->make(32);
  constexpr int kChanges = 2000;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kChanges; i++) conv->set_ratio(kBase + (i % 50) * 2e-5);
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / kChanges;
}

int table() {
  std::printf("| converter | SINAD 997 Hz, worst 1 s window | SINAD 19 kHz, worst 1 s window "
              "| 19 kHz, steady ratio | level at 20 kHz | delay (frames) | heap, 32 ch "
              "| allocations while running | a set_ratio call |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  std::printf("| exact (the fit's floor) | %.1f dB | %.1f dB | %.1f dB | | | | | |\n",
              worst_sinad(nullptr, 997), worst_sinad(nullptr, 19000), worst_sinad(nullptr, 19000, false));
  for (const Candidate& c : candidates()) {
    const double s1 = worst_sinad(&c, 997), s2 = worst_sinad(&c, 19000);
    const double s3 = worst_sinad(&c, 19000, false);
    const double l20 = level_db(&c, 20000);
    const double lat = latency_frames(&c);
    const Heap h = heap_of(&c, 32);
    char heap[64] = "n/a (not glibc's malloc)", calls[32] = "n/a";
    if (VASH_COUNT_ALLOCATIONS) {
      std::snprintf(heap, sizeof heap, "%.3f MiB", h.mib);
      std::snprintf(calls, sizeof calls, "%ld", h.steady_calls);
    }
    std::printf("| %s (`%s`) | %.1f dB | %.1f dB | %.1f dB | %+.2f dB | %.1f | %s | %s | %.2f µs |\n",
                c.setting.c_str(), c.name.c_str(), s1, s2, s3, l20, lat, heap, calls,
                ratio_change_us(&c));
    std::fflush(stdout);
  }
  return 0;
}

std::vector<Candidate>& registered() {
  static std::vector<Candidate> v = candidates();
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++)
    if (std::strcmp(argv[i], "--table") == 0) return table();
  for (const Candidate& c : registered())
    benchmark::RegisterBenchmark(c.name.c_str(), cost, &c)->Arg(1)->Arg(2)->Arg(8)->Arg(32);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
