// Reading a web-service definition out of a configuration document: the root's children (names
// compared without regard to case, the first match counting) named after the service with "Url", "PostData", "ContentType", "CustomHeaders", "Method", "Timeout",
// "AuthUsername", "AuthPassword", "AuthType", "BuiltInBody", "Logging", "BadTokenStatusCode",
// "LogOutStatusCode" and "ReplacementMissingCode" appended give the fields; a missing child leaves
// its field empty. Nothing is raised for any document: it comes from provisioning.
//
// Thread: any.
#pragma once

#include "krel_string.h"
#include "krel_xml_tree.h"
#include "shared/WebService/Definition.h"

#include <cstdint>

namespace Rurezizer::WebService {

// "get" 1, "post" 2, "put" 3, "head" 4, "delete" 5, "patch" 6 in any letter case; anything else
// (the empty text, surrounding blanks) None.
Definition::Method parseMethod(krel::array_const_ref<char> text) noexcept;

// The whole text as a decimal number that fits a timeout (0 to 2^32 - 1), else 0.
std::uint32_t parseTimeout(krel::array_const_ref<char> text) noexcept;

// "basic", "includeResponse", "full" in any letter case; anything else None.
Definition::Logging parseLogging(krel::array_const_ref<char> text) noexcept;

Definition readDefinition(const krel::xml::tree& configuration, krel::array_const_ref<char> serviceName);

} // namespace Rurezizer::WebService
