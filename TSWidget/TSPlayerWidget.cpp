/*
 * Builds one channel strip and turns its buttons and load menu into requests. Opening and closing
 * a source goes over the event bus; play, seek, volume, loop and monitoring leave as the strip's
 * own signals with the channel number. Menu choices fill a record from NewOpenRecord and pass it
 * to OpenRecord, which keeps it for a later reload. Reports come back through slots that check the
 * channel number. SetIndex can change that number at run time, so it is read at the moment of use.
 * A checked play button means playing, while true in SignalPlay means pause.
 */
#include "TSPlayerWidget.h"

#include "TSMixAudioSetWidget.h"
#include "TSPipDlg.h"

#include "OpenUrlWidget.h"
#include "TSAreaCaptureWidget.h"
#include "TSChatManger.h"
#include "TSDesktopDialog.h"
#include "TSEducationEventManger.h"
#include "TSOpenDevice.h"
#include "TSPlayerVolWidget.h"
#include "TsFileDialog.h"
#include "TsLog.h"
#include "TsMessageBox.h"
#include "TsModalDialog.h"
#include "TsWidgetStyles.h"

#include <QAction>
#include <QCursor>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QTime>
#include <QVBoxLayout>

namespace {

const QString kImages = QStringLiteral(":/TSEducationClientEx/Resources/Channel/");

// Picture button: normal at -60 px, hover at 0, pressed (and checked) at -120 px.
QString ButtonStyle(const QString& normal, const QString& hover, const QString& pressed,
                    const QString& checked = QString())
{
    // Each %1 stands for the same image folder, and one call of arg fills all the places.
    QString style = QStringLiteral(
                        "QPushButton{border:none;background-repeat:no-repeat;background-image:url(%1%2);"
                        "background-position:-60px 0px;}"
                        "QPushButton:hover{background-image:url(%1%3);background-position:0px 0px;}"
                        "QPushButton:pressed{background-image:url(%1%4);background-position:-120px 0px;"
                        "padding-top:-15px;padding-bottom:-17px;}")
                        .arg(kImages, normal, hover, pressed);
    // Appended last on purpose: among style rules of equal weight the later one wins, so a checked
    // button keeps its checked picture under the pointer. With no checked picture the rule is left
    // out.
    if (!checked.isEmpty())
        style += QStringLiteral("QPushButton:checked{background-image:url(%1%2);background-position:-120px 0px;"
                                "padding-top:-15px;padding-bottom:-17px;}")
                     .arg(kImages, checked);
    return style;
}

// A button with one picture, and another while checked.
QString CheckedStyle(const QString& normal, const QString& checked)
{
    QString style = QStringLiteral("QPushButton{border:none;background-repeat:no-repeat;background-image:url(%1%2);"
                                   "background-position:-60px 0px;}")
                        .arg(kImages, normal);
    // The volume button passes an empty name here because it is not checkable and needs no second
    // picture.
    if (!checked.isEmpty())
        style += QStringLiteral("QPushButton:checked{background-image:url(%1%2);background-position:-120px 0px;}")
                     .arg(kImages, checked);
    return style;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& tip)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setMinimumSize(20, 24);
    button->setToolTip(tip);
    return button;
}

// Drops the part of a second: 61999 ms is shown as 61 seconds.
QString FormatHms(qlonglong ms)
{
    return TsFormatHms(ms / 1000);
}

// Data of a stream entry of the load menu: name and address, copied when the menu is built.
constexpr int kStreamName = 0;
// Also the test for a stream entry in slotOpenURL: its data list must be longer than this index.
constexpr int kStreamAddress = 1;

// The idle text, in the same "position/total" form that ShowPlayTime writes.
const QString kTimeZero = QStringLiteral("00:00:00/00:00:00");

}  // namespace

