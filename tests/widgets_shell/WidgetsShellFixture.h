#pragma once
// Common ground of the widget tests: the compiled-in pictures, a chat manager whose login
// state each test sets, and message boxes recorded instead of shown.
#include "TSChatManger.h"
#include "TsMessageBox.h"
#include "TsResources.h"

#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

class WidgetsShellTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TsInitResources();
        chat = TSChatManger::GetInstance();
        ASSERT_NE(chat, nullptr);
        SetClassroomState(false, false);
        TsMessageBox::SetTestHook([this](QWidget*, const QString& title, const QString& text) {
            boxes.append(title + QLatin1Char('|') + text);
        });
    }
    void TearDown() override
    {
        TsMessageBox::SetTestHook({});
        SetClassroomState(false, false);
    }
    void SetClassroomState(bool bLogin, bool bJoinCourse)
    {
        chat->m_bLogin = bLogin;
        chat->m_bJoinCourse = bJoinCourse;
    }

    TSChatManger* chat = nullptr;
    QStringList boxes;  // "title|text" of each box that would have been shown
};
