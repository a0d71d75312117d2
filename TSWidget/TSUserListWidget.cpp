/*
 * Shows the users of the classroom as a column of rows, each with buttons to invite, mute or
 * remove that user. The chat manager's list is copied into m_pendingUsers and turned into rows in
 * short time slices, so a long list does not freeze the window; later joins and departures arrive
 * over the event bus. An id may stand only once in m_rows and m_pendingUsers together, and HasRow
 * is asked before anything is added. Rows send their requests to the chat manager themselves, and
 * the panel takes a row out when the bus reports a kick or a departure.
 */
#include "TSUserListWidget.h"

#include "TSChatManger.h"
#include "TSCourseListWidget.h"
#include "TSEducationEventManger.h"

#include <QElapsedTimer>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

namespace {

const QString kUserImages = QStringLiteral(":/TSEducationClientEx/Resources/User/");

// An unknown role gives an empty string, so the row simply carries no tag.
QString RoleTag(int iRole)
{
    switch (iRole) {
    case 3: return QStringLiteral("[主讲]");
    case 11: return QStringLiteral("[学生]");
    case 12: return QStringLiteral("[嘉宾]");
    default: return QString();
    }
}

// A borderless picture button; pictures are file names under the user images, empty for a
// look the control does not have.
QString ImageButtonStyle(const QString& normal, const QString& hover, const QString& pressed,
                         const QString& checked = QString(), const QString& checkedHover = QString(),
                         const QString& checkedPressed = QString())
{
    // An empty file name produces no rule at all, so the control keeps the look of the more
    // general rule. For ":hover" and "UnLive_2.png" the result is
    // QPushButton:hover{border-image:url(...UnLive_2.png);}, with the user image folder before the
    // name.
    auto rule = [](const QString& selector, const QString& image) {
        return image.isEmpty() ? QString()
                               : QStringLiteral("QPushButton%1{border-image:url(%2%3);}").arg(selector, kUserImages, image);
    };
    // The order of the rules matters. :hover, :pressed and :checked are equally specific, so the
    // later :checked wins over the first two; the combined :checked:hover and :checked:pressed are
    // more specific and win over it in turn.
    return QStringLiteral("QPushButton{border:none;color:black;min-height:24px;}"
                          "QPushButton:hover,QPushButton:pressed{color:lightgray;}") +
           rule(QString(), normal) + rule(QStringLiteral(":hover"), hover) + rule(QStringLiteral(":pressed"), pressed) +
           rule(QStringLiteral(":checked"), checked) + rule(QStringLiteral(":checked:hover"), checkedHover) +
           rule(QStringLiteral(":checked:pressed"), checkedPressed);
}

// The parent owns the button, but the caller still has to put it into a layout. An empty tip shows
// no tooltip.
QPushButton* RowButton(QWidget* parent, const char* name, const QString& tip, const QString& style)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setToolTip(tip);
    button->setStyleSheet(style);
    button->setFixedSize(24, 24);
    return button;
}

}  // namespace

