/*
 * Runs the strip of tabs: opening, switching, overflowing into a menu and closing, with a progress
 * bar for the stages of an opening. The ways to open meet in OpenTab, which builds the item, its
 * button and its menu action, and then emits tabOpened. A tab is either in the strip list or in
 * the menu list, while m_openOrder holds both kinds by age. The add button is switched off when an
 * opening starts and comes back through ShowOutcome, a cancelled dialog or a closed tab, as long
 * as there are fewer than kMaxTabs tabs.
 */
#include "TsTabBar.h"

#include "TSEducationEventManger.h"
#include "TsFileDialog.h"
#include "TsImageChooser.h"
#include "TsMessageBox.h"
#include "TsModalDialog.h"

#include <QDateTime>
#include <QDebug>
#include <QFileInfo>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QTimer>

#include <algorithm>

namespace {

// Blank boards are numbered across the whole run.
int g_boardCount = 0;

// The checked rule comes last because, of rules with equal weight, the later one wins: the current
// tab keeps its colour under the mouse.
const char kTabStyle[] =
    "QPushButton{text-align:left;padding:4px;  background-color: #f4f4f4; border: none;} "
    "QPushButton:hover{background-color: #dfe9ff; border: none;} "
    "QPushButton:pressed{background-color: #cfdeff; border: none;} "
    "QPushButton:checked{background-color: #cfdeff; border: none;} ";

// Background pictures for off, hover and pressed on a plain background.
QString ImageButtonStyle(const QString& name, const QString& background)
{
    // Both values go in with one arg call, so a percent sign in the first is not taken for a place
    // marker. With "close" the off picture is :/image/tabbar/close-off.
    return QStringLiteral(
               "QPushButton{background-image: url(:/image/tabbar/%1-off); background-color: %2; border: none;} "
               "QPushButton:hover{background-image: url(:/image/tabbar/%1-hover); background-color: %2; border: none;} "
               "QPushButton:pressed{background-image: url(:/image/tabbar/%1-on); background-color: %2; border: none;} ")
        .arg(name, background);
}

// Takes the pointer out of the list and leaves the object alive. An item that is not in the list
// changes nothing, so RemoveItem can call this on both lists without asking where the tab is.
template <class T> void Erase(std::vector<T*>& list, T* item)
{
    list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

QString Paths(const std::vector<TsTabItem*>& tabs)
{
    QStringList paths;
    for (const TsTabItem* tab : tabs)
        paths << tab->path;
    return paths.join(QLatin1Char(','));
}

}  // namespace

TsTabItem::TsTabItem(TsTabBar* owner, const QString& itemPath) : QObject(owner), bar(owner), path(itemPath) {}

TsTabButton::TsTabButton(QWidget* parent, const QString& caption, const QString& tip, int h) : QPushButton(parent)
{
    setText(caption);
    setToolTip(tip);
    // With h = 28 the tab is 112 by 28 and the close button below is 12 by 12 at (92, 8), which
    // leaves 8 pixels free on its right.
    setFixedSize(4 * h, h);
    setCheckable(true);
    setAutoExclusive(true);
    // Being auto-exclusive among the buttons of the same parent, a new tab unchecks the one before
    // it, or the placeholder when it is the first.
    setChecked(true);
    setFlat(true);
    setStyleSheet(QString::fromLatin1(kTabStyle));
    m_closeButton = new QPushButton(this);
    m_closeButton->setObjectName(QStringLiteral("closeButton"));
    m_closeButton->setFlat(true);
    m_closeButton->setGeometry(3 * h + 8, 8, h - 16, h - 16);
    m_closeButton->setStyleSheet(ImageButtonStyle(QStringLiteral("close"), QStringLiteral("transparent")));
}

TsTabButton::~TsTabButton() = default;

TsTabBar::TsTabBar(QWidget* parent, int /*height: the bar keeps its own*/) : QWidget(parent)
{
    // Connect comes last because it uses the buttons, menus, chooser and timer that the Build
    // methods create.
    setFixedHeight(kBarHeight);
    BuildButtons();
    BuildMenus();
    BuildProgress();
    Connect();
}

TsTabBar::~TsTabBar() = default;

void TsTabBar::BuildButtons()
{
    m_moreButton = new QPushButton(this);
    m_moreButton->setObjectName(QStringLiteral("moreButton"));
    m_moreButton->setFixedSize(28, 28);
    m_moreButton->setFlat(true);
    m_moreButton->setStyleSheet(ImageButtonStyle(QStringLiteral("more"), QStringLiteral("#f4f4f4")));
    m_moreButton->setEnabled(false);
    m_moreButton->hide();

    m_addButton = new QPushButton(this);
    m_addButton->setObjectName(QStringLiteral("addButton"));
    m_addButton->setFixedSize(28, 28);
    m_addButton->setFlat(true);
    m_addButton->setStyleSheet(ImageButtonStyle(QStringLiteral("add"), QStringLiteral("#f4f4f4")));
    m_addButton->setEnabled(false);

    // Checked and hidden, so no visible tab is checked before the first one opens.
    m_placeholder = new QPushButton(this);
    m_placeholder->setFixedSize(1, 1);
    m_placeholder->setCheckable(true);
    m_placeholder->setAutoExclusive(true);
    m_placeholder->setChecked(true);
    m_placeholder->hide();
}

void TsTabBar::BuildMenus()
{
    m_moreMenu = new QMenu(this);
    m_moreMenu->setObjectName(QStringLiteral("moreMenu"));
    m_newMenu = new QMenu(this);
    m_newMenu->setObjectName(QStringLiteral("newMenu"));
    m_newMenu->addAction(QStringLiteral("新建白板"), this, &TsTabBar::OpenWhiteboard);
    m_newMenu->addAction(QStringLiteral("新建文档"), this, [this] {
        qDebug() << "trigger open document";
        OpenDocument();
    });
    m_newMenu->addAction(QStringLiteral("打开在线文档"), this, &TsTabBar::OpenImageList);

    // Kept for the life of the bar, so addresses that arrive while the dialog is closed are there
    // when it opens.
    m_chooser = new TsImageChooser(this);
    m_chooser->setWindowTitle(QStringLiteral("在线文档"));
    m_chooser->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint);
}

