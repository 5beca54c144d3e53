// Multichannel cords (Pd 0.54 and later): one cord carries many channels, each a block after
// the other in the signal's vector. The plug-ins are built against older headers and find
// what they need in the host when they load, so one build serves both: on a host without
// multichannel cords an object asked for one (`-m`) says so and takes a cord per channel.
#pragma once

#include <m_pd.h>

#include <cstddef>

#include "console.h"

namespace vash {

// The flag of a class whose inlets take multichannel cords and whose dsp method gives each
// outlet its channel count (CLASS_MULTICHANNEL in the headers of Pd 0.54 and later).
constexpr int kClassMultichannel = 0x10;

namespace multichannel {

// Looks at the host once, in the plug-in's setup: true when it has multichannel cords.
bool probe();
bool available();

// Where the host has multichannel cords: a class named as `plain`, with its free method and
// size, that takes them, and that Pd makes objects of only through `plain`'s creator (it has
// none of its own); the caller adds the same methods to it. nullptr on an older host.
t_class* beside(const t_class* plain, t_method free, size_t size);

// The number of channels of a signal handed to a dsp method of a multichannel class.
// Only where available().
int channels(const t_signal* s);
// In the dsp method of a multichannel class: makes outlet signal *s one of `nchans` channels
// (Pd's signal_setmultiout). Only where available().
void set_outlet(t_signal** s, int nchans);

}  // namespace multichannel

// Creation arguments "[-m] [number] [number]".
struct CreationArgs {
  bool multi = false;          // -m came first
  t_float number[2] = {0, 0};  // the numbers after it, 0 where absent
  int given = 0;               // how many numbers there were
  const char* bad = nullptr;   // a word that is neither, which refuses the creation
};
CreationArgs parse_creation(int argc, const t_atom* argv);

// The line of a creation argument that was given but lies outside its range, so the object
// uses another: "<asked> <what>s asked, using <used>" ("33 channels asked, using 32"; `what`
// is the singular, "channel"). Nothing when `used` is the number given, truncated.
void say_clamped(const Console& console, t_float asked, const char* what, int used);

// The line of an object asked for `-m` on a host without multichannel cords, which gets a
// cord per channel instead: `channels` of them, `cords` naming them ("inlets").
void say_no_multichannel(const Console& console, int channels, const char* cords);

}  // namespace vash
