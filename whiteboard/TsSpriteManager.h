#pragma once
// The tool strip across the top of a document view and the drawing state behind it: the
// current tool with the colour, width and font size new drawings take, the six tool menus and
// their buttons, the page-number box, the one text open for typing, and the builders of the
// whiteboard operations the view raises. Owns every sprite it makes. GUI thread only.
//
// A drawing's road: canvas press -> newSprite -> page stack push -> sprite press/drag/release
// -> buildDraw -> the view's spriteDrawn.
#include "TsSpriteType.h"

#include <QColor>
#include <QJsonObject>
#include <QList>
#include <QWidget>

class TsPager;
class TsSprite;
class TsSpriteHost;
class TsSpriteMenu;
class TsTextSprite;

class TsSpriteManager : public QWidget {
public:
    TsSpriteManager(TsSpriteHost* view, int type);
    ~TsSpriteManager() override;

    // The sprite of the current tool at a page point, or none.
    TsSprite* newSprite(const QPoint& point);

    const QJsonObject& buildCreate();
    const QJsonObject& buildDestroy();
    const QJsonObject& buildDraw(TsSprite* sprite);
    // One draw of a sprite of the page with all of it sent so far, under its own id.
    const QJsonObject& buildRedraw(TsSprite* sprite, int page);
    const QJsonObject& buildErase(int id);
    const QJsonObject& buildSwitch();
    // The "switch" to page n, shown or not: what brings a board back shows each drawn page.
    const QJsonObject& buildSwitch(int page);

    void updateCursor(int code);
    void setTool(int code);
    void showMenu(TsSpriteMenu* menu);
    void selectType(int code);
    void cleanupTextSprite();
    void setPages(int current, int count);
    void hideMenu();
    void reshowMenu();

    // Written by the menus' pickers.
    void setColor(const QColor& color) { m_color = color; }
    void setLineWidth(int width) { m_nWidth = width; }
    void setFontSize(int size) { m_nFontSize = size; }

    int tool() const { return m_nTool; }
    const QColor& color() const { return m_color; }
    int lineWidth() const { return m_nWidth; }
    int fontSize() const { return m_nFontSize; }
    TsTextSprite* openText() const { return m_pOpenText; }
    const QList<TsSpriteMenu*>& menus() const { return m_menus; }
    TsSpriteMenu* currentMenu() const { return m_pCurrentMenu; }
    TsPager* pager() const { return m_pPager; }
    int spriteCount() const { return m_sprites.size(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void addMenu(TsSpriteMenu* menu);
    void onButton(TsSpriteMenu* menu);
    void onTypeChanged(TsSpriteMenu* menu, TsSpriteType code);
    void onClearPage(TsSpriteType code);
    void commitOpenText();
    void layoutStrip();
    void startOperation(const char* cmd);
    const QJsonObject& raiseDraw(TsSprite* sprite, int page, int id, const QJsonObject& data, const char* logTag);
    QString pageKey(int page) const;

    int m_nTool;
    QColor m_color = Qt::black;
    int m_nWidth = 5;
    int m_nFontSize = 16;
    TsSpriteHost* m_pDocView;
    QList<TsSprite*> m_sprites;
    TsTextSprite* m_pOpenText = nullptr;
    QList<TsSpriteMenu*> m_menus;
    TsPager* m_pPager = nullptr;
    TsSpriteMenu* m_pCurrentMenu = nullptr;
    QJsonObject m_operation;
};
