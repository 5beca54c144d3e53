// The discovery texts (ADV, SRC, REP) as the discovery plug-in formats and parses them.
// They live in their own header where the tree has one, else with the discovery core.
#pragma once

#if __has_include("seek_texts.h")
#include "seek_texts.h"
#else
#include "seek_core.h"
#endif
