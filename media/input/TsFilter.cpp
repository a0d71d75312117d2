/*
 * Links filters into chains by raw pointer and keeps a process-wide map from name to filter
 * through which those links can be made. A filter enters the map in Open and leaves it in Close
 * or, by pointer, in its destructor. The connect and disconnect calls build names with MakeName,
 * look them up under the registry mutex and then change one filter's downstream list under that
 * filter's own mutex. Neither the map nor the lists own the filters.
 */
#include "TsFilter.h"

#include "TsSingleton.h"

namespace {
constexpr const char* kRegistryName = "TsTotalFilterMap";
}

TsFilter::TsFilter(int32_t iType) : QObject(nullptr), m_iType(iType) {}

TsFilter::~TsFilter()
{
    // Peek, not Get: a filter outliving the registry must not bring it back.
    if (TsTotalFilterMap* registry = TsSingletonHolder<TsTotalFilterMap>::Peek())
        registry->ForgetFilter(this);
    ClearNextFilters();
}

int32_t TsFilter::Open()
{
    // The name must be set before this point, because it becomes the map key. Without a registry
    // nothing is recorded and Open still returns 0.
    if (TsTotalFilterMap* registry = TsTotalFilterMap::GetInstance())
        registry->RegisterFilter(this);
    return 0;
}

void TsFilter::Close()
{
    if (TsTotalFilterMap* registry = TsTotalFilterMap::GetInstance())
        registry->UnregisterFilter(GetName());
}

// The base class has no queues: its pops give null and its empty checks give true, so a filter
// that only consumes needs to override neither.
std::shared_ptr<FrameHolder> TsFilter::PopVideoFrame()
{
    return nullptr;
}

std::shared_ptr<FrameHolder> TsFilter::PopAudioFrame()
{
    return nullptr;
}

bool TsFilter::IsVideoEmpty()
{
    return true;
}

bool TsFilter::IsAudioEmpty()
{
    return true;
}

void TsFilter::AddNextFilter(TsFilter* pFilter)
{
    std::lock_guard<std::mutex> lock(m_listMutex);
    for (TsFilter* existing : m_nextFilters) {
        if (existing == pFilter)
            return;
    }
    m_nextFilters.push_back(pFilter);
}

void TsFilter::RemoveNextFilter(TsFilter* pFilter)
{
    std::lock_guard<std::mutex> lock(m_listMutex);
    for (auto it = m_nextFilters.begin(); it != m_nextFilters.end(); ++it) {
        if (*it == pFilter) {
            m_nextFilters.erase(it);
            return;
        }
    }
}

void TsFilter::ClearNextFilters()
{
    std::lock_guard<std::mutex> lock(m_listMutex);
    m_nextFilters.clear();
}

std::list<TsFilter*> TsFilter::GetNextFilters()
{
    std::lock_guard<std::mutex> lock(m_listMutex);
    // The copy lets a caller walk the list without holding the mutex. It holds plain pointers and
    // does not keep the filters alive.
    return m_nextFilters;
}

QString TsFilter::GetName() const
{
    // RegisterFilter comes here with the registry mutex held, so code under m_nameMutex must not
    // call into the registry.
    std::lock_guard<std::mutex> lock(m_nameMutex);
    return m_strName;
}

void TsFilter::SetName(const QString& strName)
{
    std::lock_guard<std::mutex> lock(m_nameMutex);
    m_strName = strName;
}

void TsFilter::SetName(const QString& strType, uint32_t uId)
{
    SetName(MakeName(strType, uId));
}

QString TsFilter::MakeName(const QString& strType, uint32_t uId)
{
    // The connect calls look names up in this form, so a filter named freely with SetName is found
    // by them only if its text matches: type "x264" and id 16 need "x264-10".
    return strType + "-" + QString::number(uId, 16);
}

TsTotalFilterMap::~TsTotalFilterMap()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_filters.clear();
}

TsTotalFilterMap* TsTotalFilterMap::GetInstance()
{
    return TsSingletonHolder<TsTotalFilterMap>::Get(kRegistryName);
}

int32_t TsTotalFilterMap::RegisterFilter(TsFilter* pFilter)
{
    // Null is ignored and still reported as 0.
    if (!pFilter)
        return 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_filters.emplace(pFilter->GetName(), pFilter);
    return 0;
}

void TsTotalFilterMap::UnregisterFilter(const QString& strName)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_filters.erase(strName);
}

bool TsTotalFilterMap::Contains(const QString& strName)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_filters.count(strName) != 0;
}

int32_t TsTotalFilterMap::ConnectFilter(const QString& strType1, uint32_t uId1, const QString& strType2,
                                        uint32_t uId2)
{
    // Held over both lookups and the link: a filter being destroyed has to pass ForgetFilter,
    // which takes this mutex, so neither pointer can go away in between.
    std::lock_guard<std::mutex> lock(m_mutex);
    auto first = m_filters.find(TsFilter::MakeName(strType1, uId1));
    auto second = m_filters.find(TsFilter::MakeName(strType2, uId2));
    if (first == m_filters.end() || second == m_filters.end())
        return -1;
    first->second->AddNextFilter(second->second);
    return 0;
}

int32_t TsTotalFilterMap::ConnectFilterByName(const QString& strType, uint32_t uId, TsFilter* pFilter)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto target = m_filters.find(TsFilter::MakeName(strType, uId));
    if (target == m_filters.end())
        return -1;
    // pFilter itself need not be registered. ForgetFilter still unlinks it later, since it
    // searches the lists of the registered filters rather than looking for its name.
    target->second->AddNextFilter(pFilter);
    return 0;
}

int32_t TsTotalFilterMap::DisconnectFilter(const QString& strType1, uint32_t uId1, const QString& strType2,
                                           uint32_t uId2)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto first = m_filters.find(TsFilter::MakeName(strType1, uId1));
    auto second = m_filters.find(TsFilter::MakeName(strType2, uId2));
    if (first == m_filters.end() || second == m_filters.end())
        return -1;
    // Also returns 0 when the two filters were registered but not linked.
    first->second->RemoveNextFilter(second->second);
    return 0;
}

int32_t TsTotalFilterMap::DisconnectFilterByName(const QString& strType, uint32_t uId, TsFilter* pFilter)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto target = m_filters.find(TsFilter::MakeName(strType, uId));
    if (target == m_filters.end())
        return -1;
    target->second->RemoveNextFilter(pFilter);
    return 0;
}

void TsTotalFilterMap::ClearConnections()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the links go; the filters stay registered.
    for (auto& entry : m_filters)
        entry.second->ClearNextFilters();
}

void TsTotalFilterMap::ForgetFilter(TsFilter* pFilter)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Walks the whole map, because one filter can be entered under several names. erase returns
    // the following entry, so the iterator moves on only in the other branch.
    for (auto it = m_filters.begin(); it != m_filters.end();) {
        if (it->second == pFilter) {
            it = m_filters.erase(it);
        } else {
            it->second->RemoveNextFilter(pFilter);
            ++it;
        }
    }
}

int32_t TsTotalFilterMap::Size()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int32_t>(m_filters.size());
}
