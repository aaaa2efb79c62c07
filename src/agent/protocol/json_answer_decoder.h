// Decodes a JSON answer body into the answer record.
#pragma once

#include <string_view>

#include "agent/protocol/records.h"
#include "error.h"

namespace ota {

// The body must be one well-formed JSON object, or the literal null (which
// changes nothing). Members are applied in document order, the later of two
// for one field winning; keys match field names ignoring case; unknown members
// and null values change nothing. `errCode` takes only an integer literal (no
// fraction, no exponent) that fits in 64 bits.
//
// A malformed body leaves the record as it was and fails. A value of the wrong
// type leaves its own field as it was; every other member is still applied and
// the first such mismatch is returned as the failure.
//
// Strings decode escapes; bytes that are not well-formed UTF-8 and unpaired
// surrogate escapes each become U+FFFD.
Status decodeJsonAnswer(std::string_view body, ResponseData& record);

}  // namespace ota
