#pragma once
// Posts the whiteboard's operations, one at a time and in order, to the operation address
// the classroom server gave at login. GUI thread only. Posting is not part of this build yet;
// for now it holds the address the main window hands over.
#include <QObject>
#include <QString>

class TsSendTimer : public QObject {
    Q_OBJECT
public:
    explicit TsSendTimer(QObject* parent = nullptr);

    // Read at each post, so a change applies from the next operation on.
    void SetUrl(const QString& url) { m_strUrl = url; }
    const QString& Url() const { return m_strUrl; }

private:
    QString m_strUrl;
};
