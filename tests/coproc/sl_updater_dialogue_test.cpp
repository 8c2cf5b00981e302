// The boot loader dialogue on its own: received text in, actions out, with the Kermit
// receiver of the co-processor model at the far end of the image transfer. No device,
// no port, no timers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo/core/log.h"
#include "models/coproc/kermit_receiver.h"
#include "system/updater/sl_updater/sl_updater_dialogue.h"

using pendrix::coproc::KermitReceiver;

namespace {

// The link: the image the sender reads, and the receiver that answers what it sends.
struct Link {
    std::vector<uint8_t> image;
    size_t position = 0;
    KermitReceiver receiver;
    std::vector<uint8_t> answers; // the receiver's answers not yet handed to the dialogue
    bool refuse_sends = false; // the port takes nothing

    static int32_t read(void* context, uint8_t* buffer, size_t length) {
        auto* link = static_cast<Link*>(context);
        size_t n = std::min(length, link->image.size() - link->position);
        std::copy_n(link->image.begin() + static_cast<long>(link->position), n, buffer);
        link->position += n;
        return static_cast<int32_t>(n);
    }
    static int32_t send(void* context, const uint8_t* buffer, size_t length) {
        auto* link = static_cast<Link*>(context);
        if(link->refuse_sends) return 0;
        for(size_t i = 0; i < length; i++) link->receiver.feed(buffer[i], link->answers);
        return static_cast<int32_t>(length);
    }
};

const kermit_io_t link_io = {Link::read, Link::send};

// What the client did, one word per action: "U" for a sent character, "rate", "uploaded",
// "stop".
struct Client {
    Link link;
    kermit_t* kermit = kermit_alloc(&link_io, &link);
    SlUpdaterDialogue* dialogue = sl_updater_dialogue_alloc(kermit);
    std::vector<std::string> actions;
    std::vector<int> pauses;
    unsigned steps = 0;

    Client(bool stack, uint8_t throttle) { sl_updater_dialogue_reset(dialogue, stack, throttle); }
    ~Client() {
        sl_updater_dialogue_free(dialogue);
        kermit_free(kermit);
    }

