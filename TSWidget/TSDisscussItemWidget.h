#pragma once
// One comment row of the discussion panel: role badge, nickname, time and the comment, all
// shown literally (server text is never markup).
#include <QWidget>

class QLabel;
class QTextEdit;

class TSDisscussItemWidget : public QWidget {
    Q_OBJECT
public:
    // llTime: milliseconds since 1970 UTC, shown in local time; 0 or less shows the current time.
    TSDisscussItemWidget(QString strName, int iRole, QString strComment, qlonglong llTime);
    int GetRole() const { return m_iRole; }
    // Makes the row exactly width wide, the comment wrapped at that width and shown whole.
    void FitWidth(int width);
    // The teacher's own comment: the request that carries it, and its look once it did not go
    // ("未发送" after the time, the text greyed).
    void SetRequestId(quint64 id) { m_requestId = id; }
    quint64 RequestId() const { return m_requestId; }
    void MarkNotSent();

    // "hh:mm:ss" of llTime in local time, or of now when llTime < 1.
    static QString TimeText(qlonglong llTime);
    // Badge picture of a role number.
    static QString RoleIcon(int iRole);

private:
    const int m_iRole;
    quint64 m_requestId = 0;
    QLabel* m_pUserType = nullptr;
    QLabel* m_pNickName = nullptr;
    QLabel* m_pTime = nullptr;
    QTextEdit* m_pContent = nullptr;
};
