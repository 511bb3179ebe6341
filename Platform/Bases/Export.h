// Symbol visibility of the library. Everything is hidden by default; the classes and functions a
// client may use carry DROVIK_API. DROVIK_DATABASE_BUILD is defined while the library itself is
// compiled (and for the static copy the tests link).
#pragma once

#if defined(_WIN32)
#  if defined(DROVIK_DATABASE_STATIC)
#    define DROVIK_API
#  elif defined(DROVIK_DATABASE_BUILD)
#    define DROVIK_API __declspec(dllexport)
#  else
#    define DROVIK_API __declspec(dllimport)
#  endif
#else
#  define DROVIK_API __attribute__((visibility("default")))
#endif
