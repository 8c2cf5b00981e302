/*
 * Normalizes and joins slash-separated paths held in KivoStrings. Each operation first cleans its
 * input with path_cleanup, so blanks and trailing slashes on the input do not end up doubled or
 * embedded in the result.
 */
#include "toolbox/path.h"

#include "kivo/core/check.h"

#define PATH_BLANKS " \n\r\t"

void path_cleanup(KivoString* path) {
    kivo_check(path);
    kivo_string_trim(path, PATH_BLANKS);
    size_t size = kivo_string_size(path);
    while(size > 0 && kivo_string_get_char(path, size - 1) == '/') size--;
    kivo_string_left(path, size);
}

void path_extract_dirname(const char* path, KivoString* dirname) {
    kivo_check(path && dirname);
    kivo_string_set_str(dirname, path);
    path_cleanup(dirname);
    // Searches the cleaned copy, so "/ext/a/" gives "/ext" rather than "/ext/a".
    size_t last = kivo_string_search_rchar(dirname, '/', 0);
    if(last != KIVO_STRING_FAILURE) kivo_string_left(dirname, last);
}

void path_append(KivoString* path, const char* suffix) {
    kivo_check(path && suffix);
    path_cleanup(path);
    KivoString* piece = kivo_string_alloc_set_str(suffix);
    kivo_string_trim(piece, PATH_BLANKS);
    // Example: path "/ext/" and suffix " /apps/ " give "/ext/apps".
    kivo_string_trim(piece, "/");
    kivo_string_cat_printf(path, "/%s", kivo_string_get_cstr(piece));
    kivo_string_free(piece);
}

void path_concat(const char* path, const char* suffix, KivoString* out) {
    kivo_check(path && suffix && out);
    kivo_string_set_str(out, path);
    path_append(out, suffix);
}