TSPlayerWidget::TSPlayerWidget(int iIndex, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("TSPlayerWidget"));
    // A local variable in spite of its prefix; the strip owns the layout because it is passed as
    // parent.
    auto* m_stMainLayout = new QVBoxLayout(this);
    m_stMainLayout->setObjectName(QStringLiteral("m_stMainLayout"));
    m_stMainLayout->setSpacing(0);
    m_stMainLayout->setContentsMargins(0, 0, 0, 0);

    m_pstTitleWidget = new QWidget(this);
    m_pstTitleWidget->setObjectName(QStringLiteral("m_pstTitleWidget"));
    m_pstTitleWidget->setFixedHeight(28);
    m_pstTitleWidget->setAutoFillBackground(true);
    QPalette titlePalette = m_pstTitleWidget->palette();
    titlePalette.setColor(QPalette::Window, QColor(62, 71, 91));
    m_pstTitleWidget->setPalette(titlePalette);
    auto* titleLayout = new QHBoxLayout(m_pstTitleWidget);
    titleLayout->setSpacing(6);
    titleLayout->setContentsMargins(0, 0, 0, 0);
    m_pTitleName = new QLabel(QStringLiteral("通道"), m_pstTitleWidget);
    m_pTitleName->setObjectName(QStringLiteral("m_pTitleName"));
    QFont titleFont(QStringLiteral("微软雅黑"), 10);
    titleFont.setBold(true);
    m_pTitleName->setFont(titleFont);
    m_pTitleName->setStyleSheet(QStringLiteral("color: white;"));
    titleLayout->addWidget(m_pTitleName);
    titleLayout->addSpacerItem(new QSpacerItem(135, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));

    m_pChangeVideo = MakeButton(m_pstTitleWidget, "m_pChangeVideo", QStringLiteral("切换"));
    m_pChangeVideo->setStyleSheet(ButtonStyle(QStringLiteral("exchange_1.png"), QStringLiteral("exchange_2.png"),
                                              QStringLiteral("exchange_3.png")));
    m_pMonitorAudio = MakeButton(m_pstTitleWidget, "m_pMonitorAudio", QStringLiteral("监听"));
    m_pMonitorAudio->setCheckable(true);
    m_pMonitorAudio->setMinimumSize(24, 24);
    m_pMonitorAudio->setMaximumSize(24, 24);
    m_pMonitorAudio->setStyleSheet(ButtonStyle(QStringLiteral("monitor_3.png"), QStringLiteral("monitor_6.png"),
                                               QStringLiteral("monitor_7.png"), QStringLiteral("monitor_1.png")));
    m_pPIP = MakeButton(m_pstTitleWidget, "m_pPIP", QStringLiteral("画中画"));
    m_pPIP->setStyleSheet(
        ButtonStyle(QStringLiteral("PIP_3.png"), QStringLiteral("PIP_1.png"), QStringLiteral("PIP_2.png")));
    m_pMixAudio = MakeButton(m_pstTitleWidget, "m_pMixAudio", QStringLiteral("混音"));
    m_pMixAudio->setStyleSheet(ButtonStyle(QStringLiteral("mixAudio_1.png"), QStringLiteral("mixAudio_2.png"),
                                           QStringLiteral("mixAudio_3.png")));
    m_pOpenfileBTN = MakeButton(m_pstTitleWidget, "m_pOpenfileBTN", QStringLiteral("加载资源"));
    m_pOpenfileBTN->setStyleSheet(
        ButtonStyle(QStringLiteral("open_1.png"), QStringLiteral("open_3.png"), QStringLiteral("open_2.png")));
    for (QPushButton* button : {m_pChangeVideo, m_pMonitorAudio, m_pPIP, m_pMixAudio, m_pOpenfileBTN})
        titleLayout->addWidget(button);
    m_stMainLayout->addWidget(m_pstTitleWidget);

    // The picture area, fixed at 16:9. Open records carry a pointer to this widget, so it has to
    // stay the same object for the life of the strip, across exchanges too.
    m_pstPlayWidget = new QWidget(this);
    m_pstPlayWidget->setObjectName(QStringLiteral("m_pstPlayWidget"));
    m_pstPlayWidget->setFixedSize(320, 180);
    m_pstPlayWidget->setStyleSheet(QStringLiteral("background-color: rgb(0, 0, 0);"));
    m_pstPlayWidget->setAttribute(Qt::WA_StyledBackground, true);
    m_stMainLayout->addWidget(m_pstPlayWidget);

    auto* controls = new QHBoxLayout();
    controls->setSpacing(6);
    m_pPlay = MakeButton(this, "m_pPlay", QString());
    m_pPlay->setCheckable(true);
    m_pPlay->setStyleSheet(CheckedStyle(QStringLiteral("start.png"), QStringLiteral("stop.png")));
    m_pTestSlider = new QSlider(Qt::Horizontal, this);
    m_pTestSlider->setObjectName(QStringLiteral("m_pTestSlider"));
    m_pTestSlider->setStyleSheet(QStringLiteral(
        "QSlider::groove:horizontal{background:white;height:2px;}"
        "QSlider::sub-page:horizontal{background:rgb(255, 87, 18);height:2px;}"
        "QSlider::handle:horizontal{image:url(%1slider.png);width:18px;height:18px;margin:-8px 0;}")
                                     .arg(kImages));
    m_pstTime = new QLabel(kTimeZero, this);
    m_pstTime->setObjectName(QStringLiteral("m_pstTime"));
    m_pstTime->setStyleSheet(QStringLiteral("color: white;"));
    m_pLoop = MakeButton(this, "m_pLoop", QStringLiteral("循环"));
    m_pLoop->setCheckable(true);
    m_pLoop->setStyleSheet(CheckedStyle(QStringLiteral("loopOff.png"), QStringLiteral("loopOn.png")));
    m_pVol = MakeButton(this, "m_pVol", QStringLiteral("音量"));
    m_pVol->setStyleSheet(CheckedStyle(QStringLiteral("Val_2.png"), QString()));
    controls->addWidget(m_pPlay);
    controls->addWidget(m_pTestSlider);
    controls->addWidget(m_pstTime);
    controls->addWidget(m_pLoop);
    controls->addWidget(m_pVol);
    m_stMainLayout->addLayout(controls);

    m_pLoop->hide();
    m_iIndex = iIndex;
    setAutoFillBackground(true);
    QPalette stripPalette = palette();
    stripPalette.setColor(QPalette::Window, QColor(46, 52, 65));
    setPalette(stripPalette);
    m_stOpenVideo = struOpenVideo();
    // Must exist before SetIndex is called, because SetIndex passes the channel number on to it.
    // The strip is not given to it as parent; the smart pointer owns it.
    m_pAreaCapture = std::make_unique<TSAreaCaptureWidget>(iIndex);
    SetIndex(iIndex);
    // The slider counts in percent of the running time, and both ShowPlayTime and slotSeekReleased
    // rely on that. The default maximum would be 99.
    m_pTestSlider->setRange(0, 100);
    // A child of the strip, reused for each click on the volume button, so it remembers the chosen
    // volume between showings.
    m_pVolWidget = new TSPlayerVolWidget(this);

    connect(m_pVolWidget, &TSPlayerVolWidget::signalVolChanged, this, &TSPlayerWidget::slotVolChanged);
    connect(m_pChangeVideo, &QPushButton::clicked, this, &TSPlayerWidget::slotExChange);
    connect(m_pOpenfileBTN, &QPushButton::clicked, this, &TSPlayerWidget::slotOpenMenu);
    connect(m_pMixAudio, &QPushButton::clicked, this, &TSPlayerWidget::slotMixAudio);
    connect(m_pLoop, &QPushButton::clicked, this, &TSPlayerWidget::slotLoop);
    connect(m_pPlay, &QPushButton::clicked, this, &TSPlayerWidget::slotPlayOrPause);
    connect(m_pVol, &QPushButton::clicked, this, &TSPlayerWidget::slotSetVol);
    connect(m_pMonitorAudio, &QPushButton::clicked, this, &TSPlayerWidget::slotMonitorAudio);
    connect(m_pPIP, &QPushButton::clicked, this, &TSPlayerWidget::slotPIP);
    // These three signals come from the user's handling of the thumb and not from setValue, so the
    // progress updates in ShowPlayTime cannot start a seek.
    connect(m_pTestSlider, &QSlider::sliderPressed, this, &TSPlayerWidget::slotSeekPressed);
    connect(m_pTestSlider, &QSlider::sliderMoved, this, &TSPlayerWidget::slotSeek);
    connect(m_pTestSlider, &QSlider::sliderReleased, this, &TSPlayerWidget::slotSeekReleased);
    if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance()) {
        // Both strips listen to the guest events; the slots decide which strip acts.
        connect(bus, &TSEducationEventManger::SignalJiabinLiveStart, this, &TSPlayerWidget::slotsJiabinLiveStart);
        connect(bus, &TSEducationEventManger::SignalUndoInvite, this, &TSPlayerWidget::slotsJiabinLiveLeave);
    }
}

