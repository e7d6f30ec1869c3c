// The global memory of the process (GlobalMemoryService.h): kinds and keys in sorted arrays, found by
// halving, and one change producer that feeds every stream.
//
// The memory is shared with the streams made by getValueOnBelt and getAllValuesOnBelt, so a stream
// keeps reading it after the service has gone; such a stream then receives nothing more and never
// completes. The dump is armed by services_started: changes made before it write no log entry, and
// destroying the service cancels a dump still waiting.
//
// Registration (the SDK module, ContextFree stage): under GlobalMemoryService. No dependencies.
//
// Thread: the SDK's main thread (the thread of the default message loop).
#pragma once

#include "shared/Memory/GlobalMemoryService.h"

#include "krel_message.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"

namespace Rurezizer::Memory {

class GlobalMemoryServiceImpl final : public GlobalMemoryService {
public:
    using Contents = krel::array_map<Kind, Values>;
    // The kind and key of an entry that was added, changed or removed; whoever needs the value reads
    // the memory.
    using Notice = krel::pair<Kind, krel::stable_array<char>>;

    GlobalMemoryServiceImpl();
    ~GlobalMemoryServiceImpl() override;

    static void registerService(krel::service_collection& bundle);

    // GlobalMemoryService
    krel::belts::belt<krel::optional<krel::stable_array<char>>>
    getValueOnBelt(krel::array_const_ref<char> key) const override;
    krel::optional<krel::stable_array<char>> getValue(krel::array_const_ref<char> key) const override;
    Values getAllValues() const override;
    krel::belts::belt<Values> getAllValuesOnBelt() const override;
    void setValue(Kind kind, krel::array_const_ref<char> key, krel::stable_array<char> value) override;
    bool removeValue(Kind kind, krel::array_const_ref<char> key) override;
    void removeAllValues(Kind kind) override;

protected:
    // krel::service_base
    void services_started() override;

private:
    void armDump();
    void postDump();
    void dump();

    // Members in release order, the last first: a waiting dump is cancelled before the memory goes.
    krel::shared_ptr<Contents> _memory;
    krel::belts::producer<Notice> _changes;
    krel::message::holder _dumpHolder;
    krel::sequence_checker _sequence;
};

} // namespace Rurezizer::Memory
