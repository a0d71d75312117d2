#pragma once
// Shows the address at which viewers watch the current course, as selectable plain text.
#include <QDialog>

class QPushButton;
class QTextBrowser;

class TSShareDlg : public QDialog {
    Q_OBJECT
public:
    TSShareDlg(const QString& strViewUrl, QWidget* parent);

private:
    QTextBrowser* m_pShareContent = nullptr;
    QPushButton* m_pCopy = nullptr;
    QPushButton* m_pSure = nullptr;
};
