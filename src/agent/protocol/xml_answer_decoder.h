// Decodes an XML answer body into the answer record.
#pragma once

#include <string_view>

#include "agent/protocol/records.h"
#include "error.h"

namespace ota {

// The root element's name is not looked at. Its children Data, ErrCode and
// ErrMsg, and Data's children Version, URL, MD5, Description and IsAssigned,
// fill the fields of those names (exact case); other elements are skipped with
// everything inside them. A field takes its element's own character data, not
// that of nested elements; a repeated element overrides the earlier one.
// ErrCode and IsAssigned take that text less surrounding white space as a
// decimal integer and as a boolean; no text at all gives 0 and false.
//
// Malformed XML, an empty body or a value that does not parse fails; fields
// filled before that keep their values. Nothing after the root element's end
// is read.
Status decodeXmlAnswer(std::string_view body, ResponseData& record);

}  // namespace ota
