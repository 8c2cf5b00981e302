#pragma once
// Model of the SiWx917 co-processor as the updater meets it: its ROM boot loader
// on USART2 (menus, baud-rate switch, Kermit reception, installation) and the
// reset and strap lines that select between the boot loader and the installed
// firmware.
//
// Lines. PA4 is the co-processor's reset input and PC7 its boot strap; both have
// pull-ups on the co-processor's side, so released lines read high. Reset low holds
// the co-processor (silent, everything in progress is dropped); on the rising edge
// the strap is sampled: low starts the boot loader, high the installed firmware.
//
// Boot loader dialogue (all texts end in "\r\n" unless said otherwise; every answer
// goes out 1 ms after the character that caused it):
//  - 30 ms after reset: at 115200 baud, the banner
//      "Pendrix co-processor boot ROM", "Enter 'U' to open the boot menu".
//    Anything but "U" is ignored.
//  - "U": the main menu: "==== Boot menu ====", "B  Burn NWP image",
//    "4  Burn M4 image", "b  Change UART Baud Rate", "Enter Next Command".
//    The main menu takes "b", "B" and "4"; other characters are ignored.
//  - "b": the rate menu "Select baud rate", "0 9600", "1 38400", "2 230400",
//    "3 460800", "4 921600", "5 115200"; the choice switches the model's rate at
//    once (the end of the choice's stop bit). At the new rate it waits for a "U"
//    (the leader), answers with four "U" frames (the first feeds the
//    microcontroller's auto-baud detector) and repeats them every 20 ms (50 times
//    at most) until a second "U" arrives; then "Baud Rate was updated
//    successfully!", and 20 ms later (menu_gap_us) the main menu again at the new rate.
//  - "B" (radio stack) asks "Enter Wireless Image No(0-f)", "4" (firmware) asks
//    "Enter M4 Image No(1-f)"; a valid slot digit is answered by
//    "Send NWP firmware(*.rps) " or "Send MCU firmware(*.rps) " (no line end) and
//    the Kermit receiver takes over (see kermit_receiver.h: MAXL 90, extended length
//    4096, each packet answered 50 us after its CR). The model tells the link how
//    many bytes of the packet in progress cannot be answered, so a packet reaches it
//    in one run; each byte keeps its own arrival time.
//  - After the acknowledgement of the break packet: 1 ms later
//    "Installing <n> bytes..."; the installation takes 100 ms plus 2 us per image
//    byte (about 2.1 s for 1 MiB); then "Upgradation Successful" and the image is
//    kept, or "Upgradation Failed" for an empty image; 20 ms (menu_gap_us) later
//    the main menu.
//  - Installed images are written byte for byte to <state>/coproc/nwp_slot<N>.rps
//    (radio stack) and <state>/coproc/m4_slot<N>.rps (firmware), N the slot digit.
//  - With the strap high: 30 ms after reset, at 115200 baud, the banner
//    "Pendrix co-processor firmware", "NWP <size> bytes, M4 <size> bytes" of the
//    images in slots 0 and 1 (0 when none); input is ignored.
//
// Faults (selected by the simulator, see coproc_fault_parse):
//   silent          : nothing at all after a reset into the boot loader
//   no-verdict      : "Installing ..." after the transfer, then nothing
//   fail            : "Upgradation Failed" for every image (nothing is kept)
//   garble-above=R  : while the model's rate is above R baud every byte it sends
//                     or receives is damaged (the link's noise, in both directions)
//   nak=N           : the N-th packet of the first transfer after the model was
//                     created (1 = Send-Init) is answered with a NAK
//   terse           : the verdict ("Upgradation Successful", or "Upgradation
//                     Failed" for an empty image) goes out together with the break
//                     acknowledgement (the installation takes no time), with no
//                     "Installing" line before it and no menu after it
//
// Of what the model sends, the updater relies only on the texts it waits for and on
// the "U" frames of the rate change (which its auto-baud detection needs). The
// "Installing" line, the pauses between texts (menu_gap_us before a menu; 0 sends the
// main menu right behind the rate change's success text) and the splitting of the
// texts into bursts are the model's own: the terse mode and a gap of 0 leave them out,
// so a test can show that the updater does without them.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "models/coproc/kermit_receiver.h"

namespace pendrix::coproc {

enum class FaultKind { None, Silent, NoVerdict, Fail, GarbleAbove, Nak, Terse };

struct Fault {
    FaultKind kind = FaultKind::None;
    uint32_t value = 0; // the rate of garble-above, the packet of nak
};

// "none", "silent", "no-verdict", "fail", "garble-above=BAUD", "nak=N", "terse"; false for
// anything else.
bool coproc_fault_parse(std::string_view text, Fault& fault);

struct CoprocConfig {
    std::string state_dir; // device state directory ("" keeps images in memory only)
    Fault fault;
    uint64_t boot_delay_us = 30000;
    uint64_t answer_delay_us = 1000;
    uint64_t ack_turnaround_us = 50;
    uint64_t install_base_us = 100000;
    uint64_t install_ns_per_byte = 2000;
    uint64_t menu_gap_us = 20000; // before the main menu after a rate change or a verdict
    KermitReceiver::Limits kermit_limits;
};

class CoprocModel {
public:
    enum class Mode {
        Off, // held in reset
        Firmware,
        Silent,
        Banner,
        MainMenu,
        RateMenu,
        RateLeader,
        RateFrames,
        SlotPrompt,
        Kermit,
        Installing,
        NoVerdict,
    };

