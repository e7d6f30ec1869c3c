#include "shared/SoftphoneContext.h"

#include "shared/CountryCode/CountryCodeDetector.h"
#include "shared/Filesystem/PlatformPaths.h"
#include "shared/NumberRewriting/PersistentRewriter.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"

namespace Rurezizer {

void Context::ensureCountryCodeRewriter() {
    if (!_ccRewriter)
        _ccRewriter = Owned<NumberRewriting::PersistentRewriter>(
            new NumberRewriting::PersistentRewriter(Filesystem::platformDataPath() / krel::string_ref("ccmatching.xml"),
                                                    Filesystem::platformBundlePath() /
                                                        krel::string_ref("ccmatchingDefaults.xml")),
            [](NumberRewriting::PersistentRewriter* r) { delete r; });
}

void Context::createCountryCodeDetector() {
    if (_countryCodeDetector)
        return;
    ensureCountryCodeRewriter();
    if (!_ccRewriter->loaded())
        _ccRewriter->load();
    const krel::small_string_map idd = sharedKeys().iddFormattingMap.getCurrentValue();
    _countryCodeDetector = Owned<CountryCode::DefaultDetector>(new CountryCode::DefaultDetector(*_ccRewriter, idd),
                                                              [](CountryCode::DefaultDetector* d) { delete d; });
}

} // namespace Rurezizer
