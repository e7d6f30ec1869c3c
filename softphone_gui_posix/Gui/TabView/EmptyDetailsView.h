// What a tab page's details pane shows while nothing is selected: one centred, wrapped line of text
// between two springs.
//
// Thread: the GUI thread.
#pragma once

#include <QString>
#include <QWidget>

class QLabel;

class EmptyDetailsView : public QWidget {
    Q_OBJECT

public:
    explicit EmptyDetailsView(const QString& description, QWidget* parent = nullptr);

    void setDescription(const QString& text);
    QString description() const;
    QLabel* descriptionLabel() const { return _description; }

private:
    QLabel* _description;
};
