#pragma once
// SSD1320 OLED controller of the back display (160 x 80 pixels, 4-bit grey) on
// the back display's SPI bus handle, with its data/command line and the panel
// supply enable. Every transfer acquires the bus and releases it afterwards.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bytes of one panel frame: 160 x 80 pixels at 4 bits.
#define SSD1320_FRAME_SIZE 6400U

// Powers the panel and initialises the controller: supply off, the initialisation
// table, the panel RAM cleared, supply on, display on.
void ssd1320_init(void);
// Writes a whole frame (SSD1320_FRAME_SIZE bytes) into the panel RAM.
void ssd1320_draw(const uint8_t* buf);
void ssd1320_set_contrast(uint8_t contrast);
// Display off (sleep) or on.
void ssd1320_sleep_mode(bool sleep);

// The initialisation table and its interpreter (exposed for tests): entries of a
// length byte n (0..15) and n + 1 command bytes, SSD1320_TABLE_DELAY and a delay in
// milliseconds, or SSD1320_TABLE_END. A length above 15 or a table without its end
// marker is fatal.
#define SSD1320_TABLE_DELAY 0xFEU
#define SSD1320_TABLE_END 0xFFU
extern const uint8_t display_init_table_ssd1320[];
extern const size_t display_init_table_ssd1320_size;
void ssd1320_run_table(const uint8_t* table, size_t size);

#ifdef __cplusplus
}
#endif
