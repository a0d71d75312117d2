#include "TSOutputManger.h"

#include "CGetFrameFromeEncoderTask.h"
#include "TSAudioResample.h"
#include "TSCommon.h"
#include "TSEducationConfigManger.h"
#include "TsEncoderFilterHolder.h"
#include "TsLiveDefaults.h"
#include "TsLog.h"
#include "TsMP4OutputFilter.h"
#include "TsPictureSizeTarget.h"
#include "TsRtmpOutputFilter.h"
#include "TsSingleton.h"
#include "TsTime.h"
#include "tsplayer.h"

#include <QTimer>

#include <librtmp/rtmp.h>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

namespace {
std::mutex g_holderFactoryMutex;
TSOutputManger::HolderFactory g_holderFactory;
TSOutputManger::RecordingSetUp g_recordingSetUp;  // under g_holderFactoryMutex

std::shared_ptr<TsEncoderFilterHolder> MakeEncoderHolder(const TsVideoEncoderParams& video,
                                                         const TsAudioEncoderParams& audio)
{
    TSOutputManger::HolderFactory factory;
    {
        std::lock_guard<std::mutex> lock(g_holderFactoryMutex);
        factory = g_holderFactory;
    }
    if (factory) {
        if (auto holder = factory(video, audio))
            return holder;
    }
    return std::make_shared<TsEncoderFilterHolder>(video, audio, TsEncoderFilterHolder::kX264);
}

QString ReadSetting(const char* key)
{
    return TsReadLiveSetting(key);
}

// Base 10; text that is not a number gives 0.
int64_t ToInteger(const QString& text)
{
    bool ok = false;
    const qlonglong value = text.trimmed().toLongLong(&ok, 10);
    return ok ? value : 0;
}

int32_t ClampToInt32(int64_t value)
{
    return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// librtmp's own parser decides what the publisher will accept; it reads an unknown scheme as
// plain RTMP, so the scheme is checked first.
bool IsUsablePushUrl(const QString& url)
{
    static const char* const kSchemes[] = {"rtmp", "rtmpt", "rtmps", "rtmpe", "rtmpte", "rtmpts"};
    const QString scheme = url.section(QStringLiteral("://"), 0, 0).toLower();
    if (!url.contains(QStringLiteral("://")) ||
        std::none_of(std::begin(kSchemes), std::end(kSchemes), [&](const char* s) { return scheme == s; }))
        return false;
    const QByteArray bytes = url.toUtf8();
    int protocol = 0;
    AVal host{nullptr, 0};
    AVal playPath{nullptr, 0};
    AVal app{nullptr, 0};
    unsigned int port = 0;
    const bool parsed = RTMP_ParseURL(bytes.constData(), &protocol, &host, &port, &playPath, &app) != 0;
    const bool usable = parsed && host.av_len > 0 && app.av_len > 0;
    // The parser allocates the play path it unescapes.
    free(playPath.av_val);
    return usable;
}

int64_t SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<int> g_leftBehindStops{0};

// What a stop's release thread and the GUI thread tell each other.
struct ReleaseState {
    std::mutex mutex;
    std::condition_variable changed;
    bool bTaskEnded = false;    // encoder closed, and the task has handed on the rest
    bool bRecordingDue = false; // the GUI thread is done with the RTMP output
    bool bDone = false;         // recording closed, everything freed
    bool bLeftBehind = false;   // the stop returned first

    void Set(bool ReleaseState::*flag)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            this->*flag = true;
        }
        changed.notify_all();
    }
    // False when llDeadline (SteadyMs) came first; a negative deadline waits for ever.
    bool WaitFor(bool ReleaseState::*flag, int64_t llDeadline)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (llDeadline < 0) {
            changed.wait(lock, [&] { return this->*flag; });
            return true;
        }
        const auto until = std::chrono::steady_clock::time_point(std::chrono::milliseconds(llDeadline));
        return changed.wait_until(lock, until, [&] { return this->*flag; });
    }
};

// The stages of a stop that wait for other threads, in their order, on a thread of their own
// that owns what they touch: the GUI thread follows them up to its deadline and may leave
// them to finish here. The recording is closed only after the task that writes into it has
// ended, however late, so no recording is lost.
void RunRelease(std::shared_ptr<ReleaseState> state, std::shared_ptr<TsEncoderFilterHolder> holder,
                std::shared_ptr<CGetFrameFromeEncoderTask> task, std::shared_ptr<TsMP4OutputFilter> recording)
{
    // Closed while the task still runs: the encoder's close gives out the sound it held back,
    // and the task's last pass hands that on with the rest.
    if (holder)
        holder->Close();
    if (task) {
        task->Stop();
        task->WaitFinished(-1);
        task.reset();
    }
    state->Set(&ReleaseState::bTaskEnded);
    state->WaitFor(&ReleaseState::bRecordingDue, -1);
    if (recording)
        recording->Close();
    recording.reset();
    holder.reset();
    bool leftBehind = false;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->bDone = true;
        leftBehind = state->bLeftBehind;
    }
    state->changed.notify_all();
    if (leftBehind) {
        TS_LOG_INFO("output manager: the release a stop left behind has ended");
        --g_leftBehindStops;
    }
}

}  // namespace

void TSOutputManger::SetHolderFactory(HolderFactory factory)
{
    std::lock_guard<std::mutex> lock(g_holderFactoryMutex);
    g_holderFactory = std::move(factory);
}

