// libFuzzer target: a call group's DTMF program over any plan text (the application and provisioning
// give it). Each step is run at once and every ';' continued, so the whole plan plays; the program
// then sends exactly the plan's digits (0-9 * #) in their order, ends one tone per digit and per 'X'
// it was given, always ends a tone before the next starts, and finishes with an empty plan within
// one step per character and one per digit.
// Seeds: the tables of dtmf_program_test.cpp.
#include "shared/Call/DtmfProgram.h"

#include "fuzz_support.h"

#include <cstdint>
#include <memory>
#include <string>

#include "krel_message_loop.h"
#include "shared/Call/CallBase.h"

namespace {

using Program = Call::Group::Base::DtmfProgram;

class Member final : public Call::Base {
public:
    Call::State::Type state() const override { return Call::State::Established; }
    Call::HoldState holdState() const override { return {Call::HoldState::active, Call::HoldState::active}; }
    void fireStateChanged(krel::location) override {}
};

class Recording final : public Program {
public:
    Recording(Call::Group::Base& group, krel::string plan) : Program(group, std::move(plan), Timings{}) {}
    std::string sent;
    int ends = 0;
    bool toneOn = false;

protected:
    krel::string groupIdFor(Call::Base&) override { return krel::string(krel::string_ref("ab12@s1")); }
    void sendDigit(const krel::string&, char digit) override {
        FUZZ_CHECK(!toneOn);
        sent.push_back(digit);
        toneOn = true;
    }
    void endTone() override {
        ++ends;
        toneOn = false;
    }
};

class Group final : public Call::Group::Base {
public:
    void activate(bool) override {}
    bool isActive() const override { return true; }
    bool onCallAdding(Call::Base&) override { return true; }
    bool onCallRemoved(Call::Base&) override { return true; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096)
        return 0;
    static const bool loop = (krel::message_loop::acquire(), true);
    (void)loop;
    const std::string text(reinterpret_cast<const char*>(data), size);
    Member call;
    Group group;
    group.addCall(call);
    {
        Recording program(group, krel::string(krel::string_ref(text.data(), static_cast<std::int32_t>(text.size()))));
        std::string digits;
        int xs = 0;
        for (char c : text) {
            if ((c >= '0' && c <= '9') || c == '*' || c == '#')
                digits.push_back(c);
            else if (c == 'X')
                ++xs;
        }
        std::size_t steps = 0;
        program.runStep();
        while (!program.plan().empty()) {
            FUZZ_CHECK(++steps <= text.size() + digits.size() + 1);
            program.continueProgram(false);
        }
        FUZZ_CHECK(program.sent == digits);
        FUZZ_CHECK(program.ends == static_cast<int>(digits.size()) + xs);
        FUZZ_CHECK(!program.toneOn);
        FUZZ_CHECK(!program.waitingForContinue());
    }
    group.removeCall(call);
    return 0;
}
