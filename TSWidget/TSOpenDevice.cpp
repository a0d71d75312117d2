/*
 * Builds the device dialog and leaves the choice in public members for the caller. Both device
 * lists are filled once, in the constructor. Picking a video device shows one of two rows: display
 * modes for a name containing Blackmagic, otherwise the resolutions that device reports.
 * Confirming needs both a video and an audio device; without them a message appears and the dialog
 * stays open, otherwise the texts and check boxes are copied and the dialog is accepted.
 */
#include "TSOpenDevice.h"

#include "TsDShowDeviceDiscovery.h"
#include "TsMessageBox.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <vector>

namespace {
// These texts are both what the list shows and what m_strMode hands out, so a changed spelling
// changes the result. The constructor preselects HD 1080i 50 by text, which works only while that
// entry is spelled the same here.
const char* const kCardModes[] = {
    "NTSC",           "NTSC 23.98",     "PAL",            "NTSC Progressive", "PAL Progressive", "HD 1080p 23.98",
    "HD 1080p 24",    "HD 1080p 25",    "HD 1080p 29.97", "HD 1080p 30",      "HD 1080i 50",     "HD 1080i 59.94",
    "HD 1080i 60.00", "HD 1080p 50",    "HD 1080p 59.94", "HD 1080p 60.00",   "HD 720p 50",      "HD 720p 59.94",
    "HD 720p 60",     "2K 23.98",       "2K 24",          "2K 25",            "2K DCI 23.98",    "2K DCI 24",
    "2K DCI 25",      "4K 2160p 23.98", "4K 2160p 24",    "4K 2160p 25",      "4K 2160p 29.97",  "4K 2160p 30",
    "4k DCI 23.98",   "4k DCI 24",      "4k DCI 25",
};

// Wider pictures than this are not offered.
constexpr int kMaxOfferedWidth = 1920;

// The field may come without a parent: the row takes it over and so owns it, and hiding the
// returned row hides label and field together.
QWidget* LabelledRow(const QString& labelName, const QString& text, QWidget* field, QWidget* parent, QLabel** label)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    *label = new QLabel(text, row);
    (*label)->setObjectName(labelName);
    layout->addWidget(*label);
    field->setParent(row);
    layout->addWidget(field);
    layout->addStretch();
    return row;
}
}  // namespace

TSOpenDevice::TSOpenDevice(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("选择设备"));
    setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint);
    resize(340, 241);
    auto* top = new QVBoxLayout(this);
    QLabel* label = nullptr;

    m_pVideoList = new QComboBox;
    m_pVideoList->setObjectName("m_pVideoList");
    m_pVideoList->setFixedWidth(200);
    top->addWidget(LabelledRow("label", QStringLiteral("选择视频设备"), m_pVideoList, this, &label));

    m_pAudioList = new QComboBox;
    m_pAudioList->setObjectName("m_pAudioList");
    m_pAudioList->setFixedWidth(200);
    top->addWidget(LabelledRow("label_2", QStringLiteral("选择音频设备"), m_pAudioList, this, &label));

    m_pResolutionCombox = new QComboBox;
    m_pResolutionCombox->setObjectName("m_pResolutionCombox");
    m_pResolutionCombox->setFixedWidth(150);
    m_pUsbSet = LabelledRow("label_3", QStringLiteral("分辨率："), m_pResolutionCombox, this, &label);
    m_pUsbSet->setObjectName("m_pUsbSet");
    top->addWidget(m_pUsbSet);

    m_pMode = new QComboBox;
    m_pMode->setObjectName("m_pMode");
    m_pMode->setFixedWidth(150);
    m_pBalckMagicSet = LabelledRow("label_4", QStringLiteral("模  式："), m_pMode, this, &label);
    m_pBalckMagicSet->setObjectName("m_pBalckMagicSet");
    top->addWidget(m_pBalckMagicSet);

    m_pCommonSet = new QWidget(this);
    m_pCommonSet->setObjectName("m_pCommonSet");
    auto* common = new QHBoxLayout(m_pCommonSet);
    common->setContentsMargins(0, 0, 0, 0);
    m_pEraseTop = new QCheckBox(QStringLiteral("抹掉顶行"), m_pCommonSet);
    m_pEraseTop->setObjectName("m_pEraseTop");
    m_pDeinterlanceCombox = new QCheckBox(QStringLiteral("反交错"), m_pCommonSet);
    m_pDeinterlanceCombox->setObjectName("m_pDeinterlanceCombox");
    common->addWidget(m_pEraseTop);
    common->addWidget(m_pDeinterlanceCombox);
    common->addStretch();
    top->addWidget(m_pCommonSet);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    m_pSure = new QPushButton(QStringLiteral("确定"), this);
    m_pSure->setObjectName("m_pSure");
    buttons->addWidget(m_pSure);
    top->addLayout(buttons);

    m_pEraseTop->hide();
    for (const char* mode : kCardModes)
        m_pMode->addItem(QString::fromUtf8(mode));
    m_pMode->setCurrentText(QStringLiteral("HD 1080i 50"));
    m_pBalckMagicSet->hide();
    m_pUsbSet->hide();

    TsDShowDeviceDiscovery* discovery = TsDShowDeviceDiscovery::GetInstance();
    std::vector<DShowAudioDevice> audio;
    discovery->GetAudioDevices(audio);
    for (const DShowAudioDevice& device : audio)
        m_pAudioList->addItem(QString::fromUtf8(device.name.c_str()));
    std::vector<DShowVideoDevice> video;
    discovery->GetVideoDevices(video);
    for (const DShowVideoDevice& device : video)
        m_pVideoList->addItem(QString::fromUtf8(device.name.c_str()));
    // A combo box selects its first entry by itself once filled. Going back to -1 makes the user
    // pick both devices on purpose, and it is this -1 that slotSure tests for.
    m_pAudioList->setCurrentIndex(-1);
    m_pVideoList->setCurrentIndex(-1);

    connect(m_pSure, &QPushButton::clicked, this, &TSOpenDevice::slotSure);
    // textActivated fires only on the user's choice, so filling the list or resetting its index
    // does not run slotSelectVideo.
    connect(m_pVideoList, &QComboBox::textActivated, this, &TSOpenDevice::slotSelectVideo);
}

