// One invitation sent to the invitation web service on behalf of the signed-in user: a JSON POST of
// the invitees and the message to the service's base address followed by "/invitations", the user's
// single sign-on token in the Authorization header as a bearer token. The token is never logged.
//
// The body is {"invitees":[...],"message":"..."}; invitees and message are user text and go through
// the JSON writer's escaping. A 2xx answer is success. Any other answer is a failure whose text is the
// answer's own (errorText below), "Request failed" when it carries none; so is a request that got no
// answer at all.
//
// The HTTP client is made on the network service's communicator when the request starts; the service
// is held while the request runs, so the communicator outlives the client.
//
// Completion: at most once, never inside start, from a message of its own (so the completion may
// release the request). Releasing the request ends it; a completion that has not run then never runs.
//
// Thread: the main thread (the core message loop, the HTTP client's dispatcher); no lock.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_message.h"
#include "krel_net_http_request.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

namespace krel::network::http {
class client;
}
namespace Rurezizer::Net {
class NetworkService;
}

namespace Rurezizer::Invite {

struct Outcome {
    bool success = false;
    // Empty on success; never empty on failure.
    krel::string error;
};

class Request {
public:
    using Completion = krel::callback<void(const Outcome&)>;

    // The error text of a failed answer that carries none, and of a request that got no answer.
    static constexpr char requestFailed[] = "Request failed";
    // The longest error text taken from an answer, in bytes.
    static constexpr std::int32_t maxErrorBytes = 512;

    // Clients come from the network service; an expired service or one without a communicator makes
    // every start fail. Trailing "/" of the base address are dropped before "/invitations" is added.
    Request(krel::weak_ptr<Net::NetworkService> network, krel::string baseAddress);
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    // Sends the invitation. False, with the completion dropped uncalled and nothing sent, when the
    // token is empty or holds a control character (it would break the header), the completion is
    // empty, there is no invitee, the base address is not an http or https address, a request was started before, there is
    // no communicator, or the HTTP client refuses the address.
    [[nodiscard]] bool start(const krel::string& token, const krel::array<krel::string>& invitees,
                             const krel::string& message, Completion completion);

    // The address the request goes to.
    krel::string url() const;

    // The JSON body for the invitees and the message.
    static krel::string body(const krel::array<krel::string>& invitees, const krel::string& message);

    // The error text of a failed answer's body. A body that is one JSON object gives its "error"
    // member when that is a text (other members are not meant for the user); any other body gives
    // itself. Blanks at both ends are removed, control characters become spaces, and the text is cut
    // to maxErrorBytes on a UTF-8 character boundary; requestFailed when nothing is left.
    static krel::string errorText(krel::string_ref answerBody);

private:
    void onFinished(krel::network::http::client& client);
    void report();

    // Held while the request runs: the client is made on its communicator.
    krel::shared_ptr<Net::NetworkService> mRunning;
    krel::weak_ptr<Net::NetworkService> mNetwork;
    krel::string mBaseAddress;
    krel::network::http::request_body mBody;
    Completion mCompletion;
    Outcome mOutcome;
    bool mStarted = false;
    // Destroyed before the members above: the request ends before what it uses goes.
    std::unique_ptr<krel::network::http::client> mClient;
    // Last: destroyed first, so a pending report is cancelled before anything else goes.
    krel::message::source mMessages;
};

} // namespace Rurezizer::Invite
