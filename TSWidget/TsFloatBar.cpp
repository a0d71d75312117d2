/*
 * Builds the bar in the constructor, parks it mostly above the screen edge and lets two timers
 * drive it from there. Enter and leave events start the slide timer, whose steps move the window
 * until it reaches its end position; a drag below the edge switches this sliding off through
 * m_bAutoHide. Bus signals change the live look and the rate labels, and each accepted rate keeps
 * the stale timer running until both labels are back at "--". Clicks on the live button only send
 * a request to the bus.
 */
#include "TsFloatBar.h"

#include "TSChatManger.h"
#include "TSEducationEventManger.h"
#include "TsLog.h"
#include "TsTime.h"
#include "TsWidgetStyles.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

namespace {
constexpr int kWidth = 430;
constexpr int kHeight = 34;
// One slide covers the hidden 30 px (34 - 4) in 15 steps of 2 px, so about 150 ms at one step
// every 10 ms.
constexpr int kSlideStepPx = 2;
constexpr int kSlideIntervalMs = 10;

QLabel* RateLabel(QWidget* parent)
{
    auto* label = new QLabel(QStringLiteral("--"), parent);
    label->setStyleSheet(QStringLiteral("color: white;"));
    // Two rows must fit the bar's 34 px.
    QFont font = label->font();
    font.setPixelSize(11);
    label->setFont(font);
    return label;
}

QLabel* IndicatorLabel(QWidget* parent, const QString& pixmap)
{
    auto* label = new QLabel(parent);
    label->setPixmap(QPixmap(pixmap));
    label->setFixedWidth(60);
    return label;
}
}  // namespace

TsFloatBar::TsFloatBar(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("TsFloatBar"));
    setFixedSize(kWidth, kHeight);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setBrush(QPalette::Window, QBrush(QPixmap(QStringLiteral(":/TSEducationClientEx/Resources/Navigation/Piaofu.png"))));
    setPalette(pal);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    layout->addSpacing(10);

    m_pStatusIcon = new QLabel(this);
    m_pStatusIcon->setObjectName(QStringLiteral("m_pStatusIcon"));
    m_pStatusIcon->setFixedSize(25, 25);
    layout->addWidget(m_pStatusIcon);

    m_pStatusText = new QLabel(QStringLiteral("..."), this);
    m_pStatusText->setTextFormat(Qt::PlainText);
    m_pStatusText->setObjectName(QStringLiteral("m_pStatusText"));
    m_pStatusText->setStyleSheet(QStringLiteral("color: white;"));
    layout->addWidget(m_pStatusText, 1);

    auto* rates = new QVBoxLayout();
    rates->setContentsMargins(0, 0, 0, 0);
    rates->setSpacing(0);
    auto* uploadRow = new QHBoxLayout();
    uploadRow->setContentsMargins(0, 0, 0, 0);
    uploadRow->setSpacing(0);
    m_pUploadRate = RateLabel(this);
    m_pUploadRate->setObjectName(QStringLiteral("m_pUploadRate"));
    uploadRow->addWidget(m_pUploadRate);
    uploadRow->addWidget(IndicatorLabel(this, QStringLiteral(":/TSEducationClientEx/uploadIndicator")));
    auto* downloadRow = new QHBoxLayout();
    downloadRow->setContentsMargins(0, 0, 0, 0);
    downloadRow->setSpacing(0);
    m_pDownloadRate = RateLabel(this);
    m_pDownloadRate->setObjectName(QStringLiteral("m_pDownloadRate"));
    downloadRow->addWidget(m_pDownloadRate);
    downloadRow->addWidget(IndicatorLabel(this, QStringLiteral(":/TSEducationClientEx/downloadIndicator")));
    rates->addSpacing(2);
    rates->addLayout(uploadRow);
    rates->addSpacing(2);
    rates->addLayout(downloadRow);
    rates->addSpacing(2);
    layout->addLayout(rates);

    m_pLiveBtn = new QPushButton(this);
    m_pLiveBtn->setObjectName(QStringLiteral("m_pLiveBtn"));
    m_pLiveBtn->setFlat(true);
    m_pLiveBtn->setFixedSize(70, 25);
    layout->addWidget(m_pLiveBtn);

    m_pHomeBtn = new QPushButton(this);
    m_pHomeBtn->setObjectName(QStringLiteral("m_pHomeBtn"));
    m_pHomeBtn->setFixedSize(25, 25);
    m_pHomeBtn->setStyleSheet(QStringLiteral(
        "QPushButton{border:none;background-position:center;background-image:url(:/TSEducationClientEx/home_1);}"
        "QPushButton:hover{background-image:url(:/TSEducationClientEx/home_1);}"
        "QPushButton:pressed{background-image:url(:/TSEducationClientEx/home_2);}"));
    layout->addWidget(m_pHomeBtn);
    layout->addSpacing(10);

    // Has to come after the status icon, status text and live button are made, since it writes to
    // all three.
    SetLiveState(false);

    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    // A title of its own: untitled, it would bear the program's name, which a second start
    // looks for as the main window's and would raise this bar instead of saying "already running".
    setWindowTitle(QStringLiteral("TsFloatBar"));
    // Without a primary screen the rectangle stays null, so the position below is worked out from
    // 0,0 and a width of 0.
    QRect desktop;
    if (QScreen* screen = QGuiApplication::primaryScreen())
        desktop = screen->geometry();
    TS_VLOG(1, "desktop:: %d,%d %dx%d", desktop.x(), desktop.y(), desktop.width(), desktop.height());
    // Centred, with only the bottom strip on screen. On X11 the primary screen need not sit
    // at the origin, so the top edge is the screen's own.
    m_iScreenTop = desktop.y();
    // On a 1920 px wide screen at 0,0 this gives x = (1920 - 430) / 2 = 745 and y = 0 + 4 - 34 =
    // -30.
    move(desktop.x() + (desktop.width() - width()) / 2, m_iScreenTop + m_iHiddenStrip - height());

    m_pSlideTimer = new QTimer(this);
    connect(m_pSlideTimer, &QTimer::timeout, this, &TsFloatBar::OnSlideStep);

    if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance()) {
        connect(bus, &TSEducationEventManger::SignalBeginLive, this, [this] { SetLiveState(true); });
        connect(bus, &TSEducationEventManger::SignalStopLive, this, [this] { SetLiveState(false); });
        // The receiver context makes a signal raised on another thread arrive queued here.
        connect(bus, &TSEducationEventManger::SignalUploadRate, this,
                [this](long rate) { ShowRate(m_pUploadRate, &m_llUploadMs, rate); });
        connect(bus, &TSEducationEventManger::SignalDownloadRate, this,
                [this](long rate) { ShowRate(m_pDownloadRate, &m_llDownloadMs, rate); });
    }
    // Not started here: ShowRate starts it with the first rate, so an idle bar causes no wake-ups.
    m_pStaleTimer = new QTimer(this);
    connect(m_pStaleTimer, &QTimer::timeout, this, &TsFloatBar::CheckStaleRates);
    connect(m_pLiveBtn, &QPushButton::clicked, this, &TsFloatBar::OnLiveRequest);
    connect(m_pHomeBtn, &QPushButton::clicked, this, &TsFloatBar::goHome);
}

