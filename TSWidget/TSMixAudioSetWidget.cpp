/*
 * Builds the mixing dialog and turns its controls into event-bus signals; nothing comes back from
 * the bus. The source list is refilled in the constructor and again before each show, and the name
 * confirmed last, kept in m_strDeviceName, restores the selection. Confirming sends the switch
 * with the source name and then, when mixing is on, the volume. Slider moves go out at once while
 * the box is checked, without waiting for the confirm button.
 */
#include "TSMixAudioSetWidget.h"

#include "TSEducationEventManger.h"
#include "TsDShowDeviceDiscovery.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include <vector>

namespace {
const char* const kDialogButtonStyle =
    "QPushButton{color:black;border:none;border-image:url(:/TSEducationClientEx/Resources/Common/btn_1.png);}"
    "QPushButton:hover{border-image:url(:/TSEducationClientEx/Resources/Common/btn_hov.png);}"
    "QPushButton:pressed{border-image:url(:/TSEducationClientEx/Resources/Common/btn_press.png);}";
}  // namespace

TSMixAudioSetWidget::TSMixAudioSetWidget(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("混音设置"));
    resize(326, 318);
    setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint);

    m_bMixAudio = new QCheckBox(QStringLiteral("开启混音"), this);
    label = new QLabel(QStringLiteral("选择音频设备："), this);
    m_pAudioDevice = new QComboBox(this);
    m_pVolLabel = new QLabel(QStringLiteral("音量："), this);
    m_pVol = new QSlider(Qt::Horizontal, this);
    m_pSure = new QPushButton(QStringLiteral("确定"), this);
    m_pCancel = new QPushButton(QStringLiteral("取消"), this);
    m_bMixAudio->setObjectName(QStringLiteral("m_bMixAudio"));
    label->setObjectName(QStringLiteral("label"));
    m_pAudioDevice->setObjectName(QStringLiteral("m_pAudioDevice"));
    m_pVolLabel->setObjectName(QStringLiteral("m_pVolLabel"));
    m_pVol->setObjectName(QStringLiteral("m_pVol"));
    m_pSure->setObjectName(QStringLiteral("m_pSure"));
    m_pCancel->setObjectName(QStringLiteral("m_pCancel"));
    for (QPushButton* button : {m_pSure, m_pCancel}) {
        button->setMinimumSize(98, 30);
        button->setStyleSheet(QString::fromLatin1(kDialogButtonStyle));
    }

    m_pMainLayout = new QVBoxLayout(this);
    m_pMainLayout->setObjectName(QStringLiteral("m_pMainLayout"));
    m_pMainLayout->setContentsMargins(0, 0, 0, 0);
    m_pMainLayout->setSpacing(0);
    m_pMainLayout->addWidget(m_bMixAudio);
    auto* deviceRow = new QHBoxLayout();
    deviceRow->addWidget(label);
    deviceRow->addWidget(m_pAudioDevice, 1);
    m_pMainLayout->addLayout(deviceRow);
    auto* volumeRow = new QHBoxLayout();
    volumeRow->addWidget(m_pVolLabel);
    volumeRow->addWidget(m_pVol, 1);
    m_pMainLayout->addLayout(volumeRow);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    buttons->addWidget(m_pSure);
    buttons->addWidget(m_pCancel);
    buttons->addStretch();
    m_pMainLayout->addLayout(buttons);
    setLayout(m_pMainLayout);

    RefreshDeviceList();
    // The range comes before the value, since a QSlider starts with 0 to 99 and would cut 100 down
    // to 99. Both come before the connect below, so setting them sends no volume to the bus.
    m_pVol->setRange(0, 100);
    m_pVol->setValue(100);
    connect(m_pSure, &QPushButton::clicked, this, &TSMixAudioSetWidget::slotMixAudio);
    connect(m_pVol, &QSlider::valueChanged, this, &TSMixAudioSetWidget::slotVolChange);
    connect(m_pCancel, &QPushButton::clicked, this, &QDialog::close);
}

TSMixAudioSetWidget::~TSMixAudioSetWidget() = default;

// The selection is restored by text because rows shift: with two devices 通道2 is row 2, with a
// third it is row 3. A remembered device that is gone gives row -1, and the first entry, which the
// combo box selects by itself when filled, stays current. A choice not yet confirmed is lost here.
void TSMixAudioSetWidget::RefreshDeviceList()
{
    m_pAudioDevice->clear();
    std::vector<DShowAudioDevice> devices;
    TsDShowDeviceDiscovery::GetInstance()->GetAudioDevices(devices);
    for (const DShowAudioDevice& device : devices)
        m_pAudioDevice->addItem(QString::fromStdString(device.name));  // the lists hold UTF-8
    m_pAudioDevice->addItem(QStringLiteral("通道2"));
    m_pAudioDevice->addItem(QStringLiteral("系统声音"));
    if (!m_strDeviceName.isEmpty()) {
        const int row = m_pAudioDevice->findText(m_strDeviceName);
        if (row >= 0)
            m_pAudioDevice->setCurrentIndex(row);
    }
}

void TSMixAudioSetWidget::showEvent(QShowEvent* event)
{
    RefreshDeviceList();
    QDialog::showEvent(event);
}

// The name is remembered even without a bus, so the next refill can find it. The two fixed entries
// keep the list from being empty, so there is a current entry to take.
void TSMixAudioSetWidget::slotMixAudio()
{
    m_strDeviceName = m_pAudioDevice->currentText();
    if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance()) {
        const bool on = m_bMixAudio->isChecked();
        bus->EmitMixAudio(on, m_strDeviceName);
        // A volume set while mixing was off never reached the mix; the new mix starts at it.
        if (on)
            bus->EmitMixAudioVol(m_pVol->value());
    }
    accept();
}

void TSMixAudioSetWidget::slotVolChange(int nVol)
{
    if (!m_bMixAudio->isChecked())
        return;
    if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
        bus->EmitMixAudioVol(nVol);
}
