// Buttons (locations, slots, interactions, the exported form and its JSON), triggers of every kind
// and the call reject mode of the reject functions.

#include "gui.softphone/shared/Call/RejectMode.h"
#include "gui.softphone/shared/Functions/Definitions/Button.h"
#include "gui.softphone/shared/Functions/Definitions/Trigger.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "definitions_test_support.h"
#include "fuzz_seed_support.h"

namespace {

using namespace Rurezizer::Functions::Definitions;
using definitions_test::compact;
using definitions_test::dict;
using definitions_test::failureOf;
using definitions_test::json;
using definitions_test::str;
using Rurezizer::Call::RejectMode;
using Rurezizer::Functions::UI::BoundExportedButton;
using Rurezizer::Functions::UI::toExportedButton;

// Shared by every button built here. It mixes a plain string, a raw object and a keyed object as
// translation requests, and leaves out "icons" and "subChannel" so that the exported style shows
// what becomes of absent members.
const std::string style =
    R"({"labels": {"normal": "Go", "active": {"raw": "Going"}}, "tooltip": {"key": "go_tip"},
                              "badge": [{"channel": "calls"}]})";

// All arguments are pasted in as JSON text, without quoting. A non-empty beside lands between "id"
// and "definition", outside the definition, and must bring its own trailing comma, as in
// "exported": true, with a space after it.
std::string buttonJson(const std::string& location, const std::string& interactions,
                       const std::string& beside = "") {
    return R"({"id": "b1", )" + beside + R"("definition": {"location": )" + location +
           R"(, "interactions": )" + interactions + R"(, "style": )" + style + "}}";
}

// Every location with each of its slots reads back to the same location and writes {"@", "slot"};
// a slot of another location is refused with that location's own list.
TEST(ButtonDefinitions, LocationsAndTheirSlots) {
    // The rows must stand in the order of the alternatives of Button::Location, and the slots in
    // the order of their enum values, because both positions are compared with the values read.
    // The refused slots include "Custom1" and "custom1 " with a trailing space, which pin down
    // that names are matched exactly, without case folding or trimming.
    struct Case {
        const char* location;
        std::vector<const char*> slots;
        const char* refused;
        const char* listed;
    } cases[] = {
        {"keypad", {"voiceMail", "call", "gsmCall"}, "custom1", "voiceMail, call, gsmCall"},
        {"callScreen",
         {"custom1", "custom2", "custom3", "custom4", "custom5", "custom6"},
         "custom7",
         "custom1, custom2, custom3, custom4, custom5, custom6"},
        {"accountDetails",
         {"custom1", "custom2", "custom3", "custom4", "custom5"},
         "custom6",
         "custom1, custom2, custom3, custom4, custom5"},
        {"homeBar", {"custom1", "custom2"}, "custom3", "custom1, custom2"},
        {"jaxterMessagingStreamList", {"custom1", "custom2"}, "Custom1", "custom1, custom2"},
        {"jaxterMessagingStreamDetails",
         {"custom1", "custom2", "custom3", "custom4", "custom5"},
         "custom1 ",
         "custom1, custom2, custom3, custom4, custom5"},
    };
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const Case& c = cases[index];
        SCOPED_TRACE(c.location);
        for (std::size_t slot = 0; slot < c.slots.size(); ++slot) {
            const std::string text =
                std::string(R"({"@": ")") + c.location + R"(", "slot": ")" + c.slots[slot] + "\"}";
            // The bare location is no document of its own, so it is wrapped in a button with no
            // interactions and then in a full document with a version.
            record_fuzz_seed("functions_document_fuzz",
                             R"({"version": 1, "buttons": [)" + buttonJson(text, "{}") + "]}");
            const Button::Location location = Button::locationFromJson(json(text));
            EXPECT_EQ(location.index(), index);
            // Slot values count from zero within their own location: "gsmCall" is the third keypad
            // slot, so its value is 2. The generic lambda compiles only while each location
            // alternative has a slot with value().
            std::visit([&](const auto& l) { EXPECT_EQ(l.slot.value(), static_cast<std::int32_t>(slot)); },
                       location);
            krel::json2::object written;
            Button::locationToJson(location, written);
            // The input is parsed and written compactly as well, so spacing in the test's text
            // cannot make the comparison fail.
            EXPECT_EQ(compact(written), compact(json(text)));
            EXPECT_EQ(Button::locationFromJson(written), location);
        }
        const std::string refused =
            std::string(R"({"@": ")") + c.location + R"(", "slot": ")" + c.refused + "\"}";
        // The refused slot belongs to a valid location, so the failure comes from the slot and
        // must list that location's slots alone.
        const definitions_test::Failure failure = failureOf([&] { Button::locationFromJson(json(refused)); });
        EXPECT_EQ(failure.message, std::string("Invalid enum value. Expected one of: [") + c.listed +
                                       "], but was: \"" + c.refused + "\"");
        // The note is kept apart from the message and tells which key was being read, here the
        // slot and not the location kind.
        EXPECT_EQ(failure.notes, std::vector<std::string>{"loading key: \"slot\""});
    }
    // An empty kind is valid text, so it gets as far as the lookup and is refused there; the
    // message ends after the colon and space because the name is empty. The number 1 fails
    // earlier, while "@" is being read as text, which is why that failure carries a key note.
    EXPECT_EQ(failureOf([] { Button::locationFromJson(json(R"({"@": "", "slot": "call"})")); }).message,
              "Unknown button location type: ");
    EXPECT_EQ(failureOf([] { Button::locationFromJson(json(R"({"@": 1})")); }).notes,
              std::vector<std::string>{"loading key: \"@\""});

    // A value that already holds text is refused rather than overwritten.
    krel::json2::object text("taken");
    EXPECT_EQ(failureOf([&] { Button::locationToJson(Button::KeypadLocation{}, text); }).message,
              "Expected dict, but was: string");
}

