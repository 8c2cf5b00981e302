/*
 * Shares one SPI bus between handles through the bus's and the handle's event callbacks. Acquire
 * locks the bus, powers it, records the handle as current and lets the handle configure the
 * controller. Release undoes these steps in reverse order, and transmission is allowed only for
 * the current handle.
 */
#include "kivo_hal_spi.h"

#include "kivo/core/check.h"
#include "kivo_hal/board/board_spi.h"

void kivo_hal_spi_acquire(KivoHalSpiBusHandle* handle) {
    kivo_check(handle);
    KivoHalSpiBus* bus = handle->bus;
    bus->callback(bus, KivoHalSpiBusEventLock);
    bus->callback(bus, KivoHalSpiBusEventActivate);
    // The bus lock is held from here until release, and a handle must find no other current
    // handle.
    kivo_check(bus->current_handle == nullptr);
    bus->current_handle = handle;
    handle->callback(handle, KivoHalSpiBusHandleEventActivate);
}

void kivo_hal_spi_release(KivoHalSpiBusHandle* handle) {
    kivo_check(handle);
    KivoHalSpiBus* bus = handle->bus;
    kivo_check(bus->current_handle == handle);
    handle->callback(handle, KivoHalSpiBusHandleEventDeactivate);
    bus->current_handle = nullptr;
    // The reverse of acquire's order. The lock is released last, so the next acquirer finds a
    // powered-down bus with no current handle.
    bus->callback(bus, KivoHalSpiBusEventDeactivate);
    bus->callback(bus, KivoHalSpiBusEventUnlock);
}

bool kivo_hal_spi_bus_tx(KivoHalSpiBusHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout) {
    kivo_check(handle);
    kivo_check(handle->bus->current_handle == handle);
    kivo_check(buffer);
    kivo_check(size > 0);
    (void)timeout; // transmission has no time-out
    board_spi_fw_write_block(handle->bus->spi, buffer, size);
    // Until the transfer is complete on the wire.
    board_spi_fw_wait_idle(handle->bus->spi);
    return true;
}
