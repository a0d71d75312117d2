#pragma once
// Listening to channel 0's sound as the output is handed it, in the mixing tests.
#include "ManagerHarness.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace mixtest {

// Channel 0's output sound over the next ms milliseconds (48 kHz stereo), however long the
// machine takes to give it.
inline std::vector<int16_t> Listen(chtest::ManagerHarness& h, int ms)
{
    h.output.keepSamples = true;
    h.output.Clear();
    const size_t wanted = static_cast<size_t>(ms) * 96;
    std::vector<int16_t> all;
    EXPECT_TRUE(tstest::WaitUntil(
        [&] {
            all.clear();
            for (const auto& block : h.output.Blocks())
                all.insert(all.end(), block.samples.begin(), block.samples.end());
            return all.size() >= wanted;
        },
        tstest::kProcessWaitMs))
        << "no " << ms << " ms of sound";
    return all;
}

}  // namespace mixtest
