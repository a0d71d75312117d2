/*
 * Builds the login window in code and carries one login from the input fields to the server's
 * answer. The constructor creates the widgets, fills them from the stored settings, then connects
 * the button and the chat manager's login signal. A click runs slotLogin, which checks the fields,
 * saves the settings and hands the account to the chat manager. The answer arrives later through
 * slotbLoginSucess, which closes the dialog or leaves it open for another try. The link to the
 * chat manager is held in m_loginAnswer and is cut when the dialog closes or is destroyed.
 */
#include "TSLoginDlg.h"

#include "TSChatManger.h"
#include "TSEducationConfigManger.h"
#include "TsMessageBox.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace {

// A missing flag reads as "0" (never as the value of the key read before it).
bool StoredFlag(TSEducationConfigManger* config, const char* key)
{
    QString value = QStringLiteral("0");
    if (config)
        config->getUserConfig(key, &value);
    // toInt gives 0 for text that is no number, so "1" reads as on, while "0", "true" and an empty
    // value read as off.
    return value.toInt() != 0;
}

// Normal and hover show the same picture at different offsets (-60px and 0px), while pressed
// switches to a second picture at -120px. A changed picture needs its offsets checked in each
// state.
const char* const kLoginButtonStyle =
    "QPushButton{border:none;color:black;min-height:42px;min-width:260px;"
    "background-image:url(:/TSEducationClientEx/Resources/Chat/login.png);"
    "background-position:-60px 0px;background-repeat:no-repeat;}"
    "QPushButton:hover{color:lightgray;"
    "background-image:url(:/TSEducationClientEx/Resources/Chat/login.png);"
    "background-position:0px 0px;background-repeat:no-repeat;}"
    "QPushButton:pressed{color:lightgray;"
    "background-image:url(:/TSEducationClientEx/Resources/Chat/login_clicked.png);"
    "background-position:-120px 0px;background-repeat:no-repeat;padding-top:-15px;padding-bottom:-17px;}";

}  // namespace

TSLoginDlg::TSLoginDlg(QWidget* parent) : QDialog(parent)
{
    // Must come first: the widget pointers are null until SetupUi has created them, and the lines
    // below use them.
    SetupUi();
    setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint);

    TSEducationConfigManger* config = TSEducationConfigManger::GetInstance();
    // Each box is tied to the key that slotLogin writes from it. The pairing here and there must
    // stay the same, or a saved choice would come back in the other box.
    m_bAutoLogin->setChecked(StoredFlag(config, "remember_user_account"));
    m_bRember->setChecked(StoredFlag(config, "auto_login"));

    QString userName, password, appKey;
    if (config)
        config->getAccount(&userName, &password, &appKey);
    m_pstUserName->setText(userName);
    // Relies on the box having been set from the settings above; with it off, the password field
    // starts empty even if getAccount returned a password.
    if (m_bRember->isChecked())
        m_pstPWD->setText(password);

    connect(m_pLoginBTN, &QPushButton::clicked, this, &TSLoginDlg::slotLogin);
    // The hidden box still holds the flag loaded above, and slotLogin writes it back, so a login
    // keeps the stored value.
    m_bAutoLogin->hide();
    // The handle is kept so that exactly this connection can be cut later. Without a chat manager
    // it stays empty, and DisconnectFromClassroom then has nothing to cut.
    if (TSChatManger* chat = TSChatManger::GetInstance())
        m_loginAnswer = connect(chat, &TSChatManger::signalbLoginSucess, this, &TSLoginDlg::slotbLoginSucess);
}

TSLoginDlg::~TSLoginDlg()
{
    // Covers a dialog destroyed without having been closed through done(); after done() the handle
    // is already empty and this does nothing.
    DisconnectFromClassroom();
    disconnect(m_pLoginBTN, &QPushButton::clicked, this, &TSLoginDlg::slotLogin);
}

