/*
 * Models an SD or eMMC card behind the host controller. board_sdcard_command runs each command
 * through the card's state machine and builds its reply, while the data calls move 512-byte blocks
 * between the host and a disk image, mapped into memory when the mapping succeeds. A single Card
 * holds the settings copied at power-on, the state, the status bits, the register contents and the
 * transfer in progress. A command that starts a transfer fills card.data; the host then moves it
 * with read_block or write_block and ends it with data_done or CMD12. Busy periods are deadlines
 * that settle checks at the next call. board_sdcard_power_on must run before any command.
 */
#include "models/board/board_sdcard.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "models/board/board_card_timing.h"

namespace {

// The numeric value goes into status bits 12:9 through status_word; Inactive is shown there as
// Idle.
enum class State : uint8_t {
    Idle = 0,
    Ready = 1,
    Ident = 2,
    Stby = 3,
    Tran = 4,
    Data = 5,
    Rcv = 6,
    Prg = 7,
    Dis = 8,
    Inactive = 15,
};

// Card status bits (R1).
constexpr uint32_t kOutOfRange = 1u << 31;
constexpr uint32_t kAddressError = 1u << 30;
constexpr uint32_t kBlockLenError = 1u << 29;
constexpr uint32_t kWpViolation = 1u << 26;
constexpr uint32_t kComCrcError = 1u << 23;
constexpr uint32_t kIllegalCommand = 1u << 22;
constexpr uint32_t kReadyForData = 1u << 8;
constexpr uint32_t kSwitchError = 1u << 7;
constexpr uint32_t kAppCmd = 1u << 5;
// Bits cleared once reported (clear condition C).
constexpr uint32_t kReportedOnce = kOutOfRange | kAddressError | kBlockLenError | kWpViolation | kComCrcError |
                                   kIllegalCommand | kSwitchError;

// The relative address this card publishes on CMD3; a later command is addressed to it when the
// upper half of its argument matches.
constexpr uint16_t kSdRca = 0xB368;
// Clock limit while the card is in Idle, Ready or Ident.
constexpr uint64_t kIdentMaxHz = 400000;

// EXT_CSD byte indices.
constexpr int kExtBusWidth = 183;
constexpr int kExtHsTiming = 185;
constexpr int kExtPowerClass = 187;
constexpr int kExtRev = 192;
constexpr int kExtCsdStructure = 194;
constexpr int kExtDeviceType = 196;
constexpr int kExtPwrCl52 = 200;
constexpr int kExtPwrCl26 = 201;
constexpr int kExtSecCount = 212;
constexpr int kExtPwrClDdr52 = 238;
constexpr int kExtGenericCmd6Time = 248;

// One card; board_sdcard_power_on replaces it whole and copies in settings_store.
struct Card {
    BoardSdCardSettings settings;
    bool present = false;
    int fd = -1;
    // The image mapped into memory (null: reached by pread/pwrite): a block costs a copy,
    // not a system call, and what the card takes is in the file as at once.
    uint8_t* map = nullptr;
    size_t map_bytes = 0;
    // Usable blocks after power-on rounds the image size to what the card's registers can state.
    uint64_t blocks = 0;
    State state = State::Idle;
    uint32_t status = 0;
    bool app_cmd = false;
    uint16_t rca = 0;
    // Read and write arguments are block numbers; otherwise they are byte addresses that must be
    // multiples of 512.
    bool high_capacity = false; // block addressed
    bool power_up_started = false;
    // Set by the first operating-condition query; the card reports ready from then on.
    uint64_t ready_at_ns = 0;
    // Transfer block size for standard-capacity cards; high-capacity ones always use 512.
    uint32_t block_len = 512;
    uint8_t width = 1;
    bool high_speed = false;
    // Deadline of the current Prg period; after_busy is the state the card enters once it has
    // passed.
    uint64_t busy_until_ns = 0;
    State after_busy = State::Tran;
    // Answered commands, compared with settings.answer_limit; once the limit is reached dead is
    // set, and the card stays silent until the next power-on.
    uint64_t answered = 0;
    bool dead = false;
    // The transfer in progress.
    BoardSdData data;
    uint64_t next_block = 0;
    // Latched by a failed write and cleared by the next transfer command; while set, every later
    // block of the command is refused.
    bool write_refused = false;
    // Set by any block written in this command; end_transfer_busy then charges the commit time.
    bool wrote_in_command = false;
    uint8_t ext_csd[512] = {};
    BoardSdCardStats stats;
    std::vector<uint8_t> written; // one bit per block written since power-on (made at the first write)
};

Card card;
// Edited through board_sdcard_settings and copied in only at power-on, so changes take effect at
// the next power-on.
BoardSdCardSettings settings_store;

bool is_sd() {
    return card.settings.kind != BoardSdCardKind::Emmc;
}

void violation(const std::string& text) {
    card.stats.violations.push_back(text);
}

// Example: put_bits(cid, 128, 127, 120, v) puts v into byte 0, bit 127 into bit 7 of that byte.
// Value bits above the field's width are not written.
void put_bits(uint8_t* reg, unsigned reg_bits, unsigned high, unsigned low, uint64_t value) {
    // reg holds reg_bits bits, most significant first; bit n is in byte (reg_bits-1-n)/8.
    for(unsigned bit = low; bit <= high; bit++) {
        const unsigned index = (reg_bits - 1 - bit) / 8;
        const unsigned shift = bit % 8;
        if((value >> (bit - low)) & 1u)
            reg[index] |= static_cast<uint8_t>(1u << shift);
        else
            reg[index] &= static_cast<uint8_t>(~(1u << shift));
    }
}

// Bitwise, most significant bit first, over the bytes given; only the low 7 bits are returned.
uint8_t crc7(const uint8_t* data, size_t size) {
    uint8_t crc = 0;
    for(size_t i = 0; i < size; i++) {
        uint8_t byte = data[i];
        for(int b = 0; b < 8; b++) {
            crc <<= 1;
            if(((byte ^ crc) & 0x80) != 0) crc ^= 0x09;
            byte <<= 1;
        }
    }
    return crc & 0x7F;
}

void finish_register(uint8_t* reg) {
    // The last byte carries the CRC shifted up by one with the low bit set.
    reg[15] = static_cast<uint8_t>((crc7(reg, 15) << 1) | 1);
}

// Word 0 takes bytes 0 to 3 with byte 0 most significant, so words[0] holds the register's top 32
// bits.
void to_words(const uint8_t* reg, uint32_t* words) {
    for(int w = 0; w < 4; w++)
        words[w] = (uint32_t(reg[w * 4]) << 24) | (uint32_t(reg[w * 4 + 1]) << 16) | (uint32_t(reg[w * 4 + 2]) << 8) |
                   reg[w * 4 + 3];
}

// Example: EXT_CSD revision 4 with the year 2010 gives 13; revision 8 with 2020 gives 7, and with
// 2011 gives 14. Any other year stops the process, since the field cannot state it.
unsigned emmc_year_code(uint16_t year) {
    if(card.settings.emmc_ext_csd_rev <= 4) {
        if(year >= 1997 && year <= 2012) return year - 1997u;
    } else {
        if(year >= 2013 && year <= 2025) return year - 2013u;
        if(year >= 2010 && year <= 2012) return year - 1997u;
    }
    std::fprintf(stderr, "sd card: an eMMC device cannot state the manufacturing year %u\n", unsigned(year));
    std::abort();
}

void make_cid(uint8_t* cid) {
    std::memset(cid, 0, 16);
    const auto& s = card.settings;
    // SD year code: 2023 gives 23, and years before 2000 give 0.
    const unsigned year = s.manufacturing_year >= 2000 ? s.manufacturing_year - 2000u : 0u;
    if(is_sd()) {
        put_bits(cid, 128, 127, 120, s.manufacturer_id);
        put_bits(cid, 128, 119, 112, uint8_t(s.oem_id[0]));
        put_bits(cid, 128, 111, 104, uint8_t(s.oem_id[1]));
        for(int i = 0; i < 5; i++) put_bits(cid, 128, 103 - i * 8, 96 - i * 8, uint8_t(s.product_name[i]));
        put_bits(cid, 128, 63, 56, s.product_revision);
        put_bits(cid, 128, 55, 24, s.product_serial_number);
        put_bits(cid, 128, 19, 12, year);
        put_bits(cid, 128, 11, 8, s.manufacturing_month);
    } else {
        // eMMC layout: MID, CBX (01: BGA), OID (8 bits), PNM (6 characters), PRV,
        // PSN, MDT (month, then the year: above EXT_CSD_REV 4, 0 to 12 for 2013 to
        // 2025 and 13 to 15 for 2010 to 2012; else 1997 + the code).
        put_bits(cid, 128, 127, 120, s.emmc_manufacturer_id);
        put_bits(cid, 128, 113, 112, 1);
        put_bits(cid, 128, 111, 104, s.emmc_oem_id);
        for(int i = 0; i < 6; i++) put_bits(cid, 128, 103 - i * 8, 96 - i * 8, uint8_t(s.emmc_product_name[i]));
        put_bits(cid, 128, 55, 48, s.product_revision);
        put_bits(cid, 128, 47, 16, s.product_serial_number);
        put_bits(cid, 128, 15, 12, s.manufacturing_month);
        put_bits(cid, 128, 11, 8, emmc_year_code(s.manufacturing_year));
    }
    finish_register(cid);
}

void make_csd(uint8_t* csd) {
    std::memset(csd, 0, 16);
    const bool wp = card.settings.write_protect;
    switch(card.settings.kind) {
    case BoardSdCardKind::SdHc: {
        put_bits(csd, 128, 127, 126, 1);
        put_bits(csd, 128, 119, 112, 0x0E);
        put_bits(csd, 128, 103, 96, card.high_speed ? 0x5A : 0x32);
        put_bits(csd, 128, 95, 84, 0x5B5);
        put_bits(csd, 128, 83, 80, 9);
        // Power-on rounds high-capacity sizes to whole 1024-block units, so this is exact.
        // Example: 16,777,216 blocks give C_SIZE 16383.
        put_bits(csd, 128, 69, 48, card.blocks / 1024 - 1);
        put_bits(csd, 128, 46, 46, 1);
        put_bits(csd, 128, 45, 39, 0x7F);
        put_bits(csd, 128, 28, 26, 2);
        put_bits(csd, 128, 25, 22, 9);
        break;
    }
    case BoardSdCardKind::SdSc:
    case BoardSdCardKind::SdScV1:
    case BoardSdCardKind::Emmc: {
        // Capacity = (C_SIZE + 1) * 2^(C_SIZE_MULT + 2) * 2^READ_BL_LEN.
        const bool emmc = card.settings.kind == BoardSdCardKind::Emmc;
        unsigned bl_len = 9;
        const uint64_t bytes = card.blocks * 512;
        uint64_t c_size = 0;
        // A high-capacity eMMC states its size through the EXT_CSD sector count, not here.
        if(emmc && card.high_capacity) {
            c_size = 0xFFF;
        } else {
            while((bytes >> bl_len) / 512 > 4096 && bl_len < 11) bl_len++;
            c_size = (bytes >> bl_len) / 512 - 1;
        }
        put_bits(csd, 128, 127, 126, emmc ? 3 : 0);
        if(emmc) put_bits(csd, 128, 125, 122, 4);
        put_bits(csd, 128, 119, 112, emmc ? 0x27 : 0x26);
        put_bits(csd, 128, 103, 96, 0x32);
        put_bits(csd, 128, 95, 84, emmc ? 0x8F5 : 0x5F5);
        put_bits(csd, 128, 83, 80, bl_len);
        put_bits(csd, 128, 79, 79, 1);
        put_bits(csd, 128, 73, 62, c_size);
        put_bits(csd, 128, 61, 59, 7);
        put_bits(csd, 128, 58, 56, 6);
        put_bits(csd, 128, 55, 53, 7);
        put_bits(csd, 128, 52, 50, 6);
        put_bits(csd, 128, 49, 47, 7);
        if(emmc) {
            put_bits(csd, 128, 46, 42, 31);
            put_bits(csd, 128, 41, 37, 31);
        } else {
            put_bits(csd, 128, 46, 46, 1);
            put_bits(csd, 128, 45, 39, 0x1F);
        }
        put_bits(csd, 128, 28, 26, emmc ? 3 : 4);
        put_bits(csd, 128, 25, 22, 9);
        break;
    }
    }
    put_bits(csd, 128, 14, 14, 1);
    // The write_protect setting is shown in this bit as well as refused by write_command.
    put_bits(csd, 128, 12, 12, wp ? 1 : 0);
    finish_register(csd);
}

std::vector<uint8_t> make_scr() {
    std::vector<uint8_t> scr(8, 0);
    const bool v1 = card.settings.kind == BoardSdCardKind::SdScV1;
    put_bits(scr.data(), 64, 59, 56, v1 ? 0 : 2); // SD_SPEC: 1.0 or 2.0/3.0
    put_bits(scr.data(), 64, 55, 55, 0);
    put_bits(scr.data(), 64, 54, 52, v1 ? 0 : (card.high_capacity ? 3 : 2));
    put_bits(scr.data(), 64, 51, 48, 0x5); // 1-bit and 4-bit bus
    put_bits(scr.data(), 64, 47, 47, v1 ? 0 : 1); // SD_SPEC3
    return scr;
}

std::vector<uint8_t> make_sd_status() {
    std::vector<uint8_t> ssr(64, 0);
    const auto& s = card.settings;
    // The bus width field follows the width set by ACMD6.
    put_bits(ssr.data(), 512, 511, 510, card.width == 4 ? 2 : 0);
    // Standard-capacity cards always report 2 here, whatever the settings say.
    put_bits(ssr.data(), 512, 447, 440, card.high_capacity ? s.speed_class : 2);
    put_bits(ssr.data(), 512, 439, 432, 10);
    put_bits(ssr.data(), 512, 431, 428, 9); // AU 4 MiB
    put_bits(ssr.data(), 512, 423, 408, 0x40);
    put_bits(ssr.data(), 512, 407, 402, 0x10);
    put_bits(ssr.data(), 512, 401, 400, 1);
    if(card.high_capacity) {
        put_bits(ssr.data(), 512, 399, 396, s.uhs_speed_grade);
        put_bits(ssr.data(), 512, 395, 392, s.uhs_speed_grade ? 9 : 0);
    }
    return ssr;
}

// Each of the six groups takes one nibble of the argument. 0xF keeps the function and reports the
// current one (group 0 reports 1 once high speed is on). 0, and 1 in group 0, are accepted;
// anything else reports 0xF and blocks the switch. Example: 0x80FFFFF1 switches to high speed,
// while 0x00FFFFF1 only reports.
std::vector<uint8_t> make_switch_status(uint32_t argument, bool* switched) {
    std::vector<uint8_t> st(64, 0);
    put_bits(st.data(), 512, 511, 496, 200); // mA
    // Every group supports function 0; group 1 also high speed (function 1).
    for(int g = 0; g < 6; g++) put_bits(st.data(), 512, 415 + g * 16, 400 + g * 16, g == 0 ? 0x8003 : 0x8001);
    bool ok = true;
    for(int g = 0; g < 6; g++) {
        const unsigned fn = (argument >> (g * 4)) & 0xF;
        unsigned result = 0;
        if(fn == 0xF)
            result = g == 0 ? (card.high_speed ? 1u : 0u) : 0u;
        else if(fn == 0 || (g == 0 && fn == 1))
            result = fn;
        else
            result = 0xF, ok = false;
        put_bits(st.data(), 512, 379 + g * 4, 376 + g * 4, result);
    }
    put_bits(st.data(), 512, 375, 368, 1);
    *switched = ok && (argument & 0x80000000u) && (argument & 0xF) == 1;
    return st;
}

// Rebuilt by CMD0 as well, so HS_TIMING and BUS_WIDTH written by SWITCH go back to 0.
void make_ext_csd() {
    std::memset(card.ext_csd, 0, sizeof card.ext_csd);
    card.ext_csd[kExtRev] = card.settings.emmc_ext_csd_rev;
    card.ext_csd[kExtCsdStructure] = 2;
    card.ext_csd[kExtDeviceType] = 0x07; // HS 26, HS 52, DDR 52 at 3 V
    card.ext_csd[kExtPwrCl52] = 0x21; // class 1 at 4 bits, 2 at 8 bits
    card.ext_csd[kExtPwrCl26] = 0x00;
    card.ext_csd[kExtPwrClDdr52] = 0x32;
    card.ext_csd[kExtGenericCmd6Time] = 1;
    const uint32_t sectors = card.high_capacity ? static_cast<uint32_t>(card.blocks) : 0;
    // The sector count is stored least significant byte first, and is 0 on standard-capacity
    // devices.
    for(int i = 0; i < 4; i++) card.ext_csd[kExtSecCount + i] = static_cast<uint8_t>(sectors >> (i * 8));
}

uint64_t clock_limit_hz() {
    // Example: an eMMC in Tran after HS_TIMING was set to 1 allows 52 MHz; in Ident any card
    // allows 400 kHz.
    if(card.state == State::Idle || card.state == State::Ready || card.state == State::Ident) return kIdentMaxHz;
    if(is_sd()) return card.high_speed ? 50000000 : 25000000;
    return card.ext_csd[kExtHsTiming] ? 52000000 : 26000000;
}

uint32_t status_word() {
    uint32_t s = card.status & ~(0xFu << 9);
    const State shown = card.state == State::Inactive ? State::Idle : card.state;
    s |= static_cast<uint32_t>(shown) << 9;
    // Ready for data is shown in every state except Prg and Rcv.
    if(card.state != State::Prg && card.state != State::Rcv) s |= kReadyForData;
    // command() clears app_cmd before running the command, so this bit shows only where a handler
    // sets it again afterwards.
    if(card.app_cmd) s |= kAppCmd;
    return s;
}

void settle(uint64_t now_ns) {
    // Settling is lazy: a card whose deadline has passed stays in Prg until the next call that
    // settles.
    if(card.state == State::Prg && now_ns >= card.busy_until_ns) card.state = card.after_busy;
    if(card.state == State::Dis && now_ns >= card.busy_until_ns) card.after_busy = State::Stby;
}

// The bits reported once are cleared after being copied into this reply. busy_ns counts only for
// R1b; select passes the default of 0.
BoardSdReply r1(uint8_t index, BoardSdResponse kind = BoardSdResponse::R1, uint64_t busy_ns = 0) {
    BoardSdReply r;
    r.answered = true;
    r.index = index;
    r.words[0] = status_word();
    r.busy_ns = kind == BoardSdResponse::R1b ? busy_ns : 0;
    card.status &= ~kReportedOnce;
    return r;
}

// No reply goes out; the bit is reported in the next R1.
BoardSdReply illegal() {
    card.status |= kIllegalCommand;
    card.stats.illegal_commands++;
    return {};
}

// Long replies carry the whole 16-byte register, CRC byte included, in the four words.
BoardSdReply long_reply(const uint8_t* reg) {
    BoardSdReply r;
    r.answered = true;
    r.long_response = true;
    r.index = 63;
    to_words(reg, r.words);
    return r;
}

void start_data(bool to_host, uint32_t block_bytes, bool multi, uint64_t delay_ns) {
    card.data = BoardSdData{};
    card.data.active = true;
    card.data.to_host = to_host;
    card.data.block_bytes = block_bytes;
    card.data.multi = multi;
    card.data.first_block_delay_ns = delay_ns;
    // Both flags are per command; a new transfer command clears a refusal left by the one before.
    card.write_refused = false;
    card.wrote_in_command = false;
}

// Register-like data (SCR, SD status, switch status, EXT_CSD) goes out as one block of its own
// size from fixed_data, never through read_block.
void start_fixed(std::vector<uint8_t> bytes) {
    start_data(true, static_cast<uint32_t>(bytes.size()), false, 0);
    card.data.fixed = true;
    card.data.fixed_data = std::move(bytes);
    card.state = State::Data;
}

// Block address of a read/write argument; false with the error bit set when the card
// refuses it.
bool block_address(uint32_t argument, uint64_t* block) {
    uint64_t b = argument;
    // Example: on a standard-capacity card argument 1024 is block 2, while 1000 sets the address
    // error.
    if(!card.high_capacity) {
        if(argument % 512 != 0) {
            card.status |= kAddressError;
            return false;
        }
        b = argument / 512;
    }
    // Out of range sets its bit; the caller still answers with R1 and stays in Tran.
    if(b >= card.blocks) {
        card.status |= kOutOfRange;
        return false;
    }
    *block = b;
    return true;
}

// The first operating-condition query starts the card's power-up; it reports ready
// once the power-up time has passed.
bool powered_up(uint64_t now_ns) {
    if(!card.power_up_started) {
        card.power_up_started = true;
        // Example: with power_up_us 1000 and the first query at 5 ms, the card reports ready from
        // 6 ms.
        card.ready_at_ns = now_ns + board_card_timing()->power_up_us * 1000ULL;
    }
    return now_ns >= card.ready_at_ns;
}

// Reached only for SD cards, and only for app commands 6, 13, 41 and 51 that followed a CMD55.
BoardSdReply sd_app_command(uint8_t index, uint32_t argument, uint64_t now_ns) {
    switch(index) {
    case 41: { // SD_SEND_OP_COND
        if(card.state != State::Idle) return illegal();
        if((argument & 0x00FF8000u) == 0) {
            // No voltage window in common: the card gives up.
            card.state = State::Inactive;
            violation("ACMD41 without a voltage window the card supports");
            return {};
        }
        uint32_t ocr = 0x00FF8000u;
        const bool hcs = (argument & (1u << 30)) != 0;
        // A high-capacity card stays busy until the host also sets bit 30 of the argument, however
        // long it waits.
        const bool ready = powered_up(now_ns) && (!card.high_capacity || hcs);
        if(ready) {
            ocr |= 1u << 31;
            if(card.high_capacity) ocr |= 1u << 30;
            card.state = State::Ready;
        }
        BoardSdReply r;
        r.answered = true;
        r.index = 63;
        r.words[0] = ocr;
        return r;
    }
    case 6: // SET_BUS_WIDTH
        if(card.state != State::Tran) return illegal();
        // Argument 0 selects 1 bit and 2 selects 4 bits; any other value is illegal and the width
        // is unchanged.
        if(argument == 0 || argument == 2) {
            card.width = argument == 2 ? 4 : 1;
            card.stats.bus_width = card.width;
        } else {
            return illegal();
        }
        return r1(index);
    case 13: { // SD_STATUS
        if(card.state != State::Tran) return illegal();
        BoardSdReply r = r1(index);
        // The R1 is built before start_fixed switches the card to Data, so the reply still shows
        // Tran.
        start_fixed(make_sd_status());
        return r;
    }
    case 51: { // SEND_SCR
        if(card.state != State::Tran) return illegal();
        BoardSdReply r = r1(index);
        start_fixed(make_scr());
        return r;
    }
    default:
        return illegal();
    }
}

BoardSdReply read_command(uint8_t index, uint32_t argument) {
    if(card.state != State::Tran) return illegal();
    uint64_t block = 0;
    if(!block_address(argument, &block)) return r1(index);
    BoardSdReply r = r1(index);
    // The first block is ready only after the read access time; CMD18 makes the transfer
    // multi-block.
    start_data(true, card.high_capacity ? 512 : card.block_len, index == 18, board_card_timing()->read_access_us * 1000ULL);
    card.next_block = block;
    card.state = State::Data;
    return r;
}

BoardSdReply write_command(uint8_t index, uint32_t argument) {
    if(card.state != State::Tran) return illegal();
    // A protected card answers with the violation bit and stays in Tran.
    if(card.settings.write_protect) {
        card.status |= kWpViolation;
        return r1(index);
    }
    uint64_t block = 0;
    if(!block_address(argument, &block)) return r1(index);
    BoardSdReply r = r1(index);
    start_data(false, card.high_capacity ? 512 : card.block_len, index == 25, 0);
    card.next_block = block;
    card.state = State::Rcv;
    return r;
}

void end_transfer_busy(uint64_t now_ns) {
    const BoardCardTiming* t = board_card_timing();
    // Example: with write_commit_us 2000, a command that wrote any block leaves the card in Prg
    // for 2 ms; a read or a write of no blocks returns to Tran at once.
    card.busy_until_ns = now_ns + (card.wrote_in_command ? t->write_commit_us * 1000ULL : 0);
    card.after_busy = State::Tran;
    card.state = card.busy_until_ns > now_ns ? State::Prg : State::Tran;
    card.data = BoardSdData{};
}

BoardSdReply emmc_switch(uint32_t argument, uint64_t now_ns) {
    if(card.state != State::Tran) return illegal();
    // Bits 25:24 must be 3, bits 23:16 name the EXT_CSD byte and bits 15:8 give its value.
    // Example: 0x03B90100 writes 1 to byte 185, which is allowed because the device type has bit
    // 1.
    const unsigned access = (argument >> 24) & 3;
    const unsigned byte = (argument >> 16) & 0xFF;
    const unsigned value = (argument >> 8) & 0xFF;
    bool ok = access == 3;
    if(ok) {
        switch(byte) {
        case kExtBusWidth:
            ok = value == 0 || value == 1 || value == 2 ||
                 ((value == 5 || value == 6) && card.ext_csd[kExtHsTiming] == 1 && (card.ext_csd[kExtDeviceType] & 4));
            break;
        case kExtHsTiming:
            ok = value == 0 || (value == 1 && (card.ext_csd[kExtDeviceType] & 2));
            break;
        case kExtPowerClass:
            ok = value <= 15;
            break;
        default:
            ok = false;
        }
    }
    // The reply is built before the checks, so a switch error shows only in the next status reply.
    BoardSdReply r = r1(6, BoardSdResponse::R1b, board_card_timing()->switch_us * 1000ULL);
    if(!ok) {
        card.status |= kSwitchError;
        violation("SWITCH refused: argument 0x" + std::to_string(argument));
        // A refused switch leaves the card in Tran and EXT_CSD unchanged.
        return r;
    }
    card.ext_csd[byte] = static_cast<uint8_t>(value);
    if(byte == kExtBusWidth) {
        card.width = value == 0 ? 1 : (value == 1 || value == 5) ? 4 : 8;
        card.stats.bus_width = card.width;
        card.stats.ddr = value >= 5;
    }
    if(byte == kExtHsTiming) card.stats.high_speed = value == 1;
    card.busy_until_ns = now_ns + r.busy_ns;
    card.after_busy = State::Tran;
    card.state = State::Prg;
    return r;
}

BoardSdReply command(uint8_t index, uint32_t argument, uint64_t now_ns) {
    // A Prg whose deadline has passed ends before the command is judged.
    settle(now_ns);
    const bool app = card.app_cmd;
    // Any command uses up the app flag. App commands other than the four SD ones fall through as
    // plain commands.
    card.app_cmd = false;
    if(index == 0) {
        // A card in Inactive ignores CMD0 too; only a power-on brings it back.
        if(card.state == State::Inactive) return {};
        card.state = State::Idle;
        card.status = 0;
        card.rca = 0;
        card.width = 1;
        card.high_speed = false;
        card.block_len = 512;
        card.data = BoardSdData{};
        make_ext_csd();
        return {};
    }
    if(card.state == State::Inactive) return {};
    if(app && is_sd() && (index == 6 || index == 13 || index == 41 || index == 51))
        return sd_app_command(index, argument, now_ns);
    // Before an address is assigned, rca is 0, so an argument with a zero upper half counts as
    // addressed.
    const bool addressed = (argument >> 16) == card.rca;
    switch(index) {
    case 1: // SEND_OP_COND (eMMC)
        if(is_sd() || card.state != State::Idle) return illegal();
        if((argument & 0x00FF8000u) == 0) {
            card.state = State::Inactive;
            violation("CMD1 without a voltage window the device supports");
            return {};
        }
        {
            uint32_t ocr = 0x00FF8080u | (card.high_capacity ? 0x40000000u : 0);
            // Bit 31 is set only once the power-up time has passed; until then the card stays in
            // Idle.
            if(powered_up(now_ns)) {
                ocr |= 1u << 31;
                card.state = State::Ready;
            }
            BoardSdReply r;
            r.answered = true;
            r.index = 63;
            r.words[0] = ocr;
            return r;
        }
    case 2: { // ALL_SEND_CID
        if(card.state != State::Ready) return illegal();
        uint8_t cid[16];
        make_cid(cid);
        card.state = State::Ident;
        return long_reply(cid);
    }
    case 3: // SEND_RELATIVE_ADDR (SD) / SET_RELATIVE_ADDR (eMMC)
        if(is_sd()) {
            if(card.state != State::Ident && card.state != State::Stby) return illegal();
            card.rca = kSdRca;
            card.state = State::Stby;
            BoardSdReply r;
            r.answered = true;
            r.index = 3;
            const uint32_t s = status_word();
            // An R6 reply: the address in the upper half, status bits 23 and 22 moved down to 15
            // and 14, bit 19 to 13, and bits 12:0 as they are.
            r.words[0] = (uint32_t(card.rca) << 16) | ((s >> 8) & 0xC000u) | ((s >> 6) & 0x2000u) | (s & 0x1FFFu);
            card.status &= ~kReportedOnce;
            return r;
        }
        // The eMMC host picks the address; zero is refused.
        if(card.state != State::Ident || (argument >> 16) == 0) return illegal();
        card.rca = static_cast<uint16_t>(argument >> 16);
        card.state = State::Stby;
        return r1(index);
    case 6:
        if(!is_sd()) return emmc_switch(argument, now_ns);
        // Version 1 cards have no CMD6.
        if(card.settings.kind == BoardSdCardKind::SdScV1 || card.state != State::Tran) return illegal();
        {
            BoardSdReply r = r1(index);
            bool switched = false;
            auto st = make_switch_status(argument, &switched);
            if(switched) {
                card.high_speed = true;
                card.stats.high_speed = true;
            }
            start_fixed(std::move(st));
            return r;
        }
    case 7: // SELECT/DESELECT_CARD
        // Selecting needs an assigned address. Tran or Data deselected by another address drop to
        // Stby without a reply, and Prg drops to Dis.
        if(card.state == State::Stby && addressed && card.rca) {
            card.state = State::Tran;
            return r1(index, BoardSdResponse::R1b);
        }
        if((card.state == State::Tran || card.state == State::Data) && !addressed) {
            card.state = State::Stby;
            return {};
        }
        if(card.state == State::Prg && !addressed) {
            card.state = State::Dis;
            return {};
        }
        return illegal();
    case 8:
        if(is_sd()) {
            if(card.settings.kind == BoardSdCardKind::SdScV1 || card.state != State::Idle) return illegal();
            // A card that answers echoes the low 12 bits of the argument, its voltage field and
            // check pattern.
            if(((argument >> 8) & 0xF) != 1) return {}; // voltage not supported: no answer
            BoardSdReply r;
            r.answered = true;
            r.index = 8;
            r.words[0] = argument & 0xFFFu;
            return r;
        }
        // On eMMC, CMD8 sends the whole EXT_CSD as one 512-byte block.
        if(card.state != State::Tran) return illegal();
        {
            BoardSdReply r = r1(index);
            start_fixed(std::vector<uint8_t>(card.ext_csd, card.ext_csd + 512));
            return r;
        }
    case 9: { // SEND_CSD
        if(card.state != State::Stby || !addressed) return illegal();
        uint8_t csd[16];
        make_csd(csd);
        return long_reply(csd);
    }
    case 12: // STOP_TRANSMISSION
        if(card.state == State::Data) {
            BoardSdReply r = r1(index, BoardSdResponse::R1b);
            end_transfer_busy(now_ns);
            return r;
        }
        if(card.state == State::Rcv) {
            BoardSdReply r = r1(index, BoardSdResponse::R1b);
            end_transfer_busy(now_ns);
            // After a write, the R1b busy is the remaining commit time; after a read it stays 0.
            r.busy_ns = card.busy_until_ns > now_ns ? card.busy_until_ns - now_ns : 0;
            return r;
        }
        return illegal();
    case 13: // SEND_STATUS
        if(card.state == State::Idle || card.state == State::Ready || card.state == State::Ident || !addressed)
            return illegal();
        return r1(index);
    case 16: // SET_BLOCKLEN
        if(card.state != State::Tran) return illegal();
        if(argument == 0 || argument > 512) {
            // An invalid length keeps the previous one.
            card.status |= kBlockLenError;
        } else {
            card.block_len = argument;
        }
        return r1(index);
    case 17:
    case 18:
        return read_command(index, argument);
    case 24:
    case 25:
        return write_command(index, argument);
    case 55: // APP_CMD
        if(!is_sd()) return illegal();
        // In Idle, CMD55 is accepted without an address.
        if(card.state != State::Idle && !addressed) return illegal();
        {
            BoardSdReply r = r1(index);
            card.app_cmd = true;
            // status_word ran before the flag was set, so the APP_CMD bit is added to the reply
            // here.
            r.words[0] |= kAppCmd;
            return r;
        }
    default:
        return illegal();
    }
}

} // namespace

