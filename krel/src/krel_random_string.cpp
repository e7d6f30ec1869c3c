#include "krel_random_string.h"

#include "krel_array.h"
#include "krel_base64.h"
#include "krel_crypto_bytes.h"
#include "krel_system_random.h"

namespace krel {

string generate_random_string(std::int32_t length) {
    if (length <= 0)
        return string();
    array<unsigned char> bytes;
    bytes.resize(((length - 1) / 4 + 1) * 3);
    random::platform::fill(bytes.data(), static_cast<std::size_t>(bytes.size()));
    string text;
    base64::append_encoded(text, bytes.view());
    // The two symbols of the alphabet become letters so that the text is safe in file names and URLs.
    const char plus = static_cast<char>('A' + bytes[0] % 16);
    const char slash = static_cast<char>('z' - bytes[0] % 16);
    hidden::bytes::wipe(bytes.data(), static_cast<std::size_t>(bytes.size()));
    for (std::int32_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+')
            text[i] = plus;
        else if (text[i] == '/')
            text[i] = slash;
    }
    text.resize(length);
    return text;
}

} // namespace krel
