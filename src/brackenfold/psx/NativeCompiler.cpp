// The x86-64 block compiler. A decoded block is cut into regions of
// instructions the emitter knows (integer ALU, loads, one store at the end,
// a branch with its delay slot); each region becomes a function that runs it
// on the register block and RAM and returns how many instructions it
// completed. Anything the interpreter would treat differently (a load or
// store outside RAM, a misaligned one) leaves through a side exit that puts
// the machine exactly where the interpreter takes over.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "brackenfold/hooks/HookTable.hpp"
#include "brackenfold/psx/DecodedBlock.hpp"
#include "brackenfold/psx/NativeBlock.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"

namespace brackenfold::psx {

// ---------------------------------------------------------------------------
// Executable memory

std::unique_ptr<ExecutableMemory> ExecutableMemory::create(std::span<const std::uint8_t> code) {
    if (code.empty()) return nullptr;
    const long pageSize = sysconf(_SC_PAGESIZE);
    const std::uint64_t page = pageSize > 0 ? static_cast<std::uint64_t>(pageSize) : 4096;
    const std::uint64_t size = (code.size() + page - 1) / page * page;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    std::memcpy(p, code.data(), code.size());
    if (mprotect(p, size, PROT_READ | PROT_EXEC) != 0) {
        munmap(p, size);
        return nullptr;
    }
    auto* bytes = static_cast<std::uint8_t*>(p);
    __builtin___clear_cache(reinterpret_cast<char*>(bytes), reinterpret_cast<char*>(bytes + code.size()));
    std::unique_ptr<ExecutableMemory> memory(new ExecutableMemory());
    memory->base = bytes;
    memory->size = size;
    return memory;
}

namespace {

std::uint64_t hostPageBytes() {
    const long pageSize = sysconf(_SC_PAGESIZE);
    return pageSize > 0 ? static_cast<std::uint64_t>(pageSize) : 4096;
}

} // namespace

// One memory file of kChunkBytes mapped once, read-execute; code goes in by
// writing the file. Each page counts the live pieces of code on it; the last
// one gone lets the page go back (a hole punched in the file), so a few
// lasting blocks do not keep a chunk's worth of memory.
class CodeChunk {
public:
    static std::shared_ptr<CodeChunk> make(std::uint64_t bytes, std::shared_ptr<CodeArena::Totals> totals) {
        const int fd = static_cast<int>(memfd_create("brackenfold-code", MFD_CLOEXEC));
        if (fd < 0) return nullptr;
        void* view = MAP_FAILED;
        if (ftruncate(fd, static_cast<off_t>(bytes)) == 0)
            view = mmap(nullptr, bytes, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
        if (view == MAP_FAILED) {
            close(fd);
            return nullptr;
        }
        auto chunk = std::shared_ptr<CodeChunk>(new CodeChunk());
        chunk->fd_ = fd; // kept for giving pages back
        chunk->view_ = static_cast<std::uint8_t*>(view);
        chunk->bytes_ = bytes;
        chunk->page_ = hostPageBytes();
        chunk->live_.assign(bytes / chunk->page_, 0);
        chunk->totals_ = std::move(totals);
        chunk->totals_->mapped += bytes;
        return chunk;
    }
    ~CodeChunk() {
        munmap(view_, bytes_);
        close(fd_);
        totals_->mapped -= bytes_;
        totals_->resident -= residentPages_ * page_;
    }
    CodeChunk(const CodeChunk&) = delete;
    CodeChunk& operator=(const CodeChunk&) = delete;

    std::uint8_t* view() const { return view_; }
    std::uint64_t bytes() const { return bytes_; }

    // Copies code to offset; false (nothing placed) when the pages could not
    // be made writable or executable again.
    bool write(std::uint64_t offset, std::span<const std::uint8_t> code) {
        // Through the file, not a mapping: no view of it is ever writable,
        // and no page's protection changes (which would cost a flush of
        // every processor's address translations per block).
        std::uint64_t done = 0;
        while (done < code.size()) {
            const ssize_t n = pwrite(fd_, code.data() + done, code.size() - done, static_cast<off_t>(offset + done));
            if (n <= 0) return false;
            done += static_cast<std::uint64_t>(n);
        }
        const std::uint64_t first = offset / page_;
        const std::uint64_t last = (offset + code.size() - 1) / page_;
        for (std::uint64_t p = first; p <= last; ++p) {
            if (live_[p]++ != 0) continue;
            ++residentPages_;
            totals_->resident += page_;
        }
        __builtin___clear_cache(reinterpret_cast<char*>(view_ + offset),
                                reinterpret_cast<char*>(view_ + offset + code.size()));
        return true;
    }

    // A piece of code is gone: pages left without live code go back, a
    // batch at a time (each hole punched flushes address translations).
    void drop(const std::uint8_t* at, std::uint64_t size) {
        const auto offset = static_cast<std::uint64_t>(at - view_);
        const std::uint64_t first = offset / page_;
        const std::uint64_t last = (offset + size - 1) / page_;
        for (std::uint64_t p = first; p <= last; ++p) {
            if (--live_[p] != 0) continue;
            --residentPages_;
            totals_->resident -= page_;
            dead_.push_back(static_cast<std::uint32_t>(p));
        }
        if (dead_.size() >= kDeadBatch) giveBackDeadPages();
    }

    // Punches a hole for each run of pages that hold no live code.
    void giveBackDeadPages() {
        std::sort(dead_.begin(), dead_.end());
        std::size_t k = 0;
        while (k < dead_.size()) {
            const std::uint32_t start = dead_[k];
            std::uint32_t end = start;
            while (k < dead_.size() && dead_[k] <= end) {
                // A page written again since it died holds code: it stays.
                if (dead_[k] == end && live_[end] == 0) ++end;
                else if (dead_[k] == end) break;
                ++k;
            }
            if (end > start) {
                fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(start * page_),
                          static_cast<off_t>((end - start) * page_));
            } else {
                ++k;
            }
        }
        dead_.clear();
    }

