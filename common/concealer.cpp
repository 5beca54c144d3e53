#include "concealer.h"

#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vash {

namespace {

constexpr double kPi = 3.14159265358979323846;

double error(const float* x, const float* y, int n) {
  double e = 0;
  for (int i = 0; i < n; i++) {
    const double d = static_cast<double>(x[i]) - y[i];
    e += d * d;
  }
  return e;
}

// Sums of products in independent lanes, so that the adds do not wait on each other.
double dot(const float* a, const float* b, int n) {
  double l[4] = {0, 0, 0, 0};
  int i = 0;
  for (; i + 4 <= n; i += 4)
    for (int k = 0; k < 4; k++) l[k] += static_cast<double>(a[i + k]) * b[i + k];
  for (; i < n; i++) l[0] += static_cast<double>(a[i]) * b[i];
  return (l[0] + l[1]) + (l[2] + l[3]);
}
float dot_fast(const float* a, const float* b, int n) {
  float l[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int i = 0;
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; k++) l[k] += a[i + k] * b[i + k];
  for (; i < n; i++) l[0] += a[i] * b[i];
  return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
}

double energy(const float* x, int n) { return dot(x, x, n); }

float peak(const float* x, int n) {
  float p = 0;
  for (int i = 0; i < n; i++) p = std::fabs(x[i]) > p ? std::fabs(x[i]) : p;
  return p;
}

// Every frame a number (peak() passes over a nan).
bool finite(const float* x, int n) {
  for (int i = 0; i < n; i++)
    if (!std::isfinite(x[i])) return false;
  return true;
}


}  // namespace

Concealer::Concealer(int channels, int frames_per_packet)
    : channels_(channels),
      frames_(frames_per_packet),
      span_(frames_per_packet + kCrossfade),
      stride_(2 * frames_per_packet + kCrossfade) {
  // The period is searched for before the last packet too, which may be as long as the check
  // below lets it be.
  static_assert(kLagWindow % kDecimate == 0 && kLagWindow + kMaxLag <= kHistory - (kHistory - kLevelFrames) / 2,
                "the period's search runs out of the past");
  if (channels < 1 || frames_per_packet < 1 || frames_per_packet > kHistory - kFit - kOrder ||
      2 * frames_per_packet > kHistory - kLevelFrames)
    throw std::invalid_argument("Concealer: bad configuration");
  hist_.reset(new float[static_cast<size_t>(channels_) * kHistory]());
  pred_.reset(new float[static_cast<size_t>(channels_) * stride_]());
  planned_.reset(new bool[channels_]());
  work_.reset(new float[kHistory + span_]());
  fwd_.reset(new double[kFit]());
  bwd_.reset(new double[kFit]());
  ext_.reset(new double[kOrder + span_]());
  next_packet_.reset(new float[static_cast<size_t>(channels_) * frames_]());
  next_planes_.reset(new float*[channels_]);
  blend_.reset(new float[frames_]);
  coarse_.reset(new float[(2 * kHistory + kMatch) / kDecimate]());
  segment_.reset(new float[frames_]());
  lags_.reset(new float[(kLagWindow + kMaxLag) / kDecimate]());
  residual_.reset(new float[kOrder + frames_]());
  filled_.reset(new unsigned char[2 * kHistory]());
  for (int j = 0; j < frames_; j++)
    blend_[j] = static_cast<float>(0.5 - 0.5 * std::cos(kPi * (j + 0.5) / frames_));
  for (int c = 0; c < channels_; c++) next_planes_[c] = next_packet_.get() + static_cast<size_t>(c) * frames_;
  // The rising half of a raised cosine over the cross-fade.
  for (int i = 0; i < kCrossfade; i++)
    rise_[i] = static_cast<float>(0.5 - 0.5 * std::cos(kPi * (i + 0.5) / kCrossfade));
}

float Concealer::fade_gain(int k) {
  if (k <= 0) return 1.0f;
  if (k >= kFadePackets) return 0.0f;
  const float t = static_cast<float>(k) / kFadePackets;
  return 1.0f - t * t;
}

void Concealer::reset() noexcept {
  interrupt();
  channels_now_ = 0;
}

void Concealer::interrupt() noexcept {
  valid_ = 0;
  run_ = 0;
  ready_ = false;
  tail_ = false;
  plan_ = false;
}

