/*
 * Ties one wake-up channel's lifetime to its object, leaving the work to plat.
 */
#include "handover.h"

namespace vash {

Handover::Handover() { plat::open_wakeup(w_); }

Handover::~Handover() { plat::close_wakeup(w_); }

void Handover::wake() { plat::wake(w_); }

void Handover::clear() { plat::drain(w_); }

}  // namespace vash