// The argument is moved into m_user, so the body must read m_user and not user. Name, device, role
// and mute state are taken from the record once; later changes to the row come only from clicks,
// raised hands and refused invitations.
TSUserListItem::TSUserListItem(TSUser user, QWidget* parent) : QWidget(parent), m_user(std::move(user))
{
    setObjectName(QStringLiteral("TSUserListItem"));
    setWindowTitle(QStringLiteral("TSUserListItem"));
    resize(408, 127);

    auto* verticalLayout_2 = new QVBoxLayout(this);
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    verticalLayout_2->setSpacing(6);
    verticalLayout_2->setContentsMargins(0, 0, 0, 0);
    auto* verticalLayout = new QVBoxLayout();
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(6);
    verticalLayout_2->addLayout(verticalLayout);
    auto* horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setSpacing(6);
    verticalLayout->addLayout(horizontalLayout);
    auto* line = new QFrame(this);
    line->setObjectName(QStringLiteral("line"));
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    verticalLayout->addWidget(line);

    m_pLoginWay = RowButton(this, "m_pLoginWay", QString(),
                            ImageButtonStyle(QStringLiteral("PC.png"), QString(), QString(), QStringLiteral("Mobel.png")));
    // Used as an indicator with two pictures: unchecked for a "pc" device, checked for any other.
    // Being disabled, it cannot be toggled by a click.
    m_pLoginWay->setEnabled(false);
    m_pLoginWay->setFlat(true);
    m_pLoginWay->setCheckable(true);
    horizontalLayout->addWidget(m_pLoginWay);

    // Names come from the server: literal, elided to the row, full text as tip.
    m_pUserName = new TsElidedLabel(QString(), this);
    m_pUserName->setObjectName(QStringLiteral("m_pUserName"));
    m_pUserName->setFrameShape(QFrame::NoFrame);
    horizontalLayout->addWidget(m_pUserName, 1);
    m_pUserType = new QLabel(this);
    m_pUserType->setObjectName(QStringLiteral("m_pUserType"));
    m_pUserType->setTextFormat(Qt::PlainText);
    horizontalLayout->addWidget(m_pUserType);
    horizontalLayout->addSpacerItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    m_pHandsUP = new QLabel(this);
    m_pHandsUP->setObjectName(QStringLiteral("m_pHandsUP"));
    m_pHandsUP->setStyleSheet(QStringLiteral("QLabel{min-width:24px;max-width:24px;min-height:24px;max-height:24px;"
                                             "border-image:url(%1HandsUp_2.png);}")
                                  .arg(kUserImages));
    horizontalLayout->addWidget(m_pHandsUP);
    horizontalLayout->addSpacerItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    m_pJoinLive = RowButton(this, "m_pJoinLive", QStringLiteral("邀请嘉宾"),
                            ImageButtonStyle(QStringLiteral("UnLive.png"), QStringLiteral("UnLive_2.png"),
                                             QStringLiteral("UnLive_3.png"), QStringLiteral("Request_live_1.png"),
                                             QStringLiteral("Request_live_2.png"), QStringLiteral("Request_live_3.png")));
    // Checked means an invitation stands. Qt toggles the button before it emits clicked, so
    // slotJionLive reads the new state.
    m_pJoinLive->setCheckable(true);
    horizontalLayout->addWidget(m_pJoinLive);
    m_pMuzzle = RowButton(this, "m_pMuzzle", QStringLiteral("禁言"),
                          ImageButtonStyle(QStringLiteral("MuzzleOn_2.png"), QStringLiteral("MuzzleOn_1.png"),
                                           QStringLiteral("MuzzleOn_3.png"), QStringLiteral("MuzzleOff_2.png"),
                                           QStringLiteral("MuzzleOff_1.png"), QStringLiteral("MuzzleOff_3.png")));
    m_pMuzzle->setCheckable(true);
    horizontalLayout->addWidget(m_pMuzzle);
    m_pKick = RowButton(this, "m_pKick", QStringLiteral("踢出"),
                        ImageButtonStyle(QStringLiteral("kick_2.png"), QStringLiteral("kick_1.png"),
                                         QStringLiteral("kick_3.png")));
    horizontalLayout->addWidget(m_pKick);

    m_pHandsUP->hide();
    // fromStdString reads the nickname as UTF-8, matching the toStdString in slotUserJoined.
    m_pUserName->SetFullText(QString::fromStdString(m_user.nickname));
    // Only participants on the desktop client can be invited to co-broadcast.
    if (m_user.device != "pc") {
        m_pLoginWay->setChecked(true);
        m_pJoinLive->hide();
    }
    // setChecked does not emit clicked, so showing a mute that already exists sends no ban
    // request.
    if (m_user.state != 0)
        m_pMuzzle->setChecked(true);
    m_pUserType->setText(RoleTag(m_user.role));

    connect(m_pKick, &QPushButton::clicked, this, &TSUserListItem::slotKick);
    connect(m_pMuzzle, &QPushButton::clicked, this, &TSUserListItem::slotMuzzle);
    connect(m_pJoinLive, &QPushButton::clicked, this, &TSUserListItem::slotJionLive);
    // Every row hears every raised hand and compares the id itself. Qt cuts the connection when
    // the row is deleted.
    if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
        connect(bus, &TSEducationEventManger::SignalHandUp, this, &TSUserListItem::slotHandsUp);
    if (TSChatManger* chat = TSChatManger::GetInstance())
        connect(chat, &TSChatManger::SignalInviteRefuse, this, &TSUserListItem::slotInviteRefuse);
}

TSUserListItem::~TSUserListItem() = default;

// The timer object is kept after it fires, and the next raised hand starts it again.
void TSUserListItem::onTimer()
{
    m_pHandsUP->hide();
}

// The panel answers EmitKickUser by taking this row out; it is deleted once this click is over.
void TSUserListItem::slotKick()
{
    // The row leaves the list without waiting for an answer from the server.
    if (TSChatManger* chat = TSChatManger::GetInstance())
        chat->Kickout(m_user.id);
    if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
        bus->EmitKickUser(m_user.id);
}

void TSUserListItem::slotMuzzle()
{
    TSChatManger* chat = TSChatManger::GetInstance();
    if (!chat)
        return;
    // The click has already flipped the button, so checked means the user has just asked for the
    // ban and unchecked means lifting it.
    if (m_pMuzzle->isChecked())
        chat->DoBan(m_user.id);
    else
        chat->UndoBan(m_user.id);
}

