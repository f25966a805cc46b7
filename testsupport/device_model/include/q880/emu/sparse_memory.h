// Byte-addressed sparse memory: 64 KiB pages allocated on first write, plus the
// merged list of ranges ever written. Unwritten bytes read as the blank byte.
// Used for the FEL memory map (32-bit addresses) and for the storage (byte
// offsets = sector * 512), so 64 MiB of flash costs 1024 pages, not a byte map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

namespace q880::emu {

// The device's checksum: wrapping sum of little-endian u32 words, a last partial
// word completed with zero bytes. Streaming form; update() in any pieces.
class AddSum32 {
  public:
    explicit AddSum32(std::uint32_t start = 0) : sum_(start) {}
    void update(std::span<const std::uint8_t> data);
    std::uint32_t finish() const;

  private:
    std::uint32_t sum_;
    std::uint8_t pending_[4] = {};
    unsigned pending_count_ = 0;
};

std::uint32_t add_sum32(std::span<const std::uint8_t> data, std::uint32_t start = 0);

struct Extent {
    std::uint64_t begin;  // first byte
    std::uint64_t end;    // one past the last byte
    friend bool operator==(const Extent&, const Extent&) = default;
};

class SparseMemory {
  public:
    static constexpr std::size_t kPageSize = 64 * 1024;

    explicit SparseMemory(std::uint8_t blank = 0) : blank_(blank) {}
    SparseMemory(const SparseMemory&) = delete;
    SparseMemory& operator=(const SparseMemory&) = delete;
    SparseMemory(SparseMemory&&) = default;
    SparseMemory& operator=(SparseMemory&&) = default;

    void write(std::uint64_t address, std::span<const std::uint8_t> data);
    void read(std::uint64_t address, std::span<std::uint8_t> out) const;
    std::vector<std::uint8_t> read(std::uint64_t address, std::size_t length) const;
    // add_sum32 over [address, address + length), blank bytes included.
    std::uint32_t sum32(std::uint64_t address, std::uint64_t length) const;
    // Calls fn(span) for consecutive pieces of [address, address + length), without copying
    // written pages (blank runs come from a shared blank page).
    template <typename Fn>
    void for_each_piece(std::uint64_t address, std::uint64_t length, Fn&& fn) const;

    // Written ranges, merged and in address order.
    std::vector<Extent> extents() const;
    // Total bytes inside the written ranges.
    std::uint64_t bytes_written() const;
    std::size_t page_count() const { return pages_.size(); }
    std::uint8_t blank() const { return blank_; }
    void clear();

  private:
    std::uint8_t* page_for_write(std::uint64_t page_index);
    const std::uint8_t* page_for_read(std::uint64_t page_index) const;
    const std::uint8_t* blank_page() const;
    void mark_written(std::uint64_t begin, std::uint64_t end);

    std::uint8_t blank_;
    std::map<std::uint64_t, std::unique_ptr<std::uint8_t[]>> pages_;
    std::map<std::uint64_t, std::uint64_t> extents_;  // begin -> end
    mutable std::unique_ptr<std::uint8_t[]> blank_page_;
    // One-entry cache: consecutive chunks nearly always hit the same page.
    std::uint64_t cached_index_ = ~std::uint64_t{0};
    std::uint8_t* cached_page_ = nullptr;
};

template <typename Fn>
void SparseMemory::for_each_piece(std::uint64_t address, std::uint64_t length, Fn&& fn) const {
    while (length > 0) {
        const std::uint64_t index = address / kPageSize;
        const std::size_t offset = static_cast<std::size_t>(address % kPageSize);
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(length, kPageSize - offset));
        const std::uint8_t* page = page_for_read(index);
        fn(std::span<const std::uint8_t>(page + offset, n));
        address += n;
        length -= n;
    }
}

}  // namespace q880::emu
