// Preloaded only when bench_encoder runs its children under callgrind: libhwy's load-time
// timer probe executes rdtscp, which valgrind 3.19 cannot decode. The probe's result only
// tunes libhwy's own timers, which nothing measured here uses.
#include <cstdint>

namespace hwy {
namespace platform {
uint64_t TimerResolution()
{
    return 1;
}
}  // namespace platform
}  // namespace hwy
