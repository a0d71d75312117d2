#pragma once
// The page-number box at the left end of the tool strip: "3/12". A click lets the teacher
// type a page number; Return asks for that page through pageUpdated. GUI thread only.
#include <QBrush>
#include <QFont>
#include <QPen>
#include <QString>
#include <QWidget>

class TsPager : public QWidget {
    Q_OBJECT
public:
    TsPager(int height, QWidget* parent);

    void setPageCount(int count);
    void setPage(int page);

    const QString& pageText() const { return m_strPage; }
    const QString& countText() const { return m_strCount; }
    int page() const { return m_nPage; }
    int pageCount() const { return m_nPageCount; }
    bool isEditing() const { return m_bEditing; }

signals:
    void pageUpdated(int page);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void measurePage();
    void confirm();

    QString m_strPage;
    QPen m_normalPen;
    QPen m_hoverPen;
    QPen m_editPen;
    int m_nPageWidth = 0;
    int m_nCountHeight = 0;
    QBrush m_editBrush;
    QString m_strCount;
    QPen m_countPen;
    int m_nCountWidth = 0;
    QFont m_font;
    int m_nPrevPage = 0;
    int m_nPage = 0;
    int m_nPageCount = 100;
    int m_nWidth;
    int m_nHeight;
    bool m_bHovered = false;
    bool m_bEditing = false;
    bool m_bReplaceOnDigit = true;
};
