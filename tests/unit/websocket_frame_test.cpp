#include "conn/websocket_frame.h"

#include <gtest/gtest.h>

#include <string>

namespace pairhub {
namespace {

// Each length encoding at both ends of its range: the header a client expects, and a frame that
// counts as whole only once every byte of it is there.
TEST(WebSocketFrame, TextFramesUseTheShortestLengthAndAreWholeOnlyWithTheirLastByte) {
    struct Case {
        std::size_t payload;
        std::string header;
    };
    const Case cases[] = {
        {0, std::string("\x81\x00", 2)},
        {125, "\x81\x7d"},
        {126, std::string("\x81\x7e\x00\x7e", 4)},
        {65535, "\x81\x7e\xff\xff"},
        {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        const std::string payload(c.payload, 'p');
        const std::string frame = *make_text_frame(payload).bytes;
        ASSERT_EQ(frame.size(), c.header.size() + c.payload);
        EXPECT_EQ(frame.substr(0, c.header.size()), c.header);
        EXPECT_EQ(frame.substr(c.header.size()), payload);
        EXPECT_EQ(whole_frame_size(frame), frame.size());
        EXPECT_EQ(whole_frame_size(frame + "\x89"), frame.size());
        for (std::size_t cut :
             {std::size_t{0}, std::size_t{1}, c.header.size() - 1, frame.size() - 1}) {
            if (cut < frame.size()) {
                EXPECT_EQ(whole_frame_size(std::string_view(frame).substr(0, cut)), 0u) << cut;
            }
        }
    }
    // A masked frame's four mask bytes belong to its header.
    EXPECT_EQ(whole_frame_size(std::string("\x89\x82mask!!", 8)), 8u);
    EXPECT_TRUE(is_close_frame(std::string("\x88\x02\x03\xe8", 4)));
    EXPECT_FALSE(is_close_frame(*make_text_frame("x").bytes));
}

}  // namespace
}  // namespace pairhub
