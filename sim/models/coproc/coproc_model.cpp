/*
 * Emulates a co-processor on USART2 whose reset line and strap pin choose between a firmware
 * banner and a boot ROM menu that changes the baud rate and receives images over Kermit. Bytes
 * arrive in runs through on_run. Outside a transfer each byte drives the on_byte state machine,
 * while during a transfer runs go to the KermitReceiver. Every delayed answer is a Pending
 * scheduled by after() that carries the epoch current when it was scheduled, so bumping epoch_ on
 * reset or leader completion drops older actions. Received images are kept per kind and slot in
 * memory and, with a state directory, in files read at construction.
 */
#include "models/coproc/coproc_model.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "kernel/sim_kernel.h"
#include "models/board/board_gpio.h"
#include "models/board/board_serial.h"

namespace pendrix::coproc {

namespace {
constexpr BoardSerialPort kPort = BoardSerialUsart2;
constexpr uint8_t kResetPin = 4; // PA4
constexpr uint8_t kStrapPin = 7; // PC7
constexpr uint32_t kBootBaud = 115200;
constexpr unsigned kLeaderRounds = 50;
constexpr uint64_t kLeaderRepeatUs = 20000;
// Bytes are XORed with this both ways while the garbling fault is active.
constexpr uint8_t kNoise = 0x5A; // what the garbling fault does to a byte

struct Rate {
    char choice;
    uint32_t baud;
};
// Maps each rate-menu key to the baud it selects. Only these six characters are acted on in the
// rate menu.
constexpr Rate kRates[] = {
    {'0', 9600}, {'1', 38400}, {'2', 230400}, {'3', 460800}, {'4', 921600}, {'5', 115200}};

int hex_digit(uint8_t c) {
    if(c >= '0' && c <= '9') return c - '0';
    if(c >= 'a' && c <= 'f') return c - 'a' + 10;
    if(c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Returns -1 for anything that is not a hex digit, which the slot prompt treats as a key to
    // ignore.
    return -1;
}
} // namespace

bool coproc_fault_parse(std::string_view text, Fault& fault) {
    auto number_after = [&](std::string_view prefix, uint32_t& value) {
        if(text.substr(0, prefix.size()) != prefix) return false;
        std::string_view digits = text.substr(prefix.size());
        // At most 9 digits keeps the value below 1,000,000,000, so the accumulation cannot
        // overflow uint32_t.
        if(digits.empty() || digits.size() > 9) return false;
        uint32_t v = 0;
        for(char c : digits) {
            if(c < '0' || c > '9') return false;
            v = v * 10 + static_cast<uint32_t>(c - '0');
        }
        value = v;
        return true;
    };
    Fault f;
    if(text == "none") {
        f.kind = FaultKind::None;
    } else if(text == "silent") {
        f.kind = FaultKind::Silent;
    } else if(text == "no-verdict") {
        f.kind = FaultKind::NoVerdict;
    } else if(text == "fail") {
        f.kind = FaultKind::Fail;
    } else if(text == "terse") {
        f.kind = FaultKind::Terse;
    } else if(number_after("garble-above=", f.value)) {
        f.kind = FaultKind::GarbleAbove;
    } else if(number_after("nak=", f.value) && f.value > 0) {
        f.kind = FaultKind::Nak;
    } else {
        return false;
    }
    fault = f;
    return true;
}

struct CoprocModel::Pending {
    CoprocModel* model;
    uint64_t epoch;
    std::function<void()> action;
    SimKernelEventId id;
};

CoprocModel::CoprocModel(CoprocConfig config) : config_(std::move(config)) {
    // Images found on disk are available from construction, so boot banners and installed()
    // reflect earlier runs.
    load_installed();
}

CoprocModel::~CoprocModel() {
    detach();
    // Pending events are owned by pending_. They are cancelled before deletion so that no kernel
    // callback can later touch a freed Pending.
    for(auto& [id, pending] : pending_) {
        sim_kernel_cancel(id);
        delete pending;
    }
}

void CoprocModel::attach() {
    BoardSerialPeer peer{};
    peer.on_run = &CoprocModel::on_run_cb;
    peer.latency_ns = &CoprocModel::latency_cb;
    peer.quiet_bytes = &CoprocModel::quiet_cb;
    // Presumably this is the byte the serial link watches for to wake the peer; 0x01 is the Kermit
    // packet mark that kermit_bytes also scans for.
    peer.wake_byte = 0x01; // a packet mark
    peer.context = this;
    board_serial_attach(kPort, &peer);
    board_serial_peer_set_baud(kPort, baud_);
    board_gpio_set_external_pull(&board_gpio_port_a, kResetPin, BoardGpioPullUp);
    board_gpio_set_external_pull(&board_gpio_port_c, kStrapPin, BoardGpioPullUp);
    board_gpio_watch(&board_gpio_port_a, kResetPin, &CoprocModel::on_reset_line_cb, this);
    attached_ = true;
}

void CoprocModel::detach() {
    if(!attached_) return;
    board_gpio_watch(&board_gpio_port_a, kResetPin, nullptr, nullptr);
    board_serial_attach(kPort, nullptr);
    attached_ = false;
}

const std::vector<uint8_t>* CoprocModel::installed(const std::string& kind, unsigned slot) const {
    // Images are keyed by kind followed by the decimal slot, for example "m41" for M4 slot 1.
    auto it = images_.find(kind + std::to_string(slot));
    return it == images_.end() ? nullptr : &it->second;
}

std::string CoprocModel::image_path(const std::string& kind, unsigned slot) const {
    if(config_.state_dir.empty()) return "";
    char name[32];
    // The slot is written in hex, so NWP slot 10 becomes "nwp_slota.rps". An empty state_dir gives
    // no path and keeps images in memory only.
    std::snprintf(name, sizeof(name), "%s_slot%x.rps", kind.c_str(), slot);
    return (std::filesystem::path(config_.state_dir) / "coproc" / name).string();
}

void CoprocModel::load_installed() {
    for(const char* kind : {"nwp", "m4"}) {
        for(unsigned slot = 0; slot < 16; slot++) {
            std::string path = image_path(kind, slot);
            std::error_code ec;
            if(path.empty() || !std::filesystem::exists(path, ec)) continue;
            std::ifstream in(path, std::ios::binary);
            std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if(in.bad() || !in.is_open()) {
                // The simulator checks the slots before a run; an unreadable one
                // counts as holding nothing.
                state_error_ = "cannot read " + path;
                continue;
            }
            images_[kind + std::to_string(slot)] = std::move(data);
        }
    }
}

void CoprocModel::store(const std::string& kind, unsigned slot, const std::vector<uint8_t>& image) {
    // The in-memory image is updated even if the file write fails; the failure only sets
    // state_error_.
    images_[kind + std::to_string(slot)] = image;
    std::string path = image_path(kind, slot);
    if(path.empty()) return;
    // Written beside and renamed over, so a stored image is always a whole one.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::string tmp = path + ".tmp";
    bool written = false;
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        out.close();
        written = out.good();
    }
    if(written) std::filesystem::rename(tmp, path, ec);
    // On a failed write or rename, any temporary file is removed and the previous file at path
    // stays.
    if(!written || ec) {
        std::filesystem::remove(tmp, ec);
        state_error_ = "cannot write the co-processor image " + path;
    }
}

// Answers count from the arrival of the byte that caused them (the link may hand a
// transfer's bytes over in runs, after they arrived). Before an action the model
// takes every byte that arrived before it, so that it sees bytes and its own actions
// in their order in time.
void CoprocModel::after(uint64_t delay_us, std::function<void()> action) {
    auto* pending = new Pending{this, epoch_, std::move(action), 0};
    // Timing starts from the causing byte's end when one is being handled, otherwise from the end
    // of the last byte the link handed over.
    const uint64_t from_ns = cause_ns_ ? cause_ns_ : board_serial_peer_byte_end_ns(kPort);
    pending->id = sim_kernel_schedule_irq_ns(
        from_ns + delay_us * 1000u,
        [](void* context) {
            auto* p = static_cast<Pending*>(context);
            CoprocModel* model = p->model;
            // The Pending removes itself from pending_ before running, so the destructor never
            // cancels or deletes one that has already fired.
            model->pending_.erase(p->id);
            if(model->attached_) board_serial_peer_catch_up(kPort);
            // An action scheduled before the last epoch change is dropped, but its Pending is
            // still freed.
            if(p->epoch == model->epoch_) p->action();
            if(model->attached_) board_serial_peer_changed(kPort);
            delete p;
        },
        pending,
        nullptr);
    pending_[pending->id] = pending;
}

bool CoprocModel::garbling() const {
    // Garbling applies only when the fault is GarbleAbove and the current baud exceeds its value.
    // For example, with garble-above=115200, 230400 garbles and 115200 does not.
    return config_.fault.kind == FaultKind::GarbleAbove && baud_ > config_.fault.value;
}

void CoprocModel::send_bytes(const std::vector<uint8_t>& bytes) {
    if(bytes.empty()) return;
    if(!garbling()) {
        board_serial_peer_send(kPort, bytes.data(), bytes.size());
        return;
    }
    std::vector<uint8_t> damaged(bytes);
    for(auto& b : damaged) b ^= kNoise;
    board_serial_peer_send(kPort, damaged.data(), damaged.size());
}

void CoprocModel::send(std::string_view text) {
    send_bytes(std::vector<uint8_t>(text.begin(), text.end()));
}

void CoprocModel::set_baud(uint32_t baud) {
    baud_ = baud;
    board_serial_peer_set_baud(kPort, baud);
}

uint64_t CoprocModel::latency_cb(void* context) {
    const auto* self = static_cast<const CoprocModel*>(context);
    // In a transfer every answer goes out at least the acknowledgement's turnaround
    // after the byte that caused it, and nothing else depends on a byte's time; the
    // menus act at once (a rate change, the answer to the leader).
    if(self->mode_ != Mode::Kermit) return 0;
    // Returns nanoseconds, the smaller of the two answer delays, and only during a transfer.
    return std::min(self->config_.ack_turnaround_us, self->config_.answer_delay_us) * 1000u;
}

size_t CoprocModel::quiet_cb(void* context) {
    const auto* self = static_cast<const CoprocModel*>(context);
    // Only a transfer under way takes bytes without looking at each: the packet in
    // progress cannot be answered before its end (or its header check).
    if(self->mode_ != Mode::Kermit || !self->transfer_started_ || self->garbling()) return 0;
    return self->kermit_->quiet_bytes();
}

void CoprocModel::on_run_cb(void* context, const uint8_t* bytes, size_t count, bool garbled) {
    static_cast<CoprocModel*>(context)->on_run(bytes, count, garbled);
}

void CoprocModel::on_run(const uint8_t* bytes, size_t count, bool garbled) {
    size_t i = 0;
    while(i < count) {
        if(mode_ == Mode::Kermit) {
            if(!garbling()) {
                i += kermit_bytes(bytes, count, i);
                continue;
            }
            // When garbling, the whole run is copied and the bytes from i onward are unscrambled.
            // kermit_bytes keeps reading the run by index, so offsets stay aligned.
            noisy_.assign(bytes, bytes + count);
            for(size_t j = i; j < count; j++) noisy_[j] ^= kNoise;
            i += kermit_bytes(noisy_.data(), count, i);
            continue;
        }
        // Each menu byte's end time becomes the cause for any answer it schedules, then is cleared
        // so later actions fall back to the link's time.
        cause_ns_ = board_serial_peer_run_byte_end_ns(kPort, i);
        on_byte(bytes[i], garbled);
        cause_ns_ = 0;
        i++;
    }
}

void CoprocModel::on_reset_line_cb(void* context, bool level) {
    static_cast<CoprocModel*>(context)->on_reset_line(level);
}

void CoprocModel::on_reset_line(bool level) {
    // Bytes that arrived before the edge are taken first, so they are handled in the mode that
    // applied when they arrived.
    board_serial_peer_catch_up(kPort);
    // Bumping the epoch drops every pending answer and transfer from before the reset.
    epoch_++;
    kermit_.reset();
    if(!level) {
        mode_ = Mode::Off;
        return;
    }
    // A low strap pin selects the boot ROM, and the external pull-up makes firmware mode the
    // default.
    bool loader = !board_gpio_level(&board_gpio_port_c, kStrapPin);
    set_baud(kBootBaud);
    mode_ = loader ? Mode::Banner : Mode::Firmware;
    board_serial_peer_changed(kPort);
    if(loader) {
        boots_into_loader_++;
        if(config_.fault.kind == FaultKind::Silent) {
            mode_ = Mode::Silent;
            return;
        }
    }
    // The Silent fault returns before this, so a loader boot under that fault never prints its
    // banner.
    after(config_.boot_delay_us, [this, loader] { boot(loader); });
}

void CoprocModel::boot(bool loader) {
    if(loader) {
        send("\r\nPendrix co-processor boot ROM\r\nEnter 'U' to open the boot menu\r\n");
        return;
    }
    auto size_of = [&](bool nwp, unsigned slot) {
        const auto* image = installed(nwp ? "nwp" : "m4", slot);
        return image ? image->size() : size_t{0};
    };
    char banner[128];
    std::snprintf(
        banner, sizeof(banner), "\r\nPendrix co-processor firmware\r\nNWP %zu bytes, M4 %zu bytes\r\n",
        size_of(true, 0), size_of(false, 1));
    send(banner);
}

void CoprocModel::main_menu() {
    mode_ = Mode::MainMenu;
    send("\r\n==== Boot menu ====\r\n"
         "B  Burn NWP image\r\n"
         "4  Burn M4 image\r\n"
         "b  Change UART Baud Rate\r\n"
         "Enter Next Command\r\n");
}

void CoprocModel::send_leader_frames(unsigned round) {
    if(mode_ != Mode::RateFrames) return;
    // 50 rounds 20 ms apart give the leader about one second to answer. After that the model stays
    // in RateFrames and stays silent.
    if(round >= kLeaderRounds) return; // the leader never answered: stay quiet
    send("UUUU");
    after(kLeaderRepeatUs, [this, round] { send_leader_frames(round + 1); });
}

void CoprocModel::on_byte(uint8_t byte, bool garbled) {
    // While garbling, received bytes are unscrambled here too and marked garbled, so the menus
    // ignore them.
    if(garbling()) {
        byte ^= kNoise;
        garbled = true;
    }
    switch(mode_) {
    case Mode::Off:
    case Mode::Firmware:
    case Mode::Silent:
    case Mode::Installing:
    case Mode::NoVerdict:
        return;
    case Mode::Kermit:
        return; // a transfer is taken in runs (on_run)
    default:
        break;
    }
    if(garbled) return; // the menus take only clean characters

    switch(mode_) {
    case Mode::Banner:
        if(byte == 'U') {
            // The mode changes at once and the menu text follows after the answer delay, so a
            // second 'U' in between is not taken as the banner key again.
            mode_ = Mode::MainMenu;
            after(config_.answer_delay_us, [this] { main_menu(); });
        }
        break;
    case Mode::MainMenu:
        if(byte == 'b') {
            mode_ = Mode::RateMenu;
            after(config_.answer_delay_us, [this] {
                send("\r\nSelect baud rate\r\n0 9600\r\n1 38400\r\n2 230400\r\n3 460800\r\n4 921600\r\n5 115200\r\n");
            });
        } else if(byte == 'B' || byte == '4') {
            nwp_ = byte == 'B';
            mode_ = Mode::SlotPrompt;
            after(config_.answer_delay_us, [this] {
                send(nwp_ ? "\r\nEnter Wireless Image No(0-f)\r\n" : "\r\nEnter M4 Image No(1-f)\r\n");
            });
        }
        break;
    case Mode::RateMenu:
        for(const Rate& rate : kRates) {
            if(byte != static_cast<uint8_t>(rate.choice)) continue;
            // The new baud applies immediately, with no acknowledgement. The host is expected to
            // switch and send 'U' at the new rate.
            set_baud(rate.baud);
            mode_ = Mode::RateLeader;
        }
        break;
    case Mode::RateLeader:
        if(byte == 'U') {
            mode_ = Mode::RateFrames;
            after(config_.answer_delay_us, [this] { send_leader_frames(0); });
        }
        break;
    case Mode::RateFrames:
        if(byte == 'U') {
            mode_ = Mode::MainMenu;
            // Bumping the epoch drops the pending leader-frame repeat, and any other pending
            // action with it.
            epoch_++; // ends the repeated frames
            send("Baud Rate was updated successfully!\r\n");
            // A gap of 0 sends the menu in the same call, right behind the confirmation.
            if(config_.menu_gap_us == 0) {
                main_menu();
            } else {
                after(config_.menu_gap_us, [this] { main_menu(); });
            }
        }
        break;
    case Mode::SlotPrompt: {
        int slot = hex_digit(byte);
        // The M4 prompt accepts slots 1..f only; 0 and any non-hex byte are ignored and the prompt
        // stays.
        if(slot < 0 || (!nwp_ && slot == 0)) break;
        slot_ = static_cast<unsigned>(slot);
        mode_ = Mode::Kermit;
        transfer_started_ = false;
        kermit_ = std::make_unique<KermitReceiver>(config_.kermit_limits);
        // The NAK fault arms only until a NAK has been sent once in this model's lifetime, so
        // later transfers run clean.
        if(config_.fault.kind == FaultKind::Nak && !nak_fault_used_) {
            kermit_->set_nak_on_packet(config_.fault.value);
        }
        after(config_.answer_delay_us, [this] {
            send(nwp_ ? "\r\nSend NWP firmware(*.rps) " : "\r\nSend MCU firmware(*.rps) ");
        });
        break;
    }
    default:
        break;
    }
}

size_t CoprocModel::kermit_bytes(const uint8_t* bytes, size_t count, size_t first) {
    size_t i = first;
    if(!transfer_started_) {
        while(i < count && bytes[i] != 0x01) i++; // line noise before the first packet
        // Noise before the first packet is consumed whole, and the transfer has not started yet.
        if(i == count) return count - first;
        transfer_started_ = true;
        rx_bytes_ = 0;
        tx_bytes_ = 0;
        // Transfer start is the end of the mark byte minus one 10-bit byte time. For example, at
        // 115200 baud that is 86 us earlier.
        transfer_start_us_ = board_serial_peer_run_byte_end_ns(kPort, i) / 1000u - 10000000ULL / baud_;
    }
    reply_.clear();
    const unsigned naks_before = kermit_->naks_sent();
    const size_t taken = kermit_->feed_some(bytes + i, count - i, reply_);
    rx_bytes_ += taken;
    i += taken;
    // The receiver reports NAKs cumulatively, so a change during this feed counts as one
    // model-level NAK.
    if(kermit_->naks_sent() != naks_before) {
        naks_sent_++;
        if(config_.fault.kind == FaultKind::Nak) nak_fault_used_ = true;
    }
    if(reply_.empty()) return i - first;
    // The answer counts from the arrival of the packet's last byte.
    cause_ns_ = board_serial_peer_run_byte_end_ns(kPort, i - 1);
    answer_packet(reply_);
    cause_ns_ = 0;
    return i - first;
}

void CoprocModel::answer_packet(const std::vector<uint8_t>& reply) {
    tx_bytes_ += reply.size();
    // Done means the receiver accepted the final packet. Statistics below are captured then,
    // before any install delay.
    bool done = kermit_->status() == KermitReceiver::Status::Done;
    // Under Terse the model leaves the transfer before the acknowledgement goes out, and the
    // verdict is appended to that same send.
    if(done && config_.fault.kind == FaultKind::Terse) {
        // The verdict right behind the break acknowledgement, in one go.
        mode_ = Mode::Installing;
        after(config_.ack_turnaround_us, [this, reply] {
            std::vector<uint8_t> answer(reply);
            const std::string verdict = finish_install();
            answer.insert(answer.end(), verdict.begin(), verdict.end());
            send_bytes(answer);
            kermit_.reset();
        });
    } else {
        after(config_.ack_turnaround_us, [this, reply] { send_bytes(reply); });
    }
    if(!done) return;

    transfers_completed_++;
    transfer_bytes_ = kermit_->file().size();
    transfer_baud_ = baud_;
    transfer_firmware_baud_ = board_serial_firmware_baud(kPort);
    transfer_rx_bytes_ = rx_bytes_;
    transfer_tx_bytes_ = tx_bytes_;
    transfer_packets_ = kermit_->packets_received();
    // The estimated end is the last byte's time plus the turnaround plus the reply's byte time.
    // For example, a 10-byte reply at 115200 baud adds 868 us.
    transfer_end_us_ = cause_ns_ / 1000u + config_.ack_turnaround_us + reply.size() * 10000000ULL / baud_;
    if(config_.fault.kind == FaultKind::Terse) return;
    mode_ = Mode::Installing;
    after(config_.ack_turnaround_us + config_.answer_delay_us, [this] {
        send("\r\nInstalling " + std::to_string(kermit_->file().size()) + " bytes...\r\n");
        if(config_.fault.kind == FaultKind::NoVerdict) {
            mode_ = Mode::NoVerdict;
            return;
        }
        // The install delay is microseconds: base plus size × ns per byte / 1000. For example,
        // 100000 bytes at 2000 ns per byte add 200000 us.
        uint64_t duration = config_.install_base_us + kermit_->file().size() * config_.install_ns_per_byte / 1000;
        after(duration, [this] { install(); });
    });
}

std::string CoprocModel::finish_install() {
    const auto& image = kermit_->file();
    // An empty file or the Fail fault reports failure and stores nothing, but either way the model
    // returns to the main menu.
    bool ok = !image.empty() && config_.fault.kind != FaultKind::Fail;
    if(ok) {
        store(nwp_ ? "nwp" : "m4", slot_, image);
        installs_succeeded_++;
    }
    mode_ = Mode::MainMenu;
    return ok ? "Upgradation Successful\r\n" : "Upgradation Failed\r\n";
}

void CoprocModel::install() {
    send(finish_install());
    // The receiver is dropped after the verdict, and the main menu follows after the configured
    // gap.
    kermit_.reset();
    after(config_.menu_gap_us, [this] { main_menu(); });
}

} // namespace pendrix::coproc