void TSUserListItem::slotJionLive()
{
    TSChatManger* chat = TSChatManger::GetInstance();
    if (!chat)
        return;
    if (m_pJoinLive->isChecked()) {
        chat->DoInvite(m_user.id);
        return;
    }
    // Withdrawing takes two steps: the chat manager is told to cancel the invitation, and the bus
    // then informs the rest of the client.
    chat->UndoInvite(m_user.id);
    // The second channel strip closes the guest's stream.
    if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
        bus->EmitUndoInvite(m_user.id);
}

// One timer per row: each raised hand restarts it, so the mark stays a minute after the latest.
void TSUserListItem::slotHandsUp(qlonglong llID)
{
    if (llID != m_user.id)
        return;
    // Created on the first raised hand, so rows of users who never raise one carry no timer.
    if (!m_pHandUpTimer) {
        m_pHandUpTimer = new QTimer(this);
        m_pHandUpTimer->setObjectName(QStringLiteral("m_pHandUpTimer"));
        m_pHandUpTimer->setSingleShot(true);
        // A coarse timer may fire 5 % (3 s) early or late.
        m_pHandUpTimer->setTimerType(Qt::PreciseTimer);
        connect(m_pHandUpTimer, &QTimer::timeout, this, &TSUserListItem::onTimer);
    }
    // start() on a running timer begins the wait anew. With hands raised at 0 s and 40 s, the mark
    // goes out at 100 s and not at 60 s.
    m_pHandUpTimer->start(kHandUpMs);
    m_pHandsUP->show();
}

// Unchecked without a click: nothing is sent and SignalUndoInvite stays quiet.
void TSUserListItem::slotInviteRefuse(qlonglong llID)
{
    if (llID == m_user.id)
        m_pJoinLive->setChecked(false);
}

TSUserListWidget::TSUserListWidget(QWidget* parent) : QWidget(parent)
{
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("TSUserListWidget"));
    resize(410, 373);
    setWindowTitle(QStringLiteral("TSUserListWidget"));

    m_pstMainLayout = new QVBoxLayout(this);
    m_pstMainLayout->setObjectName(QStringLiteral("m_pstMainLayout"));
    m_pstMainLayout->setContentsMargins(0, 0, 0, 0);
    m_pstMainLayout->setSpacing(0);

    m_pstTitle = new QLabel(QStringLiteral("用户列表"), this);
    m_pstTitle->setObjectName(QStringLiteral("m_pstTitle"));
    QFont titleFont(QStringLiteral("微软雅黑"), 10);
    titleFont.setWeight(75);
    m_pstTitle->setFont(titleFont);
    m_pstTitle->setStyleSheet(QStringLiteral("color: white; background-color: rgb(62, 71, 91);"));
    m_pstTitle->setFixedHeight(28);
    m_pstMainLayout->addWidget(m_pstTitle);

    m_pUserList = new QScrollArea(this);
    m_pUserList->setObjectName(QStringLiteral("m_pUserList"));
    // Lets the column grow to the height of the viewport; without it the stretch would have no
    // room to fill when there are few rows.
    m_pUserList->setWidgetResizable(true);
    m_pstMainLayout->addWidget(m_pUserList);

    // Rows are added after the stretch in a bottom-to-top layout, so the newest row stands
    // at the top and the stretch fills the space below the rows.
    m_pRowColumn = new QWidget(this);
    m_pRowLayout = new QVBoxLayout(m_pRowColumn);
    m_pRowLayout->setContentsMargins(0, 0, 0, 0);
    m_pRowLayout->addStretch(1);
    m_pRowLayout->setDirection(QBoxLayout::BottomToTop);
    // The scroll area takes ownership of the column, and with it of the rows placed inside.
    m_pUserList->setWidget(m_pRowColumn);

    if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance()) {
        connect(bus, &TSEducationEventManger::SignalUserList, this, &TSUserListWidget::slotUserList);
        connect(bus, &TSEducationEventManger::SignalKickUser, this, &TSUserListWidget::slotKickUser);
        connect(bus, &TSEducationEventManger::SignalUserJoined, this, &TSUserListWidget::slotUserJoined);
        // A departure is handled like a kick, since both only mean that the user's row has to go.
        connect(bus, &TSEducationEventManger::SignalSignalUserLeft, this, &TSUserListWidget::slotKickUser);
    }
    if (TSChatManger* chat = TSChatManger::GetInstance())
        connect(chat, &TSChatManger::signalbLoginSucess, this, &TSUserListWidget::slotbClearUser);
    // Single shot, because BuildPendingRows arms it again itself for as long as users are waiting.
    m_buildTimer.setSingleShot(true);
    connect(&m_buildTimer, &QTimer::timeout, this, &TSUserListWidget::BuildPendingRows);
}

TSUserListWidget::~TSUserListWidget() = default;

