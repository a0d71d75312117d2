#pragma once
// One page of a document view: its PNG file or, for a blank board, its size and fill; the
// picture while it is the current page; its scroll position; the sprites drawn on it.
// Owned by its view. GUI thread only.
#include "TsSpriteStack.h"

#include <QColor>
#include <QSize>
#include <QString>

class QPixmap;
class TsDocView;

class TsPage {
public:
    TsPage(TsDocView* owner, const QString& path, const QColor& color, const QSize& size);
    ~TsPage();
    TsPage(const TsPage&) = delete;
    TsPage& operator=(const TsPage&) = delete;

    // The PNG read from the path or, without a path, a picture of the page's size and fill.
    // A file that cannot be read leaves an empty picture.
    void LoadPixmap();
    void FreePixmap();

    const QString& Path() const { return m_strPath; }
    // Null except while this is the current page.
    QPixmap* Pixmap() const { return m_pPixmap; }
    // The picture's size; zero without picture or for an unreadable file.
    QSize PictureSize() const;
    // The size the picture has when shown, read from the file's header while it is not loaded;
    // zero for an unreadable file.
    QSize ShownSize() const;

    int Offset() const { return m_nOffset; }
    void SetOffset(int offset) { m_nOffset = offset; }
    int DragAnchor() const { return m_nDragAnchor; }
    void SetDragAnchor(int y) { m_nDragAnchor = y; }
    TsSpriteStack* Sprites() { return &m_sprites; }

private:
    TsDocView* m_pOwner;
    QString m_strPath;
    QPixmap* m_pPixmap = nullptr;
    QColor m_color;
    QSize m_size;
    int m_nOffset = 0;
    int m_nDragAnchor = 0;
    TsSpriteStack m_sprites;
};