BoardSdCardSettings& board_sdcard_settings() {
    return settings_store;
}

void board_sdcard_settings_reset() {
    settings_store = BoardSdCardSettings{};
}

// The previous image is closed first. With no image path, or an image that cannot be opened,
// blocks stay 0 and the card is absent. A failed mmap falls back to pread and pwrite.
void board_sdcard_power_on(void) {
    board_sdcard_power_off();
    card = Card{};
    card.settings = settings_store;
    if(card.settings.image_path.empty()) return;
    card.fd = ::open(card.settings.image_path.c_str(), O_RDWR);
    if(card.fd < 0) {
        std::fprintf(stderr, "sd card: cannot open %s\n", card.settings.image_path.c_str());
        return;
    }
    const off_t size = ::lseek(card.fd, 0, SEEK_END);
    uint64_t blocks = size > 0 ? static_cast<uint64_t>(size) / 512 : 0;
    if(size > 0) {
        void* map = ::mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, card.fd, 0);
        if(map != MAP_FAILED) {
            card.map = static_cast<uint8_t*>(map);
            card.map_bytes = size_t(size);
        }
    }
    switch(card.settings.kind) {
    case BoardSdCardKind::SdHc:
        card.high_capacity = true;
        // Whole 1024-block units, capped at 2^22 units.
        blocks = blocks / 1024 * 1024;
        if(blocks > (uint64_t(1) << 22) * 1024) blocks = (uint64_t(1) << 22) * 1024;
        break;
    case BoardSdCardKind::SdSc:
    case BoardSdCardKind::SdScV1:
        if(blocks > 4096ULL * 512 * 4 / 512 * 512) blocks = 4096ULL * 512 * 4;
        // (C_SIZE + 1) * 512 whole units of the chosen block length.
        {
            unsigned bl_len = 9;
            while((blocks * 512 >> bl_len) / 512 > 4096 && bl_len < 11) bl_len++;
            // One unit is 2^bl_len blocks. Example: a 1 GiB image keeps bl_len 9 and rounds down
            // to a multiple of 512 blocks.
            const uint64_t unit = (uint64_t(512) << bl_len) / 512;
            blocks = blocks / unit * unit;
        }
        break;
    case BoardSdCardKind::Emmc:
        // Above 2 GiB the device is high capacity and states its size in EXT_CSD; smaller ones
        // round down to 512-block units.
        card.high_capacity = blocks * 512 > (2ULL << 30);
        if(!card.high_capacity) blocks = blocks / 512 * 512;
        break;
    }
    card.blocks = blocks;
    card.present = blocks > 0;
    make_ext_csd();
}