void TsTabBar::BuildProgress()
{
    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("progress"));
    m_progress->setRange(0, 5);
    m_progress->setValue(0);
    m_progress->setStyleSheet(QStringLiteral("QProgressBar {border: none;text-align: center;}"));
    m_progress->setFixedSize(140, 18);
    m_progress->hide();
    m_hideTimer = new QTimer(this);
    m_hideTimer->setObjectName(QStringLiteral("hideTimer"));
    // One run hides the bar once; ShowOutcome starts it again for the next outcome.
    m_hideTimer->setSingleShot(true);
}

void TsTabBar::Connect()
{
    connect(m_moreButton, &QPushButton::clicked, this, [this] {
        qDebug() << "clicked::" << m_moreMenu->sizeHint() << ":P:" << m_moreButton->pos();
        PopUp(m_moreButton, m_moreMenu);
    });
    connect(m_addButton, &QPushButton::clicked, this, [this] {
        qDebug() << "new...";
        PopUp(m_addButton, m_newMenu);
    });
    connect(m_hideTimer, &QTimer::timeout, m_progress, &QWidget::hide);
    connect(m_chooser, &TsImageChooser::downloadFinished, this, &TsTabBar::OnDownloadFinished);
    TSEducationEventManger* bus = TSEducationEventManger::GetInstance();
    connect(bus, &TSEducationEventManger::SignalJoinCourse, this, [this](QString) { m_addButton->setEnabled(true); });
    connect(bus, &TSEducationEventManger::SignalOpenDoc, this, &TsTabBar::OpenDocument);
    connect(bus, &TSEducationEventManger::SignalAddImage, this,
            [this](QString, qlonglong, QString url) { m_chooser->AddAddress(url); });
}

// The menu's bottom edge meets the button's top.
void TsTabBar::PopUp(QPushButton* button, QMenu* menu)
{
    // The menu is placed by its size hint, as it has not been laid out yet: a button at screen y
    // 900 and a menu 90 high give a top edge at 810.
    const QPoint at = button->mapToGlobal(QPoint(0, 0));
    TsModalDialog::ExecMenu(menu, QPoint(at.x(), at.y() - menu->sizeHint().height()));
}

void TsTabBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setBrush(QColor(240, 240, 240));
    painter.drawRect(rect());
}

void TsTabBar::resizeEvent(QResizeEvent*)
{
    LayoutButtons(size());
}

void TsTabBar::ShowProgress(int value, const QString& format)
{
    // The bar is placed before it is shown, because its position follows the add button, which
    // moves as tabs come and go.
    m_progress->setValue(value);
    m_progress->setFormat(format);
    LayoutButtons(size());
    m_progress->show();
}

void TsTabBar::SetStatus(int stage)
{
    // Stages 1 to 4 are steps in progress, 5 is failure and 6 is success. The bar's range ends at
    // 5, so the stage is not used as the value for the last two: failure shows 0 and success shows
    // 5. Stage 0 resets the value without showing the bar, and an unknown stage is ignored.
    switch (stage) {
    case 0:
        m_progress->setValue(0);
        return;
    case 1:
        // The progress bar replaces %v with its value, so the text begins with "1:".
        ShowProgress(1, QStringLiteral("%v:下载文档.."));
        return;
    case 2:
        ShowProgress(2, QStringLiteral("正在转换成pdf.."));
        return;
    case 3:
        ShowProgress(3, QStringLiteral("正在转换成png.."));
        return;
    case 4:
        ShowProgress(4, QStringLiteral("正在上传文档.."));
        return;
    case 5:
        ShowOutcome(0, QStringLiteral("失败"));
        return;
    case 6:
        ShowOutcome(5, QStringLiteral("完成"));
        return;
    default:
        return;
    }
}

