// Busy lamps in a row (the transition table of the indicator, the bubble and their properties), the
// entry walk that finds a contact's lamp, and the contact helpers: initials by script, colour keys,
// the BLF switch and a provisioned quick-dial mode that names no mode.
#include "qt_app_test_support.h"
#include "source_log_test_support.h"
#include "theme_test_support.h"

#include "Utils/BlfStatusHandler.h"
#include "Utils/ContactUtils.h"

#include <gtest/gtest.h>

#include <QFrame>
#include <QLabel>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using State = BlfStatusHandler::State;
using Id = State::id;

std::string text(const QString& s) {
    return s.toStdString();
}

// Builds a new row for each test: an indicator beside a container that holds the bubble, which
// holds the label. The row owns them all through Qt parents, so the raw pointers are valid only
// between SetUp and TearDown. The handler is a member and is destroyed after TearDown, when the
// widgets are already gone.
class BlfRow : public QtAppTest {
protected:
    void SetUp() override {
        QtAppTest::SetUp();
        rowWidget = std::make_unique<QWidget>();
        indicator = new QLabel(rowWidget.get());
        container = new QWidget(rowWidget.get());
        bubble = new QFrame(container);
        label = new QLabel(bubble);
    }
    void TearDown() override {
        // Deleting the row deletes its four descendants. It goes before the base class tears down,
        // in the reverse order of SetUp.
        rowWidget.reset();
        QtAppTest::TearDown();
    }

    std::unique_ptr<QWidget> rowWidget;
    QLabel* indicator = nullptr;
    QWidget* container = nullptr;
    QFrame* bubble = nullptr;
    QLabel* label = nullptr;
    BlfStatusHandler handler;

    // The true state properties of a widget, "-" for none.
    static std::string properties(const QWidget* w) {
        // Names are joined in the order of the list, so a property left over from an earlier state
        // shows up: idle and ringing together give "idle,ringing" and fail the comparison with a
        // single name.
        std::string out;
        for (const char* p : {"idle", "ringing", "established", "dnd", "error"})
            if (w->property(p).toBool())
                out += std::string(out.empty() ? "" : ",") + p;
        return out.empty() ? "-" : out;
    }
};

