/*
 * Declares the ten GPIO port objects and the GPIOA to GPIOJ macros that stand for their addresses.
 * It also declares the board's named pins and the early set-up pair. Every pin names its port
 * through these macros, so pins compare and index ports by pointer. The early functions handle
 * only port clocks and pin interrupt lines, not the mode of any pin.
 */
#pragma once
// The board's pins and the port register blocks.
#include "kivo_hal_gpio.h"

#ifdef __cplusplus
extern "C" {
#endif

// One port object per letter, A to J. The pins and the GPIO driver reach the registers through
// these objects.
extern GpioPort board_gpio_port_a;
extern GpioPort board_gpio_port_b;
extern GpioPort board_gpio_port_c;
extern GpioPort board_gpio_port_d;
extern GpioPort board_gpio_port_e;
extern GpioPort board_gpio_port_f;
extern GpioPort board_gpio_port_g;
extern GpioPort board_gpio_port_h;
extern GpioPort board_gpio_port_i;
extern GpioPort board_gpio_port_j;

// Each macro is the address of a port object, so it can appear in the constant pin initialisers of
// kivo_hal_resources.cpp.
#define GPIOA (&board_gpio_port_a)
#define GPIOB (&board_gpio_port_b)
#define GPIOC (&board_gpio_port_c)
#define GPIOD (&board_gpio_port_d)
#define GPIOE (&board_gpio_port_e)
#define GPIOF (&board_gpio_port_f)
#define GPIOG (&board_gpio_port_g)
#define GPIOH (&board_gpio_port_h)
#define GPIOI (&board_gpio_port_i)
#define GPIOJ (&board_gpio_port_j)

// Each pin is a constant pair of port and one-bit mask. Drivers pass their addresses to the GPIO
// calls, as the SD card and audio drivers do.
extern const GpioPin gpio_log_usart_tx;
extern const GpioPin gpio_log_usart_rx;
extern const GpioPin gpio_usart1_tx;
extern const GpioPin gpio_usart1_rx;
extern const GpioPin gpio_usart1_rts;
extern const GpioPin gpio_usart1_cts;
extern const GpioPin gpio_usart2_tx;
extern const GpioPin gpio_usart2_rx;
// Reset and strap lines of the co-processor, left in analog mode between restarts by
// kivo_hal_power_reset_917.
extern const GpioPin gpio_917_rst;
extern const GpioPin gpio_917_swo;
extern const GpioPin gpio_bq25798_irq;
extern const GpioPin gpio_i2c_scl;
extern const GpioPin gpio_i2c_sda;
extern const GpioPin gpio_sd_card_d0;
extern const GpioPin gpio_sd_card_d1;
extern const GpioPin gpio_sd_card_d2;
extern const GpioPin gpio_sd_card_d3;
extern const GpioPin gpio_sd_card_ck;
extern const GpioPin gpio_sd_card_cmd;
extern const GpioPin gpio_usb_dm;
extern const GpioPin gpio_usb_dp;
extern const GpioPin gpio_ucpd_cc1;
extern const GpioPin gpio_ucpd_cc2;
extern const GpioPin gpio_back_display_spi_sclk;
extern const GpioPin gpio_back_display_spi_sdin;
extern const GpioPin gpio_back_display_cs;
extern const GpioPin gpio_back_display_dc;
extern const GpioPin gpio_back_display_fr;
extern const GpioPin gpio_back_display_vcc_en;
extern const GpioPin gpio_front_display_power_en;
extern const GpioPin gpio_front_display_scan_sdi;
extern const GpioPin gpio_front_display_scan_clk;
extern const GpioPin gpio_front_display_scan_latch;
extern const GpioPin gpio_front_display_gclk;
extern const GpioPin gpio_front_display_sdi_ospi_d0;
extern const GpioPin gpio_front_display_le_ospi_d1;
extern const GpioPin gpio_front_display_dclk_ospi_clk;
extern const GpioPin gpio_i2s_sck;
extern const GpioPin gpio_i2s_fs;
extern const GpioPin gpio_i2s_sd;
extern const GpioPin gpio_audio_en;

// Early pin set-up: port clocks A to J, the 16 pin interrupt lines at priority 10.
void kivo_hal_resources_init_early(void);
// Reverses kivo_hal_resources_init_early: the 16 interrupt lines are switched off first, then the
// port clocks.
void kivo_hal_resources_deinit_early(void);

#ifdef __cplusplus
}
#endif