void TsTabBar::ClearStatus()
{
    // Stopped so that a timeout still pending cannot hide the bar of a later opening.
    m_hideTimer->stop();
    m_progress->hide();
}

void TsTabBar::MarkFailed(TsTabItem* item, const QString& reason)
{
    if (!item || !item->button)
        return;
    item->button->setText(QStringLiteral("失败 ") + item->button->text());
    item->button->setToolTip(item->path + QLatin1Char('\n') + reason);
}

// The end of an opening: shown for a second, and the add button free again.
void TsTabBar::ShowOutcome(int value, const QString& text)
{
    // Starting a timer that is already running begins the second anew, so the latest outcome gets
    // its full time.
    m_hideTimer->start(kHideAfterMs);
    m_addButton->setEnabled(TabCount() < kMaxTabs);
    ShowProgress(value, text);
}

// Builds a tab and puts it at the right end of the strip as the checked one. The lists, the
// overflow and the layout are settled before tabOpened is emitted, so a slot connected directly
// sees the final state.
void TsTabBar::OpenTab(const QString& caption, const QString& path)
{
    qDebug().noquote() << ">" << path;
    auto* item = new TsTabItem(this, path);
    item->button = new TsTabButton(this, caption, path, 28);
    // Owned by the bar and not by the menu, so it outlives being taken out of the menu and can be
    // added again.
    item->menuAction = new QAction(path, this);
    item->button->show();
    m_barTabs.push_back(item);
    m_openOrder.push_back(item);
    connect(item->button, &QPushButton::clicked, this, [this, item] {
        qDebug().noquote() << ":::" << item->path;
        emit tabChanged(item, item->path);
    });
    connect(item->button->CloseButton(), &QPushButton::clicked, this, [this, item] {
        // Emitted before the removal, while the item is still in the lists and its button and
        // action exist.
        emit tabClosed(item, item->path);
        RemoveItem(item);
    });
    connect(item->menuAction, &QAction::triggered, this, [this, item] {
        qDebug() << "trigger menu item::" << item;
        // The tab returns to the strip first, so its button is visible and checked when tabChanged
        // goes out.
        moveItemToBar(item);
        emit tabChanged(item, item->path);
    });
    // The new tab is already counted here: with A, B, C on the strip, opening D makes four, and A
    // goes to the menu.
    if (static_cast<int>(m_barTabs.size()) > kMaxOnBar)
        moveItemToMenu(m_barTabs.front());
    if (TabCount() >= kMaxTabs)
        m_addButton->setEnabled(false);
    LayoutButtons(size());
    update();
    emit tabOpened(item, path);
}

// Moves a tab from the strip to the overflow menu and shows the overflow button. Its callers pass
// the front of the strip, which is the tab that has been there longest and not necessarily the
// oldest one open.
void TsTabBar::moveItemToMenu(TsTabItem* item)
{
    if (!item->onBar)
        return;
    qDebug() << "moveItemToMenu";
    Erase(m_barTabs, item);
    item->button->hide();
    m_moreMenu->addAction(item->menuAction);
    m_menuTabs.push_back(item);
    item->onBar = false;
    LayoutButtons(size());
    update();
    m_moreButton->setIcon(QIcon(QStringLiteral(":/image/tabbar/more-on")));
    m_moreButton->setIconSize(QSize(20, 20));
    m_moreButton->setEnabled(true);
    m_moreButton->show();
}

// Brings a tab back from the menu to the right end of the strip and checks it, pushing the front
// tab out when the strip is full. With B, C, D on the strip and A in the menu, choosing A gives C,
// D, A on the strip and B in the menu. A tab already on the strip is left as it is, unchecked or
// not.
void TsTabBar::moveItemToBar(TsTabItem* item)
{
    if (item->onBar)
        return;
    qDebug() << "moveItemToBar";
    Erase(m_menuTabs, item);
    m_moreMenu->removeAction(item->menuAction);
    m_barTabs.push_back(item);
    item->button->setChecked(true);
    item->onBar = true;
    item->button->show();
    if (static_cast<int>(m_barTabs.size()) > kMaxOnBar)
        moveItemToMenu(m_barTabs.front());
    // Tested after the possible push into the menu above, so the overflow button goes only when no
    // tab is left in it.
    if (m_menuTabs.empty()) {
        m_moreButton->setIcon(QIcon(QStringLiteral(":/image/tabbar/more-off")));
        m_moreButton->setIconSize(QSize(20, 20));
        m_moreButton->hide();
    }
    LayoutButtons(size());
    update();
}

