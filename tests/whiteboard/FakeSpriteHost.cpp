/*
 * Lets the drawing classes run against a plain widget in place of a document view. Pointer calls
 * go to the sprite stack of the current page, and the operations raised in response collect in the
 * host's record, which Texts() turns into comparable strings. MakeManager() must come before
 * Press(), which asks the manager for the new sprite.
 */
#include "FakeSpriteHost.h"

#include "TsResources.h"
#include "TsSprite.h"
#include "TsSpriteManager.h"

#include <QJsonDocument>
#include <QRegularExpression>

namespace wbtest {

QString CompactMasked(const QJsonObject& operation)
{
    QString text = QString::fromUtf8(QJsonDocument(operation).toJson(QJsonDocument::Compact));
    // Elapsed time differs from run to run, so "time":1234 becomes "time":0, at any depth of the
    // object.
    static const QRegularExpression time(QStringLiteral("\"time\":\\d+"));
    return text.replace(time, QStringLiteral("\"time\":0"));
}

FakeSpriteHost::FakeSpriteHost(int pages, int currentPage) : pageCount(pages), current(currentPage)
{
    resize(900, 700);
    canvas = new QWidget(this);
    canvas->setGeometry(50, 40, 800, 600);
    // One more stack than pages, so that page numbers from 1 index directly.
    for (int i = 0; i <= pages; ++i)
        stacks.push_back(std::make_unique<TsSpriteStack>(this));
    clock.start();
}

FakeSpriteHost::~FakeSpriteHost()
{
    // The view deletes its manager before its pages.
    delete manager;
    // The stacks are destroyed after this body, and SpriteManager() must not hand them a dangling
    // pointer.
    manager = nullptr;
}

TsSpriteManager* FakeSpriteHost::MakeManager()
{
    manager = new TsSpriteManager(this, TS_SPRITE_MOVE);
    manager->setGeometry(0, 0, width(), 30);
    manager->setPages(current, pageCount);
    manager->show();
    return manager;
}

TsSprite* FakeSpriteHost::Press(const QPoint& p)
{
    TsSprite* sprite = manager->newSprite(p);
    if (!sprite)
        return nullptr;
    // Pushed before the press because Drag() and Release() find the sprite as the top of the
    // stack.
    PageStack()->push(sprite);
    sprite->press(p);
    return sprite;
}

void FakeSpriteHost::Drag(const QPoint& p)
{
    if (TsSprite* top = PageStack()->topSprite())
        top->drag(p);
}

void FakeSpriteHost::Release(const QPoint& p)
{
    if (TsSprite* top = PageStack()->topSprite())
        top->release(p);
}

TsSprite* FakeSpriteHost::Erase(const QPoint& p)
{
    TsSprite* erased = PageStack()->eraseAt(p);
    PageStack()->highlight(nullptr);
    return erased;
}

QStringList FakeSpriteHost::Texts() const
{
    QStringList texts;
    for (const RaisedOperation& r : raised)
        texts << CompactMasked(r.operation);
    return texts;
}

void SpriteHostTest::ShowHost(int pages, int current)
{
    TsInitResources();
    host = std::make_unique<FakeSpriteHost>(pages, current);
    host->show();
    // Borrowed: the host deletes the manager, so mgr is valid only as long as this host.
    mgr = host->MakeManager();
}

}  // namespace wbtest
