// The text form of an error record, as the polling loop reports it.
#pragma once

#include <string>

#include "agent/protocol/records.h"

namespace ota {

// "&{{Version URL MD5 Description true|false} ErrCode ErrMsg}", texts as they
// are; an all-empty record gives "&{{    false} 0 }".
std::string formatErrorRecord(const ResponseData& record);

}  // namespace ota
