// The texts of each field kind, from the one list of kinds (kinds.def):
// KindText<K>::label for the tool and the bridge, ::pyIn / ::pyOut for the
// Python module's docstrings and typing stub.
#pragma once

#include <string_view>

#include "ulmara/detail/kinds.hpp"

namespace ulmara_cli {

template <class K>
struct KindText;  // one specialisation per row of kinds.def

#define ULMARA_TEXT_KIND(Kind, Label, PyIn, PyOut)         \
  template <>                                         \
  struct KindText<::Ulmara::kinds::Kind> {            \
    static constexpr std::string_view label = Label;  \
    static constexpr const char* pyIn = PyIn;         \
    static constexpr const char* pyOut = PyOut;       \
  };
#include "text/kinds.def"

}  // namespace ulmara_cli
