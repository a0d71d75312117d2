/*
 * Shows classroom comments in an embedded web page and appends them to a daily log file. Each
 * comment is stored in m_messages and logged at once; if it is to be shown, its index waits in
 * m_toRender until a zero-delay timer sends the batch to the page as JSON. Until the page has
 * loaded nothing is sent, and the load handler then draws everything from m_messages. A changed
 * filter takes the same route: clear the page and rebuild it from the stored messages.
 */
#include "TsDiscussView.h"

#include "TSChatManger.h"
#include "TSClassroomMessage.h"
#include "TSCommon.h"
#include "TSEducationEventManger.h"

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <glog/logging.h>

namespace {

// Keeps the view on its own page: links, scripts and redirects elsewhere are refused.
class TsDiscussPage : public QWebEnginePage {
public:
    TsDiscussPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override
    {
        // The fragment is cut off before comparing, so jumps to an anchor within the page pass.
        // Frames inside the page are refused whatever their address.
        if (isMainFrame && url.adjusted(QUrl::RemoveFragment) == TsDiscussView::PageUrl())
            return true;
        LOG(WARNING) << "discussion page: navigation refused to " << url.toString().toStdString();
        return false;
    }
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                  const QString& source) override
    {
        if (level == ErrorMessageLevel)
            LOG(WARNING) << "discussion page: " << message.toStdString() << " (" << source.toStdString() << ":"
                         << line << ")";
    }
};

struct RoleLook {
    const char* roleClass;
    const char* text;
};

// Maps a role number to a class and a label for the page; unlisted numbers get the default look.
// Both pointers refer to string literals, so the result can be copied and kept freely.
RoleLook LookOf(int iRole)
{
    switch (iRole) {
    case 3: return {"role-teacher", "主讲"};
    case 11: return {"role-student", "学员"};
    case 12: return {"role-guest", "嘉宾"};
    default: return {"role-unknown", "其他"};
    }
}

}  // namespace

// The page is compiled into this static library; registering it keeps the linker from
// dropping it.
static void InitDiscussPage()
{
    // Q_INIT_RESOURCE must not be used inside a namespace, which is why this function stands
    // outside the anonymous one above.
    Q_INIT_RESOURCE(discussweb);
}

QUrl TsDiscussView::PageUrl()
{
    return QUrl(QStringLiteral("qrc:/Discuss/Resources/web/main.html"));
}

TsDiscussView::TsDiscussView(QWidget* parent) : QWebEngineView(parent)
{
    InitDiscussPage();
    setContextMenuPolicy(Qt::NoContextMenu);
    // Off the record: the page keeps no cookies, cache or storage on disk.
    auto* profile = new QWebEngineProfile(this);
    setPage(new TsDiscussPage(profile, this));
    // Fires once when control returns to the event loop, so comments that arrive in one burst
    // reach the page in a single tsAppend call.
    m_renderTimer.setSingleShot(true);
    m_renderTimer.setInterval(0);
    connect(&m_renderTimer, &QTimer::timeout, this, &TsDiscussView::FlushRender);
    connect(this, &QWebEngineView::loadFinished, this, [this](bool ok) {
        if (!ok) {
            LOG(WARNING) << "discussion page did not load";
            return;
        }
        // Set before ReRender, which returns early while it is false. The redraw brings in
        // comments that arrived during loading.
        m_bLoaded = true;
        ReRender();
    });
    if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
        connect(bus, &TSEducationEventManger::SignalNewComment, this, &TsDiscussView::slotNewComment);
    OpenLog();
    load(PageUrl());
}

TsDiscussView::~TsDiscussView()
{
    // The page goes before its profile (both are children; the profile was made first).
    delete page();
}

// The date is taken once, at construction, so a view left open past midnight goes on writing to
// the same file. If opening fails, m_pLog stays null and WriteLog does nothing.
void TsDiscussView::OpenLog()
{
    const QString dir = QString::fromStdString(GetModuleDir()) + QStringLiteral("/ChatLogger");
    const QString path = dir + QLatin1Char('/') + QDate::currentDate().toString(QStringLiteral("yyyy_MM_dd"));
    auto file = std::make_unique<QFile>(path);
    if (!EnsureDir(dir.toStdString()) || !file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        LOG(WARNING) << "无法创建聊天记录文件 " << path.toStdString() << ": " << file->errorString().toStdString();
        return;
    }
    // The stream holds only a plain pointer to the file; moving the unique_ptr below leaves the
    // QFile at the same address, and m_pLogFile must keep it alive while the stream is used.
    m_pLog = std::make_unique<QTextStream>(file.get());
    m_pLog->setCodec("UTF-8");
    m_pLogFile = std::move(file);
}

