#pragma once
// The chat tabs at the right edge of the main window: discussion first, questions and
// answers second. Owns both panels.
#include <QWidget>

class QTabWidget;
class TSDisscussWidget;
class TSPAWidget;

class TSChatWidget : public QWidget {
    Q_OBJECT
public:
    explicit TSChatWidget(QWidget* parent);
    ~TSChatWidget() override;

private:
    QTabWidget* m_pstChatTableWidget = nullptr;
    TSDisscussWidget* m_pDisscussWidget = nullptr;
    TSPAWidget* m_pPAWidget = nullptr;
};
