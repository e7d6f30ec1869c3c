// A call action of the call screen's bottom banner: an icon button ("customToolButton") above its
// caption ("buttonText", elided to the button's width). A click of the icon, or a left-button
// release anywhere on the widget, emits callActionToolButtonClicked and then runs the click action
// when one is set.
//
// The looks come from the theme's style sheets, which select on the dynamic property "selected";
// a button can also be given its own images (a configured button brings them with it).
//
// Thread: the GUI thread.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

class CallActionToolButton : public QWidget {
    Q_OBJECT

public:
    static constexpr char customDefaultImage[] =
        ":/Images/Resources/Images/CallProgress/CallActionBar/callActionCustomDefault.svg";
    static constexpr char customDefaultHoveredImage[] =
        ":/Images/Resources/Images/CallProgress/CallActionBar/callActionCustomDefault_Hovered.svg";

    explicit CallActionToolButton(QWidget* parent = nullptr);
    ~CallActionToolButton() override;

    void setCaption(const QString& caption);
    QString caption() const { return _caption; }
    // The icon button's tool tip, which is also the widget's accessible name.
    void setToolTipText(const QString& text);
    QString toolTipText() const;
    void setCaptionVisible(bool visible);
    bool isCaptionVisible() const;
    // Restyles only on a change.
    void setSelected(bool selected);
    bool isSelected() const { return _selected; }
    // Empty paths leave that state to the theme.
    void setImages(const QString& normal, const QString& hover, const QString& selected);
    void setClickAction(std::function<void()> action) { _action = std::move(action); }
    bool hasClickAction() const { return static_cast<bool>(_action); }
    // No caption, tool tip or accessible name, the default images of a custom button, no click
    // action, and hidden.
    void clear();
    // The sizes of the screen-height classes: 1080 pixels and more large, below 720 small.
    void adaptToScreenHeight(int screenHeight);

    QPushButton* iconButton() const { return _icon; }
    QLabel* captionLabel() const { return _label; }

Q_SIGNALS:
    void callActionToolButtonClicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void activate();
    void elideCaption();

    QPushButton* _icon;
    QLabel* _label;
    QString _caption;
    bool _selected = false;
    std::function<void()> _action;
};
