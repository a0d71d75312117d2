#pragma once
// Asks for the address of a network stream (RTMP, RTSP, HLS, HDL). The address is taken
// without surrounding blanks; a blank one is refused and the dialog stays open. GUI thread.
#include <QDialog>

class QLineEdit;

class OpenUrlWidget : public QDialog {
    Q_OBJECT
public:
    explicit OpenUrlWidget(QWidget* parent = nullptr);
    QString GetUrl() const { return m_strUrl; }

public slots:
    void slotAccept();
    void slotCancel();

private:
    QString m_strUrl;
    QLineEdit* m_pUrlEdit = nullptr;
};
