#include "shared/Interface/Implementation/System.h"

#include "Diriziv_Engine.h"
#include "krel_xml_tree.h"
#include "krel_xml_writer.h"
#include "shared/PreferenceKeys/Key.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/Registrator/CodecOrder.h"
#include "shared/Runtime/RuntimeInfoService.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SipEngine/SipEngineService.h"

namespace Rurezizer {

namespace {

const krel::string_ref masked("*****");

Diriziv::Engine* engine() {
    const auto service = SdkServiceHolder::get<SipEngine::SipEngineService>(KREL_LOCATION).lock();
    return service ? service->engine() : nullptr;
}

// Whether an element or attribute of that name holds a secret: the key sets' secret names, and the
// accounts' own fields ("password", "cloud_password", "authToken", ...) which follow the same words.
bool isSecretName(krel::string_ref name) {
    return ::PreferenceKeys::isSecretKeyName(name);
}

void mask(krel::stable_array<char>& text) {
    if (!text.empty())
        text = krel::stable_array<char>(masked);
}

// Masks every secret below `node`, whatever its depth: element texts by the element's name,
// attribute values by the attribute's name, and a prop's value when its "name" attribute names a
// secret (<prop name="sipPassword" default="..." value="..."/>).
void maskSecrets(krel::xml::tree& root) {
    krel::array<krel::xml::tree*> pending;
    pending.push_back(&root);
    while (!pending.empty()) {
        krel::xml::tree* node = pending.back();
        pending.pop_back();
        const bool secretElement = isSecretName(node->name.view());
        const bool secretByName = isSecretName(node->attributes.value_of("name").view());
        if (secretElement || secretByName)
            mask(node->data);
        for (krel::xml::attribute& attribute : node->attributes) {
            const krel::string_ref attributeName = attribute.name.view();
            if (secretElement || isSecretName(attributeName) || (secretByName && !(attributeName == krel::string_ref("name"))))
                mask(attribute.value);
        }
        for (krel::xml::tree& child : node->nodes)
            pending.push_back(&child);
    }
}

Instance::System::CodecList toCodecOrder(const krel::array<krel::shared_ptr<const Rtp::Bridge::ICommonCodecInfo>>& codecs,
                               bool byPayloadNumber) {
    Instance::System::CodecList entries;
    for (const auto& codec : codecs) {
        if (!codec)
            continue;
        krel::string identifier;
        const auto* audio = byPayloadNumber ? dynamic_cast<const Rtp::Bridge::IAudioCodecInfo*>(codec.get()) : nullptr;
        identifier = audio ? krel::string(audio->payloadNumber()) : krel::string(codec->encodingName());
        entries.push_back(Registrator::CodecDescriptor{std::move(identifier), codec});
    }
    return entries;
}

} // namespace

Instance::System::~System() = default;

Implementation::System::System() = default;

Implementation::System::~System() = default;

krel::string Implementation::System::getUniqueId() {
    const auto runtime = SdkServiceHolder::get<Runtime::RuntimeInfoService>(KREL_LOCATION).lock();
    return runtime ? runtime->getUniqueId() : krel::string();
}

Instance::System::CodecList Implementation::System::getAudioCodecs() {
    const Diriziv::Engine* sip = engine();
    if (!sip)
        return {};
    krel::array<krel::shared_ptr<const Rtp::Bridge::ICommonCodecInfo>> common;
    for (const auto& codec : sip->audioCodecs())
        common.push_back(krel::shared_ptr<const Rtp::Bridge::ICommonCodecInfo>(codec));
    return toCodecOrder(common, true);
}

Instance::System::CodecList Implementation::System::getVideoCodecs() {
    const Diriziv::Engine* sip = engine();
    return sip ? toCodecOrder(sip->videoCodecs(), false) : CodecList();
}

krel::string Implementation::System::getSettingsDump() {
    const auto service = SdkServiceHolder::get<PreferenceKeys::PrefKeySettingsService>(KREL_LOCATION).lock();
    const ::PreferenceKeys::Settings* settings = service ? service->settings() : nullptr;
    if (!settings)
        return {};
    krel::xml::tree copy(settings->document());
    maskSecrets(copy);
    return krel::xml::to_string_indented(copy, 2, 0);
}

} // namespace Rurezizer
