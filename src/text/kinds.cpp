// Every kind a field of the command table has is a row of kinds.def: a
// kind added to the table without its texts stops the build here, whether
// or not the tool or the Python module is built.
#include "text/kinds.hpp"
#include "ulmara/detail/foreach.hpp"

namespace ulmara_cli {
namespace {

// The first argument only starts the list the table's macros append to.
template <class Start, class... K>
constexpr bool kListed = ((sizeof(KindText<K>) > 0) && ...);

#define ULMARA_TEXT_KIND_OF(K, name) , ::Ulmara::kinds::K
#define ULMARA_REQUEST(Name, CmdId, Req) \
  static_assert(kListed<void ULMARA_FIELDS(ULMARA_TEXT_KIND_OF, Req)>, #Name ": a kind without its row in kinds.def");
#define ULMARA_SLOT(Slot, RespId, Decoder, MinLen, Rsp) \
  static_assert(kListed<void ULMARA_FIELDS(ULMARA_TEXT_KIND_OF, Rsp)>, #Slot ": a kind without its row in kinds.def");
#include "ulmara/commands.def"
#undef ULMARA_TEXT_KIND_OF

}  // namespace
}  // namespace ulmara_cli
