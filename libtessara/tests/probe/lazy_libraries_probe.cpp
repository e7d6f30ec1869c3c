// Prints which of the libraries the SDK opens on first use are mapped: as the program starts, then after
// each of their first uses (the locale's country, the country's calling code, the GIO functions, a
// Secret Service read, a noise suppressor). A
// program of its own, linked like every program of the SDK and to nothing those libraries bring, so
// that the dynamic loader's start-up set is the program's and not the test binary's.

#include "Posix/GLib/GioFunctions_Posix.h"
#include "shared/Keychain/Posix/MasterSecretStore_Posix.h"
#include "shared/Telephony/Posix/TelephonyServiceImpl_Posix.h"
#include "shared/VQE/WebRtcNsCore.h"

#include <link.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

namespace {

// The file name beginnings that tell the libraries and what they bring with them.
constexpr const char* watched[] = {"libphonenumber.so", "libprotobuf.so", "libabsl_",      "libsecret-1.so",
                                   "libgio-2.0.so",     "libgobject-2.0.so", "libglib-2.0.so", "libicuuc.so",
                                   "libicui18n.so",     "libwebrtc_audio_processing.so", "libpsl.so"};

std::string mapped() {
    std::set<std::string> found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            const char* slash = std::strrchr(info->dlpi_name, '/');
            const char* name = slash != nullptr ? slash + 1 : info->dlpi_name;
            for (const char* prefix : watched)
                if (std::strncmp(name, prefix, std::strlen(prefix)) == 0)
                    static_cast<std::set<std::string>*>(out)->insert(prefix);
            return 0;
        },
        &found);
    std::string text;
    for (const std::string& name : found)
        text += (text.empty() ? "" : " ") + name;
    return text;
}

std::string text(const krel::string& s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

} // namespace

// Arguments: the folder the Secret Service item is told apart by.
int main(int argc, char** argv) {
    std::printf("start=%s\n", mapped().c_str());

    Rurezizer::Telephony::TelephonyServiceImpl_Posix telephony;
    std::printf("country=%s\n", text(telephony.countryCode()).c_str());
    std::printf("afterCountry=%s\n", mapped().c_str());
    std::printf("callingCode=%s\n", text(telephony.countryCallingCode()).c_str());
    std::printf("afterCallingCode=%s\n", mapped().c_str());

    std::printf("gio=%d\n", Rurezizer::posix::gioFunctions() != nullptr ? 1 : 0);
    std::printf("afterGio=%s\n", mapped().c_str());

    const auto store = Rurezizer::Keychain::posix::makeSecretServiceStore(
        krel::filesystem2::path(krel::string(std::string_view(argc > 1 ? argv[1] : "/nonexistent"))));
    krel::array<unsigned char> secret;
    krel::string why;
    std::printf("secretRead=%d\n", store->read(secret, why) ? 1 : 0);
    std::printf("afterSecret=%s\n", mapped().c_str());

    {
        const Rurezizer::VQE::WebRtcNsCore suppressor(16000, 2);
        std::printf("afterProcessing=%s\n", mapped().c_str());
    }
    return 0;
}
