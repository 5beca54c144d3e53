#include <gtest/gtest.h>
#include "sender_core.h"
TEST(SenderCore, Placeholder) {}
