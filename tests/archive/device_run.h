#pragma once
// One run of the simulated device with the storage service over a host card directory
// (<card>/ext, <card>/bkp): `body` runs in a firmware thread once the service is up.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "kivo/core/log.h"
#include "services/storage/storage.h"

namespace archive_test {

struct DeviceRun {
    std::string log; // every log line of the run
    uint64_t virtual_us = 0; // virtual time when the body returned
    int status = -1; // the run's exit status (0 when the body returned)
};

DeviceRun device_run(
    const std::filesystem::path& card,
    const std::function<void(Storage*)>& body,
    KivoLogLevel level = KivoLogLevelDebug,
    uint64_t card_size = 0); // bytes; 0: the card's default size

} // namespace archive_test
