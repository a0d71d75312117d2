#pragma once
// Owner of the live chain: encoder filter (through its holder), MP4 recording when the
// settings ask for it, RTMP publisher, and the task that carries encoded frames from the
// encoder to the two outputs. StartLive builds the chain from the live settings as they are at
// that moment; StopLive drains and releases it.
//
// In: channel 0's raw frames through PushFrame (bottom-up BGRA pictures, s16 stereo sound
// labelled 48000 Hz), on the channel's player thread. Sound is stamped with GetTimeMs and
// brought to the live sample rate before the encoder copies it. Pictures go out at the live
// frame rate whatever the channel's own rate: each is placed on a grid of slots 1000 / fps ms
// apart (see PlaceOnGrid), so the encoder's rate control and key-frame interval, both set up
// for that rate, hold. While live, a filler thread keeps the stream running when channel 0
// gives nothing (cleared, exchanged, a stalled or failed source): after kFillAfterMs without a
// picture the last one is repeated on the grid (black before any), after kFillSoundAfterMs
// without sound silence takes its place, so the ingest's times run on without a jump.
// Threads: StartLive, StopLive and the destructor on the GUI thread; PushFrame and IsRunning on
// any thread. A push in progress holds the push lock, so StopLive never releases the encoder
// under it. StopLive returns within kStopBudgetMs whatever the encoder or the peer does: the
// stages that wait for other threads share that one deadline, and work still running at it is
// left behind on a release thread that owns the holder, the task and the recording, closes the
// recording once the task has ended and frees them.
#include "ITsOutputSink.h"
#include "TsEncoderParams.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class CGetFrameFromeEncoderTask;
class QTimer;
class TSAudioResample;
class TsEncoderFilterHolder;
class TsMP4OutputFilter;
class TsRtmpOutputFilter;
template <class T> class TsSingletonHolder;

class TSOutputManger : public QObject, public ITsOutputSink {
    Q_OBJECT
public:
    // Sample rate used when "live_audio_sample_rate" holds no usable number.
    static constexpr int32_t kFallbackSampleRate = 48000;
    // At stop the encoder gets this long to give up the pictures and sound it holds back.
    static constexpr int64_t kDrainLimitMs = 1500;
    // And the RTMP publisher this long to send what is queued, while it is connected.
    static constexpr int64_t kRtmpFlushLimitMs = 1000;
    // A picture later than its timeline by more than this starts a new one (pause, seek).
    static constexpr int64_t kPictureLineJumpMs = 200;
    // This many pictures in a row later than the timeline by more than kPictureLateMs move it.
    static constexpr int64_t kPictureLateMs = 10;
    static constexpr int32_t kPictureLateRun = 5;
    // The grid's phase follows the pictures' timeline once the two are further apart than
    // this: closer, a move would cost an uneven step for less than the sound keeps to anyway.
    static constexpr int64_t kGridFollowMs = 4;
    // The whole stop, every stage included; what is not done by then is left behind. Below 2 s
    // by what the GUI thread does outside the waits.
    static constexpr int64_t kStopBudgetMs = 1700;
    // Pictures further apart than this start a new grid instead of filling the gap.
    static constexpr int64_t kGridGapMs = 1000;
    // A picture this close to half an interval before a free slot leaves the slot to the next
    // one: at a 2:1 ratio every other picture arrives there, and the one after it is due at the
    // slot itself.
    static constexpr int64_t kGridTieMs = 2;
    // Channel 0 silent this long (pictures or sound) while live: the filler takes over. Below
    // kGridGapMs, so the grid runs on instead of starting again when the source is back.
    static constexpr int64_t kFillAfterMs = 400;
    // Sound is filled sooner, from where it stopped, so the encoder's sound line runs on through
    // the pause; and only up to what channel 0's player may still release late
    // (CTsPalyer::kLateSoundCarryMs): filled too, it would go out twice over. The rest of the
    // pause is filled when the sound comes back.
    static constexpr int64_t kFillSoundAfterMs = 250;
    // Sound blocks of the filler, in samples.
    static constexpr int32_t kSilenceBlockSamples = 1024;

