/*
 * Turns video and sound frames into widget state that paintEvent draws later. SetImage copies
 * pixels into a buffer wrapped by m_image, and SetAudioLevel reduces a block to one number; each
 * then asks for a repaint. Refused frames leave the last picture and level in place.
 */
#include "TsPreviewWidget.h"

#include "FrameHolder.h"
#include "TsLog.h"

#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <cstdlib>
#include <cstring>

TsPreviewWidget::TsPreviewWidget(QWidget* parent) : QWidget(parent)
{
    setFixedSize(160, 120);
}

TsPreviewWidget::~TsPreviewWidget() = default;

bool TsPreviewWidget::SetImage(const std::shared_ptr<FrameHolder>& frame)
{
    if (!frame || frame->iType != FrameHolder::kVideo || !frame->pData)
        return false;
    const int64_t width = frame->iWidth;
    const int64_t height = frame->iHeight;
    // The 16384 limits cap the buffer at 16384 x 16384 x 4 = 1073741824 bytes.
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384 || frame->iLength < width * height * 4) {
        TS_VLOG(1, "preview: picture %lldx%lld of %d bytes refused", static_cast<long long>(width),
                static_cast<long long>(height), frame->iLength);
        return false;
    }
    if (width != m_iWidth || height != m_iHeight) {
        m_iWidth = static_cast<int>(width);
        m_iHeight = static_cast<int>(height);
        // m_image points into m_pixels without owning it, so it is dropped before assign() may
        // move the buffer and is wrapped anew afterwards.
        m_image = QImage();
        m_pixels.assign(static_cast<size_t>(width * height * 4), 0);
        m_image = QImage(m_pixels.data(), m_iWidth, m_iHeight, m_iWidth * 4, QImage::Format_RGB32);
    }
    // Copies the buffer's size, not the frame's, so surplus bytes in a longer frame are ignored.
    std::memcpy(m_pixels.data(), frame->pData, m_pixels.size());
    update();
    return true;
}

bool TsPreviewWidget::SetAudioLevel(const std::shared_ptr<FrameHolder>& frame)
{
    if (!frame || frame->iType != FrameHolder::kAudio || !frame->pData || frame->iLength < 2)
        return false;
    const int samples = frame->iLength / 2;
    int peak = 0;
    for (int i = 0; i < samples; ++i) {
        int16_t sample;
        // Copied by memcpy because pData need not be aligned for 16-bit access.
        std::memcpy(&sample, frame->pData + 2 * i, sizeof(sample));
        peak = std::max(peak, std::abs(static_cast<int>(sample)));
    }
    // A sample of -32768 has magnitude 32768 as an int; doubled it is 65536, which is cut to
    // 65535.
    m_iLevel = std::min(kMaxLevel, peak * 2);
    update();
    return true;
}

void TsPreviewWidget::Clear()
{
    m_image = QImage();
    m_pixels.clear();
    m_pixels.shrink_to_fit();
    // With the size zeroed, the next picture rebuilds the buffer even if it has the old
    // dimensions.
    m_iWidth = 0;
    m_iHeight = 0;
    m_iLevel = 0;
    update();
}

int TsPreviewWidget::LitSegments(int level)
{
    // Rounds down: level 3276 lights none, 3277 lights one, and all 20 need the full 65535.
    return static_cast<int>(static_cast<int64_t>(std::clamp(level, 0, kMaxLevel)) * kSegments / kMaxLevel);
}

void TsPreviewWidget::paintEvent(QPaintEvent* event)
{
    const QRect area = event->rect();
    TS_VLOG(1, "paint::%d,%d %dx%d", area.x(), area.y(), area.width(), area.height());
    QPainter painter(this);
    const QRect whole = rect();
    if (m_image.isNull()) {
        painter.fillRect(whole, Qt::black);
    } else {
        // Rows arrive bottom-up: drawn mirrored top to bottom.
        painter.save();
        painter.translate(0, whole.height());
        painter.scale(1, -1);
        painter.drawImage(whole, m_image);
        painter.restore();
    }
    const int lit = LitSegments(m_iLevel);
    const int step = width() / kSegments;
    for (int k = 1; k <= kSegments; ++k) {
        // At 160 px width a step is 8 px: 4 px of bar, then a 4 px gap, from x = 0 to x = 152.
        const QRect segment(k * step - step, height() - 15, step / 2, 10);
        painter.fillRect(segment, k <= lit ? QColor(0, 200, 0) : QColor(128, 128, 128));
    }
    painter.setPen(QPen(Qt::darkGray, 2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.drawRect(whole.adjusted(1, 1, -1, -1));
}
