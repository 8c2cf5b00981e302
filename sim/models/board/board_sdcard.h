#pragma once
// The memory card in the board's card slot, behind the SDMMC1 controller model: an
// SD card (SDHC/SDXC by default, SDSC by option) or an eMMC device, whose blocks are
// those of a disk image file. Host C++ only.
//
// What the model answers, by the SD Physical Layer and JEDEC eMMC rules:
// - Card states idle, ready, ident, stby, tran, data, rcv, prg, dis (and inactive
//   after a voltage window it cannot serve). A command that is not legal in the
//   current state is not answered and sets ILLEGAL_COMMAND, reported in the status
//   of the next answered command. An application command (ACMD) needs CMD55 right
//   before it; an SD card does not know CMD1, an eMMC device not CMD55/ACMDs nor
//   CMD8 with an interface-condition argument.
// - Power-up: ACMD41 / CMD1 report busy until power_up_us has passed since the first
//   of them; an HC card asked without HCS stays busy for ever. Identification (until
//   the card has its address) must run at 400 kHz or less, later the clock may rise to
//   25 MHz (SD default speed), 50 MHz after an SD high-speed function switch, 26 MHz
//   (eMMC) or 52 MHz with HS_TIMING. The first command must come at least 74 clocks
//   after the controller powered the clock.
// - Registers: CID from the settings, CSD (version 1 for SDSC, 2 for SDHC/SDXC, the
//   eMMC layout with SEC_COUNT in EXT_CSD), SCR (SD 3.0, 1- and 4-bit bus), SD status
//   (64 bytes), the SD function-switch status, EXT_CSD (512 bytes).
// - Data: the bus width the card was told (ACMD6, EXT_CSD BUS_WIDTH) and, for eMMC,
//   the dual data rate must be those of the host, the clock within the card's limit,
//   the block length that of the command; otherwise the data CRC fails (reads: the
//   host sees a CRC error; writes: the card answers a CRC error token and drops the
//   block). Addresses are block numbers on SDHC/SDXC and sector-mode eMMC, byte
//   addresses (multiples of 512) otherwise; out of range is OUT_OF_RANGE, misaligned
//   ADDRESS_ERROR. Writes on a write-protected card (CSD TMP_WRITE_PROTECT) are refused
//   with WP_VIOLATION.
// - Timing (board_card_timing.h): access time before the first block of a read,
//   programming busy per written block, a commit busy at the end of every write
//   command, busy after a switch.
// - Faults: write protection; a card that stops answering after a number of
//   commands (nothing answers from then on, data in flight stops).
//
// Kinder than a card: a received block reaches the image at once (a power cut in the
// middle of the card's programming keeps it); no erase commands, password locking,
// UHS signalling (S18A is never granted) or boot partitions; the card never asks for
// more busy time than the figures say.
#include <cstdint>
#include <string>
#include <vector>

enum class BoardSdCardKind : uint8_t {
    SdHc, // SDHC (SDXC above 32 GiB): CSD version 2, block addressed
    SdSc, // SDSC, physical layer 2.0: CSD version 1, byte addressed, at most 2 GiB
    SdScV1, // an SDSC card of physical layer 1.x: no CMD8, no CMD6
    Emmc, // eMMC: sector mode above 2 GiB, byte mode otherwise
};

struct BoardSdCardSettings {
    // The card's blocks; empty: no card in the slot (nothing answers). The file's size
    // is the card's capacity (rounded down to what the CSD can express).
    std::string image_path;
    BoardSdCardKind kind = BoardSdCardKind::SdHc;
    bool write_protect = false;
    // The card answers this many commands and then nothing (0: no limit).
    uint64_t answer_limit = 0;
    // CID contents of an SD card: MID, OID (two characters), PNM (five characters).
    uint8_t manufacturer_id = 0x03;
    char oem_id[3] = {'S', 'D', '\0'};
    char product_name[6] = {'P', 'D', 'X', '0', '8', '\0'};
    // The same of an eMMC device (JEDEC layout): MID, OID (one byte), PNM (six
    // characters); by default those of a Samsung 8 GB part.
    uint8_t emmc_manufacturer_id = 0x15;
    uint8_t emmc_oem_id = 0x01;
    char emmc_product_name[7] = {'8', 'G', 'T', 'F', '4', 'R', '\0'};
    // EXT_CSD_REV: 7 is eMMC 5.0/5.1; 4 and lower count MDT years from 1997.
    uint8_t emmc_ext_csd_rev = 7;
    // Both kinds: PRV (major and minor digit), PSN and the manufacturing date. An eMMC
    // device states the years 2010 to 2025 (EXT_CSD_REV above 4) or 1997 to 2012;
    // another year is a setting no part has, and powering the card on with it stops
    // the host.
    uint8_t product_revision = 0x10;
    uint32_t product_serial_number = 0x1A2B3C4D;
    uint16_t manufacturing_year = 2025;
    uint8_t manufacturing_month = 6;
    // SD status: UHS speed grade (0: none) and speed class code (4: class 10).
    uint8_t uhs_speed_grade = 1;
    uint8_t speed_class = 4;
};

