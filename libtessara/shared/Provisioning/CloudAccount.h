// A cloud account to provision: what the cloud provisioning builds from a link or a smart link and
// the restart hands on to the next start. Until the cloud provisioning exists it carries the
// account's provisioning URL only (user, password or token in it: a secret, never logged).
#pragma once

#include "krel_string.h"

namespace Rurezizer::Provisioning {

struct CloudAccount {
    krel::string url;

    // The account's provisioning URL form.
    const krel::string& toUrl() const noexcept { return url; }

    friend bool operator==(const CloudAccount& a, const CloudAccount& b) noexcept {
        return krel::compare(a.url.view(), b.url.view()) == 0;
    }
};

} // namespace Rurezizer::Provisioning
