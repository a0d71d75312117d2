#pragma once
// Base of the live-chain stages (encoder filter 9, MP4 output 21, RTMP output 24) and the
// process-wide registry of filters by name.
//
// The output manager holds its filters and moves frames itself; downstream lists and names
// exist for linking by name. Derived filters that override Open start their threads first and
// then call TsFilter::Open; those that override Close call TsFilter::Close.
// Lock order: registry mutex, then a filter's list mutex; never the other way.
#include "FrameHolder.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>

class TsFilter : public QObject {
    Q_OBJECT
public:
    explicit TsFilter(int32_t iType);
    // Removes this filter from the registry and from every registered filter's downstream
    // list, so a filter deleted without Close leaves nothing dangling.
    ~TsFilter() override;

    // Registers the filter under its name (an existing entry of that name stays); returns 0.
    virtual int32_t Open();
    // Removes the registry entry under the filter's name.
    virtual void Close();
    virtual int32_t PushFrame(std::shared_ptr<FrameHolder> frame) = 0;
    virtual std::shared_ptr<FrameHolder> PopVideoFrame();
    virtual std::shared_ptr<FrameHolder> PopAudioFrame();
    virtual bool IsVideoEmpty();
    virtual bool IsAudioEmpty();

    // Appends unless already present.
    void AddNextFilter(TsFilter* pFilter);
    // Removes the first occurrence, if any.
    void RemoveNextFilter(TsFilter* pFilter);
    void ClearNextFilters();
    // Snapshot of the downstream list.
    std::list<TsFilter*> GetNextFilters();

    QString GetName() const;
    void SetName(const QString& strName);
    // Type text, "-", id in lower-case hex: ("x264", 255) gives "x264-ff".
    void SetName(const QString& strType, uint32_t uId);
    int32_t GetType() const { return m_iType; }

    static QString MakeName(const QString& strType, uint32_t uId);

private:
    mutable std::mutex m_nameMutex;
    QString m_strName;
    std::mutex m_listMutex;
    std::list<TsFilter*> m_nextFilters;
    const int32_t m_iType;
};

class TsTotalFilterMap {
public:
    TsTotalFilterMap() = default;
    virtual ~TsTotalFilterMap();
    TsTotalFilterMap(const TsTotalFilterMap&) = delete;
    TsTotalFilterMap& operator=(const TsTotalFilterMap&) = delete;

    // Created on first use; null after the process teardown destroyed it.
    static TsTotalFilterMap* GetInstance();

    // Inserts name -> filter unless an entry of that name exists; returns 0.
    int32_t RegisterFilter(TsFilter* pFilter);
    void UnregisterFilter(const QString& strName);
    bool Contains(const QString& strName);

    // 0 when the name(s) are registered and the link was changed, -1 otherwise.
    int32_t ConnectFilter(const QString& strType1, uint32_t uId1, const QString& strType2, uint32_t uId2);
    int32_t ConnectFilterByName(const QString& strType, uint32_t uId, TsFilter* pFilter);
    int32_t DisconnectFilter(const QString& strType1, uint32_t uId1, const QString& strType2, uint32_t uId2);
    int32_t DisconnectFilterByName(const QString& strType, uint32_t uId, TsFilter* pFilter);
    void ClearConnections();

    // Drops every entry pointing at pFilter and unlinks it from every downstream list.
    void ForgetFilter(TsFilter* pFilter);
    int32_t Size();

private:
    std::mutex m_mutex;
    std::map<QString, TsFilter*> m_filters;
};
