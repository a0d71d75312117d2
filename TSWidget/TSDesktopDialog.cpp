/*
 * Offers three capture modes as radio buttons over one list, whose rows are check boxes made to
 * exclude each other. Choosing monitors or windows rebuilds the list along with a parallel vector,
 * so a row number is also the index of its monitor or window; choosing an area only greys the list
 * out. Accepting copies the checked row's value into m_iMonitorIndex or m_iWindowHandle. Callers
 * read the getters after the dialog was accepted, since the two members hold defaults until then.
 */
#include "TSDesktopDialog.h"

#include "TsMessageBox.h"
#include "TsWidgetStyles.h"
#include "TsX11WindowList.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace {
constexpr int kMaxTitle = 255;
}

TSDesktopDialog::TSDesktopDialog(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("TSDesktopDialog"));
    setWindowTitle(QStringLiteral("桌面截屏"));
    resize(376, 395);
    auto* m_pMainLayout = new QVBoxLayout(this);
    m_pMainLayout->setObjectName(QStringLiteral("m_pMainLayout"));
    auto* column = new QVBoxLayout();
    column->addSpacing(10);
    m_pDesktopCapture = new QRadioButton(QStringLiteral("桌面截屏"), this);
    m_pDesktopCapture->setObjectName(QStringLiteral("m_pDesktopCapture"));
    m_pAreaCapture = new QRadioButton(QStringLiteral("区域截屏"), this);
    m_pAreaCapture->setObjectName(QStringLiteral("m_pAreaCapture"));
    m_pWindowCapture = new QRadioButton(QStringLiteral("程序截屏"), this);
    m_pWindowCapture->setObjectName(QStringLiteral("m_pWindowCapture"));
    for (QRadioButton* radio : {m_pDesktopCapture, m_pAreaCapture, m_pWindowCapture})
        column->addWidget(radio);
    m_pWindowList = new QListWidget(this);
    m_pWindowList->setObjectName(QStringLiteral("m_pWindowList"));
    m_pWindowList->setViewMode(QListView::ListMode);
    m_pWindowList->setSpacing(0);
    m_pWindowList->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_pWindowList->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_pWindowList->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    column->addWidget(m_pWindowList);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* m_pShare = new QPushButton(QStringLiteral("共享"), this);
    m_pShare->setObjectName(QStringLiteral("m_pShare"));
    auto* m_pCancel = new QPushButton(QStringLiteral("取消"), this);
    m_pCancel->setObjectName(QStringLiteral("m_pCancel"));
    buttons->addWidget(m_pShare);
    buttons->addWidget(m_pCancel);
    column->addLayout(buttons);
    column->addSpacing(10);
    m_pMainLayout->addLayout(column);

    setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint);
    connect(m_pCancel, &QPushButton::clicked, this, &TSDesktopDialog::slotCancel);
    connect(m_pShare, &QPushButton::clicked, this, &TSDesktopDialog::slotAccept);
    // clicked is emitted for user clicks but not for setChecked(), so the initial choice made
    // below does not fill the list by itself; the constructor calls slotDesktopChecked for that.
    connect(m_pWindowCapture, &QRadioButton::clicked, this, &TSDesktopDialog::slotWindowChecked);
    connect(m_pAreaCapture, &QRadioButton::clicked, this, &TSDesktopDialog::slotWindowunChecked);
    connect(m_pDesktopCapture, &QRadioButton::clicked, this, &TSDesktopDialog::slotDesktopChecked);
    m_pDesktopCapture->setChecked(true);
    slotDesktopChecked();
    m_iWindowHandle = 0;
    m_iMonitorIndex = 1;
    m_pWindowList->setSelectionMode(QAbstractItemView::SingleSelection);
}

// Constructing the item with the list as parent appends it, so rows appear in call order. The item
// itself has no text, so it must take its height from the check box, or the row could be too low
// for it.
void TSDesktopDialog::AddRow(const QString& text)
{
    auto* item = new QListWidgetItem(m_pWindowList);
    auto* box = new QCheckBox(TsButtonText(text), m_pWindowList);
    item->setSizeHint(box->sizeHint());
    m_pWindowList->setItemWidget(item, box);
    connect(box, &QCheckBox::clicked, this, &TSDesktopDialog::slotSelectItem);
}

