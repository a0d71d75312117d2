/*
 * Shows questions with their replies in a scrolling column and passes replies, edits and deletions
 * on to the chat manager. Bus signals reach TSPAView, which copies each question into m_pending
 * and builds TSPAItemView widgets from that queue in short slices; each item adds itself to the
 * view's m_items. Positions and heights are computed by hand, so after a change of content an item
 * must run LayoutItem before the view runs resizeView, which reads the item's height. A new list
 * or a login answer empties both the queue and the items, even while an item's dialog is open.
 */
#include "TSPAWidget.h"

#include "TSChatManger.h"
#include "TSCourseListWidget.h"
#include "TSEducationEventManger.h"
#include "TsModalDialog.h"

#include <QDateTime>
#include <QDebug>
#include <QElapsedTimer>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr int kQuestionWidth = 230;
constexpr int kReplyWidth = 190;
constexpr int kReplyIndent = 20;

// Role 3 is also what OnReply gives the teacher's own answer, so that shows Leader.png; a role not
// listed here gets Tourist.png.
QString RoleIcon(int iRole)
{
    const QString dir = QStringLiteral(":/TSEducationClientEx/Resources/Chat/");
    switch (iRole) {
    case 3: return dir + QStringLiteral("Leader.png");
    case 11: return dir + QStringLiteral("Student.png");
    case 12: return dir + QStringLiteral("Client.png");
    default: return dir + QStringLiteral("Tourist.png");
    }
}

QString ClockText(qlonglong ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("hh:mm:ss"));
}

// With a QLabel's default format, a message that looks like HTML would be rendered as markup. The
// plain format, set before the text, shows it literally.
QLabel* PlainLabel(const QString& text, QWidget* parent, const char* name)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

}  // namespace

