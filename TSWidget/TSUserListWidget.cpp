#include "TSUserListWidget.h"

#include "TSChatManger.h"
#include "TSEducationEventManger.h"
#include "TsLog.h"

#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {
QString RoleTag(int iRole)
{
    switch (iRole) {
    case 3: return QStringLiteral("[主讲]");
    case 11: return QStringLiteral("[学生]");
    case 12: return QStringLiteral("[嘉宾]");
    default: return QString();
    }
}
}  // namespace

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
    m_pUserList->setWidgetResizable(true);
    m_pstMainLayout->addWidget(m_pUserList);

    // Rows are added after the stretch in a bottom-to-top layout, so the newest row stands
    // at the top and the stretch fills the space below the rows.
    m_pRowColumn = new QWidget(this);
    m_pRowLayout = new QVBoxLayout(m_pRowColumn);
    m_pRowLayout->setContentsMargins(0, 0, 0, 0);
    m_pRowLayout->addStretch(1);
    m_pRowLayout->setDirection(QBoxLayout::BottomToTop);
    m_pUserList->setWidget(m_pRowColumn);

    if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance()) {
        connect(bus, &TSEducationEventManger::SignalUserList, this, &TSUserListWidget::slotUserList);
        connect(bus, &TSEducationEventManger::SignalKickUser, this, &TSUserListWidget::slotKickUser);
        connect(bus, &TSEducationEventManger::SignalUserJoined, this, &TSUserListWidget::slotUserJoined);
        connect(bus, &TSEducationEventManger::SignalSignalUserLeft, this, &TSUserListWidget::slotKickUser);
    }
    if (TSChatManger* chat = TSChatManger::GetInstance())
        connect(chat, &TSChatManger::signalbLoginSucess, this, &TSUserListWidget::slotbClearUser);
}

TSUserListWidget::~TSUserListWidget() = default;

void TSUserListWidget::ClearUsers()
{
    while (!m_rows.isEmpty())
        delete m_rows.takeFirst().widget;
}

QList<qlonglong> TSUserListWidget::UserIds() const
{
    QList<qlonglong> ids;
    for (const Row& row : m_rows)
        ids.append(row.userId);
    return ids;
}

void TSUserListWidget::slotUserList()
{
    ClearUsers();
    TS_LOG_WARNING("online-user list of the classroom connection not available yet: list left empty");
}

void TSUserListWidget::slotKickUser(qlonglong llID)
{
    for (int i = m_rows.size() - 1; i >= 0; --i) {
        if (m_rows[i].userId == llID)
            delete m_rows.takeAt(i).widget;
    }
}

void TSUserListWidget::slotUserJoined(qlonglong llUserID, QString strNickName, QString strDevice, int iRole,
                                      int /*iState*/)
{
    for (const Row& row : m_rows) {
        if (row.userId == llUserID)
            return;  // the first report of a user stands
    }
    auto* label = new QLabel(strNickName + QLatin1Char(' ') + RoleTag(iRole), m_pRowColumn);
    label->setObjectName(QStringLiteral("TSUserListItem"));
    label->setFixedSize(300, 38);
    label->setToolTip(strDevice);
    m_pRowLayout->addWidget(label);
    m_rows.append({llUserID, label});
}

// Any login answer, success or refusal, starts the list afresh.
void TSUserListWidget::slotbClearUser(bool /*bUser*/)
{
    ClearUsers();
}