TEST_F(BlfRow, TheFullFormFollowsEachStep) {
    // isVisible() is true only when the ancestors are shown too, so without this every visibility
    // check would read false.
    rowWidget->show();
    handler.setWidgets(indicator, container, bubble, label);
    // The order of the rows matters, as each starts from what the row before left behind. NotFound
    // after Ringing hides the widgets and empties the label, yet the properties stay "ringing";
    // the next shown state, Idle, replaces them. The last row keeps "error" in the same way.
    const struct {
        Id state;
        bool indicatorShown;
        const char* indicatorProperties;
        bool bubbleShown;
        const char* bubbleProperties;
        bool labelEmpty;
    } steps[] = {
        {Id::Ringing, true, "ringing", true, "ringing", false},
        {Id::NotFound, false, "ringing", false, "ringing", true},
        {Id::Idle, true, "idle", true, "idle", false},
        {Id::Unknown, false, "idle", false, "idle", true},
        {Id::Idle, true, "idle", true, "idle", false},
        {Id::Established, true, "established", true, "established", false},
        {Id::DoNotDisturb, true, "dnd", true, "dnd", false},
        {Id::Error, true, "error", true, "error", false},
        {Id::WaitingForFirstStatusUpdate, false, "error", false, "error", true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(static_cast<int>(s.state));
        handler.setBlfState(State(s.state));
        EXPECT_EQ(indicator->isVisible(), s.indicatorShown);
        EXPECT_EQ(properties(indicator), s.indicatorProperties);
        // The bubble's visibility is checked on its container, while the state properties are read
        // from the bubble itself.
        EXPECT_EQ(container->isVisible(), s.bubbleShown);
        EXPECT_EQ(properties(bubble), s.bubbleProperties);
        EXPECT_EQ(label->text().isEmpty(), s.labelEmpty);
        // No selection slot is called in this test, so no change of state may set the selected
        // look by itself.
        EXPECT_FALSE(indicator->property("selected").toBool());
    }
}

TEST_F(BlfRow, TheSameStateTwiceKeepsTheSelectionLook) {
    rowWidget->show();
    handler.setWidgets(indicator, container, bubble, label);
    handler.setBlfState(State(Id::Ringing));
    // Selecting turns on hover as well, and the check below reads the other property to show it.
    handler.onSelectedChanged(true);
    EXPECT_TRUE(indicator->property("hover").toBool());
    // The state is already Ringing, so this call must return without touching the look. If it
    // applied the state again and reset the selection, the next check would fail.
    handler.setBlfState(State(Id::Ringing));
    EXPECT_TRUE(indicator->property("selected").toBool()) << "nothing happens for the same state";
    handler.onHoverChanged(false);
    EXPECT_FALSE(indicator->property("selected").toBool()) << "either slot sets both";
    // This time the state does change, and the look that was cleared just before has to stay
    // cleared.
    handler.setBlfState(State(Id::Idle));
    EXPECT_FALSE(indicator->property("hover").toBool());
}

TEST_F(BlfRow, TheIndicatorOnlyFormLeavesTheBubbleAlone) {
    rowWidget->show();
    handler.setIndicatorOnly(true);
    handler.setWidgets(indicator, container, bubble, label);
    // Hidden by hand because showing the row made it visible. The handler would have to show it
    // again for the last visibility check to fail, so a stray show() is noticed.
    container->hide();
    handler.setBlfState(State(Id::Ringing));
    EXPECT_TRUE(indicator->isVisible());
    EXPECT_EQ(properties(indicator), "ringing");
    EXPECT_EQ(properties(bubble), "-");
    EXPECT_FALSE(container->isVisible());
    EXPECT_TRUE(label->text().isEmpty());
}

TEST(BlfStatusHandlerLookups, TheFirstTelEntryWithAKnownLampDecides) {
    const std::map<std::string, Id> lamps = {{"100", Id::Unknown}, {"101", Id::Ringing}, {"102", Id::Idle}};
    std::vector<std::string> asked;
    // Records each number asked for, so the test can check where the walk stops as well as its
    // result. A number missing from the map gives Unknown, the same as "100", which is listed that
    // way.
    const BlfStatusHandler::Lookup lookup([&](krel::string_ref number) {
        // Built from pointer and length, which does not depend on a terminating zero behind the
        // referenced characters.
        const std::string n(number.data(), static_cast<std::size_t>(number.size()));
        asked.push_back(n);
        const auto it = lamps.find(n);
        return State(it == lamps.end() ? Id::Unknown : it->second);
    });
    const QList<BlfStatusHandler::Entry> entries = {
        {"email", "101"}, {"tel", "100"}, {"TEL", "101"}, {"tel", "102"}};
    // The email entry is skipped although 101 has a lamp. 100 is asked and is Unknown, so the walk
    // goes on; 101 under "TEL" is Ringing and ends it. 102 is never asked.
    EXPECT_EQ(BlfStatusHandler::getBlfStateForEntries(entries, lookup).get(), Id::Ringing);
    EXPECT_EQ(asked, (std::vector<std::string>{"100", "101"})) << "a type TEL is used here, others skipped";
    // When no entry has a known lamp, the walk ends with Unknown.
    EXPECT_EQ(BlfStatusHandler::getBlfStateForEntries({{"tel", "999"}}, lookup).get(), Id::Unknown);
    EXPECT_EQ(BlfStatusHandler::getBlfStateForNumber("101").get(), Id::Unknown) << "no SDK, no account";
    EXPECT_EQ(BlfStatusHandler::getBlfStateForContact("c1").get(), Id::Unknown);
}

using BlfLook = ThemeTest;

TEST_F(BlfLook, ColoursAndTextsPerState) {
    resources().refresh(false);
    // A lamp still waiting for its first status takes the idle colour. The expected value is read
    // from the theme, so the check does not depend on a particular colour.
    EXPECT_EQ(text(BlfStatusHandler::getBlfStateColor(State(Id::WaitingForFirstStatusUpdate))),
              text(resources().getColor("desktopth_color_blf_idle", "#00000000")));
    EXPECT_EQ(text(BlfStatusHandler::getBlfStateColor(State(Id::Established))),
              text(resources().getColor("desktopth_color_blf_oncall", "#00000000")));
    EXPECT_TRUE(BlfStatusHandler::getBlfStateText(State(Id::Unknown)).isEmpty());
    // WaitingForFirstStatusUpdate and NotFound have texts here, yet the row test expects an empty
    // label for both. The handler therefore leaves the label empty by state, not because the text
    // is missing.
    for (const Id id : {Id::WaitingForFirstStatusUpdate, Id::NotFound, Id::Idle, Id::Ringing, Id::Established,
                        Id::DoNotDisturb, Id::Error})
        EXPECT_FALSE(BlfStatusHandler::getBlfStateText(State(id)).isEmpty()) << static_cast<int>(id);
    // NotFound has a text but does not count as known, so having a text and being known are
    // separate questions.
    const std::pair<Id, bool> known[] = {{Id::Unknown, false}, {Id::WaitingForFirstStatusUpdate, false},
                                         {Id::NotFound, false}, {Id::Idle, true}, {Id::Error, true}};
    for (const auto& [id, expected] : known)
        EXPECT_EQ(BlfStatusHandler::isBlfStateKnown(State(id)), expected);
    // A state can also be built from a bare number; this one must not pass as a known lamp.
    EXPECT_FALSE(BlfStatusHandler::isBlfStateKnown(State(8)));
}

TEST(ContactUtilsPresentation, InitialsAcrossScripts) {
    // Two words give the first character of each, in upper case, and a third word is ignored: "Red
    // Green Blue" becomes RG. A single word gives its first two characters, so "river" becomes RI,
    // and "x" just X. A leading # is skipped, which makes "#1 fan" 1F. An empty name gives "--".
    const struct {
        const char* name;
        const char* initials;
        // True only for plain A to Z initials: digits, accented letters such as those of the
        // Spanish name, and other scripts are false, even though initials are still produced for
        // them.
        bool latin;
    } cases[] = {
        {"Blue Sky", "BS", true},
        {"  river   lake ", "RL", true},
        {"river", "RI", true},
        {"Red Green Blue", "RG", true},
        {"x", "X", true},
        {"Go", "GO", true},
        {"#1 fan", "1F", false},
        {"- -", "--", false},
        {"\xc3\x81ngel \xc3\x91u\xc3\xb1" "ez", "\xc3\x81\xc3\x91", false},
        {"\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd \xd0\x9f\xd0\xb5\xd1\x82\xd1\x80\xd0\xbe\xd0\xb2", "\xd0\x98\xd0\x9f", false},
        {"\xe5\xbc\xa0\xe4\xb8\x89 \xe6\x9d\x8e\xe5\x9b\x9b", "\xe5\xbc\xa0\xe6\x9d\x8e", false},
        {"12 34", "13", false},
        {"", "--", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The names are written as UTF-8 bytes. One literal is split before "ez" because e is a
        // hexadecimal digit and would otherwise be read as part of the escape before it.
        const QString name = QString::fromUtf8(c.name);
        EXPECT_EQ(text(ContactUtils::getInitials(name)), c.initials);
        EXPECT_EQ(ContactUtils::hasLatinInitials(name), c.latin);
    }
}

TEST(ContactUtilsPresentation, ColourKeysKeepOnePersonsColours) {
    using Rurezizer::Contacts::ContactSourceType;
    // This user has an id, a source, a quick-dial record and a name, so the key "123google" shows
    // that the contact id with its source wins over the other two.
    Rurezizer::EventHistory::RemoteUser google;
    google.contactId = krel::string("123");
    google.contactSource = ContactSourceType::from_string("google");
    google.quickDialRecordId = krel::string("q9");
    google.displayName = krel::string("Ann");
    // A copy that differs only in its source: the same id 123 in another address book must give
    // another key, "123office365".
    Rurezizer::EventHistory::RemoteUser office = google;
    office.contactSource = ContactSourceType::from_string("office365");
    // Without a contact id the record id is next, with "qd" appended: q9 becomes "q9qd", although
    // a name is set too.
    Rurezizer::EventHistory::RemoteUser quickDial;
    quickDial.quickDialRecordId = krel::string("q9");
    quickDial.displayName = krel::string("Ann");
    // With neither id, the display name itself is the key. The overload for a reference falls back
    // in the same way, and an empty id counts there as no id.
    Rurezizer::EventHistory::RemoteUser named;
    named.displayName = krel::string("Ann");
    const struct {
        const char* name;
        QByteArray key;
        const char* expected;
    } cases[] = {
        {"a contact: id and source", ContactUtils::initialsColorKey(google), "123google"},
        {"the same id from another source", ContactUtils::initialsColorKey(office), "123office365"},
        {"a quick-dial record", ContactUtils::initialsColorKey(quickDial), "q9qd"},
        {"only a name", ContactUtils::initialsColorKey(named), "Ann"},
        {"a reference with an id", ContactUtils::initialsColorKey(krel::string("7"), ContactSourceType::from_string("dav"), "Bob"),
         "7dav"},
        {"a reference without one", ContactUtils::initialsColorKey(krel::optional<krel::string>(), {}, "Bob"), "Bob"},
        {"a reference with an empty id", ContactUtils::initialsColorKey(krel::string(""), {}, "Bob"), "Bob"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.key.toStdString(), c.expected) << c.name;
}

TEST(ContactUtilsPresentation, SwitchesAndModesFromProvisioning) {
    // Only "on" in either case and "1" switch the lamps on. Other common words for yes, such as
    // "true", count as off.
    const std::pair<const char*, bool> blf[] = {{"ON", true}, {"1", true}, {"on", true}, {"true", false},
                                                {"yes", false}, {"", false}, {"0", false}};
    for (const auto& [value, expected] : blf)
        EXPECT_EQ(ContactUtils::isBlfEnabledText(krel::string_ref(value)), expected) << value;
    EXPECT_FALSE(ContactUtils::isBlfEnabled()) << "no SDK: off";

    using Mode = Rurezizer::PreferenceKeys::Data::QuickdialMode;
    // Has to exist before the calls, so that it sees what they log. Both valid modes, matched
    // without regard to case, must leave it empty.
    desktop_test::SourceLog log("ContactUtils.cpp");
    EXPECT_EQ(ContactUtils::quickdialModeOf("READONLY"), Mode::readOnly());
    EXPECT_EQ(ContactUtils::quickdialModeOf("Editable"), Mode::editable());
    EXPECT_TRUE(log.lines().empty());
    // The space makes this differ from READONLY, so it names no mode: the result falls back to
    // editable, and exactly one warning carries the value as it was given.
    EXPECT_EQ(ContactUtils::quickdialModeOf("read only"), Mode::editable());
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "Warning ContactUtils::getQuickdialMode - Unknown quickdialMode value, editable used "
                               "Value=read only"});
}

TEST(ContactUtilsPresentation, SameAddresses) {
    // The second pair differs only in the host and the third only in the user, so each part has to
    // be compared.
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"sip:alice@example.com", "sip:alice@example.com", true},
        {"sip:alice@example.com", "sip:alice@example.org", false},
        {"sip:alice@example.com", "sip:bob@example.com", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ContactUtils::isSameAddress(c.a, c.b), c.same) << c.a << " " << c.b;
}

} // namespace
