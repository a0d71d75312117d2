/*
 * Lays out the toolbar's buttons, clock and login button, and turns clicks into dialogs or bus
 * requests. Classroom actions first pass CheckLogin or CheckInCourse, which tell the user what is
 * missing and stop the click. Starting, stopping and logging in go out on the event bus, and the
 * answers come back through slotLoginSucess, OnBeginLive and OnStopLive. Those last two keep
 * m_bLive, the timer and the live button's look in step, and the click handlers read m_bLive to
 * choose between start and stop. Most dialogs live on the stack for one modal run, while the
 * sign-in dialog is kept between uses.
 */
#include "TSInteractionWidget.h"

#include "TSBBSDlg.h"
#include "TSEducationConfigManger.h"
#include "TSShareDlg.h"

#include "TSChatManger.h"
#include "TSCourseListWidget.h"
#include "TSLiveSetDlg.h"
#include "TSEducationEventManger.h"
#include "TSExaminationDlg.h"
#include "TSSignDlg.h"
#include "TsMessageBox.h"
#include "TsModalDialog.h"
#include "TsTime.h"
#include "TsWidgetStyles.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace {

// Ends in a slash, so an image file name can be appended directly.
const QString kNavigation = QStringLiteral(":/TSEducationClientEx/Resources/Navigation/");

// Title shared by the message boxes that refuse a click.
QString Tip()
{
    return QStringLiteral("提示");
}

// A 90 x 90 sprite button of the image set `set`: <set>_1.png normally, <set>.png on hover and
// when pressed, each at its own offset.
QPushButton* SpriteButton(QWidget* parent, const char* name, const QString& set)
{
    // The parent owns the button, so callers keep a plain pointer and never delete it.
    auto* button = new QPushButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setMinimumSize(90, 90);
    // Both placeholders are filled in one call: %1 is the resource folder and %2 the set. For the
    // set "Course" the normal image is Course_1.png and the hover and pressed image is Course.png,
    // so a new set needs both files.
    button->setStyleSheet(
        QStringLiteral("QPushButton{border:none;color:black;background-repeat:no-repeat;"
                       "background-image:url(%1%2_1.png);background-position:-60px 0px;}"
                       "QPushButton:hover{background-image:url(%1%2.png);background-position:0px 0px;color:lightgray;}"
                       "QPushButton:pressed{background-image:url(%1%2.png);background-position:-120px 0px;"
                       "padding-top:-15px;padding-bottom:-17px;}")
            .arg(kNavigation, set));
    return button;
}

}  // namespace

