/*
 * Runs one timed sign-in period at a time and lists the names that arrive during it. A click
 * reaches slotSign, which empties the list, asks the chat manager to start and arms a one-second
 * timer; names then come in over the event bus to slotDoSign, while slotSignTime counts down and
 * finally closes the period. m_bRunning ties the three slots together: it blocks a second start
 * and makes names and ticks outside a period count for nothing. The list is both the display and
 * the tally, so it is cleared only when the next period begins.
 */
#include "TSSignDlg.h"

#include "TSChatManger.h"
#include "TSEducationEventManger.h"
#include "TsTime.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Equal expanding spacers on both sides keep the widget in the middle at any dialog width. The row
// has no parent when returned; the caller must hand it to addLayout, which takes ownership.
QHBoxLayout* Centred(const char* name, QWidget* widget)
{
    auto* row = new QHBoxLayout();
    row->setObjectName(QString::fromLatin1(name));
    row->addSpacerItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    row->addWidget(widget);
    row->addSpacerItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    return row;
}

}  // namespace

TSSignDlg::TSSignDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("TSSignDlg"));
    setWindowTitle(QStringLiteral("签到"));
    resize(388, 296);
    setModal(false);
    setSizeGripEnabled(false);
    setAcceptDrops(true);
    // This replaces the whole flag set, and CustomizeWindowHint switches off the default hints, so
    // only the title and the close button remain. Changing flags hides a visible window, which
    // does not matter here because the dialog has not been shown yet.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

    auto* verticalLayout = new QVBoxLayout(this);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->addSpacerItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Fixed));

    label = new QLabel(QStringLiteral("点击按钮开始签到"), this);
    label->setObjectName(QStringLiteral("label"));
    QFont font(QStringLiteral("微软雅黑"), 12);
    font.setWeight(75);
    label->setFont(font);
    label->setStyleSheet(QStringLiteral("color: rgb(143, 143, 143);"));
    verticalLayout->addLayout(Centred("horizontalLayout", label));

    const QString dir = QStringLiteral(":/TSEducationClientEx/Resources/Navigation/");
    m_pSign = new QPushButton(this);
    m_pSign->setObjectName(QStringLiteral("m_pSign"));
    m_pSign->setCheckable(true);
    m_pSign->setMinimumSize(188, 54);
    // A single arg() call fills all four %1 places with the same folder. The :checked picture
    // comes last, so it wins over hover and pressed while a period runs.
    m_pSign->setStyleSheet(QStringLiteral("QPushButton{border:none;border-image:url(%1sign_1.png);}"
                                          "QPushButton:hover{border-image:url(%1sign_2.png);}"
                                          "QPushButton:pressed{border-image:url(%1sign_3.png);}"
                                          "QPushButton:checked{border-image:url(%1unsign.png);}")
                               .arg(dir));
    verticalLayout->addLayout(Centred("horizontalLayout_2", m_pSign));

    auto* horizontalLayout_3 = new QHBoxLayout();
    horizontalLayout_3->setObjectName(QStringLiteral("horizontalLayout_3"));
    horizontalLayout_3->addSpacerItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    // This label and the number next to it serve two purposes: text and seconds left during a
    // period, text and head count after it.
    m_pText = new QLabel(QStringLiteral("已签到人数"), this);
    m_pText->setObjectName(QStringLiteral("m_pText"));
    horizontalLayout_3->addWidget(m_pText);
    m_iSub = new QLabel(QStringLiteral("0"), this);
    m_iSub->setObjectName(QStringLiteral("m_iSub"));
    m_iSub->setStyleSheet(QStringLiteral("color: rgb(255, 87, 18);"));
    horizontalLayout_3->addWidget(m_iSub);
    horizontalLayout_3->addSpacerItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    verticalLayout->addLayout(horizontalLayout_3);

    auto* line = new QFrame(this);
    line->setObjectName(QStringLiteral("line"));
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    verticalLayout->addWidget(line);

    m_pSignUserList = new QListWidget(this);
    m_pSignUserList->setObjectName(QStringLiteral("m_pSignUserList"));
    // Icon mode lets names flow from left to right and wrap, instead of taking a line each.
    m_pSignUserList->setViewMode(QListView::IconMode);
    m_pSignUserList->setFrameShape(QFrame::NoFrame);
    m_pSignUserList->setStyleSheet(QStringLiteral("background-color: rgb(240, 240, 240);"));
    verticalLayout->addWidget(m_pSignUserList);
    verticalLayout->addSpacerItem(new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::Fixed));

    m_bRunning = false;
    connect(m_pSign, &QPushButton::clicked, this, &TSSignDlg::slotSign);
    if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
        connect(bus, &TSEducationEventManger::SignalDoSign, this, &TSSignDlg::slotDoSign);
    connect(&m_timer, &QTimer::timeout, this, &TSSignDlg::slotSignTime);
}

TSSignDlg::~TSSignDlg() = default;

void TSSignDlg::slotSign()
{
    if (m_bRunning)
        return;
    // The names of the previous period stay readable until this point. Clearing comes before
    // StartSign so that no name of the new period can be wiped.
    m_pSignUserList->clear();
    if (TSChatManger* chat = TSChatManger::GetInstance())
        chat->StartSign();
    // Checked by the click: it shows the running look until the period ends.
    m_pSign->setChecked(true);
    // A disabled button cannot be clicked again, so the checked look cannot be toggled off halfway
    // through.
    m_pSign->setEnabled(false);
    m_timer.start(1000);
    m_llStartMs = GetTimeMs();
    m_bRunning = true;
}

// The chat manager forwards only sign-ins of its current sign id.
void TSSignDlg::slotDoSign(QString strName)
{
    if (!m_bRunning)
        return;
    // Nicknames are the server's text: shown as they are, never as markup.
    m_pSignUserList->addItem(new QListWidgetItem(strName));
}

// A late tick (a busy or suspended machine) ends the period once 30 whole seconds are over.
void TSSignDlg::slotSignTime()
{
    if (!m_bRunning)
        return;
    // Whole seconds, rounded down, measured from the start and not by counting ticks. At 1,000 ms
    // the label shows 29 S, at 29,999 ms it shows 1 S, and at 30,000 ms the period ends.
    const int64_t seconds = (GetTimeMs() - m_llStartMs) / 1000;
    if (seconds < kPeriodSeconds) {
        m_pText->setText(QStringLiteral("正在签到..."));
        m_iSub->setText(QStringLiteral("%1 S").arg(kPeriodSeconds - seconds));
        return;
    }
    // From here on slotDoSign drops names, so the count shown below stays equal to the rows in the
    // list.
    m_bRunning = false;
    m_pText->setText(QStringLiteral("当前签到人数:"));
    // The total is the number of rows. slotDoSign does not compare names, so two users with the
    // same nickname count as two.
    m_iSub->setText(QStringLiteral("%1").arg(m_pSignUserList->count()));
    m_timer.stop();
    m_pSign->setEnabled(true);
    m_pSign->setChecked(false);
}