    // Stops whose release thread still runs after the stop returned (a stuck encoder, a slow
    // recording).
    static int LeftBehindStops();
    // Times the picture grid's phase moved to follow the pictures' timeline in the current or
    // last broadcast (each one slot interval that differs by the move).
    int64_t GridMoves();
    // Created on first use; null once main's teardown destroyed it.
    static TSOutputManger* GetInstance();

    // Seam for tests: makes the encoder holder of each start. Null restores the default, a
    // holder of encoder type 0 (x264).
    using HolderFactory = std::function<std::shared_ptr<TsEncoderFilterHolder>(const TsVideoEncoderParams&,
                                                                               const TsAudioEncoderParams&)>;
    static void SetHolderFactory(HolderFactory factory);
    // Seam for tests: called with each start's recording before it opens (file size limit,
    // sync function). Null: the recording as it is.
    using RecordingSetUp = std::function<void(TsMP4OutputFilter&)>;
    static void SetRecordingSetUp(RecordingSetUp setUp);

    // 0 when the chain runs (also when it was running already: a second start does nothing).
    // -1, logged with the reason and with nothing left running, when it cannot: no or an
    // unusable push address, or encoders that refuse the settings.
    int StartLive();
    // Drains the encoder into the outputs, then stops and releases the chain. Harmless when
    // nothing runs.
    void StopLive();
    // 0 always; the frame is dropped untouched while stopped.
    int PushFrame(std::shared_ptr<FrameHolder> frame) override;
    bool IsRunning() override { return m_bRunning.load(); }
    // GUI thread: frames of this broadcast reach the ingest (the first went out, and no send
    // failed since; a connection that stopped taking them is told by signalPushInterrupted).
    bool IsPushFlowing() const { return m_bRunning.load() && m_bPushFlowing; }

    // What the latest start read from the settings (GUI thread).
    const TsVideoEncoderParams& GetVideoParams() const { return m_videoParams; }
    const TsAudioEncoderParams& GetAudioParams() const { return m_audioParams; }
    const QString& GetPushUrl() const { return m_strPushUrl; }
    const QString& GetMP4Folder() const { return m_strMP4Folder; }
    bool IsRecording() const { return m_pMP4Output != nullptr; }

    // While live, the RTMP link down this long (never connected, failed, stuck in its connect,
    // or connected and taking no media) is told to the teacher; measured on GetTimeMs.
    static constexpr int64_t kPushOutageNoticeMs = 5000;
    static constexpr int kPushLinkCheckMs = 250;

    // How often the GUI thread looks whether the recording still writes.
    static constexpr int kRecordingCheckMs = 500;
    // The teacher's words for why a recording stopped or never started.
    static QString RecordingFailureReason(int iError);
    // The notices of the two signals below, as the teacher reads them.
    static QString RecordingFailedNotice(const QString& strFolder, const QString& strReason,
                                         const QString& strKeptFile, qint64 llKeptMs, bool bKeptPlays);
    // strFinishedFile: the part the failure left, said to be finished at the next start, which
    // the resume finished (empty when there is none).
    static QString RecordingResumedNotice(const QString& strFolder, const QString& strFinishedFile = QString());
    static QString RecordingPartUnfinishedNotice(const QString& strFile, const QString& strReason);

signals:
    // Once per broadcast, on the GUI thread: the recording into strFolder could not start, or
    // a write or sync of a file or its journal failed (strReason: "磁盘空间不足",
    // "无法写入录像目录"); the broadcast goes on. strKeptFile and llKeptMs: the file the failure
    // stopped and the media time it holds (empty and 0 when nothing was kept); bKeptPlays: it was
    // finished, else its journal is kept and the next start of the client finishes it.
    void signalRecordingFailed(QString strFolder, QString strReason, QString strKeptFile, qint64 llKeptMs,
                               bool bKeptPlays);
    // After a told failure, once a new file has begun (at most once per broadcast);
    // strFinishedFile as in RecordingResumedNotice.
    void signalRecordingResumed(QString strFolder, QString strFinishedFile);
    // On the GUI thread, for each file a rollover ended that could not be finished while the
    // recording went on in the next one (strReason as in signalRecordingFailed).
    void signalRecordingPartUnfinished(QString strFile, QString strReason);
    // On the GUI thread, once per outage: nothing has gone out to the ingest, or the connection
    // has taken no media, for kPushOutageNoticeMs while live (the publisher keeps retrying).
    void signalPushInterrupted();
    // After signalPushInterrupted: frames flow to the ingest again, or the broadcast stopped.
    void signalPushResumed();

private:
    friend class TsSingletonHolder<TSOutputManger>;
    TSOutputManger();
    ~TSOutputManger() override;

