#pragma once
// The floating tool menus that the strip's buttons open just under the strip, and those
// buttons. A menu holds its tool's pickers and writes their changes into the sprite manager.
// GUI thread only.
#include "TsSpriteType.h"

#include <QDialog>
#include <QPoint>
#include <QPushButton>
#include <QString>

class TsColorPicker;
class TsFontPicker;
class TsSpriteHost;
class TsSpriteManager;
class TsTypePicker;
class TsWidthPicker;

// The icon base of a tool code (":/image/sprite/type-..."); empty for codes without a tool.
QString TsSpriteIcon(int code);

class TsMenuButton : public QPushButton {
    Q_OBJECT
public:
    TsMenuButton(const QSize& size, QWidget* parent);
    // Shows base + "-off", "-hover" under the mouse and "-on" while checked.
    void setImages(const QString& iconBase);
    const QString& onImage() const { return m_strOn; }
    const QString& offImage() const { return m_strOff; }
    const QString& hoverImage() const { return m_strHover; }

private:
    QString m_strOn;
    QString m_strOff;
    QString m_strHover;
};

class TsSpriteMenu : public QDialog {
    Q_OBJECT
public:
    TsSpriteMenu(TsSpriteHost* view, TsSpriteManager* manager, int height);
    ~TsSpriteMenu() override;

    // Just under the strip, its right edge 5 pixels inside the view's.
    void placeUnderStrip();
    // Checks one of its codes and announces it, as a click would.
    bool selectType(int code);

    TsTypePicker* typePicker() const { return m_pTypePicker; }
    TsColorPicker* colorPicker() const { return m_pColorPicker; }
    TsWidthPicker* widthPicker() const { return m_pWidthPicker; }
    TsFontPicker* fontPicker() const { return m_pFontPicker; }
    TsMenuButton* button() const { return m_pButton; }
    void setButton(TsMenuButton* button) { m_pButton = button; }

signals:
    void menuUpdated();

public slots:
    void toggleShow();
    void toggleHide();

protected:
    void addTypePicker(std::initializer_list<TsSpriteType> codes);
    void addWidthPicker();
    void addColorPicker();
    void addFontPicker();

    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void addPicker(QWidget* picker);

    bool m_bDragging = false;
    QPoint m_pressPos;
    int m_nGap = 5;
    int m_nHeight;
    int m_nNextX = 15;
    int m_nPickerY = 0;
    TsSpriteHost* m_pDocView;
    TsSpriteManager* m_pManager;
    TsMenuButton* m_pButton = nullptr;
    TsTypePicker* m_pTypePicker = nullptr;
    TsColorPicker* m_pColorPicker = nullptr;
    TsWidthPicker* m_pWidthPicker = nullptr;
    TsFontPicker* m_pFontPicker = nullptr;
};

class TsMoveSpriteMenu : public TsSpriteMenu {
    Q_OBJECT
public:
    TsMoveSpriteMenu(TsSpriteHost* view, TsSpriteManager* manager);
};

class TsPenSpriteMenu : public TsSpriteMenu {
    Q_OBJECT
public:
    TsPenSpriteMenu(TsSpriteHost* view, TsSpriteManager* manager);
};

class TsLineSpriteMenu : public TsSpriteMenu {
    Q_OBJECT
public:
    TsLineSpriteMenu(TsSpriteHost* view, TsSpriteManager* manager);
};

class TsShapeSpriteMenu : public TsSpriteMenu {
    Q_OBJECT
public:
    TsShapeSpriteMenu(TsSpriteHost* view, TsSpriteManager* manager);
};

class TsTextSpriteMenu : public TsSpriteMenu {
    Q_OBJECT
public:
    TsTextSpriteMenu(TsSpriteHost* view, TsSpriteManager* manager);
};

class TsEraserSpriteMenu : public TsSpriteMenu {
    Q_OBJECT
public:
    TsEraserSpriteMenu(TsSpriteHost* view, TsSpriteManager* manager);
};
