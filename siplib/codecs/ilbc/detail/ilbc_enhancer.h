#pragma once

// Packet-loss concealment and the enhancer of the iLBC decoder (RFC 3951 sections 4.5 and 4.6). Both work
// on the decoded residual before synthesis and keep their history in the decoder state.

#include "codecs/ilbc/ilbc_core.h"

namespace Codecs::IlbcDetail {

// A received frame (lost false): passes `residual` and `lpc` through and records them. A lost frame:
// invents a frame of residual from the history into `residual` and the polynomial to use for every
// sub-block into `lpc`.
void conceal(ilbc_decoder_state& state, bool lost, float* residual, float* lpc);

// Pitch-synchronous smoothing of the residual: takes one frame, returns the enhanced frame delayed by 40
// (20 ms mode) or 80 (30 ms mode) samples in `out`, and the pitch lag to keep as the last pitch lag.
int enhance(ilbc_decoder_state& state, const float* residual, float* out);

} // namespace Codecs::IlbcDetail
