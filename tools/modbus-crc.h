// The CRC that ends every Modbus RTU frame, for frames built by hand: the
// virtual slave's spoiled replies, and the frames the tests expect.
#pragma once

#include <cstdint>
#include <vector>

// CRC-16/MODBUS (reflected polynomial 0xA001, initial value 0xFFFF),
// appended low byte first.
inline void append_crc(std::vector<uint8_t> &frame)
{
    uint16_t crc = 0xFFFF;
    for (uint8_t byte : frame) {
        crc ^= byte;
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
}
