#pragma once

// spandsp as the tests' second opinion on G.711 and G.722. Its headers need the first three before the
// coder headers, and <cmath> before any of them (telephony.h declares lrint and friends itself when
// the C library's math header has not been read yet).
#include <cmath>
#include <cstdint>

#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>
#include <spandsp/g722.h>