void board_sdcard_power_off(void) {
    if(card.map) ::munmap(card.map, card.map_bytes);
    card.map = nullptr;
    card.map_bytes = 0;
    if(card.fd >= 0) {
        ::fsync(card.fd);
        ::close(card.fd);
    }
    card.fd = -1;
}

BoardSdReply board_sdcard_command(uint8_t index, uint32_t argument, uint64_t now_ns, const BoardSdBusState& bus) {
    // Statistics count every command that reaches a present, live card, even ones later refused
    // for their clock.
    if(!card.present || card.dead) return {};
    card.stats.commands++;
    card.stats.by_index[index & 63]++;
    if(bus.clock_hz > card.stats.max_clock_hz) card.stats.max_clock_hz = bus.clock_hz;
    settle(now_ns);
    // A command sent above the clock limit gets no answer and leaves the state as it was.
    if(bus.clock_hz > clock_limit_hz()) {
        // The card cannot sample the command at this rate: a CRC error, no answer.
        card.status |= kComCrcError;
        card.stats.crc_errors++;
        violation("CMD" + std::to_string(index) + " at " + std::to_string(bus.clock_hz) + " Hz, above the card's " +
                  std::to_string(clock_limit_hz()) + " Hz");
        return {};
    }
    // Example: with a limit of 3, three answered commands go through and the fourth kills the
    // card. Commands that get no answer do not count.
    if(card.settings.answer_limit && card.answered >= card.settings.answer_limit) {
        card.dead = true;
        return {};
    }
    BoardSdReply r = command(index, argument, now_ns);
    if(r.answered) card.answered++;
    return r;
}