void Concealer::remember(int c, const float* x, int n) {
  float* h = history(c);
  const int first = n < kHistory - write_ ? n : kHistory - write_;
  std::memcpy(h + write_, x, sizeof(float) * first);
  if (n > first) std::memcpy(h, x + first, sizeof(float) * (n - first));
}

void Concealer::mark(int n, bool fill) {
  const int first = n < kHistory - write_ ? n : kHistory - write_;
  std::memset(filled_.get() + write_, fill, first);
  if (n > first) std::memset(filled_.get(), fill, n - first);
  write_ = (write_ + n) % kHistory;
}

void Concealer::unroll(int c) {
  const float* h = history(c);
  std::memcpy(work_.get(), h + write_, sizeof(float) * (kHistory - write_));
  std::memcpy(work_.get() + (kHistory - write_), h, sizeof(float) * write_);
}

void Concealer::played(float* const* out, int channels, int pos, int n) noexcept {
  if (channels != channels_now_) {
    // Another stream's shape: what was kept no longer matches the outlets.
    interrupt();
    channels_now_ = channels > channels_ ? channels_ : channels < 0 ? 0 : channels;
  }
  for (int c = 0; c < channels_now_; c++) remember(c, out[c], n);
  mark(n, false);
  valid_ = valid_ + n > kHistory ? kHistory : valid_ + n;
  if (tail_ && pos < kCrossfade) {
    // The fill goes on under the first frames of the packet that came, and fades out.
    const int end = pos + n < kCrossfade ? n : kCrossfade - pos;
    for (int c = 0; c < channels_now_; c++) {
      const float g = plan_ && planned_[c] ? 1.0f : fade_gain(run_);
      const float* p = prediction(c) + frames_ + pos;
      float* o = out[c];
      for (int i = 0; i < end; i++) {
        const float w = rise_[pos + i];
        o[i] = w * o[i] + (1.0f - w) * g * p[i];
      }
    }
  }
  if (!tail_ || pos + n >= kCrossfade) {
    tail_ = false;
    run_ = 0;
    plan_ = false;
  }
}

void Concealer::conceal(float* const* out, int outlets, int pos, int n, bool next_known,
                        int gap) noexcept {
  const int nout = outlets < channels_ ? outlets : channels_;
  if (pos == 0) {
    tail_ = false;
    ready_ = valid_ >= kHistory && channels_now_ > 0 && run_ < kFadePackets;
    // A lost packet whose successor is here already is bridged to it (the last of a run
    // from the fading fill before it, rising back to its full level).
    bridged_ = ready_ && next_known && gap == 1;
    // Two lost packets with the one after them here (the last two of a run): both are filled
    // at once, where a stretch of the past fits both sides; the second plays on what was
    // filled then.
    const bool second = plan_ && run_ == plan_at_ + 1 && bridged_;
    const bool two = ready_ && next_known && gap == 2;
    if (!second) plan_ = false;
    if (two) plan_at_ = run_;
    if (ready_) {
      // Which of the frames kept were fills, oldest first, as unroll() lays out the audio.
      unsigned char* f = filled_.get();
      std::memcpy(f + kHistory, f + write_, kHistory - write_);
      std::memcpy(f + 2 * kHistory - write_, f, write_);
      for (int c = 0; c < channels_now_; c++) {
        if (second && planned_[c]) continue;
        planned_[c] = two && plan(c);
        plan_ = plan_ || planned_[c];
        if (!planned_[c]) predict(c);
      }
    }
  }
  const int live = ready_ ? (channels_now_ < nout ? channels_now_ : nout) : 0;
  const float g0 = fade_gain(run_), g1 = bridged_ ? 1.0f : fade_gain(run_ + 1);
  for (int c = 0; c < live; c++) {
    const bool planned = plan_ && planned_[c];
    const float* p = prediction(c) + pos + (planned && run_ > plan_at_ ? frames_ : 0);
    float* o = out[c];
    for (int i = 0; i < n; i++) {
      const float g = planned ? 1.0f : g0 + (g1 - g0) * (static_cast<float>(pos + i) + 0.5f) / frames_;
      o[i] = g * p[i];
    }
    // The next lost packet is predicted on from this one, as it was before the fade.
    remember(c, p, n);
  }
  for (int c = live; c < outlets; c++) std::memset(out[c], 0, sizeof(float) * n);
  if (ready_) {
    mark(n, true);
  } else {
    valid_ = 0;
  }
  if (pos + n >= frames_) {
    run_++;
    tail_ = ready_ && !bridged_;  // a bridge ends on the next packet already
  }
}

