/*
 * Fills the pauses of AMR-WB discontinuous transmission with noise modelled on the far end's
 * background. amrwbComfortNoiseReceive turns a frame type into the next state and sets sid_frame,
 * valid_data and hangover_added; amrwbComfortNoiseGenerate reads these flags to produce the
 * spectrum (ISFs) and the excitation. amrwbComfortNoiseUpdate feeds the ring of recent ISFs and
 * log energies that is averaged when the noise has to be estimated locally. All work on one
 * AmrwbComfortNoiseState, which has to be reset first. Receive returns the new state without
 * storing it, and Generate still needs the old one in global_state to recognise a change from
 * speech.
 */
#include "codecs/amrwb/amrwb_comfort_noise.h"

#include <cstring>

#include "codecs/amrwb/detail/amrwb_fixed.h"

namespace Codecs {

using namespace AmrwbDetail;

namespace {

constexpr i16 hangover_frames = 7;
constexpr i16 elapsed_threshold = 30;  // frames after which the far end is assumed to add a hangover
constexpr i16 max_empty_frames = 50;   // frames without a SID update before the noise is muted
constexpr i16 isf_gap = 128;
constexpr i16 dither_isf_gap = 448;
constexpr i16 random_seed = 21845;

// The 16 values are coded in parts of 2, 3, 3, 4 and 4, each taken from its own codebook at index
// times width: index[1] = 5 copies entries 15 to 17 into isf[2] to isf[4]. The indexes are used as
// given and have to lie within the codebooks.
void decode_sid_isf(const i16* index, i16* isf) {
    isf[0] = sid_isf_codebook1[index[0] * 2];
    isf[1] = sid_isf_codebook1[index[0] * 2 + 1];
    for (int i = 0; i < 3; ++i) {
        isf[i + 2] = sid_isf_codebook2[index[1] * 3 + i];
        isf[i + 5] = sid_isf_codebook3[index[2] * 3 + i];
    }
    for (int i = 0; i < 4; ++i) {
        isf[i + 8] = sid_isf_codebook4[index[3] * 4 + i];
        isf[i + 12] = sid_isf_codebook5[index[4] * 4 + i];
    }
    for (int i = 0; i < amrwb_order; ++i)
        isf[i] = add16(isf[i], sid_mean_isf[i]);
    // The parts are chosen independently, so neighbours across a join, such as isf[4] and isf[5],
    // may be too close or out of order until this restores the spacing.
    reorder_isf(isf, isf_gap, amrwb_order);
}

// The sum of two halved random numbers favours values near zero over the extremes. Halving first
// keeps the sum within 16 bits.
i16 dither_random(i16& seed) {
    const i16 a = static_cast<i16>(next_random(seed) >> 1);
    const i16 b = static_cast<i16>(next_random(seed) >> 1);
    return static_cast<i16>(a + b);
}

void dither(i16* isf, i32& log_energy, i16& seed) {
    log_energy = add32(log_energy, mul32(dither_random(seed), 75));
    if (log_energy < 0)
        log_energy = 0;
    i16 factor = 256;
    i16 value = add16(isf[0], mult16_r(dither_random(seed), factor));
    isf[0] = value < isf_gap ? isf_gap : value;
    // The dither grows slightly with the index, from 256 to 284 at isf[14]; the last value is left
    // alone. Spacing is measured from the already dithered neighbour: after 1000, a value of 1300
    // is only 300 away and becomes 1448.
    for (int i = 1; i < amrwb_order - 1; ++i) {
        factor = add16(factor, 2);
        value = add16(isf[i], mult16_r(dither_random(seed), factor));
        if (sub16(value, isf[i - 1]) < dither_isf_gap)
            isf[i] = static_cast<i16>(isf[i - 1] + dither_isf_gap);
        else
            isf[i] = value;
    }
    if (isf[amrwb_order - 2] > 16384)
        isf[amrwb_order - 2] = 16384;
}

} // namespace

// Returns -1 for a null state and 0 otherwise. initial_isf has to point to a full set of ISFs,
// since it is copied without a check.
int amrwbComfortNoiseReset(AmrwbComfortNoiseState* state, const std::int16_t* initial_isf) {
    if (state == nullptr)
        return -1;
    AmrwbComfortNoiseState& st = *state;
    st.frames_since_sid = 0;
    // Matches a SID period of four frames, as 32768 / 4 = 8192.
    st.inverse_sid_period = 8192;
    st.log_energy = 3500;
    st.previous_log_energy = 3500;
    st.noise_seed = random_seed;
    st.history_position = 0;
    std::memcpy(st.isf, initial_isf, sizeof st.isf);
    std::memcpy(st.previous_isf, initial_isf, sizeof st.previous_isf);
    // The whole history is filled, so an average taken before eight frames have been decoded still
    // gives sensible values.
    for (int i = 0; i < amrwb_dtx_history; ++i) {
        std::memcpy(st.isf_history[i], initial_isf, sizeof st.isf_history[i]);
        st.log_energy_history[i] = st.log_energy;
    }
    st.hangover_count = hangover_frames;
    // Saturates far above the threshold; only "above 30" matters, so this equals the elapsed count of 127.
    st.elapsed_count = 32767;
    st.sid_frame = 0;
    st.valid_data = 0;
    st.hangover_added = 0;
    st.global_state = amrwb_dtx_speech;
    st.data_updated = 0;
    st.dither_seed = random_seed;
    st.dithering = 0;
    st.vad0_count = 0;
    return 0;
}

std::int16_t amrwbComfortNoiseReceive(AmrwbComfortNoiseState& st, amrwb_rx_type rx_type) {
    const bool sid = rx_type == amrwb_rx_type::sid_first || rx_type == amrwb_rx_type::sid_update ||
                     rx_type == amrwb_rx_type::sid_bad;
    const bool in_dtx = st.global_state == amrwb_dtx_noise || st.global_state == amrwb_dtx_mute;
    i16 new_state;
    if (sid || (in_dtx && (rx_type == amrwb_rx_type::no_data || rx_type == amrwb_rx_type::speech_bad ||
                           rx_type == amrwb_rx_type::speech_lost))) {
        new_state = amrwb_dtx_noise;
        // Once muted, the decoder stays so until a sid_update or speech_bad frame arrives. This
        // check is what holds the state, because Generate sets frames_since_sid back to 0 while
        // muting and the limit below would no longer be exceeded.
        if (st.global_state == amrwb_dtx_mute &&
            (rx_type == amrwb_rx_type::sid_bad || rx_type == amrwb_rx_type::sid_first ||
             rx_type == amrwb_rx_type::speech_lost || rx_type == amrwb_rx_type::no_data))
            new_state = amrwb_dtx_mute;
        st.frames_since_sid = add16(st.frames_since_sid, 1);
        if (st.frames_since_sid > max_empty_frames)
            new_state = amrwb_dtx_mute;
    } else {
        new_state = amrwb_dtx_speech;
        st.frames_since_sid = 0;
    }

    if (st.data_updated == 0 && rx_type == amrwb_rx_type::sid_update)
        st.elapsed_count = 0;
    st.elapsed_count = add16(st.elapsed_count, 1);
    st.hangover_added = 0;

    // A frame missing in the middle of active speech is a loss, not the far end going quiet: only after
    // comfort noise or a run of VAD-0 frames is no data taken as the far end's DTX.
    const bool far_end_dtx = sid || (rx_type == amrwb_rx_type::no_data &&
                                     (st.global_state != amrwb_dtx_speech || st.vad0_count >= 7));
    // hangover_added tells Generate to estimate the noise from the history. That takes more than
    // 30 elapsed frames at the start of a pause; in shorter intervals the hangover is counted down
    // from 7 instead.
    if (!far_end_dtx) {
        st.hangover_count = hangover_frames;
    } else if (st.elapsed_count > elapsed_threshold) {
        st.hangover_added = 1;
        st.elapsed_count = 0;
        st.hangover_count = 0;
    } else if (st.hangover_count == 0) {
        st.elapsed_count = 0;
    } else {
        --st.hangover_count;
    }

    if (new_state != amrwb_dtx_speech) {
        st.sid_frame = 0;
        st.valid_data = 0;
        if (rx_type == amrwb_rx_type::sid_first) {
            st.sid_frame = 1;
        } else if (rx_type == amrwb_rx_type::sid_update) {
            st.sid_frame = 1;
            st.valid_data = 1;
        } else if (rx_type == amrwb_rx_type::sid_bad) {
            // The damaged SID still counts as one, but clearing hangover_added prevents a new
            // average, so the last known noise goes on.
            st.sid_frame = 1;
            st.hangover_added = 0;
        }
    }
    return new_state;
}

void amrwbComfortNoiseGenerate(AmrwbComfortNoiseState& st, std::int16_t* excitation, std::int16_t new_state,
                               std::int16_t* isf, const std::int16_t* parameters) {
    if (st.hangover_added != 0 && st.sid_frame != 0) {
        // The newest frame is copied over the oldest slot and so counts twice in the average.
        // history_position itself does not move.
        int next = st.history_position + 1;
        if (next == amrwb_dtx_history)
            next = 0;
        std::memcpy(st.isf_history[next], st.isf_history[st.history_position], sizeof st.isf_history[next]);
        st.log_energy_history[next] = st.log_energy_history[st.history_position];

        st.log_energy = 0;
        i32 sums[amrwb_order] = {};
        for (int i = 0; i < amrwb_dtx_history; ++i) {
            st.log_energy = add16(st.log_energy, st.log_energy_history[i]);
            for (int j = 0; j < amrwb_order; ++j)
                sums[j] = add32(sums[j], st.isf_history[i][j]);
        }
        st.log_energy = static_cast<i16>((st.log_energy >> 1) + 1024);
        if (st.log_energy < 0)
            st.log_energy = 0;
        // The shift divides by 8 and so relies on a history of eight entries. The sums are 32-bit
        // because eight ISFs can exceed 16 bits.
        for (int j = 0; j < amrwb_order; ++j)
            st.isf[j] = static_cast<i16>(sums[j] >> 3);
    }

    if (st.sid_frame != 0) {
        std::memcpy(st.previous_isf, st.isf, sizeof st.isf);
        st.previous_log_energy = st.log_energy;
        if (st.valid_data != 0) {
            i16 length = st.frames_since_sid;
            if (length > 32)
                length = 32;
            // This is 1 / length with 32768 as one: 8 frames give 4096. Lengths below 2 take
            // 16384, and 32 is the cap because 32 << 10 already reaches the 16-bit limit.
            st.inverse_sid_period = length >= 2 ? div16(1 << 10, shl16(length, 10)) : static_cast<i16>(1 << 14);
            const i16 index[5] = {parameters[0], parameters[1], parameters[2], parameters[3], parameters[4]};
            decode_sid_isf(index, st.isf);
            st.dithering = parameters[6];
            st.log_energy = mult16(shl16(parameters[5], 9), 12483);
            // With no earlier description, or straight after speech, there is nothing to fade
            // from, so both ends of the interpolation take the new values.
            if (st.data_updated == 0 || st.global_state == amrwb_dtx_speech) {
                std::memcpy(st.previous_isf, st.isf, sizeof st.isf);
                st.previous_log_energy = st.log_energy;
            }
        }
    }

    // Cleared only after the period was derived from it; the interpolation then restarts at the
    // previous values.
    if (st.sid_frame != 0 && st.valid_data != 0)
        st.frames_since_sid = 0;

    // The share of the new description, with 1024 as one. With a period of 8, the third frame
    // gives 3072 * 4096 / 32768 = 384, or 0.375. The shift by 4 then makes one equal 16384, so the
    // products below come out halved and each ISF is doubled at the end.
    i16 factor = mult16(shl16(st.frames_since_sid, 10), st.inverse_sid_period);
    if (factor > 1024)
        factor = 1024;
    factor = shl16(factor, 4);
    i32 log_energy = mul32(factor, st.log_energy);
    for (int i = 0; i < amrwb_order; ++i)
        isf[i] = mult16(factor, st.isf[i]);
    factor = static_cast<i16>(16384 - factor);
    log_energy = mac32(log_energy, factor, st.previous_log_energy);
    for (int i = 0; i < amrwb_order; ++i) {
        isf[i] = add16(isf[i], mult16(factor, st.previous_isf[i]));
        isf[i] = shl16(isf[i], 1);
    }
    if (st.dithering != 0)
        dither(isf, log_energy, st.dither_seed);

    log_energy >>= 9;
    i16 exponent = extract_h(log_energy);
    // The high half is the integer part of the logarithm and the rest its fraction. The 15 added
    // to the exponent keeps precision in the power of two and is taken out again through
    // level_exp.
    const i16 mantissa = static_cast<i16>(sub32(log_energy, deposit_h(exponent)) >> 1);
    exponent = static_cast<i16>(exponent + 15);
    i32 level32 = power_of_2(exponent, mantissa);
    i16 level_exp = norm_l(level32);
    level32 = static_cast<i32>(static_cast<std::uint32_t>(level32) << level_exp);
    level_exp = static_cast<i16>(15 - level_exp);
    const i16 level = static_cast<i16>(level32 >> 16);

    for (int i = 0; i < amrwb_core_frame; ++i)
        excitation[i] = static_cast<i16>(next_random(st.noise_seed) >> 4);
    i16 exp;
    i32 energy = dot_product12(excitation, excitation, amrwb_core_frame, exp);
    inverse_sqrt_norm(energy, exp);
    // Dividing by the root of the random vector's own energy makes the loudness depend on level
    // alone. The 4 added to the exponent below is the factor 16, the root of 256 samples.
    const i16 gain = mult16(level, extract_h(energy));
    exp = static_cast<i16>(exp + level_exp + 4);  // times sqrt(256)
    for (int i = 0; i < amrwb_core_frame; ++i)
        excitation[i] = shl16(mult16(excitation[i], gain), exp);

    // Muting is a gradual fade: a log energy of 3500 loses 64 per muted frame and reaches zero
    // after 55 of them.
    if (new_state == amrwb_dtx_mute) {
        i16 length = st.frames_since_sid;
        if (length > 32)
            length = 32;
        st.inverse_sid_period = div16(1 << 10, shl16(length, 10));
        st.frames_since_sid = 0;
        st.previous_log_energy = st.log_energy;
        st.log_energy = static_cast<i16>(st.log_energy - 64);
        if (st.log_energy < 0)
            st.log_energy = 0;
    }

    if (st.sid_frame != 0 && (st.valid_data != 0 || st.hangover_added != 0)) {
        st.frames_since_sid = 0;
        st.data_updated = 1;
    }
}

void amrwbComfortNoiseUpdate(AmrwbComfortNoiseState& st, const std::int16_t* isf, const std::int16_t* excitation) {
    // The position advances before the write, so it points at the newest entry, which Generate
    // relies on when it duplicates that frame.
    if (++st.history_position == amrwb_dtx_history)
        st.history_position = 0;
    std::memcpy(st.isf_history[st.history_position], isf, sizeof st.isf_history[0]);
    i32 energy = 0;
    for (int i = 0; i < amrwb_core_frame; ++i)
        energy = mac32(energy, excitation[i], excitation[i]);
    energy >>= 1;
    i16 exponent, fraction;
    log2_of(energy, exponent, fraction);
    // The logarithm is kept in steps of 1/128, and subtracting 1024, which is 8 or log2 of 256,
    // turns frame energy into energy per sample. An energy of 2^12 gives 1536 - 1024 = 512, or 4.
    i16 log_energy = shl16(exponent, 7);
    log_energy = static_cast<i16>(log_energy + (fraction >> 8));
    st.log_energy_history[st.history_position] = static_cast<i16>(log_energy - 1024);
}

} // namespace Codecs