TSInteractionWidget::TSInteractionWidget(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("TSInteractionWidget"));
    setWindowTitle(QStringLiteral("TSInteractionWidget"));
    resize(1018, 108);
    auto* horizontalLayout = new QHBoxLayout(this);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setSpacing(5);
    horizontalLayout->setContentsMargins(0, 0, 0, 0);

    m_pCourseListBtn = SpriteButton(this, "m_pCourseListBtn", QStringLiteral("Course"));
    m_pOpenDocBtn = SpriteButton(this, "m_pOpenDocBtn", QStringLiteral("Doc"));
    m_pSignBtn = SpriteButton(this, "m_pSignBtn", QStringLiteral("CheckIn"));
    m_pExaminationBtn = SpriteButton(this, "m_pExaminationBtn", QStringLiteral("Survey"));
    m_pPPSBtn = SpriteButton(this, "m_pPPSBtn", QStringLiteral("BBS"));
    m_pShare = SpriteButton(this, "m_pShare", QStringLiteral("Share"));
    // The order of this list is the order on screen, from left to right.
    for (QPushButton* button : {m_pCourseListBtn, m_pOpenDocBtn, m_pSignBtn, m_pExaminationBtn, m_pPPSBtn, m_pShare})
        horizontalLayout->addWidget(button);
    // The expanding spacer takes up spare width, which keeps the clock, live, settings and login
    // controls at the right end however wide the window gets.
    horizontalLayout->addSpacerItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));

    m_pTimeLabel = new QLabel(QStringLiteral("00：00：00"), this);
    m_pTimeLabel->setObjectName(QStringLiteral("m_pTimeLabel"));
    m_pTimeLabel->setFixedSize(112, 27);
    m_pTimeLabel->setAlignment(Qt::AlignCenter);
    m_pTimeLabel->setLayoutDirection(Qt::LeftToRight);
    m_pTimeLabel->setStyleSheet(QStringLiteral("QLabel{color:white;font-size:13px;font-family:\"微软雅黑\";border:none;"
                                               "background-image:url(%1Time.png);background-position:-60px 0px;}")
                                    .arg(kNavigation));
    horizontalLayout->addWidget(m_pTimeLabel);

    m_pLiveBTN = new QPushButton(this);
    m_pLiveBTN->setObjectName(QStringLiteral("m_pLiveBTN"));
    m_pLiveBTN->setCheckable(true);
    m_pLiveBTN->setMaximumSize(70, 25);
    m_pLiveBTN->setBaseSize(70, 25);
    horizontalLayout->addWidget(m_pLiveBTN);

    m_pstSetBtn = new QPushButton(this);
    m_pstSetBtn->setObjectName(QStringLiteral("m_pstSetBtn"));
    m_pstSetBtn->setMinimumSize(24, 24);
    m_pstSetBtn->setToolTip(QStringLiteral("直播设置"));
    m_pstSetBtn->setStyleSheet(
        QStringLiteral("QPushButton{border:none;background-repeat:no-repeat;background-image:url(%1Setting_1.png);"
                       "background-position:-60px 0px;}"
                       "QPushButton:hover{background-image:url(%1Setting_2.png);background-position:0px 0px;}"
                       "QPushButton:pressed{background-image:url(%1Setting_3.png);background-position:-120px 0px;}")
            .arg(kNavigation));
    horizontalLayout->addWidget(m_pstSetBtn);

    auto* label = new QLabel(this);
    label->setObjectName(QStringLiteral("label"));
    label->setFixedSize(2, 21);
    label->setStyleSheet(
        QStringLiteral("background-image:url(:/TSEducationClientEx/Resources/Common/Separator.png);"));
    horizontalLayout->addWidget(label);

    m_pstLogin = new QPushButton(this);
    m_pstLogin->setObjectName(QStringLiteral("m_pstLogin"));
    m_pstLogin->setFlat(true);
    m_pstLogin->setFixedSize(120, 25);
    m_pstLogin->setDefault(false);
    m_pstLogin->setAutoDefault(false);
    QFont loginFont(QStringLiteral("微软雅黑"), 10);
    // 75 is the bold step on QFont's 0 to 99 weight scale.
    loginFont.setWeight(75);
    m_pstLogin->setFont(loginFont);
    m_pstLogin->setStyleSheet(QStringLiteral("QPushButton{border:none;color:white;}"));
    m_pstLogin->setIcon(QIcon(kNavigation + QStringLiteral("User_1.png")));
    m_pstLogin->setIconSize(QSize(20, 20));
    horizontalLayout->addWidget(m_pstLogin);
    horizontalLayout->addSpacerItem(new QSpacerItem(20, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));

    // The palette's Window colour is painted only while auto-fill is on, so the dark background
    // needs both this flag and the palette set below.
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(62, 71, 91));
    setPalette(pal);
    m_pstLogin->setText(QStringLiteral("登录"));

    connect(m_pLiveBTN, &QPushButton::clicked, this, &TSInteractionWidget::slotLive);
    connect(m_pstLogin, &QPushButton::clicked, this, &TSInteractionWidget::slotLogin);
    connect(m_pstSetBtn, &QPushButton::clicked, this, &TSInteractionWidget::slotLiveSet);
    connect(m_pCourseListBtn, &QPushButton::clicked, this, &TSInteractionWidget::slotCourseList);
    connect(m_pPPSBtn, &QPushButton::clicked, this, &TSInteractionWidget::slotBBS);
    connect(m_pSignBtn, &QPushButton::clicked, this, &TSInteractionWidget::slotSign);
    connect(m_pExaminationBtn, &QPushButton::clicked, this, &TSInteractionWidget::slotExamination);
    connect(m_pShare, &QPushButton::clicked, this, &TSInteractionWidget::slotShare);
    connect(m_pOpenDocBtn, &QPushButton::clicked, this, &TSInteractionWidget::slotOpenDoc);
    // The timer is a member that starts stopped; OnBeginLive starts it and OnStopLive stops it.
    connect(&m_liveTimer, &QTimer::timeout, this, &TSInteractionWidget::slotLiveTime);
    // Without a bus the toolbar is still built, but it then hears neither logins nor the live
    // state. Qt drops these connections when either end is destroyed, so the destructor need not
    // undo them.
    if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance()) {
        connect(bus, &TSEducationEventManger::SignalLoginSucess, this, &TSInteractionWidget::slotLoginSucess);
        connect(bus, &TSEducationEventManger::SignalBeginLive, this, &TSInteractionWidget::OnBeginLive);
        connect(bus, &TSEducationEventManger::SignalStopLive, this, &TSInteractionWidget::OnStopLive);
    }
    m_bLive = false;
    // Gives the button its idle style at once, since otherwise it would have none until the first
    // bus signal.
    SetLiveLook(false);
    // Fixes the minimum as well as the maximum, so the layout can neither shrink nor stretch the
    // button.
    m_pLiveBTN->setFixedSize(70, 25);
}

TSInteractionWidget::~TSInteractionWidget()
{
    // The dialog is also a child of this widget. Deleting it here ends it while the toolbar's
    // members still exist, and its own destructor takes it off the child list, so it is not
    // deleted twice. Null is fine when it was never opened.
    delete m_pSignDlg;
}

void TSInteractionWidget::ResetLoginButton()
{
    m_pstLogin->setText(QStringLiteral("登录"));
}

// Gives the answer and shows the message itself, so a caller just returns on false.
bool TSInteractionWidget::CheckLogin()
{
    // Null only during teardown, when nobody can be logged in any more.
    TSChatManger* chat = TSChatManger::GetInstance();
    if (!chat || !chat->m_bLogin) {
        TsMessageBox::information(this, Tip(), QStringLiteral("请先登录"));
        return false;
    }
    return true;
}

