#pragma once
// The login dialog: asks for the teacher's account, stores it in the settings and sends the
// login through the classroom connection; it accepts only when the server confirms the login.
#include <QDialog>
#include <QString>

class QCheckBox;
class QLineEdit;
class QPushButton;

class TSLoginDlg : public QDialog {
    Q_OBJECT
public:
    explicit TSLoginDlg(QWidget* parent = nullptr);
    ~TSLoginDlg() override;

    void done(int result) override;

    QLineEdit* userNameEdit() const { return m_pstUserName; }
    QLineEdit* passwordEdit() const { return m_pstPWD; }
    QCheckBox* rememberBox() const { return m_bRember; }
    QCheckBox* autoLoginBox() const { return m_bAutoLogin; }
    QPushButton* loginButton() const { return m_pLoginBTN; }

public slots:
    void slotLogin();
    void slotbLoginSucess(bool bValue);

private:
    void SetupUi();
    void DisconnectFromClassroom();

    QString m_strUserName;
    QString m_strPassword;
    QLineEdit* m_pstUserName = nullptr;
    QLineEdit* m_pstPWD = nullptr;
    QCheckBox* m_bRember = nullptr;
    QCheckBox* m_bAutoLogin = nullptr;
    QPushButton* m_pLoginBTN = nullptr;
    QMetaObject::Connection m_loginAnswer;
};
