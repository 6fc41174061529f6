// The keypad table both ways: the letter a key is labelled with and the code it sends.
#include <gtest/gtest.h>

#include <set>

#include "door/keypad.h"

namespace {

// Holds the module's lookups against a table written out here, so a wrong entry in the module
// cannot confirm itself. The tests go through the table in both directions, then try the other
// inputs: capitals and delete, characters without a key, and codes missing from the table.
struct Key {
    char32_t label;
    std::uint8_t code;
};

// As printed in the keypad decoding table.
constexpr Key table[] = {
    {U'ö', 8},  {U'\b', 13}, {U'e', 21}, {U' ', 32}, {U'q', 35}, {U'g', 40}, {U'l', 41}, {U'k', 42},
    {U'u', 43}, {U'v', 44},  {U'p', 45}, {U'z', 46}, {U'f', 47}, {U'y', 48}, {U'h', 49}, {U'i', 50},
    {U'j', 51}, {U'm', 52},  {U'n', 53}, {U'o', 54}, {U'r', 55}, {U's', 56}, {U't', 57}, {U'x', 61},
    {U'ä', 65}, {U'a', 66},  {U'b', 67}, {U'c', 68}, {U'd', 69}, {U'å', 90},
};

TEST(DoorKeypad, EveryKeyBothWays) {
    // Equal sizes rule out an extra key in the module, which the loop over this table would not
    // notice.
    ASSERT_EQ(door::keypad_keys().size(), std::size(table));
    for (const Key& k : table) {
        EXPECT_EQ(door::keypad_code(k.label), k.code) << static_cast<unsigned>(k.label);
        EXPECT_EQ(door::keypad_label(k.code), k.label) << int(k.code);
    }
}

TEST(DoorKeypad, CapitalsAndDeleteTypeTheSameKeys) {
    EXPECT_EQ(door::keypad_code(U'A'), 66);
    EXPECT_EQ(door::keypad_code(U'Z'), 46);
    EXPECT_EQ(door::keypad_code(U'Å'), 90);
    EXPECT_EQ(door::keypad_code(U'Ä'), 65);
    EXPECT_EQ(door::keypad_code(U'Ö'), 8);
    EXPECT_EQ(door::keypad_code(0x7F), 13);
}

TEST(DoorKeypad, WhatNoKeySends) {
    for (char32_t c : {U'w', U'W', U'1', U'\r', U'é', char32_t(0)}) EXPECT_FALSE(door::keypad_code(c)) << unsigned(c);
    std::set<int> codes;
    for (const Key& k : table) codes.insert(k.code);
    // Covers the 226 codes left after the table's 30. The counter is an int because an 8-bit one
    // would wrap before reaching 256.
    for (int b = 0; b < 256; ++b) {
        if (codes.count(b)) continue;
        EXPECT_FALSE(door::keypad_label(static_cast<std::uint8_t>(b))) << b;
    }
}

}  // namespace