void TSLoginDlg::SetupUi()
{
    if (objectName().isEmpty())
        setObjectName("TSLoginDlg");
    resize(358, 429);
    setWindowTitle(QString::fromUtf8("登录"));

    auto* layoutWidget = new QWidget(this);
    layoutWidget->setObjectName("layoutWidget");
    layoutWidget->setGeometry(0, 0, 356, 424);

    auto* mainLayout = new QHBoxLayout();
    mainLayout->setObjectName("m_pMainLayout");
    mainLayout->setSpacing(6);
    mainLayout->setContentsMargins(0, 0, 0, 0);
    mainLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));

    auto* column = new QVBoxLayout();
    column->setObjectName("verticalLayout");
    column->setSpacing(6);
    // This spacer and the one under the button expand and share the spare height, which keeps the
    // form centred vertically; the fixed ones between the rows hold their distances. The two side
    // spacers of the main layout do the same for the width.
    column->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));

    auto* captionRow = new QHBoxLayout();
    captionRow->setObjectName("horizontalLayout_4");
    captionRow->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    auto* caption = new QLabel(QString::fromUtf8("登录您的Tesu帐号"), this);
    caption->setObjectName("label");
    QFont captionFont(QString::fromUtf8("微软雅黑"));
    captionFont.setPointSize(16);
    caption->setFont(captionFont);
    captionRow->addWidget(caption);
    captionRow->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    column->addLayout(captionRow);
    column->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Fixed));

    auto* userRow = new QHBoxLayout();
    userRow->setObjectName("horizontalLayout_3");
    auto* userLabel = new QLabel(QString::fromUtf8("帐号："), this);
    userLabel->setObjectName("label_2");
    m_pstUserName = new QLineEdit(this);
    m_pstUserName->setObjectName("m_pstUserName");
    m_pstUserName->setMinimumHeight(30);
    userRow->addWidget(userLabel);
    userRow->addWidget(m_pstUserName);
    column->addLayout(userRow);
    column->addItem(new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Fixed));

    auto* passwordRow = new QHBoxLayout();
    passwordRow->setObjectName("horizontalLayout_2");
    auto* passwordLabel = new QLabel(QString::fromUtf8("密码："), this);
    passwordLabel->setObjectName("label_3");
    m_pstPWD = new QLineEdit(this);
    m_pstPWD->setObjectName("m_pstPWD");
    m_pstPWD->setMinimumHeight(30);
    m_pstPWD->setEchoMode(QLineEdit::Password);
    passwordRow->addWidget(passwordLabel);
    passwordRow->addWidget(m_pstPWD);
    column->addLayout(passwordRow);
    column->addItem(new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Fixed));

    auto* boxRow = new QHBoxLayout();
    boxRow->setObjectName("horizontalLayout");
    m_bRember = new QCheckBox(QString::fromUtf8("记住密码"), this);
    m_bRember->setObjectName("m_bRember");
    m_bAutoLogin = new QCheckBox(QString::fromUtf8("自动登录"), this);
    m_bAutoLogin->setObjectName("m_bAutoLogin");
    boxRow->addWidget(m_bRember);
    boxRow->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    boxRow->addWidget(m_bAutoLogin);
    column->addLayout(boxRow);
    column->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Fixed));

    m_pLoginBTN = new QPushButton(this);
    m_pLoginBTN->setObjectName("m_pLoginBTN");
    m_pLoginBTN->setStyleSheet(QString::fromLatin1(kLoginButtonStyle));
    column->addWidget(m_pLoginBTN);
    column->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));

    mainLayout->addLayout(column);
    mainLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    // Installing the layout makes layoutWidget the parent of the labels, fields, boxes and button
    // created above with the dialog as parent. They are still deleted with the dialog, through
    // layoutWidget.
    layoutWidget->setLayout(mainLayout);
    // The dialog carries the same layout through its layout widget, which fills it.
    auto* dialogLayout = new QHBoxLayout(this);
    dialogLayout->setContentsMargins(0, 0, 0, 0);
    // From here the dialog's layout sizes layoutWidget, so it follows the window and the fixed
    // geometry given above no longer counts.
    dialogLayout->addWidget(layoutWidget);
}

void TSLoginDlg::slotLogin()
{
    m_strUserName = m_pstUserName->text();
    m_strPassword = m_pstPWD->text();
    // The user name is tested first, so with both fields empty only its message appears. Either
    // return leaves the settings untouched and sends nothing.
    if (m_strUserName.isEmpty()) {
        TsMessageBox::information(this, QString::fromUtf8("提示"), QString::fromUtf8("用户名不能为空"));
        return;
    }
    if (m_strPassword.isEmpty()) {
        TsMessageBox::information(this, QString::fromUtf8("提示"), QString::fromUtf8("密码不能为空"));
        return;
    }
    // The settings are saved before the server has answered, so an account that is then refused is
    // still filled in the next time the dialog opens.
    if (TSEducationConfigManger* config = TSEducationConfigManger::GetInstance()) {
        config->setUserConfig("remember_user_account", m_bAutoLogin->isChecked() ? "1" : "0");
        config->setUserConfig("auto_login", m_bRember->isChecked() ? "1" : "0");
        // The password is kept only when the teacher asked for it; the key stays, empty.
        config->setAccount(m_strUserName, m_bRember->isChecked() ? m_strPassword : QString(), QString());
        config->save();
    }
    // The outcome is not known here: the dialog stays open until signalbLoginSucess brings the
    // answer to slotbLoginSucess.
    if (TSChatManger* chat = TSChatManger::GetInstance())
        chat->Login(m_strUserName, m_strPassword);
}

void TSLoginDlg::slotbLoginSucess(bool bValue)
{
    // accept() ends in done(), which also cuts the link to the chat manager. A refusal leaves both
    // the dialog and the link in place, so the teacher can correct the fields and press the button
    // again.
    if (bValue) {
        accept();
        return;
    }
    TsMessageBox::information(this, QString::fromUtf8("提示"), QString::fromUtf8("登录失败,帐号或者密码失败"));
}

// accept(), reject() and the window's close button all end up here, so one override covers each
// way of closing. Only the constructor makes the connection, so a dialog shown again after closing
// would not hear the answer; create a new one for each login.
void TSLoginDlg::done(int result)
{
    // Once closed, this dialog no longer answers logins: a later dialog's refused login
    // must show its message once, not once per dialog ever opened.
    DisconnectFromClassroom();
    QDialog::done(result);
}

void TSLoginDlg::DisconnectFromClassroom()
{
    if (m_loginAnswer)
        disconnect(m_loginAnswer);
    // Emptying the handle makes a second call harmless, as when the destructor runs after done().
    m_loginAnswer = QMetaObject::Connection();
}
