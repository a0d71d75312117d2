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

    // "hh:mm:ss" of llTime in local time, or of now when llTime < 1.
    static QString TimeText(qlonglong llTime);
    // Badge picture of a role number.
    static QString RoleIcon(int iRole);

private:
    const int m_iRole;
    QLabel* m_pUserType = nullptr;
    QLabel* m_pNickName = nullptr;
    QLabel* m_pTime = nullptr;
    QTextEdit* m_pContent = nullptr;
};
