/*
 * Restores the button that matches the stored layout, then turns each preset click or slider move
 * into one write of the settings store. Positions are fractions with y counted upwards: x 0 is
 * left and 1 right, y 0 is bottom and 1 top. Presets send constants through WritePreset, sliders
 * send their values through WriteSliders, which ends in WritePreset too. The constructor sets the
 * controls before it connects them, and LoadSliders blocks the slider signals, so showing a stored
 * layout does not run the slots. There is no apply or cancel step: closing the dialog keeps what
 * was written last.
 */
#include "TSPipDlg.h"

#include "TSEducationConfigManger.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>

namespace {
// Size fraction shared by the four corner presets; a custom layout that starts from off uses it
// too, as slider value 30.
constexpr float kPresetSize = 0.3f;

QPushButton* LayoutButton(QWidget* parent, const QString& off, const QString& on)
{
    auto* button = new QPushButton(parent);
    button->setCheckable(true);
    // Auto-exclusive buttons with one parent act as a group: checking one unchecks the rest, and a
    // click cannot uncheck the current one. The custom button joins the same group because it has
    // the same parent.
    button->setAutoExclusive(true);
    button->setMinimumSize(86, 86);
    const QString root = QStringLiteral(":/TSEducationClientEx/Resources/Channel/");
    button->setStyleSheet(QString("QPushButton{border:none;border-image:url(%1%2);}"
                                  "QPushButton:checked{border-image:url(%1%3);}")
                              .arg(root, off, on));
    return button;
}

// Turns a fraction into a slider position, cut to a whole number and held to 0-99, the default
// range of a QSlider. A stored 0.3 gives 30. A stored 1 gives 99, so once a slider is moved after
// a right or top preset, 0.99 is written for that axis.
int SliderValue(float fraction)
{
    return std::clamp(static_cast<int>(fraction * 100), 0, 99);
}
}  // namespace

TSPipDlg::TSPipDlg(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("画中画"));
    resize(339, 306);
    setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint);

    m_pPipOff = LayoutButton(this, "pip_set_off.png", "pip_set_on.png");
    m_pPipLeftTop = LayoutButton(this, "pip_lefttop_off.png", "pip_lefttop_on.png");
    m_pPipRightTop = LayoutButton(this, "pip_righttop_off.png", "pip_righttop_on.png");
    m_pPipLeftBotton = LayoutButton(this, "pip_letfbotton_off.png", "pip_leftbotton_on.png");
    m_pPipRightBotton = LayoutButton(this, "pip_rightbotton_off.png", "pip_rightbotton_on.png");
    m_pSelfSet = new QPushButton(QStringLiteral("自定义"), this);
    m_pSelfSet->setCheckable(true);
    m_pSelfSet->setAutoExclusive(true);
    m_pSelfSet->setFixedSize(86, 86);
    m_pPipOff->setObjectName("m_pPipOff");
    m_pPipLeftTop->setObjectName("m_pPipLeftTop");
    m_pPipRightTop->setObjectName("m_pPipRightTop");
    m_pPipLeftBotton->setObjectName("m_pPipLeftBotton");
    m_pPipRightBotton->setObjectName("m_pPipRightBotton");
    m_pSelfSet->setObjectName("m_pSelfSet");

    auto* grid = new QGridLayout();
    grid->addWidget(m_pPipOff, 0, 0);
    grid->addWidget(m_pPipLeftTop, 0, 1);
    grid->addWidget(m_pPipRightTop, 0, 2);
    grid->addWidget(m_pPipLeftBotton, 1, 0);
    grid->addWidget(m_pPipRightBotton, 1, 1);
    grid->addWidget(m_pSelfSet, 1, 2);

    m_pAdvanceSet = new QWidget(this);
    m_pAdvanceSet->setMinimumHeight(100);
    auto* sliders = new QGridLayout(m_pAdvanceSet);
    m_posSize = new QSlider(Qt::Horizontal, m_pAdvanceSet);
    m_posX = new QSlider(Qt::Horizontal, m_pAdvanceSet);
    m_posY = new QSlider(Qt::Horizontal, m_pAdvanceSet);
    m_pAdvanceSet->setObjectName(QStringLiteral("m_pAdvanceSet"));
    m_posSize->setObjectName(QStringLiteral("m_posSize"));
    m_posX->setObjectName(QStringLiteral("m_posX"));
    m_posY->setObjectName(QStringLiteral("m_posY"));
    auto* sizeLabel = new QLabel(QStringLiteral("大小比例："), m_pAdvanceSet);
    auto* xLabel = new QLabel(QStringLiteral("X轴位置："), m_pAdvanceSet);
    auto* yLabel = new QLabel(QStringLiteral("Y轴位置："), m_pAdvanceSet);
    sizeLabel->setObjectName(QStringLiteral("label_3"));
    xLabel->setObjectName(QStringLiteral("label"));
    yLabel->setObjectName(QStringLiteral("label_2"));
    sliders->addWidget(sizeLabel, 0, 0);
    sliders->addWidget(m_posSize, 0, 1);
    sliders->addWidget(xLabel, 1, 0);
    sliders->addWidget(m_posX, 1, 1);
    sliders->addWidget(yLabel, 2, 0);
    sliders->addWidget(m_posY, 2, 1);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addWidget(m_pAdvanceSet);
    m_pAdvanceSet->hide();

    // These values stand when there is no settings store, so the dialog then opens with the off
    // button checked.
    bool on = false;
    float x = 0, y = 0, size = 0;
    if (TSEducationConfigManger* store = TSEducationConfigManger::GetInstance())
        store->getPipConfig(&on, &x, &y, &size);
    // Exact comparison works because the presets write exactly 0 and 1. Size takes no part: a
    // stored x 0, y 0 selects the bottom-left button whatever its size. Other positions, such as
    // 0.25, fall through to the custom branch.
    if (!on)
        m_pPipOff->setChecked(true);
    else if (x == 0 && y == 1)
        m_pPipLeftTop->setChecked(true);
    else if (x == 1 && y == 1)
        m_pPipRightTop->setChecked(true);
    else if (x == 0 && y == 0)
        m_pPipLeftBotton->setChecked(true);
    else if (x == 1 && y == 0)
        m_pPipRightBotton->setChecked(true);
    else {
        // The sliders are not connected yet, so these calls write nothing. The store is then given
        // the unrounded values it already held: a size of 0.255 shows as 25 but stays 0.255 until
        // a slider moves.
        m_posSize->setValue(static_cast<int>(size * 100));
        m_posX->setValue(static_cast<int>(x * 100));
        m_posY->setValue(static_cast<int>(y * 100));
        WritePreset(on, x, y, size);
        m_pSelfSet->setChecked(true);
        m_pAdvanceSet->show();
    }

    // The buttons are connected by clicked, which setChecked does not raise. The sliders use
    // valueChanged, which setValue raises as well, hence the blockers in LoadSliders.
    connect(m_pPipOff, &QPushButton::clicked, this, &TSPipDlg::slotPipOff);
    connect(m_pPipLeftTop, &QPushButton::clicked, this, &TSPipDlg::slotLeftTop);
    connect(m_pPipRightTop, &QPushButton::clicked, this, &TSPipDlg::slotRightTop);
    connect(m_pPipLeftBotton, &QPushButton::clicked, this, &TSPipDlg::slotLeftButton);
    connect(m_pPipRightBotton, &QPushButton::clicked, this, &TSPipDlg::slotRightButton);
    connect(m_pSelfSet, &QPushButton::clicked, this, &TSPipDlg::slotSelfSet);
    connect(m_posX, &QSlider::valueChanged, this, &TSPipDlg::slotPosX);
    connect(m_posY, &QSlider::valueChanged, this, &TSPipDlg::slotPosY);
    connect(m_posSize, &QSlider::valueChanged, this, &TSPipDlg::slotPosSize);
}

