#pragma once
// The emoji picker of the discussion panel: a frameless list that closes when the mouse
// leaves it; a click hands the emoji's text to the panel.
#include <QDialog>
#include <QFont>
#include <QListWidget>

class TSEmojiListWidget : public QListWidget {
    Q_OBJECT
public:
    explicit TSEmojiListWidget(QWidget* parent = nullptr);
};

class TSEmojiWidget : public QDialog {
    Q_OBJECT
public:
    explicit TSEmojiWidget(QWidget* parent);

    // Appends one item: the emoji's text, its description as a literal tip.
    void AddEmoji(const QString& strDescription, const QString& strEmoji);
    void ClearEmoji();
    TSEmojiListWidget* List() const { return m_pList; }

signals:
    void signalSelectEmoji(QString strEmoji);

public slots:
    void slotsItemClicked(QListWidgetItem* pItem);

protected:
    void leaveEvent(QEvent* event) override;

private:
    TSEmojiListWidget* m_pList = nullptr;
    QFont m_font;
};
