// createImage's framing of an image stream: the bytes the client receives do
// not depend on how the image arrives, placeholder files become one 702 line,
// and the transfer budget stops at the right sector.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "recording/ImageFraming.h"
#include "support/ExceptionCapture.h"

namespace {

constexpr size_t kSector = ImageFraming::kSectorBytes;

// Sector `n` of a made-up image: bytes that differ from sector to sector.
std::string regularSector(long n) {
    std::string sector(kSector, '\0');
    for (size_t i = 0; i < kSector; ++i)
        sector[i] = static_cast<char>(n * 31 + static_cast<long>(i) * 7 + 1);
    return sector;
}

std::string placeholderSector(const std::string& sizeAndName) {
    std::string sector(kSector, '\0');
    const std::string text = "///... " + sizeAndName + " *";
    sector.replace(0, text.size(), text);
    return sector;
}

// What the client is sent, in order: the batches and the 702 lines as they
// would arrive on the connection; also the size of every batch.
struct Received {
    std::string stream;
    std::vector<size_t> batchSizes;
};

struct Framer {
    explicit Framer(int limitMB)
        : framing(
              limitMB,
              [this](ImageFraming::Batch& batch) {
                  got.stream.append(batch.bytes.get(), batch.size);
                  got.batchSizes.push_back(batch.size);
              },
              [this](const std::string& text) { got.stream += "702 " + text + "\n"; }) {}
    Received got;
    ImageFraming framing;
};

// The lines of a received stream, the raw sector after each 701 line skipped.
std::vector<std::string> linesOf(const std::string& stream) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < stream.size();) {
        const size_t eol = stream.find('\n', at);
        if (eol == std::string::npos)
            break;
        lines.push_back(stream.substr(at, eol - at));
        at = eol + 1 + (lines.back().rfind("701 ", 0) == 0 ? kSector : 0);
    }
    return lines;
}

// Reads up to `size` bytes into the space the framing gives, as readv
// would; returns how many it took.
size_t readInto(ImageFraming& framing, const char* bytes, size_t size) {
    iovec parts[600];
    const int count = framing.readSpace(parts, 600);
    size_t done = 0;
    for (int i = 0; i < count && done < size; ++i) {
        const size_t n = std::min(size - done, parts[i].iov_len);
        memcpy(parts[i].iov_base, bytes + done, n);
        done += n;
    }
    framing.commitRead(done);
    return done;
}

enum class Feed { Copied, ReadDirectly };

// Feeds `image` in pieces of the given sizes (the last repeated), then flushes.
Received frame(const std::string& image, const std::vector<size_t>& pieces, int limitMB = 100,
               Feed feed = Feed::Copied) {
    Framer f(limitMB);
    size_t at = 0;
    for (size_t i = 0; at < image.size(); ++i) {
        const size_t n = std::min(pieces[std::min(i, pieces.size() - 1)], image.size() - at);
        if (feed == Feed::Copied) {
            f.framing.add(image.data() + at, n);
            at += n;
        } else {
            for (size_t end = at + n; at < end;)
                at += readInto(f.framing, image.data() + at, end - at);
        }
    }
    f.framing.flush();
    return f.got;
}

// Ten sectors with a placeholder for a 5000-byte file at sector 3: sectors
// 4 and 5 belong to it and are left out.
struct SampleImage {
    std::string image;
    std::string expected;
};

SampleImage sample() {
    SampleImage s;
    for (long n = 0; n < 10; ++n) {
        if (n == 3) {
            s.image += placeholderSector("5000 big.dat");
            s.expected += "702 5000 big.dat\n";
        } else if (n == 4 || n == 5) {
            s.image += std::string(kSector, 'P');
        } else {
            s.image += regularSector(n);
            s.expected += "701 sector " + std::to_string(n) + "\n" + regularSector(n);
        }
    }
    return s;
}

TEST(ImageFraming, SectorsAndPlaceholderInOrderInOnePiece) {
    const SampleImage s = sample();
    EXPECT_TRUE(frame(s.image, {s.image.size()}).stream == s.expected);
}

TEST(ImageFraming, AnySplitOfTheStreamGivesTheSameAnswer) {
    const SampleImage s = sample();
    // Every cut into two pieces, with and without sending what is batched
    // at the cut (a sector begun then moves to the next batch).
    for (bool flushAtCut : {false, true}) {
        for (size_t cut = 1; cut < s.image.size(); ++cut) {
            Framer f(100);
            f.framing.add(s.image.data(), cut);
            if (flushAtCut)
                f.framing.flush();
            f.framing.add(s.image.data() + cut, s.image.size() - cut);
            f.framing.flush();
            ASSERT_TRUE(f.got.stream == s.expected) << "cut at " << cut;
        }
    }
    // Runs of small and odd pieces, copied or read straight into the batch.
    for (Feed feed : {Feed::Copied, Feed::ReadDirectly})
        for (size_t piece : {1u, 7u, 2047u, 2048u, 2049u, 5000u, 20480u})
            EXPECT_TRUE(frame(s.image, {piece}, 100, feed).stream == s.expected)
                << "pieces of " << piece << (feed == Feed::Copied ? " copied" : " read");
}

