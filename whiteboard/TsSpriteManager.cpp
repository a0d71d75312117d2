/*
 * Connects the drawing tools to one document view: picks in the tool menus set the current tool,
 * colour, width and font size, and a later canvas press turns those into a sprite. A pick travels
 * from a picker through onTypeChanged to setTool, while a strip button goes through showMenu,
 * which also loads the opened menu's own settings. Both routes commit a text still being typed, so
 * at most one is open. The build methods all fill the single m_operation object, hand it to the
 * view and return a reference to it, so a returned operation holds only until the next build.
 */
#include "TsSpriteManager.h"

#include "TsPager.h"
#include "TsSprite.h"
#include "TsSpriteHost.h"
#include "TsSpriteMenu.h"
#include "TsSpritePickers.h"
#include "TsSpriteStack.h"
#include "TsTextSprite.h"

#include <QDebug>
#include <QJsonDocument>
#include <QPainter>

namespace {

constexpr int kButtonSize = 30;
constexpr int kPagerHeight = 30;

QString Compact(const QJsonObject& operation)
{
    return QString::fromUtf8(QJsonDocument(operation).toJson(QJsonDocument::Compact));
}

}  // namespace

// The menus have to be added before selectType, which searches m_menus and leaves the move tool
// current whatever type was passed in.
TsSpriteManager::TsSpriteManager(TsSpriteHost* view, int type)
    : QWidget(view->HostWidget()), m_nTool(type), m_pDocView(view)
{
    addMenu(new TsMoveSpriteMenu(view, this));
    addMenu(new TsPenSpriteMenu(view, this));
    addMenu(new TsLineSpriteMenu(view, this));
    addMenu(new TsShapeSpriteMenu(view, this));
    addMenu(new TsTextSpriteMenu(view, this));
    TsSpriteMenu* eraser = new TsEraserSpriteMenu(view, this);
    addMenu(eraser);
    // Connected after addMenu on purpose: slots run in connection order, so onTypeChanged has
    // already set TS_SPRITE_ERASER_ALL when onClearPage switches back to another tool. The other
    // way round, the clear-all code would be set last and stay the current tool.
    connect(eraser->typePicker(), &TsTypePicker::typeChanged, this, &TsSpriteManager::onClearPage);
    selectType(TS_SPRITE_MOVE);

    m_pPager = new TsPager(kPagerHeight, this);
    m_pPager->setPageCount(view->PageCount());
    m_pPager->setPage(view->CurrentPage());
    // Connected only after the first count and page are set, so filling the pager cannot call
    // GotoPage during construction.
    connect(m_pPager, &TsPager::pageUpdated, this, [this](int page) { m_pDocView->GotoPage(page); });
}

TsSpriteManager::~TsSpriteManager()
{
    // Texts first: an open editor lives on the canvas.
    qDeleteAll(m_sprites);
    m_sprites.clear();
    m_pOpenText = nullptr;
    // The menus are children of this widget; deleting them here takes them off its child list, so
    // QWidget's destructor does not delete them a second time. It still deletes the buttons and
    // the pager.
    qDeleteAll(m_menus);
    m_menus.clear();
}

// The menu must arrive with its type picker built, since the picker's current type gives the
// button its first icon. setButton must run before any type is picked, because onTypeChanged
// dereferences the button.
void TsSpriteManager::addMenu(TsSpriteMenu* menu)
{
    connect(menu, &TsSpriteMenu::menuUpdated, this, &TsSpriteManager::cleanupTextSprite);
    connect(menu->typePicker(), &TsTypePicker::typeChanged, this,
            [this, menu](TsSpriteType code) { onTypeChanged(menu, code); });
    auto* button = new TsMenuButton(QSize(kButtonSize, kButtonSize), this);
    button->setCheckable(true);
    button->setAutoExclusive(true);
    button->setImages(TsSpriteIcon(menu->typePicker()->currentType()));
    connect(button, &QPushButton::clicked, this, [this, menu] { onButton(menu); });
    menu->setButton(button);
    m_menus.append(menu);
}

