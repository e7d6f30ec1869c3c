// A window that shows one of every widget of the shared widget set, each under its own object name,
// in the application's current theme: what a developer or a screenshot test looks at to see the
// whole set restyled by a theme change. The program opens it for the argument "/gallery".
//
// Thread: the GUI thread.
#pragma once

#include <QStringList>
#include <QWidget>

class WidgetGallery : public QWidget {
    Q_OBJECT
public:
    explicit WidgetGallery(QWidget* parent = nullptr);

    // The object names of the widgets shown, in the order they are laid out.
    const QStringList& shownNames() const { return _names; }

private:
    void add(QWidget* widget, const char* objectName);
    // `widget` shown inside `cell` (a player inside the host it places itself in).
    void add(QWidget* cell, QWidget* widget, const char* objectName);

    QStringList _names;
    class QGridLayout* _grid;
};
