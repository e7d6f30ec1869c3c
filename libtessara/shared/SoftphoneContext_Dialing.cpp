#include "shared/SoftphoneContext.h"

#include "krel_incident.h"
#include "shared/Call/CallHandler.h"
#include "shared/Call/DefaultCallHandler.h"
#include "shared/DialAction/DialActionStorage.h"
#include "shared/Filesystem/PathService.h"
#include "shared/NumberRewriting/NumberRewriter.h"
#include "shared/SdkServiceHolder.h"

namespace Rurezizer {

CallHandler* Context::currentCallHandler() noexcept {
    Context* context = currentOrNull();
    return context == nullptr ? nullptr : context->_callHandler.get();
}

void Context::setCallHandler(Owned<CallHandler> handler) noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    _callHandler = std::move(handler);
}

void Context::createCallHandler() {
    if (_callHandler)
        return;
    _callHandler = Owned<CallHandler>(new DefaultCallHandler(_appInterface.get(), DefaultCallHandler::Services::fromRegistry()),
                                      [](CallHandler* h) { delete h; });
}

void Context::createDialActionStorage() {
    // The data folder of the path service, as the context's other files use; the platform's own
    // without one.
    const auto paths = SdkServiceHolder::get<Filesystem::PathService>().lock();
    DialAction::Storage* storage = paths ? new DialAction::Storage(paths->getDataPath() / krel::string_ref("dialActions.xml"))
                                         : new DialAction::Storage();
    // The previous storage goes unsaved: whatever it held that mattered was saved when it changed.
    _dialActionStorage = Owned<DialAction::Storage>(storage, [](DialAction::Storage* s) { delete s; });
    (void)storage->load();
    // A changed set of dial actions may bring rules that need a location: one settings pass
    // re-evaluates, however many saves come in a row.
    storage->addObserver(this, [this] { _settingsPasses.request(); });
}

void Context::Configuration::mergeProvisionedDialActions(const krel::xml::tree& configuration,
                                                         bool external) {
    KREL_ASSERT_SEQUENCE(_sequence);
    DialAction::Storage* storage = _context._dialActionStorage.get();
    const std::int32_t index = configuration.find_node_index(krel::string_ref("dialActions"));
    if (storage == nullptr || index < 0)
        return;
    const Mergeable::Source source = external ? DialAction::Sources::extProv() : DialAction::Sources::provisioning();
    bool changed = false;
    for (const krel::xml::tree& element : configuration.nodes[index].nodes) {
        krel::auto_ptr<Mergeable::MergedTree> tree = DialAction::Storage::mergedTreeFor(element, source);
        changed = storage->merge(*tree) || changed;
    }
    // Stored at once, so that the actions outlive this start and the observers hear of them; a
    // failed write keeps them in memory for this run and is said in the log.
    if (changed && !storage->save())
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("The provisioned dial actions could not be saved");
            s.add_field("Path", storage->filePath().to_string());
        }
}

bool Context::dialActionsOverrideLocation() const {
    const DialAction::Storage* storage = _dialActionStorage.get();
    if (storage == nullptr)
        return false;
    for (std::int32_t i = 0; i < storage->count(); ++i)
        if (DialAction::itemRewriter(storage->itemAt(i))->overridesLocationPolicy())
            return true;
    return false;
}

} // namespace Rurezizer
