// The card's registers decoded: CSD and capacity, CID, SD status.
#include <string.h>

#include "kivo/core/check.h"
#include "kivo_hal_sdmmc_i.h"

// Bits high..low of a 128-bit register held as four words, bits 127..96 first.
static uint32_t reg_bits(const uint32_t* words, unsigned high, unsigned low) {
    uint32_t value = 0;
    for(unsigned bit = high + 1; bit-- > low;) {
        const uint32_t word = words[3 - bit / 32];
        value = (value << 1) | ((word >> (bit % 32)) & 1U);
    }
    return value;
}

// Bits high..low of a register sent most significant byte first (SD status).
static uint32_t byte_bits(const uint8_t* bytes, unsigned total_bits, unsigned high, unsigned low) {
    uint32_t value = 0;
    for(unsigned bit = high + 1; bit-- > low;) {
        const unsigned index = (total_bits - 1 - bit) / 8;
        value = (value << 1) | ((bytes[index] >> (bit % 8)) & 1U);
    }
    return value;
}

// Block numbers are 32 bits: a larger card (a 2 TiB SDXC card's last 512 KiB) is
// used up to the last block they reach.
static uint32_t sdmmc_blocks(uint64_t blocks) {
    return blocks > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(blocks);
}

void sdmmc_decode_csd(void) {
    const uint32_t* r = sdmmc.csd_raw;
    CardCSDInfo* c = &sdmmc.csd;
    memset(c, 0, sizeof(*c));
    c->csd_struct = reg_bits(r, 127, 126);
    c->sys_spec_version = reg_bits(r, 125, 122);
    c->taac = reg_bits(r, 119, 112);
    c->nsac = reg_bits(r, 111, 104);
    c->max_bus_clk_frec = reg_bits(r, 103, 96);
    c->card_comd_classes = reg_bits(r, 95, 84);
    c->rd_block_len = reg_bits(r, 83, 80);
    c->part_block_read = reg_bits(r, 79, 79);
    c->wr_block_misalign = reg_bits(r, 78, 78);
    c->rd_block_misalign = reg_bits(r, 77, 77);
    c->dsr_impl = reg_bits(r, 76, 76);
    const bool sd_v2 = sdmmc.info.type == KivoHalSdTypeHCXC;
    if(sd_v2) {
        c->device_size = reg_bits(r, 69, 48);
    } else {
        c->device_size = reg_bits(r, 73, 62);
        c->max_rd_current_vdd_min = reg_bits(r, 61, 59);
        c->max_rd_current_vdd_max = reg_bits(r, 58, 56);
        c->max_wr_current_vdd_min = reg_bits(r, 55, 53);
        c->max_wr_current_vdd_max = reg_bits(r, 52, 50);
        c->device_size_mul = reg_bits(r, 49, 47);
    }
    c->erase_gr_size = reg_bits(r, 46, 46);
    c->erase_gr_mul = reg_bits(r, 45, 39);
    c->wr_protect_gr_size = reg_bits(r, 38, 32);
    c->wr_protect_gr_enable = reg_bits(r, 31, 31);
    c->man_defl_ecc = reg_bits(r, 30, 29);
    c->wr_speed_fact = reg_bits(r, 28, 26);
    c->max_wr_block_len = reg_bits(r, 25, 22);
    c->write_block_pa_partial = reg_bits(r, 21, 21);
    c->content_protect_appli = reg_bits(r, 16, 16);
    c->file_format_group = reg_bits(r, 15, 15);
    c->copy_flag = reg_bits(r, 14, 14);
    c->perm_wr_protect = reg_bits(r, 13, 13);
    c->temp_wr_protect = reg_bits(r, 12, 12);
    c->file_format = reg_bits(r, 11, 10);
    c->ecc = reg_bits(r, 9, 8);
    c->csd_crc = reg_bits(r, 7, 1);

    KivoHalSdInfo* info = &sdmmc.info;
    switch(info->type) {
    case KivoHalSdTypeSC:
    case KivoHalSdTypeMMCLowCapacity: {
        const uint64_t bytes = (uint64_t(c->device_size) + 1) << (c->device_size_mul + 2) << c->rd_block_len;
        info->logical_block_count = sdmmc_blocks(bytes / SDMMC_BLOCK_SIZE);
        break;
    }
    case KivoHalSdTypeHCXC:
        info->logical_block_count = sdmmc_blocks((uint64_t(c->device_size) + 1) * 1024U);
        break;
    case KivoHalSdTypeMMCHighCapacity: {
        const uint8_t* e = sdmmc.ext_csd_reg.data;
        info->logical_block_count = uint32_t(e[EXT_CSD_SEC_COUNT]) | (uint32_t(e[EXT_CSD_SEC_COUNT + 1]) << 8) |
                                    (uint32_t(e[EXT_CSD_SEC_COUNT + 2]) << 16) |
                                    (uint32_t(e[EXT_CSD_SEC_COUNT + 3]) << 24);
        break;
    }
    default:
        kivo_crash("Unknown SD/MMC type");
    }
    info->logical_block_size = SDMMC_BLOCK_SIZE;
}

