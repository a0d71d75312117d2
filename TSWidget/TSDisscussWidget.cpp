/*
 * Shows classroom comments as a scrolling column of rows, logs them to a file and lets the teacher
 * post, mute or filter. Bus comments and the teacher's own posts meet in Enqueue, which adds them
 * to m_pending; ProcessPending takes them from the front, passes each to WriteLog and, if it can
 * still be among the last kMaxRows, to AddRow. m_slice and m_sliceTimer divide long work between
 * Enqueue and later slotProcessSlice calls. The two filter flags are applied in AddRow for new
 * rows and in the button slots for rows already in m_rows.
 */
#include "TSDisscussWidget.h"

#include "TSChatManger.h"
#include "TSClassroomMessage.h"
#include "TSCommon.h"
#include "TSDisscussItemWidget.h"
#include "TSEducationEventManger.h"
#include "TSEmojiWidget.h"
#include "TsMessageBox.h"

#include <QCursor>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpacerItem>
#include <QTextEdit>
#include <QTextStream>
#include <QVBoxLayout>

#include <glog/logging.h>

namespace {

// File names are appended straight to this resource prefix, so it has to end in a slash.
const QString kChat = QStringLiteral(":/TSEducationClientEx/Resources/Chat/");

// A 24 x 24 tool button without text: normal, hover and pressed pictures, and optionally the
// three pictures of its checked look.
QPushButton* ToolButton(QWidget* parent, const char* name, const QString& normal, const QString& hover,
                        const QString& pressed, const QStringList& checked = QStringList())
{
    auto* button = new QPushButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setFixedSize(24, 24);
    // The order of the rules matters: a pressed button is usually hovered too, both selectors
    // weigh the same, and the later one wins.
    QString style = QStringLiteral("QPushButton{border:none;border-image:url(%1%2);}"
                                   "QPushButton:hover{border-image:url(%1%3);}"
                                   "QPushButton:pressed{border-image:url(%1%4);}")
                        .arg(kChat, normal, hover, pressed);
    // A list of any other length leaves the button uncheckable, as with m_pEmojiBtn, which passes
    // none. The checked rules go last so that they win over the plain hover and pressed rules of
    // equal weight.
    if (checked.size() == 3) {
        button->setCheckable(true);
        style += QStringLiteral("QPushButton:checked{border-image:url(%1%2);}"
                                "QPushButton:checked:hover{border-image:url(%1%3);}"
                                "QPushButton:checked:pressed{border-image:url(%1%4);}")
                     .arg(kChat, checked[0], checked[1], checked[2]);
    }
    button->setStyleSheet(style);
    return button;
}

}  // namespace

// Gives WriteLog the role text; a number without its own case becomes 游客. Two of the numbers are
// used elsewhere in this class: slotSendComment posts as 3 and the student filter hides role 11,
// so those places and these cases have to change together.
QString TSDisscussWidget::RoleText(int iRole)
{
    switch (iRole) {
    case 1: return QStringLiteral("校长");
    case 2: return QStringLiteral("管理");
    case 3: return QStringLiteral("老师");
    case 11: return QStringLiteral("学生");
    default: return QStringLiteral("游客");
    }
}

