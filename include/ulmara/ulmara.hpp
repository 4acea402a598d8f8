// Ulmara: the public library object Ulmarion, one per device connection.
//
// Everything is declared in plain C++ in ulmara/commands.hpp, generated from
// the command table ulmara/commands.def and its texts ulmara/commands_doc.def:
// every command with the frame it sends and the callback that answers it, the
// callback types with the meaning and unit of each value, the setters, the
// enumerations CommandId and ResultId, and the hand-written members
// (connection, events, discovery, version).
#pragma once

#include "ulmara/commands.hpp"
// For programs that expand the command table themselves (the tools, bindings).
#include "ulmara/detail/foreach.hpp"
#include "ulmara/detail/kinds.hpp"
