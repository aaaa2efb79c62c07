/*
 * Turns the body of a version query into a status and a JSON text, without network access and
 * without state of its own. The body is checked step by step, and the first check that fails
 * returns through badRequest. After that the device's assignment, or else the default version, is
 * looked up in the catalogue, and the release found is written out member by member. The path
 * helpers build the download addresses put into that answer.
 */
#include "version_query.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace ota_server {

namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Passes the length along, as a string_view need not end in a zero byte; the writer does the JSON
// escaping.
void writeString(JsonWriter& writer, std::string_view text) {
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// Leaves deviceId and version unset, also when device_id was there but unusable.
QueryAnswer badRequest(std::string_view message) {
  return QueryAnswer{400, errorBody(400, message), std::nullopt, std::nullopt};
}

}  // namespace

std::string packagePath(std::string_view version) {
  return "/packages/" + std::string(version) + "/main";
}

std::string patchPath(std::string_view version, std::string_view fromVersion) {
  return "/packages/" + std::string(version) + "/patches/" + std::string(fromVersion) + ".zst";
}

std::string errorBody(int errCode, std::string_view message) {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writer.Key("errCode");
  writer.Int(errCode);
  writer.Key("errMsg");
  writeString(writer, message);
  writer.EndObject();
  return buffer.GetString();
}

QueryAnswer answerVersionQuery(const ReleasePlan& plan, std::string_view body) {
  rapidjson::Document request;
  // RapidJSON checks the encoding only when given this flag; without it a string with a stray 0xff
  // would be accepted. Text after the JSON value is a parse error too.
  request.Parse<rapidjson::kParseValidateEncodingFlag>(body.data(), body.size());
  if (request.HasParseError()) {
    return badRequest(std::string("request body is not JSON: ") +
                      rapidjson::GetParseError_En(request.GetParseError()) + " (at byte " +
                      std::to_string(request.GetErrorOffset()) + ")");
  }
  if (!request.IsObject()) return badRequest("request body must be a JSON object");
  auto member = request.FindMember("device_id");
  if (member == request.MemberEnd()) return badRequest("device_id is missing");
  if (!member->value.IsString()) return badRequest("device_id must be a string");
  // Taken with its length, so an id with an escaped zero byte is not cut short there.
  std::string deviceId(member->value.GetString(), member->value.GetStringLength());
  if (deviceId.empty()) return badRequest("device_id is empty");

  QueryAnswer answer;
  // Set before the lookup, so a 500 answer names its device too. The id is kept as sent, with any
  // line end; version is set only on success.
  answer.deviceId = deviceId;
  std::optional<std::string> assigned = plan.assignments.versionFor(deviceId);
  std::string version = assigned.value_or(plan.defaultVersion);
  const Release* release = plan.catalogue.find(version);
  if (release == nullptr) {
    answer.status = 500;
    answer.body = errorBody(500, "version " + version + " assigned to this device is not released");
    return answer;
  }

  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writer.Key("data");
  writer.StartObject();
  writer.Key("version");
  writeString(writer, release->version);
  writer.Key("url");
  writeString(writer, plan.publicUrl + packagePath(release->version));
  writer.Key("md5");
  writeString(writer, release->md5);
  writer.Key("description");
  writeString(writer, release->description);
  writer.Key("is_assigned");
  // Says whether the device has an entry of its own, so it is true even if that entry names the
  // default version.
  writer.Bool(assigned.has_value());
  // Only for a signed release: other answers stay as they were.
  if (!release->signature.empty()) {
    writer.Key("signature");
    writeString(writer, release->signature);
  }
  // Likewise only for a release with patches.
  if (!release->patches.empty()) {
    // Relies on the catalogue listing patches from the newest version first: with patches from 1.0
    // and 1.1, this is the one from 1.1.
    const Patch& patch = release->patches.front();
    writer.Key("patch");
    writeString(writer, plan.publicUrl + patchPath(release->version, patch.fromVersion));
    writer.Key("patch_from");
    writeString(writer, patch.fromMd5);
  }
  writer.EndObject();
  writer.Key("errCode");
  writer.Int(0);
  writer.Key("errMsg");
  writer.String("");
  writer.EndObject();

  answer.status = 200;
  answer.body = buffer.GetString();
  answer.version = release->version;
  return answer;
}

}  // namespace ota_server