// The two interactions always have entries; the exported form keeps the bound ones in order, and
// its JSON reads back as the same location and interactions.
TEST(ButtonDefinitions, InteractionsAndExportedForm) {
    // "press" gives its function as text and "longPress" as an object, and both must yield the
    // same request. "tap" is not an interaction: it is dropped without an error, so the size stays
    // 2.
    const Button both = Button::fromJson(dict(buttonJson(
        R"({"@": "callScreen", "slot": "custom2"})",
        R"({"press": "open", "longPress": {"id": "open"}, "tap": "x"})", R"("exported": true, )")));
    ASSERT_EQ(both.interactions.size(), 2);
    EXPECT_EQ(*both.interactions.find(Button::Interaction::press()),
              FunctionRequest{krel::stable_array<char>("open")});
    EXPECT_EQ(*both.interactions.find(Button::Interaction::longPress()),
              FunctionRequest{krel::stable_array<char>("open")});

    // The flag "exported" alone decides whether there is an exported form. With the flag and no
    // bound function the button is still exported, with an empty list; without the flag there is
    // none, even though "press" is bound.
    struct Case {
        const char* interactions;
        bool exported;
        std::vector<std::string> listed; // empty with `none`
        bool none;
    } cases[] = {
        {R"({"press": "a", "longPress": "b"})", true, {"press", "longPress"}, false},
        {R"({"longPress": "b"})", true, {"longPress"}, false},
        {R"({})", true, {}, false},
        {R"({"press": "a"})", false, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interactions);
        const Button button =
            Button::fromJson(dict(buttonJson(R"({"@": "callScreen", "slot": "custom2"})", c.interactions,
                                             c.exported ? R"("exported": true, )" : "")));
        const krel::optional<BoundExportedButton> exported = toExportedButton(button);
        // An assertion and not an expectation, since the lines below dereference the value.
        ASSERT_EQ(!exported, c.none);
        if (!exported)
            continue;
        std::vector<std::string> listed;
        for (const Button::Interaction& i : exported->interactions)
            listed.push_back(str(i.to_string()));
        EXPECT_EQ(listed, c.listed);
        // The interactions are taken from the exported button itself, so this line compares only
        // id, location and style; the interactions were compared by name just above.
        EXPECT_EQ(*exported,
                  (BoundExportedButton{button.id, button.location, exported->interactions, button.style}));

        // Goes through real text and back instead of comparing the object alone, so a value that
        // cannot survive being printed and parsed again shows up as a difference.
        krel::json2::object written;
        exported->toJson(written);
        krel::string text;
        krel::json2::format_value(text, written, {});
        const krel::json2::object reread = json(str(text.view()));
        EXPECT_EQ(reread, written);
        const krel::json2::dictionary& members = reread.get<krel::json2::dictionary>();
        EXPECT_EQ(str(members.find(krel::string_ref("id"))->get<krel::stable_array<char>>().view()), "b1");
        // The exported location uses the same notation as the definition, so the ordinary reader
        // must accept it.
        EXPECT_EQ(Button::locationFromJson(*members.find(krel::string_ref("location"))), button.location);
        EXPECT_EQ(
            members.find(krel::string_ref("interactions"))->get<krel::array<krel::json2::object>>().size(),
            static_cast<std::int32_t>(c.listed.size()));
        const krel::json2::object& writtenStyle = *members.find(krel::string_ref("style"));
        // Members appear in alphabetical order although the style is written labels first. The
        // absent "subChannel" shows as an empty string, "icons" is missing altogether, and each
        // translation request is its text form, with two spaces after the equals sign.
        EXPECT_EQ(
            compact(writtenStyle),
            R"({"badge":[{"channel":"calls","subChannel":""}],)"
            R"("labels":{"active":"RawTranslationRequest{ .raw =  Going }","normal":"RawTranslationRequest{ .raw =  Go }"},)"
            R"("tooltip":"KeyedTranslationRequest{ .key =  go_tip }"})");
    }
    // The two buttons differ in nothing but the slot, so equality has to take the location into
    // account. Both need the exported flag, since without it there would be no value to
    // dereference.
    EXPECT_NE(*toExportedButton(Button::fromJson(
                  dict(buttonJson(R"({"@": "keypad", "slot": "call"})", "{}", R"("exported": true, )")))),
              *toExportedButton(Button::fromJson(
                  dict(buttonJson(R"({"@": "keypad", "slot": "gsmCall"})", "{}", R"("exported": true, )")))));
    // No buttons must give an empty array, not null.
    const krel::json2::object list = BoundExportedButton::listToJson({});
    EXPECT_EQ(compact(list), "[]");
}

