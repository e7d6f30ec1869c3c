// How the platform's file log sink names its files: the program gives the rule it shares with its
// other logs (the problem reporter's, say), before the SDK's singletons are made; the sink asks it
// for the n-th file it opens (n from 1). Without a rule the sink uses a name of its own.
//
// Thread: set on the start-up thread; the sink reads it on the delivering thread.
#pragma once

#include "krel_callback.h"
#include "krel_string.h"

#include <cstdint>

namespace Rurezizer::Logs::Sinks {

// The file's name (UTF-8, no "/") for the n-th file.
using LogFileNameRule = krel::callback<krel::string(std::int32_t)>;

void setLogFileNameRule(LogFileNameRule rule);

} // namespace Rurezizer::Logs::Sinks
