#include "TsSingleton.h"

#include <string>
#include <utility>
#include <vector>

namespace tssingleton {

namespace {
struct Entry {
    std::string name;
    std::function<void()> destroy;
};
std::mutex g_mutex;
std::vector<Entry>& Entries()
{
    static std::vector<Entry>* entries = new std::vector<Entry>();  // never freed: outlives exit
    return *entries;
}
}  // namespace

void Register(const char* name, std::function<void()> destroy)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Entries().push_back({name ? name : "", std::move(destroy)});
}

void DestroyAll()
{
    for (;;) {
        Entry entry;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (Entries().empty())
                return;
            entry = std::move(Entries().back());
            Entries().pop_back();
        }
        // Outside the lock: a destructor may itself use (or register) another singleton.
        if (entry.destroy)
            entry.destroy();
    }
}

}  // namespace tssingleton