// The check boxes decide, not the list's highlighted row: a row can be highlighted by clicking
// beside its box without being chosen.
int TSDesktopDialog::CheckedRow() const
{
    for (int row = 0; row < m_pWindowList->count(); ++row) {
        auto* box = qobject_cast<QCheckBox*>(m_pWindowList->itemWidget(m_pWindowList->item(row)));
        if (box && box->isChecked())
            return row;
    }
    return -1;
}

void TSDesktopDialog::slotDesktopChecked()
{
    // The rows and both vectors are emptied together, so no index from the previous mode survives.
    // Without a configuration manager the list stays empty and accepting ends in the message.
    m_pWindowList->clear();
    m_windowHandles.clear();
    m_monitors.clear();
    if (TSEducationConfigManger* config = TSEducationConfigManger::GetInstance())
        config->getMonitorList(&m_monitors);
    for (const TSMonitorInfo& monitor : m_monitors)
        AddRow(monitor.strName);
    // Needed when coming from the area mode, which disabled the list.
    m_pWindowList->setEnabled(true);
}

// m_monitors keeps its old entries here; that does no harm because slotAccept looks at the chosen
// radio button before it picks a vector.
void TSDesktopDialog::slotWindowChecked()
{
    m_pWindowList->clear();
    m_windowHandles.clear();
    for (const TsX11Window& window : TsListProgramWindows()) {
        // The title and the handle are added in the same pass, which keeps row n and
        // m_windowHandles[n] together. Titles are cut to 255 UTF-16 units.
        AddRow(QString::fromStdString(window.title).left(kMaxTitle));
        // X11 resource ids use at most 29 bits, so the value fits an int without changing sign.
        m_windowHandles.push_back(static_cast<int>(window.id));
    }
    m_pWindowList->setEnabled(true);
}

void TSDesktopDialog::slotWindowunChecked()
{
    m_pWindowList->setEnabled(false);
}

// Relies on sender(), so it must run from a check box's signal; called directly, it would find no
// sender and clear every box. setChecked does not emit clicked, so the slot does not trigger
// itself. Clicking the checked box again leaves none checked.
void TSDesktopDialog::slotSelectItem()
{
    QObject* clicked = sender();
    for (int row = 0; row < m_pWindowList->count(); ++row) {
        auto* box = qobject_cast<QCheckBox*>(m_pWindowList->itemWidget(m_pWindowList->item(row)));
        if (box && box != clicked)
            box->setChecked(false);
    }
}

void TSDesktopDialog::slotAccept()
{
    // An area needs no row, so this case comes before the list is consulted.
    if (m_pAreaCapture->isChecked()) {
        accept();
        return;
    }
    const int row = CheckedRow();
    if (m_pWindowCapture->isChecked() && row >= 0 && row < static_cast<int>(m_windowHandles.size())) {
        m_iWindowHandle = m_windowHandles[static_cast<size_t>(row)];
        accept();
        return;
    }
    if (m_pDesktopCapture->isChecked() && row >= 0 && row < static_cast<int>(m_monitors.size())) {
        // The monitor's own iIndex is stored, not its row: if row 0 holds a monitor whose iIndex
        // is 1, the result is 1.
        m_iMonitorIndex = m_monitors[static_cast<size_t>(row)].iIndex;
        accept();
        return;
    }
    // Reached when no box is checked; the dialog stays open for another try.
    TsMessageBox::information(this, QStringLiteral("提示"), QStringLiteral("请选择程序"));
}

void TSDesktopDialog::slotCancel()
{
    // Closing a visible dialog this way ends it as Rejected, with the stored monitor and window
    // values unchanged.
    close();
}

int TSDesktopDialog::GetCaptureType() const
{
    if (m_pWindowCapture->isChecked())
        return 6;
    if (m_pAreaCapture->isChecked())
        return 7;
    return 5;
}

// An empty rectangle stands for the whole monitor. The other two modes get the same fixed
// rectangle, whatever window or area is chosen.
QRect TSDesktopDialog::GetCaptureRect() const
{
    if (m_pDesktopCapture->isChecked())
        return QRect();
    return QRect(0, 0, 1080, 720);
}
