/*
 * Edits the live settings while showing a small preview of the chosen camera and microphone. The
 * constructor builds the form, loads the settings, fills the device lists, connects the handlers
 * and starts the preview, in that order. The selected indexes point into both the device vectors
 * and the combos, so InitDeviceList refills them together. Choosing a device stops the preview
 * source and starts a new one, whose queues a timer empties into the preview widget. A device
 * refresh runs in the background and returns to the GUI thread as a queued call. Settings are
 * written only by updateConfig, on save.
 */
#include "TSLiveSetDlg.h"

#include "CSourceProcess.h"
#include "FrameHolder.h"
#include "TSCommon.h"
#include "TSEducationConfigManger.h"
#include "TSLiveAdvanceSetDlg.h"
#include "TsFileDialog.h"
#include "TsLiveDefaults.h"
#include "TsLog.h"
#include "TsModalDialog.h"
#include "TsPhysicalDeviceProcess.h"
#include "TsPreviewWidget.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

namespace {

const QString kCommon = QStringLiteral(":/TSEducationClientEx/Resources/Common/");

// Segment 1 is the left end, 2 the middle, 3 the right end of a row of choices.
QPushButton* Segment(QWidget* parent, const char* name, const QString& text, int segment, int width)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setCheckable(true);
    // Auto-exclusive buttons exclude each other among siblings of one parent. The aspect and
    // quality choices therefore need a row widget each; placed directly on the dialog, all five
    // would form one group with a single choice.
    button->setAutoExclusive(true);
    button->setFixedSize(width, 30);
    // %1 is the resource folder and %2 the segment number, so segment 3 uses unselect_3.png and,
    // when checked, select_3.png.
    button->setStyleSheet(
        QStringLiteral("QPushButton{color:black;border:none;background-repeat:no-repeat;"
                       "background-image:url(%1unselect_%2.png);background-position:-60px 0px;}"
                       "QPushButton:checked{background-image:url(%1select_%2.png);background-position:-120px 0px;"
                       "padding-top:-15px;padding-bottom:-17px;}")
            .arg(kCommon)
            .arg(segment));
    return button;
}

QLabel* Label(QWidget* parent, const char* name, const QString& text)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    return label;
}

QString Stored(const char* key)
{
    return TsReadLiveSetting(key);
}

void Store(const char* key, const QString& value)
{
    if (TSEducationConfigManger* settings = TSEducationConfigManger::GetInstance())
        settings->setUserConfig(key, value);
}

}  // namespace

TSLiveSetDlg::TSLiveSetDlg(QWidget* parent) : QDialog(parent)
{
    TS_VLOG(1, "TSLiveSetDlg");
    // Everything below uses the widgets made here, the preview box included.
    BuildForm();
    m_pPreviewWidget = new TsPreviewWidget(m_pReplayWidget);
    m_pPreviewWidget->show();
    m_pCDN->setEnabled(false);
    LoadConfig();
    // Runs before the selection handlers are connected, so filling the lists starts no preview;
    // the constructor's last line starts the first one.
    InitDeviceList();
    connect(m_pLiveAdvancedSet, &QPushButton::clicked, this, &TSLiveSetDlg::slotAdvancedSet);
    connect(m_pRefreshDievce, &QPushButton::clicked, this, &TSLiveSetDlg::slotRefreshVideo);
    connect(m_bSaveVideo, &QCheckBox::clicked, this, &TSLiveSetDlg::slotSaveVideo);
    connect(m_pSelectSaveAddr, &QPushButton::clicked, this, &TSLiveSetDlg::slotSelectSaveAddr);
    connect(m_butSave, &QPushButton::clicked, this, [this] {
        updateConfig();
        hide();
    });
    connect(m_butExit, &QPushButton::clicked, this, [this] { hide(); });
    // Covers choices made by the user. An index equal to the tracked one means that nothing
    // changed, and the devices are not reopened.
    connect(m_pVideo, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this](int index) {
        if (index == m_iSelectedVideo)
            return;
        // Stored before the restart, because initSourcePreview picks the device by this index.
        m_iSelectedVideo = index;
        OnDeviceSelected();
    });
    // One source carries both picture and sound, so a new microphone restarts the camera as well.
    connect(m_pAudio, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this](int index) {
        if (index == m_iSelectedAudio)
            return;
        m_iSelectedAudio = index;
        OnDeviceSelected();
    });
    initSourcePreview();
}

