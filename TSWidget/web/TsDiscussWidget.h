#pragma once
// The comment panel drawn on a web page (TsDiscussView): announcement block, the page, the
// hide-students and mute-all toggles (usable once a course is joined) and the input box.
#include <QWidget>

class QLabel;
class QPushButton;
class QTextEdit;
class TsDiscussView;

class TsDiscussWidget : public QWidget {
    Q_OBJECT
public:
    explicit TsDiscussWidget(QWidget* parent = nullptr);
    TsDiscussView* View() const { return m_pView; }

public slots:
    void slotSend();
    void slotAnnounce(QString strContent);
    void slotShowBBS();
    void slotHideBBS();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* m_pBBSBlock = nullptr;
    QLabel* m_pBBSLabel = nullptr;
    QPushButton* m_pBBSOff = nullptr;
    QPushButton* m_pBBSShow = nullptr;
    TsDiscussView* m_pView = nullptr;
    QPushButton* m_pEmojiBtn = nullptr;
    QPushButton* m_pLookSelf = nullptr;
    QPushButton* m_pAllNotLook = nullptr;
    QTextEdit* m_pInput = nullptr;
    QPushButton* m_pSend = nullptr;
};
