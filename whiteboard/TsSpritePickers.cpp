/*
 * Provides the small controls inside the tool menus for choosing a tool type, line width, colour
 * or font size. In the first three, an area reports a mouse press by its own signal, and its
 * picker records the value and emits a changed signal; the font picker does the same from its
 * combo box text. Each picker sets its default while being constructed, before an owner can
 * connect, so owners have to read the starting value themselves. Type, width and colour picks
 * happen on the press, not on the release.
 */
#include "TsSpritePickers.h"

#include <QComboBox>
#include <QDebug>
#include <QMouseEvent>
#include <QPainter>

namespace {

// TsWidthPicker's fixed size assumes three entries, and kDefaultWidth has to be one of them or
// reset checks nothing.
const int kWidths[] = {2, 5, 10};
const int kFontSizes[] = {16, 20, 24, 28, 32};
// Laid out in rows of seven; the picker's height has room for two rows, so a fifteenth colour
// would start a third.
const Qt::GlobalColor kPalette[] = {Qt::black,   Qt::red,      Qt::green,    Qt::blue,       Qt::yellow,
                                    Qt::cyan,    Qt::magenta,  Qt::gray,     Qt::darkRed,    Qt::darkGreen,
                                    Qt::darkBlue, Qt::darkYellow, Qt::darkCyan, Qt::darkMagenta};
constexpr int kDefaultWidth = 5;
constexpr int kDefaultFontIndex = 2;  // 24pt

}  // namespace

QString TsThreeImageStyle(const QString& iconBase, const QString& extra, const QString& checkedExtra)
{
    QString style = QStringLiteral(
        "QPushButton{%1background-image: url(\"__off__\");background-position: center;"
        "background-repeat: no-repeat;}"
        "QPushButton:hover{background-image: url(\"__hover__\");}"
        "QPushButton:checked{%2background-image: url(\"__on__\");}");
    style = style.arg(extra.isEmpty() ? QStringLiteral("border: none;") : extra, checkedExtra);
    // The image names go in after arg has run, so a "%1" inside iconBase would not be taken for a
    // placeholder.
    style.replace(QStringLiteral("__off__"), iconBase + QStringLiteral("-off"));
    style.replace(QStringLiteral("__hover__"), iconBase + QStringLiteral("-hover"));
    style.replace(QStringLiteral("__on__"), iconBase + QStringLiteral("-on"));
    return style;
}

TsTypeArea::TsTypeArea(const QString& iconBase, TsSpriteType code, int size, QWidget* parent)
    : QPushButton(parent), m_strIconBase(iconBase), m_code(code), m_nSize(size)
{
    setFixedSize(size, size);
    setCheckable(true);
    setAutoExclusive(true);
    setFlat(true);
    if (!iconBase.isEmpty())
        setStyleSheet(TsThreeImageStyle(iconBase, QStringLiteral("border: 1px solid #9d9d9d;border-radius: 2px;"),
                                        QStringLiteral("border: 1px solid #6d6d6d;")));
}

void TsTypeArea::mousePressEvent(QMouseEvent* event)
{
    // The base class only marks the button as pressed here; the check mark changes on release,
    // after the pick has already been announced.
    QPushButton::mousePressEvent(event);
    emit pickType(m_code);
}

TsTypePicker::TsTypePicker(int height, QWidget* parent) : QWidget(parent), m_nAreaSize(height - 10)
{
    // Index 0 holds a hidden placeholder, so real areas start at 1 and the number of types is
    // m_areas.size() - 1. It is neither checkable nor exclusive, which keeps it out of the areas'
    // exclusive choice.
    auto* placeholder = new TsTypeArea(QString(), TS_SPRITE_NONE, 0, this);
    placeholder->setAutoExclusive(false);
    placeholder->setCheckable(false);
    placeholder->hide();
    m_areas.append(placeholder);
    setFixedSize(2 * m_nMargin, height);
}