TsFloatBar::~TsFloatBar() = default;

// Divides by 1000 with the remainder dropped, and only above 1000, so 1000 gives "1000B/s", 1001
// gives "1K/s" and 1999999 gives "1M/s". M/s is the last unit: 5000000000 gives "5000M/s".
QString TsFloatBar::RateText(qint64 rate)
{
    qint64 value = rate;
    if (value < 0)
        return QString();
    QString unit = QStringLiteral("B/s");
    if (value > 1000) {
        unit = QStringLiteral("K/s");
        value /= 1000;
        if (value > 1000) {
            unit = QStringLiteral("M/s");
            value /= 1000;
        }
    }
    return QStringLiteral("%1%2").arg(value).arg(unit);
}

// Keeps m_bLive, icon, text and button style in step. OnLiveRequest reads m_bLive to choose
// between start and stop, so the flag must not be changed apart from the look.
void TsFloatBar::SetLiveState(bool bLive)
{
    m_bLive = bLive;
    m_pStatusIcon->setPixmap(QPixmap(bLive ? QStringLiteral(":/TSEducationClientEx/liveon")
                                           : QStringLiteral(":/TSEducationClientEx/liveoff")));
    m_pStatusText->setText(bLive ? QStringLiteral("正在直播...") : QStringLiteral("未直播..."));
    m_pLiveBtn->setStyleSheet(TsLiveButtonStyle(bLive));
}

// Unlike the toolbar, the bar answers a missing login or course silently.
void TsFloatBar::OnLiveRequest()
{
    TSChatManger* chat = TSChatManger::GetInstance();
    if (!chat || !chat->m_bLogin || !chat->m_bJoinCourse)
        return;
    TSEducationEventManger* bus = TSEducationEventManger::GetInstance();
    if (!bus)
        return;
    // m_bLive is left alone here. The look follows SignalBeginLive and SignalStopLive, so a
    // request that leads to neither leaves the bar as it was.
    if (m_bLive)
        bus->EmitStopLive();
    else
        bus->EmitBeginLive();
}

