#pragma once
// One whiteboard tab: the pages of a converted document or one white page of a blank board,
// shown one at a time on the page canvas with the teacher's drawings on top, the tool strip
// across the top and a previous and a next button at the edges. Every change the students
// should follow is raised as an operation through the four signals; the whiteboard sends them.
// Owns its pages. GUI thread only.
#include "TsSpriteHost.h"

#include <QDir>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <vector>

class QPushButton;
class TsPage;
class TsPNGView;
class TsSpriteManager;

class TsDocView : public QWidget, public TsSpriteHost {
    Q_OBJECT
public:
    TsDocView(QWidget* parent, int width, int height);
    ~TsDocView() override;

    bool eventFilter(QObject* watched, QEvent* event) override;
    QSize sizeHint() const override { return QSize(400, 300); }
    QSize minimumSizeHint() const override { return QSize(400, 300); }

    // A converted document: its pages are the files, in list order, in the folder.
    void Load(const QString& name, const QString& folderPath, const QStringList& files);
    void OpenBlank(const QString& name);
    void GotoPage(int n) override;
    void NextPage();
    void PrevPage();
    // The page at the current index (the placeholder while nothing is shown).
    TsPage* CurrentTsPage() const;
    // Page n of 1 to the page count; none outside.
    TsPage* PageAt(int n) const;
    void ShowView();
    void HideView();
    void Reset();
    void FitPage(int w, int h);

    bool IsLoaded() const { return m_bLoaded; }
    TsPNGView* Canvas() const { return m_pCanvas; }
    QPushButton* PrevButton() const { return m_pPrevBtn; }
    QPushButton* NextButton() const { return m_pNextBtn; }
    const QDir& Folder() const { return m_folder; }

    // TsSpriteHost
    QWidget* HostWidget() override { return this; }
    QWidget* CanvasWidget() override;
    void SetCanvasShift(bool held) override;
    float CanvasScale() const override;
    int PageOffset() const override;
    TsSpriteStack* PageStack() override;
    QSize PageSize() const override;
    QSize PageSizeAt(int page) const override;
    TsSpriteManager* SpriteManager() override { return m_pSpriteManager; }
    QString Name() const override { return m_strName; }
    qint64 CreationTime() const override { return m_llCreationTime; }
    int ElapsedMs() const override;
    int PageCount() const override { return m_nPageCount; }
    int CurrentPage() const override { return m_nCurrentPage; }
    void RaiseSpriteDrawn(QJsonObject& operation) override { emit spriteDrawn(operation); }
    void RaisePageChanged(QJsonObject& operation) override { emit pageChanged(operation); }
    void RaiseDocCreate(QJsonObject& operation) override { emit docCreate(operation); }
    void RaiseDocDestroy(QJsonObject& operation) override { emit docDestroy(operation); }

signals:
    void spriteDrawn(QJsonObject& operation);
    void pageChanged(QJsonObject& operation);
    void docCreate(QJsonObject& operation);
    void docDestroy(QJsonObject& operation);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void AddPages(const QString& folderPath, const QStringList& files);
    void UpdateButtons();
    void ClearPages();
    QPushButton* MakePageButton(const QString& image);

    QString m_strName;
    QDir m_folder;
    qint64 m_llCreationTime;
    // The operations' stopwatch, on the clock seam; wraps after 24 hours.
    qint64 m_llClockStart;
    QPushButton* m_pPrevBtn = nullptr;
    QPushButton* m_pNextBtn = nullptr;
    TsPNGView* m_pCanvas = nullptr;
    TsSpriteManager* m_pSpriteManager = nullptr;
    int m_nPageCount = 0;
    int m_nCurrentPage = 0;
    std::vector<TsPage*> m_pages;
    bool m_bLoaded = false;
};