void TSOpenDevice::slotSure()
{
    // The indexes are stored before the check, so after a refused confirm they may hold -1.
    m_iVideoIndex = m_pVideoList->currentIndex();
    m_iAudioIndex = m_pAudioList->currentIndex();
    if (m_iVideoIndex < 0 || m_iAudioIndex < 0) {
        TsMessageBox::information(this, QStringLiteral("提示"), QStringLiteral("请选择音视频输入"));
        return;
    }
    m_strVideoName = m_pVideoList->currentText();
    m_strAudioName = m_pAudioList->currentText();
    // Both texts are taken whichever row is visible: with a camera m_strMode still holds the mode
    // list's current entry, so which one counts depends on the video device.
    m_strResolution = m_pResolutionCombox->currentText();
    m_strMode = m_pMode->currentText();
    m_bEraseTop = m_pEraseTop->isChecked();
    m_bDeinterlace = m_pDeinterlanceCombox->isChecked();
    accept();
}

void TSOpenDevice::slotSelectVideo(QString strVideoName)
{
    if (strVideoName.contains(QStringLiteral("Blackmagic"), Qt::CaseSensitive)) {
        m_pBalckMagicSet->show();
        m_pUsbSet->hide();
        return;
    }
    std::vector<DShowVideoDevice> video;
    // The devices are asked for again because the combo box keeps only names, not formats. Of two
    // devices with the same name the first supplies the resolutions.
    TsDShowDeviceDiscovery::GetInstance()->GetVideoDevices(video);
    for (const DShowVideoDevice& device : video) {
        if (QString::fromUtf8(device.name.c_str()) != strVideoName)
            continue;
        m_pResolutionCombox->clear();
        for (const DShowVideoFormat& format : device.formats) {
            if (format.width <= kMaxOfferedWidth)
                m_pResolutionCombox->addItem(QStringLiteral("%1*%2").arg(format.width).arg(format.height));
        }
        // The last offered size is preselected. With 640 x 480, 1920 x 1080 and 3840 x 2160 the
        // third is left out, so index 1, "1920*1080", is chosen; with no size left the index is -1
        // and the resolution text is empty.
        m_pResolutionCombox->setCurrentIndex(m_pResolutionCombox->count() - 1);
        break;
    }
    m_pBalckMagicSet->hide();
    m_pUsbSet->show();
}