TSPADialog::TSPADialog(QWidget* parent, const QString& title, const QString& text) : QDialog(parent)
{
    setObjectName(QStringLiteral("TSPADialog"));
    setWindowTitle(title);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFixedSize(400, 300);
    auto* layout = new QVBoxLayout(this);
    m_pText = new QTextEdit(this);
    m_pText->setObjectName(QStringLiteral("m_pText"));
    m_pText->setAcceptRichText(false);
    m_pText->setPlainText(text);
    layout->addWidget(m_pText);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    auto* submit = new QPushButton(QStringLiteral("提交"), this);
    submit->setObjectName(QStringLiteral("m_pSubmit"));
    auto* cancel = new QPushButton(QStringLiteral("取消"), this);
    cancel->setObjectName(QStringLiteral("m_pCancel"));
    buttons->addWidget(submit);
    buttons->addWidget(cancel);
    buttons->addStretch();
    layout->addLayout(buttons);
    connect(submit, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

QString TSPADialog::Text() const
{
    return m_pText->toPlainText();
}

// The fields are copied because the caller's puzzle is a local that ends soon after the call. The
// view is the parent and so owns the item. The children that LayoutItem touches are made before
// setFixedWidth and show, since these may bring a resizeEvent, which runs LayoutItem. AppendItem
// must come before resizeView, or the new entry would get no place.
TSPAItemView::TSPAItemView(TSPAView* view, TSPuzzle* puzzle) : QWidget(view), m_pView(view)
{
    setObjectName(QStringLiteral("TSPAItemView"));
    m_puzzle.id = puzzle->id;
    m_puzzle.userId = puzzle->userId;
    m_puzzle.nickname = puzzle->nickname;
    m_puzzle.role = puzzle->role;
    m_puzzle.createTime = puzzle->createTime;
    m_puzzle.content = puzzle->content;
    for (const TSReply& reply : puzzle->replies)
        m_puzzle.replies.append({reply.userId, reply.nickname, reply.role, reply.createTime, reply.content});

    m_question = MakeBlock(m_puzzle.role, m_puzzle.nickname, QStringLiteral("问"), m_puzzle.createTime,
                           m_puzzle.content, kQuestionWidth, 225);
    m_question.container->setObjectName(QStringLiteral("m_pQuestion"));

    m_pButtonBar = new QWidget(this);
    m_pButtonBar->setObjectName(QStringLiteral("m_pButtonBar"));
    m_pButtonBar->setFixedWidth(210);
    auto* bar = new QHBoxLayout(m_pButtonBar);
    m_pReply = new QPushButton(QStringLiteral("回复"), m_pButtonBar);
    m_pReply->setObjectName(QStringLiteral("m_pReply"));
    m_pEdit = new QPushButton(QStringLiteral("编辑"), m_pButtonBar);
    m_pEdit->setObjectName(QStringLiteral("m_pEdit"));
    m_pDelete = new QPushButton(QStringLiteral("删除"), m_pButtonBar);
    m_pDelete->setObjectName(QStringLiteral("m_pDelete"));
    bar->addWidget(m_pReply);
    bar->addWidget(m_pEdit);
    bar->addWidget(m_pDelete);
    m_pEdit->hide();
    connect(m_pReply, &QPushButton::clicked, this, &TSPAItemView::OnReply);
    connect(m_pEdit, &QPushButton::clicked, this, &TSPAItemView::OnEdit);
    connect(m_pDelete, &QPushButton::clicked, this, &TSPAItemView::OnDelete);

    for (const ReplyCopy& reply : m_puzzle.replies)
        m_replyBlocks.append(MakeBlock(reply.role, reply.nickname, QStringLiteral("回答"), reply.createTime,
                                       reply.content, kReplyWidth, 185));

    m_pSeparator = new QFrame(this);
    m_pSeparator->setObjectName(QStringLiteral("m_pSeparator"));
    m_pSeparator->setFrameShape(QFrame::HLine);
    m_pSeparator->setFrameShadow(QFrame::Sunken);
    m_pSeparator->setFixedWidth(230);
    m_pSeparator->setStyleSheet(QStringLiteral("gridline-color: rgb(255, 255, 0);"));
    setFixedWidth(kQuestionWidth);
    show();

    m_pView->AppendItem(this);
    LayoutItem();
    m_pView->resizeView();

    m_pReplyTimer = new QTimer(this);
    m_pReplyTimer->setObjectName(QStringLiteral("m_pReplyTimer"));
    m_pReplyTimer->setSingleShot(true);
    connect(m_pReplyTimer, &QTimer::timeout, m_pReply, [this] { m_pReply->setEnabled(true); });
}

TSPAItemView::~TSPAItemView() = default;

// Makes the widgets but gives them no position; LayoutBlock does that. A Block holds bare
// pointers: this item is the container's parent and deletes it, so the caller only keeps the Block
// for later layouts.
TSPAItemView::Block TSPAItemView::MakeBlock(int role, const QString& nickname, const QString& kind,
                                            qlonglong createTime, const QString& content, int width,
                                            int contentWidth)
{
    Block block;
    block.width = width;
    block.container = new QWidget(this);
    block.container->setObjectName(QStringLiteral("m_pReplyBlock"));
    block.container->setFixedWidth(width);
    block.header = new QWidget(block.container);
    block.header->setObjectName(QStringLiteral("m_pHeader"));
    auto* header = new QHBoxLayout(block.header);
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(3);
    auto* icon = new QLabel(block.header);
    icon->setObjectName(QStringLiteral("m_pRoleIcon"));
    icon->setPixmap(QPixmap(RoleIcon(role)));
    header->addWidget(icon);
    auto* name = new TsElidedLabel(nickname, block.header);
    name->setObjectName(QStringLiteral("m_pNickName"));
    header->addWidget(name, 1);
    header->addWidget(PlainLabel(kind, block.header, "m_pKind"));
    header->addWidget(PlainLabel(QStringLiteral("%1 ").arg(ClockText(createTime)), block.header, "m_pTime"));
    // Tight spacing and a trailing spacer that claims no width of its own: in the narrow reply
    // header the nickname comes first (a 40-pixel claim there left it no room at all).
    header->addSpacerItem(new QSpacerItem(0, 10, QSizePolicy::Expanding, QSizePolicy::Minimum));
    block.content = PlainLabel(content, block.container, "m_pContent");
    // Wrapping together with the fixed width makes sizeHint give a height for wrapped lines, which
    // LayoutBlock relies on.
    block.content->setWordWrap(true);
    block.content->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    block.content->setFixedWidth(contentWidth);
    block.container->show();
    return block;
}

// Header on top, the content below it at x 10; returns the block's height.
int TSPAItemView::LayoutBlock(const Block& block)
{
    const int headerHeight = block.header->sizeHint().height();
    block.header->setGeometry(0, 0, block.width, headerHeight);
    const QSize content = block.content->sizeHint();
    block.content->setGeometry(10, headerHeight, block.content->width(), content.height());
    // The container goes back to 0,0 each time, so the caller moves a reply block afterwards. A
    // header of 20 and a content of 45 give a block of 65 with the content at y 20.
    block.container->setGeometry(0, 0, block.width, headerHeight + content.height());
    return block.container->height();
}

// With a question of 60, a button bar of 40 and replies of 50 and 30, the replies sit at y 100 and
// 150 and the separator at 180.
void TSPAItemView::LayoutItem()
{
    int y = LayoutBlock(m_question);
    const int barHeight = m_pButtonBar->layout()->sizeHint().height();
    m_pButtonBar->setGeometry(0, y, m_pButtonBar->width(), barHeight);
    y += barHeight;
    for (const Block& block : m_replyBlocks) {
        const int height = LayoutBlock(block);
        block.container->move(kReplyIndent, y);
        y += height;
    }
    m_pSeparator->move(10, y);
    // This may bring a resizeEvent and so LayoutItem again; the second pass finds the same size,
    // nothing is resized and the recursion ends.
    setFixedSize(kQuestionWidth, y + m_pSeparator->height());
}

// Serves both the teacher's own answer and one from the bus. The data and its block are appended
// together, so both lists keep the same order, and resizeView then pushes the entries below
// further down.
void TSPAItemView::AddReply(const TSReply& reply)
{
    m_puzzle.replies.append({reply.userId, reply.nickname, reply.role, reply.createTime, reply.content});
    m_replyBlocks.append(
        MakeBlock(reply.role, reply.nickname, QStringLiteral("回答"), reply.createTime, reply.content, kReplyWidth, 185));
    LayoutItem();
    m_pView->resizeView();
}

void TSPAItemView::paintEvent(QPaintEvent*) {}

void TSPAItemView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    LayoutItem();
}

// The dialog belongs to the page, not to this entry: a refill or a login answer during the run
// may remove the entry, after which only what was taken before the run is used.
void TSPAItemView::OnReply()
{
    const qlonglong puzzleId = m_puzzle.id;
    QPointer<TSPAItemView> self(this);
    QPointer<TSPADialog> dialog = new TSPADialog(m_pView->DialogParent(), QStringLiteral("回复"), QString());
    const int result = TsModalDialog::Exec(dialog);
    // The page may be destroyed during the run and take the dialog along; the QPointer is then
    // null, the text stays empty and the delete does nothing. Otherwise the text must be read
    // before the delete.
    const QString text = dialog ? dialog->Text() : QString();
    delete dialog;
    if (result != QDialog::Accepted) {
        qDebug() << "Canceled.";
        return;
    }
    qDebug().noquote() << "[OK]::" + text;
    if (text.isEmpty())
        return;
    TSChatManger* chat = TSChatManger::GetInstance();
    if (!chat)
        return;
    // The answer is shown at once with the local clock, before it is handed to the chat manager.
    // If the entry is gone, the answer is still sent, by the id taken before the run.
    if (self) {
        TSReply own;
        own.userId = chat->m_teacher.id;
        own.nickname = QString::fromStdString(chat->m_teacher.nickname);
        own.role = 3;
        own.createTime = QDateTime::currentMSecsSinceEpoch();
        own.content = text;
        AddReply(own);
    }
    chat->DoPuzzleReply(puzzleId, text);
    if (self) {
        m_pReply->setEnabled(false);
        m_pReplyTimer->start(kReplyEnableMs);
    }
}

// The dialog starts with the text now shown. Unlike in OnReply, an empty text is also taken over
// and sent. The new text can wrap to another height, hence the layout calls.
void TSPAItemView::OnEdit()
{
    const qlonglong puzzleId = m_puzzle.id;
    QPointer<TSPAItemView> self(this);
    QPointer<TSPADialog> dialog =
        new TSPADialog(m_pView->DialogParent(), QStringLiteral("编辑"), m_question.content->text());
    const int result = TsModalDialog::Exec(dialog);
    const QString text = dialog ? dialog->Text() : QString();
    delete dialog;
    if (result != QDialog::Accepted) {
        qDebug() << "Canceled.";
        return;
    }
    qDebug().noquote() << "[OK]::" + text;
    if (self) {
        m_question.content->setText(text);
        m_puzzle.content = text;
        LayoutItem();
        m_pView->resizeView();
    }
    if (TSChatManger* chat = TSChatManger::GetInstance())
        chat->DoPuzzleUpdate(puzzleId, text);
}

// The entry goes at once, without waiting for an answer, and even when there is no chat manager.
// RemoveItem defers the deletion, so this object survives until its click handler has returned.
void TSPAItemView::OnDelete()
{
    if (TSChatManger* chat = TSChatManger::GetInstance())
        chat->DoPuzzleDelete(m_puzzle.id);
    m_pView->RemoveItem(this);
}

// The parent is kept apart because QScrollArea::setWidget later makes the viewport the view's
// parent, while the dialogs are to belong to the page.
TSPAView::TSPAView(QWidget* parent) : QWidget(parent), m_pDialogParent(parent)
{
    setObjectName(QStringLiteral("TSPAView"));
    qDebug() << "Thread::ID:[" << QThread::currentThreadId() << "]";
    if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance()) {
        connect(bus, &TSEducationEventManger::SignalAddPuzzle, this, &TSPAView::slotAddPuzzle);
        connect(bus, &TSEducationEventManger::SignalPuzzleList, this, &TSPAView::slotPuzzleList);
        connect(bus, &TSEducationEventManger::SignalAddPuzzleReply, this, &TSPAView::slotAddPuzzleReply);
    }
    if (TSChatManger* chat = TSChatManger::GetInstance())
        connect(chat, &TSChatManger::signalbLoginSucess, this, &TSPAView::slotbClearPA);
    m_buildTimer.setSingleShot(true);
    connect(&m_buildTimer, &QTimer::timeout, this, &TSPAView::BuildPendingItems);
    resizeView();
}

