// Pd class vashseek: finds other Pd instances on the LAN by tag and agrees with one on the
// ports of an audio link, emitted as "port" (left outlet) and "connect" (right outlet).
#include <m_pd.h>
#include <signal.h>

#include <string>
#include <vector>

#include "pd_glue.h"
#include "seek_core.h"

using vash::seek::Event;
using vash::seek::SeekCore;

static t_class* vashseek_class;
static t_symbol *s_port, *s_connect;

struct t_vashseek {
  t_object x_obj;
  t_outlet* x_port_outlet;
  t_outlet* x_connect_outlet;
  SeekCore* core;  // the record, its lock and its workers
  int wakeup_fd;
};

#define VASHSEEK_EXPORT extern "C" __attribute__((visibility("default")))

// Posts the workers' lines and emits their outlet messages, in Pd's thread and with no lock
// held: the events were taken out of the core first.
static void vashseek_drain(t_vashseek* x, bool outlets) {
  std::vector<Event> events = x->core->take_events();
  for (const Event& e : events) {
    switch (e.kind) {
      case Event::kPost:
        post("%s", e.text.c_str());
        break;
      case Event::kError:
        pd_error(x, "%s", e.text.c_str());
        break;
      case Event::kPort:
        if (outlets) {
          t_atom a;
          SETFLOAT(&a, e.value);
          outlet_anything(x->x_port_outlet, s_port, 1, &a);
        }
        break;
      case Event::kConnect:
        if (outlets) {
          t_atom a[2];
          SETSYMBOL(&a[0], gensym(e.text.c_str()));
          SETFLOAT(&a[1], e.value);
          outlet_anything(x->x_connect_outlet, s_connect, 2, a);
        }
        break;
    }
  }
}

static void vashseek_wakeup(void* z, int) {
  try {
    vashseek_drain(static_cast<t_vashseek*>(z), true);
  } catch (...) {
  }
}

static void vashseek_search(t_vashseek* x, t_symbol* text, t_symbol*) {
  try {
    if (x->core) x->core->search(text->s_name);
  } catch (...) {
  }
}

static void vashseek_addtag(t_vashseek* x, t_symbol* tag, t_symbol*) {
  try {
    if (!x->core) return;
    x->core->addtag(tag->s_name);
    vashseek_drain(x, true);
  } catch (...) {
  }
}

static void vashseek_list(t_vashseek* x, t_symbol*, int argc, t_atom* argv) {
  try {
    if (!x->core) return;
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
    x->core->list(texts);
  } catch (...) {
  }
}

static void vashseek_free(t_vashseek* x) {
  try {
    if (!x->core) return;
    vashseek_drain(x, false);  // what the workers said before
    if (x->wakeup_fd >= 0) sys_rmpollfn(x->wakeup_fd);
    x->core->stop();  // ends and joins every worker
    // Only the lines of the shutdown itself are left; the workers' are noise by now.
    for (const Event& e : x->core->take_events())
      if (e.kind == Event::kError && e.text.rfind("vashseek: close socket error", 0) == 0)
        pd_error(x, "%s", e.text.c_str());
    delete x->core;
    x->core = nullptr;
  } catch (...) {
  }
}

static void* vashseek_new(t_symbol* name) {
  auto* x = reinterpret_cast<t_vashseek*>(pd_new(vashseek_class));
  x->core = nullptr;
  x->wakeup_fd = -1;
  x->x_port_outlet = outlet_new(&x->x_obj, &s_symbol);
  x->x_connect_outlet = outlet_new(&x->x_obj, &s_symbol);
  try {
    // Writes to a peer that has gone must not end Pd.
    signal(SIGPIPE, SIG_IGN);
    x->core = new SeekCore(name ? name->s_name : "", sys_getsr(), sys_getblksize());
    vashseek_drain(x, false);
    x->wakeup_fd = x->core->wakeup_fd();
    if (x->wakeup_fd >= 0) sys_addpollfn(x->wakeup_fd, vashseek_wakeup, x);
    x->core->start();
  } catch (...) {
    pd_error(x, "vashseek: out of memory");
    if (x->core && x->wakeup_fd >= 0) sys_rmpollfn(x->wakeup_fd);
    delete x->core;
    x->core = nullptr;
    pd_free(&x->x_obj.ob_pd);
    return nullptr;
  }
  return x;
}

// ---- exported pieces, working on an object ----

VASHSEEK_EXPORT int send_Qarn_msg(t_vashseek* x, const char* kind, int slot) {
  try {
    return x && x->core ? x->core->send_qarn_msg(kind, slot) : -1;
  } catch (...) {
    return -1;
  }
}

VASHSEEK_EXPORT int parseAnnounceMsg(t_vashseek* x, int slot, const char* text) {
  try {
    return x && x->core ? x->core->parse_announce_msg(slot, text) : -1;
  } catch (...) {
    return -1;
  }
}

VASHSEEK_EXPORT int isNewPeer(t_vashseek* x, int slot) {
  try {
    return x && x->core ? x->core->is_new_peer(slot) : -2;
  } catch (...) {
    return -2;
  }
}

VASHSEEK_EXPORT void vashseek_do_search(t_vashseek* x) {
  try {
    if (x && x->core) x->core->do_search();
  } catch (...) {
  }
}

VASHSEEK_EXPORT void vashseek_setup(void) {
  vashseek_class = class_new(gensym("vashseek"), vash::newmethod(vashseek_new),
                             vash::method(vashseek_free), sizeof(t_vashseek), 0, A_DEFSYM, 0);
  class_addmethod(vashseek_class, vash::method(vashseek_search), gensym("search"), A_DEFSYM,
                  A_DEFSYM, A_NULL);
  class_addmethod(vashseek_class, vash::method(vashseek_addtag), gensym("addtag"), A_DEFSYM,
                  A_DEFSYM, A_NULL);
  class_addlist(vashseek_class, vash::method(vashseek_list));
  s_port = gensym("port");
  s_connect = gensym("connect");
}
