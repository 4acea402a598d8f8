// Preprocessor helpers that walk the field lists of the command table.
// A field list is a parenthesised list of (Kind, name) pairs, e.g.
// ((U32, udwTime), (Bytes4, rgubSNTPServer)); () is the empty list.
#pragma once

#define ULMARA_PARENS ()
#define ULMARA_EXPAND(...) ULMARA_EXPAND3(ULMARA_EXPAND3(ULMARA_EXPAND3(ULMARA_EXPAND3(__VA_ARGS__))))
#define ULMARA_EXPAND3(...) ULMARA_EXPAND2(ULMARA_EXPAND2(ULMARA_EXPAND2(ULMARA_EXPAND2(__VA_ARGS__))))
#define ULMARA_EXPAND2(...) ULMARA_EXPAND1(ULMARA_EXPAND1(ULMARA_EXPAND1(ULMARA_EXPAND1(__VA_ARGS__))))
#define ULMARA_EXPAND1(...) __VA_ARGS__

#define ULMARA_FOR_EACH(macro, ...) __VA_OPT__(ULMARA_EXPAND(ULMARA_FOR_EACH_HELPER(macro, __VA_ARGS__)))
#define ULMARA_FOR_EACH_HELPER(macro, a1, ...) \
  macro a1 __VA_OPT__(ULMARA_FOR_EACH_AGAIN ULMARA_PARENS(macro, __VA_ARGS__))
#define ULMARA_FOR_EACH_AGAIN() ULMARA_FOR_EACH_HELPER

#define ULMARA_UNPACK(...) __VA_ARGS__
// The list is unpacked one level before the walk, so that an empty list
// reaches ULMARA_FOR_EACH as no tokens at all.
#define ULMARA_FIELDS(macro, list) ULMARA_FIELDS_I(macro, ULMARA_UNPACK list)
#define ULMARA_FIELDS_I(macro, ...) ULMARA_FOR_EACH(macro, __VA_ARGS__)