    explicit CoprocModel(CoprocConfig config);
    ~CoprocModel();
    CoprocModel(const CoprocModel&) = delete;
    CoprocModel& operator=(const CoprocModel&) = delete;

    // Attaches to USART2 and to the reset and strap lines of the board models.
    void attach();
    void detach();

    Mode mode() const { return mode_; }
    uint32_t baud() const { return baud_; }
    // Image in a slot as installed ("nwp" or "m4"); null when none.
    const std::vector<uint8_t>* installed(const std::string& kind, unsigned slot) const;
    // Path an image of that kind and slot is kept at ("" without a state directory).
    std::string image_path(const std::string& kind, unsigned slot) const;
    // Why an installed image could not be kept in its state file ("" when all were).
    const std::string& state_error() const { return state_error_; }
    // Counters for tests and reports.
    unsigned boots_into_loader() const { return boots_into_loader_; }
    unsigned installs_succeeded() const { return installs_succeeded_; }
    unsigned transfers_completed() const { return transfers_completed_; }
    unsigned naks_sent() const { return naks_sent_; }
    // Virtual times (us) of the first Send-Init packet byte and of the break
    // acknowledgement's last byte in the last completed transfer, and its image size.
    uint64_t transfer_start_us() const { return transfer_start_us_; }
    uint64_t transfer_end_us() const { return transfer_end_us_; }
    size_t transfer_bytes() const { return transfer_bytes_; }
    uint32_t transfer_baud() const { return transfer_baud_; }
    // The microcontroller's rate as its divider gives it, during that transfer.
    uint32_t transfer_firmware_baud() const { return transfer_firmware_baud_; }
    // Bytes received and sent during the last completed transfer, and its packets:
    // with them a test can tell link time from idle time.
    uint64_t transfer_rx_bytes() const { return transfer_rx_bytes_; }
    uint64_t transfer_tx_bytes() const { return transfer_tx_bytes_; }
    unsigned transfer_packets() const { return transfer_packets_; }

private:
    static void on_run_cb(void* context, const uint8_t* bytes, size_t count, bool garbled);
    static uint64_t latency_cb(void* context);
    static size_t quiet_cb(void* context);
    static void on_reset_line_cb(void* context, bool level);

    // One byte outside a transfer (menus, prompts); `cause_ns_` holds its arrival.
    void on_byte(uint8_t byte, bool garbled);
    void on_run(const uint8_t* bytes, size_t count, bool garbled);
    void on_reset_line(bool level);
    void boot(bool loader);
    void after(uint64_t delay_us, std::function<void()> action);
    void send(std::string_view text);
    void send_bytes(const std::vector<uint8_t>& bytes);
    void set_baud(uint32_t baud);
    bool garbling() const;
    void main_menu();
    void send_leader_frames(unsigned round);
    // Feeds the bytes of a run from `first` on to the Kermit receiver up to the first
    // one it answers; returns how many it took.
    size_t kermit_bytes(const uint8_t* bytes, size_t count, size_t first);
    void answer_packet(const std::vector<uint8_t>& reply);
    void install();
    // Keeps a good image and returns the verdict text; the model is back at its menu.
    std::string finish_install();
    void load_installed();
    void store(const std::string& kind, unsigned slot, const std::vector<uint8_t>& image);

    struct Pending;

    CoprocConfig config_;
    std::string state_error_;
    bool attached_ = false;
    Mode mode_ = Mode::Firmware;
    uint32_t baud_ = 115200;
    uint64_t epoch_ = 0; // advances on every reset: older scheduled actions lapse
    std::map<uint64_t, Pending*> pending_;
    bool nwp_ = false; // image kind of the current burn
    unsigned slot_ = 0;
    std::unique_ptr<KermitReceiver> kermit_;
    std::map<std::string, std::vector<uint8_t>> images_; // "nwp0", "m41", ...
    unsigned boots_into_loader_ = 0;
    unsigned installs_succeeded_ = 0;
    unsigned transfers_completed_ = 0;
    unsigned naks_sent_ = 0;
    bool nak_fault_used_ = false;
    uint64_t transfer_start_us_ = 0;
    uint64_t transfer_end_us_ = 0;
    size_t transfer_bytes_ = 0;
    uint32_t transfer_baud_ = 0;
    uint32_t transfer_firmware_baud_ = 0;
    uint64_t transfer_rx_bytes_ = 0;
    uint64_t transfer_tx_bytes_ = 0;
    unsigned transfer_packets_ = 0;
    uint64_t rx_bytes_ = 0;
    uint64_t tx_bytes_ = 0;
    bool transfer_started_ = false;
    uint64_t cause_ns_ = 0; // arrival of the byte being handled (0: none, answers count from now)
    std::vector<uint8_t> reply_; // the receiver's answer to a packet
    std::vector<uint8_t> noisy_; // a run as the garbling fault damages it
};

} // namespace pendrix::coproc
