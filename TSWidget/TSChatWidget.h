#pragma once
// The chat tabs at the right edge of the main window: discussion first, questions and
// answers second. The two panels come with the classroom requests; the tabs hold empty
// pages until then.
#include <QWidget>

class QTabWidget;
class TSPAWidget;

class TSChatWidget : public QWidget {
    Q_OBJECT
public:
    explicit TSChatWidget(QWidget* parent);
    ~TSChatWidget() override;

private:
    QTabWidget* m_pstChatTableWidget = nullptr;
    TSPAWidget* m_pPAWidget = nullptr;
};
