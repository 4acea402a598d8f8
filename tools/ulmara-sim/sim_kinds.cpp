// The command table expanded into CommandRow rows.
#include "sim_kinds.hpp"

#include <string_view>

#include "ulmara/detail/foreach.hpp"

namespace Ulmara::sim {

namespace {

// Field arrays end with a sentinel so that an empty list is still an array.
#define SIM_REQUEST_FIELD(K, n) RequestField{#n, &SimKind<kinds::K>::Read},
#define SIM_ANSWER_FIELD(K, n) AnswerField{#n, &SimKind<kinds::K>::Write, &SimKind<kinds::K>::Initial},
#define ULMARA_COMMAND(Name, CmdId, Decoder, MinLen, Req, Rsp)                                    \
  const RequestField Name##Request[] = {ULMARA_FIELDS(SIM_REQUEST_FIELD, Req) RequestField{}}; \
  const AnswerField Name##Answer[] = {ULMARA_FIELDS(SIM_ANSWER_FIELD, Rsp) AnswerField{}};
#include "ulmara/commands.def"

// Leaves out the sentinel: two fields make an array of three and give 2, an empty list gives 0.
template <size_t N, class T>
constexpr size_t CountOf(const T (&)[N]) {
  return N - 1;
}

// The rows only point at the field arrays above, which have static storage, so the pointers stay
// valid for the whole run.
std::vector<CommandRow> BuildTable() {
  return {
#define ULMARA_COMMAND(Name, CmdId, Decoder, MinLen, Req, Rsp) \
  CommandRow{#Name, CmdId, Name##Request, CountOf(Name##Request), Name##Answer, CountOf(Name##Answer)},
#include "ulmara/commands.def"
  };
}

#undef SIM_REQUEST_FIELD
#undef SIM_ANSWER_FIELD

}  // namespace

const std::vector<CommandRow>& Commands() {
  // Built on the first call, which C++ makes safe between threads, and never changed afterwards,
  // so pointers to rows can be kept.
  static const std::vector<CommandRow> table = BuildTable();
  return table;
}

const CommandRow* FindCommand(uint16_t id) {
  for (const CommandRow& c : Commands())
    if (c.id == id) return &c;
  return nullptr;
}

// Compares the text itself, case included, not the pointers; the first match in table order wins.
const CommandRow* FindCommand(std::string_view name) {
  for (const CommandRow& c : Commands())
    if (name == c.name) return &c;
  return nullptr;
}

}  // namespace Ulmara::sim