void TSOutputManger::SetRecordingSetUp(RecordingSetUp setUp)
{
    std::lock_guard<std::mutex> lock(g_holderFactoryMutex);
    g_recordingSetUp = std::move(setUp);
}

namespace {
// A frame of iBytes zero bytes: black BGRA, or silence.
std::shared_ptr<FrameHolder> ZeroFrame(int32_t iType, int32_t iBytes)
{
    auto frame = CreateFrameHolder();
    frame->iType = iType;
    frame->ResetData(new uint8_t[iBytes](), iBytes);
    return frame;
}
}  // namespace

static_assert(TSOutputManger::kFillSoundAfterMs > CTsPalyer::kLateSoundCarryMs + 20,
              "silence must not be filled where the player may still release the sound late");

TSOutputManger* TSOutputManger::GetInstance()
{
    return TsSingletonHolder<TSOutputManger>::Get("TSOutputManger");
}

TSOutputManger::TSOutputManger() : m_pAudioResample(new TSAudioResample)
{
    m_pRecordingCheck = new QTimer(this);
    m_pRecordingCheck->setInterval(kRecordingCheckMs);
    connect(m_pRecordingCheck, &QTimer::timeout, this, &TSOutputManger::CheckRecording);
    m_pPushLinkCheck = new QTimer(this);
    m_pPushLinkCheck->setInterval(kPushLinkCheckMs);
    connect(m_pPushLinkCheck, &QTimer::timeout, this, &TSOutputManger::CheckPushLink);
}

void TSOutputManger::OnPushLink(uint64_t iBroadcast, bool bFlowing, int64_t llAtMs)
{
    if (iBroadcast != m_iBroadcast || !m_bRunning.load())
        return;
    m_bPushFlowing = bFlowing;
    if (bFlowing)
        CheckPushLink();
    else
        m_llPushDownSinceMs = llAtMs;
}

void TSOutputManger::CheckPushLink()
{
    const int64_t now = GetTimeMs();
    // A connection is not enough: one whose server stopped reading stays open with its sends
    // blocked, and one too slow for the stream falls behind and drops pictures.
    const int64_t untakenMs = m_bPushFlowing && m_pRtmpOutput ? m_pRtmpOutput->UntakenForMs(now) : 0;
    if (m_bPushFlowing && untakenMs < kPushOutageNoticeMs) {
        EndPushOutage();
        return;
    }
    if (m_bPushOutageTold)
        return;
    const int64_t downMs = m_bPushFlowing ? untakenMs : now - m_llPushDownSinceMs;
    if (downMs < kPushOutageNoticeMs)
        return;
    m_bPushOutageTold = true;
    if (m_bPushFlowing)
        TS_LOG_WARNING("output manager: the connection to %s is %lld ms behind the stream (a send blocked or too "
                       "slow); still sending",
                       m_strPushUrl.toUtf8().constData(), static_cast<long long>(downMs));
    else
        TS_LOG_WARNING("output manager: nothing reached %s for %lld ms; still retrying",
                       m_strPushUrl.toUtf8().constData(), static_cast<long long>(downMs));
    emit signalPushInterrupted();
}

void TSOutputManger::EndPushOutage()
{
    if (!m_bPushOutageTold)
        return;
    m_bPushOutageTold = false;
    TS_LOG_INFO("output manager: %s %s", m_strPushUrl.toUtf8().constData(),
                m_bRunning.load() ? "receives the stream again" : "no longer pushed to");
    emit signalPushResumed();
}

QString TSOutputManger::RecordingFailureReason(int iError)
{
    if (iError == ENOSPC || iError == EDQUOT)
        return QStringLiteral("磁盘空间不足");
    // Every name tried for a file or its journal was taken by something the recording leaves alone.
    if (iError == EEXIST)
        return QStringLiteral("录像文件名已被占用");
    return QStringLiteral("无法写入录像目录");
}

QString TSOutputManger::RecordingFailedNotice(const QString& strFolder, const QString& strReason,
                                              const QString& strKeptFile, qint64 llKeptMs, bool bKeptPlays)
{
    if (strKeptFile.isEmpty() || llKeptMs <= 0)
        return QStringLiteral("录像未能保存到 %1（%2），直播继续").arg(strFolder, strReason);
    const qint64 seconds = llKeptMs / 1000;
    const QString length = seconds >= 60 ? QStringLiteral("%1分%2秒").arg(seconds / 60).arg(seconds % 60)
                                         : QStringLiteral("%1秒").arg(seconds);
    const QString state = bKeptPlays ? QStringLiteral("可以播放") : QStringLiteral("将在下次启动客户端时完成");
    return QStringLiteral("录像在 %1 中断（%2）。已保存的部分在 %3，含本节课的 %4，%5。直播继续")
        .arg(strFolder, strReason, strKeptFile, length, state);
}

QString TSOutputManger::RecordingResumedNotice(const QString& strFolder, const QString& strFinishedFile)
{
    if (strFinishedFile.isEmpty())
        return QStringLiteral("录像已恢复，继续保存到 %1").arg(strFolder);
    return QStringLiteral("录像已恢复，继续保存到 %1。中断前的部分 %2 已完成，可以播放").arg(strFolder, strFinishedFile);
}