void Concealer::predict(int c) {
  unroll(c);
  const float* x = work_.get();
  float* y = prediction(c);
  float* trial = work_.get() + kHistory;  // span_ frames of room after the past
  const int past = kHistory - frames_;
  const float* last = x + past;  // the packet that played last
  const double e = energy(last, frames_);
  forecast_error_ = 1;
  if (!(e > 0)) {
    // Silence before: no forecast, but the packet after may still be run back into the gap.
    std::memset(y, 0, sizeof(float) * span_);
    for (int k = 1; k <= kOrder; k++) coef_[k] = 0;  // and nothing to run back with
    if (bridged_) finish(c, y);
    return;
  }
  // Which predictor would have filled the last packet best, from the audio before it. A
  // forecast that ran away (inf, nan) counts as no better than silence.
  auto worse = [](double err, double than) { return !(err < than); };
  fit_lpc(x, past);
  run_lpc(x, past, trial, frames_);
  const double e_lpc = error(last, trial, frames_);
  const int lag = find_lag(x, past);
  run_period(x, past, lag, trial, frames_);
  const double e_period = error(last, trial, frames_);
  const bool lpc = !worse(e_lpc, e) && !worse(e_lpc, e_period);
  if (!lpc && worse(e_period, e)) {
    // Neither beats silence on this channel: no forecast, though a bridge may still fill it.
    std::memset(y, 0, sizeof(float) * span_);
    if (bridged_) finish(c, y);
    return;
  }
  forecast_error_ = (lpc ? e_lpc : e_period) / e;
  // The winner goes on from the present: the coefficients as they were tried, or the period
  // found again on the packet that played last (a voice's period moves).
  if (lpc)
    run_lpc(x, kHistory, y, span_);
  else
    run_period(x, kHistory, find_lag(x, kHistory), y, span_);
  finish(c, y);
}

void Concealer::finish(int c, float* y) {
  if (bridged_) bridge(c, y);
  cap(c, y, span_, bridged_);
}

// Two lost packets filled at once from a stretch of the past that fits the audio before them
// and the packet after (with what it leaves run on from both sides), then the first frames of
// that packet; false where none fits.
bool Concealer::plan(int c) {
  unroll(c);
  const float* x = work_.get();
  float* y = prediction(c);
  const float* after = next_planes_[c];
  const double e = energy(x + kHistory - frames_, frames_);
  if (!(e > 0)) return false;
  fit_lpc(x, kHistory);
  if (!match_segment(x, after, y, 2 * frames_)) return false;
  for (int j = 2 * frames_; j < stride_; j++) y[j] = after[j - 2 * frames_];
  cap(c, y, stride_, true);
  return true;
}

void Concealer::cap(int c, float* y, int span, bool after_known) {
  const float* x = work_.get();
  // No louder than the audio around: not above the peak of what played before (and of the
  // packet after, when it is here), nor above the level of the loudest packet of those. Only
  // the audio that came counts, not the fills among it: a fill is not the audio.
  float pk = 0;
  double loudest = 0;
  const unsigned char* filled = filled_.get() + kHistory;  // in step with work_
  for (int from = kHistory - kLevelFrames; from < kHistory; from += frames_) {
    const int to = from + frames_ < kHistory ? from + frames_ : kHistory;
    double e = 0;
    int real = 0;
    for (int i = from; i < to; i++) {
      if (filled[i]) continue;
      e += static_cast<double>(x[i]) * x[i];
      real++;
      pk = std::fabs(x[i]) > pk ? std::fabs(x[i]) : pk;
    }
    // A packet mostly filled tells little of the level.
    if (2 * real >= to - from && e / real > loudest) loudest = e / real;
  }
  const float pp = peak(y, span);
  if (!(pp < 1e30f) || !finite(y, span)) {
    std::memset(y, 0, sizeof(float) * span);
    return;
  }
  double scale = pp > pk ? pk / pp : 1.0;
  if (after_known) {
    const float* after = next_packet_.get() + static_cast<size_t>(c) * frames_;
    pk = std::max(pk, peak(after, frames_));
    loudest = std::max(loudest, energy(after, frames_) / frames_);
    scale = pp > pk ? pk / pp : 1.0;
  }
  const double level = energy(y, span) / span;
  if (level > loudest && std::sqrt(loudest / level) < scale) scale = std::sqrt(loudest / level);
  if (scale < 1.0)
    for (int i = 0; i < span; i++) y[i] = static_cast<float>(y[i] * scale);
}

