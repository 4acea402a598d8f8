// ulmara version and ulmara commands.
#include "output.hpp"
#include "run.hpp"
#include "table.hpp"

namespace ulmara_cli {

using namespace Ulmara;

int RunVersion() {
  uint16_t high = 0, low = 0, sub = 0;
  uint32_t build = 0;
  Ulmarion::GetLibraryVersion(high, low, sub, build);
  Json j;
  j["command"] = "GetLibraryVersion";
  j["uwHVer"] = high;
  j["uwLVer"] = low;
  j["uwSubVer"] = sub;
  j["udwBuild"] = build;
  if (JsonOutput())
    Out(j);
  else
    Say("Ulmara library " + std::to_string(high) + "." + std::to_string(low) + "." + std::to_string(sub) +
        " build " + std::to_string(build));
  return 0;
}

namespace {

Json FieldsJson(const std::vector<FieldInfo>& fields) {
  Json list = Json::array();
  for (const auto& field : fields) {
    Json f = {{"name", field.name}, {"kind", field.label}};
    if (field.optional) f["optional"] = true;
    list.push_back(std::move(f));
  }
  return list;
}

std::string FieldsLine(const std::vector<FieldInfo>& fields) {
  if (fields.empty()) return "-";
  std::string line;
  for (const auto& field : fields)
    line += (line.empty() ? "" : ", ") + std::string(field.name) + " (" + field.label +
            (field.optional ? ", optional" : "") + ")";
  return line;
}

}  // namespace

int RunCommands() {
  for (const auto& entry : Commands()) {
    if (JsonOutput()) {
      Json j;
      j["command"] = entry.name;
      j["uwCommandId"] = entry.cmdId;
      j["arguments"] = FieldsJson(entry.arguments);
      j["results"] = Json::array();
      for (const auto& callback : entry.callbacks)
        j["results"].push_back({{"callback", callback.name}, {"values", FieldsJson(callback.values)}});
      Out(j);
      continue;
    }
    char id[8];
    std::snprintf(id, sizeof id, "0x%04X", entry.cmdId);
    Say(std::string(entry.name) + " (" + id + ")");
    Say("  arguments: " + FieldsLine(entry.arguments));
    for (const auto& callback : entry.callbacks)
      Say("  answer " + std::string(callback.name) + ": " + FieldsLine(callback.values));
  }
  return 0;
}

}  // namespace ulmara_cli
