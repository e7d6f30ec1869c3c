#pragma once

// The input of the call fuzz target (siplib/fuzz/sip_call_fuzz.cpp) and the recorder through which the
// call tests write what they feed an established call as that target's seeds.
//
// An input is a mode byte, then records of a control byte, a 16-bit big-endian length and that many
// bytes. The mode says how the call is set up (outgoing or accepted incoming) and which account
// settings hold; each record is one thing that happens to the established call, in order: a request of
// the peer in the dialog (wire text; the target gives it the dialog's Call-ID and tags unless told
// not to), a response of the peer to our latest request of its CSeq method, a move of the layer above,
// or a step of the clock.
//
// When SIPLIB_FUZZ_SEED_DIR names a folder, a recorder writes its input there as one file named by the
// hash of its bytes; otherwise it records nothing. Only this header is shared: no test framework here.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace Sip::call_fuzz {

// ---- the mode byte
inline constexpr std::uint8_t modeIncoming = 0x01;          // accepted incoming call, our 200 waiting
inline constexpr std::uint8_t modeEarlySessionUpdates = 0x02;
inline constexpr std::uint8_t modeNoTransferConfirmation = 0x04; // WaitForTransferConfirmation off
inline constexpr std::uint8_t modeRemoteControl = 0x08;    // EnableRemoteControlViaNotify
inline constexpr std::uint8_t modeNoContactViaUpdate = 0x10; // EnableChangingRemoteContactViaUpdateRequest off
inline constexpr std::uint8_t modeOfferless = 0x20;        // outgoing without offer: theirs comes in the 200

// ---- the control byte: the low two bits are the kind, the others its flags
inline constexpr std::uint8_t kindRequest = 0;
inline constexpr std::uint8_t kindResponse = 1;
inline constexpr std::uint8_t kindMove = 2;  // bytes: the move, then its argument
inline constexpr std::uint8_t kindClock = 3; // bytes: milliseconds, big-endian (at most 70000 are taken)
inline constexpr std::uint8_t flagKeepIds = 0x04;   // the dialog's Call-ID and tags are left as written
inline constexpr std::uint8_t flagReliable = 0x08;  // the request came over TCP

// ---- moves of the layer above
enum class move : std::uint8_t {
    acceptTheirOffer = 0, // argument: the SDP (a default answer when it does not read)
    rejectTheirOffer,
    makeOffer,            // argument: the SDP; only when the call can make one
    blindTransfer,        // argument: the target, then after a line feed the Replaces text
    attendedTransfer,     // to the call's own dialog
    acceptTransfer,
    rejectTransfer,
    writeInfo,            // argument: the content type, then after a line feed the body
    reportInviteResponse, // argument: the status code and phrase of the new call's response
    cancelObservers,
    hangUp,
    hangUpWithoutBye,
    networkChanged,
    terminate,
    consumeRetry,
    count
};

class recorder {
public:
    // Starts a new input for a call set up that way; an input begun earlier is written first.
    void begin(std::uint8_t mode) {
        flush();
        _input.assign(1, static_cast<char>(mode));
        _recording = std::getenv("SIPLIB_FUZZ_SEED_DIR") != nullptr;
    }
    void request(const std::string& wireText, bool reliable) {
        add(static_cast<std::uint8_t>(kindRequest | (reliable ? flagReliable : 0)), wireText);
    }
    void response(const std::string& wireText) { add(kindResponse, wireText); }
    void step(move m, const std::string& argument = "") {
        add(kindMove, std::string(1, static_cast<char>(m)) + argument);
    }
    void clock(std::int64_t ms) {
        const std::uint32_t taken = ms < 0 ? 0 : ms > 70000 ? 70000 : static_cast<std::uint32_t>(ms);
        add(kindClock, std::string{static_cast<char>(taken >> 16), static_cast<char>(taken >> 8), static_cast<char>(taken)});
    }
    // Writes the input begun last, if any; the recorder then records nothing until `begin`.
    void flush() {
        if (!_recording)
            return;
        _recording = false;
        const char* folder = std::getenv("SIPLIB_FUZZ_SEED_DIR");
        if (!folder || !*folder)
            return;
        std::uint64_t hash = 0xcbf29ce484222325u; // FNV-1a: equal inputs share one file
        for (const char c : _input)
            hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        char name[32];
        std::snprintf(name, sizeof name, "call-%016llx", static_cast<unsigned long long>(hash));
        if (std::FILE* file = std::fopen((std::filesystem::path(folder) / name).c_str(), "wb")) {
            std::fwrite(_input.data(), 1, _input.size(), file);
            std::fclose(file);
        }
    }
    ~recorder() { flush(); }

private:
    void add(std::uint8_t control, const std::string& bytes) {
        if (!_recording || bytes.size() > 0xffff)
            return;
        _input.push_back(static_cast<char>(control));
        _input.push_back(static_cast<char>(bytes.size() >> 8));
        _input.push_back(static_cast<char>(bytes.size()));
        _input += bytes;
    }

    std::string _input;
    bool _recording = false;
};

} // namespace Sip::call_fuzz
