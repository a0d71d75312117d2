#pragma once
// The comment stream drawn as a web page: every message is logged to the day's chat log at
// once and shown unless muted or, for students, hidden. Messages reach the page as JSON data
// handed to its own script, which builds elements with textContent; the page allows only its
// own script and style and never navigates away.
//
// GUI thread only. Messages added before the page has loaded, and those arriving in a burst,
// are handed over together at the next turn of the event loop.
#include <QList>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QWebEngineView>

#include <memory>

class QFile;
class QJsonArray;
class QTextStream;

class TsDiscussView : public QWebEngineView {
    Q_OBJECT
public:
    explicit TsDiscussView(QWidget* parent = nullptr);
    ~TsDiscussView() override;

    static QUrl PageUrl();

    void AddMessage(int iRole, const QString& strName, const QString& strComment);
    void SetAllNotLook(bool bOn);
    void SetLookSelf(bool bOn);
    bool IsPageLoaded() const { return m_bLoaded; }
    int MessageCount() const { return m_messages.size(); }

public slots:
    void slotNewComment(int iRole, QString strNickName, QString strComment, qlonglong llTime);

private:
    struct Message {
        int role;
        QString name;     // with ":" appended
        QString comment;
        QString time;     // "hh:mm:ss" at arrival, kept through re-renders
    };
    bool IsShown(const Message& m) const { return !m_bAllNotLook && !(m_bLookSelf && m.role == 11); }
    void OpenLog();
    void WriteLog(const Message& m);
    void QueueRender(const Message& m);
    void FlushRender();
    void ReRender();
    void RunScript(const QString& function, const QJsonArray& messages);

    QList<Message> m_messages;
    bool m_bAllNotLook = false;
    bool m_bLookSelf = false;
    bool m_bLoaded = false;
    QList<int> m_toRender;  // indexes into m_messages not yet handed to the page
    QTimer m_renderTimer;
    std::unique_ptr<QFile> m_pLogFile;
    std::unique_ptr<QTextStream> m_pLog;
};