TSPlayerWidget::~TSPlayerWidget()
{
    // Deletes the dialog while the strip's own members still exist, ahead of the child clean-up in
    // the QWidget destructor. The pointer is null if the dialog was never opened or has been given
    // up, and deleting null does nothing.
    delete m_pMixAudioDlg.data();
}


// Called at construction and again at each exchange. It changes only what depends on the number;
// the source record, the guest state and the play controls stay with the strip. The title counts
// from one, so index 0 is shown as 通道1.
void TSPlayerWidget::SetIndex(int index)
{
    m_iIndex = index;
    // Channel 0 mixes sound in; channel 1 can be exchanged and laid into channel 0.
    m_pMixAudio->setVisible(index == 0);
    m_pChangeVideo->setVisible(index != 0);
    m_pPIP->setVisible(index != 0);
    m_pTitleName->setText(QStringLiteral("通道%1").arg(index + 1));
    m_pAreaCapture->SetIndex(index);
    update();
}

void TSPlayerWidget::ResetPlayState()
{
    // Unchecking in code raises no clicked signal, so neither this nor the monitoring button below
    // sends a request to the channel. Doing it first also makes slotPlayerTime drop late reports,
    // which would otherwise overwrite the zeroed time.
    m_pPlay->setChecked(false);
    m_pAreaCapture->hide();
    m_pMonitorAudio->setChecked(false);
    m_pstTime->setText(kTimeZero);
    m_pTestSlider->setValue(0);
    // Through the pop-up's signal the channel hears the volume again.
    m_pVolWidget->ResetVolume();
}