    static constexpr std::size_t kDeadBatch = 32;

private:
    CodeChunk() = default;
    int fd_ = -1;
    std::uint8_t* view_ = nullptr;
    std::uint64_t bytes_ = 0;
    std::uint64_t page_ = 4096;
    std::vector<std::uint32_t> live_; // live pieces per page
    std::vector<std::uint32_t> dead_; // pages left without live code, not given back yet
    std::uint64_t residentPages_ = 0;
    std::shared_ptr<CodeArena::Totals> totals_;
};

ExecutableMemory::~ExecutableMemory() {
    if (base == nullptr) return;
    if (chunk_) chunk_->drop(base, size);
    else munmap(base, size);
}

std::unique_ptr<ExecutableMemory> CodeArena::place(std::span<const std::uint8_t> code) {
    if (code.empty() || code.size() > kChunkBytes) return nullptr;
    constexpr std::uint64_t kAlign = 16;
    const std::uint64_t start = (used_ + kAlign - 1) / kAlign * kAlign;
    if (!current_ || start + code.size() > current_->bytes()) {
        current_.reset();
        used_ = 0;
        if (totals_->mapped + kChunkBytes > limit_) {
            full_ = true;
            return nullptr;
        }
        if (refuseNext_ > 0) --refuseNext_;
        else current_ = CodeChunk::make(kChunkBytes, totals_);
        if (!current_) {
            // This block's code goes elsewhere; the next one asks again.
            available_ = false;
            ++chunksRefused_;
            return nullptr;
        }
        available_ = true;
        ++chunksMade_;
        return place(code);
    }
    if (!current_->write(start, code)) return nullptr;
    used_ = start + code.size();
    std::unique_ptr<ExecutableMemory> memory(new ExecutableMemory());
    memory->base = current_->view() + start;
    memory->size = code.size();
    memory->chunk_ = current_;
    return memory;
}

void CodeArena::release() {
    current_.reset();
    used_ = 0;
    full_ = false;
}

std::uint64_t CodeArena::mappedBytes() const { return totals_->mapped; }
std::uint64_t CodeArena::residentBytes() const { return totals_->resident; }

std::uint64_t nativeFootprint(const NativeBlock& native) {
    std::uint64_t bytes = heapChunkBytes(sizeof(NativeBlock));
    // Link pairs are numbered from 0 in region order.
    std::uint32_t pairs = 0;
    for (const NativeEntry& entry : native.entries)
        if (entry.linkPair != kNoLinks && entry.linkPair + 1u > pairs) pairs = entry.linkPair + 1u;
    if (native.links) bytes += heapChunkBytes(2u * pairs * sizeof(NativeLink));
    if (native.memory) {
        bytes += heapChunkBytes(sizeof(ExecutableMemory));
        if (native.memory->ownMapping()) bytes += native.memory->size;
    }
    return bytes;
}

void resetNativeBlock(std::unique_ptr<NativeBlock>& slot, std::unique_ptr<NativeBlock> replacement) {
    std::unique_ptr<NativeBlock> old = std::move(slot);
    slot = std::move(replacement);
    old.reset();
}

void clearNativeEntries(NativeBlock& block) {
    for (NativeEntry& entry : block.entries) entry = NativeEntry{};
    block.regionStarts = 0;
}

namespace {

// ---------------------------------------------------------------------------
// What the emitter compiles

enum class Kind : std::uint8_t { None, Alu, Load, Store, Branch };

Kind kindOf(const DecodedInstruction& in) {
    switch (in.op) {
    case 0x00:
        switch (in.funct) {
        case 0x00: case 0x02: case 0x03:                          // SLL SRL SRA
        case 0x21: case 0x23: case 0x24: case 0x25: case 0x26:    // ADDU SUBU AND OR XOR
        case 0x27: case 0x2A: case 0x2B:                          // NOR SLT SLTU
            return Kind::Alu;
        case 0x08: case 0x09: return Kind::Branch; // JR JALR
        default: return Kind::None;
        }
    case 0x01:
        return (in.rt == 0x00 || in.rt == 0x01 || in.rt == 0x10 || in.rt == 0x11) ? Kind::Branch : Kind::None;
    case 0x02: case 0x03: case 0x04: case 0x05: case 0x06: case 0x07: return Kind::Branch;
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x0E: case 0x0F: return Kind::Alu;
    case 0x20: case 0x21: case 0x23: case 0x24: case 0x25: return Kind::Load;
    case 0x28: case 0x29: case 0x2B: return Kind::Store;
    default: return Kind::None;
    }
}

std::uint8_t storeWidthOf(const DecodedInstruction& in) {
    return in.op == 0x28 ? 1 : in.op == 0x29 ? 2 : in.op == 0x2B ? 4 : 0;
}

inline std::uint32_t simm(const DecodedInstruction& in) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(in.imm16)));
}

// ---------------------------------------------------------------------------
// Encoder

enum Host : int { kEax = 0, kEcx = 1, kEdx = 2, kR8 = 8, kR9 = 9, kR10 = 10, kR11 = 11 };