// The six trigger kinds with their members; the call state is lenient, everything else exact.
TEST(TriggerDefinitions, EveryKindWithItsEvent) {
    // The function argument is JSON text too, which is why the default carries its own quotes; a
    // caller can pass an object in its place.
    const auto read = [](const std::string& definition, const std::string& function = R"("f")") {
        const std::string text =
            R"({"id": "t", "definition": )" + definition + R"(, "function": )" + function + "}";
        record_fuzz_seed("functions_document_fuzz", R"({"version": 1, "triggers": [)" + text + "]}");
        return Trigger::fromJson(dict(text));
    };
    EXPECT_EQ(
        std::get<Trigger::CallState>(read(R"({"@": "callState", "state": "established"})").definition).state,
        Call::State::Established);
    // A state name that is not known reads as Unknown instead of failing, unlike the transfer
    // state further down.
    EXPECT_EQ(
        std::get<Trigger::CallState>(read(R"({"@": "callState", "state": "Connected"})").definition).state,
        Call::State::Unknown);
    EXPECT_EQ(std::get<Trigger::GroupEvent>(read(R"({"@": "groupEvent", "event": "callRemoved"})").definition)
                  .event,
              Trigger::GroupEvent::Event::callRemoved());
    // Tests that the optional is empty, not that its value is false. A missing whenHeld and an
    // explicit false are different conditions, and the next check makes sure that false arrives as
    // a present value.
    EXPECT_FALSE(std::get<Trigger::Hold>(read(R"({"@": "hold"})").definition).whenHeld);
    EXPECT_EQ(std::get<Trigger::Hold>(read(R"({"@": "hold", "whenHeld": false})").definition).whenHeld,
              krel::optional<bool>(false));
    EXPECT_EQ(std::get<Trigger::Transfer>(read(R"({"@": "transfer", "state": "Failed"})").definition).state,
              Trigger::Transfer::State::Failed());
    // Differs from "Started" only in its first letter and is refused, so transfer states are
    // matched by exact case.
    EXPECT_EQ(failureOf([&] { read(R"({"@": "transfer", "state": "started"})"); }).message,
              "Invalid enum value. Expected one of: [Started, Successful, Failed], but was: \"started\"");
    EXPECT_EQ(std::get<Trigger::Reprovision>(
                  read(R"({"@": "reprovision", "eventType": "AfterCompleted"})").definition)
                  .eventType,
              Trigger::Reprovision::EventType::AfterCompleted());

    // Gives a key code but no key name, so the name must stay empty and must not be derived from
    // the code. The modifiers keep the order of the list.
    const Trigger keys =
        read(R"({"@": "keyPress", "event": {"@": "keyboard", "code": 65, "modifiers": ["L_CTRL", "SHIFT"]},
                                  "target": {"@": "homeScreen", "tab": "contacts"}})");
    // A get with the wrong alternative throws and fails the test, so the kind of definition and
    // the kind of event are checked along the way. Both references point into keys, which has to
    // outlive them.
    const auto& press = std::get<Trigger::KeyPress>(keys.definition);
    const auto& keyboard = std::get<Rurezizer::HID::KeyPressEvent::Keyboard>(press.event.event);
    EXPECT_FALSE(keyboard.key);
    EXPECT_EQ(keyboard.code, krel::optional<std::int32_t>(65));
    EXPECT_EQ(keyboard.modifiers, (krel::array<Rurezizer::HID::KeyboardModifierType>{
                                      Rurezizer::HID::KeyboardModifierType::L_CTRL(),
                                      Rurezizer::HID::KeyboardModifierType::SHIFT()}));
    EXPECT_EQ(press.target.type, Rurezizer::HID::KeyPressTargetType::homeScreen());
    EXPECT_EQ(str(press.target.tab->view()), "contacts");
    // The lower-case name in the input comes back as the upper-case name of the key.
    const Trigger media =
        read(R"({"@": "keyPress", "event": {"@": "media", "key": "media_play"}, "target": {"@": "callScreen"}})");
    EXPECT_EQ(str(std::get<Rurezizer::HID::KeyPressEvent::Media>(
                      std::get<Trigger::KeyPress>(media.definition).event.event)
                      .key.name()),
              "MEDIA_PLAY");

    // A reference as text and as an object name the same function.
    EXPECT_EQ(read(R"({"@": "hold"})", R"("f1")").function,
              read(R"({"@": "hold"})", R"({"id": "f1"})").function);
}

