// The party of a call-log row: its name from the contact match or the row's own name, initials and
// colours for Latin names only, the default avatar until a picture comes, a picture kept by the
// engine's image provider under a SHA-1 id, the busy lamp, and deliveries that find the item gone.
#include "key_translator_support.h"

#include "Gui/CallLog/ContactItemData.h"
#include "shared/Registrator/BusyLampField/BusyLampField.h"
#include "Gui/Qml/AssetImageProvider.h"
#include "Gui/Qml/QmlEngine.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QRegularExpression>
#include <QSignalSpy>

#include <memory>

namespace {

// Supplies the item's surroundings from plain fields: the contact match, the lamp and whether a
// picture can be had. The callbacks capture the fixture, so a test may change a field after the
// item is made and have the item read it again.
class ContactItemDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        // `QApplication` keeps references to the count and the argument vector for as long as it
        // lives, so they are static rather than locals of this method.
        static int argc = 1;
        static char name[] = "contact_item_data_test";
        static char* argv[] = {name, nullptr};
        application = std::make_unique<QApplication>(argc, argv);
        environment.match = [this](const QString&) { return match; };
        // Puts the name into both colours, so a colour is never empty by accident and an empty one
        // means the item asked for none or dropped it.
        environment.colors = [](const QString&, const QString& name) {
            return std::make_pair(QStringLiteral("text-") + name, QStringLiteral("bg-") + name);
        };
        environment.defaultAvatarImage = [] { return QStringLiteral("/theme/avatar.svg"); };
        environment.requestAvatar = [this](const QString&, ContactItemData::AvatarSize size, ContactItemData::AvatarDone done)
            -> krel::optional<ContactItemData::Environment::AvatarRequest> {
            // An empty result means there is no picture to wait for, and the item stays with the
            // default avatar.
            if (!hasAvatar)
                return {};
            // Keeps the callback instead of answering, which lets a test deliver the picture
            // later, out of order or after the item is gone. Both sizes get the same request id,
            // so only the size tells their pictures apart.
            pending.emplace_back(size, std::move(done));
            return ContactItemData::Environment::AvatarRequest{QStringLiteral("request-1"), krel::handle2()};
        };
        environment.blf = [this](const QString&) { return blf; };
    }
    void TearDown() override {
        // The engine is destroyed and pending deletions are delivered while the application still
        // exists; resetting the application first would leave Qt objects behind without one. This
        // also runs after tests that never created an engine.
        QmlEngine::destroyInstance();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        application.reset();
    }
    // The environment is in force only while the constructor runs. The item has to keep what it
    // needs from it, as `updateBlf` is called later, when the scope has ended.
    std::unique_ptr<ContactItemData> make(const QString& fallback) {
        ContactItemData::ScopedEnvironment scope(environment);
        return std::make_unique<ContactItemData>(QStringLiteral("sip:1@example.com"), fallback);
    }

    std::unique_ptr<QApplication> application;
    ContactItemData::Environment environment;
    ContactItemData::Match match;
    ContactItemData::Blf blf;
    bool hasAvatar = false;
    std::vector<std::pair<ContactItemData::AvatarSize, ContactItemData::AvatarDone>> pending;
};

// A found contact's name beats the row's own: "Carol King", not "Server Name". Without a found
// contact the row's name comes first, and the match's text is used only when the row has none, as
// with "Robert". A single Latin word gives its first two letters, "RO". Cyrillic names and phone
// numbers give no initials, hence no title colour either, and show the plain default avatar.
TEST_F(ContactItemDataTest, NameInitialsAndDefaultAvatar) {
    struct Case {
        bool found;
        const char* matched;
        const char* fallback;
        const char* name;
        const char* initials; // empty: unchanged (none)
        bool showInitials;
    } cases[] = {
        {false, "nx:sip:1@example.com", "Alice Smith", "Alice Smith", "AS", true},
        {false, "Robert", "", "Robert", "RO", true},
        {true, "Carol King", "Server Name", "Carol King", "CK", true},
        {true, "Борис Ельцин", "", "Борис Ельцин", "", false},
        {false, "", "+49 30 1234", "+49 30 1234", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        match = ContactItemData::Match{c.found, QString::fromUtf8(c.matched)};
        const auto item = make(QString::fromUtf8(c.fallback));
        EXPECT_EQ(item->displayName().toStdString(), c.name);
        EXPECT_EQ(item->contactInitials().toStdString(), c.initials);
        EXPECT_EQ(item->titleColor().isEmpty(), std::string(c.initials).empty());
        EXPECT_EQ(item->avatarPathLarge().toStdString(), "asset:/theme/avatar.svg");
        EXPECT_EQ(item->avatarPathThumb().toStdString(), "asset:/theme/avatar.svg");
        // The default image's path is set in either case; this flag alone decides whether the
        // initials are drawn in its place.
        EXPECT_EQ(item->shouldShowInitialsLarge(), c.showInitials);
        EXPECT_EQ(item->shouldShowInitialsThumb(), c.showInitials);
    }
}

// Both sizes are requested on construction but answered separately. Here the large one gets a
// picture and the thumb an empty answer, so only the large path changes and only its initials
// disappear.
TEST_F(ContactItemDataTest, APictureReplacesTheDefaultOfItsSizeOnly) {
    // The engine owns the image provider that stores the pictures, so it has to exist before one
    // is delivered.
    QmlEngine::createInstance();
    hasAvatar = true;
    match = ContactItemData::Match{false, QString()};
    const auto item = make(QStringLiteral("Alice Smith"));
    ASSERT_EQ(pending.size(), 2u);
    QPixmap picture(8, 8);
    picture.fill(Qt::green);
    for (auto& [size, done] : pending) {
        if (size == ContactItemData::AvatarSize::Large)
            done(picture);
        else
            done({});
    }
    // The picture is stored from the engine's event loop.
    QCoreApplication::processEvents();
    // A SHA-1 digest has 20 bytes, written as 40 hex digits.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^image://assetimage/[0-9a-f]{40}$"))
                    .match(item->avatarPathLarge())
                    .hasMatch())
        << item->avatarPathLarge().toStdString();
    EXPECT_EQ(item->avatarPathLarge(), QStringLiteral("image://assetimage/") +
                                           ContactItemData::pictureId(QStringLiteral("request-1"),
                                                                      ContactItemData::AvatarSize::Large));
    EXPECT_FALSE(item->shouldShowInitialsLarge());
    EXPECT_EQ(item->avatarPathThumb().toStdString(), "asset:/theme/avatar.svg");
    EXPECT_TRUE(item->shouldShowInitialsThumb());
    // The provider is asked by the bare id, so the scheme and the provider's name are cut off the
    // path. Getting the 8 x 8 size back shows that the path leads to the delivered picture.
    const QString id = item->avatarPathLarge().mid(QStringLiteral("image://assetimage/").size());
    EXPECT_EQ(QmlEngine::instance()->assetImageProvider()->requestPixmap(id, nullptr, QSize()).size(), QSize(8, 8));
}

