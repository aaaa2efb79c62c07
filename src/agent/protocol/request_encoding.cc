/*
 * Turns a request record into its JSON text in one pass over the identity. The encoder writes the
 * fixed key and braces and leaves the value to a string writer, which copies well-formed UTF-8 and
 * escapes or replaces the rest. The UTF-8 check comes from the shared helper, so the output is
 * well-formed UTF-8 whatever bytes come in.
 */
#include "agent/protocol/request_encoding.h"

#include <string_view>

#include "agent/protocol/utf8_text.h"
#include "hex.h"

namespace ota {
namespace {

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      const std::size_t length = utf8SequenceLength(text, i);
      if (length == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      const std::string_view sequence = text.substr(i, length);
      if (sequence == "\xE2\x80\xA8") {
        out += "\\u2028";
      } else if (sequence == "\xE2\x80\xA9") {
        out += "\\u2029";
      } else {
        out += sequence;
      }
      i += length;
      continue;
    }
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          appendHexByte(out, byte);
        } else {
          out += static_cast<char>(byte);
        }
    }
    ++i;
  }
  out += '"';
}

}  // namespace

std::string encodeRequestBody(const RequestBody& body) {
  std::string out = "{\"device_id\":";
  appendJsonString(out, body.DeviceID);
  out += '}';
  return out;
}

}  // namespace ota
