#pragma once
// The questionnaire dialog: lists the first page of the questionnaires the classroom server
// holds for the teacher (newest of the page at the top), pushes one to the class, and opens
// the web page on which new ones are made. Run modally by the toolbar. GUI thread only.
#include <QDialog>
#include <QList>
#include <QString>
#include <QUrl>
#include <QWidget>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class TsElidedLabel;

class TSExaminationItemWidget : public QWidget {
    Q_OBJECT
public:
    // dialog: unused; the dialog places the row.
    TSExaminationItemWidget(qlonglong llId, const QString& strName, QWidget* dialog = nullptr);

public slots:
    void slotSend();

private:
    qlonglong m_llId;
    QString m_strName;
    TsElidedLabel* m_pExaminationContent = nullptr;
    QPushButton* m_pSend = nullptr;
    QPushButton* m_pDel = nullptr;
};

class TSExaminationDlg : public QDialog {
    Q_OBJECT
public:
    explicit TSExaminationDlg(QWidget* parent);
    ~TSExaminationDlg() override;

    // "http://<web host>/edu/exam/add"; invalid when the configured host makes no valid address.
    static QUrl CreationPageUrl();
    // How the creation page is handed to the browser: QDesktopServices::openUrl unless a test
    // sets another; false when nothing could open it. nullptr restores the default.
    using UrlOpener = bool (*)(const QUrl& url);
    static void SetUrlOpener(UrlOpener opener);

public slots:
    void slotExamination();
    void slotCreateExamination();

private:
    QScrollArea* m_pExcaminationList = nullptr;
    QPushButton* m_pCreateExamination = nullptr;
    QPushButton* m_pCancel = nullptr;
    QWidget* m_pRowColumn = nullptr;
    QVBoxLayout* m_pRowLayout = nullptr;
    QList<TSExaminationItemWidget*> m_rows;
};