constexpr std::int32_t kOffPc = 408;
constexpr std::int32_t kOffNpc = 412;
constexpr std::int32_t kOffBranchPc = 416;
constexpr std::int32_t kOffInDelaySlot = 420;
constexpr std::int32_t kOffLoadReg = 424;
constexpr std::int32_t kOffLoadValue = 428;
constexpr std::int32_t kOffLoadValid = 432;

class Emitter {
public:
    std::vector<std::uint8_t> bytes;

    void byte(std::uint32_t v) { bytes.push_back(static_cast<std::uint8_t>(v)); }
    void dword(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) byte(v >> (8 * i));
    }
    void ops(std::initializer_list<std::uint8_t> op) {
        for (std::uint8_t o : op) byte(o);
    }
    // The REX prefix, left out when it would be 0x40.
    void rex(bool w, int reg, int index, int rm) {
        const std::uint32_t r = 0x40u | (w ? 8u : 0u) | ((reg >> 3) & 1u) << 2 | ((index >> 3) & 1u) << 1 |
                                ((rm >> 3) & 1u);
        if (r != 0x40u) byte(r);
    }
    // op reg, rm with both registers.
    void rr(std::initializer_list<std::uint8_t> op, int reg, int rm, bool w = false) {
        rex(w, reg, 0, rm);
        ops(op);
        byte(0xC0u | (reg & 7u) << 3 | (rm & 7u));
    }
    // op reg, [rcx + disp]
    void rcx(std::initializer_list<std::uint8_t> op, int reg, std::int32_t disp) {
        rex(false, reg, 0, kEcx);
        ops(op);
        if (disp >= -128 && disp <= 127) {
            byte(0x41u | (reg & 7u) << 3);
            byte(static_cast<std::uint32_t>(disp));
        } else {
            byte(0x81u | (reg & 7u) << 3);
            dword(static_cast<std::uint32_t>(disp));
        }
    }
    // op reg, [rdx + r10]
    void ramAccess(std::initializer_list<std::uint8_t> op, int reg, bool operandSize16 = false) {
        if (operandSize16) byte(0x66);
        rex(false, reg, kR10, kEdx);
        ops(op);
        byte(0x04u | (reg & 7u) << 3);
        byte(0x12); // index r10, base rdx
    }
    // ALU operation with a 32-bit immediate: 0x81 /ext.
    void aluImm(int ext, int rm, std::uint32_t imm) {
        rex(false, 0, 0, rm);
        byte(0x81);
        byte(0xC0u | static_cast<std::uint32_t>(ext) << 3 | (rm & 7u));
        dword(imm);
    }
    void movImm(int reg, std::uint32_t imm) {
        rex(false, 0, 0, reg);
        byte(0xB8u | (reg & 7u));
        dword(imm);
    }
    // mov dword [rcx + disp32], imm32
    void storeImm32(std::int32_t disp, std::uint32_t imm) {
        ops({0xC7, 0x81});
        dword(static_cast<std::uint32_t>(disp));
        dword(imm);
    }
    // mov byte [rcx + disp32], imm8
    void storeImm8(std::int32_t disp, std::uint32_t imm) {
        ops({0xC6, 0x81});
        dword(static_cast<std::uint32_t>(disp));
        byte(imm);
    }
    void shiftImm(int ext, int rm, std::uint32_t count) {
        rex(false, 0, 0, rm);
        byte(0xC1);
        byte(0xC0u | static_cast<std::uint32_t>(ext) << 3 | (rm & 7u));
        byte(count);
    }
    // jcc rel32 to a place not known yet; returns where the displacement goes.
    std::size_t jccForward(std::uint8_t cc) {
        ops({0x0F, static_cast<std::uint8_t>(0x80 | cc)});
        const std::size_t at = bytes.size();
        dword(0);
        return at;
    }
    void bind(std::size_t at) {
        const auto rel = static_cast<std::uint32_t>(bytes.size() - (at + 4));
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(rel >> (8 * i));
    }
};

// Condition codes.
constexpr std::uint8_t kCcB = 0x2, kCcAe = 0x3, kCcE = 0x4, kCcNe = 0x5, kCcL = 0xC, kCcGe = 0xD, kCcLe = 0xE,
                       kCcG = 0xF;

// ---------------------------------------------------------------------------
// One region

struct SideExit {
    std::vector<std::size_t> jumps;
    std::uint32_t position = 0;
    std::uint32_t pc = 0;
    bool inDelaySlot = false;
    std::uint8_t pending = 0; // load in flight at this instruction (0: none)
};

class RegionCompiler {
public:
    RegionCompiler(Emitter& e, const DecodedInstruction* in, std::uint32_t count, std::uint32_t branchPos,
                   bool blockStart, std::vector<std::uint32_t>& linkAddressAt)
        : e_(e), in_(in), count_(count), branchPos_(branchPos), blockStart_(blockStart), linkAddressAt_(linkAddressAt) {
    }