// The manager keeps the returned sprite until its own destruction, so callers only borrow it. They
// must expect null: the move, eraser and arrow tools create nothing, and neither does a press that
// closes an open text.
TsSprite* TsSpriteManager::newSprite(const QPoint& point)
{
    qDebug() << "+newSprite  :" << "size :" << m_sprites.size();
    TsSprite* sprite = nullptr;
    switch (m_nTool) {
    case TS_SPRITE_LINE:
        qDebug() << "new TsLineSprite() at " << point;
        sprite = new TsLineSprite(m_pDocView, point, m_color, m_nWidth);
        break;
    case TS_SPRITE_RECT:
        qDebug() << "new TsRectSprite() at " << point;
        sprite = new TsRectSprite(m_pDocView, point, m_color, m_nWidth);
        break;
    case TS_SPRITE_ELLIPSE:
        qDebug() << "new TsEllipseSprite() at " << point;
        sprite = new TsEllipseSprite(m_pDocView, point, m_color, m_nWidth);
        break;
    case TS_SPRITE_PEN:
        qDebug() << "new TsPenSprite() at " << point;
        sprite = new TsPenSprite(m_pDocView, point, m_color, m_nWidth);
        break;
    case TS_SPRITE_ARROW:
        qDebug() << "new TsArrowSprite() at " << point;
        return nullptr;
    case TS_SPRITE_TEXT:
        qDebug() << "new TsTextSprite() at " << point;
        // The click that ends a text never starts another.
        if (m_pOpenText) {
            qDebug() << "cleanup last TextSprite";
            commitOpenText();
            return nullptr;
        }
        // With the text tool, a first press opens a text, a second one commits it and returns
        // null, and a third opens the next.
        m_pOpenText = new TsTextSprite(m_pDocView, point, m_color, m_nFontSize);
        sprite = m_pOpenText;
        break;
    default:
        qDebug() << "Unknown Sprite type" << m_nTool;
        return nullptr;
    }
    m_sprites.append(sprite);
    qDebug() << "-newSprite  :" << sprite << "size :" << m_sprites.size();
    return sprite;
}

// The pointer is cleared before commit runs, so if committing leads back here or into
// cleanupTextSprite, no text is found and it is not committed twice.
void TsSpriteManager::commitOpenText()
{
    TsTextSprite* text = m_pOpenText;
    m_pOpenText = nullptr;
    if (text)
        text->commit();
}

// Starts from an empty object so that no key survives from the previous operation; an erase, for
// example, sets no "color" or "weight" and would otherwise carry those of the last draw.
void TsSpriteManager::startOperation(const char* cmd)
{
    m_operation = QJsonObject();
    m_operation[QStringLiteral("cmd")] = QLatin1String(cmd);
    m_operation[QStringLiteral("name")] = m_pDocView->Name();
}

// A document named "notes" created at 1000 gives "notes:1000:2" for page 2.
QString TsSpriteManager::pageKey(int page) const
{
    // One substitution for all three: a "%" in the document's name stays as it is.
    return QStringLiteral("%1:%2:%3")
        .arg(m_pDocView->Name(), QString::number(m_pDocView->CreationTime()), QString::number(page));
}

const QJsonObject& TsSpriteManager::buildCreate()
{
    startOperation("create");
    m_operation[QStringLiteral("size")] = m_pDocView->PageCount();
    m_operation[QStringLiteral("time")] = m_pDocView->ElapsedMs();
    m_pDocView->RaiseDocCreate(m_operation);
    qDebug().noquote() << "[JSON][CREATE]::" << Compact(m_operation);
    return m_operation;
}

const QJsonObject& TsSpriteManager::buildDestroy()
{
    startOperation("destroy");
    m_operation[QStringLiteral("time")] = m_pDocView->ElapsedMs();
    m_pDocView->RaiseDocDestroy(m_operation);
    qDebug().noquote() << "[JSON][DESTROY]::" << Compact(m_operation);
    return m_operation;
}

// A new draw takes its id from the page stack's counter and belongs to the page shown now, whereas
// buildRedraw repeats the sprite's stored id and may name another page.
const QJsonObject& TsSpriteManager::buildDraw(TsSprite* sprite)
{
    return raiseDraw(sprite, m_pDocView->CurrentPage(), m_pDocView->PageStack()->counter(), sprite->dataObject(),
                     "[JSON][DRAW]::");
}

const QJsonObject& TsSpriteManager::buildRedraw(TsSprite* sprite, int page)
{
    return raiseDraw(sprite, page, sprite->id(), sprite->sentData(), "[JSON][REDRAW]::");
}