// Builds the column from top to bottom: the strip that unfolds the announcement, the announcement,
// the scrolling rows and the input area. Event filters and signals are connected after these
// widgets exist, because eventFilter and the slots use them unchecked.
TSDisscussWidget::TSDisscussWidget() : QWidget(nullptr)
{
    setObjectName(QStringLiteral("TSDisscussWidget"));
    resize(256, 687);
    setWindowTitle(QStringLiteral("讨论"));
    auto* verticalLayout_2 = new QVBoxLayout(this);
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    verticalLayout_2->setContentsMargins(0, 0, 0, 0);

    m_pBBSBtnWidget = new QWidget(this);
    m_pBBSBtnWidget->setObjectName(QStringLiteral("m_pBBSBtnWidget"));
    m_pBBSBtnWidget->setStyleSheet(QStringLiteral("border: none;"));
    auto* horizontalLayout_3 = new QHBoxLayout(m_pBBSBtnWidget);
    horizontalLayout_3->setObjectName(QStringLiteral("horizontalLayout_3"));
    horizontalLayout_3->setContentsMargins(0, 0, 0, 0);
    horizontalLayout_3->addSpacerItem(new QSpacerItem(207, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    m_pBBSShow = new QPushButton(m_pBBSBtnWidget);
    m_pBBSShow->setObjectName(QStringLiteral("m_pBBSShow"));
    m_pBBSShow->setToolTip(QStringLiteral("显示公告"));
    m_pBBSShow->setMinimumSize(40, 23);
    m_pBBSShow->setStyleSheet(QStringLiteral("QPushButton{border:none;border-image:url(%1BBS_show_1.png);}"
                                             "QPushButton:pressed{border-image:url(%1BBS_show_2.png);}")
                                  .arg(kChat));
    horizontalLayout_3->addWidget(m_pBBSShow);
    verticalLayout_2->addWidget(m_pBBSBtnWidget);

    m_pBBSWidget = new QWidget(this);
    m_pBBSWidget->setObjectName(QStringLiteral("m_pBBSWidget"));
    m_pBBSWidget->setMinimumSize(242, 100);
    m_pBBSWidget->setAttribute(Qt::WA_StyledBackground);
    // The id selector, which relies on the object name set above, keeps this background from
    // spreading to the label and button inside.
    m_pBBSWidget->setStyleSheet(QStringLiteral("QWidget#m_pBBSWidget{background-color: rgb(255, 243, 229);border:none;}"));
    auto* verticalLayout_3 = new QVBoxLayout(m_pBBSWidget);
    verticalLayout_3->setObjectName(QStringLiteral("verticalLayout_3"));
    verticalLayout_3->setContentsMargins(0, 0, 0, 0);
    m_pComtent = new QLabel(QStringLiteral("暂无公告"), m_pBBSWidget);
    m_pComtent->setObjectName(QStringLiteral("m_pComtent"));
    // With its default automatic format a QLabel would render an announcement that looks like rich
    // text; this shows it literally.
    m_pComtent->setTextFormat(Qt::PlainText);
    // A long announcement wraps inside the panel instead of widening it.
    m_pComtent->setWordWrap(true);
    m_pComtent->setStyleSheet(QStringLiteral("border: none;"));
    verticalLayout_3->addWidget(m_pComtent);
    auto* horizontalLayout_5 = new QHBoxLayout();
    horizontalLayout_5->setObjectName(QStringLiteral("horizontalLayout_5"));
    horizontalLayout_5->addSpacerItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    m_bbsOff = new QPushButton(QStringLiteral("收起"), m_pBBSWidget);
    m_bbsOff->setObjectName(QStringLiteral("m_bbsOff"));
    m_bbsOff->setStyleSheet(QStringLiteral("QPushButton{border:none;color:rgb(255, 87, 18);}"
                                           "QPushButton:hover,QPushButton:pressed{color:lightgray;}"));
    horizontalLayout_5->addWidget(m_bbsOff);
    verticalLayout_3->addLayout(horizontalLayout_5);
    verticalLayout_2->addWidget(m_pBBSWidget);
    // Starts folded. The panel and the strip m_pBBSBtnWidget take turns: slotHideBBS and
    // slotShowBBS show one and hide the other.
    m_pBBSWidget->hide();

    m_pDisscussArea = new QScrollArea(this);
    m_pDisscussArea->setObjectName(QStringLiteral("m_pDisscussArea"));
    m_pDisscussArea->setFrameShape(QFrame::NoFrame);
    m_pDisscussArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_pDisscussArea->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    m_pDisscussArea->setWidgetResizable(true);
    m_pRowContainer = new QWidget();
    m_pRowContainer->setObjectName(QStringLiteral("m_pRowContainer"));
    m_pRowLayout = new QVBoxLayout(m_pRowContainer);
    // Holds the container at the size its layout asks for, so each visible row makes it taller.
    // That changes the scroll bar's range, which in turn calls slotDisscussToButton.
    m_pRowLayout->setSizeConstraint(QLayout::SetFixedSize);
    // QScrollArea wants the container's layout in place before this call; the area then owns the
    // container, which was made without a parent.
    m_pDisscussArea->setWidget(m_pRowContainer);
    verticalLayout_2->addWidget(m_pDisscussArea);

    m_pThirdWidget = new QFrame(this);
    m_pThirdWidget->setObjectName(QStringLiteral("m_pThirdWidget"));
    m_pThirdWidget->setFrameShape(QFrame::StyledPanel);
    m_pThirdWidget->setFrameShadow(QFrame::Raised);
    m_pThirdWidget->setStyleSheet(QStringLiteral("border: none;"));
    m_pThirdWidget->setFixedHeight(150);
    auto* verticalLayout = new QVBoxLayout(m_pThirdWidget);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    auto* horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    m_pEmojiBtn = ToolButton(m_pThirdWidget, "m_pEmojiBtn", QStringLiteral("emoji_2.png"), QStringLiteral("emoji_1.png"),
                             QStringLiteral("emoji_3.png"));
    m_pLookSelf = ToolButton(m_pThirdWidget, "m_pLookSelf", QStringLiteral("teacgerOnly_off_1.png"),
                             QStringLiteral("teacgerOnly_off_2.png"), QStringLiteral("teacgerOnly_off_3.png"),
                             {QStringLiteral("teacgerOnly_on_1.png"), QStringLiteral("teacgerOnly_on_2.png"),
                              QStringLiteral("teacgerOnly_on_3.png")});
    m_pLookSelf->setToolTip(QStringLiteral("屏蔽学生发言"));
    m_pAllNotLook = ToolButton(m_pThirdWidget, "m_pAllNotLook", QStringLiteral("allban_1.png"),
                               QStringLiteral("allban_2.png"), QStringLiteral("allban_3.png"),
                               {QStringLiteral("allban_on_1.png"), QStringLiteral("allban_on_2.png"),
                                QStringLiteral("allban_on_3.png")});
    m_pAllNotLook->setToolTip(QStringLiteral("全体禁言"));
    horizontalLayout_2->addWidget(m_pEmojiBtn);
    horizontalLayout_2->addWidget(m_pLookSelf);
    horizontalLayout_2->addWidget(m_pAllNotLook);
    horizontalLayout_2->addSpacerItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    verticalLayout->addLayout(horizontalLayout_2);
    m_pComment = new QTextEdit(m_pThirdWidget);
    m_pComment->setObjectName(QStringLiteral("m_pComment"));
    m_pComment->setFrameShape(QFrame::NoFrame);
    QFont commentFont = m_pComment->font();
    commentFont.setPointSize(12);
    m_pComment->setFont(commentFont);
    verticalLayout->addWidget(m_pComment);
    auto* horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->addSpacerItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    m_pSend = new QPushButton(m_pThirdWidget);
    m_pSend->setObjectName(QStringLiteral("m_pSend"));
    m_pSend->setMinimumSize(60, 25);
    m_pSend->setStyleSheet(QStringLiteral("QPushButton{border:none;border-image:url(%1chat_send_1.png);}"
                                          "QPushButton:hover{border-image:url(%1chat_send_2.png);}"
                                          "QPushButton:pressed{border-image:url(%1chat_send_3.png);}")
                               .arg(kChat));
    horizontalLayout->addWidget(m_pSend);
    verticalLayout->addLayout(horizontalLayout);
    verticalLayout_2->addWidget(m_pThirdWidget);
    m_pEmojiBtn->hide();

    // Fires once per start, when control is back in the event loop. slotProcessSlice starts it
    // again only while comments are left, so an idle panel does no work.
    m_sliceTimer.setSingleShot(true);
    m_sliceTimer.setInterval(0);
    connect(&m_sliceTimer, &QTimer::timeout, this, &TSDisscussWidget::slotProcessSlice);

    m_pComment->installEventFilter(this);
    // The viewport is watched rather than the scroll area because RowWidth measures it; its width
    // also changes when the vertical scroll bar appears.
    m_pDisscussArea->viewport()->installEventFilter(this);
    connect(m_pSend, &QPushButton::clicked, this, &TSDisscussWidget::slotSendComment);
    connect(this, &TSDisscussWidget::SignalSendComment, this, &TSDisscussWidget::slotSendComment);
    connect(m_bbsOff, &QPushButton::clicked, this, &TSDisscussWidget::slotHideBBS);
    // The empty qOverload picks the version without an argument, which unfolds the panel and
    // leaves its text alone.
    connect(m_pBBSShow, &QPushButton::clicked, this, qOverload<>(&TSDisscussWidget::slotShowBBS));
    connect(m_pEmojiBtn, &QPushButton::clicked, this, &TSDisscussWidget::slotShowEmoji);
    connect(m_pAllNotLook, &QPushButton::clicked, this, &TSDisscussWidget::slotAllNotLook);
    connect(m_pLookSelf, &QPushButton::clicked, this, &TSDisscussWidget::slotLookJiabing);
    // Scrolling follows the range, not the adding of a row: the new maximum is known only once the
    // layout is done, so scrolling from AddRow would stop short of the newest row.
    connect(m_pDisscussArea->verticalScrollBar(), &QScrollBar::rangeChanged, this,
            &TSDisscussWidget::slotDisscussToButton);
    if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance()) {
        connect(bus, &TSEducationEventManger::SignalNewComment, this, &TSDisscussWidget::slotNewComment);
        connect(bus, &TSEducationEventManger::SignalEmojiList, this, &TSDisscussWidget::slotEmojiList);
    }
    if (TSChatManger* chat = TSChatManger::GetInstance()) {
        connect(chat, &TSChatManger::SignalAnnounce, this, qOverload<QString>(&TSDisscussWidget::slotShowBBS));
        connect(chat, &TSChatManger::SignalRequestNotSent, this, &TSDisscussWidget::slotRequestNotSent);
    }
}

TSDisscussWidget::~TSDisscussWidget()
{
    // Comments still queued are logged: the log holds every comment that arrived.
    m_sliceTimer.stop();
    // No rows are built for a panel that is going away, so the queue is written straight to the
    // log instead of through ProcessPending.
    for (const Comment& c : m_pending)
        WriteLog(c);
    m_pending.clear();
}

// The signal carries the role before the name while AddChatItem takes the name first; the swap is
// made here.
void TSDisscussWidget::slotNewComment(int iRole, QString strName, QString strComment, qlonglong llTime)
{
    AddChatItem(strName, iRole, strComment, llTime);
}

void TSDisscussWidget::AddChatItem(QString strName, int iRole, QString strComment, qlonglong llTime)
{
    // Time and course are taken now: a row built later still shows when the comment came.
    const TSChatManger* chat = TSChatManger::GetInstance();
    // Filled by position, in the order of Comment's fields. Without a chat manager the course is
    // -1; request id 0 tells that this is not a post made through slotSendComment.
    Enqueue({std::move(strName), iRole, std::move(strComment), llTime >= 1 ? llTime : QDateTime::currentMSecsSinceEpoch(),
             chat ? chat->m_llCourseId : -1, 0, false});
}

// Keeps the rule that comments left in the queue have an active timer to fetch them; without it
// they would wait for the next comment or button click.
void TSDisscussWidget::Enqueue(Comment c)
{
    m_pending.push_back(std::move(c));
    // The slice timer marks one turn of the event loop: comments arriving within the same turn
    // share its time budget, and what does not fit waits for the next slice.
    if (!m_sliceTimer.isActive()) {
        m_slice.start();
        m_sliceTimer.start();
    }
    // Shows the comment before returning if the slice has time left. A comment 3 ms into the slice
    // is still handled here; one that comes at 9 ms, past the 8 ms of kSliceMs, only joins the
    // queue.
    ProcessPending(true);
}

void TSDisscussWidget::slotProcessSlice()
{
    // Each slice gets a fresh budget; with the old clock running on, ProcessPending could return
    // at once and make no progress.
    m_slice.start();
    ProcessPending(true);
    if (!m_pending.empty())
        m_sliceTimer.start();
}

// Takes the oldest comment first, so log lines and rows keep arrival order. With bounded false the
// clock is ignored and the queue is emptied, which the two filter buttons rely on.
void TSDisscussWidget::ProcessPending(bool bounded)
{
    while (!m_pending.empty()) {
        // Checked before a comment is taken, so one that has been started is finished even if it
        // runs past the limit.
        if (bounded && m_slice.elapsed() >= kSliceMs)
            return;
        Comment c = std::move(m_pending.front());
        // Removed first so that the size tested below counts only newer comments. With 200 queued,
        // the 79th leaves 121 behind it and is only logged; the 80th leaves 120 and gets a row, as
        // do the rest, 121 rows in all.
        m_pending.pop_front();
        WriteLog(c);
        // kMaxRows comments behind this one would push its row out again: skip building it.
        if (int(m_pending.size()) < kMaxRows)
            AddRow(c);
    }
}

void TSDisscussWidget::WriteLog(const Comment& c)
{
    // The flag is set before the attempt, so a failure is warned about once and later comments
    // skip the log instead of retrying. The date in the name is that of the first logged comment.
    if (!m_bLogTried) {
        m_bLogTried = true;
        const QString dir = QString::fromStdString(GetModuleDir()) + QStringLiteral("/ChatLogger");
        const QString path = dir + QLatin1Char('/') + QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
        auto file = std::make_unique<QFile>(path);
        if (EnsureDir(dir.toStdString()) && file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
            // The stream keeps a bare pointer to the file. Moving the unique_ptr below changes the
            // owner, not the address, and the header declares the file before the stream, so the
            // stream is destroyed first, while its file still exists.
            m_pLogStream = std::make_unique<QTextStream>(file.get());
            // The log is UTF-8 whatever the locale says.
            m_pLogStream->setCodec("UTF-8");
            m_pLogFile = std::move(file);
        } else {
            LOG(WARNING) << "无法创建聊天记录文件 " << path.toStdString() << ": " << file->errorString().toStdString();
        }
    }
    // Nothing can be written after a failed opening. Otherwise role 3 in course 12 at 09:30:05
    // gives "[12_09:30:05_老师_name]text", with name and text as ChatLogField returns them.
    if (!m_pLogStream)
        return;
    // One pass: a "%1" in a nickname or comment stays text.
    *m_pLogStream << QStringLiteral("[%1_%2_%3_%4]%5")
                         .arg(QString::number(c.courseId), TSDisscussItemWidget::TimeText(c.time), RoleText(c.role),
                              ChatLogField(c.name), ChatLogField(c.text))
                  << '\n';
    // Pushes each line out at once, so that it is not lost in the stream's buffer if the program
    // ends abruptly.
    m_pLogStream->flush();
}

void TSDisscussWidget::AddRow(const Comment& c)
{
    auto* row = new TSDisscussItemWidget(c.name, c.role, c.text, c.time);
    row->SetRequestId(c.requestId);
    // Set when slotRequestNotSent found the comment still in the queue; the mark reaches the row
    // here.
    if (c.notSent)
        row->MarkNotSent();
    row->FitWidth(RowWidth());
    // Hidden before it joins the layout, because Qt shows a child added to a visible parent unless
    // it was hidden explicitly. A hidden row still takes a place in m_rows.
    if (m_bAllNotLook || (m_bLookSelf && c.role == 11))
        row->hide();
    m_pRowLayout->addWidget(row);
    // With 121 rows the oldest goes, 120 stay and the new one makes 121 again. Deleting a widget
    // also takes it out of its layout.
    if (m_rows.size() > kMaxRows - 1)
        delete m_rows.takeFirst();
    m_rows.append(row);
}

// Width left for a row between the layout's margins: a viewport of 256 with margins of 9 on each
// side gives 238. The lower bound of 1 keeps a very narrow viewport from giving zero or a negative
// width.
int TSDisscussWidget::RowWidth() const
{
    const QMargins margins = m_pRowLayout->contentsMargins();
    return qMax(1, m_pDisscussArea->viewport()->width() - margins.left() - margins.right());
}

void TSDisscussWidget::slotSendComment()
{
    TSChatManger* chat = TSChatManger::GetInstance();
    // Returns before the input is cleared, so the typed text is still there after logging in or
    // choosing a course.
    if (!chat || !chat->m_bLogin || !chat->m_bJoinCourse) {
        TsMessageBox::information(this, QStringLiteral("提示"), QStringLiteral("请先登录或者选择课程"));
        return;
    }
    const QString text = m_pComment->toPlainText();
    const quint64 requestId = chat->SendComment(text);
    // Shown without waiting for an answer from the server; the request id lets slotRequestNotSent
    // find this comment later.
    Enqueue({QStringLiteral("我:"), 3, text, QDateTime::currentMSecsSinceEpoch(), chat->m_llCourseId, requestId, false});
    m_pComment->clear();
}

void TSDisscussWidget::slotRequestNotSent(quint64 requestId, QString strEvent)
{
    if (strEvent != QLatin1String("comment"))
        return;
    // A comment is in the queue or has a row, so both are searched. If it was only logged, or its
    // row was pushed out, neither matches and nothing is marked.
    for (Comment& c : m_pending) {
        if (c.requestId == requestId) {
            c.notSent = true;
            return;
        }
    }
    for (TSDisscussItemWidget* row : m_rows) {
        if (row->RequestId() == requestId) {
            row->MarkNotSent();
            return;
        }
    }
}

void TSDisscussWidget::slotEmojiList()
{
    TSChatManger* chat = TSChatManger::GetInstance();
    if (!chat)
        return;
    // Created with the first list; until then slotShowEmoji does nothing. Creating it once also
    // connects the click once, so one click inserts one emoji.
    if (!m_pEmojiWidget) {
        m_pEmojiWidget = new TSEmojiWidget(this);
        connect(m_pEmojiWidget, &TSEmojiWidget::signalSelectEmoji, this, &TSDisscussWidget::slotClickEmoji);
    }
    // The manager replaces its list on the GUI thread only, so it is read in place here. Each
    // list replaces the last one (a new login sends it again).
    m_pEmojiWidget->ClearEmoji();
    for (const TSEmoji* emoji : chat->m_emojiList)
        m_pEmojiWidget->AddEmoji(emoji->description, emoji->unicode);
}

void TSDisscussWidget::slotHideBBS()
{
    m_pBBSWidget->hide();
    m_pBBSBtnWidget->show();
}

void TSDisscussWidget::slotShowBBS(QString strContent)
{
    // An empty announcement shows 暂无公告. The call below unfolds the panel even if the teacher had
    // folded it.
    m_pComtent->setText(strContent.isEmpty() ? QStringLiteral("暂无公告") : strContent);
    slotShowBBS();
}

void TSDisscussWidget::slotShowBBS()
{
    m_pBBSBtnWidget->hide();
    m_pBBSWidget->show();
}

void TSDisscussWidget::slotShowEmoji()
{
    if (!m_pEmojiWidget)
        return;
    const QPoint at = QCursor::pos();
    // The picker is a window of its own, so it takes screen coordinates. It opens above the
    // cursor: at y 600 with a height of 180 its top is at 420.
    m_pEmojiWidget->move(at.x(), at.y() - m_pEmojiWidget->height());
    m_pEmojiWidget->show();
}

void TSDisscussWidget::slotClickEmoji(QString strEmoji)
{
    m_pComment->insertPlainText(strEmoji);
}

void TSDisscussWidget::slotAllNotLook()
{
    // Rows of comments that came before the click take the change too.
    ProcessPending(false);
    TSChatManger* chat = TSChatManger::GetInstance();
    // A checkable button has already toggled when clicked is emitted, so this is the new state.
    // AddRow reads the flag for later comments.
    m_bAllNotLook = m_pAllNotLook->isChecked();
    for (TSDisscussItemWidget* row : m_rows)
        row->setVisible(!m_bAllNotLook);
    if (!chat)
        return;
    if (m_bAllNotLook)
        chat->DoBanAllComment();
    else
        chat->UndoBanAllComment();
}

void TSDisscussWidget::slotLookJiabing()
{
    // Empties the queue first so that waiting comments have rows for the loop to visit. Unlike
    // slotAllNotLook, this slot changes only the local view and sends nothing to the chat manager.
    ProcessPending(false);
    m_bLookSelf = m_pLookSelf->isChecked();
    for (TSDisscussItemWidget* row : m_rows) {
        if (!m_bLookSelf)
            row->show();
        else if (row->GetRole() == 11)
            row->hide();
    }
}

void TSDisscussWidget::slotDisscussToButton(int, int iMax)
{
    // The new maximum is the bottom, where the newest row stands. A resize or a filter that
    // changes the range scrolls there too.
    m_pDisscussArea->verticalScrollBar()->setSliderPosition(iMax);
}

bool TSDisscussWidget::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_pDisscussArea->viewport() && event->type() == QEvent::Resize) {
        const int width = RowWidth();
        for (TSDisscussItemWidget* row : m_rows)
            row->FitWidth(width);
        return QWidget::eventFilter(watched, event);
    }
    // Returning true swallows the key, so no line break enters the text. Modifiers are not looked
    // at, and the keypad's Key_Enter goes on to the editor.
    if (watched == m_pComment && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Return) {
        emit SignalSendComment();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}
