/*
 * Accepts a text by cleaning it and comparing the result with what came in, so one routine serves
 * both the check and the repair.
 */
#include "Gui/Common/NumberEdit/NumberEditCustomValidator.h"

#include <QRegularExpression>

namespace {

const QRegularExpression& formattingCharacters() {
    static const QRegularExpression expression(QStringLiteral("[()\\s\\-]"));
    return expression;
}

} // namespace

NumberEditCustomValidator::NumberEditCustomValidator(QObject* parent) : QValidator(parent) {}

bool NumberEditCustomValidator::isFormattingCharacter(QChar c) {
    return c == QLatin1Char('(') || c == QLatin1Char(')') || c == QLatin1Char('-') || c.isSpace();
}

QValidator::State NumberEditCustomValidator::validate(QString& input, int& position) const {
    Q_UNUSED(position);
    const QString before = input;
    // The caller's string is cleaned in place, even when the answer is Invalid.
    fixup(input);
    return input == before ? Acceptable : Invalid;
}

void NumberEditCustomValidator::fixup(QString& input) const {
    // Normalising comes first: a full-width "（" turns into "(" here and is then caught by the
    // removal below.
    input = input.normalized(QString::NormalizationForm_KC);
    input.remove(formattingCharacters());
    if (_numberFormatting && _formatter && !input.isEmpty())
        input = _formatter(input);
}
