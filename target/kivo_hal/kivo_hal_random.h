#pragma once
// Hardware random number generator.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Enables the generator, creates its mutex, seeds the standard pseudo-random generator.
void kivo_hal_random_init(void);
// One hardware word (the generator is switched on for the read only).
uint32_t kivo_hal_random_get(void);

#ifdef __cplusplus
}
#endif
