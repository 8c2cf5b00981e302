#pragma once
// Internals of the serial driver shared with its tests: the register values the
// baud-rate arithmetic produces.
#include "kivo_hal_serial.h"

typedef struct {
    uint16_t prescaler; // kernel clock divider (1 .. 256)
    uint16_t brr; // divider register
    bool over8; // 8-times oversampling
} KivoHalSerialBaudRegisters;

// The register values for `baud_rate` with the 160 MHz kernel clock.
KivoHalSerialBaudRegisters kivo_hal_serial_compute_baud_registers(uint32_t baud_rate);
// The rate those registers give.
uint32_t kivo_hal_serial_baud_from_registers(KivoHalSerialBaudRegisters registers);
// The registers of an initialised port.
KivoHalSerialBaudRegisters kivo_hal_serial_get_baud_registers(KivoHalSerialHandle* handle);
