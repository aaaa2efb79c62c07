// Fuzzes the text form of an error record, as the polling loop reports it; the
// input is split into the record's fields.
//
// Beyond "no crash": the form starts with "&{{" and ends with "}", holds every
// text unchanged at its place, IsAssigned as true or false, and an ErrCode that
// reads back as the same 64-bit integer.
#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/protocol/error_record_format.h"
#include "agent/protocol/records.h"
#include "fuzz_check.h"

namespace ota::fuzz {
namespace {

// Reads the form from left to right, each expected piece in turn.
class FormReader {
 public:
  explicit FormReader(std::string_view form) : form_(form), rest_(form) {}

  void expect(std::string_view piece, std::string_view what) {
    require(rest_.starts_with(piece), what, [&] { return printable(form_); });
    rest_.remove_prefix(piece.size());
  }

  std::int64_t readInteger() {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(rest_.data(), rest_.data() + rest_.size(), value);
    require(error == std::errc(), "ErrCode is written as a decimal 64-bit integer",
            [&] { return printable(form_); });
    rest_.remove_prefix(static_cast<std::size_t>(end - rest_.data()));
    return value;
  }

  bool atEnd() const { return rest_.empty(); }

 private:
  std::string_view form_;
  std::string_view rest_;
};

void checkForm(const ResponseData& record) {
  std::string form;
  try {
    form = formatErrorRecord(record);
  } catch (...) {
    require(false, "formatting an error record threw");
  }
  require(form.starts_with("&{{") && form.ends_with("}"),
          "the form starts with \"&{{\" and ends with \"}\"", [&] { return printable(form); });
  FormReader reader(form);
  reader.expect("&{{", "the form opens with \"&{{\"");
  const AnswerData& data = record.Data;
  for (const std::string* text : {&data.Version, &data.URL, &data.MD5, &data.Description}) {
    reader.expect(*text, "each text of the nested record is written unchanged in field order");
    reader.expect(" ", "the nested record's fields are separated by one space");
  }
  reader.expect(data.IsAssigned ? "true" : "false", "IsAssigned is written as true or false");
  reader.expect("} ", "the nested record closes before ErrCode");
  require(reader.readInteger() == record.ErrCode, "ErrCode reads back as the same integer",
          [&] { return printable(form); });
  reader.expect(" ", "ErrCode and ErrMsg are separated by one space");
  reader.expect(record.ErrMsg, "ErrMsg is written unchanged");
  reader.expect("}", "the form closes with \"}\"");
  require(reader.atEnd(), "nothing follows the closing brace", [&] { return printable(form); });
}

}  // namespace
}  // namespace ota::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  ota::ResponseData record;
  record.Data.Version = provider.ConsumeRandomLengthString();
  record.Data.URL = provider.ConsumeRandomLengthString();
  record.Data.MD5 = provider.ConsumeRandomLengthString();
  record.Data.Description = provider.ConsumeRandomLengthString();
  record.Data.IsAssigned = provider.ConsumeBool();
  record.ErrCode = provider.ConsumeIntegral<std::int64_t>();
  record.ErrMsg = provider.ConsumeRemainingBytesAsString();
  ota::fuzz::checkForm(record);
  return 0;
}
