// The command interceptor's logic, apart from how a packet arrives: checks a received command packet
// (see Posix/SingleInstance_Posix.h for its layout), unpacks its parameters and acts on them.
//
// What a command line does, the first rule that applies deciding:
//  - exactly two parameters, the second empty or beginning with neither '/' nor '-': the second is a
//    URL, handed to processUrl (a link "app:ForceQuit" is a link like any other, not the switch);
//  - any parameter (the program path included) that is '/' or '-' and "ForceQuit" in any ASCII case:
//    forceQuit runs (only a start by the same user reaches the listener);
//  - the program path alone: the main window is brought to the front;
//  - anything else is only logged.
// A command nobody handles (a URL processUrl does not handle, or with no processUrl set; the switch
// with no forceQuit set or one that refuses) is logged at Warning "No command handler found for the
// command" with "Command" (the URL, or "app:ForceQuit" for the switch).
//
// Refusals: a packet of fewer than 21 bytes or whose first 20 bytes are not the SHA-1 of the rest, a
// message id other than 0, a count field cut short, more than 100 parameters, a parameter length of 0
// or past the end, or a parameter not ending in a zero byte. Each is logged at Warning
// "ExternalCommandSource::processExternalCommand Ignoring external command." with its "Reason", and
// runs nothing. Bytes after the last parameter are ignored.
//
// Thread: the main thread. Handlers are called synchronously; one may replace the handlers or end
// the application.
#pragma once

#include "krel_string.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace Rurezizer::Commands {

struct CommandHandlers {
    // Runs a URL (the deep-link handler's part); true when it handled it. Empty: nothing is handled.
    std::function<bool(const krel::string& command)> processUrl;
    // Ends the running copy for the "ForceQuit" switch; true when it does.
    std::function<bool()> forceQuit;
    // The main window's activator; empty while no main window exists.
    std::function<void()> bringToFront;
};

class ExternalCommandSource {
public:
    static constexpr std::size_t maxParameters = 100;

    // The parameters of one packet, as views into its bytes (no copies).
    class Parameters {
    public:
        std::span<const std::string_view> view() const noexcept { return {_items.data(), _count}; }
        std::size_t size() const noexcept { return _count; }
        bool push(std::string_view item) noexcept {
            if (_count == _items.size())
                return false;
            _items[_count++] = item;
            return true;
        }

    private:
        std::array<std::string_view, maxParameters> _items{};
        std::size_t _count = 0;
    };

    enum class UnpackStatus { Unpacked, FailedIntegrity, UnexpectedMessageId, Malformed };
    struct Unpacked {
        UnpackStatus status = UnpackStatus::Malformed;
        std::uint8_t messageId = 0;
        Parameters parameters;
    };

    // Checks and unpacks without logging; the views point into `bytes`.
    static Unpacked unpack(std::string_view bytes) noexcept;

    // The reasons logged with a refusal.
    static constexpr std::string_view integrityReason = "The command didn't pass integrity verification test.";
    static constexpr std::string_view messageIdReason = "Unexpected external command message id.";
    static constexpr std::string_view unpackReason = "Failed to unpack external command line parameters.";

    explicit ExternalCommandSource(CommandHandlers handlers = {});

    void setHandlers(CommandHandlers handlers);

    // Checks one packet and runs its command line; see above for the refusals.
    void processExternalCommand(std::string_view bytes);
    // Logs the parameters at Debug ("ExternalCommandSource::processCommandLine Processing external
    // command line parameters:", one field "[i]" each) and acts on them.
    void processCommandLine(std::span<const std::string_view> parameters);

    // The command-line tests the rules above use.
    static bool isSingleUrl(std::span<const std::string_view> parameters) noexcept;
    static bool hasForceQuit(std::span<const std::string_view> parameters) noexcept;

private:
    CommandHandlers _handlers;
};

} // namespace Rurezizer::Commands
