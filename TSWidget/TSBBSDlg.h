#pragma once
// The announcement composer: "发布" publishes the text to the class and closes the dialog;
// closing it otherwise publishes nothing.
#include <QDialog>

class QPushButton;
class QTextEdit;

class TSBBSDlg : public QDialog {
    Q_OBJECT
public:
    explicit TSBBSDlg(QWidget* parent);

public slots:
    void slotSendBBS();

private:
    QTextEdit* m_pBBSText = nullptr;
    QPushButton* m_pSend = nullptr;
};
