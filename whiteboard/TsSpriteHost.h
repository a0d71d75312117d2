#pragma once
// What the drawing classes (sprites, stacks, tool menus, the sprite manager) need of the
// document view they draw on. The view implements it; tests give a small fake. GUI thread only.
#include <QJsonObject>
#include <QSize>
#include <QString>

class QWidget;
class TsSpriteManager;
class TsSpriteStack;

class TsSpriteHost {
public:
    virtual ~TsSpriteHost() = default;

    // The view widget: parent of the manager, origin of the menus' placement.
    virtual QWidget* HostWidget() = 0;
    // The page canvas: its cursor follows the tool; a text editor is its child.
    virtual QWidget* CanvasWidget() = 0;
    // Set from a tool menu that holds the focus while Shift is pressed; repaints the canvas.
    virtual void SetCanvasShift(bool held) = 0;
    // Canvas width / picture width.
    virtual float CanvasScale() const = 0;
    // Vertical scroll position of the current page, in page pixels.
    virtual int PageOffset() const = 0;
    // Sprites of the current page.
    virtual TsSpriteStack* PageStack() = 0;
    // Size of the current page's picture.
    virtual QSize PageSize() const = 0;
    // Size of page n's picture, shown or not.
    virtual QSize PageSizeAt(int page) const = 0;
    virtual TsSpriteManager* SpriteManager() = 0;

    virtual QString Name() const = 0;
    // Milliseconds since the epoch, taken when the view was made.
    virtual qint64 CreationTime() const = 0;
    // Milliseconds on the view's clock: an operation's "time".
    virtual int ElapsedMs() const = 0;
    virtual int PageCount() const = 0;
    virtual int CurrentPage() const = 0;
    virtual void GotoPage(int page) = 0;

    // The view's four signals, carrying one operation each.
    virtual void RaiseSpriteDrawn(QJsonObject& operation) = 0;
    virtual void RaisePageChanged(QJsonObject& operation) = 0;
    virtual void RaiseDocCreate(QJsonObject& operation) = 0;
    virtual void RaiseDocDestroy(QJsonObject& operation) = 0;
};
