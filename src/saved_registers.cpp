// SPDX-License-Identifier: MIT
// The clearing of the registers that the kernel saved in a signal's frame,
// by the frame's layout on each processor whose layout is known.

#include "saved_registers.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <ucontext.h>

namespace mk_vpn_key {
namespace {

#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__)

// The size bytes that start at place.
std::span<unsigned char> bytes_at(void *place, std::size_t size) noexcept {
    return {static_cast<unsigned char *>(place), size};
}

// Clears bytes [start, end) of area, as far as it reaches; returns how many.
std::size_t clear_bytes(std::span<unsigned char> area, std::size_t start,
                        std::size_t end) noexcept {
    end = std::min(end, area.size());
    if (start >= end) {
        return 0;
    }
    explicit_bzero(area.subspan(start, end - start).data(), end - start);
    return end - start;
}

std::uint32_t read_word(std::span<unsigned char const> area, std::size_t at) noexcept {
    std::uint32_t word = 0;
    if (at + sizeof word <= area.size()) {
        std::memcpy(&word, area.subspan(at, sizeof word).data(), sizeof word);
    }
    return word;
}

#endif

#if defined(__x86_64__) || defined(__i386__)

// The kernel's signal frame holds what FXSAVE writes, and after it what
// XSAVE adds, in the standard layout: the x87 and SSE registers from byte
// 32, the XSAVE header at 512, every further component (the upper halves
// of the AVX and AVX-512 registers among them) from 576. The kernel notes
// the whole area's size at byte 480, in bytes that the processor leaves to
// software from 464, which it marks at 464.
constexpr std::size_t fxsave_registers = 32;
constexpr std::size_t fxsave_software_bytes = 464;
constexpr std::size_t fxsave_size = 512;
constexpr std::size_t xsave_components = 576;
constexpr std::uint32_t xsave_in_frame = 0x46505853;
constexpr std::size_t xsave_size_note = fxsave_software_bytes + 16;

std::size_t clear_fxsave_and_xsave(void *place) noexcept {
    auto const fxsave = bytes_at(place, fxsave_size);
    auto cleared = clear_bytes(fxsave, fxsave_registers, fxsave_software_bytes);
    if (read_word(fxsave, fxsave_software_bytes) == xsave_in_frame) {
        auto const size = read_word(fxsave, xsave_size_note);
        cleared += clear_bytes(bytes_at(place, size), xsave_components, size);
    }
    return cleared;
}

#endif

#if defined(__i386__)

// A 32-bit frame starts with the old FSAVE layout, its eight x87 registers
// at byte 28; a zero marker at byte 110 says that the FXSAVE area follows
// at byte 112.
constexpr std::size_t fsave_registers = 28;
constexpr std::size_t fsave_registers_end = 108;
constexpr std::size_t fsave_marker = 110;
constexpr std::size_t fsave_size = 112;

std::size_t clear_frame(ucontext_t &context) noexcept {
    void *const place = context.uc_mcontext.fpregs;
    if (place == nullptr) {
        return 0;
    }
    auto const fsave = bytes_at(place, fsave_size);
    auto cleared = clear_bytes(fsave, fsave_registers, fsave_registers_end);
    std::uint16_t marker = 1;
    std::memcpy(&marker, fsave.subspan(fsave_marker, sizeof marker).data(), sizeof marker);
    if (marker == 0) {
        cleared += clear_fxsave_and_xsave(
            bytes_at(place, fsave_size + fxsave_size).subspan(fsave_size).data());
    }
    return cleared;
}

#elif defined(__x86_64__)

std::size_t clear_frame(ucontext_t &context) noexcept {
    void *const place = context.uc_mcontext.fpregs;
    return place != nullptr ? clear_fxsave_and_xsave(place) : 0;
}

#elif defined(__aarch64__)

// The frame's extended state is a chain of records, each a 32-bit kind and a
// 32-bit size, ended by a record of kind 0; one kind points to more records
// elsewhere. The registers of each kind that holds them start 16 bytes in.
constexpr std::uint32_t end_of_records = 0;
constexpr std::uint32_t fpsimd_record = 0x46508001;
constexpr std::uint32_t sve_record = 0x53564501;
constexpr std::uint32_t za_record = 0x54366345;
constexpr std::uint32_t zt_record = 0x5A544E01;
constexpr std::uint32_t extra_record = 0x45585401;
constexpr std::size_t record_registers = 16;
constexpr std::size_t record_header = 8;

std::size_t clear_records(std::span<unsigned char> records, bool follow_extra) noexcept {
    std::size_t cleared = 0;
    std::size_t at = 0;
    while (at + record_header <= records.size()) {
        auto const kind = read_word(records, at);
        std::size_t const size = read_word(records, at + 4);
        if (kind == end_of_records || size < record_header || size > records.size() - at) {
            break;
        }
        auto const record = records.subspan(at, size);
        if (kind == fpsimd_record || kind == sve_record || kind == za_record || kind == zt_record) {
            cleared += clear_bytes(record, record_registers, size);
        } else if (kind == extra_record && follow_extra && size >= record_registers + 4) {
            std::uint64_t data = 0;
            std::memcpy(&data, record.subspan(record_header, sizeof data).data(), sizeof data);
            cleared +=
                clear_records(bytes_at(std::bit_cast<void *>(static_cast<std::uintptr_t>(data)),
                                       read_word(record, record_registers)),
                              false);
        }
        at += size;
    }
    return cleared;
}

std::size_t clear_frame(ucontext_t &context) noexcept {
    auto &records = context.uc_mcontext.__reserved;
    return clear_records(bytes_at(&records, sizeof records), true);
}

#else

// Elsewhere the layout is not known here, and the frame is left as it is.
std::size_t clear_frame(ucontext_t & /*context*/) noexcept {
    return 0;
}

#endif

} // namespace

std::size_t clear_saved_vector_registers(void *context) noexcept {
    return context != nullptr ? clear_frame(*static_cast<ucontext_t *>(context)) : 0;
}

} // namespace mk_vpn_key
