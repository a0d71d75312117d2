/*
 * Builds the floating tool menus by placing pickers side by side, and carries their changes to the
 * sprite manager. Each menu's constructor adds its pickers from left to right, and every one
 * starts with a type picker because the manager reads it without a check when a button is clicked.
 * A width, colour or font pick is stored in the manager and then announced by menuUpdated, which
 * the manager answers by committing any open text. The menus also follow mouse drags and pass the
 * Shift key on to the canvas.
 */
#include "TsSpriteMenu.h"

#include "TsSpriteHost.h"
#include "TsSpriteManager.h"
#include "TsSpritePickers.h"

#include <QCursor>
#include <QDebug>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace {

constexpr int kPickerHeight = 35;
constexpr int kMenuHeight = 40;

}  // namespace

// The result is a prefix, not a loadable image path: callers append "-on", "-off" or "-hover",
// giving for instance ":/image/sprite/type-pen-off".
QString TsSpriteIcon(int code)
{
    switch (code) {
    case TS_SPRITE_MOVE: return QStringLiteral(":/image/sprite/type-move");
    case TS_SPRITE_ERASER: return QStringLiteral(":/image/sprite/type-eraser");
    case TS_SPRITE_ERASER_ALL: return QStringLiteral(":/image/sprite/type-eraser-all");
    case TS_SPRITE_LINE: return QStringLiteral(":/image/sprite/type-line");
    case TS_SPRITE_RECT: return QStringLiteral(":/image/sprite/type-shape-rect");
    case TS_SPRITE_ELLIPSE: return QStringLiteral(":/image/sprite/type-shape-ellipse");
    case TS_SPRITE_PEN: return QStringLiteral(":/image/sprite/type-pen");
    case TS_SPRITE_TEXT: return QStringLiteral(":/image/sprite/type-text");
    default: return QString();
    }
}

TsMenuButton::TsMenuButton(const QSize& size, QWidget* parent) : QPushButton(parent)
{
    setFixedSize(size);
    setFlat(true);
}

void TsMenuButton::setImages(const QString& iconBase)
{
    m_strOn = iconBase + QStringLiteral("-on");
    m_strOff = iconBase + QStringLiteral("-off");
    m_strHover = iconBase + QStringLiteral("-hover");
    setStyleSheet(TsThreeImageStyle(iconBase));
}

TsSpriteMenu::TsSpriteMenu(TsSpriteHost* view, TsSpriteManager* manager, int height)
    : QDialog(manager, Qt::Dialog | Qt::FramelessWindowHint), m_nHeight(height), m_pDocView(view),
      m_pManager(manager)
{
    hide();
}

TsSpriteMenu::~TsSpriteMenu()
{
    // Each picker is also a child of this dialog; deleting it here removes it from the child list
    // first, and deleting a picker that was never added is a no-op on null.
    delete m_pTypePicker;
    delete m_pColorPicker;
    delete m_pWidthPicker;
    delete m_pFontPicker;
}

// Call order is screen order. m_nNextX holds the left edge of the next picker, and the menu is
// refitted after every addition. A width picker 89 wide moves it on by 94, and with height 35 in a
// menu of 40 it sits at y = 2, since the division drops the half.
void TsSpriteMenu::addPicker(QWidget* picker)
{
    m_nPickerY = (m_nHeight - picker->height()) / 2;
    picker->move(m_nNextX, m_nPickerY);
    m_nNextX += picker->width() + m_nGap;
    setFixedSize(m_nNextX, m_nHeight);
}

// Adding a type selects the first one again, so the first code listed becomes the menu's initial
// choice: the rectangle for shapes, the plain eraser for the eraser menu.
void TsSpriteMenu::addTypePicker(std::initializer_list<TsSpriteType> codes)
{
    m_pTypePicker = new TsTypePicker(kPickerHeight, this);
    for (TsSpriteType code : codes)
        m_pTypePicker->addType(code, TsSpriteIcon(code));
    addPicker(m_pTypePicker);
}

void TsSpriteMenu::addWidthPicker()
{
    m_pWidthPicker = new TsWidthPicker(kPickerHeight, this);
    addPicker(m_pWidthPicker);
    // The picker chose its default inside its constructor, before this connection, so that choice
    // does not reach the manager here. The manager reads it in showMenu when the menu opens.
    connect(m_pWidthPicker, &TsWidthPicker::widthChanged, this, [this](int& width) {
        m_pManager->setLineWidth(width);
        emit menuUpdated();
    });
}

void TsSpriteMenu::addColorPicker()
{
    // Takes the full menu height instead of kPickerHeight, so addPicker places it at y = 0.
    m_pColorPicker = new TsColorPicker(m_nHeight, this);
    addPicker(m_pColorPicker);
    connect(m_pColorPicker, &TsColorPicker::colorChanged, this, [this](QColor& color) {
        m_pManager->setColor(color);
        emit menuUpdated();
    });
}

