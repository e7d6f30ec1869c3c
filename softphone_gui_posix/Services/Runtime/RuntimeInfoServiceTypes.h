// The kinds the desktop's runtime information names: who delivered the installation and what processor
// it runs on. Texts are read exactly first and then without ASCII case (from_string_ignoring_case).
#pragma once

#include "krel_optional.h"
#include "krel_string_enum.h"

namespace Rurezizer::Runtime {

KREL_STRING_ENUM(InstallerType,
                 (Exe, 0, "Exe"),
                 (AppxStore, 1, "AppxStore"),
                 (AppxSideloading, 2, "AppxSideloading"),
                 (Msi, 3, "Msi"),
                 (Dmg, 4, "Dmg"),
                 (Pkg, 5, "Pkg"),
                 (Unknown, 6, "Unknown"));

KREL_STRING_ENUM(CpuArchitecture, (Arm, 0, "Arm"), (x86_64, 1, "x86_64"));

// The value named by the text: an exact match, else one that ignores ASCII case; none when no name fits.
template <class E> krel::optional<E> enumFromText(krel::array_const_ref<char> text) {
    if (krel::optional<E> exact = E::from_string(text, true))
        return exact;
    return E::from_string(text, false);
}

} // namespace Rurezizer::Runtime
