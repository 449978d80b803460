/*
 * Checks that a capture keeps normal and error output apart, and that progress text gets no added
 * newline.
 */
#include <gtest/gtest.h>

#include "driver/console.h"

TEST(Console, LinesAndProgressAreCapturedInOrder) {
    console::Capture cap;
    console::line("Data transferring...  ");
    console::progress(console::format("%8d\r", 586));
    console::error("e: boom");
    EXPECT_EQ(cap.out(), "Data transferring...  \n     586\r");
    EXPECT_EQ(cap.err(), "e: boom\n");
}