TSPAView::~TSPAView() = default;

QWidget* TSPAView::DialogParent() const
{
    return m_pDialogParent ? m_pDialogParent.data() : const_cast<TSPAView*>(this);
}

void TSPAView::AppendItem(TSPAItemView* item)
{
    m_items.append(item);
}

// An item not found in m_items was already taken out by Clear or an earlier call and is left
// alone. Hiding covers the time until deleteLater takes effect.
void TSPAView::RemoveItem(TSPAItemView* item)
{
    if (!m_items.removeOne(item))
        return;
    item->hide();
    item->deleteLater();
    resizeView();
}

// Entries in list order, a slice at a time; the first slice is built at once.
void TSPAView::BuildPendingItems()
{
    QElapsedTimer slice;
    slice.start();
    while (!m_pending.isEmpty()) {
        TSPuzzle puzzle = m_pending.takeFirst();
        new TSPAItemView(this, &puzzle);
        // Tested after the build, so each slice makes at least one item, however slow. If 12 wait
        // and the time is up after 5, the other 7 are left to the timer, and the event loop runs
        // in between.
        if (slice.elapsed() >= kBuildSliceMs)
            break;
    }
    if (!m_pending.isEmpty())
        m_buildTimer.start(0);
}

// Behind the entries of a list still being built, so a new question stays at the bottom.
void TSPAView::slotAddPuzzle(TSPuzzle* puzzle)
{
    if (!puzzle)
        return;
    m_pending.append(*puzzle);
    // An active timer means a list is still being built and will reach this question; otherwise it
    // is built now.
    if (!m_buildTimer.isActive())
        BuildPendingItems();
}

