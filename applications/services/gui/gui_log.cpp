// The graphics library's log lines on the system log, without their line end.
#include <stdlib.h>
#include <string.h>

#include "kivo/core/log.h"
#include "services/gui/gui_i.h"

#define TAG "Gui"

void gui_log_callback(PxLogLevel level, const char* line) {
    KivoLogLevel kivo_level;
    switch(level) {
    case PxLogLevelInfo:
        kivo_level = KivoLogLevelInfo;
        break;
    case PxLogLevelWarn:
        kivo_level = KivoLogLevelWarn;
        break;
    case PxLogLevelError:
        kivo_level = KivoLogLevelError;
        break;
    default:
        kivo_level = KivoLogLevelDebug;
        break;
    }
    const size_t length = strlen(line);
    char* copy = static_cast<char*>(malloc(length + 1));
    memcpy(copy, line, length + 1);
    // Every line ends in a line end; an empty one is logged empty.
    if(length > 0) copy[length - 1] = '\0';
    kivo_log_print_format(kivo_level, TAG, "%s", copy);
    free(copy);
}