const BoardSdData& board_sdcard_data(void) {
    return card.data;
}

// Every mismatch is recorded, but each failing call adds one CRC error.
bool board_sdcard_data_ok(const BoardSdBusState& bus, uint32_t host_block_bytes) {
    bool ok = true;
    if(bus.width != card.width) {
        violation("data on " + std::to_string(bus.width) + " lines, card on " + std::to_string(card.width));
        ok = false;
    }
    // The DDR bus-width values 5 and 6 apply only on eMMC.
    const bool card_ddr = !is_sd() && card.ext_csd[kExtBusWidth] >= 5;
    if(bus.ddr != card_ddr) {
        violation(bus.ddr ? "dual data rate on a single-rate card" : "single rate on a dual-data-rate card");
        ok = false;
    }
    if(bus.clock_hz > clock_limit_hz()) {
        violation("data at " + std::to_string(bus.clock_hz) + " Hz, above the card's " +
                  std::to_string(clock_limit_hz()) + " Hz");
        ok = false;
    }
    if(host_block_bytes != card.data.block_bytes) {
        violation("host block size " + std::to_string(host_block_bytes) + ", card sends " +
                  std::to_string(card.data.block_bytes));
        ok = false;
    }
    if(!ok) card.stats.crc_errors++;
    return ok;
}