    // Fills the parameter records; returns whether recording is asked for.
    bool ReadLiveSettings();
    // Time of a picture carrying its own time llMedia that arrives at llNow: the time it was
    // due on its timeline, estimated from the arrivals (push lock held).
    int64_t PictureTime(int64_t llMedia, int64_t llNow);
    // The picture line moved by llDelta: the grid's phase follows once the two are more than
    // kGridFollowMs apart, so pictures keep the time they were due, as the sound does (push
    // lock held). A move of an interval or more is a jump in the pictures' own times, not a
    // phase: the grid stays.
    void MoveGrid(int64_t llDelta);
    // Slot k of the picture grid (push lock held).
    int64_t GridSlot(int64_t k) const;
    // Stamps a picture that arrived at llArrival with its slot and hands it on, after repeats
    // of the picture before it for the slots it skipped; drops it when its slot is taken
    // (push lock held). Returns how many pictures went on.
    int64_t PlaceOnGrid(std::shared_ptr<FrameHolder> picture, int64_t llArrival);
    // The deadline arguments are steady-clock milliseconds (SteadyMs).
    // Padding pictures go on the grid from slot llNextSlot on (anchored at llGridAnchor).
    void DrainEncoder(int64_t llLastPicture, int64_t llGridAnchor, int64_t llNextSlot, int64_t llDeadline);
    // Cuts from a sound block stamped *pAt what the filler's silence covered, moving *pAt past
    // it; false when the whole block was covered (push lock held).
    bool LeaveOutFilledOver(const std::shared_ptr<FrameHolder>& frame, int64_t* pAt, int64_t llFrameBytes,
                            int64_t llRate);
    // The filler thread: StartFiller after the push target is set, StopFiller before it goes.
    void StartFiller();
    void StopFiller();
    void FillLoop();
    // Repeats the last picture where channel 0 gave none since kFillAfterMs, and fills silence
    // where it gave no sound since kFillSoundAfterMs (push lock held).
    void FillGaps(int64_t llNow);
    // Silence from where channel 0's sound stopped up to llUntil, sample-exact (push lock held).
    void PushSilence(int64_t llUntil);
    // A black picture of the live size, made once per broadcast (push lock held).
    std::shared_ptr<FrameHolder> BlackPicture();
    void FlushRtmp(int64_t llDeadline);
    void ReleaseChain(int64_t llDeadline);
    // GUI thread: raises signalRecordingFailed the first time the recording reports an error,
    // then signalRecordingResumed and signalRecordingPartUnfinished as they come.
    void CheckRecording();
    void TellUnfinishedParts(const TsMP4OutputFilter& recording);
    void TellRecordingFailed(int iError, const QString& strKeptFile = QString(), qint64 llKeptMs = 0,
                             bool bKeptPlays = false);
    // GUI thread: what the send thread of broadcast iBroadcast saw of its link (queued to here).
    void OnPushLink(uint64_t iBroadcast, bool bFlowing, int64_t llAtMs);
    void CheckPushLink();
    void EndPushOutage();

