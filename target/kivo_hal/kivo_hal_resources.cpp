/*
 * Defines the board's pins as constant pairs of port and pin mask. Also defines the early set-up:
 * it enables the clocks of ports A to J, routes pin interrupts to kivo_hal_gpio_exti_irq_handler
 * and enables the 16 pin interrupt lines at one priority. deinit_early undoes this in reverse
 * order, interrupt lines first and port clocks last.
 */
#include "kivo_hal_resources.h"

#include "kivo_hal_bus.h"
#include "kivo_hal/board/board_gpio.h"
#include "kivo_hal/board/board_nvic.h"

// Turns a pin number into a one-bit mask, for example PIN(3) = 0x0008. A GpioPin therefore holds a
// mask rather than an index.
#define PIN(n) static_cast<uint16_t>(1U << (n))

const GpioPin gpio_log_usart_tx = {GPIOC, PIN(3)};
const GpioPin gpio_log_usart_rx = {GPIOC, PIN(2)};
const GpioPin gpio_usart1_tx = {GPIOB, PIN(6)};
const GpioPin gpio_usart1_rx = {GPIOB, PIN(7)};
const GpioPin gpio_usart1_rts = {GPIOB, PIN(3)};
const GpioPin gpio_usart1_cts = {GPIOB, PIN(4)};
const GpioPin gpio_usart2_tx = {GPIOA, PIN(2)};
const GpioPin gpio_usart2_rx = {GPIOA, PIN(3)};
// The co-processor's reset and strap lines, which kivo_hal_power_reset_917 drives.
const GpioPin gpio_917_rst = {GPIOA, PIN(4)};
const GpioPin gpio_917_swo = {GPIOC, PIN(7)};
const GpioPin gpio_bq25798_irq = {GPIOC, PIN(6)};
const GpioPin gpio_i2c_scl = {GPIOB, PIN(8)};
const GpioPin gpio_i2c_sda = {GPIOB, PIN(9)};
const GpioPin gpio_sd_card_d0 = {GPIOC, PIN(8)};
const GpioPin gpio_sd_card_d1 = {GPIOC, PIN(9)};
const GpioPin gpio_sd_card_d2 = {GPIOC, PIN(10)};
const GpioPin gpio_sd_card_d3 = {GPIOC, PIN(11)};
const GpioPin gpio_sd_card_ck = {GPIOC, PIN(12)};
const GpioPin gpio_sd_card_cmd = {GPIOD, PIN(2)};
const GpioPin gpio_usb_dm = {GPIOA, PIN(11)};
const GpioPin gpio_usb_dp = {GPIOA, PIN(12)};
const GpioPin gpio_ucpd_cc1 = {GPIOA, PIN(15)};
const GpioPin gpio_ucpd_cc2 = {GPIOB, PIN(15)};
const GpioPin gpio_back_display_spi_sclk = {GPIOA, PIN(5)};
const GpioPin gpio_back_display_spi_sdin = {GPIOA, PIN(7)};
const GpioPin gpio_back_display_cs = {GPIOA, PIN(6)};
const GpioPin gpio_back_display_dc = {GPIOC, PIN(4)};
const GpioPin gpio_back_display_fr = {GPIOC, PIN(5)};
const GpioPin gpio_back_display_vcc_en = {GPIOC, PIN(0)};
const GpioPin gpio_front_display_power_en = {GPIOB, PIN(12)};
const GpioPin gpio_front_display_scan_sdi = {GPIOC, PIN(1)};
const GpioPin gpio_front_display_scan_clk = {GPIOB, PIN(13)};
const GpioPin gpio_front_display_scan_latch = {GPIOA, PIN(1)};
const GpioPin gpio_front_display_gclk = {GPIOB, PIN(2)};
const GpioPin gpio_front_display_sdi_ospi_d0 = {GPIOB, PIN(1)};
const GpioPin gpio_front_display_le_ospi_d1 = {GPIOB, PIN(0)};
const GpioPin gpio_front_display_dclk_ospi_clk = {GPIOB, PIN(10)};
const GpioPin gpio_i2s_sck = {GPIOA, PIN(8)};
const GpioPin gpio_i2s_fs = {GPIOA, PIN(9)};
const GpioPin gpio_i2s_sd = {GPIOA, PIN(10)};
const GpioPin gpio_audio_en = {GPIOH, PIN(3)};

// The pin interrupt lines EXTI0..EXTI15 of the chip, at processor priority 10.
#define KIVO_HAL_EXTI_IRQN_BASE 11
// The lines are numbered consecutively, so line n is interrupt number KIVO_HAL_EXTI_IRQN_BASE + n,
// which runs from 11 to 26.
#define KIVO_HAL_EXTI_PRIORITY 10

void kivo_hal_resources_init_early(void) {
    // The loop needs KivoHalBusGPIOA through KivoHalBusGPIOJ to be consecutive enum values.
    for(uint8_t bus = KivoHalBusGPIOA; bus <= KivoHalBusGPIOJ; bus++) kivo_hal_bus_enable(static_cast<KivoHalBus>(bus));
    // The handler is installed before any line is enabled, so an interrupt that is pending at
    // enable time already finds it.
    board_gpio_exti_set_handler(kivo_hal_gpio_exti_irq_handler);
    for(int16_t line = 0; line < 16; line++) {
        board_nvic_set_priority(KIVO_HAL_EXTI_IRQN_BASE + line, KIVO_HAL_EXTI_PRIORITY);
        board_nvic_enable(KIVO_HAL_EXTI_IRQN_BASE + line);
    }
}

void kivo_hal_resources_deinit_early(void) {
    // Interrupt lines are switched off before the port clocks. Otherwise an interrupt could arrive
    // for a port whose clock is already stopped.
    for(int16_t line = 0; line < 16; line++) board_nvic_disable(KIVO_HAL_EXTI_IRQN_BASE + line);
    for(uint8_t bus = KivoHalBusGPIOA; bus <= KivoHalBusGPIOJ; bus++)
        kivo_hal_bus_disable(static_cast<KivoHalBus>(bus));
}
