#pragma once
// The settings store: two key/value tables (tb_system, tb_user) loaded whole from TSEduCfg.db in
// the program folder at first use and written back whole when a dialog saves (save) and when
// the store is destroyed, so what a dialog saved survives a crash. Beside
// them, run-time state that is never saved and that capture/dispatch threads read: the
// picture-in-picture layout and each channel's capture rectangle (guarded, read as one value),
// and the monitors of the display.
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QRect>
#include <QString>

#include <string>
#include <vector>

struct TSMonitorInfo {
    int iIndex = 0;      // 1 for the first monitor reported, then 2, 3...
    QString strName;     // output name as the display reports it
    QRect rect;          // in virtual-screen coordinates
};

struct TSPipLayout {
    bool bOn = false;
    float x = 0.f;       // fractions of the main picture, from its left and bottom edges
    float y = 0.f;
    float size = 0.f;
};

class TSEducationConfigManger : public QObject {
    Q_OBJECT
public:
    // Created (and loaded) on first use; null once destroyed at exit.
    static TSEducationConfigManger* GetInstance();

    bool getUserConfig(const std::string& key, QString* value) const;
    void setUserConfig(const std::string& key, const QString& value);
    bool getSystemConfig(const std::string& key, QString* value) const;
    void setSystemConfig(const std::string& key, const QString& value);

    // A missing "username", "password" or "appkey" is first inserted empty (so it is saved).
    void getAccount(QString* userName, QString* password, QString* appKey);
    void setAccount(const QString& userName, const QString& password, const QString& appKey);

    void getPipConfig(bool* on, float* x, float* y, float* size) const;
    void setPipConfig(bool on, float x, float y, float size);
    TSPipLayout pipLayout() const;

    // A channel never set reads (and from then on holds) a zero rectangle.
    void getChannelRect(int index, int* x, int* y, int* width, int* height);
    void setChannelRect(int index, int x, int y, int width, int height);

    // Replaces *monitors with the display's monitors in the order the display reports them.
    void getMonitorList(std::vector<TSMonitorInfo>* monitors) const;

    // Writes both tables to the database now (also done at destruction). Returns false (logged)
    // when the database could not be written.
    bool save();

    static QString DatabasePath();

private:
    template <class T> friend class TsSingletonHolder;
    TSEducationConfigManger();
    ~TSEducationConfigManger() override;

    bool loadFromDB();
    bool dumpToDB();
    bool ReadTable(const QMap<QString, QString>& table, const std::string& key, QString* value) const;
    void WriteTable(QMap<QString, QString>* table, const std::string& key, const QString& value);

    mutable QMutex m_mutex;  // the two tables
    QMap<QString, QString> m_systemConfig;
    QMap<QString, QString> m_userConfig;

    mutable QMutex m_stateMutex;  // picture-in-picture and capture rectangles
    TSPipLayout m_pip;
    QMap<int, QRect> m_channelRects;
};