// The forecast y is blended over the packet into a prediction run backwards from the packet
// after it (the same coefficients on the time-reversed packet: a steady signal predicts the
// same both ways), so that the fill ends where the next packet begins.
void Concealer::bridge(int c, float* y) {
  const float* after = next_packet_.get() + static_cast<size_t>(c) * frames_;
  const bool matched = match_segment(work_.get(), after, segment_.get(), frames_);
  float* rev = work_.get();  // the oldest past is used no more: room for the packet reversed
  float* back = work_.get() + frames_;
  for (int i = 0; i < frames_; i++) rev[i] = after[frames_ - 1 - i];
  // How well the backward prediction runs: the first half of the packet after, predicted
  // backwards from its second half.
  const int half = frames_ / 2;
  double back_error = 1;
  if (matched && half >= kOrder) {
    const double eh = energy(rev + half, frames_ - half);
    run_lpc(rev, half, back, frames_ - half);
    const double err = error(rev + half, back, frames_ - half);
    back_error = eh > 0 && err < eh ? err / eh : 1;
  }
  run_lpc(rev, frames_, back, frames_);
  for (int j = 0; j < frames_; j++) {
    const float w = blend_[j];
    y[j] = (1.0f - w) * y[j] + w * back[frames_ - 1 - j];
  }
  for (int j = frames_; j < span_; j++) y[j] = after[j - frames_];
  if (!matched) return;
  const float* seg = segment_.get();
  // A prediction that ran away (the filter is not stable on every stretch) would throw the
  // stretch away with it, at the cap: the stretch fills the gap alone then.
  const float around = std::max(peak(after, frames_), peak(work_.get() + kHistory - kLevelFrames, kLevelFrames));
  if (!finite(y, frames_) || !(peak(y, frames_) <= 2 * around)) {
    std::memcpy(y, seg, sizeof(float) * frames_);
    return;
  }
  // Both guesses (the stretch runs on from either side already), each weighted by how little
  // error the other left where it was tried.
  const double be = 0.5 * (forecast_error_ + back_error);
  const double fe = be * be, me = match_error_ * match_error_;
  const float w = static_cast<float>(fe / (fe + me + 1e-30));
  for (int j = 0; j < frames_; j++) y[j] = (1.0f - w) * y[j] + w * seg[j];
}