const QJsonObject& TsSpriteManager::raiseDraw(TsSprite* sprite, int page, int id, const QJsonObject& data,
                                              const char* logTag)
{
    const QSize size = m_pDocView->PageSizeAt(page);
    startOperation("draw");
    m_operation[QStringLiteral("page")] = pageKey(page);
    m_operation[QStringLiteral("width")] = size.width();
    m_operation[QStringLiteral("height")] = size.height();
    m_operation[QStringLiteral("id")] = id;
    m_operation[QStringLiteral("time")] = m_pDocView->ElapsedMs();
    m_operation[QStringLiteral("color")] = sprite->color().name(QColor::HexRgb);
    m_operation[QStringLiteral("weight")] = sprite->weight();
    m_operation[QStringLiteral("type")] = sprite->typeName();
    m_operation[QStringLiteral("data")] = data;
    m_pDocView->RaiseSpriteDrawn(m_operation);
    qDebug().noquote() << logTag << Compact(m_operation);
    return m_operation;
}

// An erase is sent as a "draw" of type "eraser". The outer "id" is the operation's own number from
// the stack, while the id inside "data" names what is erased; onClearPage passes 0 there after
// emptying the whole page.
const QJsonObject& TsSpriteManager::buildErase(int id)
{
    const QSize size = m_pDocView->PageSize();
    startOperation("draw");
    m_operation[QStringLiteral("page")] = pageKey(m_pDocView->CurrentPage());
    m_operation[QStringLiteral("width")] = size.width();
    m_operation[QStringLiteral("height")] = size.height();
    m_operation[QStringLiteral("id")] = m_pDocView->PageStack()->counter();
    m_operation[QStringLiteral("time")] = m_pDocView->ElapsedMs();
    m_operation[QStringLiteral("type")] = QStringLiteral("eraser");
    m_operation[QStringLiteral("data")] = QJsonObject{{QStringLiteral("id"), id}};
    m_pDocView->RaiseSpriteDrawn(m_operation);
    qDebug().noquote() << "[JSON][ERASER]::" << Compact(m_operation);
    return m_operation;
}

const QJsonObject& TsSpriteManager::buildSwitch()
{
    return buildSwitch(m_pDocView->CurrentPage());
}

const QJsonObject& TsSpriteManager::buildSwitch(int page)
{
    const QSize size = m_pDocView->PageSizeAt(page);
    startOperation("switch");
    m_operation[QStringLiteral("page")] = pageKey(page);
    m_operation[QStringLiteral("url")] = QString();
    m_operation[QStringLiteral("width")] = size.width();
    m_operation[QStringLiteral("height")] = size.height();
    m_operation[QStringLiteral("time")] = m_pDocView->ElapsedMs();
    m_pDocView->RaisePageChanged(m_operation);
    qDebug().noquote() << "[JSON][SWITCH]::" << Compact(m_operation);
    return m_operation;
}

void TsSpriteManager::updateCursor(int code)
{
    Qt::CursorShape shape = Qt::ArrowCursor;
    switch (code) {
    case TS_SPRITE_MOVE: shape = Qt::OpenHandCursor; break;
    case TS_SPRITE_ERASER:
    case TS_SPRITE_ERASER_ALL:
    case TS_SPRITE_ARROW: shape = Qt::ArrowCursor; break;
    case TS_SPRITE_LINE:
    case TS_SPRITE_RECT:
    case TS_SPRITE_ELLIPSE:
    case TS_SPRITE_PEN: shape = Qt::CrossCursor; break;
    case TS_SPRITE_TEXT: shape = Qt::IBeamCursor; break;
    default: qDebug() << "Unknown Sprite type" << code; break;
    }
    m_pDocView->CanvasWidget()->setCursor(shape);
}

// The check looks at the outgoing tool, so an open text is committed even when the text tool is
// chosen again.
void TsSpriteManager::setTool(int code)
{
    if (m_nTool == TS_SPRITE_TEXT)
        commitOpenText();
    updateCursor(code);
    m_nTool = code;
}

