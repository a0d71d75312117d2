/*
 * Plays queued sound blocks on the worker's thread: slotsOpen starts a timer, each tick empties
 * the queue into the output stream, and slotThreadFinished takes timer and stream down again.
 * Other threads reach it through the queue and the atomics.
 */
#include "TsMediaAudioPlayer.h"

#include "TsLog.h"

#include <QThread>
#include <QTimer>

#include <atomic>

namespace {
// Atomic because it may be set while a worker runs; a new factory takes effect the next time a
// stream is opened.
std::atomic<TsMediaAudioPlayer::StreamFactory> g_streamFactory{nullptr};
constexpr int kPollMs = 5;
}  // namespace

void TsMediaAudioPlayer::SetStreamFactory(StreamFactory factory)
{
    g_streamFactory.store(factory);
}

TsMediaAudioPlayer::TsMediaAudioPlayer() = default;

TsMediaAudioPlayer::~TsMediaAudioPlayer()
{
    CloseStream();
}

void TsMediaAudioPlayer::CloseStream()
{
    if (m_pStream) {
        m_pStream->Close();
        m_pStream.reset();
    }
}

void TsMediaAudioPlayer::slotsOpen()
{
    TS_VLOG(1, "SlotOpen : %lu", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(QThread::currentThreadId())));
    m_bOpened = true;
    // A timer instead of sleeping in the slot: the thread's event loop stays free to quit.
    m_pTimer = new QTimer(this);
    m_pTimer->setInterval(kPollMs);
    connect(m_pTimer, &QTimer::timeout, this, &TsMediaAudioPlayer::slotsPlayAudio);
    m_pTimer->start();
    emit signalPlayAudio();
}

void TsMediaAudioPlayer::slotThreadFinished()
{
    if (!IsStopping())
        TS_LOG_WARNING("playout thread ended without being closed");
    delete m_pTimer;
    m_pTimer = nullptr;
    CloseStream();
    if (m_pEnded)
        m_pEnded->store(true, std::memory_order_release);
}

void TsMediaAudioPlayer::slotsPlayAudio()
{
    // A tick or call that arrives before slotsOpen leaves the queue untouched.
    if (!m_bOpened)
        return;
    // Empties the queue in one tick, testing for a stop before each block so that closing does not
    // wait for the backlog.
    while (!IsStopping()) {
        auto block = m_queue.Pop();
        if (!block)
            break;
        if (!m_pStream || block->iSampleRate != m_iSampleRate || block->iChannels != m_iChannels ||
            block->iBitsPerSample != m_iBitsPerSample) {
            CloseStream();
            StreamFactory factory = g_streamFactory.load();
            m_pStream = factory ? factory(block->iSampleRate, block->iChannels, block->iBitsPerSample)
                                : std::make_unique<PCMWaveOutAudioOutputStream>(
                                      block->iSampleRate, block->iChannels, block->iBitsPerSample);
            // Failures are logged by the stream; its Write keeps dropping once it is full.
            if (m_pStream->Open())
                m_pStream->Start();
            // Stored even when Open failed, so the failed stream is kept and not retried for each
            // block; a change of format brings the next attempt.
            m_iSampleRate = block->iSampleRate;
            m_iChannels = block->iChannels;
            m_iBitsPerSample = block->iBitsPerSample;
            ++m_iStreamsOpened;
        }
        const int64_t refused = m_pStream->DroppedBlocks();
        // Write's refusal shows only in the stream's own count, so it is read before and after: 3
        // then 4 means this block was refused.
        m_pStream->Write(block);
        if (m_pDropped && m_pStream->DroppedBlocks() != refused)
            ++*m_pDropped;
    }
}