// The stretches of the past that fit both sides of the gap: the lags L at which the kMatch
// frames before the gap and the kMatch frames after it match the audio L frames earlier best
// (the two together, normalised by the lagged energy), found on a coarse copy first and then
// at every frame about the best two coarse lags (apart by more than kApart). Each runs on
// from the audio before at the lag that fits that side best and into the packet after at the
// lag that fits that one, the two cross-faded over the gap; the two are weighted as together they fit
// both sides. They fill the gap when that fit leaves less error than the forecast left on
// the last packet.
bool Concealer::match_segment(const float* x, const float* after, float* y, int gap) {
  constexpr int D = kDecimate;
  const int f = gap, m = kMatch < frames_ ? kMatch : frames_;
  const int lo = f + m, hi = kHistory - m;  // both lagged stretches inside the past
  if (f % D || m % D || lo + kApart > hi) return false;
  const int hc = kHistory / D, mc = m / D, fc = f / D;
  float* cx = coarse_.get();
  float* ca = cx + hc;
  float* score = ca + mc;
  for (int k = 0; k < hc; k++) cx[k] = (x[D * k] + x[D * k + 1]) + (x[D * k + 2] + x[D * k + 3]);
  for (int k = 0; k < mc; k++)
    ca[k] = (after[D * k] + after[D * k + 1]) + (after[D * k + 2] + after[D * k + 3]);
  const float* pre = cx + hc - mc;
  const int first = (lo + D - 1) / D, last = hi / D;
  int coarse[2] = {-1, -1};
  // The lagged windows' energy, moved on with the lag.
  double ee = dot(pre - first, pre - first, mc) + dot(cx + hc + fc - first, cx + hc + fc - first, mc);
  for (int l = first; l <= last; l++) {
    const float* a = pre - l;
    const float* b = cx + hc + fc - l;
    if (l > first) {
      ee += static_cast<double>(a[0]) * a[0] - static_cast<double>(a[mc]) * a[mc];
      ee += static_cast<double>(b[0]) * b[0] - static_cast<double>(b[mc]) * b[mc];
    }
    const float cc = dot_fast(pre, a, mc) + dot_fast(ca, b, mc);
    score[l] = cc > 0 && ee > 0 ? static_cast<float>(cc * cc / ee) : 0.0f;
    if (score[l] > 0 && (coarse[0] < 0 || score[l] > score[coarse[0]])) coarse[0] = l;
  }
  if (coarse[0] < 0) return false;
  for (int l = first; l <= last; l++)
    if (std::abs(l - coarse[0]) * D > kApart && score[l] > 0 &&
        (coarse[1] < 0 || score[l] > score[coarse[1]]))
      coarse[1] = l;
  const float* tp = x + kHistory - m;
  const double et = energy(tp, m) + energy(after, m);
  if (!(et > 0)) return false;
  auto before_at = [&](int l) { return tp - l; };
  auto after_at = [&](int l) { return x + kHistory + f - l; };
  int l1[2], l2[2], found = 0;
  double cor[2], en[2];
  for (int k = 0; k < 2 && coarse[k] >= 0; k++) {
    int at = -1;
    double fit = 0;
    for (int l = coarse[k] * D - D + 1; l <= coarse[k] * D + D - 1; l++) {
      if (l < lo || l > hi) continue;
      const double cc = static_cast<double>(dot_fast(tp, before_at(l), m)) + dot_fast(after, after_at(l), m);
      const double ee = static_cast<double>(dot_fast(before_at(l), before_at(l), m)) + dot_fast(after_at(l), after_at(l), m);
      if (cc > 0 && ee > 0 && cc * cc / ee > fit) {
        fit = cc * cc / ee;
        at = l;
      }
    }
    if (at < 0) continue;
    l1[found] = l2[found] = at;
    double f1 = 0, f2 = 0;
    for (int l = at - kSpread; l <= at + kSpread; l++) {
      if (l < lo || l > hi) continue;
      const double c1 = dot_fast(tp, before_at(l), m), e1 = dot_fast(before_at(l), before_at(l), m);
      const double c2 = dot_fast(after, after_at(l), m), e2 = dot_fast(after_at(l), after_at(l), m);
      if (c1 > 0 && e1 > 0 && c1 * c1 / e1 > f1) {
        f1 = c1 * c1 / e1;
        l1[found] = l;
      }
      if (c2 > 0 && e2 > 0 && c2 * c2 / e2 > f2) {
        f2 = c2 * c2 / e2;
        l2[found] = l;
      }
    }
    found++;
  }
  if (found == 0) return false;
  // Weights by least squares on both sides, each side at its own lag: one stretch, or the two
  // together.
  for (int k = 0; k < found; k++) {
    cor[k] = dot(tp, before_at(l1[k]), m) + dot(after, after_at(l2[k]), m);
    en[k] = dot(before_at(l1[k]), before_at(l1[k]), m) + dot(after_at(l2[k]), after_at(l2[k]), m);
  }
  if (!(en[0] > 0)) return false;
  double w[2] = {cor[0] / en[0], 0};
  double fit = cor[0] * cor[0] / en[0];
  if (found == 2) {
    const double c12 = dot(before_at(l1[0]), before_at(l1[1]), m) + dot(after_at(l2[0]), after_at(l2[1]), m);
    const double det = en[0] * en[1] - c12 * c12;
    if (det > 1e-6 * en[0] * en[1]) {
      const double a0 = (en[1] * cor[0] - c12 * cor[1]) / det, a1 = (en[0] * cor[1] - c12 * cor[0]) / det;
      const double both = a0 * cor[0] + a1 * cor[1];
      if (both > fit) {
        w[0] = a0;
        w[1] = a1;
        fit = both;
      }
    }
  }
  match_error_ = (et - fit) / et;
  if (!(match_error_ < 1)) return false;
  for (int j = 0; j < f; j++) y[j] = 0;
  for (int k = 0; k < found; k++) {
    const float g = static_cast<float>(w[k]);
    if (g == 0) continue;
    // The stretch at one side's lag fades over the gap into the stretch at the other's.
    const float* from = x + kHistory - l1[k];
    const float* to = x + kHistory - l2[k];
    for (int j = 0; j < f; j++) {
      const float u = (static_cast<float>(j) + 0.5f) / static_cast<float>(f);
      y[j] += g * ((1.0f - u) * from[j] + u * to[j]);
    }
  }
  // What the stretches leave unexplained at either edge (the audio before, the packet after)
  // runs on into the gap by the linear prediction, forwards and backwards, fading out.
  float* res = residual_.get();
  for (int i = 0; i < kOrder; i++) {
    const int t = kHistory - kOrder + i;
    double v = x[t];
    for (int k = 0; k < found; k++) v -= w[k] * x[t - l1[k]];
    res[i] = static_cast<float>(v);
  }
  run_on_residual(y, f, false);
  for (int i = 0; i < kOrder; i++) {
    const int t = kOrder - 1 - i;  // the packet after, reversed
    double v = after[t];
    for (int k = 0; k < found; k++) v -= w[k] * after_at(l2[k])[t];
    res[i] = static_cast<float>(v);
  }
  run_on_residual(y, f, true);
  return true;
}

