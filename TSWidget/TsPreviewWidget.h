#pragma once
// The live-settings dialog's camera preview: the newest picture (bottom-up BGRA, shown upright
// and scaled to the widget) with a 20-segment sound level meter along the bottom. GUI thread.
#include <QImage>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <vector>

struct FrameHolder;

class TsPreviewWidget : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSegments = 20;
    static constexpr int kMaxLevel = 65535;

    explicit TsPreviewWidget(QWidget* parent = nullptr);
    ~TsPreviewWidget() override;

    // Takes a copy of a video frame's pixels; anything else, a size of zero or less, or fewer
    // bytes than width x height x 4 is refused (false).
    bool SetImage(const std::shared_ptr<FrameHolder>& frame);
    // The level of an s16 sound block: its peak magnitude x 2, at most kMaxLevel. Blocks under
    // one sample and frames that are not sound are refused (false).
    bool SetAudioLevel(const std::shared_ptr<FrameHolder>& frame);
    // Black picture, dark meter.
    void Clear();

    int Level() const { return m_iLevel; }
    bool HasImage() const { return !m_image.isNull(); }
    // Segments the meter lights for a level.
    static int LitSegments(int level);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<uint8_t> m_pixels;  // the picture's bytes; m_image wraps them
    QImage m_image;
    int m_iWidth = 0;
    int m_iHeight = 0;
    int m_iLevel = 0;
};
