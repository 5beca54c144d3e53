// A test plug-in that links libsamplerate: it loads only where its run path finds the
// library, and shows that it runs by converting a few samples at setup.
#include <m_pd.h>
#include <samplerate.h>

#include "pd_glue.h"

namespace {

t_class* srprobe_class = nullptr;

struct t_srprobe {
  t_object obj;
};

void* srprobe_new() { return pd_new(srprobe_class); }

}  // namespace

VASH_EXPORT void srprobe_setup() {
  srprobe_class = class_new(gensym("srprobe"), vash::newmethod(srprobe_new), nullptr,
                            sizeof(t_srprobe), CLASS_NOINLET, A_NULL);
  float in[64] = {0}, out[160];
  in[0] = 1;
  SRC_DATA d{};
  d.data_in = in;
  d.input_frames = 64;
  d.data_out = out;
  d.output_frames = 160;
  d.src_ratio = 2.0;
  d.end_of_input = 1;
  const int err = src_simple(&d, SRC_SINC_FASTEST, 1);
  post("srprobe: %s, %ld frames from 64", src_get_version(), err ? -1L : static_cast<long>(d.output_frames_gen));
}
