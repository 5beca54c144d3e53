// Pd class vashseek: finds other Pd instances on the LAN by tag and agrees with one on the
// ports of an audio link, emitted as "port" (left outlet) and "connect" (right outlet).
// The record, its lock and its workers are the discovery core (seek_core.h); this file hands
// the workers' events to Pd's thread.
#include <m_pd.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "console.h"
#include "pd_glue.h"
#include "seek_core.h"

using vash::seek::Event;
using vash::seek::SeekCore;

static t_class* vashseek_class;

struct t_vashseek {
  t_object x_obj;
  t_outlet* x_port_outlet;
  t_outlet* x_connect_outlet;
  bool built;   // the core below is constructed (pd_new zero-fills the record)
  bool polled;  // its hand-over is in Pd's poll loop
  SeekCore core;
};

static vash::Console console(t_vashseek* x) { return vash::Console(x, "vashseek"); }

// Posts the workers' lines and emits their outlet messages, in Pd's thread and with no lock
// held: the events were taken out of the core first.
static void vashseek_drain(t_vashseek* x, bool outlets) {
  for (const Event& e : x->core.take_events()) {
    switch (e.kind) {
      case Event::kPost:
        post("%s", e.text.c_str());
        break;
      case Event::kError:
        pd_error(x, "%s", e.text.c_str());
        break;
      case Event::kPort:
        if (outlets) vash::emit(x->x_port_outlet, gensym("port"), e.value);
        break;
      case Event::kConnect:
        if (outlets) {
          t_atom a[2];
          SETSYMBOL(&a[0], gensym(e.text.c_str()));
          SETFLOAT(&a[1], e.value);
          outlet_anything(x->x_connect_outlet, gensym("connect"), 2, a);
        }
        break;
    }
  }
}

static void vashseek_wakeup(void* z, int) {
  auto* x = static_cast<t_vashseek*>(z);
  vash::guard(console(x), "wake-up", [&] { vashseek_drain(x, true); });
}

static void vashseek_search(t_vashseek* x, t_symbol* text, t_symbol*) {
  vash::guard(console(x), "search", [&] { x->core.search(text->s_name); });
}

static void vashseek_addtag(t_vashseek* x, t_symbol* tag, t_symbol*) {
  vash::guard(console(x), "addtag", [&] {
    x->core.addtag(tag->s_name);
    vashseek_drain(x, true);
  });
}

// "secret word": pairing only with objects that know the same word; "secret" alone clears.
// Words are joined with single spaces. The text is never shown, and the copies made here are
// wiped; the core keeps only a key derived from it.
static void vashseek_secret(t_vashseek* x, t_symbol*, int argc, t_atom* argv) {
  vash::guard(console(x), "secret", [&] {
    // One buffer, sized before it is filled, so that no copy is left behind by a growth.
    char buf[MAXPDSTRING];
    auto text = [&](int i) -> const char* {
      if (argv[i].a_type == A_SYMBOL) return argv[i].a_w.w_symbol->s_name;
      atom_string(&argv[i], buf, sizeof buf);
      return buf;
    };
    size_t len = 0;
    for (int i = 0; i < argc; i++) len += strlen(text(i)) + (i ? 1 : 0);
    std::vector<char> word(len + 1, '\0');
    size_t at = 0;
    for (int i = 0; i < argc; i++) {
      if (i) word[at++] = ' ';
      const char* t = text(i);
      const size_t n = strlen(t);
      memcpy(word.data() + at, t, n);
      at += n;
    }
    x->core.set_secret(word.data(), at);
    vash::seek::wipe(buf, sizeof buf);
    vash::seek::wipe(word.data(), word.size());
    vashseek_drain(x, true);
  });
}

static void vashseek_list(t_vashseek* x, t_symbol*, int argc, t_atom* argv) {
  vash::guard(console(x), "list", [&] {
    std::vector<std::string> texts;
    for (int i = 0; i < argc; i++) {
      if (argv[i].a_type == A_SYMBOL) {
        texts.push_back(argv[i].a_w.w_symbol->s_name);
      } else {
        char buf[MAXPDSTRING];
        atom_string(&argv[i], buf, sizeof buf);
        texts.push_back(buf);
      }
    }
    x->core.list(texts);
  });
}