    // Returns the region's link pair, or kNoLinks.
    std::uint8_t compile() {
        chooseCache();
        e_.ops({0xF3, 0x0F, 0x1E, 0xFA}); // endbr64
        e_.ops({0x4C, 0x89, 0x44, 0x24, 0x08}); // mov [rsp + 8], r8: the chain, for every region it links to
        e_.ops({0xF3, 0x0F, 0x1E, 0xFA});       // endbr64: where a link enters
        for (int slot = 0; slot < 2; ++slot)
            if (cache_.guest[slot] != 0) e_.rcx({0x8B}, slot == 0 ? kR8 : kR9, 4 * cache_.guest[slot]);
        body_ = e_.bytes.size();
        for (std::uint32_t k = 0; k < count_; ++k) instruction(k);
        finish();
        for (SideExit& exit : exits_) sideExit(exit);
        return linkPair_;
    }

private:
    // The two most named registers of the region live in r8d and r9d.
    void chooseCache() {
        std::uint32_t counts[32] = {};
        for (std::uint32_t k = 0; k < count_; ++k) {
            const DecodedInstruction& in = in_[k];
            if (in.op == 0) {
                ++counts[in.rt];
                ++counts[in.rd];
                if (in.funct != 0x00 && in.funct != 0x02 && in.funct != 0x03) ++counts[in.rs];
            } else if (in.op == 0x0F) {
                ++counts[in.rt];
            } else {
                ++counts[in.rs];
                ++counts[in.rt];
            }
        }
        counts[0] = 0;
        for (int slot = 0; slot < 2; ++slot) {
            std::uint32_t best = 0;
            for (std::uint32_t g = 1; g < 32; ++g) {
                if (counts[g] > counts[best] || (best == 0 && counts[g] > 0)) best = g;
            }
            if (best == 0 || counts[best] == 0) break;
            cache_.guest[slot] = static_cast<std::uint8_t>(best);
            counts[best] = 0;
        }
    }

    int hostOf(std::uint32_t g) const {
        if (g == 0) return -1;
        if (g == cache_.guest[0]) return kR8;
        if (g == cache_.guest[1]) return kR9;
        return -1;
    }
    void read(int host, std::uint32_t g) {
        if (g == 0) {
            e_.rr({0x31}, host, host); // xor
            return;
        }
        const int h = hostOf(g);
        if (h >= 0) e_.rr({0x8B}, host, h);
        else e_.rcx({0x8B}, host, static_cast<std::int32_t>(4 * g));
    }
    void write(std::uint32_t g, int host) {
        if (g == 0) return;
        const int h = hostOf(g);
        if (h >= 0) e_.rr({0x8B}, h, host);
        else e_.rcx({0x89}, host, static_cast<std::int32_t>(4 * g));
    }
    // eax op= guest register g; op is the "reg, r/m" opcode, ext its 0x81 form.
    void opWithGuest(std::uint8_t op, int ext, std::uint32_t g, int dst = kEax) {
        if (g == 0) {
            e_.aluImm(ext, dst, 0);
            return;
        }
        const int h = hostOf(g);
        if (h >= 0) e_.rr({op}, dst, h);
        else e_.rcx({op}, dst, static_cast<std::int32_t>(4 * g));
    }
    // Guest register g into a host register, unless it is there already.
    void readInto(int host, std::uint32_t g) {
        if (g == 0 || hostOf(g) != host) read(host, g);
    }

    // An ALU instruction whose result goes to a cached register is computed
    // in that register, without going through eax. False when its form does
    // not allow it (compare and set, or a source that is the destination
    // where the order of operands matters).
    bool aluInPlace(const DecodedInstruction& in) {
        if (in.op == 0) {
            const int d = hostOf(in.rd);
            if (d < 0) return false;
            switch (in.funct) {
            case 0x00:
            case 0x02:
            case 0x03:
                readInto(d, in.rt);
                if (in.shamt != 0) e_.shiftImm(in.funct == 0x00 ? 4 : in.funct == 0x02 ? 5 : 7, d, in.shamt);
                return true;
            case 0x21:
            case 0x23:
            case 0x24:
            case 0x25:
            case 0x26:
            case 0x27: {
                // ADDU SUBU AND OR XOR NOR: "reg, r/m" opcode and 0x81 form.
                static constexpr std::uint8_t kOps[] = {0x03, 0, 0x2B, 0x23, 0x0B, 0x33, 0x0B};
                static constexpr int kExts[] = {0, 0, 5, 4, 1, 6, 1};
                const std::uint32_t k = in.funct - 0x21u;
                std::uint32_t other = in.rt;
                if (in.rt == in.rd && in.rs != in.rd) {
                    if (in.funct == 0x23) return false; // rs - rt needs rt kept
                    other = in.rs;                      // the rest commute
                } else {
                    readInto(d, in.rs);
                }
                opWithGuest(kOps[k], kExts[k], other, d);
                if (in.funct == 0x27) {
                    e_.rex(false, 0, 0, d);
                    e_.byte(0xF7);
                    e_.byte(0xD0u | (d & 7u)); // not d
                }
                return true;
            }
            default: return false;
            }
        }
        const int d = hostOf(in.rt);
        if (d < 0) return false;
        switch (in.op) {
        case 0x09:
            readInto(d, in.rs);
            if (in.imm16 != 0) e_.aluImm(0, d, simm(in));
            return true;
        case 0x0C:
            readInto(d, in.rs);
            e_.aluImm(4, d, in.imm16);
            return true;
        case 0x0D:
            readInto(d, in.rs);
            if (in.imm16 != 0) e_.aluImm(1, d, in.imm16);
            return true;
        case 0x0E:
            readInto(d, in.rs);
            if (in.imm16 != 0) e_.aluImm(6, d, in.imm16);
            return true;
        case 0x0F: e_.movImm(d, in.imm16 << 16); return true;
        default: return false;
        }
    }
    void setFromFlags(std::uint8_t cc) {
        e_.ops({0x0F, static_cast<std::uint8_t>(0x90 | cc), 0xC0}); // setcc al
        e_.ops({0x0F, 0xB6, 0xC0});                                 // movzx eax, al
    }
    void writeBackCache() {
        for (int slot = 0; slot < 2; ++slot)
            if (cache_.guest[slot] != 0) e_.rcx({0x89}, slot == 0 ? kR8 : kR9, 4 * cache_.guest[slot]);
    }
    void storePendingLoad(std::uint8_t reg) {
        e_.storeImm8(kOffLoadReg, reg);
        e_.rcx({0x89}, kR11, kOffLoadValue);
        e_.storeImm8(kOffLoadValid, 1);
    }

