/*
 * Answers every lookup with empty documentation, whichever command or field is asked for.
 */
#include "docs.hpp"

namespace ulmara_cli {

std::string_view CommandMeaning(std::string_view) { return {}; }
FieldDoc FieldMeaning(std::string_view, std::string_view) { return {}; }

}  // namespace ulmara_cli