// The CID in the layout of the card's kind: SD (OID two characters, PNM five, PRV
// at 63..56, PSN at 55..24, MDT year 2000 + 19..12 and month 11..8) or eMMC (CBX,
// OID one byte, PNM six characters, PRV at 55..48, PSN at 47..16, MDT month 15..12 and
// a four-bit year whose base depends on the EXT_CSD revision).
void sdmmc_decode_cid(void) {
    const uint32_t* r = sdmmc.cid;
    KivoHalSdInfo* info = &sdmmc.info;
    memset(info->oem_id, 0, sizeof(info->oem_id));
    memset(info->product_name, 0, sizeof(info->product_name));
    info->manufacturer_id = reg_bits(r, 127, 120);
    const bool mmc = info->type == KivoHalSdTypeMMCLowCapacity || info->type == KivoHalSdTypeMMCHighCapacity;
    if(!mmc) {
        info->oem_id[0] = static_cast<char>(reg_bits(r, 119, 112));
        info->oem_id[1] = static_cast<char>(reg_bits(r, 111, 104));
        for(unsigned i = 0; i < 5; i++) info->product_name[i] = static_cast<char>(reg_bits(r, 103 - i * 8, 96 - i * 8));
        info->product_revision_major = reg_bits(r, 63, 60);
        info->product_revision_minor = reg_bits(r, 59, 56);
        info->product_serial_number = reg_bits(r, 55, 24);
        info->manufacturing_year = static_cast<uint16_t>(2000 + reg_bits(r, 19, 12));
        info->manufacturing_month = reg_bits(r, 11, 8);
        return;
    }
    static const char hex[] = "0123456789ABCDEF";
    const uint32_t oid = reg_bits(r, 111, 104);
    info->oem_id[0] = hex[oid >> 4];
    info->oem_id[1] = hex[oid & 0xF];
    for(unsigned i = 0; i < 6; i++) info->product_name[i] = static_cast<char>(reg_bits(r, 103 - i * 8, 96 - i * 8));
    info->product_revision_major = reg_bits(r, 55, 52);
    info->product_revision_minor = reg_bits(r, 51, 48);
    info->product_serial_number = reg_bits(r, 47, 16);
    info->manufacturing_month = reg_bits(r, 15, 12);
    // Devices of EXT_CSD_REV 4 and lower count from 1997 (1997 to 2012); later ones
    // give the codes 0 to 12 to 2013 to 2025 and keep 13 to 15 for 2010 to 2012.
    uint16_t year = static_cast<uint16_t>(1997 + reg_bits(r, 11, 8));
    if(sdmmc.ext_csd_reg.data[EXT_CSD_REV] > 4 && year < 2010) year = static_cast<uint16_t>(year + 16);
    info->manufacturing_year = year;
}

void sdmmc_decode_sd_status(const uint8_t* raw) {
    CardStatus* s = &sdmmc.status;
    s->data_bus_width = byte_bits(raw, 512, 511, 510);
    s->secured_mode = byte_bits(raw, 512, 509, 509);
    s->card_type = byte_bits(raw, 512, 495, 480);
    s->protected_area_size = byte_bits(raw, 512, 479, 448);
    s->speed_class = byte_bits(raw, 512, 447, 440);
    s->performance_move = byte_bits(raw, 512, 439, 432);
    s->allocation_unit_size = byte_bits(raw, 512, 431, 428);
    s->erase_size = byte_bits(raw, 512, 423, 408);
    s->erase_timeout = byte_bits(raw, 512, 407, 402);
    s->erase_offset = byte_bits(raw, 512, 401, 400);
    s->uhs_speed_grade = byte_bits(raw, 512, 399, 396);
    s->uhs_allocation_unit_size = byte_bits(raw, 512, 395, 392);
    s->video_speed_class = byte_bits(raw, 512, 391, 384);
}