BoardSdCardSettings& board_sdcard_settings();
void board_sdcard_settings_reset();

// One command on the CMD line, as the controller hands it over.
enum class BoardSdResponse : uint8_t { None, R1, R1b, R2, R3, R6, R7 };
struct BoardSdReply {
    bool answered = false;
    bool long_response = false;
    uint8_t index = 0; // command index in the response (63 for R2/R3)
    uint32_t words[4] = {}; // short: words[0]; long: bits 127..0 from words[0]
    uint64_t busy_ns = 0; // busy signalled on D0 after the response (R1b)
};

// A data transfer the card agreed to, for the controller's data path.
struct BoardSdData {
    bool active = false;
    bool to_host = false;
    uint32_t block_bytes = 0; // the card's block length for this transfer
    uint64_t first_block_delay_ns = 0; // from the response to the first block
    bool multi = false; // until CMD12
    bool fixed = false; // register data (SD status, SCR, EXT_CSD, switch status)
    std::vector<uint8_t> fixed_data;
};

struct BoardSdBusState {
    uint64_t clock_hz = 0;
    uint8_t width = 1;
    bool ddr = false;
};

// The card, as the controller sees it.
void board_sdcard_power_on(void);
void board_sdcard_power_off(void);
// A command at virtual time now_ns (its end bit), sent at `bus`.
BoardSdReply board_sdcard_command(uint8_t index, uint32_t argument, uint64_t now_ns, const BoardSdBusState& bus);
// The transfer the last command started (if any).
const BoardSdData& board_sdcard_data(void);
// Whether the data of this transfer survives the bus (width, rate, block length).
bool board_sdcard_data_ok(const BoardSdBusState& bus, uint32_t host_block_bytes);
// Next memory block of a read (false: the card has no more to send, e.g. past the
// end or after it stopped answering).
bool board_sdcard_read_block(uint8_t* block);
// A received memory block of a write; false: refused (the card stops taking data).
bool board_sdcard_write_block(const uint8_t* block, uint64_t now_ns);
// Busy time after a received block (programming).
uint64_t board_sdcard_block_busy_ns(void);
// Whether D0 is held low (card busy) at now_ns.
bool board_sdcard_busy(uint64_t now_ns);
// The host stopped clocking a transfer (data path disabled or finished): register
// data transfers end, the card goes back to tran.
void board_sdcard_data_done(uint64_t now_ns);

// Host side: what the card saw.
struct BoardSdCardStats {
    uint64_t commands = 0;
    uint64_t by_index[64] = {}; // commands answered or not, by index (application commands at 55 + their own)
    uint64_t blocks_read = 0;
    uint64_t blocks_written = 0;
    uint64_t illegal_commands = 0;
    uint64_t crc_errors = 0;
    uint64_t max_clock_hz = 0;
    uint8_t bus_width = 1;
    bool high_speed = false;
    bool ddr = false;
    std::vector<std::string> violations; // what the card refused from the host, in order
};
const BoardSdCardStats& board_sdcard_stats(void);
// Whether the card took a write of this block since it was powered on (kept after the
// power goes, until the next power-on).
bool board_sdcard_block_written(uint64_t block);
// From now on the card answers `more` commands and then nothing (a card that dies).
void board_sdcard_set_answer_limit(uint64_t more);
uint64_t board_sdcard_block_count(void);
bool board_sdcard_present(void);