void TSPlayerWidget::ShowPlayTime(qlonglong llTime, qlonglong llTotalTime)
{
    // Both times are in milliseconds. The product comes before the division to keep the percentage
    // in whole numbers: 30000 of 120000 gives 25, where dividing first would give 0. With a total
    // of zero the label is still written, but the slider stays put and nothing is divided.
    m_pstTime->setText(FormatHms(llTime) + QLatin1Char('/') + FormatHms(llTotalTime));
    if (llTotalTime > 0)
        m_pTestSlider->setValue(static_cast<int>(llTime * 100 / llTotalTime));
}

// Starts a record with the strip's present channel number and picture area; the caller adds the
// source. A set pOwner also marks the record as filled, which is what slotRefresh tests. The cast
// is needed because the method is const while the record takes a plain pointer.
struOpenVideo TSPlayerWidget::NewOpenRecord() const
{
    struOpenVideo record;
    record.iIndex = m_iIndex;
    record.pWidget = m_pstPlayWidget;
    record.pOwner = const_cast<TSPlayerWidget*>(this);
    return record;
}

void TSPlayerWidget::slotExChange()
{
    // Only asks for the exchange. The strip does not renumber itself; its new number arrives
    // through SetIndex when the channel column swaps the strips.
    if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
        bus->EmitExchangeVideo();
}

void TSPlayerWidget::OpenRecord(const struOpenVideo& record)
{
    // The record is kept before the request goes out, so a reload can repeat it. Clearing the
    // guest flag at the same time means that a guest's withdrawal arriving later cannot close this
    // new source.
    m_stOpenVideo = record;
    m_bShowingGuest = false;
    if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
        bus->EmitOpenVideo(m_stOpenVideo);
    // Shows the strip as playing once the request is sent; setChecked raises no clicked signal, so
    // no SignalPlay follows.
    m_pPlay->setChecked(true);
}

