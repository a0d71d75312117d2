// The capture-device dialog over lists the test fills (a virtual camera and a synthetic card).
#include "TSOpenDevice.h"
#include "TsCaptureCard.h"
#include "TsDShowDeviceDiscovery.h"
#include "TsMessageBox.h"

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <gtest/gtest.h>

namespace {

// Runs the device dialog against known devices: SetUp gives the shared discovery object one
// camera, one capture card and one microphone, and the test makes choices in the dialog and reads
// its public members. Message boxes go to a hook that collects title and text, so a refused
// confirmation can be checked without anyone closing a box. The discovery object is reached
// through GetInstance and outlives the fixture, so TearDown takes the camera and card out again.
class OpenDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The modes are registered as 640, 1920, 1921 and 1280 wide but expected in the box as
        // 640, 1280, 1920; 1921 is one pixel over the limit.
        discovery->RegisterVirtualVideoDevice("测试摄像头", "testsrc2",
                                              {{0, 640, 480, 30}, {1, 1920, 1080, 30}, {2, 1921, 1080, 30},
                                               {3, 1280, 720, 30}});
        TsSyntheticCards::Enable(TsSyntheticCardOptions());
        discovery->RefreshDevices();
        // Set after the refresh, so that the refresh cannot replace this list.
        discovery->SetAudioDevicesForTest({{"麦克风", "mic", -1, 50}});
        TsMessageBox::SetTestHook([this](QWidget*, const QString& title, const QString& text) {
            boxes << title + "|" + text;
        });
    }
    void TearDown() override
    {
        // The hook captures this fixture, so it has to go before the fixture does.
        TsMessageBox::SetTestHook(nullptr);
        TsSyntheticCards::Disable();
        discovery->ClearVirtualVideoDevices();
        discovery->RefreshDevices();
    }
    TsDShowDeviceDiscovery* discovery = TsDShowDeviceDiscovery::GetInstance();
    QStringList boxes;
};

TEST_F(OpenDeviceTest, ChoicesFillThePanelsAndTheResults)
{
    TSOpenDevice dialog;
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("选择设备"));
    EXPECT_TRUE(dialog.m_pUsbSet->isHidden());
    EXPECT_TRUE(dialog.m_pBalckMagicSet->isHidden());
    EXPECT_TRUE(dialog.m_pEraseTop->isHidden());
    EXPECT_EQ(dialog.m_pMode->count(), 33);
    EXPECT_EQ(dialog.m_pMode->currentText(), QStringLiteral("HD 1080i 50"));
    EXPECT_EQ(dialog.m_pMode->currentIndex(), 10);
    EXPECT_EQ(dialog.m_pVideoList->count(), 2);
    EXPECT_EQ(dialog.m_pVideoList->currentIndex(), -1);

    // Nothing chosen: the box, and the dialog stays open.
    dialog.m_pSure->click();
    EXPECT_EQ(boxes, QStringList{QStringLiteral("提示|请选择音视频输入")});
    // Zero is both QDialog::Rejected and the result before any answer.
    EXPECT_EQ(dialog.result(), 0);

    // A camera: its sizes up to 1920 wide in list order, the last one selected.
    dialog.m_pVideoList->setCurrentIndex(0);
    // Called by hand because setting a combo box index from code does not emit activated.
    dialog.slotSelectVideo(dialog.m_pVideoList->currentText());
    QStringList sizes;
    for (int i = 0; i < dialog.m_pResolutionCombox->count(); ++i)
        sizes << dialog.m_pResolutionCombox->itemText(i);
    EXPECT_EQ(sizes, (QStringList{"640*480", "1280*720", "1920*1080"}));
    EXPECT_EQ(dialog.m_pResolutionCombox->currentText(), "1920*1080");
    EXPECT_FALSE(dialog.m_pUsbSet->isHidden());

    // A card: the mode panel instead.
    dialog.m_pVideoList->setCurrentIndex(1);
    dialog.slotSelectVideo(dialog.m_pVideoList->currentText());
    EXPECT_TRUE(dialog.m_pUsbSet->isHidden());
    EXPECT_FALSE(dialog.m_pBalckMagicSet->isHidden());

    dialog.m_pAudioList->setCurrentIndex(0);
    dialog.m_pDeinterlanceCombox->setChecked(true);
    dialog.m_pSure->click();
    EXPECT_EQ(dialog.result(), int(QDialog::Accepted));
    EXPECT_EQ(dialog.m_strVideoName, QStringLiteral("Blackmagic Synthetic Card"));
    EXPECT_EQ(dialog.m_strAudioName, QStringLiteral("麦克风"));
    EXPECT_EQ(dialog.m_iVideoIndex, 1);
    EXPECT_EQ(dialog.m_strMode, QStringLiteral("HD 1080i 50"));
    // The size picked for the camera is still reported although a card was chosen afterwards.
    EXPECT_EQ(dialog.m_strResolution, "1920*1080");
    EXPECT_TRUE(dialog.m_bDeinterlace);
    EXPECT_FALSE(dialog.m_bEraseTop);
}

}  // namespace
