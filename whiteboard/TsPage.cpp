/*
 * Keeps a page's path, scroll position and sprites for its whole life, but its pixels just between
 * LoadPixmap and FreePixmap; the size can be asked for in either state.
 */
#include "TsPage.h"

#include "TsDocView.h"

#include <QDebug>
#include <QImageReader>
#include <QPixmap>

TsPage::TsPage(TsDocView* owner, const QString& path, const QColor& color, const QSize& size)
    : m_pOwner(owner), m_strPath(path), m_color(color), m_size(size), m_sprites(owner)
{
}

TsPage::~TsPage()
{
    FreePixmap();
}

void TsPage::LoadPixmap()
{
    FreePixmap();
    if (!m_strPath.isEmpty()) {
        m_pPixmap = new QPixmap(m_strPath);
        if (m_pPixmap->isNull())
            qWarning() << "cannot read page picture" << m_strPath;
        return;
    }
    m_pPixmap = new QPixmap(m_size);
    m_pPixmap->fill(m_color);
}

void TsPage::FreePixmap()
{
    delete m_pPixmap;
    m_pPixmap = nullptr;
}

QSize TsPage::PictureSize() const
{
    return m_pPixmap && !m_pPixmap->isNull() ? m_pPixmap->size() : QSize(0, 0);
}

QSize TsPage::ShownSize() const
{
    // A picture that failed to load answers here as well, with zero, and the file is not tried
    // again.
    if (m_pPixmap)
        return PictureSize();
    if (m_strPath.isEmpty())
        return m_size.isEmpty() ? QSize(0, 0) : m_size;
    const QSize size = QImageReader(m_strPath).size();
    return size.isValid() ? size : QSize(0, 0);
}
