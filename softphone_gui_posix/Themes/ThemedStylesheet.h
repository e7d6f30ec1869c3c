// ThemedStylesheet: a style-sheet template whose theme values are placeholders ("%key%"), with copies
// of the colour and font tables to fill them from. A build (Themes/Resources.h) makes one, possibly on
// a pool thread; resolve turns it into the final text where the sheet is applied.
//
// resolve replaces, in ascending key order, every colour placeholder by its colour and then every
// font placeholder by its family. Replacement is sequential: text put in by one key is searched by
// the later ones. A colour text longer than 7 characters (other than the contact-initials list and the
// custom-overrides document) is logged and cut to "#" and its last six characters; the kept text is
// turned from alpha-last into Qt's alpha-first notation. Placeholders are matched case-sensitively; one
// whose key is in neither table stays as it is.
//
// Copies share their data until written (Qt's implicit sharing), so a value can be handed from a pool
// thread to the main thread. Thread: any; the object is not shared between threads while written.
#pragma once

#include <QMap>
#include <QString>

class ThemedStylesheet {
public:
    ThemedStylesheet() = default;
    explicit ThemedStylesheet(QString stylesheet) : stylesheet(std::move(stylesheet)) {}

    QString resolve() const;

    // #RGBA into #ARGB and #RRGGBBAA into #AARRGGBB; any other text (not starting with "#", or of
    // another length) unchanged. The digits are not checked.
    static QString toQtColorNotation(const QString& color);

    QString stylesheet;
    QMap<QString, QString> colors;
    QMap<QString, QString> fonts;
};
