#include "gfx_fixture.h"
