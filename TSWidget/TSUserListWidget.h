#pragma once
// The participant list under the channel strips: one row per online participant of the
// joined course, newest at the top, as the classroom connection reports them through the
// bus. A large list is built in short GUI slices, so the window stays responsive. Each row invites or withdraws, bans or unbans and removes its participant, and shows a
// raised hand for a minute. GUI thread only; bus and chat-manager signals from the network
// thread arrive queued.
#include "TSClassroomRecords.h"

#include <QList>
#include <QString>
#include <QTimer>
#include <QWidget>

class QLabel;
class QPushButton;
class QScrollArea;
class QTimer;
class QVBoxLayout;
class TsElidedLabel;

class TSUserListItem : public QWidget {
    Q_OBJECT
public:
    TSUserListItem(TSUser user, QWidget* parent);
    ~TSUserListItem() override;

    qlonglong UserId() const { return m_user.id; }

    // How long a raised hand stays shown after the latest SignalHandUp for this row.
    static constexpr int kHandUpMs = 60000;

public slots:
    void onTimer();
    void slotKick();
    void slotMuzzle();
    void slotJionLive();
    void slotHandsUp(qlonglong llID);
    void slotInviteRefuse(qlonglong llID);

private:
    TSUser m_user;
    QTimer* m_pHandUpTimer = nullptr;  // made at the first raised hand, then restarted

    QPushButton* m_pLoginWay = nullptr;
    TsElidedLabel* m_pUserName = nullptr;
    QLabel* m_pUserType = nullptr;
    QLabel* m_pHandsUP = nullptr;
    QPushButton* m_pJoinLive = nullptr;
    QPushButton* m_pMuzzle = nullptr;
    QPushButton* m_pKick = nullptr;
};

class TSUserListWidget : public QWidget {
    Q_OBJECT
public:
    explicit TSUserListWidget(QWidget* parent = nullptr);
    ~TSUserListWidget() override;

    // Removes and deletes every row (after the classroom server ended the login).
    void ClearUsers();
    // User ids of the rows in the order they were added (rows of a rebuild still being made
    // are not among them yet).
    QList<qlonglong> UserIds() const;

    // A rebuild makes rows for at most this long before it lets the event loop run.
    static constexpr int kBuildSliceMs = 8;

public slots:
    void slotUserList();
    void slotKickUser(qlonglong llID);
    void slotUserJoined(qlonglong llUserID, QString strNickName, QString strDevice, int iRole, int iState);
    void slotbClearUser(bool bUser);

private:
    bool HasRow(qlonglong llUserID) const;
    void AddRow(const TSUser& user);
    void BuildPendingRows();

    QVBoxLayout* m_pstMainLayout = nullptr;
    QLabel* m_pstTitle = nullptr;
    QScrollArea* m_pUserList = nullptr;
    QWidget* m_pRowColumn = nullptr;
    QVBoxLayout* m_pRowLayout = nullptr;
    QList<TSUserListItem*> m_rows;
    // Users of a rebuild whose rows are not made yet, in order; copies, since the manager may
    // delete its records meanwhile.
    QList<TSUser> m_pendingUsers;
    QTimer m_buildTimer;
};
