// The firmware's Kermit sender against a Kermit of the outside world: Debian's
// gkermit receives files over a pseudo-terminal pair while the simulated device runs
// in realtime mode. The sender runs on the device's USART2 as it does for the boot
// loader; at the far end of USART2 a link writes the device's bytes to the
// pseudo-terminal and injects gkermit's answers back into the simulation, every byte
// untouched, both ways. (gkermit acknowledges Send-Init with more fields than the 13
// the sender knows; the sender takes the ones it knows and ignores the rest.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "coproc_device.h"
#include "kernel/sim_kernel.h"
#include "kivo/core/stream_buffer.h"
#include "kivo_hal/kivo_hal_serial.h"
#include "kivo_hal/kivo_hal_serial_control.h"
#include "models/board/board_serial.h"
#include "models/coproc/kermit_receiver.h"
#include "system/updater/helpers/fkermit.h"

namespace coproc_test {
namespace {

namespace fs = std::filesystem;
using pendrix::coproc::KermitReceiver;

// gkermit is a process of its own and the device runs in realtime mode: every wait
// across the link is in host time, and a loaded machine can starve either side for
// seconds. The sender announces this time-out in its Send-Init (gkermit NAKs a
// device silent for longer, which ends this sender's transfer), and the waits for
// gkermit below allow as much; a transfer that works ends long before.
constexpr uint8_t kLinkTimeoutSeconds = 60;

// gkermit on the slave side of a pseudo-terminal, in a directory of its own.
struct Gkermit {
    int master = -1;
    pid_t pid = -1;

