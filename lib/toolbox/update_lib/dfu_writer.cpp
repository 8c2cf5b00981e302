/*
 * Builds a DfuSe file and streams it to the caller's sink in file order: the prefix, then for each
 * target a target prefix followed by each element's header and data, then the suffix.
 * dfu_writer_get_file_size runs first, so a file whose target or image size would overflow a
 * 32-bit field is refused before any byte reaches the sink. Every byte goes through CrcSink, so
 * the suffix CRC is computed over exactly the bytes the sink received.
 */
#include "toolbox/update_lib/dfu_writer.h"

#include <string.h>

#include "kivo/core/check.h"
#include "toolbox/crc32_calc.h"

namespace {

constexpr uint8_t dfu_prefix_version = 1;

// Each element counts its 8-byte header plus its data. For example, elements of 100 and 20 bytes
// give 8+100+8+20 = 136. The sum is 64-bit so that many 32-bit sizes cannot wrap.
uint64_t target_data_size(const DfuWriterTarget* target) {
    uint64_t size = 0;
    for(uint32_t i = 0; i < target->element_count; i++) {
        size += sizeof(ImageElementHeader) + target->elements[i].size;
    }
    return size;
}

// Passes bytes to the sink and keeps the running CRC of everything written.
struct CrcSink {
    DfuWriterSink sink;
    void* context;
    uint32_t crc;

    bool put(const void* data, size_t size) {
        // Empty data (possibly null for an empty element) never reaches the CRC or the sink.
        if(size == 0) return true;
        crc = crc32_calc_buffer(crc, data, size);
        return sink(static_cast<const uint8_t*>(data), size, context);
    }
};

} // namespace

uint64_t dfu_writer_get_file_size(const DfuWriterTarget* targets, uint8_t target_count) {
    kivo_check(targets || target_count == 0);
    uint64_t size = sizeof(DfuPrefix);
    for(uint8_t t = 0; t < target_count; t++) {
        kivo_check(targets[t].elements || targets[t].element_count == 0);
        const uint64_t data_size = target_data_size(&targets[t]);
        // Each target's size must fit the 32-bit dwTargetSize field, and the check at the return
        // makes the image size fit DFUImageSize. For example, one target with one empty element
        // gives 11+274+8+16 = 309 bytes, an image size of 293.
        if(data_size > UINT32_MAX) return 0;
        size += sizeof(TargetPrefix) + data_size;
    }
    size += sizeof(DfuSuffix);
    return size - sizeof(DfuSuffix) > UINT32_MAX ? 0 : size;
}

bool dfu_writer_write(
    const DfuValidationParams* ids,
    const DfuWriterTarget* targets,
    uint8_t target_count,
    DfuWriterSink sink,
    void* context) {
    kivo_check(ids);
    kivo_check(sink);

    const uint64_t file_size = dfu_writer_get_file_size(targets, target_count);
    if(file_size == 0) return false;

    // The running CRC starts from 0 and is fed in the same order as the sink.
    CrcSink out = {sink, context, 0};

    DfuPrefix prefix = {};
    memcpy(prefix.szSignature, DFU_PREFIX_SIGNATURE, sizeof(prefix.szSignature));
    prefix.bVersion = dfu_prefix_version;
    prefix.DFUImageSize = static_cast<uint32_t>(file_size - sizeof(DfuSuffix));
    prefix.bTargets = target_count;
    if(!out.put(&prefix, sizeof(prefix))) return false;

    for(uint8_t t = 0; t < target_count; t++) {
        const DfuWriterTarget* target = &targets[t];
        TargetPrefix target_prefix = {};
        memcpy(target_prefix.szSignature, DFU_TARGET_SIGNATURE, sizeof(target_prefix.szSignature));
        target_prefix.bAlternateSetting = target->alternate_setting;
        if(target->name) {
            target_prefix.bTargetNamed = 1;
            // The name buffer is zeroed and strncpy copies at most 254 bytes, so the last byte
            // always stays a terminator.
            strncpy(target_prefix.szTargetName, target->name, sizeof(target_prefix.szTargetName) - 1);
        }
        // This cannot lose bits, because dfu_writer_get_file_size already refused sizes over
        // UINT32_MAX.
        target_prefix.dwTargetSize = static_cast<uint32_t>(target_data_size(target));
        target_prefix.dwNbElements = target->element_count;
        if(!out.put(&target_prefix, sizeof(target_prefix))) return false;

        for(uint32_t e = 0; e < target->element_count; e++) {
            const DfuWriterElement* element = &target->elements[e];
            kivo_check(element->data || element->size == 0);
            const ImageElementHeader header = {element->address, element->size};
            if(!out.put(&header, sizeof(header))) return false;
            if(!out.put(element->data, element->size)) return false;
        }
    }

    DfuSuffix suffix = {};
    suffix.bcdDevice = ids->device;
    suffix.idProduct = ids->product;
    suffix.idVendor = ids->vendor;
    suffix.bcdDFU = DFU_SUFFIX_BCD_DFU;
    suffix.ucDfuSignature_U = 'U';
    suffix.ucDfuSignature_F = 'F';
    suffix.ucDfuSignature_D = 'D';
    suffix.bLength = DFU_SUFFIX_LENGTH;
    // The register of the CRC over all bytes so far, without the final inversion: the
    // CRC over the whole file then comes out with every bit set.
    if(!out.put(&suffix, sizeof(suffix) - sizeof(suffix.dwCRC))) return false;
    const uint32_t dw_crc = ~out.crc;
    return out.put(&dw_crc, sizeof(dw_crc));
}
