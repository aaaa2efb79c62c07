/*
 * Builds the record's one-line text by plain appending; an empty field keeps its separator, so an
 * empty record has four spaces before "false".
 */
#include "agent/protocol/error_record_format.h"

namespace ota {

std::string formatErrorRecord(const ResponseData& record) {
  const AnswerData& data = record.Data;
  std::string text = "&{{";
  text += data.Version;
  text += ' ';
  text += data.URL;
  text += ' ';
  text += data.MD5;
  text += ' ';
  text += data.Description;
  text += ' ';
  text += data.IsAssigned ? "true" : "false";
  text += "} ";
  text += std::to_string(record.ErrCode);
  text += ' ';
  text += record.ErrMsg;
  text += '}';
  return text;
}

}  // namespace ota
