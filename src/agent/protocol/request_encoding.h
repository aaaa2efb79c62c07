// The JSON form of the version query request.
#pragma once

#include <string>

#include "agent/protocol/records.h"

namespace ota {

// {"device_id":"..."} written compactly, with no line break at the end. In the
// string: \" \\ \b \f \n \r \t; other bytes below 0x20 as \u00xx (lower-case
// hex); <, > and & as \u003c, \u003e, \u0026; U+2028 and U+2029 as \u2028 and
// \u2029; each byte that is not part of well-formed UTF-8 as \ufffd; all else as
// it is.
std::string encodeRequestBody(const RequestBody& body);

}  // namespace ota