QString TSOutputManger::RecordingPartUnfinishedNotice(const QString& strFile, const QString& strReason)
{
    return QStringLiteral("上一段录像未能完成 %1（%2），录像继续").arg(strFile, strReason);
}

void TSOutputManger::TellRecordingFailed(int iError, const QString& strKeptFile, qint64 llKeptMs, bool bKeptPlays)
{
    if (m_bRecordingFailureTold)
        return;
    m_bRecordingFailureTold = true;
    m_strToldKeptFile = llKeptMs > 0 ? strKeptFile : QString();
    m_bToldKeptPlays = bKeptPlays;
    emit signalRecordingFailed(m_strMP4Folder, RecordingFailureReason(iError), strKeptFile, llKeptMs, bKeptPlays);
}

// Every failure of the recording (a file or folder that cannot be made, a failed write or sync
// of a file or its journal, a file that could not be finished) reaches the teacher this way:
// the filter keeps the first error, this check tells it.
void TSOutputManger::CheckRecording()
{
    if (!m_pMP4Output) {
        m_pRecordingCheck->stop();
        return;
    }
    // Told once the file the failure stopped is finished, so the notice says whether it plays.
    if (const int error = m_pMP4Output->GetLastError()) {
        const TsMP4OutputFilter::Kept kept = m_pMP4Output->GetKept();
        if (!kept.bFinishing)
            TellRecordingFailed(error, kept.strFile, kept.llMs, kept.bPlays);
    }
    if (m_bRecordingFailureTold && !m_bRecordingResumeTold && m_pMP4Output->GetResumeCount() > 0) {
        // Told once the resume's finish of the part the failure left is done, so it says the truth.
        const TsMP4OutputFilter::Kept kept = m_pMP4Output->GetKept();
        if (!kept.bFinishing) {
            m_bRecordingResumeTold = true;
            const bool finishedNow = !m_strToldKeptFile.isEmpty() && !m_bToldKeptPlays &&
                                     kept.strFile == m_strToldKeptFile && kept.bPlays;
            emit signalRecordingResumed(m_strMP4Folder, finishedNow ? kept.strFile : QString());
        }
    }
    TellUnfinishedParts(*m_pMP4Output);
}

void TSOutputManger::TellUnfinishedParts(const TsMP4OutputFilter& recording)
{
    const int32_t parts = recording.GetUnfinishedPartCount();
    if (parts == m_iUnfinishedPartsTold)
        return;
    m_iUnfinishedPartsTold = parts;
    const TsMP4OutputFilter::UnfinishedPart part = recording.GetUnfinishedPart();
    emit signalRecordingPartUnfinished(part.strFile, RecordingFailureReason(part.iError));
}

int TSOutputManger::LeftBehindStops()
{
    return g_leftBehindStops.load();
}

TSOutputManger::~TSOutputManger()
{
    // The channel callbacks must not find a freed sink.
    if (TsGetOutputSink() == this)
        TsSetOutputSink(nullptr);
    StopLive();
}

bool TSOutputManger::ReadLiveSettings()
{
    const QString fps = ReadSetting("live_video_fps");
    TS_LOG_INFO("iFrameRate::%s", fps.toUtf8().constData());
    m_videoParams.iFrameRate = ClampToInt32(ToInteger(fps));

    const QString aspect = ReadSetting("live_video_aspect_ratio");
    const QString resolution = ReadSetting("live_video_resolution");
    TsLiveVideoSize size;
    if (TsLookUpLiveVideoSize(aspect, resolution, &size)) {
        m_videoParams.iWidth = size.iWidth;
        m_videoParams.iHeight = size.iHeight;
        m_videoParams.iBitRate = size.iBitRate;
    }
    m_videoParams.iKeyFrameInterval = ClampToInt32(ToInteger(ReadSetting("live_video_keyint")) * 1000);
    m_videoParams.strProfile = "high";
    m_videoParams.bKeepAspect = ToInteger(ReadSetting("live_video_scale_by_bili")) != 0;
    // Any other text than "CBR" (also none) is the plain average bit rate.
    m_videoParams.bConstantBitRate = ReadSetting("live_video_control_mode") == QLatin1String("CBR");

    m_audioParams.iBitRate = ClampToInt32(ToInteger(ReadSetting("live_audio_bitrate")) * 1024);
    m_audioParams.iChannels = 2;
    const int64_t sampleRate = ToInteger(ReadSetting("live_audio_sample_rate"));
    if (sampleRate <= 0 || sampleRate > std::numeric_limits<int32_t>::max()) {
        TS_LOG_WARNING("live sample rate \"%s\" unusable; using %d Hz",
                       ReadSetting("live_audio_sample_rate").toUtf8().constData(), kFallbackSampleRate);
        m_audioParams.iSampleRate = kFallbackSampleRate;
    } else {
        m_audioParams.iSampleRate = static_cast<int32_t>(sampleRate);
    }

    m_strMP4Folder = ReadSetting("live_mp4_save_path");
    m_iMP4OutputNumber = 0;
    m_iMP4StartNumber = 0;
    const bool record = ToInteger(ReadSetting("live_mp4_save")) != 0;

    m_strPushUrl = ReadSetting("live_push_url").trimmed();
    TS_LOG_INFO("TSOutputManger::%s", m_strPushUrl.toUtf8().constData());
    m_iRtmpOutputNumber = 0;
    return record;
}