// The residual's last kOrder frames (residual_, oldest first) predicted on over the first
// kResidualFade frames of the gap (from its end, backwards), fading out, added onto y. A
// forecast that grows is left out: the filter may not be stable on the residual.
void Concealer::run_on_residual(float* y, int gap, bool backwards) {
  float* res = residual_.get();
  float* out = res + kOrder;
  const int n = kResidualFade < frames_ ? kResidualFade : frames_;
  run_lpc(res, kOrder, out, n);
  if (!(peak(out, n) <= 2 * peak(res, kOrder))) return;
  for (int j = 0; j < n; j++) {
    const float d = 1.0f - static_cast<float>(j) / kResidualFade;
    y[backwards ? gap - 1 - j : j] += d * d * out[j];
  }
}

// Least squares over the last kFit frames (the covariance method: an exact fit for a few
// steady partials), slightly loaded for a signal with fewer partials than the order; Burg's
// method when that system cannot be solved.
void Concealer::fit_lpc(const float* x, int len) {
  const float* s = x + len - kFit;
  for (int k = 0; k <= kOrder; k++) coef_[k] = 0;
  coef_[0] = 1;
  if (!least_squares(s)) burg(s);
}

// The all-pole filter run on past the end of x[0..len-1]: its last kOrder frames, then its
// own forecast.
void Concealer::run_lpc(const float* x, int len, float* y, int count) {
  double* m = ext_.get();
  for (int i = 0; i < kOrder; i++) m[i] = x[len - kOrder + i];
  for (int j = 0; j < count; j++) {
    const double* r = m + j + kOrder;  // r[-i]: i frames back
    double l[4] = {0, 0, 0, 0};
    for (int i = 1; i <= kOrder; i += 4)
      for (int k = 0; k < 4; k++) l[k] -= coef_[i + k] * r[-i - k];
    const double acc = (l[0] + l[1]) + (l[2] + l[3]);
    m[j + kOrder] = acc;
    y[j] = static_cast<float>(acc);
  }
}

bool Concealer::least_squares(const float* s) {
  const int n = kFit, p = kOrder;
  // cov_[i][j] = sum over t in [p, n) of s[t - i] s[t - j]: its first row directly, the rest
  // by moving both lags on by one.
  for (int j = 0; j <= p; j++) cov_[0][j] = cov_[j][0] = dot(s + p, s + p - j, n - p);
  for (int i = 0; i < p; i++)
    for (int j = i; j < p; j++) {
      cov_[i + 1][j + 1] = cov_[i][j] + static_cast<double>(s[p - 1 - i]) * s[p - 1 - j] -
                           static_cast<double>(s[n - 1 - i]) * s[n - 1 - j];
      cov_[j + 1][i + 1] = cov_[i + 1][j + 1];
    }
  double trace = 0;
  for (int i = 1; i <= p; i++) trace += cov_[i][i];
  if (!(trace > 0)) return false;
  const double load = kLoading * trace / p;
  // Cholesky: cov (lags 1..p, loaded) = L L^T, then a[1..p] from L z = -r, L^T a = z.
  for (int i = 0; i < p; i++)
    for (int j = 0; j <= i; j++) {
      double sum = cov_[i + 1][j + 1] + (i == j ? load : 0);
      for (int k = 0; k < j; k++) sum -= chol_[i][k] * chol_[j][k];
      if (i == j) {
        if (!(sum > 0)) return false;
        chol_[i][i] = std::sqrt(sum);
      } else {
        chol_[i][j] = sum / chol_[j][j];
      }
    }
  double z[kOrder];
  for (int i = 0; i < p; i++) {
    double sum = -cov_[i + 1][0];
    for (int k = 0; k < i; k++) sum -= chol_[i][k] * z[k];
    z[i] = sum / chol_[i][i];
  }
  for (int i = p - 1; i >= 0; i--) {
    double sum = z[i];
    for (int k = i + 1; k < p; k++) sum -= chol_[k][i] * coef_[k + 1];
    coef_[i + 1] = sum / chol_[i][i];
  }
  return true;
}

