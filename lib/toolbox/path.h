#pragma once
// Path manipulation on strings; the separator is "/".
#include "kivo/core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

// Trims blanks (space, line feed, carriage return, tab) from both ends, then every trailing "/".
void path_cleanup(KivoString* path);
// The cleaned path up to its last "/" ("/ext" gives ""); without "/" the whole cleaned path.
void path_extract_dirname(const char* path, KivoString* dirname);
// Cleans path and appends "/" and suffix stripped of blanks and of "/" at both ends.
void path_append(KivoString* path, const char* suffix);
// out = path, then path_append(out, suffix).
void path_concat(const char* path, const char* suffix, KivoString* out);

#ifdef __cplusplus
}
#endif