    // r10d = rs + imm, leaving through this instruction's side exit unless it
    // is an aligned RAM address; then r10d = its RAM offset.
    void guestAddress(std::uint32_t k, std::uint32_t alignMask) {
        const DecodedInstruction& in = in_[k];
        SideExit& exit = exits_.emplace_back();
        exit.position = k;
        exit.pc = in.pc;
        exit.inDelaySlot = branchPos_ != 0 && k == branchPos_;
        exit.pending = pending_;
        read(kR10, in.rs);
        if (in.imm16 != 0) e_.aluImm(0, kR10, simm(in)); // add
        if (alignMask != 0) {
            e_.rex(false, 0, 0, kR10);
            e_.ops({0xF7, 0xC2}); // test r10d, imm32
            e_.dword(alignMask);
            exit.jumps.push_back(e_.jccForward(kCcNe));
        }
        e_.aluImm(7, kR10, 0x800000); // cmp
        const std::size_t toRam = e_.jccForward(kCcB);
        e_.aluImm(7, kR10, 0x80000000u);
        exit.jumps.push_back(e_.jccForward(kCcB));
        e_.aluImm(7, kR10, 0xC0000000u);
        exit.jumps.push_back(e_.jccForward(kCcAe));
        e_.aluImm(4, kR10, 0x1FFFFFFF); // and
        e_.aluImm(7, kR10, 0x800000);
        exit.jumps.push_back(e_.jccForward(kCcAe));
        e_.bind(toRam);
        e_.aluImm(4, kR10, 0x1FFFFF);
    }

    void instruction(std::uint32_t k) {
        const DecodedInstruction& in = in_[k];
        std::uint32_t dest = 0;       // register written directly
        std::uint32_t loadTarget = 0; // register a load queues (0: none)
        bool isLoad = false;
        switch (kindOf(in)) {
        case Kind::Alu: dest = alu(in); break;
        case Kind::Load:
            isLoad = true;
            loadTarget = in.rt;
            load(k);
            break;
        case Kind::Store: store(k); break;
        case Kind::Branch: dest = branch(in); break;
        case Kind::None: break; // never part of a region
        }
        // The load in flight from the previous instruction lands now, unless
        // this one wrote its register or queued a new load into it.
        const bool dropped = pending_ != 0 && (dest == pending_ || loadTarget == pending_);
        if (pending_ != 0 && !dropped) write(pending_, kR11);
        pending_ = 0;
        if (isLoad && loadTarget != 0) {
            e_.rr({0x8B}, kR11, kEax);
            pending_ = static_cast<std::uint8_t>(loadTarget);
        }
    }

    std::uint32_t alu(const DecodedInstruction& in) {
        if (aluInPlace(in)) return in.op == 0 ? in.rd : in.rt;
        if (in.op == 0) {
            switch (in.funct) {
            case 0x00: case 0x02: case 0x03:
                read(kEax, in.rt);
                if (in.shamt != 0) e_.shiftImm(in.funct == 0x00 ? 4 : in.funct == 0x02 ? 5 : 7, kEax, in.shamt);
                break;
            case 0x21: read(kEax, in.rs); opWithGuest(0x03, 0, in.rt); break;
            case 0x23: read(kEax, in.rs); opWithGuest(0x2B, 5, in.rt); break;
            case 0x24: read(kEax, in.rs); opWithGuest(0x23, 4, in.rt); break;
            case 0x25: read(kEax, in.rs); opWithGuest(0x0B, 1, in.rt); break;
            case 0x26: read(kEax, in.rs); opWithGuest(0x33, 6, in.rt); break;
            case 0x27:
                read(kEax, in.rs);
                opWithGuest(0x0B, 1, in.rt);
                e_.ops({0xF7, 0xD0}); // not eax
                break;
            case 0x2A: read(kEax, in.rs); opWithGuest(0x3B, 7, in.rt); setFromFlags(kCcL); break;
            case 0x2B: read(kEax, in.rs); opWithGuest(0x3B, 7, in.rt); setFromFlags(kCcB); break;
            default: break;
            }
            write(in.rd, kEax);
            return in.rd;
        }
        switch (in.op) {
        case 0x09: read(kEax, in.rs); if (in.imm16 != 0) e_.aluImm(0, kEax, simm(in)); break;
        case 0x0A: read(kEax, in.rs); e_.aluImm(7, kEax, simm(in)); setFromFlags(kCcL); break;
        case 0x0B: read(kEax, in.rs); e_.aluImm(7, kEax, simm(in)); setFromFlags(kCcB); break;
        case 0x0C: read(kEax, in.rs); e_.aluImm(4, kEax, in.imm16); break;
        case 0x0D: read(kEax, in.rs); if (in.imm16 != 0) e_.aluImm(1, kEax, in.imm16); break;
        case 0x0E: read(kEax, in.rs); if (in.imm16 != 0) e_.aluImm(6, kEax, in.imm16); break;
        case 0x0F: e_.movImm(kEax, in.imm16 << 16); break;
        default: break;
        }
        write(in.rt, kEax);
        return in.rt;
    }