void TsTypePicker::addType(TsSpriteType code, const QString& iconBase)
{
    // k counts the real areas before this one and gives its column. With areas 25 wide, the second
    // starts one area and one spacing after the first; the width below then covers 50 pixels of
    // areas, one spacing and both margins.
    const int k = m_areas.size() - 1;
    auto* area = new TsTypeArea(iconBase, code, m_nAreaSize, this);
    area->move(m_nMargin + (m_nAreaSize + m_nSpacing) * k, m_nMargin);
    connect(area, &TsTypeArea::pickType, this, &TsTypePicker::onPick);
    // A pick can move the choice elsewhere before the click that made it checks its own area
    // (clearing the page hands the eraser menu back to the eraser): the check follows the choice.
    connect(area, &QAbstractButton::clicked, this, [this] {
        if (TsTypeArea* current = findArea(m_nCurrent))
            current->setChecked(true);
    });
    m_areas.append(area);
    const int n = m_areas.size() - 1;
    setFixedSize(2 * m_nMargin + (n - 1) * m_nSpacing + n * m_nAreaSize, 2 * m_nMargin + m_nAreaSize);
    // Returns to the first type after every addition, so a type added later would undo the user's
    // choice. It relies on the connection above to reach onPick.
    selectType(m_areas[1]->code());
}

// Starts at 1 to skip the placeholder, so TS_SPRITE_NONE is not matched by it. If a code was added
// twice, the first area is returned.
TsTypeArea* TsTypePicker::findArea(int code) const
{
    for (int i = 1; i < m_areas.size(); ++i) {
        if (m_areas[i]->code() == code)
            return m_areas[i];
    }
    return nullptr;
}

bool TsTypePicker::selectType(int code)
{
    TsTypeArea* area = findArea(code);
    if (!area)
        return false;
    // Checked before the signal because a listener may select another type during it, as clearing
    // the page does; checking afterwards would override that newer choice. The signal goes out
    // even if the type was already current.
    area->setChecked(true);
    emit area->pickType(area->code());
    return true;
}

void TsTypePicker::onPick(TsSpriteType code)
{
    // Stored before the signal and not touched after it, so a pick made by a listener in the
    // meantime is the one that remains.
    m_nCurrent = code;
    emit typeChanged(code);
}

TsWidthArea::TsWidthArea(int value, int size, QWidget* parent) : QPushButton(parent), m_nValue(value), m_nSize(size)
{
    setFixedSize(size, size);
    setCheckable(true);
    setAutoExclusive(true);
    setFlat(true);
    setStyleSheet(QStringLiteral("QPushButton{border: 1px solid #9d9d9d;border-radius: 2px;}"
                                 "QPushButton:checked{border: 1px solid #6d6d6d;background: #dfe9ff;}"));
}

void TsWidthArea::mousePressEvent(QMouseEvent* event)
{
    QPushButton::mousePressEvent(event);
    emit pickWidth(m_nValue);
}

void TsWidthArea::paintEvent(QPaintEvent* event)
{
    QPushButton::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    // Integer halving gives radii of 1, 2 and 5 for the widths 2, 5 and 10.
    const int r = m_nValue / 2;
    painter.drawEllipse(QPoint(m_nSize / 2, m_nSize / 2), r, r);
}

TsWidthPicker::TsWidthPicker(int height, QWidget* parent) : QWidget(parent)
{
    const int size = height - 10;
    int x = 5;
    for (int value : kWidths) {
        auto* area = new TsWidthArea(value, size, this);
        area->move(x, 5);
        x += size + 3;
        connect(area, &TsWidthArea::pickWidth, this, [this](int width) {
            m_nWidth = width;
            emit widthChanged(width);
        });
        m_areas.append(area);
    }
    // For a height of 35 the areas are 25 wide at x = 5, 33 and 61; the last ends at 86, inside
    // the fixed width of 89.
    setFixedSize(3 * height - 16, height);
    reset();
}

void TsWidthPicker::reset()
{
    for (TsWidthArea* area : m_areas) {
        if (area->value() == kDefaultWidth) {
            area->setChecked(true);
            // Going through the area's signal updates m_nWidth and announces the width just as a
            // press would.
            emit area->pickWidth(kDefaultWidth);
        }
    }
}

