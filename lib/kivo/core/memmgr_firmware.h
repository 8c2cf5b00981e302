#pragma once
// Included ahead of every firmware source (cmake/Pendrix.cmake): routes the C library's
// allocation functions and abort() to the device heap and the crash path.
//
// The renaming cannot be done with plain -D options: the C++ library's <cstdlib>
// removes macros named malloc, free and so on and then re-exports the C library's
// functions, which under the macros were declared with the new names. So the C library
// headers are read here first with their own names, the device heap's functions are
// declared (and made visible in std for code written as std::malloc), and only then
// the names are redirected.
#ifdef __cplusplus
#include <cstdlib>
#include <cstring>
#else
#include <stdlib.h>
#include <string.h>
#endif

#include "kivo/core/memmgr.h"

#ifdef __cplusplus
namespace std {
using ::kivo_fw_abort;
using ::kivo_fw_calloc;
using ::kivo_fw_free;
using ::kivo_fw_malloc;
using ::kivo_fw_realloc;
} // namespace std
#endif

#define malloc kivo_fw_malloc
#define calloc kivo_fw_calloc
#define realloc kivo_fw_realloc
#define free kivo_fw_free
#define strdup kivo_fw_strdup
#define abort kivo_fw_abort
