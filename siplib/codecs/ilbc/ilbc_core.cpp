// What the iLBC encoder and decoder share: the modes, the bit allocation and the frame format.
#include "codecs/ilbc/ilbc_core.h"

#include "krel_exception.h"

namespace Codecs {

// RFC 3951 section 3.8 (its tables ULP_20msTbl and ULP_30msTbl).
const ilbc_bit_allocation ilbc_bit_allocation_20ms = {
    {{6, 0, 0}, {7, 0, 0}, {7, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
    {2, 0, 0},
    {1, 0, 0},
    {6, 0, 0},
    {0, 1, 2},
    {{6, 0, 1}, {0, 0, 7}, {0, 0, 7}},
    {{2, 0, 3}, {1, 1, 2}, {0, 0, 3}},
    {{{7, 0, 1}, {0, 0, 7}, {0, 0, 7}},
     {{0, 0, 8}, {0, 0, 8}, {0, 0, 8}},
     {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
     {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
    {{{1, 2, 2}, {1, 1, 2}, {0, 0, 3}},
     {{1, 1, 3}, {0, 2, 2}, {0, 0, 3}},
     {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
     {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
};

// The widths of a frame, counting the state-sample entry once per sample, add up to 399 bits here
// and 303 in the 20 ms table. With the empty flag that is 400 bits (50 bytes) and 304 bits (38
// bytes), so a changed width must be made up elsewhere or the frame no longer fills its bytes
// exactly.
const ilbc_bit_allocation ilbc_bit_allocation_30ms = {
    {{6, 0, 0}, {7, 0, 0}, {7, 0, 0}, {6, 0, 0}, {7, 0, 0}, {7, 0, 0}},
    {3, 0, 0},
    {1, 0, 0},
    {6, 0, 0},
    {0, 1, 2},
    {{4, 2, 1}, {0, 0, 7}, {0, 0, 7}},
    {{1, 1, 3}, {1, 1, 2}, {0, 0, 3}},
    {{{6, 1, 1}, {0, 0, 7}, {0, 0, 7}},
     {{0, 7, 1}, {0, 0, 8}, {0, 0, 8}},
     {{0, 7, 1}, {0, 0, 8}, {0, 0, 8}},
     {{0, 7, 1}, {0, 0, 8}, {0, 0, 8}}},
    {{{1, 2, 2}, {1, 2, 1}, {0, 0, 3}},
     {{0, 2, 3}, {0, 2, 2}, {0, 0, 3}},
     {{0, 1, 4}, {0, 1, 3}, {0, 0, 3}},
     {{0, 1, 4}, {0, 1, 3}, {0, 0, 3}}},
};

namespace {

// Coded sub-blocks are the sub-blocks less the two of the start block: 4 - 2 here, 6 - 2 in the 30
// ms mode.
constexpr ilbc_mode_parameters mode_20ms = {20, 160, 4, 2, 38, 19, 1, 57, &ilbc_bit_allocation_20ms};
constexpr ilbc_mode_parameters mode_30ms = {30, 240, 6, 4, 50, 25, 2, 58, &ilbc_bit_allocation_30ms};

// Visits every parameter in the frame's order within a class, with its class widths.
template <class Visit>
void for_each_parameter(ilbc_frame_parameters& p, const ilbc_mode_parameters& mode, Visit&& visit) {
    // Packing and unpacking both walk the parameters through this one function, so their order
    // cannot drift apart. Reordering any visit changes the bit stream.
    const ilbc_bit_allocation& bits = *mode.bit_allocation;
    for (int k = 0; k < 3 * mode.lsf_sets; ++k) visit(p.lsf[k], bits.lsf[k]);
    visit(p.start, bits.start);
    visit(p.state_first, bits.state_first);
    visit(p.scale, bits.scale);
    for (int k = 0; k < mode.state_length; ++k) visit(p.state_samples[k], bits.state_sample);
    for (int k = 0; k < 3; ++k) visit(p.remainder_index[k], bits.remainder_index[k]);
    for (int k = 0; k < 3; ++k) visit(p.remainder_gain[k], bits.remainder_gain[k]);
    // The indices of all coded sub-blocks come before the first gain, hence two separate loops. In
    // 20 ms mode the last two rows are not visited and stay as they were.
    for (int i = 0; i < mode.coded_sub_blocks; ++i) {
        for (int k = 0; k < 3; ++k) visit(p.sub_block_index[i][k], bits.sub_block_index[i][k]);
    }
    for (int i = 0; i < mode.coded_sub_blocks; ++i) {
        for (int k = 0; k < 3; ++k) visit(p.sub_block_gain[i][k], bits.sub_block_gain[i][k]);
    }
}

// The search of the first coded sub-block's stages 2 and 3 only reaches 0-43, 108-171 and 236-255 of its
// 8-bit index space, which the frame carries in 7 bits.
std::int32_t to_frame_index(std::int32_t index) {
    // Closes the gaps between the three ranges: 108-171 becomes 44-107 and 236-255 becomes
    // 108-127. An index from inside a gap would not survive: 50 passes through unchanged and is
    // read back as 114.
    if (index >= 108 && index < 172) return index - 64;
    if (index >= 236) return index - 128;
    return index;
}

// Exact inverse of to_frame_index for 0 to 127: 44 gives 108, 107 gives 171, 108 gives 236 and 127
// gives 255.
std::int32_t from_frame_index(std::int32_t index) {
    if (index >= 44 && index < 108) return index + 64;
    if (index >= 108) return index + 128;
    return index;
}

class bit_writer {
public:
    explicit bit_writer(std::uint8_t* bytes) : _byte(bytes) {}

    // Writes the low `count` bits of `value`, highest first; a count of 0 writes nothing, which
    // the many zero widths in the tables rely on.
    void write(std::uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            // A byte is cleared when its first bit arrives, so the caller's buffer may hold
            // anything beforehand and bytes not reached keep their contents.
            if (_bit == 0) *_byte = 0;
            *_byte = static_cast<std::uint8_t>(*_byte | (((value >> i) & 1u) << (7 - _bit)));
            if (++_bit == 8) {
                _bit = 0;
                ++_byte;
            }
        }
    }

private:
    std::uint8_t* _byte;
    int _bit = 0;
};

class bit_reader {
public:
    explicit bit_reader(const std::uint8_t* bytes) : _byte(bytes) {}

    // Takes as many bits from each byte as it can at once; it touches no byte beyond the last bit read.
    std::uint32_t read(int count) {
        std::uint32_t value = 0;
        while (count > 0) {
            const int left = 8 - _bit;
            const int take = count < left ? count : left;
            // The shift drops the bits after the wanted ones and the mask below drops those
            // already consumed. Reading 7 bits with 6 used takes 2 from this byte, then 5 from the
            // top of the next.
            const std::uint32_t bits = static_cast<std::uint32_t>(*_byte) >> (left - take);
            value = (value << take) | (bits & ((1u << take) - 1u));
            count -= take;
            _bit += take;
            if (_bit == 8) {
                _bit = 0;
                ++_byte;
            }
        }
        return value;
    }

private:
    const std::uint8_t* _byte;
    int _bit = 0;
};

} // namespace

const ilbc_mode_parameters& ilbc_mode(std::int32_t mode) {
    if (mode == 20) return mode_20ms;
    if (mode == 30) return mode_30ms;
    krel::raise(krel::general_exception("iLBC mode must be 20 or 30"), KREL_LOCATION);
}

void ilbc_pack_frame(const ilbc_frame_parameters& parameters, const ilbc_mode_parameters& mode,
                     std::span<std::uint8_t> bytes) {
    if (bytes.size() < static_cast<std::size_t>(mode.bytes_per_frame)) {
        krel::raise(krel::general_exception("iLBC frame buffer too short"), KREL_LOCATION);
    }
    // Works on a copy because the two indices are remapped for the frame, while the caller's
    // parameters stay in the 8-bit index space.
    ilbc_frame_parameters p = parameters;
    p.sub_block_index[0][1] = to_frame_index(p.sub_block_index[0][1]);
    p.sub_block_index[0][2] = to_frame_index(p.sub_block_index[0][2]);
    bit_writer writer(bytes.data());
    for (int c = 0; c < 3; ++c) {
        for_each_parameter(p, mode, [&](std::int32_t& value, const std::uint8_t (&widths)[3]) {
            // `below` counts the bits left for later classes. With widths {4, 2, 1} the value 90
            // (1011010) is sent as 1011 in class 1, 01 in class 2 and 0 in class 3. Bits above the
            // total width are masked off silently.
            int below = 0;
            for (int later = c + 1; later < 3; ++later) below += widths[later];
            const auto part = (static_cast<std::uint32_t>(value) >> below) & ((1u << widths[c]) - 1u);
            writer.write(part, widths[c]);
        });
    }
    writer.write(static_cast<std::uint32_t>(p.empty_flag) & 1u, 1);
}

bool ilbc_unpack_frame(std::span<const std::uint8_t> bytes, const ilbc_mode_parameters& mode,
                       ilbc_frame_parameters& parameters) {
    // The loop below shifts each class part into what is already there, so every value has to
    // start at zero.
    parameters = {};
    if (bytes.size() != static_cast<std::size_t>(mode.bytes_per_frame)) return false;
    bit_reader reader(bytes.data());
    for (int c = 0; c < 3; ++c) {
        for_each_parameter(parameters, mode, [&](std::int32_t& value, const std::uint8_t (&widths)[3]) {
            // Undoes the split one class at a time: the parts 11, 1 and 0 with widths {4, 2, 1}
            // give 11, then 11 * 4 + 1 = 45, then 45 * 2 + 0 = 90.
            value = static_cast<std::int32_t>((static_cast<std::uint32_t>(value) << widths[c]) + reader.read(widths[c]));
        });
    }
    parameters.empty_flag = static_cast<std::int32_t>(reader.read(1));
    parameters.sub_block_index[0][1] = from_frame_index(parameters.sub_block_index[0][1]);
    parameters.sub_block_index[0][2] = from_frame_index(parameters.sub_block_index[0][2]);
    // The start field can hold more than the valid values: 2 bits allow 0 to 3 and only 0 is
    // refused, 3 bits allow 0 to 7 and 0, 6 and 7 are refused. The parameters stay filled in on
    // this false return.
    if (parameters.empty_flag == 1 || parameters.start < 1 || parameters.start > mode.sub_blocks - 1) return false;
    // The 20 ms start-block remainder has a codebook of 126 vectors behind a 7-bit index: 126 and 127 name
    // no vector, and only a damaged or forged frame carries them.
    const int remainder_vectors = 2 * (85 - (80 - mode.state_length) + 1);
    // The limit is 2 * (85 - 23 + 1) = 126 in 20 ms mode and 2 * (85 - 22 + 1) = 128 in 30 ms
    // mode, where a 7-bit index cannot fail the test.
    for (std::int32_t index : parameters.remainder_index) {
        if (index >= remainder_vectors) return false;
    }
    return true;
}

} // namespace Codecs