// Covers two moments. The first picture arrives while the item lives, but the item is destroyed
// before the event loop gets to store it. The second arrives when the item is already gone, so its
// callback must not touch the item. Looking up the first id then finds nothing, which shows that
// the queued store was dropped.
TEST_F(ContactItemDataTest, APictureForAGoneItemIsDropped) {
    QmlEngine::createInstance();
    hasAvatar = true;
    auto item = make(QStringLiteral("Alice Smith"));
    ASSERT_EQ(pending.size(), 2u);
    QPixmap picture(8, 8);
    picture.fill(Qt::green);
    pending[0].second(picture);
    item.reset();
    pending[1].second(picture);
    QCoreApplication::processEvents();
    const QString id = ContactItemData::pictureId(QStringLiteral("request-1"), pending[0].first);
    EXPECT_TRUE(QmlEngine::instance()->assetImageProvider()->requestPixmap(id, nullptr, QSize()).isNull());
}

// A lamp whose state is not known loses its colour even if one is supplied, here "#ff0000", but
// keeps its text. The new state is picked up by `updateBlf`, not by the change of the field.
TEST_F(ContactItemDataTest, SettersAnnounceOnlyChangesAndTheLampFollowsItsState) {
    blf = ContactItemData::Blf{true, QStringLiteral("#00ff00"), QStringLiteral("Idle")};
    const auto item = make(QStringLiteral("Alice"));
    EXPECT_EQ(item->blfColor().toStdString(), "#00ff00");
    EXPECT_EQ(item->blfText().toStdString(), "Idle");
    blf = ContactItemData::Blf{false, QStringLiteral("#ff0000"), QStringLiteral("Unknown")};
    item->updateBlf();
    EXPECT_EQ(item->blfColor(), QString());
    EXPECT_EQ(item->blfText().toStdString(), "Unknown");

    ContactItemData empty;
    QSignalSpy spy(&empty, &ContactItemData::displayNameChanged);
    // An empty and a null `QString` compare equal, so neither call counts as a change and no
    // signal is sent. Of the two calls with "x" below, only the first changes the name.
    empty.set_displayName(QString(""));
    empty.set_displayName(QString());
    EXPECT_EQ(spy.size(), 0);
    empty.set_displayName(QStringLiteral("x"));
    empty.set_displayName(QStringLiteral("x"));
    EXPECT_EQ(spy.size(), 1);
}

// The first three states carry no information about the party, so they give neither colour nor
// text. The rest, the error state included, count as known and give both.
TEST_F(ContactItemDataTest, LampStatesShowAColourAndATextWhenKnown) {
    using State = Rurezizer::BusyLampField::State::id;
    struct Case {
        State state;
        bool known;
        const char* text;
    } cases[] = {
        {State::Unknown, false, ""},
        {State::WaitingForFirstStatusUpdate, false, ""},
        {State::NotFound, false, ""},
        {State::Idle, true, "blf_state_idle"},
        {State::Ringing, true, "blf_state_ringing"},
        {State::Established, true, "blf_state_on_call"},
        {State::DoNotDisturb, true, "blf_state_dnd"},
        {State::Error, true, "blf_state_error"},
    };
    // With this translator in place a text comes back as its key, so the table can name keys and
    // does not depend on a language.
    key_translator::KeyTranslatorScope translator;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ContactItemData::Blf blf = ContactItemData::blfOf(static_cast<std::int32_t>(c.state));
        EXPECT_EQ(blf.known, c.known);
        EXPECT_EQ(blf.text.toStdString(), c.text);
        EXPECT_EQ(blf.color.isEmpty(), !c.known);
    }
}

} // namespace