// Every `where` with the members it allows and refuses: presence counts, only the first misfit in
// check order is named, and kind errors come before the checks.
TEST(RejectModes, MembersMustFitWhere) {
    // The members that fit depend on where: "explicit" takes the response code, phrase, warning
    // and byUserAction, while "here" and "everywhere" take a reason. An empty warning and a false
    // byUserAction are still refused, since being there is what counts. In the row with both
    // phrase and responseCode the phrase stands first in the text, yet responseCode is named, so
    // the order of the checks decides and not the order of the input.
    struct Case {
        const char* mode;
        const char* refusal; // empty when the mode reads
    } cases[] = {
        {R"({"where": "here"})", ""},
        {R"({"where": "explicit"})", ""},
        {R"({"where": "explicit", "responseCode": "486", "phrase": "Busy Here", "byUserAction": true, "warning": "w"})",
         ""},
        {R"({"where": "everywhere", "byUserAction": false})", "Cannot parse byUserAction for everywhere"},
        {R"({"where": "here", "phrase": "x", "responseCode": "486"})", "Cannot parse responseCode for here"},
        {R"({"where": "here", "warning": ""})", "Cannot parse warning for here"},
        {R"({"where": "explicit", "reason": {"reason": "user"}})", "Cannot parse reason for explicit"},
        {R"({"where": "here", "reason": {"reason": "dnd", "description": "away"}})", ""},
        {R"({"where": "everywhere", "reason": {"reason": "User"}})", ""},
        {R"({"where": "Here"})",
         "Invalid enum value. Expected one of: [here, everywhere, explicit], but was: \"Here\""},
        {R"({})", "Key not found: \"where\""},
        {R"({"where": "here", "responseCode": 486})", "Expected one of: [string], but was: int"},
        {R"({"where": "explicit", "byUserAction": "yes"})", "Expected one of: [boolean], but was: string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // A reject mode is only part of a function, so it is placed in a reject function inside a
        // full document.
        record_fuzz_seed(
            "functions_document_fuzz",
            std::string(
                R"({"version": 1, "functions": [{"id": "r", "definition": {"@": "reject", "mode": )") +
                c.mode + "}}]}");
        const definitions_test::Failure failure = failureOf([&] { RejectMode::fromJson(json(c.mode)); });
        EXPECT_EQ(failure.message, c.refusal);
        // An empty refusal stands for a mode that must read, so its first character tells whether
        // a failure is expected. Comparing messages alone would let a failure with an empty
        // message pass as success.
        EXPECT_EQ(failure.raised, *c.refusal != '\0');
        // Reads as an implication: if something was raised, it must be a parse error; rows that
        // read pass by the first half.
        EXPECT_TRUE(!failure.raised || failure.parseError);
    }
    const RejectMode mode =
        RejectMode::fromJson(json(R"({"where": "explicit", "responseCode": "486", "byUserAction": true})"));
    EXPECT_EQ(mode.where, RejectMode::Where::explicit_());
    EXPECT_EQ(str(mode.responseCode->view()), "486");
    EXPECT_EQ(mode.byUserAction, krel::optional<bool>(true));
    // Tests presence: members left out of the input must stay empty and not turn into empty
    // strings.
    EXPECT_FALSE(mode.phrase || mode.warning || mode.reason);
    const RejectMode here = RejectMode::fromJson(
        json(R"({"where": "here", "reason": {"reason": "dnd", "description": "away"}})"));
    // The lower-case "dnd" in the input maps to the type Dnd.
    EXPECT_EQ(here.reason->type, ::Call::RejectReason::Type::Dnd());
    // Only a missing key gives the default mode. A "mode" that is there but is text fails, even
    // though "here" names a valid where, because a mode has to be an object.
    EXPECT_EQ(failureOf([] { RejectMode::optionalFromJson(dict(R"({"mode": "here"})"), "mode"); }).message,
              "Expected one of: [dict], but was: string");
    EXPECT_EQ(RejectMode::optionalFromJson(dict("{}"), "mode").where, RejectMode::Where::here());
}

} // namespace
