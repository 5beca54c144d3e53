// The message methods of the halves, for a class to register in its setup: each one finds
// its half in the object through the member pointer it was made with, and runs behind the
// boundary guard. A class adds what it does beyond these (its print, its bang) itself.
//
//   vash::SendingMethods<t_vashtx, &t_vashtx::tx>::add(vashtx_class);
//   vash::ReceivingMethods<t_vashrx, &t_vashrx::rx>::add(vashrx_class);
#pragma once

#include <m_pd.h>

#include "console.h"
#include "pd_glue.h"
#include "receiving_half.h"
#include "sending_half.h"

namespace vash {

// connect [host] [port], disconnect, a float (0 disconnects, anything else reconnects),
// host name, channels n, format name.
template <typename T, SendingHalf T::*H>
struct SendingMethods {
  static void connect(T* x, t_symbol* host, t_floatarg port) {
    SendingHalf& h = x->*H;
    guard(h.console(), "connect", [&] { h.connect(host, port); });
  }
  static void disconnect(T* x) {
    SendingHalf& h = x->*H;
    guard(h.console(), "disconnect", [&] { h.disconnect(); });
  }
  static void onoff(T* x, t_floatarg f) {
    SendingHalf& h = x->*H;
    guard(h.console(), "float", [&] { h.onoff(f); });
  }
  static void host(T* x, t_symbol* name) {
    SendingHalf& h = x->*H;
    guard(h.console(), "host", [&] { h.host(name); });
  }
  static void channels(T* x, t_floatarg n) {
    SendingHalf& h = x->*H;
    guard(h.console(), "channels", [&] { h.channels(n); });
  }
  static void format(T* x, t_symbol* name, t_floatarg) {
    SendingHalf& h = x->*H;
    guard(h.console(), "format", [&] { h.format(name); });
  }
  static void mtu(T* x, t_floatarg bytes) {
    SendingHalf& h = x->*H;
    guard(h.console(), "mtu", [&] { h.mtu(bytes); });
  }
  static void keep(T* x, t_floatarg f) {
    SendingHalf& h = x->*H;
    guard(h.console(), "keep", [&] { h.keep(f); });
  }
  // mtu, keep: how the link goes over a real network.
  static void add_link(t_class* c) {
    class_addmethod(c, method(mtu), gensym("mtu"), A_FLOAT, A_NULL);
    class_addmethod(c, method(keep), gensym("keep"), A_FLOAT, A_NULL);
  }
  static void add(t_class* c) {
    class_doaddfloat(c, method(onoff));
    class_addmethod(c, method(connect), gensym("connect"), A_DEFSYM, A_DEFFLOAT, A_NULL);
    class_addmethod(c, method(disconnect), gensym("disconnect"), A_NULL);
    class_addmethod(c, method(channels), gensym("channels"), A_FLOAT, A_NULL);
    class_addmethod(c, method(format), gensym("format"), A_SYMBOL, A_DEFFLOAT, A_NULL);
    class_addmethod(c, method(host), gensym("host"), A_DEFSYM, A_NULL);
  }
};

// kick, reset [f], port [n]; a class whose reset does more registers its own.
template <typename T, ReceivingHalf T::*H>
struct ReceivingMethods {
  static void kick(T* x) {
    ReceivingHalf& h = x->*H;
    guard(h.console(), "kick", [&] { h.kick(); });
  }
  static void reset(T* x, t_floatarg f) {
    ReceivingHalf& h = x->*H;
    guard(h.console(), "reset", [&] { h.reset(f); });
  }
  static void port(T* x, t_floatarg f) {
    ReceivingHalf& h = x->*H;
    guard(h.console(), "port", [&] { h.port(f); });
  }
  static void add(t_class* c, bool with_reset = true) {
    class_addmethod(c, method(kick), gensym("kick"), A_NULL);
    if (with_reset) class_addmethod(c, method(reset), gensym("reset"), A_DEFFLOAT, A_NULL);
    class_addmethod(c, method(port), gensym("port"), A_DEFFLOAT, A_NULL);
  }
};

}  // namespace vash
