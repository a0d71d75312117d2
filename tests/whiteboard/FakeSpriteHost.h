#pragma once
// A stand-in document view for the drawing classes: a widget with a plain canvas child, one
// sprite stack per page (index 0 the placeholder), settable scale, offset and picture size,
// and a record of every operation raised. Its Press/Drag/Release/Erase feed the current
// page as the page canvas does.
#include "TsSpriteHost.h"
#include "TsSpriteStack.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QWidget>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

class TsSprite;
class TsSpriteManager;

namespace wbtest {

struct RaisedOperation {
    QString signal;  // "spriteDrawn", "pageChanged", "docCreate" or "docDestroy"
    QJsonObject operation;
};

class FakeSpriteHost : public QWidget, public TsSpriteHost {
public:
    explicit FakeSpriteHost(int pages = 1, int current = 1);
    ~FakeSpriteHost() override;

    // The manager as the view makes it: move tool, pager given count and page.
    TsSpriteManager* MakeManager();

    QWidget* HostWidget() override { return this; }
    QWidget* CanvasWidget() override { return canvas; }
    void SetCanvasShift(bool held) override { shift = held; }
    float CanvasScale() const override { return scale; }
    int PageOffset() const override { return offset; }
    TsSpriteStack* PageStack() override { return stacks[current].get(); }
    QSize PageSize() const override { return pictureSize; }
    QSize PageSizeAt(int) const override { return pictureSize; }
    TsSpriteManager* SpriteManager() override { return manager; }
    QString Name() const override { return name; }
    qint64 CreationTime() const override { return creationTime; }
    int ElapsedMs() const override { return static_cast<int>(clock.elapsed()); }
    int PageCount() const override { return pageCount; }
    int CurrentPage() const override { return current; }
    void GotoPage(int page) override { gotoRequests.append(page); }
    void RaiseSpriteDrawn(QJsonObject& op) override { raised.push_back({QStringLiteral("spriteDrawn"), op}); }
    void RaisePageChanged(QJsonObject& op) override { raised.push_back({QStringLiteral("pageChanged"), op}); }
    void RaiseDocCreate(QJsonObject& op) override { raised.push_back({QStringLiteral("docCreate"), op}); }
    void RaiseDocDestroy(QJsonObject& op) override { raised.push_back({QStringLiteral("docDestroy"), op}); }

    // The canvas's pointer handling with a drawing tool, in page points.
    TsSprite* Press(const QPoint& p);
    void Drag(const QPoint& p);
    void Release(const QPoint& p);
    // The eraser's release.
    TsSprite* Erase(const QPoint& p);

    // Operations as the sender writes them: compact, "time" masked as 0.
    QStringList Texts() const;
    QString LastText() const { return Texts().value(Texts().size() - 1); }

    QWidget* canvas;
    std::vector<std::unique_ptr<TsSpriteStack>> stacks;
    TsSpriteManager* manager = nullptr;
    float scale = 1.0f;
    int offset = 0;
    QSize pictureSize{800, 1131};
    QString name = QStringLiteral("board");
    qint64 creationTime = 1700000000123;
    int pageCount;
    int current;
    bool shift = false;
    QElapsedTimer clock;
    QVector<int> gotoRequests;
    std::vector<RaisedOperation> raised;
};

// A test with a shown host and the manager it made.
class SpriteHostTest : public ::testing::Test {
protected:
    void ShowHost(int pages, int current);

    std::unique_ptr<FakeSpriteHost> host;
    TsSpriteManager* mgr = nullptr;
};

// Compact JSON with "time" masked.
QString CompactMasked(const QJsonObject& operation);

}  // namespace wbtest
