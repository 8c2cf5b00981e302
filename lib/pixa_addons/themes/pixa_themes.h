#pragma once
// The themes of the two displays: fonts and the styles they attach to new objects
// by class. Allocated once per display, never freed.
#include "pixa.h"

#ifdef __cplusplus
extern "C" {
#endif

PxTheme* pixa_theme_front_alloc(PxDisplay* display);
PxTheme* pixa_theme_back_alloc(PxDisplay* display);

#ifdef __cplusplus
}
#endif
