// The meanings and units of the command table's companion, ulmara/commands_doc.def,
// expanded into three lookup tables.
// A unit of "device units" says the device fixes it: the tool then shows none.
#include "text/docs.hpp"
#include "text/units.hpp"

namespace ulmara_cli {

namespace {

struct RowText {
  std::string_view name, text;
};
struct FieldText {
  std::string_view field, meaning, unit;
};
struct RowFieldText {
  std::string_view name, field, meaning, unit;
};

constexpr RowText kRows[] = {
#define ULMARA_DOC(Name, Text) {#Name, Text},
#include "ulmara/commands_doc.def"
};
constexpr RowText kSends[] = {
#define ULMARA_SENDS_DOC(Name, Text) {#Name, Text},
#include "ulmara/commands_doc.def"
};
constexpr FieldText kFields[] = {
#define ULMARA_FIELD_DOC(Field, Meaning, Unit) {#Field, Meaning, Unit},
#include "ulmara/commands_doc.def"
};
constexpr RowFieldText kRowFields[] = {
#define ULMARA_ROW_FIELD_DOC(Name, Field, Meaning, Unit) {#Name, #Field, Meaning, Unit},
#include "ulmara/commands_doc.def"
};

}  // namespace

std::string_view CommandMeaning(std::string_view command) {
  for (const auto& row : kRows)
    if (row.name == command) return row.text;
  return {};
}

std::string_view CommandSends(std::string_view command) {
  for (const auto& row : kSends)
    if (row.name == command) return row.text;
  return {};
}

FieldDoc FieldMeaning(std::string_view command, std::string_view field) {
  // The row's own text wins over the field's general one.
  for (const auto& row : kRowFields)
    if (row.name == command && row.field == field) return {row.meaning, row.unit};
  for (const auto& row : kFields)
    if (row.field == field) return {row.meaning, row.unit};
  return {};
}

std::string_view TableUnit(std::string_view field) {
  for (const auto& row : kFields)
    if (row.field == field) return row.unit == "device units" ? std::string_view() : row.unit;
  return {};
}

}  // namespace ulmara_cli
