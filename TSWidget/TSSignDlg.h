#pragma once
// The attendance dialog: the sign button starts a 30-second period on the classroom server;
// the nickname of every sign-in during the period is listed, the seconds count down, and the
// count is shown at the end. The toolbar keeps one dialog and shows it again; a hidden dialog
// keeps collecting. Elapsed time comes from GetTimeMs. GUI thread only.
#include <QDialog>
#include <QTimer>

#include <cstdint>

class QLabel;
class QListWidget;
class QPushButton;

class TSSignDlg : public QDialog {
    Q_OBJECT
public:
    explicit TSSignDlg(QWidget* parent);
    ~TSSignDlg() override;

    static constexpr int kPeriodSeconds = 30;
    bool IsRunning() const { return m_bRunning; }

public slots:
    void slotSign();
    void slotDoSign(QString strName);
    void slotSignTime();

private:
    QTimer m_timer;
    int64_t m_llStartMs = 0;
    bool m_bRunning = false;

    QLabel* label = nullptr;
    QPushButton* m_pSign = nullptr;
    QLabel* m_pText = nullptr;
    QLabel* m_iSub = nullptr;
    QListWidget* m_pSignUserList = nullptr;
};
