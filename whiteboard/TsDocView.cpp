/*
 * Shows the pages of one tab, one at a time. m_pages keeps a placeholder at index 0 and the real
 * pages from 1 on, so a page number is also an index and m_nCurrentPage 0 still finds a page. Load
 * and OpenBlank add pages, raise the create step and go on to GotoPage, which the buttons reach
 * through NextPage and PrevPage. GotoPage frees the old picture, loads the new one, fits the
 * canvas and then informs the sprite manager. Reset goes back to the placeholder, after which the
 * view can be loaded again.
 */
#include "TsDocView.h"

#include "TsPNGView.h"
#include "TsPage.h"
#include "TsSpriteManager.h"
#include "TsSpriteType.h"
#include "TsTime.h"

#include <QDateTime>
#include <QDebug>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QResizeEvent>

namespace {

constexpr int kTopSpace = 40;
constexpr int kStripHeight = 30;
constexpr qint64 kDayMs = 24LL * 60 * 60 * 1000;
const QColor kBackground(64, 64, 64);

}  // namespace

TsDocView::TsDocView(QWidget* parent, int width, int height)
    : QWidget(parent),
      m_llCreationTime(QDateTime::currentMSecsSinceEpoch()),
      m_llClockStart(GetTimeMs())
{
    // The placeholder comes before the rest is built: CurrentTsPage indexes m_pages without a
    // check, and m_nCurrentPage starts at 0.
    m_pages.push_back(new TsPage(this, QString(), kBackground, QSize(1, 1)));
    m_pages[0]->LoadPixmap();

    m_pCanvas = new TsPNGView(this);
    m_pPrevBtn = MakePageButton(QStringLiteral(":/image/other/page-prev"));
    m_pNextBtn = MakePageButton(QStringLiteral(":/image/other/page-next"));
    UpdateButtons();
    m_pSpriteManager = new TsSpriteManager(this, TS_SPRITE_MOVE);
    connect(m_pPrevBtn, &QPushButton::clicked, this, &TsDocView::PrevPage);
    connect(m_pNextBtn, &QPushButton::clicked, this, &TsDocView::NextPage);
    m_pSpriteManager->setPages(0, 0);
    setMinimumSize(width, height);
}

TsDocView::~TsDocView()
{
    // Reset works through the canvas and the sprite manager, so it must run before the delete. It
    // leaves the placeholder, which goes last.
    Reset();
    delete m_pSpriteManager;
    m_pSpriteManager = nullptr;
    delete m_pages[0];
    m_pages.clear();
}

QPushButton* TsDocView::MakePageButton(const QString& image)
{
    auto* button = new QPushButton(this);
    // The pressed rule follows the hover rule because a button under the mouse matches both, and
    // of two rules with equal weight the later one wins.
    QString style = QStringLiteral(
        "QPushButton{border: none;image: url(\"__url__\"); }"
        "QPushButton:hover{image: url(\"__url__-hover\"); }"
        "QPushButton:pressed{image: url(\"__url__-down\"); }");
    button->setStyleSheet(style.replace(QStringLiteral("__url__"), image));
    button->resize(50, 80);
    button->installEventFilter(this);
    return button;
}

bool TsDocView::eventFilter(QObject* watched, QEvent* event)
{
    return QWidget::eventFilter(watched, event);
}

void TsDocView::Load(const QString& name, const QString& folderPath, const QStringList& files)
{
    if (m_bLoaded || files.isEmpty() || folderPath.isEmpty())
        return;
    m_bLoaded = true;
    m_strName = name;
    AddPages(folderPath, files);
    // The page count is set by now, and the create step goes ahead of the page switch that
    // GotoPage builds.
    m_pSpriteManager->buildCreate();
    if (m_nPageCount > 0)
        GotoPage(1);
}

void TsDocView::AddPages(const QString& folderPath, const QStringList& files)
{
    qDebug() << "current directory:" << QDir::currentPath();
    m_folder.setPath(folderPath);
    m_nPageCount = 0;
    const QString folder = m_folder.canonicalPath();
    for (const QString& file : files) {
        // Loading is left to GotoPage, so a long document does not load all its pictures at once.
        m_pages.push_back(new TsPage(this, folder + QDir::separator() + file, QColor(), QSize(0, 0)));
        ++m_nPageCount;
    }
    update();
}

void TsDocView::OpenBlank(const QString& name)
{
    if (m_bLoaded)
        return;
    m_bLoaded = true;
    m_strName = name;
    // Taken from the view as it is now: 1000 by 700 with a strip 30 high gives a page of 990 by
    // 650.
    const QSize size(width() - 10, height() - m_pSpriteManager->height() - 20);
    m_pages.push_back(new TsPage(this, QString(), Qt::white, size));
    m_nPageCount = 1;
    m_pSpriteManager->buildCreate();
    GotoPage(1);
}

// Takes 0, the placeholder, up to the page count and ignores other numbers. Going to the page
// already shown is no shortcut: it is freed, loaded and announced again.
void TsDocView::GotoPage(int n)
{
    if (n < 0 || n > m_nPageCount)
        return;
    // What the old page still holds is finished there, named after it.
    m_pSpriteManager->cleanupTextSprite();
    m_pCanvas->EndPress();

    CurrentTsPage()->FreePixmap();
    m_nCurrentPage = n;
    CurrentTsPage()->LoadPixmap();
    UpdateButtons();
    qDebug() << "goto page(" << n << ")";
    FitPage(width(), height());
    update();
    m_pSpriteManager->setPages(m_nCurrentPage, m_nPageCount);
    m_pSpriteManager->buildSwitch();
}

