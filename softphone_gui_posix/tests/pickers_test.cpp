// The country picker's model (the table's 225 countries in Qt's order, names, calling codes, flags
// and restrictTo), its row widget's repolish on selection, and the contact-URI dialog (confirm,
// cancel, the top-most preference followed while open).
#include "Gui/Common/ComboBox/ComboBox.h"
#include "Gui/Common/CountryPicker/CountryPicker.h"
#include "Gui/Common/SelectContactUriForm/SelectContactUriForm.h"
#include "app_test_support.h"

#include <QFile>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <optional>

namespace {

// The tests keep their models and widgets as locals, so these are gone before TearDown destroys
// the application they need.
class PickersTest : public ::testing::Test {
protected:
    void SetUp() override { application.emplace(); }
    void TearDown() override { application.reset(); }
    std::optional<app_test::Application> application;
};

// Gives the first row whose code matches exactly, case included, or -1 when there is none.
int rowOf(const CountryPickerModel& model, const QString& iso) {
    for (int row = 0; row < model.rowCount(); ++row)
        if (model.countryAt(row).isoCode == iso)
            return row;
    return -1;
}

TEST_F(PickersTest, TheModelHoldsTheTablesCountriesInTerritoryOrder) {
    CountryPickerModel model;
    EXPECT_EQ(model.rowCount(), 225);
    EXPECT_EQ(countryIsoCodes().size(), 225);
    // The model is a flat list, and Qt asks such models to report no children under a valid index.
    EXPECT_EQ(model.rowCount(model.index(0, 0)), 0) << "a valid parent has no rows";
    // Starting from 0 requires the first territory to be positive. The strict comparison below
    // rules out duplicates as well as a wrong order.
    int previous = 0;
    int withFlag = 0;
    for (int row = 0; row < model.rowCount(); ++row) {
        const CountryPickerEntry& entry = model.countryAt(row);
        EXPECT_GT(entry.territory, previous) << entry.isoCode.toStdString();
        previous = entry.territory;
        EXPECT_EQ(entry.isoCode.size(), 2);
        // A missing flag file is tolerated for a few countries: with 225 rows and more than 200
        // required, at most 24 may lack one.
        if (QFile::exists(entry.flagPath()))
            ++withFlag;
    }
    EXPECT_GT(withFlag, 200) << "the flags are in the resources";
    // The flag code is a field of its own because it can't be derived from the ISO code: DE has
    // GER and CH has SUI.
    struct {
        const char* iso;
        const char* name;
        const char* calling;
        const char* flag;
    } cases[] = {{"AF", "Afghanistan", "93", "AFG"}, {"DE", "Germany", "49", "GER"}, {"CH", "Switzerland", "41", "SUI"},
                 {"US", "United States", "1", "USA"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.iso);
        const int row = rowOf(model, QString::fromLatin1(c.iso));
        ASSERT_GE(row, 0);
        const QModelIndex index = model.index(row, 0);
        // The shown name starts with two spaces, so code that compares or searches by display text
        // must allow for them.
        EXPECT_EQ(model.data(index, Qt::DisplayRole).toString(), QStringLiteral("  ") + QString::fromLatin1(c.name));
        EXPECT_EQ(model.data(index, Qt::EditRole), model.data(index, Qt::DisplayRole));
        // The calling code is text without a plus.
        EXPECT_EQ(model.data(index, Qt::UserRole).toString(), QString::fromLatin1(c.calling));
        EXPECT_EQ(model.countryAt(row).flagCode, QString::fromLatin1(c.flag));
        EXPECT_FALSE(model.data(index, Qt::DecorationRole).value<QPixmap>().isNull());
        EXPECT_FALSE(model.data(index, Qt::ToolTipRole).isValid());
    }
    // Row -1 gives an invalid index, for which the model must return an empty variant instead of
    // reading its table.
    EXPECT_FALSE(model.data(model.index(0, 0).sibling(-1, 0), Qt::DisplayRole).isValid());
}

TEST_F(PickersTest, RestrictToKeepsTheModelsOrderAndIsCaseSensitive) {
    struct {
        QStringList codes;
        QStringList expected;
    } cases[] = {
        {{"CH", "DE", "AT"}, {"AT", "DE", "CH"}},
        {{"de"}, {}},
        {{}, {}},  // empty: unchanged (checked by count below)
    };
    for (const auto& c : cases) {
        // restrictTo changes the model in place, so each case starts from a full one.
        CountryPickerModel model;
        model.restrictTo(c.codes);
        // An empty list means no restriction and leaves all rows, whereas a list that matches
        // nothing, such as "de", leaves none.
        if (c.codes.isEmpty()) {
            EXPECT_EQ(model.rowCount(), 225);
            continue;
        }
        QStringList kept;
        for (int row = 0; row < model.rowCount(); ++row)
            kept << model.countryAt(row).isoCode;
        // The order asked for does not count: CH, DE, AT comes back as AT, DE, CH, the order of
        // the full model.
        EXPECT_EQ(kept, c.expected) << c.codes.join(',').toStdString();
    }
}

TEST_F(PickersTest, ARowWidgetShowsItsCountryAndRepolishesOnItsOwnSelection) {
    CountryPickerModel model;
    CountryPickerItemWidget row;
    row.setCountry(model.countryAt(rowOf(model, QStringLiteral("DE"))));
    auto* name = row.findChild<QLabel*>(QStringLiteral("countryName"));
    auto* flag = row.findChild<QLabel*>(QStringLiteral("countryFlag"));
    EXPECT_EQ(name->text(), QStringLiteral("Germany"));
    // The flag is drawn through the label's style sheet, with the flag code in lower case: GER
    // becomes flag_ger.svg.
    EXPECT_TRUE(flag->styleSheet().contains(QStringLiteral("flag_ger.svg")));
    EXPECT_EQ(flag->size(), QSize(32, 24));
    // A rule on the row's own "selected" reaches the children at once; a child's property does not.
    row.setStyleSheet(QStringLiteral("CountryPickerItemWidget[selected=\"true\"] QLabel#countryName { color: #FF0000; }"));
    // The row is never shown here, and Qt puts off styling until then; polishing now makes the
    // colour read next the styled one.
    row.ensurePolished();
    const QColor before = name->palette().color(QPalette::WindowText);
    name->setProperty("selected", true);
    EXPECT_EQ(name->palette().color(QPalette::WindowText), before);
    // Qt does not re-evaluate property selectors when a dynamic property changes, so the red
    // appears only if the row repolishes itself and its children.
    row.setProperty("selected", true);
    EXPECT_EQ(name->palette().color(QPalette::WindowText), QColor(0xFF, 0, 0));

    // The delegate fills recycled rows from the model.
    QListView view;
    view.setModel(&model);
    CountryPickerDelegate delegate;
    view.setItemDelegate(&delegate);
    view.resize(340, 200);
    view.show();
    // Lets the pending show and paint events run, since the row widgets are looked for right
    // after.
    QCoreApplication::processEvents();
    const auto rows = view.viewport()->findChildren<CountryPickerItemWidget*>();
    EXPECT_FALSE(rows.isEmpty());
    // The view does not own its delegate, and the delegate, declared later, is destroyed first;
    // detaching it keeps the view from holding a dead pointer.
    view.setItemDelegate(nullptr);
}

ContactEntry entry(const char* value) {
    ContactEntry e;
    e.type = QStringLiteral("tel");
    e.value = QString::fromLatin1(value);
    return e;
}

TEST_F(PickersTest, TheContactUriFormReportsTheChosenEntryOnceOrNothing) {
    QString onTop = QStringLiteral("0");
    const QList<ContactEntry> entries{entry("+4930111"), entry("+4930222"), entry("alice@example.com")};
    for (bool confirm : {true, false}) {
        SCOPED_TRACE(confirm);
        // The preference is passed as a function over the local string, so the form can ask for
        // the current value at any time.
        SelectContactUriForm form(entries, nullptr, [&] { return onTop; });
        EXPECT_TRUE(form.isVisible()) << "it shows itself";
        // Equal minimum and maximum sizes make the dialog fixed.
        EXPECT_EQ(form.minimumSize(), QSize(400, 120));
        EXPECT_EQ(form.maximumSize(), QSize(400, 120));
        auto* box = form.findChild<ComboBox*>(QStringLiteral("selectBox"));
        ASSERT_EQ(box->count(), 3);
        EXPECT_EQ(box->itemText(2), QStringLiteral("alice@example.com"));
        EXPECT_EQ(box->currentIndex(), 0);
        // Moves off the preselected entry 0, so a form that reported its default instead of the
        // choice would fail.
        box->setCurrentIndex(1);
        // Attached after the index change, so it counts what the button click emits.
        QSignalSpy chosen(&form, &SelectContactUriForm::onContactEntrySelected);
        form.findChild<QPushButton*>(QString::fromLatin1(confirm ? "okButton" : "cancelButton"))->click();
        EXPECT_FALSE(form.isVisible());
        // Cancel closes the form just as OK does, but without a signal.
        ASSERT_EQ(chosen.size(), confirm ? 1 : 0);
        if (confirm) {
            EXPECT_EQ(chosen.first().at(0).value<ContactEntry>().value, QStringLiteral("+4930222"));
        }
    }
}

TEST_F(PickersTest, TheContactUriFormFollowsTheTopMostPreferenceWhileOpen) {
    QString onTop = QStringLiteral("ON");
    SelectContactUriForm form({entry("1"), entry("2")}, nullptr, [&] { return onTop; });
    EXPECT_TRUE(form.isAlwaysOnTop());
    onTop = QStringLiteral("off");
    // Changing the string alone tells the form nothing; this call makes it read the preference
    // again.
    form.onSettingsChanged();
    EXPECT_FALSE(form.isAlwaysOnTop());
    // Changing window flags hides a widget in Qt, so the form has to show itself again after the
    // switch.
    EXPECT_TRUE(form.isVisible()) << "shown again";
    onTop = QStringLiteral("1");
    form.onSettingsChanged();
    // Both "ON" and "1" count as on, so the preference is more than a comparison with one
    // spelling.
    EXPECT_TRUE(form.isAlwaysOnTop());
}

} // namespace
