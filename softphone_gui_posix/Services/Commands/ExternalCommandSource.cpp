/*
 * Checks a binary command packet, turns it into a list of text parameters and runs at most one
 * action for it. A packet goes through unpack, whose status either stops it with a logged reason
 * or lets the parameters go on to processCommandLine, which also takes ready-made parameters
 * directly. The parameters are views into the packet, so its bytes must stay alive and unchanged
 * until processing returns. The handler set is the only state kept between calls.
 */
#include "Services/Commands/ExternalCommandSource.h"

#include "krel_hash_sha1.h"
#include "shared/Logs/SdkLogScope.h"

#include <cstring>
#include <string>
#include <utility>

namespace Rurezizer::Commands {

namespace {

constexpr std::size_t digestSize = 20;
constexpr std::string_view forceQuitCommand = "app:ForceQuit";

// The caller makes sure that four bytes can be read from `at`. Each byte goes through unsigned
// char first, since a plain char of 0x80 or more may be negative and would fill the upper bits
// when widened. Bytes 01 02 00 00 give 1 + 2 * 256 = 513.
std::uint32_t littleEndian32(std::string_view bytes, std::size_t at) noexcept {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

krel::string_ref textRef(std::string_view text) noexcept {
    return krel::string_ref(text.data(), static_cast<std::int32_t>(text.size()));
}

void logIgnored(std::string_view reason, const ExternalCommandSource::Unpacked* unpacked) {
    if (auto s = sdkLogScope.log_warning(KREL_LOCATION)) {
        s.message("ExternalCommandSource::processExternalCommand Ignoring external command.");
        s.add_field("Reason", textRef(reason));
        if (unpacked)
            s.add_field("Message Id", static_cast<std::int32_t>(unpacked->messageId));
    }
}

void logUnhandled(std::string_view command) {
    if (auto s = sdkLogScope.log_warning(KREL_LOCATION)) {
        s.message("No command handler found for the command");
        s.add_field("Command", textRef(command));
    }
}

} // namespace

ExternalCommandSource::Unpacked ExternalCommandSource::unpack(std::string_view bytes) noexcept {
    Unpacked out;
    // More than 20 bytes are needed so that the message id at index 20 can be read and the
    // subtraction below can't wrap.
    if (bytes.size() <= digestSize) {
        out.status = UnpackStatus::FailedIntegrity;
        return out;
    }
    unsigned char digest[digestSize];
    krel::hash::sha1::computer_optimized sha1;
    sha1.update(reinterpret_cast<const unsigned char*>(bytes.data()) + digestSize, bytes.size() - digestSize);
    sha1.finish(digest);
    if (std::memcmp(digest, bytes.data(), digestSize) != 0) {
        out.status = UnpackStatus::FailedIntegrity;
        return out;
    }
    out.messageId = static_cast<std::uint8_t>(bytes[digestSize]);
    if (out.messageId != 0) {
        out.status = UnpackStatus::UnexpectedMessageId;
        return out;
    }
    // Set ahead of the parsing so that each early return below reports Malformed. Parameters
    // pushed before such a return stay in the result, so a caller must look at the status first.
    out.status = UnpackStatus::Malformed;
    std::size_t at = digestSize + 1;
    // `at` never passes the end, so size minus `at` can't wrap. A packet with the one parameter
    // "a" takes 20 + 1 + 4 + 4 + 2 = 31 bytes: digest, id, count, length 2, then 'a' and its zero
    // byte.
    if (bytes.size() - at < 4)
        return out;
    const std::uint32_t count = littleEndian32(bytes, at);
    at += 4;
    // Tested before the loop, so push below has room for each parameter and its result can be left
    // unread.
    if (count > maxParameters)
        return out;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (bytes.size() - at < 4)
            return out;
        // A signed length: one past 2^31 counts as negative, never as a long record.
        const auto length = static_cast<std::int32_t>(littleEndian32(bytes, at));
        at += 4;
        if (length < 1 || static_cast<std::size_t>(length) > bytes.size() - at)
            return out;
        const auto size = static_cast<std::size_t>(length);
        if (bytes[at + size - 1] != '\0')
            return out;
        // The length counts the zero byte but the view leaves it out, so an empty parameter
        // arrives with length 1.
        out.parameters.push(bytes.substr(at, size - 1));
        at += size;
    }
    out.status = UnpackStatus::Unpacked;
    return out;
}

ExternalCommandSource::ExternalCommandSource(CommandHandlers handlers) : _handlers(std::move(handlers)) {}

void ExternalCommandSource::setHandlers(CommandHandlers handlers) {
    _handlers = std::move(handlers);
}

void ExternalCommandSource::processExternalCommand(std::string_view bytes) {
    const Unpacked unpacked = unpack(bytes);
    switch (unpacked.status) {
    case UnpackStatus::FailedIntegrity:
        logIgnored(integrityReason, nullptr);
        return;
    case UnpackStatus::UnexpectedMessageId:
        logIgnored(messageIdReason, &unpacked);
        return;
    case UnpackStatus::Malformed:
        logIgnored(unpackReason, nullptr);
        return;
    case UnpackStatus::Unpacked:
        break;
    }
    // A count of 0 is well formed: it gets here with no parameters, is logged and matches none of
    // the rules.
    processCommandLine(unpacked.parameters.view());
}

void ExternalCommandSource::processCommandLine(std::span<const std::string_view> parameters) {
    if (auto s = sdkLogScope.log_debug(KREL_LOCATION)) {
        s.message("ExternalCommandSource::processCommandLine Processing external command line parameters:");
        for (std::size_t i = 0; i < parameters.size(); ++i) {
            const std::string key = "[" + std::to_string(i) + "]";
            s.add_field(textRef(key), textRef(parameters[i]));
        }
    }
    // The handlers are copied before they run: one may replace them, or end the application and
    // with it this object, so nothing of this object is touched once a handler has returned.
    if (isSingleUrl(parameters)) {
        const std::string_view url = parameters[1];
        if (auto s = sdkLogScope.log_debug(KREL_LOCATION)) {
            s.message("Processing external URL:");
            s.add_field("URL", textRef(url));
        }
        const auto processUrl = _handlers.processUrl;
        if (!processUrl || !processUrl(krel::string(textRef(url))))
            logUnhandled(url);
        return;
    }
    if (hasForceQuit(parameters)) {
        const auto forceQuit = _handlers.forceQuit;
        if (!forceQuit || !forceQuit())
            logUnhandled(forceQuitCommand);
        return;
    }
    if (parameters.size() == 1) {
        if (auto s = sdkLogScope.log_debug(KREL_LOCATION))
            s.message("Received command to start the app, bring it into foreground");
        if (const auto bringToFront = _handlers.bringToFront)
            bringToFront();
    }
}

bool ExternalCommandSource::isSingleUrl(std::span<const std::string_view> parameters) noexcept {
    if (parameters.size() != 2)
        return false;
    const std::string_view second = parameters[1];
    return second.empty() || (second.front() != '/' && second.front() != '-');
}

bool ExternalCommandSource::hasForceQuit(std::span<const std::string_view> parameters) noexcept {
    static constexpr std::string_view name = "forcequit";
    for (const std::string_view parameter : parameters) {
        // The length test comes first: exactly 10 characters make front() and the index i + 1
        // below valid. "-ForceQuit" passes, while "--forcequit" has 11 and is skipped.
        if (parameter.size() != name.size() + 1 || (parameter.front() != '/' && parameter.front() != '-'))
            continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i) {
            char c = parameter[i + 1];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            same = c == name[i];
        }
        if (same)
            return true;
    }
    return false;
}

} // namespace Rurezizer::Commands
