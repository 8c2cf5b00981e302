#include "drivers/ssd1320/ssd1320.h"

#include "kivo/core/check.h"
#include "kivo/core/kernel.h"
#include "kivo_hal/kivo_hal_gpio.h"
#include "kivo_hal/kivo_hal_resources.h"
#include "kivo_hal/kivo_hal_spi.h"

#define SSD1320_SPI_TIMEOUT 100U
// The panel RAM is cleared in pieces of this size.
#define SSD1320_CLEAR_CHUNK 32U

#define SSD1320_CMD_DISPLAY_OFF 0xAEU
#define SSD1320_CMD_DISPLAY_ON 0xAFU
#define SSD1320_CMD_CONTRAST 0x81U

// Column range 0..79 (two pixels a column), row range 0..159.
static const uint8_t ssd1320_window[] = {0x21, 0x00, 0x4F, 0x22, 0x00, 0x9F};

const uint8_t display_init_table_ssd1320[] = {
    0x00, 0xAE, // display off
    0x01, 0xD5, 0x22, // clock divide ratio, oscillator frequency
    0x01, 0xA8, 0x4F, // multiplex ratio: 80 lines
    0x01, 0xD3, 0x78, // display offset
    0x01, 0xA2, 0x00, // display start line
    0x00, 0xA1, // segment remap
    0x00, 0xC0, // COM scan direction
    0x01, 0xDA, 0x32, // COM pins configuration
    0x01, 0x81, 0x27, // contrast
    0x01, 0xBC, 0x10, // pre-charge voltage
    0x01, 0xD9, 0x42, // pre-charge period
    0x01, 0xDB, 0x30, // VCOMH deselect level
    0x01, 0xAD, 0x10, // internal current reference
    0x03, 0xD8, 0xD5, 0xF0, 0x21,
    // Grey-scale table: drive levels of grey levels 1 to 15.
    0x0F, 0xBE, 0x00, 0x02, 0x04, 0x06, 0x09, 0x0D, 0x11, 0x15, 0x19, 0x1E, 0x24, 0x2A, 0x31, 0x38, 0x3F,
    0x01, 0x20, 0x00, // horizontal addressing mode
    0x00, 0xA4, // display follows RAM
    0x00, 0xA6, // normal display
    SSD1320_TABLE_END,
};
const size_t display_init_table_ssd1320_size = sizeof(display_init_table_ssd1320);

static KivoHalSpiBusHandle* ssd1320_spi(void) {
    return &kivo_hal_spi_bus_handle_back_display;
}

// The bus leaves the chip select to the device's driver (software chip select): the
// controller is selected for as long as the bus is held.
static void ssd1320_acquire(void) {
    kivo_hal_spi_acquire(ssd1320_spi());
    kivo_hal_gpio_write(ssd1320_spi()->cs, false);
}

static void ssd1320_release(void) {
    kivo_hal_gpio_write(ssd1320_spi()->cs, true);
    kivo_hal_spi_release(ssd1320_spi());
}

// One transfer on an acquired bus, the data/command line set first.
static void ssd1320_tx(bool data, const uint8_t* bytes, size_t size) {
    kivo_hal_gpio_write(&gpio_back_display_dc, data);
    kivo_hal_spi_bus_tx(ssd1320_spi(), bytes, size, SSD1320_SPI_TIMEOUT);
}

static void ssd1320_command(const uint8_t* bytes, size_t size) {
    ssd1320_acquire();
    ssd1320_tx(false, bytes, size);
    ssd1320_release();
}

void ssd1320_run_table(const uint8_t* table, size_t size) {
    kivo_check(table);
    size_t i = 0;
    for(;;) {
        kivo_check(i < size);
        uint8_t entry = table[i++];
        if(entry == SSD1320_TABLE_END) return;
        if(entry == SSD1320_TABLE_DELAY) {
            kivo_check(i < size);
            kivo_delay_ms(table[i++]);
            continue;
        }
        kivo_check(entry <= 15U);
        size_t count = (size_t)entry + 1U;
        kivo_check(count <= size - i);
        ssd1320_command(&table[i], count);
        i += count;
    }
}

void ssd1320_init(void) {
    kivo_hal_gpio_init(&gpio_back_display_vcc_en, GpioModeOutputPushPull, GpioPullNo, GpioSpeedLow);
    kivo_hal_gpio_write(&gpio_back_display_vcc_en, false);
    kivo_hal_gpio_write(&gpio_back_display_dc, true);
    kivo_hal_gpio_init(&gpio_back_display_dc, GpioModeOutputPushPull, GpioPullUp, GpioSpeedVeryHigh);
    kivo_delay_ms(1);

    ssd1320_run_table(display_init_table_ssd1320, display_init_table_ssd1320_size);

    static const uint8_t zeros[SSD1320_CLEAR_CHUNK] = {0};
    ssd1320_acquire();
    ssd1320_tx(false, ssd1320_window, sizeof(ssd1320_window));
    for(size_t sent = 0; sent < SSD1320_FRAME_SIZE; sent += SSD1320_CLEAR_CHUNK)
        ssd1320_tx(true, zeros, SSD1320_CLEAR_CHUNK);
    ssd1320_release();

    kivo_hal_gpio_write(&gpio_back_display_vcc_en, true);
    kivo_delay_ms(5);
    ssd1320_sleep_mode(false);
    kivo_delay_ms(10);
}

void ssd1320_draw(const uint8_t* buf) {
    kivo_check(buf);
    ssd1320_acquire();
    ssd1320_tx(false, ssd1320_window, sizeof(ssd1320_window));
    ssd1320_tx(true, buf, SSD1320_FRAME_SIZE);
    ssd1320_release();
}

void ssd1320_set_contrast(uint8_t contrast) {
    const uint8_t command[] = {SSD1320_CMD_CONTRAST, contrast};
    ssd1320_command(command, sizeof(command));
}

void ssd1320_sleep_mode(bool sleep) {
    const uint8_t command = sleep ? SSD1320_CMD_DISPLAY_OFF : SSD1320_CMD_DISPLAY_ON;
    ssd1320_command(&command, 1);
}
