// SPDX-License-Identifier: MIT
#include "saved_registers.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ucontext.h>

namespace mk_vpn_key {
namespace {

// Clears bytes [start, end) of an area of size bytes.
void clear_bytes(unsigned char *area, std::size_t start, std::size_t end) noexcept {
    if (start < end) {
        explicit_bzero(area + start, end - start);
    }
}

std::uint32_t read_word(unsigned char const *place) noexcept {
    std::uint32_t word = 0;
    std::memcpy(&word, place, sizeof word);
    return word;
}

#if defined(__x86_64__) || defined(__i386__)

// The kernel's signal frame holds what FXSAVE writes, and after it what
// XSAVE adds, in the standard layout: the x87 and SSE registers from byte
// 32, the XSAVE header at 512, every further component (the upper halves
// of the AVX and AVX-512 registers among them) from 576. The kernel notes
// the whole area's size at byte 464, which the processor leaves to software.
constexpr std::size_t fxsave_registers = 32;
constexpr std::size_t fxsave_software_bytes = 464;
constexpr std::size_t xsave_components = 576;
constexpr std::uint32_t xsave_in_frame = 0x46505853;
constexpr std::size_t xsave_size_note = fxsave_software_bytes + 16;

void clear_fxsave_and_xsave(unsigned char *area) noexcept {
    clear_bytes(area, fxsave_registers, fxsave_software_bytes);
    if (read_word(area + fxsave_software_bytes) == xsave_in_frame) {
        clear_bytes(area, xsave_components, read_word(area + xsave_size_note));
    }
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

void clear_frame(ucontext_t &context) noexcept {
    auto *const area = reinterpret_cast<unsigned char *>(context.uc_mcontext.fpregs);
    if (area == nullptr) {
        return;
    }
    clear_bytes(area, fsave_registers, fsave_registers_end);
    std::uint16_t marker = 0xFFFF;
    std::memcpy(&marker, area + fsave_marker, sizeof marker);
    if (marker == 0) {
        clear_fxsave_and_xsave(area + fsave_size);
    }
}

#elif defined(__x86_64__)

void clear_frame(ucontext_t &context) noexcept {
    auto *const area = reinterpret_cast<unsigned char *>(context.uc_mcontext.fpregs);
    if (area != nullptr) {
        clear_fxsave_and_xsave(area);
    }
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

void clear_records(unsigned char *records, std::size_t size, bool follow_extra) noexcept {
    std::size_t at = 0;
    while (at + record_header <= size) {
        unsigned char *const record = records + at;
        auto const kind = read_word(record);
        std::size_t const record_size = read_word(record + 4);
        if (kind == end_of_records || record_size < record_header || record_size > size - at) {
            return;
        }
        if (kind == fpsimd_record || kind == sve_record || kind == za_record ||
            kind == zt_record) {
            clear_bytes(record, record_registers, record_size);
        } else if (kind == extra_record && follow_extra && record_size >= record_registers + 4) {
            std::uint64_t data = 0;
            std::memcpy(&data, record + record_header, sizeof data);
            clear_records(reinterpret_cast<unsigned char *>(static_cast<std::uintptr_t>(data)),
                          read_word(record + record_registers), false);
        }
        at += record_size;
    }
}

void clear_frame(ucontext_t &context) noexcept {
    auto &records = context.uc_mcontext.__reserved;
    clear_records(reinterpret_cast<unsigned char *>(&records), sizeof records, true);
}

#else

// Elsewhere the layout is not known here, and the frame is left as it is.
void clear_frame(ucontext_t & /*context*/) noexcept {}

#endif

} // namespace

void clear_saved_vector_registers(void *context) noexcept {
    if (context != nullptr) {
        clear_frame(*static_cast<ucontext_t *>(context));
    }
}

} // namespace mk_vpn_key