TSLiveSetDlg::~TSLiveSetDlg()
{
    // The rescan's callback uses this object, so it is dealt with before anything is torn down.
    // StopSourcePreview then still finds the preview widget alive, since child widgets are
    // destroyed later by the base class.
    m_rescan.Abandon();
    StopSourcePreview();
}

// Creates and arranges widgets only; values and connections come afterwards. It installs the
// dialog's layout, so it is meant to run once.
void TSLiveSetDlg::BuildForm()
{
    setObjectName(QStringLiteral("TSLiveSetDlg"));
    setWindowTitle(QStringLiteral("直播设置"));
    setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint);
    setMinimumSize(470, 370);
    setMaximumSize(470, 370);

    m_pReplayWidget = new QWidget(this);
    m_pReplayWidget->setObjectName(QStringLiteral("m_pReplayWidget"));
    // The same 160 x 120 that initSourcePreview asks of the camera.
    m_pReplayWidget->setFixedSize(160, 120);

    auto* form = new QFormLayout;
    m_pVideo = new QComboBox(this);
    m_pVideo->setObjectName(QStringLiteral("m_pVideo"));
    form->addRow(Label(this, "label", QStringLiteral("视频")), m_pVideo);
    m_pAudio = new QComboBox(this);
    m_pAudio->setObjectName(QStringLiteral("m_pAudio"));
    form->addRow(Label(this, "label_2", QStringLiteral("音频")), m_pAudio);
    m_pCDN = new QComboBox(this);
    m_pCDN->setObjectName(QStringLiteral("m_pCDN"));
    form->addRow(Label(this, "label_3", QStringLiteral("线路")), m_pCDN);
    m_pRefreshDievce = new QPushButton(QStringLiteral("刷新设备"), this);
    m_pRefreshDievce->setObjectName(QStringLiteral("m_pRefreshDievce"));
    form->addRow(m_pRefreshDievce);

    auto* top = new QHBoxLayout;
    top->addWidget(m_pReplayWidget, 0, Qt::AlignTop);
    top->addLayout(form, 1);

    auto* aspectLabel = Label(this, "label_4", QStringLiteral("视频窗口比例"));
    aspectLabel->setFixedHeight(30);
    aspectLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    auto* aspectRow = new QWidget(this);
    aspectRow->setObjectName(QStringLiteral("m_pSPBLWidget"));
    aspectRow->setFixedHeight(30);
    auto* aspectLayout = new QHBoxLayout(aspectRow);
    aspectLayout->setContentsMargins(0, 0, 0, 0);
    aspectLayout->setSpacing(0);
    // With two choices there is a left and a right end but no middle segment.
    m_p169 = Segment(aspectRow, "m_p169", QStringLiteral("16:9"), 1, 91);
    m_p43 = Segment(aspectRow, "m_p43", QStringLiteral("4:3"), 3, 91);
    aspectLayout->addWidget(m_p169);
    aspectLayout->addWidget(m_p43);
    aspectLayout->addStretch(1);

    auto* qualityLabel = Label(this, "label_5", QStringLiteral("视频清晰度"));
    auto* qualityRow = new QWidget(this);
    qualityRow->setObjectName(QStringLiteral("m_pQinxiduWidget"));
    qualityRow->setFixedHeight(30);
    auto* qualityLayout = new QHBoxLayout(qualityRow);
    qualityLayout->setContentsMargins(0, 0, 0, 0);
    qualityLayout->setSpacing(0);
    // Three choices use segments 1, 2 and 3 from left to right.
    m_pPuQing = Segment(qualityRow, "m_pPuQing", QStringLiteral("普清"), 1, 91);
    m_pBiaoQing = Segment(qualityRow, "m_pBiaoQing", QStringLiteral("标清"), 2, 90);
    m_pGaoQing = Segment(qualityRow, "m_pGaoQing", QStringLiteral("高清"), 3, 91);
    qualityLayout->addWidget(m_pPuQing);
    qualityLayout->addWidget(m_pBiaoQing);
    qualityLayout->addWidget(m_pGaoQing);
    qualityLayout->addStretch(1);

    m_bSaveVideo = new QCheckBox(QStringLiteral("保存录像"), this);
    m_bSaveVideo->setObjectName(QStringLiteral("m_bSaveVideo"));
    auto* pathRow = new QHBoxLayout;
    pathRow->addWidget(Label(this, "label_6", QStringLiteral("录像保存目录")));
    m_pMp4Path = new QLineEdit(this);
    m_pMp4Path->setObjectName(QStringLiteral("m_pMp4Path"));
    pathRow->addWidget(m_pMp4Path, 1);
    m_pSelectSaveAddr = new QPushButton(QStringLiteral("选择"), this);
    m_pSelectSaveAddr->setObjectName(QStringLiteral("m_pSelectSaveAddr"));
    pathRow->addWidget(m_pSelectSaveAddr);

    m_pLiveAdvancedSet = new QPushButton(QStringLiteral("高级设置"), this);
    m_pLiveAdvancedSet->setObjectName(QStringLiteral("m_pLiveAdvancedSet"));
    m_butSave = new QPushButton(QStringLiteral("保存"), this);
    m_butSave->setObjectName(QStringLiteral("m_butSave"));
    m_butExit = new QPushButton(QStringLiteral("退出"), this);
    m_butExit->setObjectName(QStringLiteral("m_butExit"));
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_pLiveAdvancedSet);
    buttons->addStretch(1);
    buttons->addWidget(m_butSave);
    buttons->addWidget(m_butExit);

    auto* main = new QVBoxLayout(this);
    main->addLayout(top);
    main->addWidget(aspectLabel);
    main->addWidget(aspectRow);
    main->addWidget(qualityLabel);
    main->addWidget(qualityRow);
    main->addWidget(m_bSaveVideo);
    main->addLayout(pathRow);
    main->addStretch(1);
    main->addLayout(buttons);
}

