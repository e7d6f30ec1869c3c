/*
 * Builds the country list from a fixed table of two-letter codes and shows it through recycled row
 * widgets. The codes are first mapped to Qt territory numbers; the model walks those numbers in
 * ascending order and turns each known one into an entry with name, calling code and flag code.
 * The delegate then takes the entry for a row straight from the model and fills a new or reused
 * row widget with it. Any restriction of the list belongs between building the model and giving it
 * to a view.
 */
#include "Gui/Common/CountryPicker/CountryPicker.h"

#include "Utils/QWidgetUtils.h"
#include "shared/CountryCode/CountryCodeMaps.h"

#include <QDynamicPropertyChangeEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QSpacerItem>
#include <QStyle>

#include <string>

namespace {

// The order here has no effect on the list, because the map built from it sorts by territory
// number.
constexpr const char* pickerCodes[] = {
    "AF", "AX", "AL", "DZ", "AS", "AD", "AO", "AI", "AQ", "AG", "AR", "AM", "AW", "AU", "AT", "AZ", "BS", "BH", "BD",
    "BB", "BY", "BE", "BZ", "BJ", "BM", "BT", "BO", "BA", "BW", "BR", "VG", "BN", "BG", "BF", "BI", "KH", "CM", "CA",
    "CV", "KY", "CF", "TD", "CL", "CN", "CO", "KM", "CD", "CG", "CK", "CR", "HR", "CU", "CY", "CZ", "DK", "DJ", "DM",
    "DO", "EC", "EG", "SV", "GQ", "ER", "EE", "ET", "FK", "FO", "FJ", "FI", "FR", "GF", "PF", "GA", "GM", "GE", "DE",
    "GH", "GI", "GR", "GL", "GD", "GP", "GU", "GT", "GW", "GN", "GY", "HT", "HN", "HK", "HU", "IS", "IN", "ID", "IR",
    "IQ", "IE", "IM", "IL", "IT", "JM", "JP", "JE", "JO", "KZ", "KE", "KI", "KW", "KG", "LA", "LV", "LB", "LS", "LR",
    "LY", "LI", "LT", "LU", "MO", "MK", "MG", "MW", "MY", "MV", "ML", "MT", "MH", "MQ", "MR", "MU", "YT", "MX", "FM",
    "MD", "MC", "MN", "ME", "MS", "MA", "MZ", "MM", "NA", "NR", "NP", "NL", "NC", "NZ", "NI", "NG", "NE", "NU", "MP",
    "NO", "OM", "PK", "PW", "PS", "PA", "PG", "PY", "PE", "PH", "PL", "PT", "PR", "QA", "RE", "RO", "RU", "RW", "BL",
    "SH", "KN", "LC", "MF", "PM", "VC", "WS", "SM", "ST", "SA", "SN", "RS", "SC", "SL", "SG", "SK", "SI", "SB", "SO",
    "ZA", "KR", "SS", "ES", "LK", "SD", "SR", "SE", "CH", "SY", "TW", "TJ", "TZ", "TH", "TG", "TO", "TT", "TN", "TR",
    "TM", "TC", "UG", "UA", "AE", "GB", "US", "UY", "UZ", "VU", "VE", "VN", "WF", "YE", "ZM", "ZW",
};

// Qt's territories end below this value (QLocale::LastTerritory is 261 in Qt 6.4).
constexpr int territoryLimit = 262;

// Passes the length explicitly, so the conversion does not depend on a terminating zero.
QString fromUtf8(const krel::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

const QMap<int, QString>& countryIsoCodes() {
    // Built on the first call and shared afterwards, so the returned reference stays valid for the
    // rest of the run.
    static const QMap<int, QString> table = [] {
        QMap<int, QString> built;
        for (const char* code : pickerCodes) {
            const QString iso = QString::fromLatin1(code);
            // A code Qt does not know maps to AnyTerritory, which is 0, and the model skips
            // entries with that number. "AF" becomes key 1.
            built.insert(static_cast<int>(QLocale::codeToTerritory(iso)), iso);
        }
        return built;
    }();
    return table;
}

CountryPickerEntry CountryPickerEntry::forTerritory(int territory) {
    CountryPickerEntry entry;
    // A number missing from the map yields an empty string, and the default entry with territory 0
    // is returned.
    const QString iso = countryIsoCodes().value(territory);
    if (iso.isEmpty())
        return entry;
    const std::string code = iso.toStdString();
    const krel::array_const_ref<char> ref(code.data(), static_cast<std::int32_t>(code.size()));
    entry.territory = territory;
    entry.name = QLocale::territoryToString(static_cast<QLocale::Territory>(territory));
    entry.callingCode = fromUtf8(Rurezizer::CountryCode::callingCodeForCountry(ref));
    entry.isoCode = iso;
    entry.flagCode = fromUtf8(Rurezizer::CountryCode::countryCode3ForCountry(ref));
    return entry;
}

QString CountryPickerEntry::flagPath() const {
    // Resource paths are case-sensitive, hence the lower case: "AFG" gives "flag_afg.svg".
    return QStringLiteral(":/Flags/Resources/Images/Flags/flag_%1.svg").arg(flagCode.toLower());
}

CountryPickerModel::CountryPickerModel(QObject* parent) : QAbstractListModel(parent) {
    // Numbers from territoryLimit up are not tried: if Qt gives a table country a higher number,
    // the limit has to grow or that country stays out of the list.
    for (int territory = 0; territory < territoryLimit; ++territory) {
        CountryPickerEntry entry = CountryPickerEntry::forTerritory(territory);
        if (entry.territory != 0)
            _entries.append(std::move(entry));
    }
}

int CountryPickerModel::rowCount(const QModelIndex& parent) const {
    // A flat list: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(_entries.size());
}

QVariant CountryPickerModel::data(const QModelIndex& index, int role) const {
    if (index.row() < 0 || index.row() >= _entries.size())
        return QVariant();
    const CountryPickerEntry& entry = _entries.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        return QStringLiteral("  ") + entry.name;
    case Qt::DecorationRole:
        // The picture is loaded from its path on each request; the model keeps no pixmap.
        return QPixmap(entry.flagPath());
    case Qt::UserRole:
        return entry.callingCode;
    default:
        return QVariant();
    }
}

// Unlike data(), this does no range check of its own.
const CountryPickerEntry& CountryPickerModel::countryAt(int row) const {
    return _entries.at(row);
}

void CountryPickerModel::restrictTo(const QStringList& isoCodes) {
    if (isoCodes.isEmpty())
        return;
    QList<CountryPickerEntry> kept;
    // Walking the entries rather than the argument keeps the model's order and ignores repeated or
    // unknown codes: "US", "DE" leaves Germany before the United States, while "us" matches
    // nothing. If no code matches, the list ends up empty.
    for (const CountryPickerEntry& entry : _entries)
        if (isoCodes.contains(entry.isoCode, Qt::CaseSensitive))
            kept.append(entry);
    _entries = std::move(kept);
}

CountryPickerItemWidget::CountryPickerItemWidget(QWidget* parent) : QWidget(parent) {
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("CountryPickerItemWidget"));
    resize(320, 44);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setMinimumWidth(320);
    setAutoFillBackground(true);
    auto* layout = new QHBoxLayout(this);
    layout->setObjectName(QStringLiteral("horizontalLayout"));
    layout->setSpacing(5);
    layout->setContentsMargins(10, 0, 10, 0);
    _flag = new QLabel(this);
    _flag->setObjectName(QStringLiteral("countryFlag"));
    _flag->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    _flag->setMinimumSize(32, 24);
    _flag->setMaximumSize(32, 24);
    // Stretches the picture to the label's fixed 32 by 24, whatever its own proportions.
    _flag->setScaledContents(true);
    _flag->setMargin(0);
    layout->addWidget(_flag);
    layout->addItem(new QSpacerItem(8, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));
    _name = new QLabel(this);
    _name->setObjectName(QStringLiteral("countryName"));
    layout->addWidget(_name);
    layout->addItem(new QSpacerItem(1, 40, QSizePolicy::Minimum, QSizePolicy::Fixed));
    setWindowTitle(QString());
    // A plain QWidget subclass paints a style sheet background only with this attribute.
    setAttribute(Qt::WA_StyledBackground);
    QMetaObject::connectSlotsByName(this);
    // The row filters its own events, which is how eventFilter() gets to see its property changes.
    installEventFilter(this);
}