// Opening the menu that is already current hides it and shows it again, because toggleShow always
// shows; a second click on its button therefore puts a dragged menu back under the strip.
void TsSpriteManager::showMenu(TsSpriteMenu* menu)
{
    if (m_pCurrentMenu) {
        m_pCurrentMenu->button()->setChecked(false);
        m_pCurrentMenu->hide();
    }
    m_pCurrentMenu = menu;
    // The buttons are auto-exclusive siblings, so checking this one also unchecks the others.
    menu->button()->setChecked(true);
    menu->toggleShow();
    // Each menu keeps its own picks, and opening it makes them current. A picker the menu lacks
    // leaves the manager's value alone: opening the text menu changes colour and font size but not
    // the line width.
    if (TsTypePicker* types = menu->typePicker())
        setTool(types->currentType());
    if (TsColorPicker* colors = menu->colorPicker())
        m_color = colors->currentColor();
    if (TsWidthPicker* widths = menu->widthPicker())
        m_nWidth = widths->currentWidth();
    if (TsFontPicker* fonts = menu->fontPicker())
        m_nFontSize = fonts->currentSize();
}

// showMenu first applies whatever type the menu last had, then the menu's selectType announces the
// wanted one through onTypeChanged. Asking for the ellipse while the shape menu stands on the
// rectangle sets the rectangle briefly, then the ellipse.
void TsSpriteManager::selectType(int code)
{
    for (TsSpriteMenu* menu : m_menus) {
        if (menu->typePicker()->hasType(code)) {
            showMenu(menu);
            menu->selectType(code);
            return;
        }
    }
    qDebug() << "no such menu holds type:" << code;
}

void TsSpriteManager::cleanupTextSprite()
{
    if (!m_pOpenText)
        return;
    qDebug() << "cleanup last TextSprite";
    commitOpenText();
}

// A count of 0 or less, or a negative page, leaves that part of the pager unchanged. The count
// goes first so that the page is set against the new total.
void TsSpriteManager::setPages(int current, int count)
{
    if (count > 0)
        m_pPager->setPageCount(count);
    if (current >= 0)
        m_pPager->setPage(current);
}

// m_pCurrentMenu and the tool stay as they are, which lets reshowMenu bring the same menu back.
void TsSpriteManager::hideMenu()
{
    if (m_pCurrentMenu)
        m_pCurrentMenu->hide();
}

void TsSpriteManager::reshowMenu()
{
    if (!m_pCurrentMenu)
        return;
    m_pCurrentMenu->button()->setChecked(true);
    m_pCurrentMenu->toggleShow();
}

// Runs on real clicks only: setChecked in showMenu does not emit clicked, so the two cannot call
// each other in a loop.
void TsSpriteManager::onButton(TsSpriteMenu* menu)
{
    showMenu(menu);
    setTool(menu->typePicker()->currentType());
}

// The strip button takes the picked type's icon, so choosing the ellipse in the shape menu changes
// that menu's button too.
void TsSpriteManager::onTypeChanged(TsSpriteMenu* menu, TsSpriteType code)
{
    qDebug() << "mgr::" << this;
    setTool(code);
    menu->button()->setImages(TsSpriteIcon(code));
    emit menu->menuUpdated();
}

void TsSpriteManager::onClearPage(TsSpriteType code)
{
    if (code == TS_SPRITE_ERASER_ALL) {
        if (TsSpriteStack* stack = m_pDocView->PageStack())
            stack->clear();
        // The canvas shows the emptied page at once, as the service's copy does.
        m_pDocView->CanvasWidget()->update();
        buildErase(0);
        // Picking the eraser resets the eraser menu's choice; without it, the next opening of that
        // menu would make clear-all the current tool. The pick re-enters this method with
        // TS_SPRITE_ERASER, which skips this branch, so the page is not cleared again.
        selectType(TS_SPRITE_ERASER);
        selectType(TS_SPRITE_MOVE);
    }
    updateCursor(TS_SPRITE_ARROW);
}

// Each menu gets a cell as wide as the strip is high, and the 6 has to match the number of menus
// added in the constructor. On a strip 800 by 34, x starts at 596 and the sixth button sits at
// 766, ending at 796; a seventh would start at 800, outside the strip.
void TsSpriteManager::layoutStrip()
{
    const int h = height();
    int x = width() - h * 6;
    for (TsSpriteMenu* menu : m_menus) {
        TsMenuButton* button = menu->button();
        button->move(x, 2);
        button->resize(QSize(h - 4, h - 4).boundedTo(button->maximumSize()));
        x += h;
    }
    m_pPager->move(0, 0);
}

void TsSpriteManager::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(244, 244, 244));
    layoutStrip();
}

void TsSpriteManager::resizeEvent(QResizeEvent*)
{
    layoutStrip();
}
