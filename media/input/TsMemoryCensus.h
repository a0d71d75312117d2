#pragma once
// Who holds how many pictures and bytes right now: each stage that keeps frames or buffers
// (read-ahead, channel queues, player, pools, encoder) lists a probe under a name while it
// lives, and a benchmark or a diagnostic asks for the whole picture at once. Nothing runs per
// frame: a probe is only called by TsTakeMemoryCensus.
//
// Probes run on the caller's thread under the census lock; an entry's destructor waits for a
// probe in progress, so a probe never outlives what it reads. Probes take only their own
// stage's locks (never the census's), and entries are made and dropped outside them.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct TsHeldMemory {
    int64_t items = 0;  // pictures, sound blocks or idle buffers
    int64_t bytes = 0;
    TsHeldMemory& operator+=(const TsHeldMemory& other)
    {
        items += other.items;
        bytes += other.bytes;
        return *this;
    }
};

class TsMemoryCensusEntry {
public:
    TsMemoryCensusEntry(std::string name, std::function<TsHeldMemory()> probe);
    ~TsMemoryCensusEntry();
    TsMemoryCensusEntry(const TsMemoryCensusEntry&) = delete;
    TsMemoryCensusEntry& operator=(const TsMemoryCensusEntry&) = delete;

private:
    uint64_t m_id;
};

// Every listed name with the sum of its entries, in the order the names were first listed.
std::vector<std::pair<std::string, TsHeldMemory>> TsTakeMemoryCensus();