int TSOutputManger::StartLive()
{
    if (m_pTask) {
        TS_LOG_INFO("output manager: already live; start ignored");
        return 0;
    }
    const bool record = ReadLiveSettings();
    if (m_strPushUrl.isEmpty()) {
        TS_LOG_ERROR("output manager: no push address; not going live");
        return -1;
    }
    if (!IsUsablePushUrl(m_strPushUrl)) {
        TS_LOG_ERROR("output manager: push address \"%s\" is not an RTMP address; not going live",
                     m_strPushUrl.toUtf8().constData());
        return -1;
    }

    m_pEncoderHolder = MakeEncoderHolder(m_videoParams, m_audioParams);
    if (m_pEncoderHolder->Open() != 0) {
        TS_LOG_ERROR("output manager: encoders refused %dx%d at %d fps, %d Hz; not going live", m_videoParams.iWidth,
                     m_videoParams.iHeight, m_videoParams.iFrameRate, m_audioParams.iSampleRate);
        ReleaseChain(SteadyMs() + kStopBudgetMs);
        return -1;
    }

    if (record) {
        const TsMP4VideoFormat video{m_videoParams.iWidth, m_videoParams.iHeight, m_videoParams.iFrameRate,
                                     m_videoParams.iBitRate};
        const TsMP4AudioFormat audio{m_audioParams.iSampleRate, m_audioParams.iChannels,
                                     ClampToInt32(int64_t(m_audioParams.iBitRate) * m_audioParams.iChannels)};
        m_pMP4Output = std::make_shared<TsMP4OutputFilter>(m_iMP4OutputNumber, video, audio, m_strMP4Folder,
                                                           m_iMP4StartNumber);
        RecordingSetUp setUp;
        {
            std::lock_guard<std::mutex> lock(g_holderFactoryMutex);
            setUp = g_recordingSetUp;
        }
        if (setUp)
            setUp(*m_pMP4Output);
        m_bRecordingFailureTold = false;
        m_bRecordingResumeTold = false;
        m_strToldKeptFile.clear();
        m_bToldKeptPlays = false;
        m_iUnfinishedPartsTold = 0;
        const bool opened = m_pMP4Output->Open() == 0;
        const int error = m_pMP4Output->GetLastError();
        if (!opened && error != ENOSPC && error != EDQUOT) {
            // The broadcast goes on without the recording; the filter has logged why.
            TS_LOG_ERROR("output manager: recording into \"%s\" could not start; live without recording",
                         m_strMP4Folder.toUtf8().constData());
            m_pMP4Output.reset();
            TellRecordingFailed(error);
        } else if (!opened) {
            // A full disk may get room during the lesson: the recording starts then.
            TS_LOG_ERROR("output manager: no room to record into \"%s\"; recording starts once there is",
                         m_strMP4Folder.toUtf8().constData());
            TellRecordingFailed(error);
            m_pRecordingCheck->start();
        } else {
            m_pRecordingCheck->start();
        }
    }

    m_pRtmpOutput = std::make_shared<TsRtmpOutputFilter>(m_iRtmpOutputNumber, m_strPushUrl);
    // The link is down from the start until the first frame goes out.
    const uint64_t broadcast = ++m_iBroadcast;
    m_bPushFlowing = false;
    m_bPushOutageTold = false;
    m_llPushDownSinceMs = GetTimeMs();
    m_pRtmpOutput->SetLinkListener([this, broadcast](bool bFlowing, int64_t llAtMs) {
        QMetaObject::invokeMethod(
            this, [this, broadcast, bFlowing, llAtMs] { OnPushLink(broadcast, bFlowing, llAtMs); },
            Qt::QueuedConnection);
    });
    if (m_pRtmpOutput->Open() != 0) {
        TS_LOG_ERROR("output manager: RTMP output did not open; not going live");
        ReleaseChain(SteadyMs() + kStopBudgetMs);
        return -1;
    }

    m_pTask = std::make_shared<CGetFrameFromeEncoderTask>(m_pMP4Output, m_pEncoderHolder, m_pRtmpOutput);
    if (!m_pTask->Start()) {
        TS_LOG_ERROR("output manager: no frame task; not going live");
        ReleaseChain(SteadyMs() + kStopBudgetMs);
        return -1;
    }

    {
        std::lock_guard<std::mutex> lock(m_pushMutex);
        m_iGridFps = std::max(1, m_videoParams.iFrameRate);
        m_bGrid = false;
        m_pLastPicture.reset();
        m_iPushSampleRate = m_audioParams.iSampleRate;
        m_llLastAudioTimestamp = 0;
        m_llLastPictureTimestamp = 0;
        m_bPicturePushed = false;
        m_bPictureLine = false;
        m_llGridMoves = 0;
        const int64_t now = GetTimeMs();
        m_llLastSourcePicture = now;
        m_llSoundCoveredUntil = now;
        m_llFillerPictures = 0;
        m_llFillerSilenceMs = 0;
        m_llSoundFilledOverMs = 0;
        m_bFillingSound = false;
        m_pBlackPicture.reset();
        m_pPushTarget = m_pEncoderHolder.get();
    }
    // Decoders keep making what this encoder needs until the stop, though the settings may change.
    TsSetRunningOutput(m_videoParams.iWidth, m_videoParams.iHeight, !m_videoParams.bKeepAspect);
    m_bRunning.store(true);
    m_pPushLinkCheck->start();
    StartFiller();
    TS_LOG_INFO("output manager: live at %dx%d %d fps to %s%s", m_videoParams.iWidth, m_videoParams.iHeight,
                m_videoParams.iFrameRate, m_strPushUrl.toUtf8().constData(), m_pMP4Output ? ", recording" : "");
    return 0;
}

