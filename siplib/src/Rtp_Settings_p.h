#pragma once

// The XML writing steps every part of the RTP settings' log form shares (Rtp_Settings.cpp).

#include <cstdint>

#include "Rtp_Settings.h"
#include "krel_string.h"
#include "krel_xml_tree.h"

namespace Rtp::Private::SettingsXml {

using krel::xml::tree;

// The first child of that name, else a new one appended last.
tree& child(tree& parent, const char* name);
// A new child of that name, appended last.
tree& append(tree& parent, const char* name);

// Attribute set by name (created when missing, value replaced). Values are held outside the
// process-wide string cache, so that a text of ours is not kept alive by it after the tree is gone.
void setText(tree& node, const char* name, krel::string_ref value);
void setFlag(tree& node, const char* name, bool value);
void setInt(tree& node, const char* name, std::int32_t value);
void setUint16(tree& node, const char* name, std::uint16_t value);
void setFloat(tree& node, const char* name, float value);

// One `itemName` child appended to `list` per entry, with attributes Identifier and Enabled.
void appendAlgorithms(tree& list, const char* itemName, const Settings::AlgorithmList& entries);

} // namespace Rtp::Private::SettingsXml
