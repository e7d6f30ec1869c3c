// The codec option readers over an account document's key index, as the record calls them while it
// reads its keys (Account::readOpusOptions and readG722Options are the same over the record's copy).
//
// Thread: plain functions; any thread.
#pragma once

#include <string_view>

#include "shared/Registrator/Account.h"
#include "shared/Registrator/AccountValues.h"

namespace Registrator::AccountValues {

// Keys are `prefix` followed by "class", "bandwidth", "complexity", "bitrate", "fec", "vbr", "dtx",
// "expectedPacketLoss". A class "nb", "wb" or "fb" sets its preset whole and nothing else is read.
void readOpusOptions(const KeyIndex& account, std::string_view prefix, OpusCodecOptions& options);
// Keys "implementation" (ReferenceModernized, Reference and Original give 0, Itu 1, case ignored),
// "shiftValue", "squelchEnabled".
void readG722Options(const KeyIndex& account, std::string_view prefix, G722CodecOptions& options);

} // namespace Registrator::AccountValues
