/*
 * Translates outcomes in two steps: card_result_from_errno turns a host errno into a CardResult,
 * and storage_ext_parse_error turns a CardResult into the FS_Error the storage service reports.
 */
#include "card/card_result.h"

#include <cerrno>

FS_Error storage_ext_parse_error(CardResult result) {
    switch(result) {
    case CardOk:
        return FSE_OK;
    case CardNotReady:
        return FSE_NOT_READY;
    case CardNoFile:
    case CardNoPath:
    case CardNoFilesystem:
        return FSE_NOT_EXIST;
    case CardInvalidName:
        return FSE_INVALID_NAME;
    case CardDenied:
        return FSE_DENIED;
    case CardExist:
        return FSE_EXIST;
    case CardInvalidObject:
    case CardInvalidParameter:
        return FSE_INVALID_PARAMETER;
    // Results without a case, such as CardWriteProtected or CardTooManyOpenFiles, all report
    // FSE_INTERNAL.
    default:
        return FSE_INTERNAL;
    }
}

CardResult card_result_from_errno(int error) {
    switch(error) {
    case 0:
        return CardOk;
    case ENOENT:
        return CardNoFile;
    case ENOTDIR:
        return CardNoPath;
    case EEXIST:
        return CardExist;
    case EACCES:
    // Permission, entry-kind, full-volume, link-loop and cross-device failures all become
    // CardDenied, so callers see FSE_DENIED for each.
    case EPERM:
    case EISDIR:
    case ENOTEMPTY:
    case ENOSPC:
    case ELOOP:
    case EXDEV:
        return CardDenied;
    case EROFS:
        return CardWriteProtected;
    case ENAMETOOLONG:
    case EINVAL:
        return CardInvalidName;
    case EMFILE:
    case ENFILE:
        return CardTooManyOpenFiles;
    case ENOMEM:
        return CardNotEnoughCore;
    // Any other errno, e.g. EIO, becomes CardDiskErr.
    default:
        return CardDiskErr;
    }
}
