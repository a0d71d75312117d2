#pragma once
// The questions-and-answers tab of the chat panel: one entry per question of the joined course,
// each with its replies, newest question at the bottom. The teacher replies to a question or
// deletes it. Entries keep their own copies of what they show, so they never read the chat
// manager's records after the signal that brought them. GUI thread only.
//
// TSPAWidget (the tab page, a scroll area) holds TSPAView (the column), which stacks one
// TSPAItemView per question without gaps. A long question list is built in short GUI slices.
#include "TSClassroomRecords.h"

#include <QDialog>
#include <QList>
#include <QPointer>
#include <QTimer>
#include <QVector>
#include <QWidget>

class QFrame;
class QLabel;
class QPushButton;
class QScrollArea;
class QTextEdit;
class QTimer;
class QVBoxLayout;
class TSPAView;
class TsElidedLabel;

// The small text dialog in which the teacher types a reply or an edited question.
class TSPADialog : public QDialog {
    Q_OBJECT
public:
    TSPADialog(QWidget* parent, const QString& title, const QString& text);
    QString Text() const;

private:
    QTextEdit* m_pText = nullptr;
};

class TSPAItemView : public QWidget {
    Q_OBJECT
public:
    TSPAItemView(TSPAView* view, TSPuzzle* puzzle);
    ~TSPAItemView() override;

    qlonglong PuzzleId() const { return m_puzzle.id; }
    // Adds a reply block at the bottom and lays the entry out again.
    void AddReply(const TSReply& reply);
    // Puts the question block, the button bar, the replies and the separator in place and
    // fixes the entry's size to them.
    void LayoutItem();

    static constexpr int kReplyEnableMs = 2000;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct ReplyCopy {
        qlonglong userId = 0;
        QString nickname;
        int role = 0;
        qlonglong createTime = 0;
        QString content;
    };
    struct Block {
        QWidget* container = nullptr;
        QWidget* header = nullptr;
        QLabel* content = nullptr;
        int width = 0;
    };

    Block MakeBlock(int role, const QString& nickname, const QString& kind, qlonglong createTime,
                    const QString& content, int width, int contentWidth);
    static int LayoutBlock(const Block& block);
    void OnReply();
    void OnEdit();
    void OnDelete();

    TSPAView* m_pView;
    struct {
        qlonglong id = 0;
        qlonglong userId = 0;
        QString nickname;
        int role = 0;
        qlonglong createTime = 0;
        QString content;
        QVector<ReplyCopy> replies;
    } m_puzzle;
    Block m_question;
    QVector<Block> m_replyBlocks;
    QWidget* m_pButtonBar = nullptr;
    QPushButton* m_pReply = nullptr;
    QPushButton* m_pEdit = nullptr;
    QPushButton* m_pDelete = nullptr;
    QFrame* m_pSeparator = nullptr;
    QTimer* m_pReplyTimer = nullptr;
};

class TSPAView : public QWidget {
    Q_OBJECT
public:
    explicit TSPAView(QWidget* parent);
    ~TSPAView() override;

    const QList<TSPAItemView*>& Items() const { return m_items; }
    // Where the entries' dialogs live: the tab page, which outlives any entry.
    QWidget* DialogParent() const;
    void SetDialogParent(QWidget* parent) { m_pDialogParent = parent; }
    // Takes the entry out of the column at once; it is deleted when control returns to the
    // event loop (it may be inside its own click).
    void RemoveItem(TSPAItemView* item);
    void AppendItem(TSPAItemView* item);

    // A question list is built for at most this long before the event loop runs again.
    static constexpr int kBuildSliceMs = 8;

public slots:
    void slotAddPuzzle(TSPuzzle* puzzle);
    void slotPuzzleList(QList<TSPuzzle*>* list);
    void slotAddPuzzleReply(TSPuzzle* puzzle, TSReply* reply);
    void resizeView();
    void slotbClearPA(bool bClear);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void Clear();
    void BuildPendingItems();

    QList<TSPAItemView*> m_items;
    // Questions whose entries are not built yet, in order: copies, so a record the manager
    // deletes meanwhile is never read.
    QList<TSPuzzle> m_pending;
    QTimer m_buildTimer;
    QPointer<QWidget> m_pDialogParent;
};

class TSPAWidget : public QWidget {
    Q_OBJECT
public:
    explicit TSPAWidget(QWidget* parent);
    ~TSPAWidget() override;

    TSPAView* View() const { return m_pView; }

private:
    QScrollArea* m_pScrollArea = nullptr;
    TSPAView* m_pView = nullptr;
};

// A reply row built from a form; nothing in the client builds it yet.
class TSReplyItemWidget : public QWidget {
    Q_OBJECT
public:
    explicit TSReplyItemWidget(const TSReply& reply, QWidget* parent = nullptr);

private:
    TSReply m_reply;
    QLabel* m_pUserType = nullptr;
    TsElidedLabel* m_pUserName = nullptr;
    QLabel* m_pTime = nullptr;
    QLabel* m_pComtent = nullptr;
};