    void load(std::uint32_t k) {
        const DecodedInstruction& in = in_[k];
        switch (in.op) {
        case 0x20: guestAddress(k, 0); e_.ramAccess({0x0F, 0xBE}, kEax); break; // movsx eax, byte
        case 0x24: guestAddress(k, 0); e_.ramAccess({0x0F, 0xB6}, kEax); break; // movzx eax, byte
        case 0x21: guestAddress(k, 1); e_.ramAccess({0x0F, 0xBF}, kEax); break; // movsx eax, word
        case 0x25: guestAddress(k, 1); e_.ramAccess({0x0F, 0xB7}, kEax); break; // movzx eax, word
        default: guestAddress(k, 3); e_.ramAccess({0x8B}, kEax); break;         // mov eax, dword
        }
    }

    void store(std::uint32_t k) {
        const DecodedInstruction& in = in_[k];
        storeWidth_ = storeWidthOf(in);
        guestAddress(k, storeWidth_ - 1);
        read(kEax, in.rt);
        switch (storeWidth_) {
        case 1: e_.ramAccess({0x88}, kEax); break;
        case 2: e_.ramAccess({0x89}, kEax, true); break;
        default: e_.ramAccess({0x89}, kEax); break;
        }
    }

    // eax = the pc after the delay slot; the register block then holds the
    // state between the branch and its delay slot. Returns the link register.
    std::uint32_t branch(const DecodedInstruction& in) {
        const std::uint32_t pc = in.pc;
        const std::uint32_t target = pc + 4 + (simm(in) << 2);
        auto conditional = [&](std::uint8_t cc) {
            e_.movImm(kEax, pc + 8);
            e_.movImm(kR10, target);
            e_.rr({0x0F, static_cast<std::uint8_t>(0x40 | cc)}, kEax, kR10); // cmovcc eax, r10d
        };
        auto compareZero = [&] {
            read(kEax, in.rs);
            e_.aluImm(7, kEax, 0);
        };
        std::uint32_t link = 0;
        switch (in.op) {
        case 0x00: // JR, JALR
            read(kEax, in.rs);
            if (in.funct == 0x09) link = in.rd;
            break;
        case 0x01:
            compareZero();
            conditional((in.rt & 1) ? kCcGe : kCcL);
            if (in.rt & 0x10) link = 31;
            break;
        case 0x02: case 0x03:
            e_.movImm(kEax, ((in.word & 0x03FFFFFFu) << 2) | ((pc + 4) & 0xF0000000u));
            if (in.op == 0x03) link = 31;
            break;
        case 0x04: case 0x05:
            read(kEax, in.rs);
            opWithGuest(0x3B, 7, in.rt);
            conditional(in.op == 0x04 ? kCcE : kCcNe);
            break;
        case 0x06: compareZero(); conditional(kCcLe); break;
        default: compareZero(); conditional(kCcG); break;
        }
        if (slotMayExit()) {
            e_.storeImm32(kOffPc, pc + 4);
            e_.rcx({0x89}, kEax, kOffNpc);
            e_.storeImm32(kOffBranchPc, pc);
            e_.storeImm8(kOffInDelaySlot, 1);
        } else {
            // An ALU delay slot never leaves early, so the state between the
            // branch and its slot is never seen: only branchPc stays.
            e_.storeImm32(kOffBranchPc, pc);
        }
        if (link != 0) {
            e_.movImm(kR10, pc + 8);
            write(link, kR10);
        }
        if (!slotMayExit()) e_.rr({0x8B}, kR10, kEax); // mov r10d, eax: kept over the slot
        return link;
    }

    // The branch's delay slot is a load or a store, which may leave through
    // its side exit with the branch's state in the register block.
    bool slotMayExit() const { return kindOf(in_[branchPos_]) != Kind::Alu; }

    void finish() {
        writeBackCache();
        // Where the branch went: the result's upper half without a store
        // (the caller need not read it back), else only for the links.
        const int target = storeWidth_ == 0 ? kR10 : kR11;
        if (branchPos_ != 0 && !slotMayExit()) {
            e_.rcx({0x89}, kR10, kOffPc);
            e_.rr({0x8B}, kEax, kR10);
            e_.aluImm(0, kEax, 4);
            e_.rcx({0x89}, kEax, kOffNpc);
        } else if (branchPos_ != 0) {
            e_.rcx({0x8B}, target, kOffNpc);
            e_.rcx({0x89}, target, kOffPc);
            e_.rr({0x8B}, kEax, target);
            e_.aluImm(0, kEax, 4);
            e_.rcx({0x89}, kEax, kOffNpc);
            e_.storeImm8(kOffInDelaySlot, 0);
        } else {
            const std::uint32_t end = in_[0].pc + 4 * count_;
            e_.storeImm32(kOffPc, end);
            e_.storeImm32(kOffNpc, end + 4);
        }
        if (pending_ != 0) storePendingLoad(pending_);
        else {
            // Not for a region that may give its first instruction back
            // (a load or store first), so that run always knows what ran
            // last before it.
            const Kind first = kindOf(in_[0]);
            const bool loop = branchPos_ != 0 && blockStart_ && first != Kind::Load && first != Kind::Store;
            const std::size_t codePageHit = loop ? again(target) : kNoJump;
            goOn(target);
            if (codePageHit != kNoJump) e_.bind(codePageHit);
        }
        e_.movImm(kEax, count_);
        if (storeWidth_ != 0 || branchPos_ != 0) {
            e_.ops({0x49, 0xC1, 0xE2, 0x20}); // shl r10, 32
            e_.rr({0x09}, kR10, kEax, true);  // or rax, r10
        }
        e_.byte(0xC3);
    }

