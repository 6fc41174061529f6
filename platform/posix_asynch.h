// The queued serial library over POSIX serial devices (a pty slave too), serviced by the event pump.
#pragma once

#include <memory>
#include <string>

#include "platform/asynch.h"

class SerialPort;

// Port n is the device named by $TAMBURO_COMn, else /dev/ttyS<n-1>. Bytes move only inside these
// operations and inside the event pump (delay, the idle wait of qsize_a1): there is no thread.
class PosixAsynch : public Asynch {
public:
    static constexpr int port_count = 4;
    static constexpr int queue_capacity = 512;

    PosixAsynch();
    ~PosixAsynch() override;
    PosixAsynch(const PosixAsynch&) = delete;
    PosixAsynch& operator=(const PosixAsynch&) = delete;

    int init_a1(int port, int speed_code, int parity, int stop_bits, int data_bits,
                int* line_status, int* modem_status) override;
    // Queue sizes 1 to 512; irq and address are ignored (the device name says where the line is).
    // 9 when the device cannot be opened; problem() then says why.
    int open_a2(int port, int input_queue, int output_queue, int irq, int address) override;
    int setop_a1(int port, int option, int value) override;
    int wrtch_a1(int port, std::uint8_t ch) override;
    int oqsiz_a1(int port, int* waiting) override;
    int oflsh_a1(int port) override;
    int close_a2(int port) override;
    int qsize_a1(int port, int* waiting, unsigned* port_status) override;
    // 8 when the input queue is empty. A line that went away still gives what it had received
    // (qsize_a1 counts it too, while answering 3), then 3.
    int rdch_a1(int port, std::uint8_t* ch, int* waiting, unsigned* port_status) override;
    const char* problem(int port) override;
    const char* device(int port) override;

private:
    SerialPort* at(int port);

    std::unique_ptr<SerialPort> ports_[port_count];
    char bad_port_text_[64] = {};
    std::string device_text_;
};
