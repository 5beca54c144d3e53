// The port numbers a message may give: 1 to 65535. Port 0 (the system's pick, which no sender
// could be told) and numbers beyond 16 bits are refused with a line, never wrapped round.
#pragma once

namespace vash {

constexpr int kMinPort = 1;
constexpr int kMaxPort = 65535;

// f, truncated toward zero, is a port (false for NaN).
constexpr bool port_in_range(double f) { return f >= kMinPort && f < kMaxPort + 1.0; }

}  // namespace vash
