/*
 * Builds the comment panel and ties its controls to the page view and to the chat and event
 * singletons. Typed text goes through slotSend, which puts it in the view and then hands it to
 * TSChatManger; Return in the input box takes the same path by way of eventFilter. Announcements
 * arrive by signal and change the label's text, while two buttons unfold and fold the block that
 * holds it. The two toggles stay disabled until SignalJoinCourse arrives.
 */
#include "TsDiscussWidget.h"

#include "TSChatManger.h"
#include "TSEducationEventManger.h"
#include "TsDiscussView.h"
#include "TsMessageBox.h"
#include "TsResources.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {

const QString kChat = QStringLiteral(":/TSEducationClientEx/Resources/Chat/");

// Makes a button drawn by one image per state, from file names under kChat. A non-empty checked
// name also turns it into a toggle; without one it stays a plain push button.
QPushButton* ImageButton(QWidget* parent, const char* name, const QString& normal, const QString& hover,
                         const QString& pressed, const QString& checked = QString())
{
    auto* button = new QPushButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    // All values go in with a single arg call, so %1 can serve as the folder in each rule and a
    // percent sign inside a value is not taken for a placeholder.
    QString style = QStringLiteral("QPushButton{border:none;border-image:url(%1%2);}"
                                   "QPushButton:hover{border-image:url(%1%3);}"
                                   "QPushButton:pressed{border-image:url(%1%4);}")
                        .arg(kChat, normal, hover, pressed);
    if (!checked.isEmpty()) {
        button->setCheckable(true);
        // Appended last because, between equally specific rules, the later one wins: a checked
        // button keeps its checked image under the mouse as well.
        style += QStringLiteral("QPushButton:checked{border-image:url(%1%2);}").arg(kChat, checked);
    }
    button->setStyleSheet(style);
    return button;
}

}  // namespace

TsDiscussWidget::TsDiscussWidget(QWidget* parent) : QWidget(parent)
{
    TsInitResources();
    setObjectName(QStringLiteral("TsDiscussWidget"));
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(5);
    layout->setContentsMargins(5, 0, 5, 5);

    m_pBBSBlock = new QWidget(this);
    m_pBBSBlock->setObjectName(QStringLiteral("m_pBBSBlock"));
    m_pBBSBlock->setAttribute(Qt::WA_StyledBackground);
    m_pBBSBlock->setStyleSheet(QStringLiteral("background-color: rgb(240, 240, 240);"));
    auto* bbsLayout = new QHBoxLayout(m_pBBSBlock);
    m_pBBSLabel = new QLabel(m_pBBSBlock);
    m_pBBSLabel->setObjectName(QStringLiteral("m_pBBSLabel"));
    // Markup in an announcement is shown as literal characters, not interpreted.
    m_pBBSLabel->setTextFormat(Qt::PlainText);
    m_pBBSLabel->setWordWrap(true);
    m_pBBSLabel->hide();
    m_pBBSOff = new QPushButton(QStringLiteral("收起"), m_pBBSBlock);
    m_pBBSOff->setObjectName(QStringLiteral("m_pBBSOff"));
    m_pBBSOff->setStyleSheet(QStringLiteral("QPushButton{border:none;color:rgb(255, 87, 18);}"));
    m_pBBSOff->hide();
    m_pBBSShow = ImageButton(m_pBBSBlock, "m_pBBSShow", QStringLiteral("BBS_show_1.png"),
                             QStringLiteral("BBS_show_2.png"), QStringLiteral("BBS_show_2.png"));
    m_pBBSShow->setFixedSize(40, 23);
    bbsLayout->addWidget(m_pBBSLabel, 1);
    bbsLayout->addWidget(m_pBBSOff);
    // While the label is hidden this spacer takes the free width and keeps the show button at the
    // right edge.
    bbsLayout->addStretch();
    bbsLayout->addWidget(m_pBBSShow);
    layout->addWidget(m_pBBSBlock);

    m_pView = new TsDiscussView(this);
    m_pView->setObjectName(QStringLiteral("TsDiscussView"));
    m_pView->setFixedWidth(235);
    layout->addWidget(m_pView, 1);

    auto* tools = new QHBoxLayout();
    m_pEmojiBtn = ImageButton(this, "m_pEmojiBtn", QStringLiteral("emoji_2.png"), QStringLiteral("emoji_1.png"),
                              QStringLiteral("emoji_3.png"));
    m_pEmojiBtn->hide();
    m_pLookSelf = ImageButton(this, "m_pLookSelf", QStringLiteral("teacgerOnly_off_1.png"),
                              QStringLiteral("teacgerOnly_off_2.png"), QStringLiteral("teacgerOnly_off_3.png"),
                              QStringLiteral("teacgerOnly_on_1.png"));
    m_pAllNotLook = ImageButton(this, "m_pAllNotLook", QStringLiteral("allban_1.png"), QStringLiteral("allban_2.png"),
                                QStringLiteral("allban_3.png"), QStringLiteral("allban_on_1.png"));
    for (QPushButton* toggle : {m_pLookSelf, m_pAllNotLook}) {
        toggle->setFixedSize(24, 24);
        toggle->setEnabled(false);
        tools->addWidget(toggle);
    }
    tools->addStretch();
    layout->addLayout(tools);

    auto* input = new QHBoxLayout();
    m_pInput = new QTextEdit(this);
    m_pInput->setObjectName(QStringLiteral("m_pInput"));
    m_pInput->setFixedHeight(100);
    m_pSend = ImageButton(this, "m_pSend", QStringLiteral("chat_send_1.png"), QStringLiteral("chat_send_2.png"),
                          QStringLiteral("chat_send_3.png"));
    m_pSend->setFixedSize(60, 25);
    input->addWidget(m_pInput, 1);
    input->addWidget(m_pSend, 0, Qt::AlignBottom);
    layout->addLayout(input);

    m_pInput->installEventFilter(this);
    connect(m_pSend, &QPushButton::clicked, this, &TsDiscussWidget::slotSend);
    connect(m_pBBSShow, &QPushButton::clicked, this, &TsDiscussWidget::slotShowBBS);
    connect(m_pBBSOff, &QPushButton::clicked, this, &TsDiscussWidget::slotHideBBS);
    connect(m_pLookSelf, &QPushButton::toggled, m_pView, &TsDiscussView::SetLookSelf);
    // Muting acts on two sides: the view hides the messages here, and the chat manager, if there
    // is one, is told to ban or unban comments. The other toggle changes the view alone.
    connect(m_pAllNotLook, &QPushButton::toggled, this, [this](bool bOn) {
        m_pView->SetAllNotLook(bOn);
        if (TSChatManger* chat = TSChatManger::GetInstance()) {
            if (bOn)
                chat->DoBanAllComment();
            else
                chat->UndoBanAllComment();
        }
    });
    if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance()) {
        // Passing this as the context object ends the connection when the panel is destroyed, so
        // the lambda cannot reach deleted buttons.
        connect(bus, &TSEducationEventManger::SignalJoinCourse, this, [this] {
            m_pLookSelf->setEnabled(true);
            m_pAllNotLook->setEnabled(true);
        });
    }
    if (TSChatManger* chat = TSChatManger::GetInstance())
        connect(chat, &TSChatManger::SignalAnnounce, this, &TsDiscussWidget::slotAnnounce);
}

