#ifndef DVP_PROTOCOL_MODBUS_FUNCTIONS_H
#define DVP_PROTOCOL_MODBUS_FUNCTIONS_H

// The Modbus function codes a DVP PLC takes, by the names of the Modbus application protocol.
// The driver sends 01, 02, 03, 05 and 16 (the register-type table names them per type); the
// simulated PLC and the frame decoder know 06 and 15 as well, for general Modbus tools.

#include <cstdint>

constexpr std::uint8_t kReadCoils = 0x01;
constexpr std::uint8_t kReadDiscreteInputs = 0x02;
constexpr std::uint8_t kReadHoldingRegisters = 0x03;
constexpr std::uint8_t kWriteSingleCoil = 0x05;
constexpr std::uint8_t kWriteSingleRegister = 0x06;
constexpr std::uint8_t kWriteMultipleCoils = 0x0F;
constexpr std::uint8_t kWriteMultipleRegisters = 0x10;

#endif // DVP_PROTOCOL_MODBUS_FUNCTIONS_H
