/*
 * Lists questionnaires, lets the teacher send one to the class and opens the web page for creating
 * new ones. The dialog asks the chat manager for the list when it is built; notifyExamination then
 * makes slotExamination rebuild the rows from the manager's list. A row's send button goes
 * straight to the manager with the row's id, without passing through the dialog. The create button
 * checks the configured address and hands it to g_openUrl, which SetUrlOpener can replace.
 */
#include "TSExaminationDlg.h"

#include "TSChatManger.h"
#include "TSCourseListWidget.h"
#include "TsConfigIni.h"
#include "TsLog.h"
#include "TsMessageBox.h"

#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

const QString kFlatButton = QStringLiteral("QPushButton{color:black;border:none;}"
                                           "QPushButton:hover,QPushButton:pressed{background-color:lightgray;}");

bool OpenInBrowser(const QUrl& url)
{
    return QDesktopServices::openUrl(url);
}

// One opener shared by all dialogs of the process. It is never null, since SetUrlOpener puts the
// default back for a null argument, so slotCreateExamination calls it unchecked.
TSExaminationDlg::UrlOpener g_openUrl = &OpenInBrowser;

}  // namespace

// The third argument is not used: the row starts without a parent and gets one when
// slotExamination adds it to the layout.
TSExaminationItemWidget::TSExaminationItemWidget(qlonglong llId, const QString& strName, QWidget* /*dialog*/)
    : m_llId(llId), m_strName(strName)
{
    setObjectName(QStringLiteral("TSExaminationItemWidget"));
    setWindowTitle(QStringLiteral("问卷"));
    resize(262, 51);
    auto* verticalLayout = new QVBoxLayout(this);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    auto* m_pMainLayout = new QVBoxLayout();
    m_pMainLayout->setObjectName(QStringLiteral("m_pMainLayout"));
    verticalLayout->addLayout(m_pMainLayout);
    auto* m_pMainLayout1 = new QHBoxLayout();
    m_pMainLayout1->setObjectName(QStringLiteral("m_pMainLayout1"));
    m_pMainLayout->addLayout(m_pMainLayout1);
    // Names come from the server: literal, elided, full text as tip.
    m_pExaminationContent = new TsElidedLabel(QStringLiteral("TextLabel"), this);
    m_pExaminationContent->setObjectName(QStringLiteral("m_pExaminationContent"));
    // The stretch factor favours the name when the row has width to spare, while the button keeps
    // its own size.
    m_pMainLayout1->addWidget(m_pExaminationContent, 1);
    m_pMainLayout1->addSpacerItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    m_pSend = new QPushButton(QStringLiteral("发送"), this);
    m_pSend->setObjectName(QStringLiteral("m_pSend"));
    m_pSend->setStyleSheet(kFlatButton);
    m_pMainLayout1->addWidget(m_pSend);
    m_pDel = new QPushButton(QStringLiteral("删除"), this);
    m_pDel->setObjectName(QStringLiteral("m_pDel"));
    m_pDel->setStyleSheet(kFlatButton);
    m_pDel->setEnabled(false);
    m_pMainLayout1->addWidget(m_pDel);
    auto* line = new QFrame(this);
    line->setObjectName(QStringLiteral("line"));
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    m_pMainLayout->addWidget(line);

    // Replaces the "TextLabel" text the label was created with.
    m_pExaminationContent->SetFullText(m_strName);
    m_pDel->hide();
    connect(m_pSend, &QPushButton::clicked, this, &TSExaminationItemWidget::slotSend);
}

// Each click pushes the questionnaire once more; the answer does not come back here.
void TSExaminationItemWidget::slotSend()
{
    // Without a chat manager the click has no effect.
    if (TSChatManger* chat = TSChatManger::GetInstance())
        chat->StartExamination(m_llId);
}