void TSPAView::slotPuzzleList(QList<TSPuzzle*>* list)
{
    if (!list)
        return;
    // Clear also drops what was left of an earlier list, so the two do not mix. A null list has
    // returned above and keeps the present entries.
    Clear();
    for (const TSPuzzle* puzzle : *list) {
        if (puzzle)
            m_pending.append(*puzzle);
    }
    BuildPendingItems();
}

void TSPAView::slotAddPuzzleReply(TSPuzzle* puzzle, TSReply* reply)
{
    if (!puzzle || !reply || !puzzle->hasId)
        return;
    // A question is either built or waiting. A built one gets the reply as a new block; a waiting
    // one gets it in its data, and the item's constructor shows it later. A reply to an unknown
    // question is dropped.
    for (TSPAItemView* item : m_items) {
        if (item->PuzzleId() == puzzle->id) {
            item->AddReply(*reply);
            return;
        }
    }
    for (TSPuzzle& pending : m_pending) {
        if (pending.id == puzzle->id) {
            pending.replies.append(*reply);
            return;
        }
    }
}

// Entries one under the other from the top, without gaps; the view is exactly as tall as they are.
void TSPAView::resizeView()
{
    // Entries of 100 and 150 sit at y 0 and 100 and make the view 250 tall; without entries it is
    // 0 tall. The scroll area takes its range from this size.
    int y = 0;
    for (TSPAItemView* item : m_items) {
        item->move(0, y);
        y += item->height();
    }
    setFixedSize(kQuestionWidth, y);
}

