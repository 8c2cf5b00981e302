#pragma once
// I2C: the shared bus is acquired by a handle, used for transactions, released.
#include <stddef.h>
#include "kivo_hal_i2c_types.h"

#ifdef __cplusplus
extern "C" {
#endif

extern KivoHalI2cBus kivo_hal_i2c_bus_1;
extern KivoHalI2cBusHandle kivo_hal_i2c_handle_1;

#define KIVO_HAL_I2C_TIMING 0x10F02A89U
#define KIVO_HAL_I2C_MAX_CHUNK 255U

void kivo_hal_i2c_init_early(void);
void kivo_hal_i2c_deinit_early(void);
void kivo_hal_i2c_init(void);

// Takes the bus mutex (forever), makes the handle current, configures the controller.
void kivo_hal_i2c_acquire(KivoHalI2cBusHandle* handle);
void kivo_hal_i2c_release(KivoHalI2cBusHandle* handle);

bool kivo_hal_i2c_tx(
    KivoHalI2cBusHandle* handle, uint8_t address, const uint8_t* data, size_t size, uint32_t timeout);
bool kivo_hal_i2c_tx_ext(
    KivoHalI2cBusHandle* handle,
    uint16_t address,
    bool ten_bit,
    const uint8_t* data,
    size_t size,
    KivoHalI2cBegin begin,
    KivoHalI2cEnd end,
    uint32_t timeout);
bool kivo_hal_i2c_rx(KivoHalI2cBusHandle* handle, uint8_t address, uint8_t* data, size_t size, uint32_t timeout);
bool kivo_hal_i2c_rx_ext(
    KivoHalI2cBusHandle* handle,
    uint16_t address,
    bool ten_bit,
    uint8_t* data,
    size_t size,
    KivoHalI2cBegin begin,
    KivoHalI2cEnd end,
    uint32_t timeout);
// A complete write followed by a complete read (not a repeated start).
bool kivo_hal_i2c_trx(
    KivoHalI2cBusHandle* handle,
    uint8_t address,
    const uint8_t* tx_data,
    size_t tx_size,
    uint8_t* rx_data,
    size_t rx_size,
    uint32_t timeout);
bool kivo_hal_i2c_is_device_ready(KivoHalI2cBusHandle* handle, uint8_t address, uint32_t timeout);
bool kivo_hal_i2c_read_reg_8(
    KivoHalI2cBusHandle* handle, uint8_t address, uint8_t reg_addr, uint8_t* data, uint32_t timeout);
bool kivo_hal_i2c_read_reg_16(
    KivoHalI2cBusHandle* handle, uint8_t address, uint8_t reg_addr, uint16_t* data, uint32_t timeout);
bool kivo_hal_i2c_read_mem(
    KivoHalI2cBusHandle* handle, uint8_t address, uint8_t mem_addr, uint8_t* data, size_t len, uint32_t timeout);
bool kivo_hal_i2c_write_reg_8(
    KivoHalI2cBusHandle* handle, uint8_t address, uint8_t reg_addr, uint8_t data, uint32_t timeout);
// Sends register, value high byte, value low byte.
bool kivo_hal_i2c_write_reg_16(
    KivoHalI2cBusHandle* handle, uint8_t address, uint8_t reg_addr, uint16_t data, uint32_t timeout);

#ifdef __cplusplus
}
#endif