void TsSpriteMenu::addFontPicker()
{
    m_pFontPicker = new TsFontPicker(16, kPickerHeight, this);
    addPicker(m_pFontPicker);
    connect(m_pFontPicker, &TsFontPicker::fontChanged, this, [this](int& size) {
        m_pManager->setFontSize(size);
        emit menuUpdated();
    });
}

bool TsSpriteMenu::selectType(int code)
{
    return m_pTypePicker && m_pTypePicker->selectType(code);
}

// A dialog is a window of its own and moves in screen coordinates, hence mapToGlobal. For a view
// 800 wide and a menu 300 wide, the left edge lands 495 pixels into the view. The menu's width
// must be final by then.
void TsSpriteMenu::placeUnderStrip()
{
    QWidget* view = m_pDocView->HostWidget();
    move(view->mapToGlobal(QPoint(view->width() - width() - 5, 35)));
}

void TsSpriteMenu::toggleShow()
{
    placeUnderStrip();
    show();
}

void TsSpriteMenu::toggleHide()
{
    hide();
}

// Only presses that no picker control accepts arrive here, so the menu is dragged by its free
// areas.
void TsSpriteMenu::mousePressEvent(QMouseEvent* event)
{
    m_bDragging = true;
    m_pressPos = event->pos();
    setCursor(Qt::DragMoveCursor);
}

void TsSpriteMenu::mouseMoveEvent(QMouseEvent* event)
{
    // Subtracting the grab point keeps it under the cursor: grabbed at (10, 8) with the cursor now
    // at (510, 208), the menu moves to (500, 200). This works because the frameless window has no
    // title bar to offset.
    if (m_bDragging)
        move(event->globalPos() - m_pressPos);
}

void TsSpriteMenu::mouseReleaseEvent(QMouseEvent*)
{
    m_bDragging = false;
    setCursor(Qt::ArrowCursor);
}

void TsSpriteMenu::keyPressEvent(QKeyEvent* event)
{
    if (event->key() != Qt::Key_Shift) {
        // Other keys keep the dialog's own handling, such as Escape closing it.
        QDialog::keyPressEvent(event);
        return;
    }
    // Shift constrains shapes on the canvas; the canvas only sees it with the focus.
    qDebug() << "capture shift+..";
    m_pDocView->CanvasWidget()->setFocus();
    m_pDocView->SetCanvasShift(true);
}

void TsSpriteMenu::keyReleaseEvent(QKeyEvent* event)
{
    if (event->key() != Qt::Key_Shift) {
        QDialog::keyReleaseEvent(event);
        return;
    }
    qDebug() << "capture shift-..";
    // The canvas is in another window and gains focus only once that window is active, so the
    // release may still come here. Ignoring it would leave the canvas in its Shift state.
    m_pDocView->SetCanvasShift(false);
}

void TsSpriteMenu::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(242, 242, 242));
    // The pen is centred on the edge, so only about half of its 4 pixels shows inside the menu.
    painter.setPen(QPen(QColor(209, 209, 209), 4));
    painter.drawRect(rect());
}

// The type picker is needed even though it is never seen, because the manager finds the menu and
// its tool code through it.
TsMoveSpriteMenu::TsMoveSpriteMenu(TsSpriteHost* view, TsSpriteManager* manager) : TsSpriteMenu(view, manager, 0)
{
    addTypePicker({TS_SPRITE_MOVE});
    // Showing it shows nothing: the move tool has no settings.
    setFixedSize(0, 0);
}

TsPenSpriteMenu::TsPenSpriteMenu(TsSpriteHost* view, TsSpriteManager* manager)
    : TsSpriteMenu(view, manager, kMenuHeight)
{
    addTypePicker({TS_SPRITE_PEN});
    addWidthPicker();
    addColorPicker();
}

TsLineSpriteMenu::TsLineSpriteMenu(TsSpriteHost* view, TsSpriteManager* manager)
    : TsSpriteMenu(view, manager, kMenuHeight)
{
    addTypePicker({TS_SPRITE_LINE});
    addWidthPicker();
    addColorPicker();
}

TsShapeSpriteMenu::TsShapeSpriteMenu(TsSpriteHost* view, TsSpriteManager* manager)
    : TsSpriteMenu(view, manager, kMenuHeight)
{
    addTypePicker({TS_SPRITE_RECT, TS_SPRITE_ELLIPSE});
    addWidthPicker();
    addColorPicker();
}

TsTextSpriteMenu::TsTextSpriteMenu(TsSpriteHost* view, TsSpriteManager* manager)
    : TsSpriteMenu(view, manager, kMenuHeight)
{
    addTypePicker({TS_SPRITE_TEXT});
    addFontPicker();
    addColorPicker();
}

TsEraserSpriteMenu::TsEraserSpriteMenu(TsSpriteHost* view, TsSpriteManager* manager)
    : TsSpriteMenu(view, manager, kMenuHeight)
{
    addTypePicker({TS_SPRITE_ERASER, TS_SPRITE_ERASER_ALL});
}
