#pragma once
// Chooses what a desktop source captures: a whole monitor, a screen area (marked afterwards by
// the strip's area frame) or one program window, and which monitor or window. GUI thread.
#include "TSEducationConfigManger.h"

#include <QDialog>
#include <QRect>

#include <vector>

class QListWidget;
class QRadioButton;

class TSDesktopDialog : public QDialog {
    Q_OBJECT
public:
    explicit TSDesktopDialog(QWidget* parent = nullptr);

    int GetCaptureType() const;      // 5 desktop, 6 program window, 7 screen area
    int GetMonitorIndex() const { return m_iMonitorIndex; }
    int GetWindowHandle() const { return m_iWindowHandle; }
    QRect GetCaptureRect() const;

public slots:
    void slotAccept();
    void slotCancel();
    void slotSelectItem();
    void slotWindowChecked();
    void slotWindowunChecked();
    void slotDesktopChecked();

private:
    void AddRow(const QString& text);
    // Row of the first checked box from the top, or -1.
    int CheckedRow() const;

    std::vector<int> m_windowHandles;
    std::vector<TSMonitorInfo> m_monitors;
    int m_iWindowHandle = 0;
    int m_iMonitorIndex = 1;

    QRadioButton* m_pDesktopCapture = nullptr;
    QRadioButton* m_pAreaCapture = nullptr;
    QRadioButton* m_pWindowCapture = nullptr;
    QListWidget* m_pWindowList = nullptr;
};
