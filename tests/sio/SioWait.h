#pragma once

namespace siotest {

// How long a test waits for something the client or the server has to do: what a sanitizer build
// on two loaded cores needs (as tstest::kProcessWaitMs). Waits end as soon as the condition holds.
constexpr int kWaitMs = 180000;

}  // namespace siotest