void Concealer::burg(const float* s) {
  const int n = kFit;
  double* f = fwd_.get();
  double* b = bwd_.get();
  double* a = coef_;
  double d = 0;
  for (int i = 0; i < n; i++) {
    f[i] = b[i] = s[i];
    d += 2.0 * s[i] * s[i];
  }
  d -= f[0] * f[0] + f[n - 1] * f[n - 1];
  for (int k = 0; k < kOrder && d > 0; k++) {
    double mu = 0;
    for (int i = 0; i < n - k - 1; i++) mu += f[i + k + 1] * b[i];
    mu *= -2.0 / d;
    if (!(mu > -1.0 && mu < 1.0)) break;  // rounding at the edge of stability: stop there
    for (int i = 0; i <= (k + 1) / 2; i++) {
      const double t1 = a[i] + mu * a[k + 1 - i];
      const double t2 = a[k + 1 - i] + mu * a[i];
      a[i] = t1;
      a[k + 1 - i] = t2;
    }
    for (int i = 0; i < n - k - 1; i++) {
      const double t1 = f[i + k + 1] + mu * b[i];
      const double t2 = b[i] + mu * f[i + k + 1];
      f[i + k + 1] = t1;
      b[i] = t2;
    }
    d = (1.0 - mu * mu) * d - f[k + 1] * f[k + 1] - b[n - k - 2] * b[n - k - 2];
  }
}

// The last period: the lag at which the last kLagWindow frames of x[0..len-1] match the
// audio before them best (the correlation over the lagged window's energy), found on a copy
// at a quarter of the rate first and then at every frame about the best coarse lag.
int Concealer::find_lag(const float* x, int len) {
  constexpr int D = kDecimate, K = (kLagWindow + kMaxLag) / D, W = kLagWindow / D;
  float* cx = lags_.get();
  const float* base = x + len - D * K;
  for (int k = 0; k < K; k++) cx[k] = (base[D * k] + base[D * k + 1]) + (base[D * k + 2] + base[D * k + 3]);
  const float* cw = cx + K - W;
  int coarse = -1;
  float top = 0;
  for (int l = (kMinLag + D - 1) / D; l <= kMaxLag / D; l++) {
    const float c = dot_fast(cw, cw - l, W), e = dot_fast(cw - l, cw - l, W);
    if (c > 0 && e > 0 && (coarse < 0 || c * c / e > top)) {
      top = c * c / e;
      coarse = l;
    }
  }
  const float* w = x + len - kLagWindow;
  int lag = coarse < 0 ? kMinLag : D * coarse;
  if (coarse < 0) return lag;
  double best = -1;
  for (int l = D * coarse - D + 1; l <= D * coarse + D - 1; l++) {
    if (l < kMinLag || l > kMaxLag) continue;
    const double e = dot(w - l, w - l, kLagWindow);
    if (!(e > 0)) continue;
    const double c = dot_fast(w, w - l, kLagWindow);
    const double sc = c > 0 ? c * c / e : 0.0;
    if (sc > best) {
      best = sc;
      lag = l;
    }
  }
  return lag;
}

// That period repeated past the end of x[0..len-1], with its gain: a voice that fades fades on.
void Concealer::run_period(const float* x, int len, int lag, float* y, int count) const {
  const float* w = x + len - kLagWindow;
  const double c = dot(w, w - lag, kLagWindow), e = dot(w - lag, w - lag, kLagWindow);
  const float g = e > 0 && c > 0 ? static_cast<float>(c < e ? c / e : 1.0) : 0.0f;
  for (int j = 0; j < count; j++) y[j] = g * (j < lag ? x[len - lag + j] : y[j - lag]);
}

}  // namespace vash