void TSPlayerWidget::slotOpenMenu()
{
    TSChatManger* chat = TSChatManger::GetInstance();
    // Answered later; the menu shows the streams of the previous answer.
    if (chat)
        chat->GetChanelList();

    // Both menus live on the stack. addMenu does not take ownership, so the submenu needs its own
    // variable that lasts as long as the main menu is in use.
    QMenu menu;
    QMenu streams(QStringLiteral("关联网络流接入"));
    if (chat && !chat->m_chanelMap.isEmpty()) {
        for (auto it = chat->m_chanelMap.constBegin(); it != chat->m_chanelMap.constEnd(); ++it) {
            // The label goes through TsButtonText, so the entry's data keeps the untouched name,
            // and the slot reads that instead of the label.
            QAction* action = streams.addAction(TsButtonText(it.key()));
            action->setData(QStringList{it.key(), it.value()});
            connect(action, &QAction::triggered, this, &TSPlayerWidget::slotOpenURL);
        }
        menu.addMenu(&streams);
    }
    menu.addAction(QStringLiteral("接入设备"), this, &TSPlayerWidget::slotOpenDivece);
    menu.addAction(QStringLiteral("桌面共享"), this, &TSPlayerWidget::slotDesktop);
    menu.addAction(QStringLiteral("打开视频文件"), this, &TSPlayerWidget::slotOpenFile);
    menu.addAction(QStringLiteral("打开图片"), this, &TSPlayerWidget::slotOpenImage);
    // Shares slotOpenURL with the stream entries but has no data, which makes the slot ask for an
    // address.
    menu.addAction(QStringLiteral("网络流输入"), this, &TSPlayerWidget::slotOpenURL);
    menu.addAction(QStringLiteral("重载"), this, &TSPlayerWidget::slotRefresh);
    menu.addAction(QStringLiteral("清空"), this, &TSPlayerWidget::slotClear);
    TsModalDialog::ExecMenu(&menu, QCursor::pos());
}

void TSPlayerWidget::slotOpenDivece()
{
    TSOpenDevice dialog(this);
    if (TsModalDialog::Exec(&dialog) != QDialog::Accepted)
        return;
    // Built after the dialog has closed, so it carries the channel number the strip has then, not
    // the one it had when the dialog opened.
    struOpenVideo record = NewOpenRecord();
    // Source types set in this code: 1 is a media file, 2 a picture, 3 a network address and 4 a
    // capture device. For the desktop the type comes from its dialog.
    record.iType = 4;
    record.iAudioIndex = dialog.m_iAudioIndex;
    record.iVideoIndex = dialog.m_iVideoIndex;
    record.strVideoName = dialog.m_strVideoName;
    record.strAudioName = dialog.m_strAudioName;
    record.bEraseTopLine = dialog.m_bEraseTop;
    record.bDeinterlace = dialog.m_bDeinterlace;
    record.strResolution = dialog.m_strResolution;
    record.strDisplayMode = dialog.m_strMode;
    OpenRecord(record);
}

void TSPlayerWidget::slotOpenImage()
{
    const QString path = TsFileDialog::GetOpenFileName(nullptr, QStringLiteral("打开图片文件"));
    // An empty path means that no file was chosen; the strip keeps its present source and record.
    if (path.isEmpty())
        return;
    struOpenVideo record = NewOpenRecord();
    record.iType = 2;
    record.strPath = path;
    OpenRecord(record);
}

void TSPlayerWidget::slotOpenFile()
{
    const QString path = TsFileDialog::GetOpenFileName(nullptr, QStringLiteral("打开音视频文件"));
    if (path.isEmpty())
        return;
    struOpenVideo record = NewOpenRecord();
    record.iType = 1;
    record.strPath = path;
    OpenRecord(record);
}

// A stream entry carries its name and address; the typed-address entry carries nothing, so a
// stream that happens to be called "网络流输入" still opens its own address.
void TSPlayerWidget::slotOpenURL()
{
    // sender() is null when the slot is called directly instead of by a signal. The list is then
    // empty, as for the typed-address entry, and the address dialog opens.
    auto* action = qobject_cast<QAction*>(sender());
    const QStringList stream = action ? action->data().toStringList() : QStringList();
    QString address;
    // A stream entry carries two strings, so 2 > 1 takes this branch; an entry without data gives
    // an empty list and goes to the dialog.
    if (stream.size() > kStreamAddress) {
        address = stream[kStreamAddress].trimmed();
        // A stream whose address is blank is logged and dropped here, so what the channel shows
        // now is not replaced by an empty source.
        if (address.isEmpty()) {
            TS_LOG_WARNING("channel %d: stream %s has no address, nothing opened", m_iIndex,
                           stream[kStreamName].toUtf8().constData());
            return;
        }
    } else {
        OpenUrlWidget dialog;
        if (TsModalDialog::Exec(&dialog) != QDialog::Accepted)
            return;
        address = dialog.GetUrl();
    }
    struOpenVideo record = NewOpenRecord();
    record.iType = 3;
    record.strPath = address;
    OpenRecord(record);
}