bool board_sdcard_read_block(uint8_t* block) {
    // Fixed data is read from card.data.fixed_data, not here.
    if(card.dead || !card.data.active || !card.data.to_host || card.data.fixed) return false;
    if(card.next_block >= card.blocks) {
        card.status |= kOutOfRange;
        return false;
    }
    if(card.map) {
        std::memcpy(block, card.map + card.next_block * 512, 512);
    } else if(::pread(card.fd, block, 512, static_cast<off_t>(card.next_block * 512)) != 512) {
        // A short pread gives a zero-filled block that still counts as read.
        std::memset(block, 0, 512);
    }
    card.next_block++;
    card.stats.blocks_read++;
    return true;
}

bool board_sdcard_write_block(const uint8_t* block, uint64_t now_ns) {
    (void)now_ns;
    if(card.dead || !card.data.active || card.data.to_host || card.write_refused) return false;
    if(card.next_block >= card.blocks) {
        card.status |= kOutOfRange;
        card.write_refused = true;
        return false;
    }
    if(card.map) {
        std::memcpy(card.map + card.next_block * 512, block, 512);
    } else if(::pwrite(card.fd, block, 512, static_cast<off_t>(card.next_block * 512)) != 512) {
        card.write_refused = true;
        return false;
    }
    // The bitmap is allocated at the first write, one bit per block.
    if(card.written.empty()) card.written.resize((card.blocks + 7) / 8);
    card.written[card.next_block / 8] |= uint8_t(1u << (card.next_block % 8));
    card.next_block++;
    card.stats.blocks_written++;
    card.wrote_in_command = true;
    return true;
}

