// Built-in actl filters: URL and Base64 coding and digests (url_encode, url_decode, base64_encode,
// base64_decode, md5, sha1, sha256).
#include "krel_actl_filter_table.h"

namespace krel::actl {

void add_encoding_filters(filter_table& table) {
    // No filter of this family is registered yet.
    (void)table;
}

} // namespace krel::actl
