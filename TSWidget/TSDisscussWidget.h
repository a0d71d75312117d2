#pragma once
// The comment panel of the classroom (first chat tab): one row per comment, newest at the
// bottom, at most 121 rows; every comment is appended to the day's chat log; the teacher posts
// comments, mutes the class, hides the students' comments, reads the announcement and picks
// emoji.
//
// GUI thread only. Comments reach it from the bus (queued from the network thread) and from the
// teacher's own posts. They are queued: a lone comment shows at once; in a burst, rows are built
// in slices of at most kSliceMs so the event loop keeps running, and only for comments that the
// 121-row limit would not push out anyway. Every comment is logged, in arrival order.
#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <memory>

class QFile;
class QFrame;
class QLabel;
class QPushButton;
class QScrollArea;
class QTextEdit;
class QTextStream;
class QVBoxLayout;
class TSDisscussItemWidget;
class TSEmojiWidget;

class TSDisscussWidget : public QWidget {
    Q_OBJECT
public:
    TSDisscussWidget();
    ~TSDisscussWidget() override;

    void AddChatItem(QString strName, int iRole, QString strComment, qlonglong llTime);

    static constexpr int kMaxRows = 121;
    static constexpr int kSliceMs = 8;
    // Role text of the chat log.
    static QString RoleText(int iRole);
    // Comments waiting for their row or log line.
    int PendingCount() const { return int(m_pending.size()); }

signals:
    void SignalSendComment();

public slots:
    void slotSendComment();
    void slotNewComment(int iRole, QString strName, QString strComment, qlonglong llTime);
    void slotEmojiList();
    void slotHideBBS();
    void slotShowBBS(QString strContent);
    void slotShowBBS();
    void slotShowEmoji();
    void slotClickEmoji(QString strEmoji);
    void slotAllNotLook();
    void slotLookJiabing();
    void slotDisscussToButton(int iMin, int iMax);
    // The classroom connection gave up a request; a comment of ours is marked as not sent.
    void slotRequestNotSent(quint64 requestId, QString strEvent);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Comment {
        QString name;
        int role;
        QString text;
        qlonglong time;      // arrival time filled in for 0
        qlonglong courseId;  // the course at arrival
        quint64 requestId;   // the teacher's own comment: its request; 0 for the others
        bool notSent;
    };
    void Enqueue(Comment c);
    // Logs and shows queued comments until the queue is empty or, when bounded, the slice's
    // time is used up.
    void ProcessPending(bool bounded);
    void slotProcessSlice();
    void WriteLog(const Comment& c);
    void AddRow(const Comment& c);
    // Rows are as wide as the scroll area shows, whatever their title asks for.
    int RowWidth() const;

    QWidget* m_pBBSBtnWidget = nullptr;
    QPushButton* m_pBBSShow = nullptr;
    QWidget* m_pBBSWidget = nullptr;
    QLabel* m_pComtent = nullptr;
    QPushButton* m_bbsOff = nullptr;
    QScrollArea* m_pDisscussArea = nullptr;
    QWidget* m_pRowContainer = nullptr;
    QVBoxLayout* m_pRowLayout = nullptr;
    QFrame* m_pThirdWidget = nullptr;
    QPushButton* m_pEmojiBtn = nullptr;
    QPushButton* m_pLookSelf = nullptr;
    QPushButton* m_pAllNotLook = nullptr;
    QTextEdit* m_pComment = nullptr;
    QPushButton* m_pSend = nullptr;
    TSEmojiWidget* m_pEmojiWidget = nullptr;

    bool m_bAllNotLook = false;
    bool m_bLookSelf = false;
    QList<TSDisscussItemWidget*> m_rows;  // oldest first
    std::deque<Comment> m_pending;
    QTimer m_sliceTimer;
    QElapsedTimer m_slice;

    bool m_bLogTried = false;  // the day file is opened once per panel, success or not
    std::unique_ptr<QFile> m_pLogFile;
    std::unique_ptr<QTextStream> m_pLogStream;
};
