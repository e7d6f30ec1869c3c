#pragma once

// Selector bytes of the preference and mergeable-settings fuzz targets (libtessara/fuzz), shared by
// the tests that record their tables as seeds and by the targets. Recording is krel's: nothing is
// written unless KREL_FUZZ_CORPUS_DIR names a folder.

#include "fuzz_seed_support.h"

namespace prefs_fuzz {

// preference_text_fuzz: the value type whose text form reads the rest of the input.
inline constexpr unsigned char text_bool = 0;
inline constexpr unsigned char text_int = 1;
inline constexpr unsigned char text_long = 2;
inline constexpr unsigned char text_uint = 3;
inline constexpr unsigned char text_ushort = 4;
inline constexpr unsigned char text_double = 5;
inline constexpr unsigned char text_list = 6;
inline constexpr unsigned char text_map = 7;
inline constexpr unsigned char text_blob = 8;
inline constexpr unsigned char text_xml = 9;
inline constexpr unsigned char text_path = 10;
inline constexpr unsigned char text_enum = 11;      // QuickdialMode
inline constexpr unsigned char text_enum_list = 12; // a list of contact source types
inline constexpr unsigned char text_collection = 13; // allowed texts, NUL, the list text
inline constexpr unsigned char text_selectors = 14;

// mergeable_fuzz: the tree's document, NUL, the document merged into it.
inline constexpr unsigned char merge_children = 0;
inline constexpr unsigned char merge_replace = 1; // each incoming child replaces instead
inline constexpr unsigned char merge_selectors = 2;

// validators_fuzz
inline constexpr unsigned char validate_definition = 0; // definition element, NUL, value text
inline constexpr unsigned char validate_pattern = 1;    // flag byte, pattern, NUL, value
inline constexpr unsigned char validate_selectors = 2;

} // namespace prefs_fuzz
