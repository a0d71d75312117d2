#pragma once
// The participant list under the channel strips: one row per online participant of the
// joined course, newest at the top, as the classroom connection reports them through the
// bus. GUI thread only; bus and chat-manager signals from the network thread arrive queued.
// Rows show the nickname and role for now; their invite, ban and kick controls come with
// the classroom requests.
#include <QList>
#include <QString>
#include <QWidget>

class QLabel;
class QScrollArea;
class QVBoxLayout;

class TSUserListWidget : public QWidget {
    Q_OBJECT
public:
    explicit TSUserListWidget(QWidget* parent = nullptr);
    ~TSUserListWidget() override;

    // Removes and deletes every row (after the classroom server ended the login).
    void ClearUsers();
    // User ids of the rows in the order they were added.
    QList<qlonglong> UserIds() const;

public slots:
    void slotUserList();
    void slotKickUser(qlonglong llID);
    void slotUserJoined(qlonglong llUserID, QString strNickName, QString strDevice, int iRole, int iState);
    void slotbClearUser(bool bUser);

private:
    struct Row {
        qlonglong userId;
        QWidget* widget;
    };

    QVBoxLayout* m_pstMainLayout = nullptr;
    QLabel* m_pstTitle = nullptr;
    QScrollArea* m_pUserList = nullptr;
    QWidget* m_pRowColumn = nullptr;
    QVBoxLayout* m_pRowLayout = nullptr;
    QList<Row> m_rows;
};
