#pragma once
// The SPI transport: the adapter as an spidev slave (by default /dev/spidev0.0), mode 0,
// 8-bit words, 20 MHz. The host clocks every byte; the adapter clocks out 0 while it
// has nothing to say and starts every answer with a non-zero byte. Frames carry the CRC
// trailer of crc.hpp in both directions.

#include <linux/spi/spidev.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <qorvex/transport/bus.hpp>
#include <qorvex/transport/crc.hpp>

// The one kernel call of the SPI transport: an spidev ioctl request. The path
// constructor binds it to the opened node; tests and the simulator supply their own.
class SpiPort {
public:
    virtual ~SpiPort() = default;
    // Issues `code` (SPI_IOC_WR_MODE, SPI_IOC_WR_BITS_PER_WORD, SPI_IOC_WR_MAX_SPEED_HZ
    // or SPI_IOC_MESSAGE(1)) with `arg`, like ioctl(2): a negative result with errno set
    // on failure.
    virtual int request(unsigned long code, void* arg) = 0;
};

class SpiDevice : public qorvex::Bus {
public:
    // The longest frame or answer, without its trailer, that one exchange can carry.
    static constexpr int kMaxPayload = 1996;

    // Opens the spidev node and writes mode, word size and speed. Throws (const char*)
    // the printed message when the node cannot be opened or configured.
    explicit SpiDevice(std::string device);
    // The same on an already made port: nothing is opened, `port` takes every request.
    // For tests and the simulator.
    SpiDevice(std::string device, std::shared_ptr<SpiPort> port);
    ~SpiDevice() override;

    SpiDevice(const SpiDevice&) = delete;
    SpiDevice& operator=(const SpiDevice&) = delete;

    // Appends the CRC trailer to `frame` (4 bytes of room needed), clocks it out in one
    // transfer and, when asked, polls for the answer with receive().
    bool transmit(char* frame, int length, bool waitForResponse, int timeoutMs, int responseLength,
                  bool faultVerbose) override;
    // One full-duplex transfer: the frame goes out while the answer comes in.
    bool transfer(char* frame, int length, int responseLength) override;
    // Polls one byte at a time (a 200 µs pause between empty polls, 2.5 polls per ms of
    // timeout) until the answer starts, then clocks in the rest in one transfer and
    // checks the trailer. Not an override: receive through qorvex::Bus returns false.
    bool receive(int timeoutMs, int responseLength, bool faultVerbose);
    using qorvex::Bus::receive;
    uint64_t getId() override { return 0; }
    std::string getDeviceName() override { return deviceName_; }

    // One spidev request; a failure prints "[SPI] low level error! ..." and throws
    // "[SPI] low level error!" (const char*).
    void sendMessage(unsigned long request, spi_ioc_transfer* transfer);
    void displayDebugMsg(char* buffer, int length);

protected:
    // Polls as receive() does (at least once), on the clock rather than the poll budget,
    // and clocks in a late answer whole once it begins, so that none of it is left for
    // the next request.
    void dropLateAnswer(int answerLength, int64_t budgetUs) override;
    // The step probe: the request clocked out (what comes in meanwhile is part of the
    // stream), then polls as receive() does and clocks out whatever the adapter holds.
    ProbeOutcome probeLine(char* request, int length,
                           const std::function<bool(const char*, int)>& take,
                           int64_t budgetUs) override;
    int frameAnswer(char* answer, int length) override {
        return static_cast<int>(crc_.addCrcToBuf(answer, static_cast<unsigned int>(length)));
    }

private:
    static constexpr int kTxSize = kMaxPayload + Crc::kTrailerSize;

    void configure();
    // [[noreturn]]: prints `message`, closes the node and throws it.
    [[noreturn]] void failConfig(const char* message);
    // One transfer of `length` bytes through the shared descriptor record.
    void clock(const char* tx, char* rx, int length);

    Crc crc_;
    std::string deviceName_;
    uint8_t bitsPerWord_ = 8;
    uint32_t speed_ = 20000000;
    uint8_t mode_ = SPI_MODE_0;
    int fd_ = -1;
    std::shared_ptr<SpiPort> port_;
    // Reused for every transfer; only the buffers and the length change. Shared by
    // transmit, receive and transfer without a lock of its own: the driver never runs
    // transmit while another thread is in receive or transfer.
    spi_ioc_transfer transfer_{};
    // Held by receive() and transfer() for the whole exchange, released by scope even
    // when a transfer error throws.
    std::mutex mutex_;
    // Outgoing bytes of receive() and transfer(); used under mutex_ only.
    char txBuffer_[kTxSize];
};
