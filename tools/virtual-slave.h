// What the virtual slave does that the tests driving it must know, named
// once for both.
#pragma once

// How long the late fault holds back a correct reply: past libmodbus's
// half-second wait for it, and less than its second one.
constexpr int kLateReplyMilliseconds = 700;