void TSUserListWidget::ClearUsers()
{
    // Waiting users go first and the timer is stopped, so no later slice can add rows from the old
    // list.
    m_pendingUsers.clear();
    m_buildTimer.stop();
    // Rows are deleted immediately, so this must not be called from within a row's own signal;
    // slotKickUser defers the deletion for that case. A deleted widget removes itself from the
    // layout.
    while (!m_rows.isEmpty())
        delete m_rows.takeFirst();
}

// Ids of the finished rows in the order they were added, which is bottom to top on screen. Users
// still waiting in m_pendingUsers are not included.
QList<qlonglong> TSUserListWidget::UserIds() const
{
    QList<qlonglong> ids;
    for (const TSUserListItem* row : m_rows)
        ids.append(row->UserId());
    return ids;
}

bool TSUserListWidget::HasRow(qlonglong llUserID) const
{
    for (const TSUserListItem* row : m_rows) {
        if (row->UserId() == llUserID)
            return true;
    }
    // Waiting users count as present too; otherwise a join reported during a rebuild would give
    // the same user a second row.
    for (const TSUser& user : m_pendingUsers) {
        if (user.id == llUserID)
            return true;
    }
    return false;
}

// Does not check for duplicates: callers ask HasRow first. Adding the row to the layout moves it
// from the panel to the column as its parent.
void TSUserListWidget::AddRow(const TSUser& user)
{
    auto* row = new TSUserListItem(user, this);
    row->setFixedSize(300, 38);
    m_pRowLayout->addWidget(row);
    m_rows.append(row);
}

// Rows in list order, a slice at a time; the first slice is made at once.
void TSUserListWidget::BuildPendingRows()
{
    QElapsedTimer slice;
    slice.start();
    while (!m_pendingUsers.isEmpty()) {
        AddRow(m_pendingUsers.takeFirst());
        // The time is checked after a row is made, so each slice adds at least one and the build
        // moves on even when a single row takes longer than kBuildSliceMs.
        if (slice.elapsed() >= kBuildSliceMs)
            break;
    }
    // A delay of zero lets the event loop handle waiting input and painting before the next slice.
    // Whenever a slice leaves users waiting, the timer is running.
    if (!m_pendingUsers.isEmpty())
        m_buildTimer.start(0);
}

// The manager's list holds a user again after each "online" or "onlineStudentList" report of
// them: the first record of an id makes its row.
void TSUserListWidget::slotUserList()
{
    // Old rows must go before the loop below, or HasRow would find them and skip users who are
    // still present. Without a chat manager the panel stays empty.
    ClearUsers();
    TSChatManger* chat = TSChatManger::GetInstance();
    if (!chat)
        return;
    for (const TSUser* user : chat->m_userList) {
        // Null entries are skipped and records are copied, because later slices read them after
        // this call has returned. Ids 5, 7, 5 leave 5 and 7 waiting, with the data of the first 5.
        if (user && !HasRow(user->id))
            m_pendingUsers.append(*user);
    }
    BuildPendingRows();
}

// Reached from the row's own kick click too, so the row is only hidden here and deleted once
// that click has returned.
void TSUserListWidget::slotKickUser(qlonglong llID)
{
    // Waiting users are removed as well, or a later slice would make a row for someone already
    // gone. Both loops run backwards so that a removal does not shift the indexes still to be
    // visited.
    for (int i = m_pendingUsers.size() - 1; i >= 0; --i) {
        if (m_pendingUsers[i].id == llID)
            m_pendingUsers.removeAt(i);
    }
    for (int i = m_rows.size() - 1; i >= 0; --i) {
        if (m_rows[i]->UserId() != llID)
            continue;
        // Taken out of m_rows at once, although the widget lives a little longer: ClearUsers then
        // cannot delete it a second time, and a user who rejoins straight away is not mistaken for
        // present.
        TSUserListItem* row = m_rows.takeAt(i);
        row->hide();
        row->deleteLater();
    }
}

void TSUserListWidget::slotUserJoined(qlonglong llUserID, QString strNickName, QString strDevice, int iRole,
                                      int iState)
{
    if (HasRow(llUserID))
        return;  // the first report of a user stands
    // Builds the same kind of record that the manager's list supplies, so both ways in share
    // AddRow and the waiting list. If the user has to wait, the timer is already armed and needs
    // no start here.
    TSUser user;
    user.id = llUserID;
    user.hasId = true;
    user.nickname = strNickName.toStdString();
    user.device = strDevice.toStdString();
    user.role = iRole;
    user.state = iState;
    // Behind a rebuild still being made, so the order of adding stays.
    if (m_pendingUsers.isEmpty())
        AddRow(user);
    else
        m_pendingUsers.append(user);
}

// Any login answer, success or refusal, starts the list afresh.
void TSUserListWidget::slotbClearUser(bool /*bUser*/)
{
    // This also ends a build in progress. The panel then stays empty until the next user list or
    // join report.
    ClearUsers();
}
