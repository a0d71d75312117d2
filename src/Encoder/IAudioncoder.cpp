/*
 * Keeps the byte total in step with the queue, which holds only while a listed frame's iSize stays
 * unchanged.
 */
#include "IAudioncoder.h"

void EncodedAudioFrameList::Append(EncodedAudioFramePtr frame)
{
    if (!frame)
        return;
    m_llTotalBytes += frame->iSize;
    m_frames.push_back(std::move(frame));
}

EncodedAudioFramePtr EncodedAudioFrameList::Front() const
{
    return m_frames.empty() ? EncodedAudioFramePtr() : m_frames.front();
}

void EncodedAudioFrameList::PopFront()
{
    if (m_frames.empty())
        return;
    // Subtracted first, as the pop may free the frame.
    m_llTotalBytes -= m_frames.front()->iSize;
    m_frames.pop_front();
}

void EncodedAudioFrameList::Clear()
{
    m_frames.clear();
    m_llTotalBytes = 0;
}
