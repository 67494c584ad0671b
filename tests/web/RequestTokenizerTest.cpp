// The request tokenizer over a connection's first-line reader: words, line
// ends, the characters that end a word, and what stays unread.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/SocketReader.h"
#include "foundation/UniqueFd.h"
#include "web/RequestTokenizer.h"

namespace {

// The bytes as the peer sends them, then the end of the connection.
struct Peer {
    explicit Peer(const std::string& bytes) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ours.reset(fds[0]);
        UniqueFd theirs(fds[1]);
        EXPECT_EQ(write(theirs.get(), bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }
    UniqueFd ours;
};

// Tokens as text: words as they are, "EOL" and "EOF".
std::vector<std::string> tokens(const std::string& bytes) {
    Peer peer(bytes);
    SocketReader reader(peer.ours.get(), 4096);
    RequestTokenizer tokenizer(reader);
    std::vector<std::string> seen;
    for (;;) {
        int type = tokenizer.next();
        if (type == RequestTokenizer::kWord)
            seen.push_back(tokenizer.getToken());
        else if (type == RequestTokenizer::kEndOfLine)
            seen.push_back("EOL");
        else
            break;
    }
    seen.push_back("EOF");
    return seen;
}

using Tokens = std::vector<std::string>;

TEST(RequestTokenizer, SplitsRequestLinesAndHeaders) {
    const struct {
        std::string bytes;
        Tokens expected;
    } cases[] = {
        {"GET / HTTP/1.0\r\n\r\n", {"GET", "/", "HTTP/1.0", "EOL", "EOL", "EOF"}},
        {"GET /a:b HTTP/1.0\n", {"GET", "/a", ":", "b", "HTTP/1.0", "EOL", "EOF"}},
        {"Host: x,y\r\n", {"Host", ":", "x", ",", "y", "EOL", "EOF"}},
        {"a\rb", {"a", "EOL", "EOF"}},  // "b" ends with the input
        {"a\rb\n", {"a", "EOL", "b", "EOL", "EOF"}},
        {"\x01\x02 \tdvlp\x7f\n", {"dvlp\x7f", "EOL", "EOF"}},
        {"DVLP\x01rest\n", {"DVLP", "rest", "EOL", "EOF"}},
        {"ab\xFF"
         "cd\n",
         {"EOF"}},  // a byte above 0x7F ends the input
        {"ab \xE9\n", {"ab", "EOF"}},
        {"", {"EOF"}},
        {"::,\n", {":", ":", ",", "EOL", "EOF"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tokens(c.bytes), c.expected) << c.bytes;
}

TEST(RequestTokenizer, WordsEndAfter1024Bytes) {
    const std::string longWord(1030, 'w');
    EXPECT_EQ(tokens(longWord + "\n"),
              (Tokens{longWord.substr(0, 1024), longWord.substr(1024), "EOL", "EOF"}));
}

TEST(RequestTokenizer, LeavesTheRestOfTheLineUnread) {
    Peer peer("DVLPS now\n");
    SocketReader reader(peer.ours.get(), 4096);
    RequestTokenizer tokenizer(reader);
    ASSERT_EQ(tokenizer.next(), RequestTokenizer::kWord);
    EXPECT_EQ(tokenizer.getToken(), "DVLPS");
    EXPECT_EQ(reader.read(), ' ');
    EXPECT_EQ(reader.read(), 'n');
}

}  // namespace