void TSPlayerWidget::slotDesktop()
{
    TSDesktopDialog dialog(this);
    if (TsModalDialog::Exec(&dialog) != QDialog::Accepted)
        return;
    struOpenVideo record = NewOpenRecord();
    // The type decides how the desktop is captured, so it is taken from the dialog. Rectangle,
    // monitor and window handle are all copied, whichever type was chosen.
    record.iType = dialog.GetCaptureType();
    record.rect = dialog.GetCaptureRect();
    record.iMonitorIndex = dialog.GetMonitorIndex();
    record.iHwnd = dialog.GetWindowHandle();
    OpenRecord(record);
}

// After an exchange the strip is another channel; the reload goes to the channel it is now.
void TSPlayerWidget::slotRefresh()
{
    // The owner is null until something has been opened, and again after slotClear, so a reload
    // then does nothing.
    if (!m_stOpenVideo.pOwner)
        return;
    // A file opened while the strip was channel index 1 is reloaded into index 0 if an exchange
    // came in between. The guest flag is left alone, so a reloaded guest stream can still be
    // closed by its withdrawal.
    m_stOpenVideo.iIndex = m_iIndex;
    if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
        bus->EmitOpenVideo(m_stOpenVideo);
    m_pPlay->setChecked(true);
}

void TSPlayerWidget::slotClear()
{
    // Closes by the present number and then forgets the source, so a later reload has nothing to
    // repeat. The play controls are reset separately, in slotCloseVideoSucess, when the close is
    // reported.
    if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
        bus->EmitCloseVideo(m_iIndex);
    m_stOpenVideo = struOpenVideo();
    m_bShowingGuest = false;
}

void TSPlayerWidget::slotMixAudio()
{
    // One dialog for the life of channel 0, shown without blocking the strip.
    if (!m_pMixAudioDlg)
        m_pMixAudioDlg = new TSMixAudioSetWidget(this);
    // show alone would not bring forward a dialog that is already open behind another window,
    // hence the two calls after it.
    m_pMixAudioDlg->show();
    m_pMixAudioDlg->raise();
    m_pMixAudioDlg->activateWindow();
}

void TSPlayerWidget::slotMonitorAudio()
{
    // clicked comes after the button has toggled, so isChecked is already the state the user asked
    // for.
    emit SignalMonitorAudio(m_iIndex, m_pMonitorAudio->isChecked());
}

void TSPlayerWidget::slotLoop()
{
    emit SignalVideoLoop(m_iIndex, m_pLoop->isChecked());
}

void TSPlayerWidget::slotPlayOrPause()
{
    // The flag is the reverse of the button: a click on a playing strip unchecks it and sends
    // true, to pause; the next click checks it and sends false, to play.
    emit SignalPlay(m_iIndex, !m_pPlay->isChecked());
}

void TSPlayerWidget::slotPIP()
{
    // The result is not looked at, because the dialog stores each choice itself while it is open.
    TSPipDlg dialog(this);
    TsModalDialog::Exec(&dialog);
}

// The guest's stream always goes to whichever strip is channel 1 at that moment.
void TSPlayerWidget::slotsJiabinLiveStart(qlonglong llId, QString strUrl)
{
    if (m_iIndex != 1)
        return;
    // Does not go through OpenRecord, which would mark the channel as no longer showing a guest.
    // The record is kept all the same, so the reload entry can open the guest's stream again.
    m_stOpenVideo = NewOpenRecord();
    m_stOpenVideo.iType = 3;
    m_stOpenVideo.strPath = strUrl;
    m_llGuestId = llId;
    m_bHasGuest = true;
    if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
        bus->EmitOpenVideo(m_stOpenVideo);
    m_bShowingGuest = true;
}

