/*
 * Shows one page of courses at a time and turns clicks into requests to the chat manager. Replies
 * do not come back as return values: the manager holds the page, SignalCourseList announces it,
 * and slotCourseList copies it into m_courses and the table. Row numbers index m_courses, so both
 * are always refilled together. A double click and the confirm button meet in slotsJoinCourse,
 * which stores the course's addresses, joins it and closes the dialog. The elided label at the top
 * is a general helper that measures and paints the same single line.
 */
#include "TSCourseListWidget.h"

#include "TSChatManger.h"
#include "TSClassroomMessage.h"
#include "TSEducationConfigManger.h"
#include "TSEducationEventManger.h"
#include "TsLog.h"
#include "TsMessageBox.h"

#include <QDateTime>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPainter>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QtMath>

TsElidedLabel::TsElidedLabel(const QString& text, QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    // Ignored makes the layout disregard the hinted width, so a long text can neither widen the
    // window nor stop it from shrinking; the label takes whatever room is left.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    SetFullText(text);
}

void TsElidedLabel::SetFullText(const QString& text)
{
    setText(text);
    setToolTip(PlainTextForMessageBox(text));
}

// Width 0 lets a layout squeeze the label down to nothing. QLabel's own hint would reserve room
// for the text and defeat the eliding.
QSize TsElidedLabel::minimumSizeHint() const
{
    return QSize(0, fontMetrics().height());
}

namespace {
// The one line a label shows.
QString ShownLine(const QString& text)
{
    // One character replaces one character, so "a\nb" becomes "a b". Only this copy changes;
    // text() keeps its line breaks.
    QString line = text;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return line;
}
}  // namespace

// The line's exact width rounded up: rounded to the nearest pixel, a text could ask for a
// fraction less than it needs and be cut to "..." in the very room it asked for.
QSize TsElidedLabel::sizeHint() const
{
    const QMargins margins = contentsMargins();
    const int textWidth = qCeil(QFontMetricsF(font()).horizontalAdvance(ShownLine(text())));
    // The request is capped at 300 pixels plus margins: a text of 87.3 pixels asks for 88, one of
    // 450 asks for 300 and is elided unless the layout grants more.
    return QSize(qMin(textWidth, 300) + margins.left() + margins.right(), fontMetrics().height());
}

void TsElidedLabel::paintEvent(QPaintEvent*)
{
    // QLabel's painting is not called, as it would draw the uncut text. Eliding afresh at each
    // paint lets the cut follow a resize without any stored state.
    QPainter painter(this);
    painter.drawText(contentsRect(), int(Qt::AlignLeft | Qt::AlignVCenter),
                     fontMetrics().elidedText(ShownLine(text()), Qt::ElideRight, contentsRect().width()));
}

namespace {

QString Tip()
{
    return QStringLiteral("提示");
}

QString LocalTime(qint64 ms)
{
    // Whole seconds are enough for the format shown, so the milliseconds are cut off; the result
    // is in the computer's local time zone.
    return QDateTime::fromSecsSinceEpoch(ms / 1000).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

}  // namespace

TSCourseListWidget::TSCourseListWidget(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("TSCourseListWidget"));
    resize(574, 475);
    auto* horizontalLayout_3 = new QHBoxLayout(this);
    horizontalLayout_3->setObjectName(QStringLiteral("horizontalLayout_3"));
    horizontalLayout_3->setSpacing(6);
    horizontalLayout_3->setContentsMargins(0, 0, 0, 0);
    horizontalLayout_3->addSpacerItem(new QSpacerItem(13, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));
    auto* verticalLayout = new QVBoxLayout();
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(6);
    verticalLayout->addSpacerItem(new QSpacerItem(20, 5, QSizePolicy::Minimum, QSizePolicy::Fixed));

    auto* horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    horizontalLayout_2->setSpacing(6);
    auto* label = new QLabel(QStringLiteral("当前课程："), this);
    label->setObjectName(QStringLiteral("label"));
    horizontalLayout_2->addWidget(label);
    // This placeholder stays until a refill meets the current course among its rows; a page
    // without that course leaves the label as it was.
    m_pCourse = new TsElidedLabel(QStringLiteral("暂时没有选择课程"), this);
    m_pCourse->setObjectName(QStringLiteral("m_pCourse"));
    horizontalLayout_2->addWidget(m_pCourse, 1);
    horizontalLayout_2->addSpacerItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    m_pDelay = new QPushButton(QStringLiteral("延长30分钟"), this);
    m_pDelay->setObjectName(QStringLiteral("m_pDelay"));
    horizontalLayout_2->addWidget(m_pDelay);
    verticalLayout->addLayout(horizontalLayout_2);