CountryPickerItemWidget::~CountryPickerItemWidget() = default;

// Replaces both name and flag, so a recycled row keeps nothing of the country it showed before.
void CountryPickerItemWidget::setCountry(const CountryPickerEntry& entry) {
    _name->setText(entry.name);
    QWidgetUtils::setLabelImages(_flag, entry.flagPath(), QString(), QString());
    _flag->setFixedSize(_flag->size());
}

bool CountryPickerItemWidget::eventFilter(QObject* watched, QEvent* event) {
    // The row's "selected" property changes its children's style-sheet rules: they are polished
    // again at once.
    if (watched == this && event->type() == QEvent::DynamicPropertyChange &&
        static_cast<QDynamicPropertyChangeEvent*>(event)->propertyName() == "selected") {
        for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            child->style()->polish(child);
    }
    // False lets the event go on to its normal handling.
    return false;
}

CountryPickerDelegate::CountryPickerDelegate() : RecyclingListDelegate(nullptr) {}

// Asks for a recycled row first and makes a new one only when there is none. The same kind string
// is used for the lookup and returned with the widget; it is also what justifies the cast to
// CountryPickerItemWidget, so no other widget type may share it.
RecyclingListDelegate::KindAndWidget CountryPickerDelegate::widgetForIndex(const QModelIndex& index) const {
    const krel::string kind("CountryPickerItemWidget");
    krel::shared_ptr<QWidget> widget = takeRecycledWidget(kind);
    if (!widget)
        widget = makeRowWidget<CountryPickerItemWidget>();
    // An unchecked cast: the view's model must be a CountryPickerModel itself. With a proxy in
    // between, index.model() would be the proxy and the cast invalid.
    const auto* model = static_cast<const CountryPickerModel*>(index.model());
    static_cast<CountryPickerItemWidget*>(widget.get())->setCountry(model->countryAt(index.row()));
    return {kind, widget};
}
