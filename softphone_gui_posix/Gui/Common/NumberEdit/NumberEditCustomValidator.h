// The rule of a number field's text: no formatting characters ("(", ")", "-", white space), digits
// in their plain form (Unicode normalisation form KC turns full-width digits into ASCII ones) and,
// with number formatting on, the number as the country-code detector writes it.
//
// fixup cleans a text by that rule; validate accepts exactly the texts that fixup leaves as they are,
// so QLineEdit refuses every edit that would bring a formatting character in (and the number edit
// then cleans the refused text itself).
//
// Thread: the GUI thread.
#pragma once

#include <QValidator>

#include <functional>

class NumberEditCustomValidator : public QValidator {
    Q_OBJECT
public:
    // The detector's form of a cleaned number; the number itself when the detector knows none.
    using Formatter = std::function<QString(const QString& number)>;

    explicit NumberEditCustomValidator(QObject* parent = nullptr);

    void setNumberFormatting(bool on) { _numberFormatting = on; }
    bool numberFormatting() const { return _numberFormatting; }
    void setFormatter(Formatter formatter) { _formatter = std::move(formatter); }

    // The position is never moved.
    State validate(QString& input, int& position) const override;
    void fixup(QString& input) const override;

    // "(", ")", "-" and white space.
    static bool isFormattingCharacter(QChar c);

private:
    bool _numberFormatting = false;
    Formatter _formatter;
};