    m_pCourseList = new QTableWidget(this);
    m_pCourseList->setObjectName(QStringLiteral("m_pCourseList"));
    m_pCourseList->setStyleSheet(QStringLiteral("selection-background-color:rgb(253,85,14);"));
    verticalLayout->addWidget(m_pCourseList);

    auto* horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setSpacing(6);
    m_pPage = new QLabel(QStringLiteral("8/10页"), this);
    m_pPage->setObjectName(QStringLiteral("m_pPage"));
    horizontalLayout->addWidget(m_pPage);
    horizontalLayout->addSpacerItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    m_pBefore = new QPushButton(QStringLiteral("上一页"), this);
    m_pBefore->setObjectName(QStringLiteral("m_pBefore"));
    m_pNext = new QPushButton(QStringLiteral("下一页"), this);
    m_pNext->setObjectName(QStringLiteral("m_pNext"));
    m_pSure = new QPushButton(QStringLiteral("确定"), this);
    m_pSure->setObjectName(QStringLiteral("m_pSure"));
    horizontalLayout->addWidget(m_pBefore);
    horizontalLayout->addWidget(m_pNext);
    horizontalLayout->addWidget(m_pSure);
    verticalLayout->addLayout(horizontalLayout);
    verticalLayout->addSpacerItem(new QSpacerItem(20, 15, QSizePolicy::Minimum, QSizePolicy::Fixed));
    horizontalLayout_3->addLayout(verticalLayout);
    horizontalLayout_3->addSpacerItem(new QSpacerItem(13, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));

    setWindowTitle(QStringLiteral("课程列表"));
    setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint);
    m_iCurrentPage = 0;
    m_iPageTotal = 0;
    // The form's "8/10页" would be a made-up page count: paging shows only after a refill.
    m_pPage->hide();
    m_pBefore->hide();
    m_pNext->hide();

    m_pCourseList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_pCourseList->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_pCourseList->verticalHeader()->hide();
    m_pCourseList->setColumnCount(4);
    m_pCourseList->setHorizontalHeaderLabels(
        {QStringLiteral("课程名字"), QStringLiteral("开始时间"), QStringLiteral("结束时间"), QStringLiteral("状态")});

    if (TSChatManger* chat = TSChatManger::GetInstance())
        chat->GetCoursePage(1);

    if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
        connect(bus, &TSEducationEventManger::SignalCourseList, this, &TSCourseListWidget::slotCourseList);
    // The signal's row and column go straight into slotsJoinCourse, the same slot that
    // slotSelectCourse calls for the confirm button, so both ways of joining pass the same checks.
    connect(m_pCourseList, &QTableWidget::cellDoubleClicked, this, &TSCourseListWidget::slotsJoinCourse);
    connect(m_pNext, &QPushButton::clicked, this, &TSCourseListWidget::slotsGetNextPage);
    connect(m_pBefore, &QPushButton::clicked, this, &TSCourseListWidget::slotsGetLastPage);
    connect(m_pDelay, &QPushButton::clicked, this, &TSCourseListWidget::slotDelay);
    connect(m_pSure, &QPushButton::clicked, this, &TSCourseListWidget::slotSelectCourse);
}

TSCourseListWidget::~TSCourseListWidget() = default;

// All three times are cut to seconds before comparing, and the end is exclusive. With start 10000
// and end 20000, a now of 9999 gives 9 < 10, not started; 19999 gives 19 < 20, running; 20000
// gives 20, expired.
QString TSCourseListWidget::CourseState(qint64 startMs, qint64 endMs, qint64 nowMs)
{
    const qint64 start = startMs / 1000;
    const qint64 end = endMs / 1000;
    const qint64 now = nowMs / 1000;
    if (now < start)
        return QStringLiteral("课程未开始");
    if (now < end)
        return QStringLiteral("课程进行中");
    return QStringLiteral("课程过期");
}