// Only while the channel still holds that guest: a source opened since must not be closed by
// a late withdrawal.
void TSPlayerWidget::slotsJiabinLiveLeave(qlonglong llId)
{
    // Needs a known guest, still on show, with the same id. If guest 7 is on and the teacher opens
    // a file, the showing flag is false and the withdrawal of 7 is ignored. The channel number is
    // not tested: after an exchange the guest's strip can be channel 0, and the close goes to that
    // number.
    if (!m_bHasGuest || !m_bShowingGuest || llId != m_llGuestId)
        return;
    if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
        bus->EmitCloseVideo(m_iIndex);
}

void TSPlayerWidget::slotPlayerTime(qlonglong llTime, qlonglong llTotalTime, int iIndex)
{
    // An unchecked play button means paused, stopped or being dragged. Time reports are dropped
    // then, so they cannot pull the thumb away from the user's hand.
    if (iIndex != m_iIndex || !m_pPlay->isChecked())
        return;
    ShowPlayTime(llTime, llTotalTime);
}

void TSPlayerWidget::slotCloseAreaRect(int iIndex)
{
    // The same report can reach both strips; the number picks the one whose area frame is hidden.
    if (iIndex == m_iIndex)
        m_pAreaCapture->hide();
}

void TSPlayerWidget::slotShowAreaRect(int iIndex)
{
    if (iIndex == m_iIndex)
        m_pAreaCapture->show();
}

void TSPlayerWidget::slotSeekPressed()
{
    // Playback pauses for the length of the drag. setChecked raises no clicked signal, so the
    // pause has to be sent explicitly on the next line.
    m_pPlay->setChecked(false);
    emit SignalPlay(m_iIndex, true);
}

// Dragging sends no seek; only the position at release counts.
void TSPlayerWidget::slotSeek(int /*iValue*/) {}

void TSPlayerWidget::slotSeekReleased()
{
    // Releasing the thumb starts playback even if the strip was paused before the drag. The resume
    // is sent first and the seek after it, with the position in percent: 25 means a quarter of the
    // running time.
    m_pPlay->setChecked(true);
    emit SignalPlay(m_iIndex, false);
    emit SignalFileSeek(m_iIndex, m_pTestSlider->value());
}

void TSPlayerWidget::slotSetVol()
{
    const QPoint pointer = QCursor::pos();
    // Puts the pop-up's lower edge just above the pointer: with its height of 112, a click at y
    // 500 places the top at 388. It then closes by itself when the mouse leaves it.
    m_pVolWidget->move(pointer.x(), pointer.y() - m_pVolWidget->height());
    m_pVolWidget->show();
}

void TSPlayerWidget::slotVolChanged(int iVol)
{
    // Reached by the user's slider moves and also by ResetPlayState, through the pop-up's reset.
    // The channel number is added here because the pop-up does not know it.
    emit SignalVolChanged(m_iIndex, iVol);
}

void TSPlayerWidget::slotCloseVideoSucess(int iIndex)
{
    // Puts the controls back to idle once the close is reported, whichever request caused it; the
    // source record is not touched, so it can be reloaded.
    if (iIndex == m_iIndex)
        ResetPlayState();
}

void TSPlayerWidget::slotOpenVideoFailed(int iIndex, QString strName, QString strReason)
{
    if (iIndex != m_iIndex)
        return;
    // Resets before the message appears, so the strip already looks stopped while the user reads
    // it. The failed record is kept, which lets the reload entry try the same source again.
    ResetPlayState();
    TsMessageBox::notice(this, QStringLiteral("提示"), QStringLiteral("无法打开文件: %1（%2）").arg(strName, strReason));
}

// Raised in the middle of the dialog's own signal when it closes channel 0, so it goes later.
void TSPlayerWidget::slotCloseMixAudio()
{
    if (m_pMixAudioDlg) {
        // The pointer is cleared at once although the dialog lives until the event loop runs
        // again. Otherwise a click on the mix button in between would show a dialog that is about
        // to be deleted instead of making a new one.
        m_pMixAudioDlg->deleteLater();
        m_pMixAudioDlg = nullptr;
    }
}