static void* vashseek_new(t_symbol* name) {
  auto* x = reinterpret_cast<t_vashseek*>(pd_new(vashseek_class));
  x->x_port_outlet = outlet_new(&x->x_obj, &s_symbol);
  x->x_connect_outlet = outlet_new(&x->x_obj, &s_symbol);
  try {
    // Writes to a peer that has gone must not end Pd.
    vash::plat::ignore_broken_pipes();
    new (&x->core) SeekCore(name ? name->s_name : "", sys_getsr(), sys_getblksize());
    x->built = true;
  } catch (...) {
    console(x).error("out of memory");
    pd_free(&x->x_obj.ob_pd);
    return nullptr;
  }
  vash::guard(console(x), "new", [&] {
    vashseek_drain(x, false);
    const int fd = x->core.wakeup_fd();
    if (fd >= 0) x->polled = vash::add_poll(fd, vashseek_wakeup, x);
    if (fd >= 0 && !x->polled) {
      // No worker's line or finding could reach the object: it stays silent.
      console(x).error("descriptor %d does not fit Pd's poll loop (at most %d descriptors): "
                       "not started", fd, vash::plat::kHostPollLimit);
      x->core.stop();
      return;
    }
    x->core.start();
  });
  return x;
}

static void vashseek_free(t_vashseek* x) {
  if (!x->built) return;
  vash::guard(console(x), "free", [&] {
    vashseek_drain(x, false);  // what the workers said before
    if (x->polled) vash::remove_poll(x->core.wakeup_fd());
    x->core.stop();  // ends and joins every worker
    // Only the lines of the shutdown itself are left; the workers' are noise by now.
    for (const Event& e : x->core.take_events())
      if (e.kind == Event::kError && e.text.rfind("vashseek: close socket error", 0) == 0)
        pd_error(x, "%s", e.text.c_str());
  });
  x->core.~SeekCore();
}

// ---- exported pieces, working on an object ----

VASH_EXPORT int send_Qarn_msg(t_vashseek* x, const char* kind, int slot) {
  int r = -1;
  if (x && x->built) vash::guard(console(x), "send_Qarn_msg", [&] { r = x->core.send_qarn_msg(kind, slot); });
  return r;
}

VASH_EXPORT int parseAnnounceMsg(t_vashseek* x, int slot, const char* text) {
  int r = -1;
  if (x && x->built)
    vash::guard(console(x), "parseAnnounceMsg", [&] { r = x->core.parse_announce_msg(slot, text); });
  return r;
}

VASH_EXPORT int isNewPeer(t_vashseek* x, int slot) {
  int r = -2;
  if (x && x->built) vash::guard(console(x), "isNewPeer", [&] { r = x->core.is_new_peer(slot); });
  return r;
}

VASH_EXPORT void vashseek_do_search(t_vashseek* x) {
  if (x && x->built) vash::guard(console(x), "vashseek_do_search", [&] { x->core.do_search(); });
}

VASH_EXPORT void vashseek_setup(void) {
  vash::plat::start_sockets();  // once per plug-in, where the system needs it
  vashseek_class = class_new(gensym("vashseek"), vash::newmethod(vashseek_new),
                             vash::method(vashseek_free), sizeof(t_vashseek), 0, A_DEFSYM, 0);
  class_addmethod(vashseek_class, vash::method(vashseek_search), gensym("search"), A_DEFSYM,
                  A_DEFSYM, A_NULL);
  class_addmethod(vashseek_class, vash::method(vashseek_addtag), gensym("addtag"), A_DEFSYM,
                  A_DEFSYM, A_NULL);
  class_addmethod(vashseek_class, vash::method(vashseek_secret), gensym("secret"), A_GIMME,
                  A_NULL);
  class_addlist(vashseek_class, vash::method(vashseek_list));
}
