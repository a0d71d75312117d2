#pragma once
// Owns one channel's source and the thread it runs on. Open maps the open-video record to the
// source parameters and creates the source through the factory registered for the record's
// type (media file and network stream are built in; other kinds register when they exist).
// The source opens itself on its thread after Open returns.
//
// Threads: Open and Close on the GUI thread; Seek and SetIndex on the input thread; pops and
// counts on the channel's grab threads. The source pointer is guarded so none of them can
// reach a source that Close is deleting.
#include "CSourceProcess.h"
#include "struOpenVideo.h"

#include <QObject>

#include <atomic>
#include <memory>
#include <mutex>

class QThread;

class TSInputSourceFilter : public QObject {
    Q_OBJECT
public:
    // Makes the source of one record type from the record and its mapped parameters; null when
    // it cannot.
    using SourceFactory = CSourceProcess* (*)(const struOpenVideo& record, const struSourceParam& param);

    explicit TSInputSourceFilter(int iIndex);
    ~TSInputSourceFilter() override;

    // The timeline the channel's player shows frames on, handed to each source Open creates.
    void SetPlaybackClock(std::shared_ptr<TsPlaybackClock> clock) { m_pClock = std::move(clock); }
    // 0 when a source was created; -1 (logged with the type) when the type has no source.
    int Open(const struOpenVideo& record);
    // Stops the source (its stop flag first), waits a bounded time for its thread, then closes
    // and deletes it. A source whose thread does not end in time is abandoned to delete itself
    // when it does.
    void Close();

    std::shared_ptr<FrameHolder> PopVideoFrame();
    std::shared_ptr<FrameHolder> PopAudioFrame();
    bool IsVideoEmpty();
    bool IsAudioEmpty();
    int GetType() const { return m_iType.load(); }
    bool HasSource();
    void Seek(int iPercent);
    void SetIndex(int iIndex);
    void ReleaseFrame(std::shared_ptr<FrameHolder> frame);

    // The parameters a record maps to (every type). For type 4, *pCard tells whether the
    // capture-card group was filled (device name containing "Blackmagic") or the device group.
    static struSourceParam MapSourceParam(const struOpenVideo& record, bool* pCard = nullptr);
    // Replaces the factory of one record type; null removes it. Returns the previous one.
    static SourceFactory RegisterSourceFactory(int iType, SourceFactory factory);

    static constexpr unsigned long kStopWaitMs = 3000;

signals:
    void signalFileSeekEnd(int iIndex);
    // The source of this filter could not be opened (from the source's thread).
    void signalOpenFailed(QString strReason);
    // The source fell behind and skips pictures, or keeps up again (from the source's thread).
    void signalPaceChanged(bool bBehind);

public slots:
    void slotFileSeekEnd(int iIndex);

signals:
    // A network stream has delivered nothing for a while and is being retried (true), or
    // delivers again (false); from the source's thread.
    void signalStreamStalled(bool bStalled);

private:
    std::atomic<int> m_iIndex;
    std::atomic<int> m_iType{0};
    std::shared_ptr<TsPlaybackClock> m_pClock;  // GUI thread, before Open
    std::mutex m_sourceMutex;  // the source pointer (not its work)
    CSourceProcess* m_pSource = nullptr;
    QThread* m_pThread = nullptr;
    // Set on the source's thread as it finishes; read after joining it.
    std::atomic<bool> m_bThreadEnded{false};
};
