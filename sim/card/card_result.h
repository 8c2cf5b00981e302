#pragma once
// Result codes of the card back-end, numbered as the device's FAT library numbers
// them (they are stored raw in File.internal_error_id), and their mapping onto
// FS_Error.
#include <cstdint>

#include "services/storage/filesystem_api_defines.h"

enum CardResult : int32_t {
    CardOk = 0,
    CardDiskErr = 1,
    CardIntErr = 2,
    CardNotReady = 3,
    CardNoFile = 4,
    CardNoPath = 5,
    CardInvalidName = 6,
    CardDenied = 7,
    CardExist = 8,
    CardInvalidObject = 9,
    CardWriteProtected = 10,
    CardInvalidDrive = 11,
    CardNotEnabled = 12,
    CardNoFilesystem = 13,
    CardMkfsAborted = 14,
    CardTimeout = 15,
    CardLocked = 16,
    CardNotEnoughCore = 17,
    CardTooManyOpenFiles = 18,
    CardInvalidParameter = 19,
};

FS_Error storage_ext_parse_error(CardResult result);
// A host errno turned into a card result (never a crash).
CardResult card_result_from_errno(int error);
