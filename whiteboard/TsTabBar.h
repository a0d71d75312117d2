#pragma once
// The 30-pixel strip under the whiteboard: one button per open tab (a blank board or a
// document), at most three on the strip and older ones in an overflow menu; an add button with
// a menu to make a blank board, open a document file or open an online document; and a
// progress bar with the stage of opening a document. It shows and raises only: the whiteboard
// acts on tabOpened, tabChanged and tabClosed and reports stages back through SetStatus.
// GUI thread only.
#include <QAction>
#include <QObject>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <vector>

class QMenu;
class QProgressBar;
class QTimer;
class TsImageChooser;
class TsTabBar;
class TsTabButton;

// One tab, owned by the tab bar.
class TsTabItem : public QObject {
    Q_OBJECT
public:
    TsTabItem(TsTabBar* bar, const QString& path);

    TsTabBar* bar;
    // The tab's identity: a document's path, or "白板[n]_<ms>" for a blank board.
    QString path;
    QString extra;
    QAction* menuAction = nullptr;
    TsTabButton* button = nullptr;
    bool onBar = true;
};

class TsTabButton : public QPushButton {
    Q_OBJECT
public:
    TsTabButton(QWidget* parent, const QString& caption, const QString& tip, int h);
    ~TsTabButton() override;
    QPushButton* CloseButton() const { return m_closeButton; }

private:
    QPushButton* m_closeButton;
};

class TsTabBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kBarHeight = 30;
    static constexpr int kMaxOnBar = 3;
    static constexpr int kMaxTabs = 8;
    static constexpr int kHideAfterMs = 1000;

    TsTabBar(QWidget* parent, int height);
    ~TsTabBar() override;

    void SetStatus(int stage);
    // The opening whose stage is shown was given up (its tab closed): the bar goes at once.
    void ClearStatus();
    // The tab's document could not be opened: its caption says so for as long as it stays,
    // its tip says why.
    void MarkFailed(TsTabItem* item, const QString& reason);
    void OpenWhiteboard();
    void OpenDocument();
    void OpenImageList();

    const std::vector<TsTabItem*>& BarTabs() const { return m_barTabs; }
    const std::vector<TsTabItem*>& MenuTabs() const { return m_menuTabs; }
    TsImageChooser* Chooser() const { return m_chooser; }

signals:
    void tabClosed(TsTabItem* item, QString path);
    void tabOpened(TsTabItem* item, QString path);
    void tabChanged(TsTabItem* item, QString path);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void BuildButtons();
    void BuildMenus();
    void BuildProgress();
    void Connect();
    void OpenTab(const QString& caption, const QString& path);
    void moveItemToMenu(TsTabItem* item);
    void moveItemToBar(TsTabItem* item);
    void RemoveItem(TsTabItem* item);
    void LayoutButtons(const QSize& size);
    void ShowProgress(int value, const QString& format);
    void ShowOutcome(int value, const QString& text);
    void OnDownloadFinished(const QString& path);
    void PopUp(QPushButton* button, QMenu* menu);
    int TabCount() const { return static_cast<int>(m_barTabs.size() + m_menuTabs.size()); }

    std::vector<TsTabItem*> m_barTabs;
    std::vector<TsTabItem*> m_menuTabs;
    // Every tab, oldest first: the order in which the whiteboard picks the view after a close.
    std::vector<TsTabItem*> m_openOrder;
    QPushButton* m_moreButton = nullptr;
    QMenu* m_moreMenu = nullptr;
    QPushButton* m_addButton = nullptr;
    QMenu* m_newMenu = nullptr;
    QProgressBar* m_progress = nullptr;
    QTimer* m_hideTimer = nullptr;
    TsImageChooser* m_chooser = nullptr;
    QPushButton* m_placeholder = nullptr;
};