TSExaminationDlg::TSExaminationDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("TSExaminationDlg"));
    setWindowTitle(QStringLiteral("问卷调查"));
    resize(365, 291);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

    auto* m_pMainLayout = new QHBoxLayout(this);
    m_pMainLayout->setObjectName(QStringLiteral("m_pMainLayout"));
    m_pMainLayout->setContentsMargins(0, 0, 0, 0);
    m_pMainLayout->addSpacerItem(new QSpacerItem(10, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));
    auto* verticalLayout = new QVBoxLayout();
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    m_pMainLayout->addLayout(verticalLayout);
    m_pMainLayout->addSpacerItem(new QSpacerItem(10, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));

    verticalLayout->addSpacerItem(new QSpacerItem(38, 13, QSizePolicy::Minimum, QSizePolicy::Fixed));
    m_pExcaminationList = new QScrollArea(this);
    m_pExcaminationList->setObjectName(QStringLiteral("m_pExcaminationList"));
    m_pExcaminationList->setStyleSheet(QStringLiteral("background-color: rgb(240, 240, 240);"));
    m_pExcaminationList->setFrameShape(QFrame::NoFrame);
    // Lets the scroll area resize the column to the viewport, which gives the stretch in it spare
    // height to take up.
    m_pExcaminationList->setWidgetResizable(true);
    verticalLayout->addWidget(m_pExcaminationList);
    verticalLayout->addSpacerItem(new QSpacerItem(38, 13, QSizePolicy::Minimum, QSizePolicy::Fixed));
    auto* horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->addSpacerItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    m_pCreateExamination = new QPushButton(QStringLiteral("创建问卷"), this);
    m_pCreateExamination->setObjectName(QStringLiteral("m_pCreateExamination"));
    horizontalLayout->addWidget(m_pCreateExamination);
    m_pCancel = new QPushButton(QStringLiteral("取消"), this);
    m_pCancel->setObjectName(QStringLiteral("m_pCancel"));
    horizontalLayout->addWidget(m_pCancel);
    verticalLayout->addLayout(horizontalLayout);
    verticalLayout->addSpacerItem(new QSpacerItem(20, 13, QSizePolicy::Minimum, QSizePolicy::Fixed));

    // Rows go after the stretch in a bottom-to-top layout: the list's last one stands at the top.
    m_pRowColumn = new QWidget(this);
    m_pRowLayout = new QVBoxLayout(m_pRowColumn);
    // The stretch is the first entry and so stands at the bottom, pushing the rows up.
    // Questionnaires A, B and C read C, B, A from the top.
    m_pRowLayout->addStretch(1);
    m_pRowLayout->setDirection(QBoxLayout::BottomToTop);
    m_pExcaminationList->setWidget(m_pRowColumn);

    TSChatManger* chat = TSChatManger::GetInstance();
    if (chat) {
        chat->GetExaminationList(1);
        // The dialog is the receiver, so the connection ends with it and a late answer cannot
        // reach a destroyed dialog.
        connect(chat, &TSChatManger::notifyExamination, this, &TSExaminationDlg::slotExamination);
    }
    connect(m_pCreateExamination, &QPushButton::clicked, this, &TSExaminationDlg::slotCreateExamination);
    connect(m_pCancel, &QPushButton::clicked, this, &QDialog::close);
}

TSExaminationDlg::~TSExaminationDlg() = default;

// Builds the address from the configured host and returns an empty, invalid QUrl if the result is
// not exactly the expected page on some host.
QUrl TSExaminationDlg::CreationPageUrl()
{
    const QUrl url(QStringLiteral("http://") + TsWebHost() + QStringLiteral("/edu/exam/add"), QUrl::StrictMode);
    // The path test catches a host setting that holds more than a host: "srv/x" gives the path
    // "/x/edu/exam/add", and "srv?x" moves the rest into the query and leaves the path empty. A
    // port, as in "srv:8080", passes.
    if (!url.isValid() || url.host().isEmpty() || url.path() != QLatin1String("/edu/exam/add"))
        return QUrl();
    return url;
}

void TSExaminationDlg::slotExamination()
{
    // Each notification replaces the whole list, so the old rows go first; otherwise
    // questionnaires would show twice. Each pointer leaves m_rows before its widget is deleted,
    // and the deletion takes the widget out of the layout.
    while (!m_rows.isEmpty())
        delete m_rows.takeFirst();
    TSChatManger* chat = TSChatManger::GetInstance();
    if (!chat)
        return;
    for (const TSExamination* examination : chat->m_examinationList) {
        // Null entries are skipped, so m_rows can be shorter than the manager's list.
        if (!examination)
            continue;
        auto* row = new TSExaminationItemWidget(examination->id, examination->name, this);
        // Makes m_pRowColumn the parent and owner of the row; m_rows keeps the pointer for the
        // next rebuild.
        m_pRowLayout->addWidget(row);
        m_rows.append(row);
    }
}

// The dialog stays open; a new questionnaire shows when the dialog is opened again.
void TSExaminationDlg::slotCreateExamination()
{
    const QUrl url = CreationPageUrl();
    // An unusable address is only logged; the teacher sees no message in this case, unlike when
    // the opener fails below.
    if (!url.isValid()) {
        TS_LOG_WARNING("questionnaire page not opened: web_host \"%s\" gives no valid address",
                       TsWebHost().toUtf8().constData());
        return;
    }
    // The opener's result decides: true ends here, false leads to the log entry and the notice
    // with the address.
    if (g_openUrl(url))
        return;
    // No browser on the machine: the teacher can still type the address into one.
    TS_LOG_WARNING("questionnaire page %s could not be opened", url.toString().toUtf8().constData());
    TsMessageBox::notice(this, QStringLiteral("提示"),
                         QStringLiteral("无法打开创建问卷的网页，请在浏览器中打开：") + url.toString());
}

void TSExaminationDlg::SetUrlOpener(UrlOpener opener)
{
    // A null argument restores the system browser, which is how a replaced opener is undone.
    g_openUrl = opener ? opener : &OpenInBrowser;
}
