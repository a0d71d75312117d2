/*
 * Keeps one process-wide list of probes behind a mutex. Building an entry adds its probe and
 * destroying it removes that probe by id. A census runs the probes under the same lock and sums
 * their results by name, so a name whose entries are all gone still shows up, with zeros.
 */
#include "TsMemoryCensus.h"

#include <algorithm>
#include <mutex>

namespace {
struct Entry {
    uint64_t id;
    std::string name;
    std::function<TsHeldMemory()> probe;
};

struct Registry {
    std::mutex mutex;
    std::vector<Entry> entries;
    std::vector<std::string> names;  // first-listed order, kept while the process lives
    uint64_t nextId = 1;
};

// Never destroyed: entries of objects that outlive static destruction may still go.
Registry& TheRegistry()
{
    static auto* registry = new Registry();
    return *registry;
}
}  // namespace

TsMemoryCensusEntry::TsMemoryCensusEntry(std::string name, std::function<TsHeldMemory()> probe)
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Ids are not reused, so among entries sharing a name the destructor removes just its own.
    m_id = r.nextId++;
    if (std::find(r.names.begin(), r.names.end(), name) == r.names.end())
        r.names.push_back(name);
    r.entries.push_back(Entry{m_id, std::move(name), std::move(probe)});
}

TsMemoryCensusEntry::~TsMemoryCensusEntry()
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.entries.erase(std::remove_if(r.entries.begin(), r.entries.end(), [this](const Entry& e) { return e.id == m_id; }),
                    r.entries.end());
}

std::vector<std::pair<std::string, TsHeldMemory>> TsTakeMemoryCensus()
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<std::pair<std::string, TsHeldMemory>> census;
    for (const std::string& name : r.names)
        census.emplace_back(name, TsHeldMemory{});
    for (const Entry& e : r.entries) {
        // The search finds a row, since the constructor lists a name before adding its entry and
        // names are not removed. Two entries of one name holding 3 and 4 items give a single row
        // of 7.
        auto it = std::find_if(census.begin(), census.end(), [&e](const auto& c) { return c.first == e.name; });
        it->second += e.probe();
    }
    return census;
}
