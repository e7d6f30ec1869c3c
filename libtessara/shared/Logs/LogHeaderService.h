// The log header: which build runs, on what, with which modules ("Pre-Init", known before the SDK
// context is initialised), and the installation's state once the preferences have loaded
// ("Post-Init"). Each block is a title line and aligned "key: value" lines; the separator divides
// the parts of a log.
//
// Registration: the SDK module's ContextFree stage. Thread: any thread that may ask the services it
// reads (the main thread in practice); it keeps no state of its own.
#pragma once

#include "krel_array_map.h"
#include "krel_service_locator.h"
#include "krel_string.h"

namespace Rurezizer::Logs {

class LogHeaderService : public virtual krel::service_base {
public:
    using Values = krel::array_map<krel::string, krel::string>;

    // What is known before the context has initialised; a service that is absent adds nothing.
    virtual Values getPreInitValues() = 0;
    // What needs the loaded preferences; empty while they are not loaded.
    virtual Values getPostInitValues() = 0;
    // The blocks as text ("  --  Pre-Init  --", an empty line, the pairs), without trailing white
    // space.
    virtual krel::string getPreInitHeader() = 0;
    virtual krel::string getPostInitHeader() = 0;
    // "\n\n", 60 "-", "\n\n".
    virtual krel::string getSeparator() = 0;
};

} // namespace Rurezizer::Logs
