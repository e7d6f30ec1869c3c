#include "shared/Recorder/OpusRecorderOutput.h"

#include <opus/opus.h>

#include <cstring>
#include <exception>

#include "shared/Recorder/RecorderLogScope.h"

namespace Rurezizer::Recorder {

OpusOutput::OpusOutput(std::int32_t channels, std::int32_t bitrate, std::unique_ptr<krel::serializer> fileWriter)
    : FileOutput(std::move(fileWriter)), _channels(channels == 2 ? 2 : 1) {
    if (krel::serializer* sink = this->fileWriter()) {
        try {
            _writer = std::make_unique<OggFileWriter>(*sink, _channels, sampleRate);
            if (_writer->failed())
                fail("writing the Ogg head failed");
        } catch (...) {
            failOnException();
        }
    }
    _frame.assign(static_cast<std::size_t>(_channels * frameSamples), 0);
    int error = OPUS_OK;
    _encoder = opus_encoder_create(sampleRate, _channels, OPUS_APPLICATION_VOIP, &error);
    if (_encoder) {
        (void)opus_encoder_ctl(_encoder, OPUS_SET_BITRATE(bitrate));
        (void)opus_encoder_ctl(_encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
        (void)opus_encoder_ctl(_encoder, OPUS_SET_VBR(0));
    }
}

OpusOutput::~OpusOutput() {
    stopBeforeDestruction();
    if (_encoder)
        opus_encoder_destroy(_encoder);
    if (_writer && !failed()) {
        try {
            if (!_writer->close())
                fail("writing the Ogg end page failed");
        } catch (...) {
            failOnException();
        }
    }
    std::memset(_frame.data(), 0, _frame.size() * sizeof(std::int16_t));
}

std::uint32_t OpusOutput::process() {
    krel::deserializer* source = deserializer();
    if (!source)
        return 0xFFFFFFFFu;
    const auto frameLength = static_cast<std::int32_t>(_frame.size());
    std::uint32_t consumed = 0;
    for (;;) {
        while (_frameFill < frameLength) {
            auto* at = reinterpret_cast<unsigned char*>(_frame.data() + _frameFill);
            const std::int32_t got = source->read(krel::array_ref<unsigned char>(at, 2 * (frameLength - _frameFill)));
            if (got < 1)
                break;
            _frameFill += got / 2;
            consumed += static_cast<std::uint32_t>(got);
        }
        if (_frameFill < frameLength)
            break;
        std::int32_t length = OPUS_INTERNAL_ERROR;
        if (_encoder && _failEncodings <= 0)
            length = opus_encode(_encoder, _frame.data(), frameSamples, _packet, maxPacket);
        else if (_failEncodings > 0)
            --_failEncodings;
        if (length == maxPacket) {
            if (auto s = recorderLogScope.log_debug(KREL_LOCATION))
                s.message("OpusOutput: output data may be too large\n");
        }
        if (length < 0) {
            if (auto s = recorderLogScope.log_debug(KREL_LOCATION))
                s.message("OpusOutput: error encoding opus frame !!\n");
        } else if (_writer && !failed()) {
            try {
                (void)_writer->addOpusChunk(_totalSamples / static_cast<std::uint64_t>(_channels),
                                            krel::array_const_ref<unsigned char>(_packet, length));
                if (_writer->failed())
                    fail("writing an Ogg page failed");
            } catch (...) {
                failOnException();
            }
        }
        // A lost frame still counts, so that later packets keep their place in time.
        _totalSamples += static_cast<std::uint64_t>(_frameFill);
        _frameFill = 0;
        if (failed())
            break;
    }
    std::memset(_packet, 0, sizeof _packet);
    return consumed;
}

} // namespace Rurezizer::Recorder
