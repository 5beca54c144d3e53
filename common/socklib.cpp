// Placeholder: the socket utility library is being written.
#include "socklib.h"