void TSOutputManger::StopLive()
{
    const int64_t deadline = SteadyMs() + kStopBudgetMs;
    m_bRunning.store(false);
    TsSetRunningOutput(0, 0, false);
    StopFiller();
    // The recording is told after its close, which may finish what a failure left.
    m_pRecordingCheck->stop();
    m_pPushLinkCheck->stop();
    ++m_iBroadcast;
    EndPushOutage();
    int64_t lastPicture = CGetFrameFromeEncoderTask::kNoPicture;
    int64_t gridAnchor = 0;
    int64_t nextSlot = -1;
    {
        // Waits for a push in progress; later pushes find no target and drop their frame.
        std::lock_guard<std::mutex> lock(m_pushMutex);
        m_pPushTarget = nullptr;
        if (m_bPicturePushed)
            lastPicture = m_llLastPictureTimestamp;
        if (m_bGrid) {
            gridAnchor = m_llGridAnchor;
            nextSlot = m_llNextSlot;
        }
        m_bGrid = false;
        m_pLastPicture.reset();
        m_pBlackPicture.reset();
        m_llLastAudioTimestamp = 0;
        // Told once per broadcast: a repeated stop finds them cleared.
        if (m_llFillerPictures > 0 || m_llFillerSilenceMs > 0)
            TS_LOG_INFO("output manager: channel 0 gave nothing for a while; %lld repeated pictures and %lld ms of "
                        "silence kept the stream running",
                        static_cast<long long>(m_llFillerPictures), static_cast<long long>(m_llFillerSilenceMs));
        if (m_llSoundFilledOverMs > 0)
            TS_LOG_WARNING("output manager: %lld ms of channel 0's sound came after the filler's silence had taken "
                           "its time and were left out",
                           static_cast<long long>(m_llSoundFilledOverMs));
        m_llFillerPictures = 0;
        m_llFillerSilenceMs = 0;
        m_llSoundFilledOverMs = 0;
    }
    if (!m_pTask && !m_pEncoderHolder && !m_pRtmpOutput && !m_pMP4Output)
        return;
    DrainEncoder(lastPicture, gridAnchor, nextSlot, deadline);
    // Its last file is finished in the release: a failure there is told too, when the release
    // ended within the stop.
    const std::shared_ptr<TsMP4OutputFilter> recording = m_pMP4Output;
    ReleaseChain(deadline);
    if (recording) {
        if (const int error = recording->GetLastError()) {
            const TsMP4OutputFilter::Kept kept = recording->GetKept();
            TellRecordingFailed(error, kept.strFile, kept.llMs, kept.bPlays);
        }
        TellUnfinishedParts(*recording);
    }
    TS_LOG_INFO("output manager: live stopped");
}

void TSOutputManger::DrainEncoder(int64_t llLastPicture, int64_t llGridAnchor, int64_t llNextSlot,
                                  int64_t llDeadline)
{
    TsEncoderFilter* filter = m_pEncoderHolder ? m_pEncoderHolder->GetEncoderFilter() : nullptr;
    if (!m_pTask || !filter || !filter->IsWorking())
        return;
    // Nobody would receive what comes out: a stop against an unreachable server stays quick.
    if (!m_pMP4Output && !(m_pRtmpOutput && m_pRtmpOutput->IsConnected()))
        return;

    // x264 keeps its look-ahead of pictures until more arrive, and AAC frames wait for a
    // picture of their time. Blank pictures stamped after the last real one push both out;
    // the task does not hand those pictures on.
    const bool anyPicture = llLastPicture != CGetFrameFromeEncoderTask::kNoPicture;
    m_pTask->SetVideoLimit(llLastPicture);
    const int32_t width = filter->EncoderWidth();
    const int32_t height = filter->EncoderHeight();
    const int64_t fps = std::max(1, m_videoParams.iFrameRate);
    // The grid's own slots when pictures came; else from now on the same rate.
    if (llNextSlot < 0) {
        llGridAnchor = GetTimeMs() + 1000 / fps;
        llNextSlot = 0;
    }
    std::shared_ptr<FrameHolder> padding = ZeroFrame(FrameHolder::kVideo, width * height * 4);
    padding->iWidth = width;
    padding->iHeight = height;
    padding->iBytesPerPixel = 4;

    const int64_t deadline = std::min(SteadyMs() + kDrainLimitMs, llDeadline);
    int paddingPictures = 0;
    int settledChecks = 0;
    for (;;) {
        const bool picturesOut = !anyPicture || m_pTask->LastVideoPts() >= llLastPicture;
        const bool soundOut = filter->RawSoundCount() == 0 && filter->PendingAudioCount() == 0;
        if (picturesOut && soundOut) {
            // Seen twice across a worker's idle wait, so a frame between two lists is not missed.
            if (++settledChecks >= 2)
                break;
            TsSleepMs(12);
            continue;
        }
        settledChecks = 0;
        if (SteadyMs() > deadline) {
            TS_LOG_WARNING("output manager: encoder not drained in time (pictures out %d, sound left %d+%d)",
                           picturesOut ? 1 : 0, filter->RawSoundCount(),
                           filter->PendingAudioCount());
            break;
        }
        if (filter->RawPictureCount() == 0 && filter->ScaledCount() == 0) {
            padding->llTimestamp = llGridAnchor + llNextSlot * 1000 / fps;
            ++llNextSlot;
            m_pEncoderHolder->PushFrame(padding);
            ++paddingPictures;
        }
        TsSleepMs(2);
    }
    TS_VLOG(1, "output manager: drained with %d blank pictures", paddingPictures);
}