// The flag is ignored: a login answer of either value empties the list.
void TSPAView::slotbClearPA(bool /*bClear*/)
{
    Clear();
}

void TSPAView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    resizeView();
}

// Stopping the timer matters too: while active it would make slotAddPuzzle wait instead of
// building. m_items is emptied before resizeView so that the hidden items take no room, and
// deletion is deferred because an item's handler may still be on the call stack.
void TSPAView::Clear()
{
    m_pending.clear();
    m_buildTimer.stop();
    const QList<TSPAItemView*> items = m_items;
    m_items.clear();
    for (TSPAItemView* item : items) {
        item->hide();
        item->deleteLater();
    }
    resizeView();
}

TSPAWidget::TSPAWidget(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("TSPAWidget"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_pScrollArea = new QScrollArea(this);
    m_pScrollArea->setObjectName(QStringLiteral("m_pScrollArea"));
    m_pScrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The view fixes its own size in resizeView, so the scroll area must not stretch it.
    m_pScrollArea->setWidgetResizable(false);
    m_pView = new TSPAView(this);
    m_pScrollArea->setWidget(m_pView);
    layout->addWidget(m_pScrollArea);
}

TSPAWidget::~TSPAWidget() = default;

TSReplyItemWidget::TSReplyItemWidget(const TSReply& reply, QWidget* parent) : QWidget(parent), m_reply(reply)
{
    setObjectName(QStringLiteral("TSReplyItemWidget"));
    setWindowTitle(QStringLiteral("TSReplyItemWidget"));
    resize(220, 68);
    setFixedWidth(220);
    auto* widget = new QWidget(this);
    widget->setObjectName(QStringLiteral("widget"));
    auto* m_pMainLayout = new QVBoxLayout();
    m_pMainLayout->setObjectName(QStringLiteral("m_pMainLayout"));
    m_pMainLayout->setContentsMargins(0, 0, 0, 0);
    auto* horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    m_pUserType = new QLabel(this);
    m_pUserType->setObjectName(QStringLiteral("m_pUserType"));
    m_pUserType->setFixedSize(26, 16);
    m_pUserType->setStyleSheet(QStringLiteral("color: white; font: 13px \"微软雅黑\";"));
    m_pUserName = new TsElidedLabel(QString(), this);
    m_pUserName->setObjectName(QStringLiteral("m_pUserName"));
    auto* label_3 = PlainLabel(QStringLiteral("答"), this, "label_3");
    m_pTime = PlainLabel(QStringLiteral("12:00:00"), this, "m_pTime");
    horizontalLayout->addWidget(m_pUserType);
    horizontalLayout->addWidget(m_pUserName, 1);
    horizontalLayout->addWidget(label_3);
    horizontalLayout->addWidget(m_pTime);
    horizontalLayout->addSpacerItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    m_pMainLayout->addLayout(horizontalLayout);
    m_pComtent = PlainLabel(QStringLiteral("1223"), this, "m_pComtent");
    m_pComtent->setWordWrap(true);
    m_pMainLayout->addWidget(m_pComtent);
    setLayout(m_pMainLayout);

    m_pUserType->setPixmap(QPixmap(RoleIcon(m_reply.role)));
    m_pUserName->SetFullText(m_reply.nickname);
    m_pComtent->setText(m_reply.content);
    // The height depends on the wrapped text, so it is measured after the text is set. 30 is added
    // for the row above it: a text 34 tall gives a widget of 64.
    m_pComtent->adjustSize();
    setFixedHeight(m_pComtent->height() + 30);
}
