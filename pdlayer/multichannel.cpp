/*
 * Lets one build use multichannel signals where the running Pd offers them, and reads the creation
 * arguments that ask for them. probe() looks up the host's function and keeps it in a file-wide
 * pointer, which available() and set_outlet() depend on, so probing comes first.
 */
#include "multichannel.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform.h"

namespace vash {

namespace {

// The head of t_signal as Pd 0.54 and later lay it out: the channel count comes after the
// fields every version has, where older ones keep their reference count.
struct SignalHead {
  int s_length;
  t_sample* s_vec;
  t_float s_sr;
  int s_nchans;
};
static_assert(offsetof(SignalHead, s_vec) == offsetof(t_signal, s_vec) &&
                  offsetof(SignalHead, s_sr) == offsetof(t_signal, s_sr),
              "the fields every Pd has lie where the headers built against put them");

using SetMultiOut = void (*)(t_signal**, int);
SetMultiOut set_multi_out = nullptr;

}  // namespace

namespace multichannel {

bool probe() {
  int major = 0, minor = 0, bugfix = 0;
  sys_getversion(&major, &minor, &bugfix);
  const bool recent = major > 0 || minor >= 54;
  set_multi_out = recent ? reinterpret_cast<SetMultiOut>(plat::host_function("signal_setmultiout"))
                         : nullptr;
  return available();
}

bool available() { return set_multi_out != nullptr; }

t_class* beside(const t_class* plain, t_method free, size_t size) {
  if (!probe()) return nullptr;
  // Without a constructor, this class registers no creator under the name it shares with the plain
  // one.
  return class_new(gensym(class_getname(plain)), nullptr, free, size, kClassMultichannel, A_NULL);
}

int channels(const t_signal* s) {
  int n;
  // Read by offset, since the t_signal built against may lack the field; meaningful only from Pd
  // 0.54 on.
  std::memcpy(&n, reinterpret_cast<const char*>(s) + offsetof(SignalHead, s_nchans), sizeof n);
  return n;
}

// Call only when available() holds: the pointer is not checked for null here.
void set_outlet(t_signal** s, int nchans) { set_multi_out(s, nchans); }

}  // namespace multichannel

CreationArgs parse_creation(int argc, const t_atom* argv) {
  CreationArgs a;
  int i = 0;
  if (argc > 0 && argv[0].a_type == A_SYMBOL && std::strcmp(argv[0].a_w.w_symbol->s_name, "-m") == 0) {
    a.multi = true;
    i = 1;
  }
  for (int k = 0; i < argc; i++, k++) {
    if (argv[i].a_type != A_FLOAT) {
      a.bad = argv[i].a_type == A_SYMBOL ? argv[i].a_w.w_symbol->s_name : "?";
      break;
    }
    if (k < 2) a.number[k] = argv[i].a_w.w_float;
    // Numbers past the second are counted but not kept: "4 8020 7" gives given 3, while "4 x"
    // stops with given 1 and bad "x".
    a.given = k + 1;
  }
  return a;
}

void say_clamped(const Console& console, t_float asked, const char* what, int used) {
  // A dropped fraction stays silent: 2.7 used as 2 says nothing, 100 used as 64 does.
  if (std::trunc(asked) == used) return;
  char noun[32];
  snprintf(noun, sizeof noun, "%s%s", what, asked == 1 ? "" : "s");
  console.say(Cause::kCreationClamped, static_cast<double>(asked), noun, used);
}

void say_no_multichannel(const Console& console, int channels, const char* cords) {
  console.post("-m (one multichannel cord) needs Pd 0.54 or later; %d %s here instead", channels,
               cords);
}

}  // namespace vash