// Login is checked before the course, so a user who lacks both is told to log in first. A true
// result from CheckLogin also proves that the chat manager exists, which the dereference below
// relies on.
bool TSInteractionWidget::CheckInCourse()
{
    if (!CheckLogin())
        return false;
    if (!TSChatManger::GetInstance()->m_bJoinCourse) {
        TsMessageBox::information(this, Tip(), QStringLiteral("请先选择课程"));
        return false;
    }
    return true;
}

// The look changes only when the bus signal comes back, not on the click itself.
void TSInteractionWidget::slotLive()
{
    if (!CheckInCourse())
        return;
    TSEducationEventManger* bus = TSEducationEventManger::GetInstance();
    if (!bus)
        return;
    // m_bLive holds what the bus last reported, so a broadcast begun elsewhere is stopped by this
    // click rather than begun again.
    if (m_bLive)
        bus->EmitStopLive();
    else
        bus->EmitBeginLive();
}

// Also serves to switch accounts after a login, which is why it is refused during a broadcast: the
// user must stop that first.
void TSInteractionWidget::slotLogin()
{
    if (m_bLive) {
        TsMessageBox::information(this, Tip(), QStringLiteral("请先停止直播，再切换帐号"));
        return;
    }
    if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
        bus->EmitLogin();
}

// Needs neither login nor course, so devices can be set up beforehand. The dialog is destroyed on
// return, and its destructor closes the preview's devices.
void TSInteractionWidget::slotLiveSet()
{
    TSLiveSetDlg dialog(this);
    TsModalDialog::Exec(&dialog);
}

// Asks for a login but not for a course. CheckInCourse would tell the user to choose a course
// first, which is what this list is opened for.
void TSInteractionWidget::slotCourseList()
{
    if (!CheckLogin())
        return;
    TSCourseListWidget dialog(this);
    TsModalDialog::Exec(&dialog);
}

void TSInteractionWidget::slotBBS()
{
    if (!CheckInCourse())
        return;
    TSBBSDlg dialog(this);
    TsModalDialog::Exec(&dialog);
}

// One sign-in dialog, kept with its state: a running period goes on while it is hidden.
void TSInteractionWidget::slotSign()
{
    if (!CheckInCourse())
        return;
    // Made on demand and then reused; show() returns at once, so the toolbar does not wait for the
    // dialog as it does for the modal ones.
    if (!m_pSignDlg)
        m_pSignDlg = new TSSignDlg(this);
    m_pSignDlg->show();
}

void TSInteractionWidget::slotExamination()
{
    if (!CheckInCourse())
        return;
    TSExaminationDlg dialog(this);
    TsModalDialog::Exec(&dialog);
}

void TSInteractionWidget::slotShare()
{
    if (!CheckInCourse())
        return;
    // Stays empty when there is no configuration manager; the share dialog is opened all the same.
    QString viewUrl;
    if (TSEducationConfigManger* config = TSEducationConfigManger::GetInstance())
        config->getUserConfig("live_view_url", &viewUrl);
    TSShareDlg dialog(viewUrl, this);
    TsModalDialog::Exec(&dialog);
}

void TSInteractionWidget::slotOpenDoc()
{
    if (!CheckInCourse())
        return;
    // The whiteboard's tab bar answers with its file dialog.
    TSEducationEventManger::GetInstance()->EmitOpenDoc();
}

// The nickname replaces the login caption until ResetLoginButton puts it back. A click still asks
// for a login.
void TSInteractionWidget::slotLoginSucess(QString strNickName)
{
    m_pstLogin->setText(TsButtonText(strNickName));
}

void TSInteractionWidget::slotLiveTime()
{
    // Worked out from the start time instead of counting ticks, so a late or skipped tick causes
    // no drift. With a start at 1000 ms and a clock at 66400 ms, 65400 / 1000 gives 65 whole
    // seconds.
    m_pTimeLabel->setText(TsFormatHms((GetTimeMs() - m_llLiveStartMs) / 1000));
}

void TSInteractionWidget::OnBeginLive()
{
    // A repeated begin while live is the same broadcast: the clock keeps running.
    if (!m_bLive) {
        // The start is taken before the timer runs, and the first tick comes a second later.
        m_llLiveStartMs = GetTimeMs();
        m_liveTimer.start(1000);
    }
    m_bLive = true;
    SetLiveLook(true);
}

// The label keeps the last time until the next broadcast's first tick.
void TSInteractionWidget::OnStopLive()
{
    // Harmless when nothing is live: stopping an idle timer does nothing and the idle look is
    // simply set again.
    m_bLive = false;
    m_liveTimer.stop();
    SetLiveLook(false);
}

// Changes the button's style and nothing else; callers set m_bLive themselves.
void TSInteractionWidget::SetLiveLook(bool bLive)
{
    m_pLiveBTN->setStyleSheet(TsLiveButtonStyle(bLive));
}
