// The pieces of the phone-number step's country list: a model of the 225 countries of the picker's
// table (Qt's English name, calling code, ISO code and flag), in Qt's territory order; the row widget
// showing one country with its flag; and the recycling row delegate that puts those widgets into the
// list. Flags are SVG pictures under ":/Flags/Resources/Images/Flags/flag_<code>.svg", <code> the
// lower-case three-letter code.
//
// Thread: the GUI thread.
#pragma once

#include "Gui/Common/RecyclingListDelegate/RecyclingListDelegate.h"

#include <QAbstractListModel>
#include <QList>
#include <QLocale>
#include <QMap>
#include <QWidget>

struct CountryPickerEntry {
    // 0: an empty entry.
    int territory = 0;
    QString name;
    // Digits without "+".
    QString callingCode;
    // ISO 3166-1 alpha-2.
    QString isoCode;
    // The three-letter code the flag is stored under.
    QString flagCode;

    // The entry of a Qt territory; empty for one outside the picker's table.
    static CountryPickerEntry forTerritory(int territory);
    // ":/Flags/Resources/Images/Flags/flag_<flag code in lower case>.svg"
    QString flagPath() const;
};

// Qt territory to ISO code, for the picker's 225 countries.
const QMap<int, QString>& countryIsoCodes();

class CountryPickerModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit CountryPickerModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    // Display and edit: two spaces and the name; decoration: the flag; Qt::UserRole: the calling code.
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    // The row must exist.
    const CountryPickerEntry& countryAt(int row) const;
    // Keeps the entries whose ISO code is listed (exact case), in their order; an empty list keeps all.
    // No reset is announced: call it before a view gets the model.
    void restrictTo(const QStringList& isoCodes);

private:
    QList<CountryPickerEntry> _entries;
};

class CountryPickerItemWidget : public QWidget {
    Q_OBJECT
public:
    explicit CountryPickerItemWidget(QWidget* parent = nullptr);
    ~CountryPickerItemWidget() override;

    void setCountry(const CountryPickerEntry& entry);

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class QLabel* _flag;
    class QLabel* _name;
};

class CountryPickerDelegate : public RecyclingListDelegate {
    Q_OBJECT
public:
    CountryPickerDelegate();

protected:
    KindAndWidget widgetForIndex(const QModelIndex& index) const override;
};
