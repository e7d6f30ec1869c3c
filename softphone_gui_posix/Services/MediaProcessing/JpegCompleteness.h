// Whether JPEG data reaches its end-of-image marker. The image reader decodes a file cut short as far
// as it goes and fills in the rest, so a truncated transfer would pass for a picture: the marker
// structure is walked first (segments by their lengths, entropy-coded data up to the next marker, byte
// stuffing and restart markers skipped) and data that ends before the end-of-image marker is
// incomplete. Data after that marker (trailers some cameras write) does not matter.
//
// Thread: any.
#pragma once

#include <cstddef>

namespace Rurezizer::MediaProcessing {

// Starts with the start-of-image marker.
bool looksLikeJpeg(const unsigned char* data, std::size_t size) noexcept;
// JPEG data (looksLikeJpeg) whose markers lead to an end-of-image marker within `size` bytes.
bool isJpegComplete(const unsigned char* data, std::size_t size) noexcept;

} // namespace Rurezizer::MediaProcessing
