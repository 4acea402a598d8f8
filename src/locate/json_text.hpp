// A small strict JSON reader for configuration text (site.json): the whole
// grammar of RFC 8259, nesting limited to 64 levels, duplicate keys refused.
// Numbers are doubles. Errors name the line and column of the fault.
//
// Threads: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Ulmara::json {

struct Member;

struct Value {
  enum Type { Null, Bool, Number, String, Array, Object };
  Type type = Null;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<Value> array;
  std::vector<Member> object;

  /// The member named `key` of an object, or null.
  const Value* Get(std::string_view key) const;
};

struct Member {
  std::string first;  // the name
  Value second;
};

/// Parses `text` whole into `out`; false with `error` set otherwise.
bool Parse(std::string_view text, Value& out, std::string& error);

const char* TypeName(Value::Type type);

}  // namespace Ulmara::json