    // One burst, then steps for as long as the dialogue asks, as the client runs them.
    void burst(const std::string& text) {
        sl_updater_dialogue_receive(dialogue, reinterpret_cast<const uint8_t*>(text.data()), text.size());
        SlUpdaterStep step;
        do {
            sl_updater_dialogue_step(dialogue, &step);
            steps++;
            for(uint8_t i = 0; i < step.count; i++) {
                const SlUpdaterAction& a = step.actions[i];
                switch(a.type) {
                case SlUpdaterActionSend:
                    actions.push_back(std::string(1, a.character));
                    pauses.push_back(a.pause_ms);
                    break;
                case SlUpdaterActionChangeBaudRate:
                    actions.push_back("rate");
                    break;
                case SlUpdaterActionUploadComplete:
                    actions.push_back("uploaded");
                    break;
                case SlUpdaterActionStop:
                    actions.push_back("stop");
                    break;
                }
            }
        } while(step.again);
    }
    // The receiver's answers so far, as one burst.
    void answers(const std::string& after = "") {
        std::string text(link.answers.begin(), link.answers.end());
        link.answers.clear();
        burst(text + after);
    }
    std::string joined() const {
        std::string out;
        for(const auto& a : actions) out += (out.empty() ? "" : " ") + a;
        return out;
    }
};

const char* const kMenu = "0 9600\r\n1 38400\r\n2 230400\r\n3 460800\r\n4 921600\r\n5 115200\r\n";

class SlUpdaterDialogueTest : public ::testing::Test {
protected:
    void SetUp() override { kivo_log_set_level(KivoLogLevelNone); }
};

TEST_F(SlUpdaterDialogueTest, WholeInstallationOneTextPerBurst) {
    struct Case {
        bool stack;
        const char* slot_prompt;
        const char* send_prompt;
        const char* verdict;
        const char* expected;
        Si917BootloaderState end;
    };
    const Case cases[] = {
        {false, "Enter M4 Image No(1-f)", "Send MCU firmware(*.rps)", "Upgradation Successful",
         "U b rate U 4 1 uploaded stop", Si917BootloaderStateInstallSuccess},
        {true, "Enter Wireless Image No(0-f)", "Send NWP firmware(*.rps) ", "Upgradation Successful",
         "U b rate U B 0 uploaded stop", Si917BootloaderStateInstallSuccess},
        {false, "Enter M4 Image No(1-f)", "Send MCU firmware(*.rps)", "Upgradation Failed",
         "U b rate U 4 1 uploaded stop", Si917BootloaderStateInstallFail},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        Client client(c.stack, 0);
        client.link.image = std::vector<uint8_t>(700, 0x5A);
        client.burst("\r\nEnter 'U' to continue\r\n");
        client.burst("Change UART Baud Rate\r\n");
        client.burst(kMenu);
        client.burst("Baud Rate was updated successfully!\r\n");
        client.burst("Enter Next Command\r\n");
        client.burst(c.slot_prompt);
        client.burst(c.send_prompt);
        // Every answer of the receiver in a burst of its own, until the transfer is done.
        while(client.dialogue->state == Si917BootloaderStateKermitSend && !client.link.answers.empty()) client.answers();
        ASSERT_EQ(client.link.receiver.status(), KermitReceiver::Status::Done);
        EXPECT_EQ(client.link.receiver.file(), client.link.image);
        client.burst(std::string("\r\n") + c.verdict + "\r\n");
        EXPECT_EQ(client.joined(), c.expected);
        EXPECT_EQ(client.dialogue->state, c.end);
        // The image type goes out 10 ms after its prompt, every other character at once.
        std::vector<int> expected_pauses = {0, 0, 0, 10, 0};
        EXPECT_EQ(client.pauses, expected_pauses);
    }
}

// Texts that come together, split, late or among noise: the dialogue takes each where
// it is and leaves what follows a match for the next state.
TEST_F(SlUpdaterDialogueTest, TextsInAnyBursts) {
    struct Case {
        const char* name;
        std::vector<std::string> bursts;
        const char* expected;
        Si917BootloaderState end;
    };
    const std::string menu = kMenu;
    const Case cases[] = {
        {"leader text split over two bursts", {"Enter '", "U' now"}, "U", Si917BootloaderStateBoot},
        {"the whole menu in one burst up to the rate change",
         {"Enter 'U'\r\nChange UART Baud Rate\r\n" + menu}, "U b rate", Si917BootloaderStateChangeBaudRateNewLeader},
        {"a leader on every burst until the rate is confirmed",
         {"Enter 'U'", "Change UART Baud Rate\r\n", menu, "x", "y", "Baud Rate was updated successfully!"},
         "U b rate U U U", Si917BootloaderStateSetImageType},
        {"prompts right behind the confirmation are taken at once",
         {"Enter 'U'", "Change UART Baud Rate\r\n", menu,
          "Baud Rate was updated successfully!\r\nEnter Next Command\r\nEnter M4 Image No(1-f)"},
         "U b rate U 4 1", Si917BootloaderStateKermitInit},
        {"a prompt split after the confirmation",
         {"Enter 'U'", "Change UART Baud Rate\r\n", menu, "Baud Rate was updated successfully!\r\nEnter Next Com",
          "mand"},
         "U b rate U 4", Si917BootloaderStateSetImageSlot},
        {"a text completed by a later burst", {"Enter 'U'", "Change UART Baud Rate", "\r\n"}, "U b",
         Si917BootloaderStateChangeBaudRate},
        {"noise far longer than the text holds before it", {std::string(3000, '.') + "Enter 'U'"}, "U",
         Si917BootloaderStateBoot},
        {"a text cut by the noise limit is found once whole",
         {std::string(1020, '.') + "Enter '", "U'"}, "U", Si917BootloaderStateBoot},
        {"nothing awaited", {"Enter U", "Change UART Baud Rate\r\n"}, "", Si917BootloaderStateInit},
        {"the firmware's prompts do not answer for the stack's",
         {"Enter 'U'", "Change UART Baud Rate\r\n", menu, "Baud Rate was updated successfully!", "Enter Next Command",
          "Enter Wireless Image No(0-f)"},
         "U b rate U 4", Si917BootloaderStateSetImageSlot},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(false, 0);
        for(const auto& b : c.bursts) client.burst(b);
        EXPECT_EQ(client.joined(), c.expected);
        EXPECT_EQ(client.dialogue->state, c.end);
    }
}

// The boot loader may follow its last acknowledgement with the verdict in the same
// burst: the bytes after the transfer are its text and decide the run.
TEST_F(SlUpdaterDialogueTest, VerdictInTheBurstOfTheLastAcknowledgement) {
    Client client(false, 2);
    client.link.image = std::vector<uint8_t>(300, 0x11);
    for(const std::string& text : {std::string("Enter 'U'"), std::string("Change UART Baud Rate\r\n"), std::string(kMenu),
                                   std::string("Baud Rate was updated successfully!"), std::string("Enter Next Command"),
                                   std::string("Enter M4 Image No(1-f)"), std::string("Send MCU firmware(*.rps)")}) {
        client.burst(text);
    }
    while(client.dialogue->state == Si917BootloaderStateKermitSend && client.link.receiver.status() != KermitReceiver::Status::Done) {
        ASSERT_FALSE(client.link.answers.empty());
        client.answers();
    }
    // The last acknowledgement (of the break packet) is still to be handed over.
    ASSERT_FALSE(client.link.answers.empty());
    client.answers("Upgradation Successful");
    EXPECT_EQ(client.joined(), "U b rate U 4 1 uploaded stop");
    EXPECT_EQ(client.dialogue->state, Si917BootloaderStateInstallSuccess);
}

// A receiver that refuses the transfer ends the run with a stop and nothing else: no
// upload reported, no step on the text after it.
TEST_F(SlUpdaterDialogueTest, KermitErrorStopsWithoutAnUpload) {
    Client client(true, 0);
    client.link.receiver.set_nak_on_packet(1);
    for(const std::string& text : {std::string("Enter 'U'"), std::string("Change UART Baud Rate\r\n"), std::string(kMenu),
                                   std::string("Baud Rate was updated successfully!"), std::string("Enter Next Command"),
                                   std::string("Enter Wireless Image No(0-f)"), std::string("Send NWP firmware(*.rps) ")}) {
        client.burst(text);
    }
    client.answers("Upgradation Successful");
    EXPECT_EQ(client.joined(), "U b rate U B 0 stop");
    EXPECT_EQ(client.dialogue->state, Si917BootloaderStateKermitSend);
}

// A Send-Init that cannot go out ends the run at once, even with more text in the same
// burst: one stop, and the text is not taken for the receiver's.
TEST_F(SlUpdaterDialogueTest, FailedStartStopsOnce) {
    Client client(false, 0);
    client.link.refuse_sends = true;
    for(const std::string& text : {std::string("Enter 'U'"), std::string("Change UART Baud Rate\r\n"), std::string(kMenu),
                                   std::string("Baud Rate was updated successfully!"), std::string("Enter Next Command"),
                                   std::string("Enter M4 Image No(1-f)")}) {
        client.burst(text);
    }
    client.burst("Send MCU firmware(*.rps)\x01#Y\r\nUpgradation Successful");
    EXPECT_EQ(client.joined(), "U b rate U 4 1 stop");
}

} // namespace