    // Whether the store's RAM offset (r10d) lies in a page with code, the
    // chain being in r8 or in rax: the jump taken when it does. Spends r11.
    std::size_t storeHitsCodePage(bool chainInR8) {
        e_.ops({0x45, 0x89, 0xD3});       // mov r11d, r10d: the store's RAM offset
        e_.ops({0x41, 0xC1, 0xEB, 0x0C}); // shr r11d, 12
        // add r11, [chain + 16]: the code-page table
        e_.ops({static_cast<std::uint8_t>(chainInR8 ? 0x4D : 0x4C), 0x03, 0x58,
                static_cast<std::uint8_t>(offsetof(NativeChain, pageHasCode))});
        e_.ops({0x41, 0x80, 0x3B, 0x00}); // cmp byte [r11], 0
        return e_.jccForward(kCcNe);
    }

    // A branch back to the start of the region's own block is a loop of this
    // region alone: it runs again at once, its cached registers still in
    // r8d and r9d, when the budget covers it and a store did not hit a code
    // page. Its block is current and its words free of stop points for as
    // long as the chain lasts, and the chain's last link still names it.
    // Returns the jump taken when the store hit a code page (r11 is spent
    // then: it goes straight to the return), or kNoJump.
    static constexpr std::size_t kNoJump = ~std::size_t{0};
    std::size_t again(int target) {
        std::size_t codePageHit = kNoJump;
        e_.rex(false, 0, 0, target);
        e_.ops({0x81, static_cast<std::uint8_t>(0xF8u | (target & 7u))}); // cmp target, start
        e_.dword(in_[0].pc);
        const std::size_t elsewhere = e_.jccForward(kCcNe);
        e_.ops({0x48, 0x8B, 0x44, 0x24, 0x08});                        // mov rax, [rsp + 8]: the chain
        e_.ops({0x48, 0x83, 0x38, static_cast<std::uint8_t>(count_)}); // cmp qword [rax], count
        const std::size_t short1 = e_.jccForward(kCcB);
        if (storeWidth_ != 0) codePageHit = storeHitsCodePage(false);
        e_.ops({0x48, 0x83, 0x28, static_cast<std::uint8_t>(count_)}); // sub qword [rax], count
        e_.ops({0x48, 0x83, 0x40, 0x20, 0x01});                        // add qword [rax + 32], 1
        if (storeWidth_ != 0) e_.ops({0x48, 0x83, 0x40, 0x28, 0x01});  // add qword [rax + 40], 1
        e_.byte(0xE9);                                                 // jmp body
        e_.dword(static_cast<std::uint32_t>(body_ - (e_.bytes.size() + 4)));
        e_.bind(elsewhere);
        e_.bind(short1);
        return codePageHit;
    }

    // The region finished in full with nothing in flight: jump to the next
    // region through this region's link when the link was made under the
    // chain's epoch, the budget covers that region and a store did not hit a
    // code page; count what the caller would have counted for this region.
    // Otherwise fall through to the return. r10 is kept (the result's upper
    // half); r8, r9, r11 and rax are free here.
    void goOn(int target) {
        linkPair_ = static_cast<std::uint8_t>(linkAddressAt_.size());
        // The jumps to the return (at most four), without an allocation.
        std::size_t back[4];
        std::size_t backs = 0;
        e_.ops({0x4C, 0x8B, 0x44, 0x24, 0x08}); // mov r8, [rsp + 8]: the chain
        e_.ops({0x49, 0xB9});                   // mov r9, the link pair's address
        linkAddressAt_.push_back(static_cast<std::uint32_t>(e_.bytes.size()));
        e_.dword(0);
        e_.dword(0);
        if (branchPos_ != 0) {
            // Either link of the pair, by where the branch went.
            const std::uint8_t compare = target == kR10 ? 0x11 : 0x19;
            e_.ops({0x45, 0x39, compare}); // cmp [r9], target
            const std::size_t found = e_.jccForward(kCcE);
            e_.ops({0x49, 0x83, 0xC1, 0x30}); // add r9, 48: the other link
            e_.ops({0x45, 0x39, compare});    // cmp [r9], target
            back[backs++] = e_.jccForward(kCcNe);
            e_.bind(found);
        }
        e_.ops({0x41, 0x8B, 0x41, 0x04}); // mov eax, [r9 + 4]: the link's epoch
        e_.ops({0x41, 0x3B, 0x40, 0x08}); // cmp eax, [r8 + 8]
        back[backs++] = e_.jccForward(kCcNe);
        e_.ops({0x49, 0x8B, 0x41, 0x08}); // mov rax, [r9 + 8]: the next region's count
        e_.ops({0x49, 0x39, 0x00});       // cmp [r8], rax: budget left
        back[backs++] = e_.jccForward(kCcB);
        if (storeWidth_ != 0) back[backs++] = storeHitsCodePage(true);
        e_.ops({0x49, 0x29, 0x00});                                   // sub [r8], rax
        e_.ops({0x4D, 0x89, 0x48, 0x18});                             // mov [r8 + 24], r9: the last link
        if (branchPos_ != 0) e_.ops({0x49, 0x83, 0x40, 0x20, 0x01});  // add qword [r8 + 32], 1
        if (storeWidth_ != 0) e_.ops({0x49, 0x83, 0x40, 0x28, 0x01}); // add qword [r8 + 40], 1
        e_.ops({0x41, 0xFF, 0x61, 0x10});                             // jmp [r9 + 16]
        for (std::size_t k = 0; k < backs; ++k) e_.bind(back[k]);
    }

