// The call shortcuts on a window of their own, pressed with QTest over scripted calls: which group
// and call each shortcut acts on, what it asks of the call services, and how the shortcuts follow
// their keys (an empty key switches one off, a new text moves it, on the same shortcut object).
#include "preference_keys_test_support.h"

#include "Gui/MainApplicationScreenWidgets/CallShortcutsManager.h"
#include "PreferenceKeys/GuiKeys_Desktop.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QShortcut>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Rurezizer::Call::CallShortcutsManager;
using Rurezizer::PreferenceKeys::GuiKeys_Desktop;
using CallPointer = CallShortcutsManager::CallPointer;
using Action = CallShortcutsManager::Action;
using State = Call::State::Type;
namespace CallState = Call::State;

using Journal = std::vector<std::string>;

// Copies by length, so the referenced text needs no terminating null.
std::string str(krel::string_ref text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

// One scripted call: its name in the journal, its state, whether the SDK still holds it, and the
// state of its recording.
struct Scripted {
    std::string name;
    // The table below fills this positionally, so the order of the fields matters. A bare {"up"}
    // is an established call that the SDK holds and that is not being recorded.
    State state = CallState::Established;
    bool held = true;
    std::int32_t recording = Call::RecordingStatus::notRecording;
};

// The call services over scripted groups, writing what they are asked to do into the journal.
class ScriptedCalls final : public CallShortcutsManager::Calls {
public:
    // The journal is kept by reference and must outlive this object. The groups come in by value,
    // so the scripts can be moved out of them.
    ScriptedCalls(std::map<std::string, std::vector<Scripted>> groups, std::string visible, Journal& journal)
        : _visible(std::move(visible)), _journal(journal) {
        for (auto& [group, calls] : groups) {
            for (Scripted& call : calls) {
                // The blank event serves purely as an identity: _groups lists it in script order
                // under its group, and _calls finds its script again by its address.
                CallPointer event(new Rurezizer::EventHistory::CallEvent());
                _groups[group].push_back(event);
                _calls.emplace(event.get(), std::move(call));
            }
        }
    }

    // Handed back as scripted, even if the group has no live call or is not in the script at all,
    // so it is up to the manager to check it and fall back.
    krel::string visibleCallGroupId() override { return krel::string(krel::string_ref(_visible)); }
    // The origin ends the entry: accepting "in" from the shortcuts gives "accept in
    // CallShortcutsManager".
    void acceptCall(const CallPointer& call, krel::string_ref origin) override {
        _journal.push_back("accept " + name(call) + " " + str(origin));
    }
    void endCall(const CallPointer& call, krel::string_ref origin) override {
        _journal.push_back("end " + name(call) + " " + str(origin));
    }
    // The entry holds the reason's type and then its text: in "reject in user End call from
    // shortcut", "in" is the call, "user" the type and the rest the text.
    void rejectCall(const CallPointer& call, const Call::RejectReason& reason) override {
        _journal.push_back("reject " + name(call) + " " + str(reason.type.to_string()) + " " +
                           str(reason.text.view()));
    }
    // Hold is asked of a whole group, so the entry names the group and no call.
    void toggleGroupHold(const krel::string& groupId) override { _journal.push_back("hold " + str(groupId.view())); }
    void toggleMute() override { _journal.push_back("mute"); }
    bool hasCall(const CallPointer& call) override { return scripted(call).held; }
    std::int32_t recordingState(const CallPointer& call) override { return scripted(call).recording; }
    void setGroupRecording(const CallPointer& call, bool record) override {
        _journal.push_back("record " + name(call) + (record ? " on" : " off"));
    }
    // Looks at the state alone, not at whether the SDK still holds the call. An unknown group such
    // as "g9" has no calls and so counts as not live.
    bool groupHasLiveCall(const krel::string& groupId) override {
        for (const CallPointer& call : callsOf(groupId))
            if (!Call::isTerminalState(scripted(call).state))
                return true;
        return false;
    }
    // Groups are visited in the map's key order, not by age: with g1 terminated, g2 busy and g3
    // established, the answer is g3. An empty id means that no group is live.
    krel::string firstLiveGroup() override {
        for (const auto& [group, calls] : _groups)
            if (groupHasLiveCall(krel::string(krel::string_ref(group))))
                return krel::string(krel::string_ref(group));
        return {};
    }
    // Established, else incoming ringing, else nothing: enough to tell the main call from the
    // fallback.
    CallPointer mainCallOfGroup(const krel::string& groupId) override {
        // The wanted state is the outer loop, so an established call wins even when a ringing one
        // is listed before it.
        for (const State wanted : {CallState::Established, CallState::IncomingRinging})
            for (const CallPointer& call : callsOf(groupId))
                if (scripted(call).state == wanted)
                    return call;
        // A null pointer means no main call. A group holding just an IncomingAnswered call ends
        // here, which sends the manager to firstCallOfGroup.
        return {};
    }
    // Goes by position and ignores the state, so an ended call can be returned; a group with no
    // calls gives a null pointer.
    CallPointer firstCallOfGroup(const krel::string& groupId) override {
        const std::vector<CallPointer> calls = callsOf(groupId);
        return calls.empty() ? CallPointer() : calls.front();
    }
    // Leaves out ended calls but keeps those the SDK has dropped, so that the manager has to ask
    // hasCall before acting on one.
    krel::array<CallPointer> groupCalls(const krel::string& groupId) override {
        krel::array<CallPointer> out;
        for (const CallPointer& call : callsOf(groupId))
            if (!Call::isTerminalState(scripted(call).state))
                out.push_back(call);
        return out;
    }
    State callState(const CallPointer& call) override { return scripted(call).state; }

private:
    // Uses find rather than the index operator, so asking about an unknown group does not add it
    // to the map, where firstLiveGroup would then walk over it.
    std::vector<CallPointer> callsOf(const krel::string& groupId) const {
        const auto found = _groups.find(str(groupId.view()));
        return found == _groups.end() ? std::vector<CallPointer>() : found->second;
    }
    // A call that did not come from this script makes at() throw instead of passing for a default
    // one.
    Scripted& scripted(const CallPointer& call) { return _calls.at(call.get()); }
    std::string name(const CallPointer& call) { return scripted(call).name; }

    std::string _visible;
    Journal& _journal;
    std::map<std::string, std::vector<CallPointer>> _groups;
    std::map<const Rurezizer::EventHistory::CallEvent*, Scripted> _calls;
};

// Alt is the modifier unless a press names others, as the Ctrl+Shift+H press further down does.
struct Press {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers = Qt::AltModifier;
};

// These five are written out by hand to match the defaults of GuiKeys_Desktop, so a changed
// default makes the tests fail.
const Press acceptKey{Qt::Key_Return};
const Press endKey{Qt::Key_E};
const Press holdKey{Qt::Key_H};
const Press muteKey{Qt::Key_M};
const Press recordKey{Qt::Key_R};

// A window with the manager on it, active, over the default keys.
class CallShortcutsTest : public ::testing::Test {
protected:
    // The defaults are written once _keys stands on the ring and before start() builds a manager
    // that reads them.
    CallShortcutsTest() : _application(_argc, _argv), _keys(_ring, "oneTime") { _ring.writeDefaults(); }
    // Manager and window must both be gone while the QApplication, a member too, still exists.
    ~CallShortcutsTest() override {
        _manager.reset();
        _window.reset();
    }

    // May be called again within a test. The old window is then destroyed first, taking its
    // shortcuts along, while the old manager lives on until the new one has been built; this
    // relies on a manager outliving its window without harm.
    void start(std::map<std::string, std::vector<Scripted>> groups = {}, std::string visible = {}) {
        _window = std::make_unique<QWidget>();
        _manager = std::make_unique<CallShortcutsManager>(
            _window.get(), _keys, std::make_unique<ScriptedCalls>(std::move(groups), std::move(visible), _journal));
        activate(*_window);
    }
    // A shortcut needs an active window of the application to fire. The assertion leaves just this
    // function when it fails: the failure is recorded, but the calling test carries on.
    static void activate(QWidget& window) {
        window.show();
        QApplication::setActiveWindow(&window);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }
    void press(const Press& p, QWidget* on = nullptr) { QTest::keyClick(on ? on : _window.get(), p.key, p.modifiers); }
    // What the presses asked for since the last look.
    Journal taken() { return std::exchange(_journal, {}); }
    // Sets the key as text, so a press after it covers both the parsing of the text and the
    // manager's subscription to the key.
    void setKey(::PreferenceKeys::Key<QKeySequence>& key, const char* text) {
        key.setStringValue(krel::string_ref(text));
    }

    // Members are initialised in the order of declaration, and QApplication keeps referring to
    // argc and argv, so these three come before it and outlive it.
    int _argc = 1;
    // Nine letters and the terminating null; an array because argv needs writable characters.
    char _name[10] = "shortcuts";
    char* _argv[1] = {_name};
    QApplication _application;
    prefs_test::RecordingContainer _ring;
    GuiKeys_Desktop _keys;
    // Declared before the manager so that it outlives the scripted calls that write into it.
    Journal _journal;
    std::unique_ptr<QWidget> _window;
    std::unique_ptr<CallShortcutsManager> _manager;
};

TEST_F(CallShortcutsTest, EachShortcutActsOnTheCurrentGroupAndItsCall) {
    using Groups = std::map<std::string, std::vector<Scripted>>;
    // One row is one press on a fresh window and manager. An empty expected journal means that the
    // press must ask nothing of the services.
    const struct {
        const char* what;
        Groups groups;
        std::string visible;
        Press press;
        Journal expected;
    } cases[] = {
        {"mute toggles with no call at all", {}, "", muteKey, {"mute"}},
        {"accept takes the visible group's ringing call",
         {{"g1", {{"in", CallState::IncomingRinging}}}}, "g1", acceptKey, {"accept in CallShortcutsManager"}},
        {"a ringing call is rejected by the user",
         {{"g1", {{"in", CallState::IncomingRinging}}}}, "g1", endKey, {"reject in user End call from shortcut"}},
        {"a call not yet answered, tried or ignored, is rejected too",
         {{"g1", {{"a", CallState::IncomingTrying}, {"b", CallState::IncomingIgnored}}}}, "g1", endKey,
         {"reject a user End call from shortcut", "reject b user End call from shortcut"}},
        {"an established call is ended",
         {{"g1", {{"up", CallState::Established}}}}, "g1", endKey, {"end up CallShortcutsManager"}},
        {"a group with an established and a ringing call gets one end and one reject",
         {{"g1", {{"up", CallState::Established}, {"in", CallState::IncomingRinging}}}}, "g1", endKey,
         {"end up CallShortcutsManager", "reject in user End call from shortcut"}},
        {"an outgoing call being set up is ended, not rejected",
         {{"g1", {{"out", CallState::Ringing}}}}, "g1", endKey, {"end out CallShortcutsManager"}},
        {"a call the SDK no longer holds is left alone",
         {{"g1", {{"gone", CallState::Established, false}, {"up", CallState::Established}}}}, "g1", endKey,
         {"end up CallShortcutsManager"}},
        {"hold names the visible group", {{"g1", {{"up"}}}, {"g2", {{"other"}}}}, "g2", holdKey, {"hold g2"}},
        {"a visible group whose calls have ended gives way to the first live group",
         {{"g1", {{"ended", CallState::Terminated}}}, {"g2", {{"dead", CallState::Busy}}}, {"g3", {{"up"}}}},
         "g1", holdKey, {"hold g3"}},
        {"no visible group: the first live group", {{"g1", {{"up"}}}}, "", endKey, {"end up CallShortcutsManager"}},
        {"a group without a main call accepts the first call listed",
         {{"g1", {{"odd", CallState::IncomingAnswered}}}}, "g1", acceptKey, {"accept odd CallShortcutsManager"}},
        {"no live call: accept does nothing", {{"g1", {{"ended", CallState::Terminated}}}}, "g1", acceptKey, {}},
        {"no live call: end does nothing", {{"g1", {{"ended", CallState::IncomingMissed}}}}, "", endKey, {}},
        {"no live call: hold does nothing", {}, "g9", holdKey, {}},
        {"no live call: record does nothing", {}, "", recordKey, {}},
        {"record pauses a recording call",
         {{"g1", {{"up", CallState::Established, true, Call::RecordingStatus::recording}}}}, "g1", recordKey,
         {"record up off"}},
        {"record resumes a paused one",
         {{"g1", {{"up", CallState::Established, true, Call::RecordingStatus::paused}}}}, "g1", recordKey,
         {"record up on"}},
        {"record starts on a call never recorded", {{"g1", {{"up"}}}}, "g1", recordKey, {"record up on"}},
        {"record skips a call the SDK no longer holds",
         {{"g1", {{"up", CallState::Established, false}}}}, "g1", recordKey, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start(c.groups, c.visible);
        press(c.press);
        // Read straight after the press without waiting, so the services have to be called while
        // the key is being handled. Taking the journal also empties it, which keeps a failed row
        // from spilling into the next.
        EXPECT_EQ(taken(), c.expected);
    }
}

// The shortcuts are the application's: they fire from another window of the program, too.
TEST_F(CallShortcutsTest, TheDefaultShortcutsWorkFromAnyWindowOfTheApplication) {
    start({{"g1", {{"up", CallState::Established, true, Call::RecordingStatus::recording}}}}, "g1");
    QWidget other;
    activate(other);
    // Being ended does not change a scripted call's state, so "up" stays live and the presses
    // after the end key still find its group.
    for (const Press& p : {acceptKey, endKey, holdKey, muteKey, recordKey})
        press(p, &other);
    EXPECT_EQ(taken(), (Journal{"accept up CallShortcutsManager", "end up CallShortcutsManager", "hold g1", "mute",
                                "record up off"}));
    for (const Action action : {Action::AcceptCall, Action::EndCall, Action::HoldResume, Action::Mute, Action::Record}) {
        QShortcut* shortcut = _manager->shortcut(action);
        ASSERT_NE(shortcut, nullptr);
        // The window as parent is what lets a shortcut outlive its manager and go away with the
        // window.
        EXPECT_EQ(shortcut->parent(), _window.get());
        EXPECT_EQ(shortcut->context(), Qt::ApplicationShortcut);
    }
}

TEST_F(CallShortcutsTest, ShortcutsFollowTheirKeysOnTheSameObject) {
    start({{"g1", {{"up"}}}}, "g1");
    // Kept to show later that a key change alters this very object and does not replace it.
    QShortcut* hold = _manager->shortcut(Action::HoldResume);
    ASSERT_NE(hold, nullptr);

    // Off: the sequence is gone and the shortcut disabled.
    setKey(_keys.holdUnholdShortcutKey, "");
    EXPECT_FALSE(hold->isEnabled());
    EXPECT_TRUE(hold->key().isEmpty());
    press(holdKey);
    EXPECT_EQ(taken(), Journal{});

    // On again under a text as a person writes it; the old sequence does nothing any more.
    setKey(_keys.holdUnholdShortcutKey, "ctrl + shift + h");
    EXPECT_EQ(_manager->shortcut(Action::HoldResume), hold);
    EXPECT_TRUE(hold->isEnabled());
    EXPECT_EQ(hold->key(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_H));
    // Both the old and the new sequence are pressed; the single "hold g1" shows that just one of
    // them still works.
    press(holdKey);
    press({Qt::Key_H, Qt::ControlModifier | Qt::ShiftModifier});
    EXPECT_EQ(taken(), Journal{"hold g1"});

    // A text that names no key is no shortcut; the others keep theirs.
    setKey(_keys.muteShortcutKey, "alt+nosuchkey");
    EXPECT_FALSE(_manager->shortcut(Action::Mute)->isEnabled());
    press(muteKey);
    // The end key proves that the window still takes shortcuts, so the missing mute entry is due
    // to the disabled shortcut.
    press(endKey);
    EXPECT_EQ(taken(), Journal{"end up CallShortcutsManager"});
}

// The shortcuts belong to the window: a manager dropped before it leaves them inert, and a window
// closed before the manager leaves nothing for a later key change to touch.
TEST_F(CallShortcutsTest, EitherOwnerMayGoFirst) {
    start({{"g1", {{"up"}}}}, "g1");
    // This plain pointer stays valid after the manager is reset because the window owns the
    // shortcut.
    QShortcut* mute = _manager->shortcut(Action::Mute);
    _manager.reset();
    EXPECT_EQ(mute->parent(), _window.get());
    press(muteKey);
    setKey(_keys.muteShortcutKey, "Alt+U");
    // The sequence is still Alt+M, not Alt+U: the shortcut exists, but nothing updates it any
    // more.
    EXPECT_EQ(mute->key(), QKeySequence(Qt::ALT | Qt::Key_M)) << "the subscription ended with the manager";
    EXPECT_EQ(taken(), Journal{});

    start();
    _window.reset();
    // The shortcut was deleted with its window, and the manager has to report null rather than a
    // dangling pointer.
    EXPECT_EQ(_manager->shortcut(Action::Mute), nullptr);
    // The manager is still alive here and its shortcut is gone. Nothing is asserted: the key
    // change and the manager's destruction just have to pass without touching the deleted object.
    setKey(_keys.muteShortcutKey, "Alt+J");
    _manager.reset();
}

} // namespace