void TsDiscussWidget::slotSend()
{
    TSChatManger* chat = TSChatManger::GetInstance();
    // Both a login and a joined course are needed. Returning before the input box is cleared keeps
    // the typed text for another try.
    if (!chat || !chat->m_bLogin || !chat->m_bJoinCourse) {
        TsMessageBox::information(this, QStringLiteral("提示"), QStringLiteral("请先登录或者选择课程"));
        return;
    }
    const QString text = m_pInput->toPlainText();
    m_pInput->clear();
    // The user's own line is added locally before it is sent, without waiting for an answer. Role
    // 3 is not the role 11 that the hide-students toggle filters, so only mute-all hides it.
    m_pView->AddMessage(3, QStringLiteral("我"), text);
    chat->SendComment(text);
}

// An empty announcement is replaced by a placeholder text. The block is not unfolded here; a
// folded label shows the new text once the user opens it.
void TsDiscussWidget::slotAnnounce(QString strContent)
{
    m_pBBSLabel->setText(strContent.isEmpty() ? QStringLiteral("暂无通知") : strContent);
}

// Swaps the show button for the label and the fold button; slotHideBBS undoes each step, so a
// widget added to one belongs in the other.
void TsDiscussWidget::slotShowBBS()
{
    m_pBBSLabel->show();
    m_pBBSOff->show();
    m_pBBSShow->hide();
    m_pBBSBlock->setStyleSheet(QStringLiteral("background-color: rgb(255, 243, 229);padding:4px;"));
}

void TsDiscussWidget::slotHideBBS()
{
    m_pBBSLabel->hide();
    m_pBBSOff->hide();
    m_pBBSShow->show();
    m_pBBSBlock->setStyleSheet(QStringLiteral("background-color: rgb(240, 240, 240);"));
}

bool TsDiscussWidget::eventFilter(QObject* watched, QEvent* event)
{
    // The event type is tested before the cast, since only then is it a QKeyEvent. Returning true
    // below keeps the editor from also inserting a line break. Modifiers are not looked at, so
    // Shift+Return sends too.
    if (watched == m_pInput && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Return) {
        slotSend();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}
