#pragma once
// Common ground of the widget tests: the compiled-in pictures, message boxes, file dialogs,
// modal dialogs and menus answered by the test instead of a person, and a clock the test moves.
#include "TSChatManger.h"
#include "TSEducationEventManger.h"
#include "TsFileDialog.h"
#include "TsMessageBox.h"
#include "TsModalDialog.h"
#include "TsResources.h"
#include "TsTime.h"

#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

#include <atomic>

namespace widgetstest {

class ManualClock : public TsClock {
public:
    int64_t NowMs() override { return now.load(); }
    std::atomic<int64_t> now{1000000};
};

template <class T> T* Child(const QObject* parent, const char* name)
{
    return parent->findChild<T*>(QString::fromLatin1(name));
}

// The text a tool tip shows: rich text rendered, plain text as it is.
QString TipShows(const QString& tip);

// Colour of one pixel of what the widget paints.
QColor PixelOf(QWidget* widget, const QPoint& at);

class WidgetsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TsInitResources();
        bus = TSEducationEventManger::GetInstance();
        ASSERT_NE(bus, nullptr);
        TsMessageBox::SetTestHook([this](QWidget*, const QString& title, const QString& text) {
            boxes.append(title + QLatin1Char('|') + text);
        });
        TsFileDialog::SetTestHook({});
        TsModalDialog::SetDialogHook({});
        TsModalDialog::SetMenuHook({});
    }
    void TearDown() override
    {
        TsMessageBox::SetTestHook({});
        TsFileDialog::SetTestHook({});
        TsModalDialog::SetDialogHook({});
        TsModalDialog::SetMenuHook({});
        SetTestClock(nullptr);
    }
    void UseManualClock() { SetTestClock(&clock); }

    TSEducationEventManger* bus = nullptr;
    ManualClock clock;
    QStringList boxes;  // "title|text" of each box that would have been shown
};

// Tests without a classroom server: the chat manager points at a port nobody listens on and
// each test sets the logged-in and course-joined flags itself.
class OfflineWidgetsTest : public WidgetsTest {
protected:
    void SetUp() override;
    void TearDown() override
    {
        SetClassroomState(false, false);
        WidgetsTest::TearDown();
    }
    void SetClassroomState(bool bLogin, bool bJoinCourse)
    {
        chat->m_bLogin = bLogin;
        chat->m_bJoinCourse = bJoinCourse;
    }
    TSChatManger* chat = nullptr;
};

}  // namespace widgetstest
