// Qt's own dialogs read in Chinese once the start-up has installed Qt's translation, and stay
// usable in English (with a log line) when it is missing.
#include "TsQtTranslation.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Without the shortcut marks, which depend on the platform ("&Open", "打开(&O)").
QString Plain(QString text)
{
    // The bracketed mark has to go first: "打开(&O)" becomes "打开" and "&Open" becomes "Open".
    // Dropping every & first would leave "打开(O)", which the pattern no longer matches.
    return text.remove(QRegularExpression(QStringLiteral("\\(&.\\)"))).remove(QLatin1Char('&'));
}

struct Texts {
    QString open, cancel, lookIn, fileName;
};

// Builds both dialogs afresh on each call, so the texts are those of the translation installed at
// that moment.
Texts StandardTexts()
{
    QDialogButtonBox box(QDialogButtonBox::Open | QDialogButtonBox::Cancel);
    QFileDialog dialog;
    // The labels looked up below are child widgets of Qt's own dialog; a platform dialog would not
    // offer them.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    auto label = [&](const char* name) {
        // A label that is not found gives "(no lookInLabel)", say, so the comparison fails with
        // its name instead of a null dereference.
        auto* found = dialog.findChild<QLabel*>(QLatin1String(name));
        return found ? found->text() : QStringLiteral("(no %1)").arg(QLatin1String(name));
    };
    return {Plain(box.button(QDialogButtonBox::Open)->text()), Plain(box.button(QDialogButtonBox::Cancel)->text()),
            Plain(label("lookInLabel")), Plain(label("fileNameLabel"))};
}

TEST(QtTranslationTest, StandardDialogsReadInChineseOnceInstalled)
{
    QTemporaryDir empty;
    ASSERT_TRUE(empty.isValid());
    // The failing install must come before the real one, while the texts are still English.
    EXPECT_FALSE(TsInstallQtTranslation(qApp, empty.path()));
    const Texts english = StandardTexts();
    EXPECT_EQ(english.open, QStringLiteral("Open"));
    EXPECT_EQ(english.cancel, QStringLiteral("Cancel"));
    EXPECT_EQ(english.lookIn, QStringLiteral("Look in:"));
    EXPECT_EQ(english.fileName, QStringLiteral("File name:"));

    ASSERT_TRUE(TsInstallQtTranslation(qApp));
    const Texts chinese = StandardTexts();
    EXPECT_EQ(chinese.open, QStringLiteral("打开")) << chinese.open.toStdString();
    EXPECT_EQ(chinese.cancel, QStringLiteral("取消")) << chinese.cancel.toStdString();
    EXPECT_EQ(chinese.lookIn, QStringLiteral("查找范围：")) << chinese.lookIn.toStdString();
    EXPECT_EQ(chinese.fileName, QStringLiteral("文件名称：")) << chinese.fileName.toStdString();
}

}  // namespace