void TSOutputManger::FlushRtmp(int64_t llDeadline)
{
    if (!m_pRtmpOutput || !m_pRtmpOutput->IsConnected())
        return;
    const int64_t limit = std::min(kRtmpFlushLimitMs, llDeadline - SteadyMs());
    if (limit <= 0 || !m_pRtmpOutput->Flush(limit))
        TS_LOG_WARNING("output manager: RTMP output not flushed within %lld ms (connected %d)",
                       static_cast<long long>(std::max<int64_t>(0, limit)), m_pRtmpOutput->IsConnected() ? 1 : 0);
}

void TSOutputManger::ReleaseChain(int64_t llDeadline)
{
    auto state = std::make_shared<ReleaseState>();
    std::shared_ptr<CGetFrameFromeEncoderTask> task = std::move(m_pTask);
    std::thread releaser;
    try {
        releaser = std::thread(RunRelease, state, m_pEncoderHolder, task, m_pMP4Output);
    } catch (const std::system_error& e) {
        // Unbounded, but only when the system is out of threads.
        TS_LOG_ERROR("output manager: no release thread (%s); releasing on this thread", e.what());
        state->bRecordingDue = true;
        RunRelease(state, m_pEncoderHolder, task, m_pMP4Output);
    }
    // The release thread owns them now.
    m_pEncoderHolder.reset();
    m_pMP4Output.reset();

    const bool taskEnded = state->WaitFor(&ReleaseState::bTaskEnded, llDeadline);
    // Whether or not it has ended, the task no longer touches the RTMP output, which stays on
    // this thread (its timer lives here).
    if (task)
        task->DropRtmpOutput();
    task.reset();
    if (!taskEnded)
        TS_LOG_WARNING("output manager: encoder close and frame hand-on not done in time; left to finish on their own");
    if (m_pRtmpOutput) {
        // What the task did not hand on cannot be flushed, so a late task skips the flush.
        if (taskEnded)
            FlushRtmp(llDeadline);
        m_pRtmpOutput->CloseWithin(std::max<int64_t>(0, llDeadline - SteadyMs()));
        m_pRtmpOutput.reset();
    }
    state->Set(&ReleaseState::bRecordingDue);

    state->WaitFor(&ReleaseState::bDone, llDeadline);
    bool done = false;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        done = state->bDone;
        if (!done) {
            state->bLeftBehind = true;
            ++g_leftBehindStops;
        }
    }
    if (!releaser.joinable())
        return;
    if (done) {
        releaser.join();
    } else {
        TS_LOG_WARNING("output manager: stop budget of %lld ms spent; the release goes on without it (the "
                       "recording is closed once the task has ended)",
                       static_cast<long long>(kStopBudgetMs));
        releaser.detach();
    }
}

int TSOutputManger::PushFrame(std::shared_ptr<FrameHolder> frame)
{
    if (!frame || (frame->iType != FrameHolder::kVideo && frame->iType != FrameHolder::kAudio))
        return 0;
    std::lock_guard<std::mutex> lock(m_pushMutex);
    if (!m_pPushTarget || !frame->pData || frame->iLength <= 0)
        return 0;
    const int64_t now = GetTimeMs();
    if (frame->iType == FrameHolder::kVideo) {
        m_llLastSourcePicture = now;
        const int64_t arrival = PictureTime(frame->llTimestamp, now);
        PlaceOnGrid(std::move(frame), arrival);
        return 0;
    }
    // The player releases a block when its first sample is due, as it shows a picture when
    // the picture is due: sound takes that time, and the encoder places a block that came late
    // on its line. A block keeps the time it was due however late it reaches us (a held-up
    // player or hand-over): stamped on arrival, late blocks read as sound gone missing before
    // them and then ran ahead of their time. What the player could not carry it dropped; time
    // the filler already gave away is left out below. (Moving sound on by its byte length over
    // the rate put it two block lengths behind the pictures.)
    int64_t at = now;
    if (frame->llDueMs >= 0 && frame->llDueMs <= now)
        at = frame->llDueMs;
    const int64_t frameBytes = 2LL * std::max(1, frame->iChannels);
    int64_t rate = frame->iSampleRate > 0 ? frame->iSampleRate : m_iPushSampleRate;
    if (m_bFillingSound) {
        // Back after the filler's silence: the time between is lost for sure now, and filled
        // so that the sound line runs on; what the silence already took is left out.
        if (at > m_llSoundCoveredUntil)
            PushSilence(at);
        else if (at < m_llSoundCoveredUntil && !LeaveOutFilledOver(frame, &at, frameBytes, rate))
            return 0;
    }
    frame->llTimestamp = at;
    // On failure the frame keeps its own rate and the encoder filter converts it.
    m_pAudioResample->ResampleFrame(frame, m_iPushSampleRate);
    m_llLastAudioTimestamp = at;
    m_bFillingSound = false;
    rate = frame->iSampleRate > 0 ? frame->iSampleRate : m_iPushSampleRate;
    m_llSoundCoveredUntil = std::max(m_llSoundCoveredUntil, at + frame->iLength / frameBytes * 1000 / rate);
    m_pPushTarget->PushFrame(std::move(frame));
    return 0;
}