TsColorArea::TsColorArea(const QColor& color, int size, QWidget* parent)
    : QWidget(parent), m_color(color), m_nSize(size)
{
    setFixedSize(size, size);
}

void TsColorArea::mousePressEvent(QMouseEvent*)
{
    emit pickColor(m_color);
}

void TsColorArea::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(157, 157, 157));
    // Leaves a one-pixel grey frame around the colour.
    painter.fillRect(rect().adjusted(1, 1, -1, -1), m_color);
}

TsColorPicker::TsColorPicker(int height, QWidget* parent) : QWidget(parent)
{
    m_pCurrent = new TsColorArea(Qt::red, height - 10, this);
    m_pCurrent->move(5, 5);
    // Two swatch rows and their gap match the large swatch. At height 40, b is 14 and the rows
    // start at y = 5 and 21, so the second ends at 35, as the large one does. Swatch 9 falls in
    // column 2 of row 1, at (72, 21).
    const int b = (height - 12) / 2;
    for (int i = 0; i < static_cast<int>(sizeof kPalette / sizeof kPalette[0]); ++i) {
        auto* swatch = new TsColorArea(kPalette[i], b, this);
        swatch->move(height + (i % 7) * (b + 2), (i / 7) * (b + 2) + 5);
        connect(swatch, &TsColorArea::pickColor, this, [this](QColor color) {
            m_pCurrent->setColor(color);
            emit colorChanged(color);
        });
        m_swatches.append(swatch);
    }
    setFixedSize(height + 7 * b + 17, height);
    reset();
}

// Unlike a press on a palette swatch, this emits no colorChanged, so a connected owner keeps its
// old colour until it reads the picker again.
void TsColorPicker::reset()
{
    // The big swatch announces its own colour; nothing listens to it.
    m_pCurrent->setColor(Qt::red);
    emit m_pCurrent->pickColor(m_pCurrent->color());
}

TsFontPicker::TsFontPicker(int startSize, int height, QWidget* parent) : QWidget(parent), m_nSize(startSize)
{
    m_pCombo = new QComboBox(this);
    m_pCombo->move(10, 5);
    m_pCombo->setFixedSize(2 * height - 20, height - 10);
    m_pCombo->setStyleSheet(QStringLiteral(
        "QComboBox{border: 1px solid gray;border-radius: 3px;padding: 1px 4px 1px 3px;}"
        "QComboBox::drop-down{subcontrol-origin: padding;subcontrol-position: top right;width: 14px;"
        "border-left-width: 1px;border-left-color: darkgray;border-left-style: solid;"
        "border-top-right-radius: 3px;border-bottom-right-radius: 3px;}"
        "QComboBox::down-arrow{image: url(\":/image/other/menu-arrow-down\");}"));
    for (int size : kFontSizes)
        m_pCombo->addItem(QStringLiteral("%0pt").arg(size));
    // Connected after the items are added, because the first item put into an empty combo box
    // becomes current and would otherwise run onText with "16pt".
    connect(m_pCombo, &QComboBox::currentTextChanged, this, &TsFontPicker::onText);
    setFixedSize(2 * (height - 10) + 15, height);
    reset();
}

void TsFontPicker::reset()
{
    // Set directly because the combo box emits nothing when its index is already the default;
    // otherwise onText sets the same 24 again and announces it.
    m_nSize = kFontSizes[kDefaultFontIndex];
    m_pCombo->setCurrentIndex(kDefaultFontIndex);
}

// "24pt" becomes 24. Text without a whole number, such as that of an emptied box, keeps the
// previous size and sends no signal.
void TsFontPicker::onText(const QString& text)
{
    QString number = text;
    number.remove(QStringLiteral("pt"));
    bool ok = false;
    const int size = number.toInt(&ok, 10);
    qDebug() << "font:" << text << size;
    if (!ok)
        return;
    m_nSize = size;
    emit fontChanged(m_nSize);
}