void TSCourseListWidget::slotCourseList()
{
    TSChatManger* chat = TSChatManger::GetInstance();
    if (!chat)
        return;
    const TSCoursePage& page = chat->m_coursePage;
    // Deletes the old cells but keeps the header labels, which clear() would remove as well.
    m_pCourseList->clearContents();
    m_iCurrentPage = page.pageIndex;
    m_iPageTotal = page.pageTotal;
    // With zero or one page there is nowhere to go, so the page label and both buttons disappear
    // together.
    const bool paging = m_iPageTotal > 1;
    if (paging)
        m_pPage->setText(QStringLiteral("%1/共%2页").arg(m_iCurrentPage).arg(m_iPageTotal));
    m_pPage->setVisible(paging);
    m_pBefore->setVisible(paging);
    m_pNext->setVisible(paging);

    // The rows' own copy is replaced before the table is filled, so row n and m_courses[n]
    // describe the same course from here on.
    m_courses = page.courses.toVector();
    m_pCourseList->setRowCount(m_courses.size());
    // The clock is read once for the whole page, so all rows are judged against the same moment.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (int row = 0; row < m_courses.size(); ++row) {
        const TSCourse& course = m_courses[row];
        const QString name = QString::fromStdString(course.name);
        // setItem hands the new item to the table, which deletes it on clearContents or when the
        // row goes.
        m_pCourseList->setItem(row, 0, new QTableWidgetItem(name));
        m_pCourseList->setItem(row, 1, new QTableWidgetItem(LocalTime(course.startTime)));
        m_pCourseList->setItem(row, 2, new QTableWidgetItem(LocalTime(course.endTime)));
        m_pCourseList->setItem(row, 3, new QTableWidgetItem(CourseState(course.startTime, course.endTime, now)));
        // Selecting the row also makes it the table's current row, so the confirm button would act
        // on the course already joined unless the user picks another.
        if (chat->IsCurrentCourse(course)) {
            m_pCourse->SetFullText(name);
            m_pCourseList->selectRow(row);
        }
    }
    // The widths are fitted to the new contents first; the last column then stretches over the
    // remaining room.
    m_pCourseList->resizeColumnsToContents();
    m_pCourseList->horizontalHeader()->setStretchLastSection(true);
}

void TSCourseListWidget::slotsJoinCourse(int row, int /*column*/)
{
    if (row < 0 || row >= m_courses.size())
        return;
    // A copy rather than a reference: if a refill replaced m_courses during the calls below, a
    // reference into it would dangle.
    const TSCourse course = m_courses[row];
    // Joining it would send "no course"; its addresses must not become the broadcast's target.
    if (!TSChatManger::IsCourseId(course.id)) {
        // Returning before accept() leaves the dialog open, with the stored addresses untouched,
        // so another course can be chosen.
        TS_LOG_WARNING("course list: row %d (%s) has no course id, not joined", row, course.name.c_str());
        return;
    }
    // The addresses are stored before JoinCourse is called, so code that reacts to the join and
    // reads the configuration finds those of the new course.
    if (TSEducationConfigManger* config = TSEducationConfigManger::GetInstance()) {
        config->setUserConfig("live_push_url", QString::fromStdString(course.pushUrl));
        config->setUserConfig("live_view_url", QString::fromStdString(course.viewUrl));
    }
    if (TSChatManger* chat = TSChatManger::GetInstance())
        chat->JoinCourse(course.id);
    accept();
}

void TSCourseListWidget::slotsGetNextPage()
{
    // Pages count from 1. On page 2 of 3 this asks for page 3; on page 3, or before any page has
    // arrived (0 of 0), it only shows the message.
    if (m_iCurrentPage < m_iPageTotal) {
        // The counter moves ahead of the reply, so a second quick click asks for the page after
        // that. The next refill overwrites it with the page number actually delivered.
        ++m_iCurrentPage;
        if (TSChatManger* chat = TSChatManger::GetInstance())
            chat->GetCoursePage(m_iCurrentPage);
    } else {
        TsMessageBox::information(this, Tip(), QStringLiteral("最后一页"));
    }
}

void TSCourseListWidget::slotsGetLastPage()
{
    // Covers page 1 and also 0, the value before the first refill, so a page below 1 is never
    // requested from here.
    if (m_iCurrentPage < 2) {
        TsMessageBox::information(this, Tip(), QStringLiteral("第一页"));
        return;
    }
    --m_iCurrentPage;
    if (TSChatManger* chat = TSChatManger::GetInstance())
        chat->GetCoursePage(m_iCurrentPage);
}

void TSCourseListWidget::slotDelay()
{
    if (TSChatManger* chat = TSChatManger::GetInstance())
        chat->DelayCourse();
}

void TSCourseListWidget::slotSelectCourse()
{
    // currentRow() is -1 when no row is current, and then the button does nothing. The column
    // passed on is a dummy, as slotsJoinCourse ignores it.
    const int row = m_pCourseList->currentRow();
    if (row >= 0)
        slotsJoinCourse(row, 0);
}
