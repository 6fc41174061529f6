// The queued serial library: interrupt-style serial ports with input and output queues.
#pragma once

#include <cstdint>

// Result codes of the operations.
enum AsynchStatus : int {
    asynch_ok = 0,
    asynch_bad_port = 2,   // port number not 1 to 4
    asynch_not_open = 3,
    asynch_queue_full = 7,
    asynch_bad_argument = 8,
    asynch_cannot_open = 9,
};

// setop_a1 option: output flow control by XON/XOFF (value 1 on, 0 off).
constexpr int asynch_option_xonxoff = 5;

// Ports are numbered 1 to 4.
class Asynch {
public:
    virtual ~Asynch() = default;

    // Line format, set before open and kept by it. Speed code 0 to 7 (110 ... 9600 bit/s),
    // parity 0 none / 1 odd / 2 even, stop bits code 0 one / 1 two, data bits code 0-3 = 5-8.
    virtual int init_a1(int port, int speed_code, int parity, int stop_bits, int data_bits,
                        int* line_status, int* modem_status) = 0;
    virtual int open_a2(int port, int input_queue, int output_queue, int irq, int address) = 0;
    virtual int setop_a1(int port, int option, int value) = 0;
    // 0 queued, 7 queue full (byte not taken), 2 bad port, 3 not open.
    virtual int wrtch_a1(int port, std::uint8_t ch) = 0;
    virtual int oqsiz_a1(int port, int* waiting) = 0;
    virtual int oflsh_a1(int port) = 0;
    virtual int close_a2(int port) = 0;
    // Bytes waiting in the input queue. When nothing at all waits (no byte, no key) the real
    // library may block for a short moment (at most 20 ms) until something arrives, so that
    // a polling loop costs next to nothing.
    virtual int qsize_a1(int port, int* waiting, unsigned* port_status) = 0;
    virtual int rdch_a1(int port, std::uint8_t* ch, int* waiting, unsigned* port_status) = 0;

    // Why the port is not open, in Swedish for the operator ("" while it is open or was never
    // asked for).
    virtual const char* problem(int port) = 0;
    // The device the port names ("" where that cannot be told).
    virtual const char* device(int) { return ""; }
};

void install_asynch(Asynch* asynch);
Asynch& current_asynch();

int init_a1(int port, int speed_code, int parity, int stop_bits, int data_bits,
            int* line_status, int* modem_status);
int open_a2(int port, int input_queue, int output_queue, int irq, int address);
int setop_a1(int port, int option, int value);
int wrtch_a1(int port, std::uint8_t ch);
int oqsiz_a1(int port, int* waiting);
int oflsh_a1(int port);
int close_a2(int port);
int qsize_a1(int port, int* waiting, unsigned* port_status);
int rdch_a1(int port, std::uint8_t* ch, int* waiting, unsigned* port_status);
const char* asynch_problem(int port);
const char* asynch_device(int port);