void TsFloatBar::enterEvent(QEvent* event)
{
    if (m_bAutoHide)
        StartSlide(true);
    QWidget::enterEvent(event);
}

void TsFloatBar::leaveEvent(QEvent* event)
{
    if (m_bAutoHide)
        StartSlide(false);
    QWidget::leaveEvent(event);
}

// Restarting from wherever the bar is reverses a slide in progress; one timer only.
void TsFloatBar::StartSlide(bool bDown)
{
    m_pSlideTimer->stop();
    m_bSlideDown = bDown;
    m_pSlideTimer->start(kSlideIntervalMs);
}

// Works on the offset from the screen's top edge. Sliding down from -30 goes -28, -26 and so on to
// 0; sliding up ends when 4 px remain. The tick that finds the end reached stops the timer without
// moving.
void TsFloatBar::OnSlideStep()
{
    const QRect g = geometry();
    const int top = g.y() - m_iScreenTop;
    if (m_bSlideDown) {
        // A drag can leave the bar at an odd offset. From -3 a step leads to -1, and stopping
        // there avoids a further step to 1, below the edge.
        if (top >= -1)
            m_pSlideTimer->stop();
        else
            move(g.x(), g.y() + kSlideStepPx);
    } else {
        if (top + g.height() <= m_iHiddenStrip)
            m_pSlideTimer->stop();
        else
            move(g.x(), g.y() - kSlideStepPx);
    }
}

// A negative rate returns before the time is stored, so it neither changes the label nor keeps an
// old figure fresh. lastMs must be the time that belongs to this label, as CheckStaleRates pairs
// them the same way.
void TsFloatBar::ShowRate(QLabel* label, int64_t* lastMs, long rate)
{
    const QString text = RateText(rate);
    if (text.isEmpty())
        return;
    label->setText(text);
    *lastMs = GetTimeMs();
    // Started only when idle. Restarting at each rate would put the check off again and again
    // while one direction reports more often than every 500 ms, and the other label would keep its
    // old figure.
    if (!m_pStaleTimer->isActive())
        m_pStaleTimer->start(500);
}

// Judges each label by its own time, so upload can expire while download stays. With a check every
// 500 ms, a figure from time 10000 is replaced at the first check at or after 13000.
void TsFloatBar::CheckStaleRates()
{
    const int64_t now = GetTimeMs();
    for (auto pair : {std::make_pair(m_pUploadRate, &m_llUploadMs), std::make_pair(m_pDownloadRate, &m_llDownloadMs)}) {
        if (*pair.second >= 0 && now - *pair.second >= kRateStaleMs) {
            pair.first->setText(QStringLiteral("--"));
            *pair.second = -1;
        }
    }
    // Both times at -1 mean nothing is left to expire; the next accepted rate starts the timer
    // again.
    if (m_llUploadMs < 0 && m_llDownloadMs < 0)
        m_pStaleTimer->stop();
}

// Labels ignore presses, so a press anywhere on the bar arrives here.
void TsFloatBar::mousePressEvent(QMouseEvent* event)
{
    m_bDrag = true;
    // The bar is a top-level window, so pos() is in desktop coordinates like globalPos(). Keeping
    // the difference lets the bar follow the cursor without jumping its corner to it.
    m_dragOffset = event->globalPos() - pos();
    QWidget::mousePressEvent(event);
}

// Dragged below the top edge the bar stays where it was put; back at the edge it slides again.
void TsFloatBar::mouseMoveEvent(QMouseEvent* event)
{
    if (m_bDrag) {
        const QPoint target = event->globalPos() - m_dragOffset;
        move(target);
        // At or above the edge counts as docked: a target 0 or -5 from the screen top keeps
        // sliding on, 1 turns it off until a later drag returns it.
        m_bAutoHide = target.y() - m_iScreenTop <= 0;
        // A slide still running would go on moving the bar away from where it is being dragged.
        if (!m_bAutoHide)
            m_pSlideTimer->stop();
    }
    QWidget::mouseMoveEvent(event);
}

void TsFloatBar::mouseReleaseEvent(QMouseEvent* event)
{
    // Starts no slide itself; a docked bar moves again at the next enter or leave event.
    m_bDrag = false;
    QWidget::mouseReleaseEvent(event);
}
