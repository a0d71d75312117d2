/*
 * Shows a see-through frame with a control bar beneath it and stores the screen rectangle inside
 * the frame as a channel's capture area. Presets, ratio buttons and mouse drags all change the
 * window's geometry, and SaveAreaRect then derives the channel's rectangle from it. The combo box
 * and the checked ratio button hold the current choice, and other methods read them back.
 * m_bFreeResize, set by the custom entry, enables resizing by the corner; the region found while
 * hovering decides what the next press does.
 */
#include "TSAreaCaptureWidget.h"

#include "TSEducationConfigManger.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QFrame* VerticalLine(QWidget* parent, const char* name)
{
    auto* line = new QFrame(parent);
    line->setObjectName(QString::fromLatin1(name));
    line->setFrameShape(QFrame::VLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

}  // namespace

TSAreaCaptureWidget::TSAreaCaptureWidget(int iIndex, QWidget* parent) : QDialog(parent), m_iIndex(iIndex)
{
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowSystemMenuHint);
    // Without tracking, move events arrive only while a button is held, and the corner could not
    // be detected on hover. The frame and the bar cover the dialog, so they need it too; moves
    // they ignore travel up to the dialog.
    setMouseTracking(true);
    setWindowOpacity(1.0);
    setAttribute(Qt::WA_TranslucentBackground);
    setObjectName(QStringLiteral("TSAreaCaptureWidget"));
    setWindowTitle(QStringLiteral("TSAreaCaptureWidget"));

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    m_pArea = new QFrame(this);
    m_pArea->setObjectName(QStringLiteral("m_pArea"));
    m_pArea->setMouseTracking(true);
    m_pArea->setStyleSheet(QStringLiteral("QFrame#m_pArea{border:5px solid rgb(255, 85, 0);border-radius:5px;"
                                          "background:transparent;}"));
    layout->addWidget(m_pArea, 1);

    m_pSecondWidget = new QWidget(this);
    m_pSecondWidget->setObjectName(QStringLiteral("m_pSecondWidget"));
    m_pSecondWidget->setAttribute(Qt::WA_StyledBackground, true);
    m_pSecondWidget->setStyleSheet(QStringLiteral("QWidget#m_pSecondWidget{background-color:rgb(62, 71, 91);color:white;}"));
    auto* bar = new QHBoxLayout(m_pSecondWidget);
    bar->setSpacing(6);
    bar->setContentsMargins(0, 0, 0, 0);
    m_pName = new QLabel(QStringLiteral("通道1"), m_pSecondWidget);
    m_pName->setObjectName(QStringLiteral("m_pName"));
    QFont nameFont(QStringLiteral("微软雅黑"), 10);
    nameFont.setBold(true);
    m_pName->setFont(nameFont);
    m_pName->setStyleSheet(QStringLiteral("color:white;"));
    bar->addWidget(m_pName);
    bar->addSpacerItem(new QSpacerItem(378, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    m_pVideoType = new QComboBox(m_pSecondWidget);
    m_pVideoType->setObjectName(QStringLiteral("m_pVideoType"));
    m_pVideoType->setFrame(false);
    bar->addWidget(m_pVideoType);
    bar->addWidget(VerticalLine(m_pSecondWidget, "line"));
    const QString aspectStyle = QStringLiteral(
        "QPushButton{color:white;border:none;}"
        "QPushButton:hover{color:lightgray;}QPushButton:pressed{color:lightgray;}"
        "QPushButton:checked{background-color:rgb(76, 126, 241);border:5px solid rgb(76, 126, 241);border-radius:10px;}");
    m_p169 = new QPushButton(QStringLiteral("16:9"), m_pSecondWidget);
    m_p169->setObjectName(QStringLiteral("m_p169"));
    bar->addWidget(m_p169);
    bar->addWidget(VerticalLine(m_pSecondWidget, "line_2"));
    m_p43 = new QPushButton(QStringLiteral("4:3"), m_pSecondWidget);
    m_p43->setObjectName(QStringLiteral("m_p43"));
    bar->addWidget(m_p43);
    for (QPushButton* aspect : {m_p169, m_p43}) {
        aspect->setCheckable(true);
        // Auto-exclusive buttons with the same parent behave like radio buttons, so m_p169 being
        // unchecked means 4:3. ApplyPreset and the corner drag rely on that.
        aspect->setAutoExclusive(true);
        aspect->setMaximumHeight(24);
        aspect->setMinimumWidth(50);
        aspect->setStyleSheet(aspectStyle);
    }
    layout->addWidget(m_pSecondWidget);

    m_pName->setText(QStringLiteral("通道%1").arg(m_iIndex + 1));
    m_pVideoType->addItems({QStringLiteral("自定义"), QStringLiteral("标清"), QStringLiteral("普清"), QStringLiteral("高清")});
    m_pVideoType->setCurrentText(QStringLiteral("标清"));
    // At this size the saved rectangle is exactly kMinAreaWidth by kMinAreaHeight, because
    // SaveAreaRect takes the same borders and bar off again.
    setMinimumSize(kMinAreaWidth + 2 * kBorder, kMinAreaHeight + 2 * kBorder + kBarHeight);
    resize(874, 534);
    m_p169->setChecked(true);
    m_pSecondWidget->setFixedHeight(kBarHeight);
    m_pSecondWidget->setMouseTracking(true);

    // textActivated and clicked come from user actions only, so selecting entries in code does not
    // run the slots. Picking the current entry again does, and reapplies its size.
    connect(m_pVideoType, &QComboBox::textActivated, this, &TSAreaCaptureWidget::slotVideoType);
    connect(m_p169, &QPushButton::clicked, this, &TSAreaCaptureWidget::slotClick169);
    connect(m_p43, &QPushButton::clicked, this, &TSAreaCaptureWidget::slotClick43);
}

TSAreaCaptureWidget::~TSAreaCaptureWidget() = default;

void TSAreaCaptureWidget::SetIndex(int iIndex)
{
    m_iIndex = iIndex;
    m_pName->setText(QStringLiteral("通道%1").arg(m_iIndex + 1));
    // Stores the present rectangle under the new index; the former channel's entry is not touched.
    // While hidden nothing is stored, and showEvent catches up.
    SaveAreaRect();
}

// The frame fills the window above the bar; the geometry is read from the window itself so
// that a resize counts before the layout has caught up.
void TSAreaCaptureWidget::SaveAreaRect()
{
    if (!isVisible())
        return;
    TSEducationConfigManger* config = TSEducationConfigManger::GetInstance();
    if (!config)
        return;
    const QRect window = geometry();
    // The border comes off all four sides and the bar off the bottom. After SetAreaSize(864, 486)
    // the window is 864 + 2 * kBorder wide and 486 + 2 * kBorder + kBarHeight high, so 864 x 486
    // is stored.
    config->setChannelRect(m_iIndex, window.x() + kBorder, window.y() + kBorder, window.width() - 2 * kBorder,
                           window.height() - kBarHeight - 2 * kBorder);
}

void TSAreaCaptureWidget::ResizeWindow(int w, int h)
{
    resize(qMax(w, minimumWidth()), qMax(h, minimumHeight()));
}

// Takes the size of the captured area, not of the window; borders and bar are added here. Sizes
// below the minimum are raised to it, each dimension on its own.
void TSAreaCaptureWidget::SetAreaSize(int w, int h)
{
    const int frameW = qMax(w, kMinAreaWidth) + 2 * kBorder;
    const int frameH = qMax(h, kMinAreaHeight) + 2 * kBorder;
    ResizeWindow(frameW, frameH + kBarHeight);
    // Sizes the children at once instead of waiting for the layout's next pass.
    m_pArea->resize(frameW, frameH);
    m_pSecondWidget->resize(frameW, kBarHeight);
    // A preset has a fixed size, so hovering over the corner no longer offers a resize until the
    // custom entry is in use again.
    m_bFreeResize = false;
}

// Each name has one size per ratio, picked by the checked button: "标清" is 864 x 486 for 16:9 and
// 800 x 600 for 4:3. Text that matches no preset changes nothing.
void TSAreaCaptureWidget::ApplyPreset(const QString& text)
{
    const bool wide = m_p169->isChecked();
    if (text == QStringLiteral("标清"))
        wide ? SetAreaSize(864, 486) : SetAreaSize(800, 600);
    else if (text == QStringLiteral("普清"))
        wide ? SetAreaSize(640, 360) : SetAreaSize(320, 240);
    else if (text == QStringLiteral("高清"))
        wide ? SetAreaSize(1280, 720) : SetAreaSize(1024, 768);
}

void TSAreaCaptureWidget::slotVideoType(QString strText)
{
    // Choosing custom keeps the current size and only unlocks the corner.
    if (strText == QStringLiteral("自定义"))
        m_bFreeResize = true;
    else
        ApplyPreset(strText);
    SaveAreaRect();
}

// The button is already checked when clicked arrives, so ApplyPreset sees the new ratio. In custom
// mode the width is kept and the height follows from it.
void TSAreaCaptureWidget::slotClick169()
{
    const QString text = m_pVideoType->currentText();
    if (text == QStringLiteral("自定义")) {
        const int w = width();
        // Integer division comes first: a width of 874 gives 874 / 16 = 54 and a height of 486,
        // unless the minimum is larger.
        ResizeWindow(w, w / 16 * 9);
        m_bFreeResize = true;
    } else {
        ApplyPreset(text);
    }
    SaveAreaRect();
}

void TSAreaCaptureWidget::slotClick43()
{
    const QString text = m_pVideoType->currentText();
    if (text == QStringLiteral("自定义")) {
        const int w = width();
        // As for 16:9, with the division first: 874 / 4 = 218, so the height becomes 654.
        ResizeWindow(w, w / 4 * 3);
        m_bFreeResize = true;
    } else {
        ApplyPreset(text);
    }
    SaveAreaRect();
}

void TSAreaCaptureWidget::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint global = event->globalPos();
    // The region is decided only while no button is held, so a drag keeps the mode it started with
    // even when the pointer leaves the corner.
    if (!m_bPressed) {
        if (m_bFreeResize) {
            const QRect g = geometry();
            // QRect's right() and bottom() are the last pixels inside the window, so the hot zone
            // includes both its ends and is kBorder + 1 pixels wide and high.
            const bool corner = global.x() >= g.right() - kBorder && global.x() <= g.right() &&
                                global.y() >= g.bottom() - kBorder && global.y() <= g.bottom();
            m_region = corner ? Region::ResizeBottomRight : Region::Move;
            setCursor(corner ? Qt::SizeFDiagCursor : Qt::ArrowCursor);
        }
    } else if (m_region == Region::Move) {
        move(global - m_dragOffset);
        event->accept();
    } else {
        const QRect g = geometry();
        // Dragged above the top the height would turn negative: the minimum holds.
        const int height = qMax(global.y() - g.top(), minimumHeight());
        // Only the vertical position drives the resize; the width follows from the ratio. With the
        // top at 100 and the pointer at 640 the height is 540, giving 960 wide for 16:9 or 720 for
        // 4:3, provided the minimums are smaller.
        const int width = m_p169->isChecked() ? height / 9 * 16 : height / 3 * 4;
        setGeometry(g.x(), g.y(), qMax(width, minimumWidth()), height);
    }
    // Stores the rectangle on every move, so the configuration follows a drag while it is under
    // way.
    SaveAreaRect();
    QDialog::mouseMoveEvent(event);
}

void TSAreaCaptureWidget::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        m_bPressed = true;
        // move() positions the frame's corner, so the offset is measured from there and the window
        // does not jump under the pointer. A resize grabs the mouse instead, to keep receiving
        // moves outside the window.
        if (m_region == Region::Move)
            m_dragOffset = event->globalPos() - frameGeometry().topLeft();
        else
            grabMouse();
    } else if (event->button() == Qt::RightButton) {
        close();
    } else {
        QDialog::mousePressEvent(event);
    }
}

void TSAreaCaptureWidget::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        m_bPressed = false;
        // The region cannot have changed since the press, so releaseMouse pairs with the grab made
        // there. A plain move needs no save here because each move event has already stored the
        // rectangle.
        if (m_region != Region::Move) {
            releaseMouse();
            setCursor(Qt::ArrowCursor);
            SaveAreaRect();
        }
    }
    QDialog::mouseReleaseEvent(event);
}

void TSAreaCaptureWidget::paintEvent(QPaintEvent* event)
{
    QDialog::paintEvent(event);
}

void TSAreaCaptureWidget::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Saves are skipped while the window is hidden, so this is the first one to take effect after
    // it appears.
    SaveAreaRect();
}