// Unknown values still end in a definite choice: anything but "16:9" selects 4:3, and anything but
// "biaoqing" or "puqing" selects the high quality. Checking one button clears the others in its
// row.
void TSLiveSetDlg::LoadConfig()
{
    // During construction the two device combos are still empty, so this selects nothing in them.
    // The stored devices are picked by InitDeviceList once the items exist.
    const std::pair<const char*, QComboBox*> combos[] = {
        {"live_video_input_type", m_pVideo}, {"live_audio_input_type", m_pAudio}, {"live_cdn", m_pCDN}};
    for (const auto& combo : combos) {
        const QString value = Stored(combo.first);
        if (!value.isEmpty())
            combo.second->setCurrentText(value);
    }
    (Stored("live_video_aspect_ratio") == QLatin1String("16:9") ? m_p169 : m_p43)->setChecked(true);
    const QString resolution = Stored("live_video_resolution");
    if (resolution == QLatin1String("biaoqing"))
        m_pBiaoQing->setChecked(true);
    else if (resolution == QLatin1String("puqing"))
        m_pPuQing->setChecked(true);
    else
        m_pGaoQing->setChecked(true);
    m_pMp4Path->setText(Stored("live_mp4_save_path"));
    m_bSaveVideo->setChecked(Stored("live_mp4_save") == QLatin1String("1"));
    // Called directly because setChecked() does not emit clicked(), the signal this slot is
    // connected to; without it the path controls would not match the box.
    slotSaveVideo();
}

void TSLiveSetDlg::updateConfig()
{
    TS_VLOG(1, "updateConfig");
    // Devices are stored by name rather than index, as an index can mean another device after a
    // rescan or a restart. InitDeviceList looks the name up again.
    Store("live_video_input_type", m_pVideo->currentText());
    Store("live_audio_input_type", m_pAudio->currentText());
    Store("live_cdn", m_pCDN->currentText());
    // One button of the pair is checked, so testing 16:9 is enough.
    Store("live_video_aspect_ratio", m_p169->isChecked() ? QStringLiteral("16:9") : QStringLiteral("4:3"));
    Store("live_video_resolution", m_pBiaoQing->isChecked() ? QStringLiteral("biaoqing")
                                   : m_pPuQing->isChecked() ? QStringLiteral("puqing")
                                                            : QStringLiteral("gaoqing"));
    Store("live_mp4_save", m_bSaveVideo->isChecked() ? QStringLiteral("1") : QStringLiteral("0"));
    // A blank path is replaced before it is stored. With a module directory of /app the setting
    // becomes /app/video_save_, while the edit field stays blank.
    const QString path = m_pMp4Path->text();
    Store("live_mp4_save_path",
          path.isEmpty() ? QString::fromStdString(GetModuleDir()) + QStringLiteral("/video_save_") : path);
    if (TSEducationConfigManger* settings = TSEducationConfigManger::GetInstance())
        settings->save();
}