void TSPipDlg::WritePreset(bool on, float x, float y, float size)
{
    if (TSEducationConfigManger* store = TSEducationConfigManger::GetInstance())
        store->setPipConfig(on, x, y, size);
}

void TSPipDlg::WriteSliders()
{
    // One move writes all three values and turns the inset on: sliders at 25, 50 and 30 store x
    // 0.25, y 0.5, size 0.3.
    WritePreset(true, m_posX->value() / 100.0f, m_posY->value() / 100.0f, m_posSize->value() / 100.0f);
}

void TSPipDlg::LoadSliders()
{
    bool on = false;
    float x = 0, y = 0, size = 0;
    if (TSEducationConfigManger* store = TSEducationConfigManger::GetInstance())
        store->getPipConfig(&on, &x, &y, &size);
    // Off has no inset to keep: the sliders start from a visible one.
    const QSignalBlocker blockSize(m_posSize), blockX(m_posX), blockY(m_posY);
    // The blockers last to the end of the method. Without them the first setValue would store a
    // mix of the new value and the two old ones. From the top-right preset the sliders become 30,
    // 99, 99; from off they become 30, 0, 0.
    m_posSize->setValue(on ? SliderValue(size) : SliderValue(kPresetSize));
    m_posX->setValue(on ? SliderValue(x) : 0);
    m_posY->setValue(on ? SliderValue(y) : 0);
}

void TSPipDlg::slotPipOff()
{
    // Clears the numbers together with the flag, which is why LoadSliders does not use the stored
    // ones while the inset is off.
    WritePreset(false, 0, 0, 0);
    m_pAdvanceSet->hide();
}

void TSPipDlg::slotLeftTop()
{
    WritePreset(true, 0, 1, kPresetSize);
    m_pAdvanceSet->hide();
}

void TSPipDlg::slotRightTop()
{
    WritePreset(true, 1, 1, kPresetSize);
    m_pAdvanceSet->hide();
}

// The bottom-left preset: x 0 is the left edge and y 0 the bottom.
void TSPipDlg::slotLeftButton()
{
    WritePreset(true, 0, 0, kPresetSize);
    m_pAdvanceSet->hide();
}

void TSPipDlg::slotRightButton()
{
    WritePreset(true, 1, 0, kPresetSize);
    m_pAdvanceSet->hide();
}

void TSPipDlg::slotSelfSet()
{
    // The first slider move writes all three: they start from the stored layout, so an
    // untouched one keeps its value instead of hiding the inset at size 0.
    LoadSliders();
    // Nothing has been stored yet. Choosing custom and closing the dialog without moving a slider
    // leaves the previous layout, or off, in force.
    m_pAdvanceSet->show();
}

// The argument is not needed, since WriteSliders reads all three sliders and the moved one already
// holds its new value.
void TSPipDlg::slotPosX(int)
{
    WriteSliders();
}

void TSPipDlg::slotPosY(int)
{
    WriteSliders();
}

void TSPipDlg::slotPosSize(int)
{
    WriteSliders();
}