    void sideExit(const SideExit& exit) {
        for (std::size_t at : exit.jumps) e_.bind(at);
        writeBackCache();
        if (!exit.inDelaySlot) {
            e_.storeImm32(kOffPc, exit.pc);
            e_.storeImm32(kOffNpc, exit.pc + 4);
        }
        if (exit.pending != 0) storePendingLoad(exit.pending);
        e_.movImm(kEax, exit.position);
        e_.byte(0xC3);
    }

    Emitter& e_;
    const DecodedInstruction* in_;
    std::uint32_t count_;
    std::uint32_t branchPos_;
    NativeRegisterCache cache_;
    std::uint8_t pending_ = 0;
    std::uint8_t storeWidth_ = 0;
    std::vector<SideExit> exits_;
    bool blockStart_;
    std::size_t body_ = 0; // where the region's own code starts, after loading the cache
    std::vector<std::uint32_t>& linkAddressAt_;
    std::uint8_t linkPair_ = kNoLinks;
};

} // namespace

std::uint64_t hookedPositionsOf(const R3000Cpu& cpu, const DecodedBlock& block) {
    const game::HookTable* table = cpu.hookTable();
    if (table == nullptr || table->version() == 0) return 0;
    std::uint64_t hooked = 0;
    for (std::size_t i = 0; i < block.instructions.size(); ++i)
        if (table->mayHook(block.instructions[i].pc)) hooked |= std::uint64_t{1} << i;
    return hooked;
}

NativeCode emitNativeCode(const DecodedBlock& block, std::uint64_t hooked) {
    NativeCode out;
    Emitter e;
    // Room for the usual code of a block, so that emitting seldom grows it.
    e.bytes.reserve(128 * block.instructions.size());
    const auto& ins = block.instructions;
    const std::uint32_t n = static_cast<std::uint32_t>(ins.size());
    std::uint32_t s = 0;
    while (s < n) {
        std::uint32_t k = s;
        std::uint8_t width = 0;
        std::uint32_t branchPos = 0;
        // A hooked instruction is never compiled: the interpreter enters
        // its hook.
        auto kindAt = [&](std::uint32_t at) { return ((hooked >> at) & 1) != 0 ? Kind::None : kindOf(ins[at]); };
        while (k < n) {
            const Kind kind = kindAt(k);
            if (kind == Kind::Alu || kind == Kind::Load) {
                ++k;
                continue;
            }
            if (kind == Kind::Store) {
                width = storeWidthOf(ins[k]);
                ++k;
                break;
            }
            if (kind == Kind::Branch && k + 1 < n) {
                const Kind slot = kindAt(k + 1);
                if (slot == Kind::Alu || slot == Kind::Load || slot == Kind::Store) {
                    width = storeWidthOf(ins[k + 1]);
                    k += 2;
                    branchPos = k - s - 1;
                }
            }
            break;
        }
        const std::uint32_t length = k - s;
        if (length >= 2 || (length == 1 && width != 0)) {
            const auto offset = static_cast<std::uint32_t>(e.bytes.size());
            const std::uint8_t pair =
                RegionCompiler(e, ins.data() + s, length, branchPos, s == 0, out.linkAddressAt).compile();
            NativeEntry& entry = out.entries[s];
            entry.linkPair = pair;
            entry.count = static_cast<std::uint8_t>(length);
            entry.storeWidth = width;
            entry.branchPos = static_cast<std::uint8_t>(branchPos);
            out.offsets[s] = offset;
            s = k;
        } else {
            s += 1;
        }
    }
    out.bytes = std::move(e.bytes);
    return out;
}

std::unique_ptr<NativeBlock> compileNativeBlock(R3000Cpu& cpu, const DecodedBlock& block) {
    if constexpr (!kNativeCodeAvailable) {
        return nullptr;
    } else {
        const std::uint64_t hooked = hookedPositionsOf(cpu, block);
        NativeCode code = emitNativeCode(block, hooked);
        if (code.bytes.empty()) return nullptr;
        auto native = std::make_unique<NativeBlock>();
        native->hookedPositions = hooked;
        native->hookVersion = cpu.hookTable() != nullptr ? cpu.hookTable()->version() : 0;
        const std::size_t pairs = code.linkAddressAt.size();
        if (pairs != 0) {
            native->links = std::make_unique<NativeLink[]>(2 * pairs);
            for (std::size_t pair = 0; pair < pairs; ++pair) {
                const auto address = reinterpret_cast<std::uintptr_t>(&native->links[2 * pair]);
                std::memcpy(code.bytes.data() + code.linkAddressAt[pair], &address, sizeof address);
            }
        }
        CodeArena& arena = cpu.codeArena();
        auto memory = arena.place(code.bytes);
        if (!memory && !arena.available()) memory = ExecutableMemory::create(code.bytes);
        if (!memory) return nullptr;
        for (std::size_t i = 0; i < native->entries.size(); ++i) {
            native->entries[i] = code.entries[i];
            native->entries[i].code = code.entries[i].count != 0 ? memory->base + code.offsets[i] : nullptr;
            if (native->entries[i].code != nullptr) native->regionStarts |= std::uint64_t{1} << i;
        }
        native->memory = std::move(memory);
        return native;
    }
}

} // namespace brackenfold::psx