TEST(ImageFraming, ReadsStraightIntoTheBatchAcrossBatches) {
    // Three megabytes and a placeholder in the second: batches fill, flush and
    // carry a sector begun into the next.
    std::string image, expected;
    for (long n = 0; n < 1600; ++n) {
        if (n == 700) {
            image += placeholderSector("3000 big.dat");
            expected += "702 3000 big.dat\n";
        } else if (n == 701) {
            image += std::string(kSector, 'P');
        } else {
            image += regularSector(n);
            expected += "701 sector " + std::to_string(n) + "\n" + regularSector(n);
        }
    }
    for (size_t piece : {3001u, 65536u, 1048575u, 1048576u})
        EXPECT_TRUE(frame(image, {piece}, 100, Feed::ReadDirectly).stream == expected)
            << "reads of " << piece;
}

TEST(ImageFraming, IncompleteLastSectorIsNotSent) {
    const SampleImage s = sample();
    Framer f(100);
    f.framing.add(s.image.data(), s.image.size());
    f.framing.add("tail", 4);
    f.framing.flush();
    EXPECT_TRUE(f.got.stream == s.expected);
    EXPECT_EQ(f.framing.sectors(), 10);
}

TEST(ImageFraming, SectorsLeaveInBatchesOfAboutAMegabyte) {
    std::string image;
    for (long n = 0; n < 1200; ++n)
        image += regularSector(n);
    const Received got = frame(image, {65536});
    const size_t perSector = kSector + std::string("701 sector 1199\n").size();
    EXPECT_LE(got.batchSizes.size(), 3u);
    for (size_t size : got.batchSizes)
        EXPECT_LE(size, ImageFraming::kBatchBytes + perSector);
}

struct BudgetCase {
    const char* name;
    int limitMB;
    bool placeholderFirst;  // a placeholder of 5000 bytes (3 sectors) before the rest
    long regularSectors;
    long sentBeforeStop;  // -1: no stop
};

class ImageFramingBudget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(ImageFramingBudget, StopsAtTheFirstSectorBeyondIt) {
    const BudgetCase& c = GetParam();
    std::string image;
    long number = 0;
    if (c.placeholderFirst) {
        image += placeholderSector("5000 big.dat") + std::string(2 * kSector, 'P');
        number = 3;
    }
    const long firstRegular = number;
    for (long n = 0; n < c.regularSectors; ++n)
        image += regularSector(number++);
    Framer f(c.limitMB);
    const std::string message = testsupport::thrownMessage([&] {
        f.framing.add(image.data(), image.size());
        f.framing.flush();
    });
    const std::vector<std::string> lines = linesOf(f.got.stream);
    const long sent = static_cast<long>(std::count_if(
        lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("701 ", 0) == 0; }));
    if (c.sentBeforeStop < 0) {
        EXPECT_EQ(message, "<no exception>");
        EXPECT_EQ(sent, c.regularSectors);
        return;
    }
    EXPECT_EQ(message,
              "The transfer of image files is currently limited by the owner of the server to " +
                  std::to_string(c.limitMB) + " MB!");
    // Everything before the stop reached the client, ending with the last
    // sector the budget allowed.
    EXPECT_EQ(sent, c.sentBeforeStop);
    EXPECT_EQ(lines.size() - static_cast<size_t>(sent), c.placeholderFirst ? 1u : 0u);
    if (c.sentBeforeStop > 0) {
        const std::string last = "701 sector " +
                                 std::to_string(firstRegular + c.sentBeforeStop - 1) + "\n" +
                                 regularSector(firstRegular + c.sentBeforeStop - 1);
        ASSERT_GE(f.got.stream.size(), last.size());
        EXPECT_TRUE(f.got.stream.compare(f.got.stream.size() - last.size(), last.size(), last) ==
                    0);
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, ImageFramingBudget,
                         ::testing::Values(BudgetCase{"NoneAtAll", 0, false, 3, 0},
                                           BudgetCase{"OneMegabyteIs512Sectors", 1, false, 600,
                                                      512},
                                           BudgetCase{"ExactlyTheBudget", 1, false, 512, -1},
                                           BudgetCase{"PlaceholdersCostNothing", 1, true, 512, -1},
                                           BudgetCase{"NoneButAPlaceholder", 0, true, 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
