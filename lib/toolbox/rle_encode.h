#pragma once
// Run-length decoding. Each run starts with an opcode byte whose low 7 bits count
// blocks of blk_size bytes: bit 7 set copies that many bytes that follow (a
// literal run); bit 7 clear repeats the one block that follows.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// False when the output would exceed dest_len or a run's bytes lie past src_len.
bool rle_decompress(
    const uint8_t* src, size_t src_len, uint8_t* dest, size_t dest_len, size_t blk_size, size_t* result_len);

#ifdef __cplusplus
}
#endif
