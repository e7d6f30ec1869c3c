/*
 * Posts one message for a list of invitees as JSON and hands a single outcome to the completion.
 * start checks its input, builds the client and stores the exchange's state once the post was
 * accepted. onFinished turns the client's final state into mOutcome and queues a message; report,
 * run from that message, releases the client and calls the completion. A request that started
 * cannot be started again.
 */
#include "shared/Invite/Request.h"

#include <utility>

#include "krel_json2.h"
#include "krel_json2_writer.h"
#include "krel_mime.h"
#include "krel_net_communicator2.h"
#include "krel_net_http_client.h"
#include "krel_url.h"
#include "shared/Logs/SdkLogScope.h"
#include "shared/Net/NetworkService.h"

namespace Rurezizer::Invite {

namespace {

namespace http = krel::network::http;

// Error bodies are read for their text only; a larger answer fails as a transport error.
constexpr std::int64_t maxAnswerBytes = 64 * 1024;

// The cast matters: where char is signed, bytes from 0x80 up would be negative and pass the test
// below 0x20, turning UTF-8 text into controls.
bool isControl(char c) noexcept {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

bool hasControl(krel::string_ref text) noexcept {
    for (const char c : text)
        if (isControl(c))
            return true;
    return false;
}

// The bearer token only ever goes to a web server, not to whatever else a configuration may name.
bool isWebAddress(krel::string_ref address) {
    krel::url parsed;
    if (!parsed.parse(address) || parsed.host.empty())
        return false;
    const krel::string scheme = krel::to_lower(std::move(parsed.scheme));
    return scheme == krel::string_ref("http") || scheme == krel::string_ref("https");
}

// Exactly three characters, "200" to "299"; the size test comes first and keeps the indexes in
// range.
bool succeeded(krel::string_ref status) noexcept {
    return status.size() == 3 && status[0] == '2' && status[1] >= '0' && status[1] <= '9' && status[2] >= '0' &&
           status[2] <= '9';
}

} // namespace

Request::Request(krel::weak_ptr<Net::NetworkService> network, krel::string baseAddress)
    : mNetwork(std::move(network)), mBaseAddress(std::move(baseAddress)) {
    // Leaves no slash at the end, so that url() joins with exactly one: a base ending in "/v1//"
    // gives "/v1/invitations".
    while (!mBaseAddress.empty() && mBaseAddress[mBaseAddress.size() - 1] == '/')
        mBaseAddress.pop_back();
}

Request::~Request() = default;

krel::string Request::url() const {
    krel::string out(mBaseAddress);
    out.append("/invitations");
    return out;
}

krel::string Request::body(const krel::array<krel::string>& invitees, const krel::string& message) {
    krel::array<krel::json2::object> list;
    for (const krel::string& invitee : invitees)
        list.push_back(krel::json2::object(invitee.view()));
    krel::json2::object document;
    document["invitees"] = krel::json2::object(std::move(list));
    document["message"] = krel::json2::object(message.view());
    krel::string out;
    krel::json2::format(out, document, krel::json2::format_options());
    return out;
}

// A body that is one JSON dictionary, with at most blanks after it, gives its "error" string, or
// empty text when that is missing or no string. Other bodies are used as plain text. Whatever ends
// up empty becomes requestFailed.
krel::string Request::errorText(krel::string_ref answerBody) {
    krel::string_ref text = answerBody;
    krel::json2::object parsed;
    krel::string_ref rest;
    if (krel::json2::object::parse(parsed, answerBody, &rest) && parsed.is_dict() && krel::trim_left(rest).empty()) {
        const auto& members = parsed.get<krel::json2::dictionary>();
        const krel::json2::object* error = members.find(krel::stable_array<char>(krel::string_ref("error")));
        text = error != nullptr && error->is_string() ? error->get<krel::stable_array<char>>().view() : krel::string_ref();
    }
    // Cleaned first and trimmed after, so that a control character at an end leaves no blank there.
    krel::string cleaned;
    for (const char c : text)
        cleaned.push_back(isControl(c) ? ' ' : c);
    krel::string_ref kept = krel::trim_left(krel::trim_right(cleaned.view()));
    if (kept.size() > maxErrorBytes) {
        // Never half a character: step back over continuation bytes to the start of the cut one.
        std::int32_t end = maxErrorBytes;
        // kept[end] is the first byte to be dropped and exists because kept is longer than the
        // limit. If it is the third byte of a character, end moves back two, and the whole
        // character goes.
        while (end > 0 && (static_cast<unsigned char>(kept[end]) & 0xC0) == 0x80)
            --end;
        kept = krel::trim_right(kept.sub(0, end));
    }
    krel::string out(kept);
    if (out.empty())
        out = krel::string(requestFailed);
    return out;
}

bool Request::start(const krel::string& token, const krel::array<krel::string>& invitees, const krel::string& message,
                    Completion completion) {
    // A line break in the token would split the Authorization header. A refusal here leaves
    // mStarted unset, so start may be called again.
    if (mStarted || token.empty() || hasControl(token.view()) || !completion || invitees.empty() ||
        !isWebAddress(mBaseAddress.view()))
        return false;
    krel::shared_ptr<Net::NetworkService> network = mNetwork.lock();
    krel::network::communicator2* communicator = network ? network->communicator() : nullptr;
    if (communicator == nullptr)
        return false;

    http::client_options options;
    options.expect_100_continue = false;
    options.max_body_bytes = maxAnswerBytes;
    auto client = std::make_unique<http::client>(*communicator, nullptr, options, "Invite::Request ");
    mBody = http::request_body();
    mBody.text = body(invitees, message);
    http::header_list headers;
    headers.push_back(http::header(krel::string("Content-Type"), krel::string("application/json")));
    headers.push_back(http::header(krel::string("Accept"), krel::string("application/json")));
    krel::string bearer("Bearer ");
    bearer.append(token.view());
    headers.push_back(http::header(krel::string("Authorization"), std::move(bearer)));
    const krel::string target = url();
    // The callback holds a bare this; once started, the client is a member and goes with the
    // request.
    const bool started =
        client->post(target.view(), mBody, krel::callback<void(http::client&)>([this](http::client& c) { onFinished(c); }),
                     headers);
    if (auto s = sdkLogScope.log_info(KREL_LOCATION)) {
        s.message(started ? "Invite::Request\nPOST started\n" : "Invite::Request\nPOST refused\n");
        s.add_field("URL", target);
        s.add_field("Invitees", invitees.size());
    }
    if (!started)
        return false;
    // Members are taken over after the post was accepted: a refused one drops the client and the
    // completion uncalled. mRunning keeps the network service alive while the client works on its
    // communicator.
    mStarted = true;
    mRunning = std::move(network);
    mCompletion = std::move(completion);
    mClient = std::move(client);
    return true;
}

void Request::onFinished(http::client& client) {
    if (client.state() == http::client_state::done) {
        const http::response& answer = client.get_response();
        mOutcome.success = succeeded(answer.status_code.view());
        if (!mOutcome.success)
            mOutcome.error = errorText(client.get_response_body().text.view());
        if (auto s = sdkLogScope.log_info(KREL_LOCATION)) {
            s.message("Invite::Request\nPOST finished\n");
            s.add_field("Status", answer.status_code);
        }
    } else {
        // No usable answer arrived, so the details go to the log and the completion gets the fixed
        // text.
        mOutcome.success = false;
        mOutcome.error = krel::string(requestFailed);
        krel::error_stack errors;
        client.append_errors(errors);
        if (auto s = sdkLogScope.log_info(KREL_LOCATION)) {
            s.message("Invite::Request\nPOST failed\n");
            s.add_field("Errors", errors);
        }
    }
    // Reported from a message of its own: the completion may release this request, which must not
    // destroy the client inside the client's own callback.
    mMessages.post(krel::make_message([this] { report(); }));
}

void Request::report() {
    // The client goes before the service whose communicator it was built on.
    mClient.reset();
    mRunning.reset();
    if (!mCompletion)
        return;
    // Moved into locals because the completion may destroy this request; no member is touched
    // after the call.
    Completion done = std::move(mCompletion);
    const Outcome outcome = std::move(mOutcome);
    done(outcome);
}

} // namespace Rurezizer::Invite