bool TSOutputManger::LeaveOutFilledOver(const std::shared_ptr<FrameHolder>& frame, int64_t* pAt, int64_t llFrameBytes,
                                        int64_t llRate)
{
    // The filler's silence went out for the start of this block (its player was held up past
    // the filler's wait): only the rest goes on, or the sound would run longer than its time.
    const int64_t samples = frame->iLength / llFrameBytes;
    const int64_t covered = std::min(samples, (m_llSoundCoveredUntil - *pAt) * llRate / 1000);
    if (covered <= 0)
        return true;
    m_llSoundFilledOverMs += covered * 1000 / llRate;
    TS_VLOG(1, "output manager: %lld ms of sound due at %lld came after the filler's silence up to %lld",
            static_cast<long long>(covered * 1000 / llRate), static_cast<long long>(*pAt),
            static_cast<long long>(m_llSoundCoveredUntil));
    if (covered >= samples)
        return false;
    const int32_t keptBytes = static_cast<int32_t>((samples - covered) * llFrameBytes);
    auto* kept = new uint8_t[keptBytes];
    std::memcpy(kept, frame->pData + covered * llFrameBytes, keptBytes);
    frame->ResetData(kept, keptBytes);
    *pAt += covered * 1000 / llRate;
    return true;
}

void TSOutputManger::StartFiller()
{
    StopFiller();
    {
        std::lock_guard<std::mutex> lock(m_fillerMutex);
        m_bFillerStop = false;
    }
    try {
        m_fillerThread = std::thread([this] { FillLoop(); });
    } catch (const std::system_error& e) {
        TS_LOG_ERROR("output manager: no filler thread (%s); a silent channel 0 pauses the stream", e.what());
    }
}

void TSOutputManger::StopFiller()
{
    {
        std::lock_guard<std::mutex> lock(m_fillerMutex);
        m_bFillerStop = true;
    }
    m_fillerWake.notify_all();
    // Bounded: a pass only waits for the push lock, which a push holds briefly.
    if (m_fillerThread.joinable())
        m_fillerThread.join();
}

void TSOutputManger::FillLoop()
{
    pthread_setname_np(pthread_self(), "live-filler");
    std::unique_lock<std::mutex> lock(m_fillerMutex);
    const auto interval = std::chrono::milliseconds(std::max(5, 1000 / std::max(1, m_videoParams.iFrameRate)));
    while (!m_fillerWake.wait_for(lock, interval, [this] { return m_bFillerStop; })) {
        lock.unlock();
        {
            std::lock_guard<std::mutex> push(m_pushMutex);
            if (m_pPushTarget)
                FillGaps(GetTimeMs());
        }
        lock.lock();
    }
}

std::shared_ptr<FrameHolder> TSOutputManger::BlackPicture()
{
    if (!m_pBlackPicture) {
        const int32_t width = std::max(2, m_videoParams.iWidth);
        const int32_t height = std::max(2, m_videoParams.iHeight);
        auto black = ZeroFrame(FrameHolder::kVideo, width * height * 4);
        black->iWidth = width;
        black->iHeight = height;
        black->iBytesPerPixel = 4;
        m_pBlackPicture = std::move(black);
    }
    return m_pBlackPicture;
}

void TSOutputManger::FillGaps(int64_t llNow)
{
    if (llNow - m_llLastSourcePicture > kFillAfterMs) {
        const std::shared_ptr<FrameHolder>& last = m_pLastPicture ? m_pLastPicture : BlackPicture();
        std::shared_ptr<FrameHolder> repeat = CloneFrameHolderInfo(last);
        repeat->ShareData(last);
        // Placed an interval behind now, so the filler never takes the slot of a picture that
        // arrives now: channel 0's next picture always finds its slot free. Counted as pushed, not
        // from the slot numbers, which start again when the grid does.
        m_llFillerPictures += PlaceOnGrid(std::move(repeat), llNow - 1000 / m_iGridFps);
    }
    // Once filling, sound is filled on every pass until channel 0 gives sound again. Sound due
    // before now - kLateSoundCarryMs the player drops as too late: that much is lost for sure.
    if (m_bFillingSound || llNow - m_llSoundCoveredUntil > kFillSoundAfterMs) {
        m_bFillingSound = true;
        PushSilence(llNow - CTsPalyer::kLateSoundCarryMs);
    }
}

