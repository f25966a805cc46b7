/*
 * Holds a 64-bit address space as pages allocated on first write, remembers which ranges were
 * written, and computes 32-bit additive checksums. A write is split at page boundaries and its
 * range is then merged into extents_, while an untouched page reads as one shared page of blank_
 * bytes. AddSum32 carries up to three leftover bytes from one update to the next, so a sum does
 * not depend on how the data is cut into pieces.
 */
#include "q880/emu/sparse_memory.h"

#include <algorithm>
#include <cstring>

namespace q880::emu {

// Bytes 01 02 03 followed by 04 05 in a second call: the first call leaves three bytes pending,
// the second completes and adds 0x04030201 and keeps 05.
void AddSum32::update(std::span<const std::uint8_t> data) {
    std::size_t i = 0;
    while (pending_count_ > 0 && pending_count_ < 4 && i < data.size()) {
        pending_[pending_count_++] = data[i++];
    }
    if (pending_count_ == 4) {
        std::uint32_t w;
        std::memcpy(&w, pending_, 4);
        sum_ += w;
        pending_count_ = 0;
    }
    const std::uint8_t* p = data.data() + i;
    std::size_t left = data.size() - i;
    std::uint32_t s = sum_;
    while (left >= 4) {
        std::uint32_t w;
        std::memcpy(&w, p, 4);  // little-endian host
        s += w;
        p += 4;
        left -= 4;
    }
    sum_ = s;
    // At most three bytes are left, and if there are any, pending_ is empty by now: the first loop
    // stops only at a full word or at the end of data.
    for (std::size_t k = 0; k < left; ++k) {
        pending_[pending_count_++] = p[k];
    }
}

// Pads the tail with zeros, so a pending 05 adds 0x00000005. No state changes, and update may be
// called again afterwards.
std::uint32_t AddSum32::finish() const {
    if (pending_count_ == 0) {
        return sum_;
    }
    std::uint8_t word[4] = {0, 0, 0, 0};
    std::memcpy(word, pending_, pending_count_);
    std::uint32_t w;
    std::memcpy(&w, word, 4);
    return sum_ + w;
}

std::uint32_t add_sum32(std::span<const std::uint8_t> data, std::uint32_t start) {
    AddSum32 s(start);
    s.update(data);
    return s.finish();
}

std::uint8_t* SparseMemory::page_for_write(std::uint64_t page_index) {
    if (page_index == cached_index_) {
        return cached_page_;
    }
    auto it = pages_.find(page_index);
    if (it == pages_.end()) {
        auto page = std::make_unique<std::uint8_t[]>(kPageSize);
        // Bytes of the page that are never written must read the same as a page that does not
        // exist.
        std::memset(page.get(), blank_, kPageSize);
        it = pages_.emplace(page_index, std::move(page)).first;
    }
    cached_index_ = page_index;
    // The buffer belongs to a unique_ptr, so this pointer stays valid while the map grows.
    cached_page_ = it->second.get();
    return cached_page_;
}

const std::uint8_t* SparseMemory::blank_page() const {
    if (!blank_page_) {
        blank_page_ = std::make_unique<std::uint8_t[]>(kPageSize);
        std::memset(blank_page_.get(), blank_, kPageSize);
    }
    return blank_page_.get();
}

const std::uint8_t* SparseMemory::page_for_read(std::uint64_t page_index) const {
    if (page_index == cached_index_) {
        return cached_page_;
    }
    auto it = pages_.find(page_index);
    // A read never adds a page, so scanning a large empty range costs no memory beyond the blank
    // page.
    return it == pages_.end() ? blank_page() : it->second.get();
}

void SparseMemory::write(std::uint64_t address, std::span<const std::uint8_t> data) {
    if (data.empty()) {
        return;
    }
    const std::uint64_t begin = address;
    std::size_t done = 0;
    while (done < data.size()) {
        const std::uint64_t index = address / kPageSize;
        const std::size_t offset = static_cast<std::size_t>(address % kPageSize);
        // Cut at the end of the page; later rounds start at offset 0 of the next one.
        const std::size_t n = std::min(data.size() - done, kPageSize - offset);
        std::memcpy(page_for_write(index) + offset, data.data() + done, n);
        done += n;
        address += n;
    }
    mark_written(begin, begin + data.size());
}

void SparseMemory::read(std::uint64_t address, std::span<std::uint8_t> out) const {
    std::size_t done = 0;
    for_each_piece(address, out.size(), [&](std::span<const std::uint8_t> piece) {
        std::memcpy(out.data() + done, piece.data(), piece.size());
        done += piece.size();
    });
}

std::vector<std::uint8_t> SparseMemory::read(std::uint64_t address, std::size_t length) const {
    std::vector<std::uint8_t> out(length);
    read(address, out);
    return out;
}

std::uint32_t SparseMemory::sum32(std::uint64_t address, std::uint64_t length) const {
    AddSum32 s;
    for_each_piece(address, length, [&](std::span<const std::uint8_t> piece) { s.update(piece); });
    return s.finish();
}

// Keeps the ranges sorted, disjoint and with gaps between them. With [0,10) and [20,30) stored,
// writing [10,20) begins at the first, since 10 >= 10, swallows the second and leaves [0,30).
void SparseMemory::mark_written(std::uint64_t begin, std::uint64_t end) {
    // Merge with every range that touches [begin, end).
    auto it = extents_.upper_bound(begin);
    if (it != extents_.begin()) {
        auto prev = std::prev(it);
        if (prev->second >= begin) {
            if (prev->second >= end) {
                return;
            }
            begin = prev->first;
            it = prev;
        }
    }
    while (it != extents_.end() && it->first <= end) {
        end = std::max(end, it->second);
        it = extents_.erase(it);
    }
    extents_.emplace(begin, end);
}

std::vector<Extent> SparseMemory::extents() const {
    std::vector<Extent> out;
    out.reserve(extents_.size());
    for (const auto& [b, e] : extents_) {
        out.push_back({b, e});
    }
    return out;
}

std::uint64_t SparseMemory::bytes_written() const {
    std::uint64_t total = 0;
    for (const auto& [b, e] : extents_) {
        // Ranges never overlap, so a byte written twice counts once.
        total += e - b;
    }
    return total;
}

void SparseMemory::clear() {
    pages_.clear();
    extents_.clear();
    // The cached pointer refers into pages_, so it has to be dropped along with them.
    cached_index_ = ~std::uint64_t{0};
    cached_page_ = nullptr;
}

}  // namespace q880::emu