// Runs inside the close button's own clicked: button and item go once that has returned.
void TsTabBar::RemoveItem(TsTabItem* item)
{
    Erase(m_barTabs, item);
    Erase(m_menuTabs, item);
    Erase(m_openOrder, item);
    m_moreMenu->removeAction(item->menuAction);
    item->button->hide();
    item->button->setChecked(false);
    item->button->deleteLater();
    item->menuAction->deleteLater();
    item->deleteLater();
    // Fills the gap on the strip with the tab that has waited longest in the menu.
    if (!m_menuTabs.empty())
        moveItemToBar(m_menuTabs.front());
    // The whiteboard shows the oldest tab left; that tab is the one marked, on the strip.
    if (!m_openOrder.empty()) {
        // The oldest may still be in the menu after the refill. If closing B leaves C, D on the
        // strip and E, A in the menu, with A the oldest, the refill brings E; then A comes back
        // too and C goes to the menu.
        TsTabItem* oldest = m_openOrder.front();
        moveItemToBar(oldest);
        // Needed when the tab was already on the strip, as moveItemToBar then returns without
        // checking it.
        oldest->button->setChecked(true);
    }
    if (TabCount() < kMaxTabs)
        m_addButton->setEnabled(true);
    update();
    LayoutButtons(size());
}

// Places everything from left to right. Three tabs 112 wide stand at 4, 118 and 232 and leave x at
// 346; the add button then goes to 356, or to 394 with the overflow button at 356.
void TsTabBar::LayoutButtons(const QSize& size)
{
    qDebug().noquote() << "resize::" << Paths(m_barTabs);
    int x = 4;
    for (TsTabItem* tab : m_barTabs) {
        tab->button->move(x, 2);
        x += tab->button->width() + 2;
    }
    // Asks whether the button would show if the bar did, so the layout is also right before the
    // bar itself is visible.
    if (m_moreButton->isVisibleTo(this)) {
        m_moreButton->move(x + 10, 2);
        m_addButton->move(x + m_moreButton->width() + 20, 2);
    } else {
        m_addButton->move(x + 10, 2);
    }
    m_progress->move(m_addButton->geometry().right() + 1 + 20, (size.height() - m_progress->height()) / 2);
}

void TsTabBar::OpenWhiteboard()
{
    qDebug() << "trigger open whiteboard";
    m_addButton->setEnabled(false);
    // Numbers go up and are not given back on closing. Board 3 has the caption "白板[3]", and its
    // path adds the milliseconds.
    const int n = ++g_boardCount;
    OpenTab(QStringLiteral("白板[%0]").arg(n),
            QStringLiteral("白板[%0]_%1").arg(n).arg(QDateTime::currentMSecsSinceEpoch()));
    // A blank board has no document stages, so success is shown at once, which also settles the
    // add button.
    ShowOutcome(5, QStringLiteral("完成"));
}

void TsTabBar::OpenDocument()
{
    m_addButton->setEnabled(false);
    const QString path = TsFileDialog::GetOpenFileName(this, QStringLiteral("打开文档"),
                                                       QStringLiteral("(*.jpg *.png *.bmp *.ppt *.pptx *.pdf)"));
    // An empty path means no file was chosen, so no opening follows that would free the add
    // button.
    if (path.isEmpty()) {
        m_addButton->setEnabled(TabCount() < kMaxTabs);
        return;
    }
    qDebug().noquote() << "get directory:[" + path + "]";
    // The caption ends at the first dot of the file name: "a.b.pdf" gives "a", while the tip keeps
    // the full path.
    OpenTab(QFileInfo(path).baseName(), path);
}

void TsTabBar::OpenImageList()
{
    qDebug() << "trigger open image list";
    m_addButton->setEnabled(false);
    if (TsModalDialog::Exec(m_chooser) != QDialog::Accepted || m_chooser->ChosenAddress().isEmpty()) {
        m_addButton->setEnabled(TabCount() < kMaxTabs);
        return;
    }
    // No tab exists yet at this point; OnDownloadFinished opens it once the file is there.
    ShowProgress(1, QStringLiteral("%v:下载文档.."));
    m_chooser->Download(m_chooser->ChosenAddress());
}

void TsTabBar::OnDownloadFinished(const QString& path)
{
    qDebug().noquote() << "get file:[" + path + "]";
    // An empty path stands for a failed download, for which no tab is opened.
    if (!path.isEmpty()) {
        OpenTab(QFileInfo(path).baseName(), path);
        return;
    }
    ShowOutcome(0, QStringLiteral("失败"));
    TsMessageBox::notice(this, QStringLiteral("提示"), m_chooser->FailureNotice());
}