    // Shared with the task, and with the release thread of a stop.
    std::shared_ptr<TsRtmpOutputFilter> m_pRtmpOutput;
    std::shared_ptr<TsMP4OutputFilter> m_pMP4Output;
    std::shared_ptr<TsEncoderFilterHolder> m_pEncoderHolder;
    std::atomic<bool> m_bRunning{false};
    std::shared_ptr<CGetFrameFromeEncoderTask> m_pTask;
    int32_t m_iRtmpOutputNumber = 0;
    QString m_strPushUrl;
    int32_t m_iMP4OutputNumber = 0;
    TsVideoEncoderParams m_videoParams;
    TsAudioEncoderParams m_audioParams;
    QString m_strMP4Folder;
    int32_t m_iMP4StartNumber = 0;
    QTimer* m_pRecordingCheck = nullptr;  // GUI thread
    bool m_bRecordingFailureTold = false;  // GUI thread; once per broadcast
    // Push link as the GUI thread knows it; a report of an earlier broadcast is ignored.
    QTimer* m_pPushLinkCheck = nullptr;
    uint64_t m_iBroadcast = 0;
    bool m_bPushFlowing = false;
    int64_t m_llPushDownSinceMs = 0;
    bool m_bPushOutageTold = false;
    bool m_bRecordingResumeTold = false;   // GUI thread; once per broadcast
    // GUI thread: what the failure notice said of the part kept, and the rollover parts told.
    QString m_strToldKeptFile;
    bool m_bToldKeptPlays = false;
    int32_t m_iUnfinishedPartsTold = 0;

    // Push side: everything below is touched by PushFrame under m_pushMutex only.
    std::mutex m_pushMutex;
    TsEncoderFilterHolder* m_pPushTarget = nullptr;  // null while frames are refused
    int32_t m_iPushSampleRate = kFallbackSampleRate;
    int64_t m_llLastAudioTimestamp = 0;
    int64_t m_llLastPictureTimestamp = 0;
    bool m_bPicturePushed = false;
    // Picture line: arrival minus the pictures' own time at its least (see PictureTime).
    bool m_bPictureLine = false;
    int64_t m_llPictureLineOffset = 0;
    int64_t m_llLastPictureMedia = 0;
    int32_t m_iPicturesLate = 0;
    int64_t m_llLeastLateMs = 0;
    // Picture grid: slot k lies at anchor + k * 1000 / fps; slots before m_llNextSlot are taken.
    int32_t m_iGridFps = 25;
    bool m_bGrid = false;
    int64_t m_llGridAnchor = 0;
    int64_t m_llNextSlot = 0;
    int64_t m_llLastArrival = 0;
    // How far the picture line moved since the grid's phase last matched it (see MoveGrid).
    int64_t m_llGridLineError = 0;
    int64_t m_llGridMoves = 0;
    // The picture in the last taken slot, repeated into slots a late picture skips.
    std::shared_ptr<FrameHolder> m_pLastPicture;
    // Filler state: when channel 0's last picture came, until when sound was given.
    int64_t m_llLastSourcePicture = 0;
    int64_t m_llSoundCoveredUntil = 0;
    bool m_bFillingSound = false;
    // Channel 0's sound left out because the filler's silence had already taken its time.
    int64_t m_llSoundFilledOverMs = 0;
    int64_t m_llFillerPictures = 0;
    int64_t m_llFillerSilenceMs = 0;
    std::shared_ptr<FrameHolder> m_pBlackPicture;

    // Filler thread: m_bFillerStop under m_fillerMutex.
    std::thread m_fillerThread;
    std::mutex m_fillerMutex;
    std::condition_variable m_fillerWake;
    bool m_bFillerStop = false;
    std::unique_ptr<TSAudioResample> m_pAudioResample;
};