void TSOutputManger::PushSilence(int64_t llUntil)
{
    const int32_t rate = m_iPushSampleRate > 0 ? m_iPushSampleRate : kFallbackSampleRate;
    constexpr int32_t kChannels = 2;
    // Sample-exact times from where the sound stopped.
    const int64_t from = m_llSoundCoveredUntil;
    const int64_t total = (llUntil - from) * rate / 1000;
    for (int64_t samples = 0; samples < total; samples += kSilenceBlockSamples) {
        const int64_t n = std::min<int64_t>(kSilenceBlockSamples, total - samples);
        auto silence = ZeroFrame(FrameHolder::kAudio, static_cast<int32_t>(n * kChannels * 2));
        silence->iChannels = kChannels;
        silence->iSampleRate = rate;
        silence->iBitsPerSample = 16;
        silence->llTimestamp = from + samples * 1000 / rate;
        m_pPushTarget->PushFrame(std::move(silence));
        m_llSoundCoveredUntil = from + (samples + n) * 1000 / rate;
    }
    if (m_llSoundCoveredUntil > from)
        m_llFillerSilenceMs += m_llSoundCoveredUntil - from;
}

void TSOutputManger::MoveGrid(int64_t llDelta)
{
    if (!m_bGrid)
        return;
    m_llGridLineError += llDelta;
    if (std::llabs(m_llGridLineError) * m_iGridFps >= 1000) {
        m_llGridLineError = 0;
        return;
    }
    if (std::llabs(m_llGridLineError) <= kGridFollowMs)
        return;
    m_llGridAnchor += m_llGridLineError;
    m_llGridLineError = 0;
    ++m_llGridMoves;
    // Slots only go forward.
    while (m_bPicturePushed && GridSlot(m_llNextSlot) <= m_llLastPictureTimestamp)
        ++m_llNextSlot;
}

int64_t TSOutputManger::GridMoves()
{
    std::lock_guard<std::mutex> lock(m_pushMutex);
    return m_llGridMoves;
}

int64_t TSOutputManger::GridSlot(int64_t k) const
{
    return m_llGridAnchor + k * 1000 / m_iGridFps;
}

int64_t TSOutputManger::PlaceOnGrid(std::shared_ptr<FrameHolder> picture, int64_t llArrival)
{
    // A start, or a source that stopped for a while: the grid begins again at this picture.
    if (!m_bGrid || llArrival - m_llLastArrival > kGridGapMs) {
        m_bGrid = true;
        m_llGridAnchor = llArrival;
        m_llNextSlot = 0;
        m_llGridLineError = 0;
    }
    m_llLastArrival = llArrival;
    const int64_t fps = m_iGridFps;
    // Over half an interval early for the first free slot: the slot of its time is taken.
    // (Compared in units of 1/fps ms, so an interval of 1000 / fps ms stays exact.)
    if ((GridSlot(m_llNextSlot) - llArrival + kGridTieMs) * 2 * fps > 1000)
        return 0;
    int64_t pushed = 1;
    // A whole interval late or more: the slots it missed show the picture before it.
    while ((llArrival - GridSlot(m_llNextSlot)) * fps >= 1000 && m_pLastPicture) {
        ++pushed;
        std::shared_ptr<FrameHolder> repeat = CloneFrameHolderInfo(m_pLastPicture);
        repeat->ShareData(m_pLastPicture);
        repeat->llTimestamp = GridSlot(m_llNextSlot++);
        m_pPushTarget->PushFrame(std::move(repeat));
    }
    while ((llArrival - GridSlot(m_llNextSlot)) * fps >= 1000)
        ++m_llNextSlot;
    picture->llTimestamp = GridSlot(m_llNextSlot++);
    m_llLastPictureTimestamp = picture->llTimestamp;
    m_bPicturePushed = true;
    // Pictures reaching the output are never written again: the encoder gets a record of its
    // own over the same pixels, so it need not copy them while the last picture is kept here.
    std::shared_ptr<FrameHolder> sent = CloneFrameHolderInfo(picture);
    sent->ShareData(picture);
    m_pLastPicture = std::move(picture);
    m_pPushTarget->PushFrame(std::move(sent));
    return pushed;
}

int64_t TSOutputManger::PictureTime(int64_t llMedia, int64_t llNow)
{
    // The player shows a picture when it is due or later, never earlier: the smallest distance
    // between arrival and the picture's own time marks its timeline. A picture held up with
    // the player's thread keeps the time it was due, as the sound does in the encoder; without
    // advancing times of their own, pictures keep their arrival time.
    const bool advancing = m_bPictureLine && llMedia > m_llLastPictureMedia;
    m_llLastPictureMedia = llMedia;
    const auto anchor = [&] {
        m_bPictureLine = true;
        m_llPictureLineOffset = llNow - llMedia;
        m_iPicturesLate = 0;
        return llNow;
    };
    if (!advancing)
        return anchor();
    const int64_t late = llNow - (llMedia + m_llPictureLineOffset);
    if (late > kPictureLineJumpMs)
        return anchor();
    if (late <= 0) {
        // The line was set by a picture that came late: it and the grid move back.
        MoveGrid(late);
        return anchor();
    }
    // Late picture after late picture: the player's timeline itself moved (or the player
    // runs behind); the line follows by the least of their delays.
    if (late > kPictureLateMs) {
        m_llLeastLateMs = m_iPicturesLate == 0 ? late : std::min(m_llLeastLateMs, late);
        if (++m_iPicturesLate >= kPictureLateRun) {
            m_llPictureLineOffset += m_llLeastLateMs;
            MoveGrid(m_llLeastLateMs);
            m_iPicturesLate = 0;
        }
    } else {
        m_iPicturesLate = 0;
    }
    return llMedia + m_llPictureLineOffset;
}
