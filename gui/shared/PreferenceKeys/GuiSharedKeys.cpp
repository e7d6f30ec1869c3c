#include "gui/shared/PreferenceKeys/GuiSharedKeys.h"

#include "shared/PreferenceKeys/KeyValidator.h"

namespace Rurezizer::PreferenceKeys {

namespace {

// Never destroyed: a key set built during exit (by a container an exit-time owner still holds)
// formats its default from it.
const Data::HttpMethod& defaultCallSurveyMethod() {
    static const Data::HttpMethod* const method = new Data::HttpMethod(Data::HttpMethod::POST());
    return *method;
}

// A method the enumeration does not name would make every typed read of the key raise; provisioning
// and the settings screens are refused it instead (the names in any letter case pass).
krel::auto_ptr<::PreferenceKeys::KeyValidator> httpMethods() {
    return krel::auto_ptr<::PreferenceKeys::KeyValidator>(
        new ::PreferenceKeys::StringEnumValidator<Data::HttpMethod>());
}

constexpr char callSurveyBody[] = "callId=%callId%&stars=%stars%&customMessage=%customMessage%";
constexpr char shareUrl[] = "https://www.facebook.com/rurezizer";

} // namespace

GuiSharedKeys::CallSurveyKeys::CallSurveyKeys(::PreferenceKeys::KeyRing& ring)
    : url(ring, "callSurveyUrl", krel::string()),
      method(ring, "callSurveyMethod", defaultCallSurveyMethod(), httpMethods()),
      postData(ring, "callSurveyPostData", krel::string(callSurveyBody)),
      contentType(ring, "callSurveyContentType", krel::string()),
      customHeaders(ring, "callSurveyCustomHeaders", krel::string()),
      authUsername(ring, "callSurveyAuthUsername", krel::string()),
      authPassword(ring, "callSurveyAuthPassword", krel::string()), timeout(ring, "callSurveyTimeout", 30) {}

GuiSharedKeys::GuiSharedKeys(::PreferenceKeys::KeyRing& ring)
    : legalUrl(ring, "legalUrl", krel::string()), hideGSMAcct(ring, "hideGSMAcct", false),
      blurScreenWhenInactive(ring, "blurScreenWhenInactive", false),
      onScreenTextTone(ring, "onScreenTextTone", krel::string()), callSurvey(ring),
      urlKey(ring, "urlKey", krel::string()), supportEmail(ring, "supportEmail", krel::string()),
      providerWebUrl(ring, "providerWebUrl", krel::string()),
      siplogEmail(ring, "siplogEmail", krel::string()),
      enableModerationActions(ring, "enableModerationActions", false),
      facebookShareUrl(ring, "facebookShareUrl", krel::string(shareUrl)),
      currentTheme(ring, "currentTheme", krel::string()),
      functionsEditableKeys(ring, "functionsEditableKeys", krel::array<krel::string>()) {}

GuiSharedKeys::~GuiSharedKeys() = default;

} // namespace Rurezizer::PreferenceKeys