// Rebuilds the vectors, the combos and both indexes from the discovery object. Vectors and combos
// are filled in the same order, so one index fits both. The selection comes from the stored
// settings, so a choice not yet saved is not kept. The preview is left to the caller.
void TSLiveSetDlg::InitDeviceList()
{
    m_videoDevices.clear();
    m_audioDevices.clear();
    // -1 stands for no device. It remains when a list is empty, and then clears the combo's
    // selection and leaves the device name empty in initSourcePreview.
    m_iSelectedVideo = -1;
    m_iSelectedAudio = -1;
    TsDShowDeviceDiscovery* discovery = TsDShowDeviceDiscovery::GetInstance();
    discovery->GetAudioDevices(m_audioDevices);
    discovery->GetVideoDevices(m_videoDevices);
    if (!m_audioDevices.empty())
        m_iSelectedAudio = 0;
    if (!m_videoDevices.empty())
        m_iSelectedVideo = 0;

    // Filled without the reselection handler: the caller restarts the preview once, instead of
    // an open and a close for every item.
    const QSignalBlocker blockAudio(m_pAudio);
    // Both blockers last to the end of the function, so the final setCurrentIndex calls are silent
    // too.
    const QSignalBlocker blockVideo(m_pVideo);
    m_pAudio->clear();
    for (const DShowAudioDevice& device : m_audioDevices)
        m_pAudio->addItem(QString::fromStdString(device.name));
    m_pVideo->clear();
    for (const DShowVideoDevice& device : m_videoDevices)
        m_pVideo->addItem(QString::fromStdString(device.name));

    // With cameras A and B, a stored "B" gives index 1. A stored "C", perhaps unplugged, gives -1
    // and the first camera stays selected. Of two devices with the same name, the first is taken.
    const int video = m_pVideo->findText(Stored("live_video_input_type"), Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (video >= 0)
        m_iSelectedVideo = video;
    const int audio = m_pAudio->findText(Stored("live_audio_input_type"), Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (audio >= 0)
        m_iSelectedAudio = audio;
    m_pVideo->setCurrentIndex(m_iSelectedVideo);
    m_pAudio->setCurrentIndex(m_iSelectedAudio);
}

// That dialog writes its own keys when saved, and none of them is among those updateConfig writes.
// Its changes therefore stand even if this dialog is left without saving.
void TSLiveSetDlg::slotAdvancedSet()
{
    TSLiveAdvanceSetDlg dialog;
    TsModalDialog::Exec(&dialog);
}

void TSLiveSetDlg::slotRefreshVideo()
{
    if (m_rescan.Running())
        return;  // one rescan at a time; its answer shows the devices of this press too
    // Names are remembered because indexes may shift with the new list; OnDevicesRefreshed
    // compares them to see whether the selection has moved.
    m_refreshVideo = m_pVideo->currentText();
    m_refreshAudio = m_pAudio->currentText();
    // Posted events die with the dialog; the destructor joins the rescan first.
    m_rescan.Start([this] { QMetaObject::invokeMethod(this, [this] { OnDevicesRefreshed(); }, Qt::QueuedConnection); });
}

// Runs on the GUI thread, posted by the rescan, so it may touch the widgets.
void TSLiveSetDlg::OnDevicesRefreshed()
{
    // Joined before the lists are read, so the rescan has finished and a later press can start
    // another.
    m_rescan.Join();
    InitDeviceList();
    // Restarts the preview if none exists or if either selected name differs from the one at the
    // press. When both names are unchanged, the devices are not closed and reopened, even if their
    // positions in the list moved.
    if (!m_pPreviewSource || m_pVideo->currentText() != m_refreshVideo || m_pAudio->currentText() != m_refreshAudio)
        OnDeviceSelected();
}

// Only enables or disables the path controls. The path text is kept, and updateConfig stores it
// even while recording is off.
void TSLiveSetDlg::slotSaveVideo()
{
    const bool on = m_bSaveVideo->isChecked();
    m_pMp4Path->setEnabled(on);
    m_pSelectSaveAddr->setEnabled(on);
}

void TSLiveSetDlg::slotSelectSaveAddr()
{
    const QString folder = TsFileDialog::GetExistingDirectory(nullptr, QStringLiteral("录像文件另存为"));
    // An empty result means that no folder was chosen, and the present path stays.
    if (!folder.isEmpty())
        m_pMp4Path->setText(folder);
}

void TSLiveSetDlg::OnDeviceSelected()
{
    // Must come first: initSourcePreview overwrites both pointers. The old timer would otherwise
    // keep firing as a child of the dialog, and the old source would still exist while the new one
    // was being created.
    StopSourcePreview();
    initSourcePreview();
}

// Expects no preview to be running. It makes a source from the two selected indexes, then the
// timer that polls it.
void TSLiveSetDlg::initSourcePreview()
{
    TS_VLOG(1, "initSourcePreview");
    struSourceParam param;
    // The index is checked for -1 and for the end of the vector; outside that range the name stays
    // empty and the source is started without it.
    if (m_iSelectedVideo >= 0 && m_iSelectedVideo < int(m_videoDevices.size()))
        param.device.strVideoDevice = QString::fromStdString(m_videoDevices[size_t(m_iSelectedVideo)].name);
    param.device.strVideoFormat = QStringLiteral("RGB32");
    if (m_iSelectedAudio >= 0 && m_iSelectedAudio < int(m_audioDevices.size()))
        param.device.strAudioDevice = QString::fromStdString(m_audioDevices[size_t(m_iSelectedAudio)].name);
    // The device's own sample rate.
    param.device.strAudioRate = QStringLiteral("自动");
    // The preview asks for small pictures at ten a second, which is plenty for the box it is shown
    // in.
    param.device.iWidth = 160;
    param.device.iHeight = 120;
    param.device.iFrameRate = 10;
    m_pPreviewSource = std::make_unique<TsPhysicalDeviceProcess>(0, param);
    m_pPreviewSource->Start();

    m_pPreviewTimer = new QTimer(this);
    connect(m_pPreviewTimer, &QTimer::timeout, this, &TSLiveSetDlg::OnPreviewTimer);
    // Polled every 10 ms while a picture is due about every 100 ms, so most ticks find no new
    // picture.
    m_pPreviewTimer->start(10);
}

void TSLiveSetDlg::OnPreviewTimer()
{
    if (!m_pPreviewSource)
        return;
    // Only the newest of each counts; the two queues are emptied independently, so sound shows
    // without a camera and neither falls behind the other.
    std::shared_ptr<FrameHolder> picture;
    // Pops until the queue is empty and keeps the last frame. With three pictures waiting, the
    // first two are dropped and the third is shown, so the preview does not lag behind the camera.
    while (auto next = m_pPreviewSource->PopVideoFrame())
        picture = std::move(next);
    std::shared_ptr<FrameHolder> sound;
    while (auto next = m_pPreviewSource->PopAudioFrame())
        sound = std::move(next);
    // Without a new picture the widget is left alone and nothing is drawn over the previous one.
    if (picture)
        m_pPreviewWidget->SetImage(picture);
    if (sound)
        m_pPreviewWidget->SetAudioLevel(sound);
    if (!picture && !sound)
        TS_VLOG(1, ".");
}

// Can be called again or with nothing running, since each pointer is checked and then emptied. The
// timer goes first, so no tick can reach a source that is being closed.
void TSLiveSetDlg::StopSourcePreview()
{
    if (m_pPreviewTimer) {
        m_pPreviewTimer->stop();
        // Deleted at once rather than later, which is allowed because this is not called from the
        // timer's own slot.
        delete m_pPreviewTimer;
        m_pPreviewTimer = nullptr;
    }
    if (m_pPreviewSource) {
        // The source is closed before it is destroyed.
        m_pPreviewSource->Close();
        m_pPreviewSource.reset();
    }
    // Cleared last, when neither timer nor source is left to deliver another frame.
    if (m_pPreviewWidget)
        m_pPreviewWidget->Clear();
}
