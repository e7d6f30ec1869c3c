/*
 * Lays out one centred label between two expanding spacers and keeps no text of its own:
 * setDescription and description go straight to the label, so whatever the label holds is the
 * description.
 */
#include "Gui/TabView/EmptyDetailsView.h"

#include <QLabel>
#include <QSpacerItem>
#include <QVBoxLayout>

EmptyDetailsView::EmptyDetailsView(const QString& description, QWidget* parent) : QWidget(parent) {
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("EmptyDetailsView"));
    resize(359, 251);
    auto* layout = new QVBoxLayout(this);
    layout->setObjectName(QStringLiteral("verticalLayout_2"));
    layout->setSpacing(0);
    layout->setContentsMargins(10, 0, 10, 0);
    // The equal springs above and below share the spare height, which holds the label in the
    // middle whatever height its wrapped text needs.
    layout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    _description = new QLabel(description, this);
    _description->setObjectName(QStringLiteral("descriptionLabel"));
    _description->setAlignment(Qt::AlignCenter);
    _description->setWordWrap(true);
    layout->addWidget(_description);
    layout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
}

void EmptyDetailsView::setDescription(const QString& text) {
    _description->setText(text);
}

QString EmptyDetailsView::description() const {
    return _description->text();
}