// The busy time the host charges after each written block; the commit time is charged separately
// when the transfer ends.
uint64_t board_sdcard_block_busy_ns(void) {
    return board_card_timing()->write_block_us * 1000ULL;
}

bool board_sdcard_busy(uint64_t now_ns) {
    settle(now_ns);
    return card.state == State::Prg && now_ns < card.busy_until_ns;
}

void board_sdcard_data_done(uint64_t now_ns) {
    if(!card.data.active) return;
    if(card.data.fixed) {
        card.data = BoardSdData{};
        // Fixed data ends in Tran with no busy period.
        if(card.state == State::Data) card.state = State::Tran;
        return;
    }
    // Single-block commands end by themselves; multi-block ones wait for CMD12.
    if(!card.data.multi && (card.state == State::Data || card.state == State::Rcv)) end_transfer_busy(now_ns);
}

void board_sdcard_set_answer_limit(uint64_t more) {
    // A limit of 0 means no limit to board_sdcard_command. When nothing was answered yet and more
    // is 0, the limit comes out as 0, so the card is killed at once here.
    card.settings.answer_limit = card.answered + more;
    if(card.settings.answer_limit == 0) card.dead = true;
}

bool board_sdcard_block_written(uint64_t block) {
    // False for every block before the first write since power-on.
    return block / 8 < card.written.size() && (card.written[block / 8] >> (block % 8) & 1u);
}

const BoardSdCardStats& board_sdcard_stats(void) {
    return card.stats;
}

uint64_t board_sdcard_block_count(void) {
    return card.blocks;
}

bool board_sdcard_present(void) {
    return card.present;
}