    // `packet_length`: gkermit's longest packet (-e), 0 for its default.
    bool start(const fs::path& dir, int packet_length) {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if(master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
        int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        if(slave < 0) return false;
        termios raw{};
        tcgetattr(slave, &raw);
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
        pid = fork();
        if(pid == 0) {
            if(chdir(dir.c_str()) != 0) _exit(126);
            setsid();
            dup2(slave, 0);
            dup2(slave, 1);
            int err = open("gkermit.stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if(err >= 0) dup2(err, 2);
            close(master);
            // Receive (-r), binary (-i), names as sent (-P), overwrite (-w), quiet (-q),
            // its own per-packet time-out as long as the one the sender announces (-b).
            std::string length = std::to_string(packet_length);
            std::string timeout = std::to_string(kLinkTimeoutSeconds);
            if(packet_length) {
                execlp("gkermit", "gkermit", "-q", "-i", "-P", "-w", "-b", timeout.c_str(), "-e", length.c_str(), "-r",
                       (char*)nullptr);
            } else {
                execlp("gkermit", "gkermit", "-q", "-i", "-P", "-w", "-b", timeout.c_str(), "-r", (char*)nullptr);
            }
            _exit(127);
        }
        close(slave);
        return pid > 0;
    }

    int wait_exit() {
        int status = 0;
        for(int i = 0; i < kLinkTimeoutSeconds * 50; i++) {
            if(waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            poll(nullptr, 0, 20);
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -2;
    }

    ~Gkermit() {
        if(master >= 0) close(master);
    }
};

// The far end of USART2.
struct Link {
    int master = -1;
    std::atomic<bool> stop{false};
    std::thread reader;
    // gkermit -> device: the first packet is looked at (not changed) to count its fields.
    std::vector<uint8_t> first_packet;
    std::atomic<size_t> first_packet_fields{0};

    static void on_byte(void* context, uint8_t byte, bool) {
        auto* self = static_cast<Link*>(context);
        while(write(self->master, &byte, 1) != 1) {
        }
    }

    // Chunks injected and not yet delivered stay owned here (a later run may still
    // deliver them; never destroyed, so those the process ends with are owned too).
    static std::set<std::vector<uint8_t>*>& pending() {
        static auto* chunks = new std::set<std::vector<uint8_t>*>;
        return *chunks;
    }

    static void inject(std::vector<uint8_t> bytes) {
        auto* chunk = new std::vector<uint8_t>(std::move(bytes));
        {
            std::lock_guard<std::mutex> lock(pending_mutex());
            pending().insert(chunk);
        }
        sim_kernel_inject(
            [](void* c) {
                auto* data = static_cast<std::vector<uint8_t>*>(c);
                board_serial_peer_send(BoardSerialUsart2, data->data(), data->size());
                {
                    std::lock_guard<std::mutex> lock(pending_mutex());
                    pending().erase(data);
                }
                delete data;
            },
            chunk);
    }

    static std::mutex& pending_mutex() {
        static std::mutex mutex;
        return mutex;
    }

    void from_gkermit(const uint8_t* data, size_t size) {
        if(first_packet_fields == 0) {
            first_packet.insert(first_packet.end(), data, data + size);
            size_t soh = 0;
            while(soh < first_packet.size() && first_packet[soh] != 0x01) soh++;
            if(soh + 2 <= first_packet.size()) {
                size_t total = soh + 2 + KermitReceiver::unchar(first_packet[soh + 1]) + 1; // through the CR
                if(first_packet.size() >= total) first_packet_fields = total - soh - 6;
            }
        }
        inject(std::vector<uint8_t>(data, data + size));
    }

    void attach(int fd) {
        master = fd;
        BoardSerialPeer peer{};
        peer.on_byte = &Link::on_byte;
        peer.context = this;
        board_serial_attach(BoardSerialUsart2, &peer);
        board_serial_peer_set_baud(BoardSerialUsart2, 921600);
        reader = std::thread([this] {
            uint8_t buffer[4096];
            while(!stop) {
                pollfd p{master, POLLIN, 0};
                if(poll(&p, 1, 20) <= 0) continue;
                ssize_t n = read(master, buffer, sizeof(buffer));
                if(n <= 0) break; // gkermit has gone
                from_gkermit(buffer, static_cast<size_t>(n));
            }
        });
    }

    ~Link() {
        stop = true;
        if(reader.joinable()) reader.join();
    }
};

// The device side: the sender on USART2, fed from the receive interrupt through a
// stream buffer as the boot-loader client does.
struct Sender {
    const Bytes* file;
    size_t position = 0;
    KivoHalSerialHandle* port = nullptr;
    KivoStreamBuffer* rx = nullptr;

    static int32_t read(void* context, uint8_t* buffer, size_t length) {
        auto* self = static_cast<Sender*>(context);
        size_t n = std::min(length, self->file->size() - self->position);
        if(n) memcpy(buffer, self->file->data() + self->position, n);
        self->position += n;
        return static_cast<int32_t>(n);
    }
    static int32_t send(void* context, const uint8_t* buffer, size_t length) {
        auto* self = static_cast<Sender*>(context);
        return static_cast<int32_t>(kivo_hal_serial_tx(self->port, buffer, length, KIVO_HAL_SERIAL_TIMEOUT_FOREVER));
    }
    static void irq(KivoHalSerialHandle* handle, KivoHalSerialRxEvent event, void* context) {
        auto* self = static_cast<Sender*>(context);
        if(!(event & KivoHalSerialRxEventData)) return;
        while(kivo_hal_serial_rx_available(handle)) {
            uint8_t b = kivo_hal_serial_rx(handle);
            kivo_stream_buffer_send(self->rx, &b, 1, 0);
        }
    }

    // True when the transfer completed.
    bool transfer() {
        rx = kivo_stream_buffer_alloc(512, 1);
        port = kivo_hal_serial_control_acquire(KivoHalSerialIdUsart2);
        kivo_hal_serial_init(port, 921600);
        kivo_hal_serial_set_rx_callback(port, &Sender::irq, this);
        kivo_hal_serial_async_rx_start(port, false);

        const kermit_io_t io = {&Sender::read, &Sender::send};
        kermit_t* kermit = kermit_alloc(&io, this);
        bool ok = kermit_start(kermit, kLinkTimeoutSeconds);
        while(ok && kermit_is_active(kermit)) {
            uint8_t chunk[64];
            size_t n = kivo_stream_buffer_receive(rx, chunk, sizeof(chunk), kLinkTimeoutSeconds * 1000u);
            if(n == 0) {
                ok = false; // gkermit fell silent
                break;
            }
            ok = kermit_feed_serial_data(kermit, chunk, n);
        }
        kermit_free(kermit);
        kivo_hal_serial_tx_wait_complete(port);
        kivo_hal_serial_async_rx_stop(port);
        kivo_hal_serial_control_release(port);
        kivo_stream_buffer_free(rx);
        return ok;
    }
};

class GkermitTest : public CoprocDeviceTest {};

TEST_F(GkermitTest, ReceivesFilesByteForByte) {
    ASSERT_EQ(system("command -v gkermit > /dev/null"), 0) << "gkermit is not installed (scripts/setup-deps.sh)";
    struct Case {
        const char* name;
        Bytes file;
        int packet_length;
        uint32_t max_ext; // the extended length gkermit then announces
    };
    Bytes zeros(30000, 0);
    Bytes every_byte;
    for(int i = 0; i < 4096; i++) every_byte.push_back(static_cast<uint8_t>(i * 7 + i / 256));
    const Case cases[] = {
        {"random", random_bytes(120000, 21), 0, 4000},
        {"zeros", zeros, 0, 4000},
        // (gkermit -e 9000 announces 9000 but overflows its own input buffer on a
        // packet of that length with its header; 8000 stays clear of that.)
        {"zeros, long packets", zeros, 8000, 8000},
        {"every byte value", every_byte, 0, 4000},
        {"empty", {}, 0, 4000},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = root / c.name;
        fs::create_directories(dir);
        Gkermit gkermit;
        ASSERT_TRUE(gkermit.start(dir, c.packet_length));
        Link link;
        attach_model = false;
        realtime = true;
        before_run = [&] { link.attach(gkermit.master); };
        bool ok = false;
        Sender sender{&c.file};
        EXPECT_EQ(run([&] { ok = sender.transfer(); }), 0);
        EXPECT_TRUE(ok) << log;
        EXPECT_EQ(gkermit.wait_exit(), 0) << "stderr: " << std::string(
            [&] { auto b = read_host_file(dir / "gkermit.stderr"); return std::string(b.begin(), b.end()); }());
        EXPECT_GT(link.first_packet_fields, 13u); // gkermit's acknowledgement, as it came
        EXPECT_EQ(read_host_file(dir / "FIRMWA.RPS"), c.file);
        EXPECT_TRUE(log_has("File transfer done"));
        EXPECT_TRUE(log_has("max ext len: " + std::to_string(c.max_ext)));
        if(getenv("COPROC_SHOW_LOG")) printf("%s: %zu fields\n%s", c.name, link.first_packet_fields.load(), log.c_str());
    }
}

} // namespace
} // namespace coproc_test
