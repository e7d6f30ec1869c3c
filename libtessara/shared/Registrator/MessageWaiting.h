// Message-waiting indication: the voice-mail summary an account's server sends in message-summary
// bodies (RFC 3842), and the account text the SDK shows for it.
#pragma once

#include <cstdint>
#include <string_view>

#include "krel_network_address.h"
#include "krel_string.h"

namespace Registrator {

struct MessageSummary {
    std::int32_t newMessages = 0;
    std::int32_t oldMessages = 0;
    bool waiting = false;
    // A summary has been received.
    bool known = false;
    krel::string account;

    friend bool operator==(const MessageSummary& a, const MessageSummary& b) noexcept {
        return a.newMessages == b.newMessages && a.oldMessages == b.oldMessages && a.waiting == b.waiting &&
               a.known == b.known && a.account.view() == b.account.view();
    }
};

// The account text of a summary's Message-Account: its user part without "sip:" or "sips:" when it
// names the account's own server (host, and port with 5060, or 5061 over TLS, for none), else the
// whole text as received.
krel::string messageAccountText(std::string_view messageAccount, const krel::network::address& accountHost,
                                std::string_view transport);

} // namespace Registrator