void TsDiscussView::slotNewComment(int iRole, QString strNickName, QString strComment, qlonglong)
{
    AddMessage(iRole, strNickName, strComment);
}

void TsDiscussView::AddMessage(int iRole, const QString& strName, const QString& strComment)
{
    // Stored even when it is not to be shown, so that a later ReRender can bring it up.
    m_messages.append({iRole, strName + QLatin1Char(':'), strComment,
                       QDateTime::currentDateTime().toString(QStringLiteral("hh:mm:ss"))});
    const Message& m = m_messages.last();
    WriteLog(m);
    if (IsShown(m)) {
        // An index stays right when further messages are appended, whereas a reference into the
        // list might not.
        m_toRender.append(m_messages.size() - 1);
        if (m_bLoaded)
            m_renderTimer.start();
    }
}

void TsDiscussView::WriteLog(const Message& m)
{
    if (!m_pLog)
        return;
    const TSChatManger* chat = TSChatManger::GetInstance();
    // One pass: a "%1" in a name or comment stays text.
    *m_pLog << QStringLiteral("[%1_%2_%3_%4]%5")
                   .arg(QString::number(chat ? chat->m_llCourseId : -1), QString::number(m.role),
                        ChatLogField(m.name), QStringLiteral("0"), ChatLogField(m.comment))
            << '\n';
    // Pushed out after each message, so lines do not wait in the stream's buffer until the view
    // closes.
    m_pLog->flush();
}

void TsDiscussView::RunScript(const QString& function, const QJsonArray& messages)
{
    // JSON is a JavaScript expression: the texts reach the function as string values.
    page()->runJavaScript(function + QLatin1Char('(') +
                          QString::fromUtf8(QJsonDocument(messages).toJson(QJsonDocument::Compact)) +
                          QStringLiteral(");"));
}

static QJsonObject ToJson(const QString& name, const QString& comment, const QString& time, int role)
{
    const RoleLook look = LookOf(role);
    return QJsonObject{{QStringLiteral("roleClass"), QLatin1String(look.roleClass)},
                       {QStringLiteral("roleText"), QString::fromUtf8(look.text)},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("time"), time},
                       {QStringLiteral("comment"), comment}};
}

void TsDiscussView::FlushRender()
{
    if (!m_bLoaded || m_toRender.isEmpty())
        return;
    QJsonArray batch;
    for (int index : m_toRender) {
        const Message& m = m_messages[index];
        batch.append(ToJson(m.name, m.comment, m.time, m.role));
    }
    m_toRender.clear();
    RunScript(QStringLiteral("tsAppend"), batch);
}

// Pending indexes are dropped and the timer stopped first: those messages are in m_messages too
// and would appear twice. Before loading, dropping them loses nothing, because the load handler
// calls this again.
void TsDiscussView::ReRender()
{
    m_toRender.clear();
    m_renderTimer.stop();
    if (!m_bLoaded)
        return;
    page()->runJavaScript(QStringLiteral("tsClear();"));
    // Hiding everything leaves the page cleared; m_messages is kept, so switching back restores
    // the comments, including those received meanwhile.
    if (m_bAllNotLook)
        return;
    QJsonArray all;
    for (const Message& m : m_messages)
        if (IsShown(m))
            all.append(ToJson(m.name, m.comment, m.time, m.role));
    RunScript(QStringLiteral("tsAppend"), all);
}

void TsDiscussView::SetAllNotLook(bool bOn)
{
    m_bAllNotLook = bOn;
    ReRender();
}

// Redraws the whole page, so IsShown is asked again about messages already stored and not just
// about new ones.
void TsDiscussView::SetLookSelf(bool bOn)
{
    m_bLookSelf = bOn;
    ReRender();
}
