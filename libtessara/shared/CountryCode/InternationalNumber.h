// The international form ("+", calling code, national number) of a contact's number, which contact
// storage keeps beside each stored number so that numbers typed nationally and internationally meet.
#pragma once

#include "krel_string.h"

namespace Rurezizer::CountryCode {

class Detector;

// The detector's rewritten form when the text is a telephone number whose country it recognises;
// empty for URIs, plain names, unknown countries and a missing detector.
krel::string internationalNumber(krel::array_const_ref<char> number, Detector* detector);

} // namespace Rurezizer::CountryCode