void TsDocView::NextPage()
{
    // Wraps round: after page 5 of 5 comes page 1. UpdateButtons hides the button there, so the
    // wrap serves direct callers.
    if (m_nPageCount == 0)
        GotoPage(0);
    else if (m_nCurrentPage == m_nPageCount)
        GotoPage(1);
    else
        GotoPage(m_nCurrentPage + 1);
}

void TsDocView::PrevPage()
{
    if (m_nPageCount == 0)
        GotoPage(0);
    else if (m_nCurrentPage == 1)
        GotoPage(m_nPageCount);
    else
        GotoPage(m_nCurrentPage - 1);
}

TsPage* TsDocView::CurrentTsPage() const
{
    return m_pages[static_cast<size_t>(m_nCurrentPage)];
}

TsPage* TsDocView::PageAt(int n) const
{
    return n >= 1 && n <= m_nPageCount ? m_pages[static_cast<size_t>(n)] : nullptr;
}

void TsDocView::ShowView()
{
    show();
    m_pSpriteManager->reshowMenu();
}

void TsDocView::HideView()
{
    hide();
    m_pSpriteManager->hideMenu();
}

void TsDocView::Reset()
{
    // The press is ended and the destroy step built while the name, the page count and the pages
    // are still in place.
    m_pCanvas->EndPress();
    // A view that never loaded never raised its "create": the students have nothing to destroy.
    if (m_bLoaded)
        m_pSpriteManager->buildDestroy();
    ClearPages();
    m_strName.clear();
    m_bLoaded = false;
}

void TsDocView::UpdateButtons()
{
    const bool several = m_nPageCount > 1;
    m_pPrevBtn->setVisible(several && m_nCurrentPage != 1);
    m_pNextBtn->setVisible(several && m_nCurrentPage != m_nPageCount);
}

// A picture wider than the view is shrunk to its width; a narrower one keeps its size and is not
// enlarged. Height beyond the space under the strip is cut off. In a view of 1000 by 740 that
// space is 700 high: a picture of 1600 by 900 gets a canvas of 1000 by 562 at y 109, and one of
// 800 by 1200 gets 800 by 700 at x 100, y 40.
void TsDocView::FitPage(int w, int h)
{
    const QSize picture = m_pCanvas->PageSize();
    const int pw = picture.width();
    const int ph = picture.height();
    if (pw <= 0 || ph <= 0) {
        // An unreadable page has nothing to show and nothing to scale by.
        m_pCanvas->setGeometry(w / 2, kTopSpace, 0, 0);
        return;
    }
    const int ah = h - kTopSpace;
    int cw = 0;
    int ch = ah;
    int y = kTopSpace;
    if (pw > w) {
        const int shown = ph * w / pw;
        if (shown < ah) {
            ch = shown;
            y = (ah - shown) / 2 + kTopSpace;
        }
        cw = w;
    } else {
        cw = pw;
        if (ah >= ph) {
            ch = ph;
            y = (ah - ph) / 2 + kTopSpace;
        }
    }
    m_pCanvas->setGeometry((w - cw) / 2, y, cw, ch);
    m_pCanvas->UpdateScale();
}

void TsDocView::ClearPages()
{
    CurrentTsPage()->FreePixmap();
    // The index returns to 0 before pages are deleted, so CurrentTsPage cannot hand out a deleted
    // one.
    m_nPageCount = 0;
    m_nCurrentPage = 0;
    while (m_pages.size() > 1) {
        delete m_pages.back();
        m_pages.pop_back();
    }
    m_pSpriteManager->setPages(0, 0);
}

void TsDocView::resizeEvent(QResizeEvent* event)
{
    const int w = event->size().width();
    const int h = event->size().height();
    FitPage(w, h);
    m_pPrevBtn->move(0, (h - m_pPrevBtn->height()) / 2);
    m_pNextBtn->move(w - m_pNextBtn->width(), (h - m_pNextBtn->height()) / 2);
    m_pSpriteManager->setGeometry(0, 0, w, kStripHeight);
}

void TsDocView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), kBackground);
    TsPage* page = CurrentTsPage();
    const float scale = m_pCanvas->Scale();
    if (page->Offset() == 0 || scale <= 0.0f)
        return;
    const int ph = page->PictureSize().height();
    // The visible height in picture pixels. If the window has grown past the page's end, the
    // offset is pulled back: height 540 at scale 0.5 shows 1000, so a page 1200 high at offset 300
    // returns to 200.
    const double vh = (height() - kTopSpace) / static_cast<double>(scale);
    if (ph <= page->Offset() + vh) {
        const int top = static_cast<int>(ph - vh);
        page->SetOffset(top > 0 ? top : 0);
    }
}

QWidget* TsDocView::CanvasWidget()
{
    return m_pCanvas;
}

void TsDocView::SetCanvasShift(bool held)
{
    m_pCanvas->SetShift(held);
    m_pCanvas->update();
}

float TsDocView::CanvasScale() const
{
    return m_pCanvas->Scale();
}

int TsDocView::PageOffset() const
{
    return CurrentTsPage()->Offset();
}

TsSpriteStack* TsDocView::PageStack()
{
    return CurrentTsPage()->Sprites();
}

QSize TsDocView::PageSize() const
{
    return m_pCanvas->PageSize();
}

QSize TsDocView::PageSizeAt(int page) const
{
    if (page == m_nCurrentPage)
        return PageSize();
    const TsPage* shown = PageAt(page);
    return shown ? shown->ShownSize() : QSize(0, 0);
}

int TsDocView::ElapsedMs() const
{
    // The remainder keeps the sign of the dividend, so a clock that went back is lifted into the
    // day: -5 becomes 86,399,995. The result stays below 86,400,000 and fits an int.
    const qint64 elapsed = (GetTimeMs() - m_llClockStart) % kDayMs;
    return static_cast<int>(elapsed < 0 ? elapsed + kDayMs : elapsed);
}
