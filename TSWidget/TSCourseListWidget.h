#pragma once
// The course list: pages through the courses the classroom server offers, joins one and
// prolongs the running one. It shows the chat manager's course page and refills on every
// SignalCourseList. Each row keeps its own copy of its course, so a join uses the course the
// teacher saw even when a newer page has replaced the manager's list. GUI thread only.
#include "TSClassroomRecords.h"

#include <QDialog>
#include <QLabel>
#include <QVector>

class QPushButton;
class QTableWidget;

// A one-line label that elides its text to its width instead of widening its window; text()
// keeps the whole text, which is also the tool tip, shown literally.
class TsElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit TsElidedLabel(const QString& text, QWidget* parent = nullptr);
    void SetFullText(const QString& text);
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

class TSCourseListWidget : public QDialog {
    Q_OBJECT
public:
    explicit TSCourseListWidget(QWidget* parent = nullptr);
    ~TSCourseListWidget() override;

    // "课程进行中" for start <= now < end, "课程未开始" before the start, else "课程过期"
    // (milliseconds since 1970, compared in whole seconds).
    static QString CourseState(qint64 startMs, qint64 endMs, qint64 nowMs);

public slots:
    void slotCourseList();
    void slotsJoinCourse(int row, int column);
    void slotsGetNextPage();
    void slotsGetLastPage();
    void slotDelay();
    void slotSelectCourse();

private:
    int m_iCurrentPage = 0;
    int m_iPageTotal = 0;
    QVector<TSCourse> m_courses;  // the courses of the rows, in row order

    TsElidedLabel* m_pCourse = nullptr;
    QPushButton* m_pDelay = nullptr;
    QTableWidget* m_pCourseList = nullptr;
    QLabel* m_pPage = nullptr;
    QPushButton* m_pBefore = nullptr;
    QPushButton* m_pNext = nullptr;
    QPushButton* m_pSure = nullptr;
};
