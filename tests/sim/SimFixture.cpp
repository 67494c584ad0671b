/*
 * Builds the inputs the simulator tests share and fills their locations into command texts. SetUp
 * creates two drives and the sample files under the test directory; expand then swaps markers such
 * as @IMAGE@ for the paths of exactly those files, so a file renamed in one place must be renamed
 * in the other.
 */
#include "SimFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace simtest {

namespace {

std::string pattern(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned x = seed;
    for (char& c : bytes) {
        // Unsigned arithmetic wraps, so a seed gives the same bytes on every run and a test can
        // compare contents.
        x = x * 1103515245 + 12345;
        c = static_cast<char>(x >> 16);
    }
    return bytes;
}

std::string wavFile(size_t dataBytes) {
    auto le32 = [](uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8),
                           static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
    };
    // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the fmt chunk and 8 for
    // the data header make 36.
    std::string head = "RIFF" + le32(static_cast<uint32_t>(36 + dataBytes)) + "WAVEfmt " + le32(16);
    head += std::string("\x01\x00\x02\x00", 4) + le32(44100) + le32(44100 * 4) +
            std::string("\x04\x00\x10\x00", 4);
    head += "data" + le32(static_cast<uint32_t>(dataBytes));
    return head + pattern(dataBytes, 7);
}

}  // namespace

void SimFixture::SetUp() {
    sim.ctl({"create", "sr0"});
    sim.ctl({"create", "sr1", "--writes", "CD-R,CD-RW"});
    sim.ctl({"insert", "sr1", "CD-ROM", "--written", "--volid", "TESTDISC"});
    // Must come before remove-medium, while the written disc is still in sr1.
    std::filesystem::copy_file(sim.node("sr1"), sim.path("image.iso"));
    sim.ctl({"remove-medium", "sr1"});
    testsupport::writeFile(sim.path("big.bin"), pattern(3 * 1024 * 1024 + 1000, 3));
    testsupport::writeFile(sim.path("track.wav"), wavFile(882000));
    mkdir(sim.path("data").c_str(), 0755);
    testsupport::writeFile(sim.path("data/hello.txt"), "hello\n");
    testsupport::writeFile(sim.path("data/random.bin"), pattern(200000, 11));
}

std::string SimFixture::expand(const std::string& text) const {
    std::string out = text;
    auto replace = [&out](const std::string& key, const std::string& value) {
        // Searches from the start after each replacement, so a value must not contain its own key
        // or the loop would not end.
        for (size_t at; (at = out.find(key)) != std::string::npos;)
            out.replace(at, key.size(), value);
    };
    replace("@NODE0@", sim.node("sr0"));
    replace("@NODE1@", sim.node("sr1"));
    replace("@IMAGE@", sim.path("image.iso"));
    replace("@BIG@", sim.path("big.bin"));
    replace("@WAV@", sim.path("track.wav"));
    replace("@DIR@", sim.path("data"));
    replace("@TMP@", sim.root());
    replace("@PID@", std::to_string(getpid()));
    return out;
}

std::vector<std::string> SimFixture::expand(const std::vector<std::string>& words) const {
    std::vector<std::string> out;
    for (const std::string& w : words)
        out.push_back(expand(w));
    return out;
}

}  // namespace simtest
