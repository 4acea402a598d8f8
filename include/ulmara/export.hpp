// ULMARA_API marks what the shared library exports: the library is built with
// hidden visibility, so a public class or function without it cannot be
// linked against libulmara.so.
#pragma once

#if defined(_WIN32)
#if defined(ULMARA_STATIC)
#define ULMARA_API
#elif defined(ULMARA_BUILDING)
#define ULMARA_API __declspec(dllexport)
#else
#define ULMARA_API __declspec(dllimport)
#endif
#else
#define ULMARA_API __attribute__((visibility("default")))
#endif
