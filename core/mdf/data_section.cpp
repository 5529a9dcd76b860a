#include "core/mdf/data_section.h"

#include <lz4frame.h>
#include <zlib.h>
#include <zstd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_set>
#include <utility>
#include <vector>

#include "busrover/log/log.h"
#include "core/mdf/block_writer.h"
#include "core/mdf/blocks.h"
#include "core/stream/byte_order.h"
#include "busrover/stream/interrupt.h"

namespace busrover {

namespace {

void report_damaged(const char* what, uint64_t offset) {
    BUSROVER_LOG(LogLevel::Error, "%s at offset %llu: its data ends here", what,
                 static_cast<unsigned long long>(offset));
}

void report_damaged(const CompressedDataBlock* dz) {
    if (dz->damage_reported) return;
    dz->damage_reported = true;
    report_damaged("Damaged compressed data block", dz->file_position);
}

// ---- loading the three kinds -------------------------------------------------------

bool compressed_load(Block* block, Stream* stream, BlockCache*, const BlockHeader* header) {
    auto* dz = static_cast<CompressedDataBlock*>(block);
    dz->header = *header;
    // No links in any format version so far: the fields follow the links,
    // whatever their count. The factory has checked that the links fit the
    // block and the block the file.
    const uint64_t fields = 24 + 8 * header->link_count;
    FieldCursor c(stream, static_cast<int64_t>(block->file_position + fields));
    uint8_t reserved;
    if (header->length - fields < 24 ||
        !(c.read(dz->original_type, 2) && c.read_u8(&dz->zip_type) && c.read_u8(&reserved) &&
          c.read_u32(&dz->zip_parameter) && c.read_u64(&dz->original_length) && c.read_u64(&dz->compressed_length)) ||
        dz->compressed_length > header->length - fields - 24) {  // the compressed bytes lie inside the block
        BUSROVER_LOG(LogLevel::Error, "Could not parse block at offset %llu",
                     static_cast<unsigned long long>(block->file_position));
        return false;
    }
    dz->data_start = block->file_position + fields + 24;
    dz->source = stream;
    return true;
}

bool list_load(Block* block, Stream* stream, BlockCache* cache, const BlockHeader* header) {
    auto* dl = static_cast<DataListBlock*>(block);
    dl->header = *header;
    if (!block_has_links(block, header, 1)) return false;
    FieldCursor links(stream, static_cast<int64_t>(block->file_position + 24));
    FieldCursor c(stream, static_cast<int64_t>(block->file_position + 24 + 8 * header->link_count));
    uint8_t reserved[3];
    uint32_t count = 0;
    if (!(links.read_u64(&dl->next_list) && c.read_u8(&dl->flags) && c.read(reserved, 3) && c.read_u32(&count)))
        return false;
    if (dl->next_list == 0) dl->next_list = kNil;
    if ((dl->flags & 1u) != 0 && !c.read_u64(&dl->equal_length)) return false;
    // The pieces are the links after the first; the count says how many of
    // them are used. The offsets (and the time, angle or distance values of
    // later versions) are not needed: each piece's header gives its length.
    dl->piece_count = std::min<uint64_t>(count, header->link_count - 1);
    dl->source = stream;
    dl->file_size = cache->stream_size;
    return true;
}

bool header_list_load(Block* block, Stream* stream, BlockCache* cache, const BlockHeader* header) {
    auto* hl = static_cast<HeaderListBlock*>(block);
    hl->header = *header;
    FieldCursor link(stream, static_cast<int64_t>(block->file_position + 24));
    if (!block_has_links(block, header, 1) || !link.read_u64(&hl->first_list)) return false;
    if (hl->first_list == 0) hl->first_list = kNil;
    FieldCursor c(stream, static_cast<int64_t>(block->file_position + 24 + 8 * header->link_count));
    if (!(c.read_u16(&hl->flags) && c.read_u8(&hl->zip_type))) return false;
    hl->source = stream;
    hl->file_size = cache->stream_size;
    return true;
}

// ---- saving: decoded, as one plain block ------------------------------------------------

// DT or SD for a block that is one or a DZ holding one; Unknown otherwise.
BlockType plain_type_of(const Block* block) {
    if (!block) return BlockType::Unknown;
    if (block->header.type == BlockType::DT || block->header.type == BlockType::SD) return block->header.type;
    if (const auto* dz = block_as<CompressedDataBlock>(block)) {
        if (std::memcmp(dz->original_type, "DT", 2) == 0) return BlockType::DT;
        if (std::memcmp(dz->original_type, "SD", 2) == 0) return BlockType::SD;
    }
    return BlockType::Unknown;
}

// What a section held in other blocks is, by its first piece: records (DT)
// or signal data (SD). A list without a readable first piece is written as
// records; an empty section reads the same either way.
BlockType section_content_type(const Block* block) {
    const BlockType type = plain_type_of(block);
    if (type != BlockType::Unknown) return type;
    const auto* dl = block_as<DataListBlock>(block);
    const auto* hl = block_as<HeaderListBlock>(block);
    if (!dl && !hl) return BlockType::DT;
    Stream* source = dl ? dl->source : hl->source;
    BlockCache cache(dl ? dl->file_size : hl->file_size);
    BlockRef first_list;
    if (hl) {
        first_list = load_block(source, hl->first_list, &cache);
        dl = block_as<DataListBlock>(first_list);
    }
    const BlockRef piece = dl ? load_block(source, data_list_piece(dl, 0), &cache) : BlockRef{};
    const BlockType first = plain_type_of(piece.get());
    return first == BlockType::Unknown ? BlockType::DT : first;
}

bool held_section_save(Block* block, BlockWriter* w, Block*) {
    // Saved as what the link to it reads it as; alone, as what it says it holds.
    const BlockType type = w->data_role != BlockType::Unknown ? w->data_role : section_content_type(block);
    StreamPtr section(data_section_open(block));
    // The kinds that hold a section fail to open one for nothing else.
    if (!section) status_fail(&w->status, Cause::OutOfMemory, "Out of memory while writing the MDF file");
    return save_data_section(w, block, section.get(), type);
}

constexpr BlockOps kCompressedOps{compressed_load, held_section_save, block_destroy<CompressedDataBlock>};
constexpr BlockOps kListOps{list_load, held_section_save, block_destroy<DataListBlock>};
constexpr BlockOps kHeaderListOps{header_list_load, held_section_save, block_destroy<HeaderListBlock>};

// ---- DT and SD: a span of the file --------------------------------------------------------

int64_t span_read(Stream* s, void* buffer, uint64_t count) {
    auto* p = static_cast<SpanStream*>(s);
    if (p->position >= p->size) return 0;
    count = std::min(count, p->size - p->position);
    if (p->start > static_cast<uint64_t>(INT64_MAX) - p->position ||
        !stream_seek_to(p->source, static_cast<int64_t>(p->start + p->position)))
        return -1;
    const int64_t n = stream_read(p->source, buffer, count);
    if (n > 0) p->position += static_cast<uint64_t>(n);
    return n;
}

int64_t span_tell(Stream* s) { return static_cast<int64_t>(static_cast<SpanStream*>(s)->position); }

int64_t span_seek(Stream* s, int64_t offset, int32_t origin) {
    auto* p = static_cast<SpanStream*>(s);
    const int64_t target = section_seek_target(offset, origin, p->position, p->size);
    if (target >= 0) p->position = static_cast<uint64_t>(target);
    return target;
}

int64_t span_advise(Stream* s, uint64_t offset, uint64_t length) {
    auto* p = static_cast<SpanStream*>(s);
    if (offset >= p->size) return -1;  // nothing of the span there
    return stream_advise(p->source, p->start + offset, std::min(length, p->size - offset));
}

constexpr StreamOps kSpanOps{span_read, nullptr, span_tell, span_seek, nullptr, stream_delete<SpanStream>, span_advise};
// A span inside another record: its owner frees it.
constexpr StreamOps kHeldSpanOps{span_read, nullptr, span_tell, span_seek, nullptr, nullptr, span_advise};

// ---- DZ: decompressed as it is read ------------------------------------------------------------

// Compressed bytes read from the file at a time.
constexpr uint64_t kInflateInput = 64 * 1024;
// Decompressed bytes made room for at first, at most (a piece that claims
// more gets more as its bytes come out).
constexpr uint64_t kFirstOutput = 1024 * 1024;
// A section that claims more than this is decompressed through a window of
// kInflateWindow bytes as it is read, from its start again for a position
// behind the window, instead of being held whole; the transposed forms
// are held whole, since every row takes a byte from each column.
constexpr uint64_t kHeldWhole = 16 * 1024 * 1024;
constexpr uint64_t kInflateWindow = 4 * 1024 * 1024;

// Buffers of decompressed bytes. Growing one leaves the new bytes as they
// are instead of zero-filling them: every byte is written by the decoder or
// the untransposing before it is read, and the fill was a pass over every
// byte of the data for nothing.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using ByteBuffer = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

// The decoders of the compressions a DZ block may hold, each one step at a
// time over pieces of input: deflate (zlib), Zstandard and LZ4 frames.
enum class Step { More, Done, Failed };

struct Progress {
    size_t consumed = 0;
    size_t produced = 0;
    Step step = Step::Failed;
};

class Inflater {
public:
    bool ok() { return ready_; }
    ~Inflater() {
        if (ready_) inflateEnd(&z_);
    }
    Progress step(const uint8_t* in, size_t n, uint8_t* out, size_t room) {
        // zlib counts in uInt: hand it at most 1 GiB at a time.
        const auto in_n = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
        const auto out_n = static_cast<uInt>(std::min<size_t>(room, 1u << 30));
        z_.next_in = const_cast<uint8_t*>(in);
        z_.avail_in = in_n;
        z_.next_out = out;
        z_.avail_out = out_n;
        const int rc = inflate(&z_, Z_NO_FLUSH);
        const Step step = rc == Z_STREAM_END ? Step::Done : rc == Z_OK || rc == Z_BUF_ERROR ? Step::More : Step::Failed;
        return {in_n - z_.avail_in, out_n - z_.avail_out, step};
    }

private:
    z_stream z_{};
    bool ready_ = inflateInit(&z_) == Z_OK;
};

class ZstdDecoder {
public:
    bool ok() { return ctx_ != nullptr; }
    ~ZstdDecoder() { ZSTD_freeDCtx(ctx_); }
    Progress step(const uint8_t* in, size_t n, uint8_t* out, size_t room) {
        ZSTD_inBuffer input{in, n, 0};
        ZSTD_outBuffer output{out, room, 0};
        const size_t rc = ZSTD_decompressStream(ctx_, &output, &input);
        if (ZSTD_isError(rc)) return {};
        return {input.pos, output.pos, rc == 0 ? Step::Done : Step::More};
    }

private:
    ZSTD_DCtx* ctx_ = ZSTD_createDCtx();
};

class Lz4Decoder {
public:
    bool ok() { return ready_; }
    ~Lz4Decoder() {
        if (ready_) LZ4F_freeDecompressionContext(ctx_);
    }
    Progress step(const uint8_t* in, size_t n, uint8_t* out, size_t room) {
        size_t src = n, dst = room;
        const size_t rc = LZ4F_decompress(ctx_, out, &dst, in, &src, nullptr);
        if (LZ4F_isError(rc)) return {};
        return {src, dst, rc == 0 ? Step::Done : Step::More};
    }

private:
    LZ4F_dctx* ctx_ = nullptr;
    bool ready_ = !LZ4F_isError(LZ4F_createDecompressionContext(&ctx_, LZ4F_VERSION));
};

// One pass of decompression over a block's data, in pieces of output: the
// compressed bytes are read from the file a piece at a time.
class Unpacker {
public:
    explicit Unpacker(const CompressedDataBlock* dz)
        : dz_(dz), input_(std::min(kInflateInput, std::max<uint64_t>(dz->compressed_length, 1))) {}
    virtual ~Unpacker() = default;
    Unpacker(const Unpacker&) = delete;
    Unpacker& operator=(const Unpacker&) = delete;

    // Decompresses up to room bytes into out (never past the length the
    // block claims); fewer only at the end of the data, when it is damaged
    // or when a stop was asked for.
    uint64_t produce(uint8_t* out, uint64_t room) {
        uint64_t made = 0;
        room = std::min(room, dz_->original_length - produced_);
        while (made < room && !done_) {
            if (interrupt_requested()) break;
            if (left_ == 0 && read_ < dz_->compressed_length) {
                const uint64_t want = std::min<uint64_t>(input_.size(), dz_->compressed_length - read_);
                if (!stream_seek_to(dz_->source, static_cast<int64_t>(dz_->data_start + read_)) ||
                    !stream_read_exact(dz_->source, input_.data(), want)) {
                    done_ = true;
                    break;
                }
                read_ += want;
                at_ = 0;
                left_ = static_cast<size_t>(want);
            }
            const Progress p = step(input_.data() + at_, left_, out + made, static_cast<size_t>(room - made));
            at_ += p.consumed;
            left_ -= p.consumed;
            made += p.produced;
            // Finished, failed, or no progress with input at hand or with all input given: stuck.
            if (p.step != Step::More ||
                (p.consumed == 0 && p.produced == 0 && (left_ > 0 || read_ >= dz_->compressed_length)))
                done_ = true;
        }
        produced_ += made;
        return made;
    }
    // Everything the block claims came out.
    bool whole() const { return produced_ == dz_->original_length; }
    bool ok() const { return ready_; }

protected:
    virtual Progress step(const uint8_t* in, size_t n, uint8_t* out, size_t room) = 0;
    bool ready_ = false;

private:
    const CompressedDataBlock* dz_;
    std::vector<uint8_t> input_;
    uint64_t read_ = 0;         // compressed bytes read from the file
    size_t at_ = 0, left_ = 0;  // unconsumed input in the buffer
    uint64_t produced_ = 0;
    bool done_ = false;
};

template <class Decoder>
class UnpackerOf final : public Unpacker {
public:
    explicit UnpackerOf(const CompressedDataBlock* dz) : Unpacker(dz) { ready_ = decoder_.ok(); }

private:
    Progress step(const uint8_t* in, size_t n, uint8_t* out, size_t room) override {
        return decoder_.step(in, n, out, room);
    }
    Decoder decoder_;
};

// Zip types: 0 deflate, 2 Zstandard, 4 LZ4; each plus 1 when transposed.
std::unique_ptr<Unpacker> unpacker_for(const CompressedDataBlock* dz) {
    std::unique_ptr<Unpacker> u;
    if (dz->zip_type < 2) u = std::make_unique<UnpackerOf<Inflater>>(dz);
    else if (dz->zip_type < 4) u = std::make_unique<UnpackerOf<ZstdDecoder>>(dz);
    else u = std::make_unique<UnpackerOf<Lz4Decoder>>(dz);
    return u->ok() ? std::move(u) : nullptr;
}

// Decompresses the first length bytes of the block (at most what it
// claims) into out. The buffer grows with the bytes that come out, never by
// the length the block claims: the first step is what the block itself
// takes in the file, or 1 MiB; each further one doubles. False (out keeps
// what came out) when the data is damaged, ends early or a stop was asked
// for.
bool unpack_prefix(Unpacker& u, const CompressedDataBlock* dz, uint64_t length, ByteBuffer& out) {
    out.clear();
    length = std::min(length, dz->original_length);
    uint64_t produced = 0;
    for (;;) {
        if (out.size() == produced)
            out.resize(std::min(length, std::max({2 * out.size(), dz->compressed_length + 4096, kFirstOutput})));
        const uint64_t room = out.size() - produced;
        const uint64_t made = room ? u.produce(out.data() + produced, room) : 0;
        produced += made;
        if (made < room || room == 0) break;
    }
    out.resize(produced);
    return produced == length;
}

bool unpack_whole(Unpacker& u, const CompressedDataBlock* dz, ByteBuffer& out) {
    return unpack_prefix(u, dz, dz->original_length, out) && u.whole();
}

struct InflateStream : Stream {
    const CompressedDataBlock* block = nullptr;
    // The decompressed bytes from window_start on: the whole section once
    // read (inflated), or the window of a large one.
    ByteBuffer plain;
    ByteBuffer columns;  // transposed forms: the bytes before untransposing
    bool inflated = false;
    uint64_t position = 0;
    // A large plain section: its decoder, where it stands, and whether it
    // ended before the length the block claims.
    std::unique_ptr<Unpacker> unpacker;
    uint64_t window_start = 0;
    uint64_t ended_at = UINT64_MAX;
};

bool holds_section(const CompressedDataBlock* dz) {
    return std::memcmp(dz->original_type, "DT", 2) == 0 || std::memcmp(dz->original_type, "SD", 2) == 0;
}

bool supported(const CompressedDataBlock* dz) {
    if (dz->zip_type <= 5 && holds_section(dz)) return true;
    BUSROVER_LOG(LogLevel::Error, "Unsupported compressed data block at offset %llu (%.2s, zip type %u)",
                 static_cast<unsigned long long>(dz->file_position), dz->original_type, unsigned{dz->zip_type});
    return false;
}

bool windowed(const CompressedDataBlock* dz) { return dz->zip_type % 2 == 0 && dz->original_length > kHeldWhole; }

// Rows [first, first + n) of a transposed body of rows rows, from column
// from_column on, one byte at a time.
void untranspose_rows(const uint8_t* in, uint64_t rows, uint64_t width, uint64_t first, uint64_t n,
                      uint64_t from_column, uint8_t* out) {
    for (uint64_t r = first; r < first + n; ++r)
        for (uint64_t c = from_column; c < width; ++c) out[r * width + c] = in[c * rows + r];
}

#if defined(__SSE2__)
// 16 rows of 16 columns at once: each column's 16 bytes are one load, and
// four rounds of interleaving vector i with vector i + 8 turn the 16
// columns into 16 rows (each round rotates the bits of a byte's row and
// column numbers by one place; four rounds swap them). Byte by byte, the
// untransposing took as long as the decompression.
void transpose_16x16(const uint8_t* in, uint64_t in_stride, uint8_t* out, uint64_t out_stride) {
    __m128i a[16], b[16];
    for (uint64_t c = 0; c < 16; ++c) a[c] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + c * in_stride));
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 8; ++i) {
            b[2 * i] = _mm_unpacklo_epi8(a[i], a[i + 8]);
            b[2 * i + 1] = _mm_unpackhi_epi8(a[i], a[i + 8]);
        }
        std::copy(b, b + 16, a);
    }
    for (uint64_t r = 0; r < 16; ++r) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + r * out_stride), a[r]);
}
#endif

// The transposed forms store the first rows * width bytes column by column
// (byte 0 of every row, then byte 1, ...); the rest follows as it is. Puts
// columns back into rows in out, which gets the size of columns. False when
// a stop was asked for meanwhile.
bool untranspose(const ByteBuffer& columns, uint64_t width, ByteBuffer& out) {
    out.resize(columns.size());
    const uint64_t rows = width ? columns.size() / width : 0;
    if (width < 2 || rows < 2) {
        // An empty section has no buffer at all, and memcpy may not be
        // handed a null pointer even for no bytes.
        std::copy(columns.begin(), columns.end(), out.begin());
        return true;
    }
    const uint8_t* in = columns.data();
    uint8_t* body = out.data();
    uint64_t first = 0;
#if defined(__SSE2__)
    for (; first + 16 <= rows; first += 16) {
        if (first % 65536 == 0 && interrupt_requested()) return false;
        uint64_t c = 0;
        for (; c + 16 <= width; c += 16) transpose_16x16(in + c * rows + first, rows, body + first * width + c, width);
        untranspose_rows(in, rows, width, first, 16, c, body);
    }
#endif
    for (; first < rows; ++first) {
        if (first % 65536 == 0 && interrupt_requested()) return false;
        untranspose_rows(in, rows, width, first, 1, 0, body);
    }
    const uint64_t tail = rows * width;
    std::memcpy(out.data() + tail, in + tail, columns.size() - tail);
    return true;
}

bool inflate_section(InflateStream* z) {
    z->inflated = true;
    // The buffers may come from an earlier piece: nothing of it may show.
    z->plain.clear();
    z->columns.clear();
    const CompressedDataBlock* dz = z->block;
    if (!supported(dz)) return false;
    const bool transposed = dz->zip_type % 2 == 1;
    ByteBuffer& target = transposed ? z->columns : z->plain;
    std::unique_ptr<Unpacker> unpacker = unpacker_for(dz);
    bool whole = unpacker && unpack_whole(*unpacker, dz, target);
    // Rows can only be put back from complete columns.
    if (transposed && whole) whole = untranspose(z->columns, dz->zip_parameter, z->plain);
    if (!whole && interrupt_pending()) {
        // Stopped, not damaged: a later read inflates it again.
        z->inflated = false;
        return false;
    }
    if (!whole) report_damaged(dz);
    return whole;
}

// Moves the window of a large section over section offset at. False when
// the section ends before it (damaged, or stopped: then the next read
// starts again).
bool slide_window(InflateStream* z, uint64_t at) {
    const CompressedDataBlock* dz = z->block;
    if (at >= std::min(dz->original_length, z->ended_at)) return false;
    if (!z->unpacker || at < z->window_start) {
        z->plain.clear();
        z->window_start = 0;
        z->unpacker = supported(dz) ? unpacker_for(dz) : nullptr;
        if (!z->unpacker) {
            z->ended_at = 0;
            return false;
        }
    }
    while (at >= z->window_start + z->plain.size()) {
        z->window_start += z->plain.size();
        z->plain.resize(kInflateWindow);
        const uint64_t made = z->unpacker->produce(z->plain.data(), kInflateWindow);
        z->plain.resize(made);
        if (made == kInflateWindow || z->unpacker->whole()) continue;
        if (interrupt_pending()) {
            z->unpacker.reset();
            z->plain.clear();
            z->window_start = 0;
        } else {
            z->ended_at = z->window_start + made;
            report_damaged(dz);
        }
        return at < z->window_start + z->plain.size();
    }
    return true;
}

int64_t inflate_read(Stream* s, void* buffer, uint64_t count) {
    auto* z = static_cast<InflateStream*>(s);
    if (windowed(z->block)) {
        if (z->position >= std::min(z->block->original_length, z->ended_at)) return 0;
        if (!slide_window(z, z->position)) return interrupt_pending() ? -1 : 0;
    } else if (!z->inflated && !inflate_section(z) && !z->inflated) {
        return -1;  // stopped before the end
    }
    const uint64_t into = z->position - z->window_start;
    if (into >= z->plain.size()) return 0;
    count = std::min<uint64_t>(count, z->plain.size() - into);
    std::memcpy(buffer, z->plain.data() + into, count);
    z->position += count;
    return static_cast<int64_t>(count);
}

int64_t inflate_tell(Stream* s) { return static_cast<int64_t>(static_cast<InflateStream*>(s)->position); }

int64_t inflate_seek(Stream* s, int64_t offset, int32_t origin) {
    auto* z = static_cast<InflateStream*>(s);
    // The size the block claims until its data has ended, then what came out.
    const uint64_t size = z->inflated ? z->plain.size() : std::min(z->block->original_length, z->ended_at);
    const int64_t target = section_seek_target(offset, origin, z->position, size);
    if (target >= 0) z->position = static_cast<uint64_t>(target);
    return target;
}

constexpr StreamOps kInflateOps{inflate_read, nullptr, inflate_tell,
                                inflate_seek, nullptr, stream_delete<InflateStream>};

// Buffers of decompressed pieces, handed from one piece of a list to the
// next: a list of many pieces then allocates (and faults in) its memory once.
struct SpareBuffers {
    ByteBuffer plain;
    ByteBuffer columns;
};

// Swaps the buffers of s, when it decompresses, with the spare ones.
void swap_buffers(Stream* s, SpareBuffers& spare) {
    if (!s || s->ops != &kInflateOps) return;
    auto* z = static_cast<InflateStream*>(s);
    z->plain.swap(spare.plain);
    z->columns.swap(spare.columns);
}

// ---- DL and HL: pieces one after the other ---------------------------------------------------

// The section of a list is found piece by piece, following the chain once:
// every piece met is noted with its place in the section, so that a later
// position (forwards or back) finds its piece by binary search instead of
// walking the chain again. The lists seen are remembered, so a chain that
// comes back to a list ends the section instead of repeating it.
//
// Reading takes the piece that holds the position; the last few pieces read
// stay open, so values that alternate between pieces do not decompress a
// piece again for each.
struct PieceSpot {
    uint64_t block = kNil;  // file offset of the piece
    uint64_t start = 0;     // section offset of its first byte
    uint64_t size = 0;
};

struct HeldPiece {
    size_t spot = 0;
    BlockRef block;
    StreamPtr stream;
};

// Pieces kept open at once.
constexpr size_t kHeldPieces = 4;

struct ListStream : Stream {
    Stream* source = nullptr;
    uint64_t file_size = 0;
    uint64_t first_list = kNil;
    // Finding pieces: the list the next piece comes from, and which of its
    // pieces that is.
    BlockRef list;
    uint64_t next_piece = 0;
    bool ended = false;  // every piece has been found (or the chain broke)
    std::unordered_set<uint64_t> lists_seen;
    // A piece is data read once, and a list naming one piece many times
    // would make a small file a large section.
    std::unordered_set<uint64_t> pieces_seen;
    std::vector<PieceSpot> spots;  // in data order
    std::vector<HeldPiece> held;   // the most recently used last
    SpareBuffers spare;
    uint64_t position = 0;
    // The pieces reported damaged, kept by the list the section belongs
    // to: the piece blocks themselves are loaded afresh by every stream.
    std::unordered_set<uint64_t>* damaged = nullptr;
};

// Loads the block at offset on its own (not part of the model's graph).
BlockRef load_alone(ListStream* l, uint64_t offset) {
    BlockCache cache(l->file_size);
    return load_block(l->source, offset, &cache);
}

uint64_t found_end(const ListStream* l) { return l->spots.empty() ? 0 : l->spots.back().start + l->spots.back().size; }

// Keeps an opened piece among the held ones, closing the least recently
// used when there are too many (its buffers become the spare ones).
HeldPiece& hold_piece(ListStream* l, size_t spot, BlockRef block, Stream* section) {
    if (l->held.size() >= kHeldPieces) {
        swap_buffers(l->held.front().stream.get(), l->spare);
        l->held.erase(l->held.begin());
    }
    swap_buffers(section, l->spare);  // a fresh piece has none of its own
    l->held.push_back(HeldPiece{spot, std::move(block), StreamPtr(section)});
    return l->held.back();
}

// A piece's section, opened; null (and reported) when it cannot be.
Stream* open_piece(const ListStream* l, const BlockRef& block, uint64_t offset) {
    // A piece holds data itself; lists inside lists are not a form the
    // format has.
    Stream* section = block && !block_as<DataListBlock>(block) && !block_as<HeaderListBlock>(block)
                          ? data_section_open(block.get())
                          : nullptr;
    if (!section) report_damaged("Unreadable piece of a data list", offset);
    if (const auto* dz = block_as<CompressedDataBlock>(block); dz && l->damaged)
        dz->damage_reported = l->damaged->count(offset) != 0;
    return section;
}

// Remembers for the list that the piece just read reported its damage.
void note_damage(ListStream* l, uint64_t offset) {
    const auto* dz = block_as<CompressedDataBlock>(l->held.back().block);
    if (dz && dz->damage_reported && l->damaged) l->damaged->insert(offset);
}

// Finds the piece after the last one found. False at the end of the section.
bool find_next_piece(ListStream* l) {
    while (!l->ended) {
        if (interrupt_requested()) return false;  // not the end: the walk goes on when asked again
        auto* dl = block_as<DataListBlock>(l->list);
        if (dl && l->next_piece < dl->piece_count) {
            const uint64_t offset = data_list_piece(dl, l->next_piece++);
            if (offset == kNil) continue;
            l->ended = true;  // until the piece proves readable
            if (!l->pieces_seen.insert(offset).second) {
                report_damaged("Piece of a data list named twice", offset);
                return false;
            }
            BlockRef block = load_alone(l, offset);
            Stream* section = open_piece(l, block, offset);
            if (!section) return false;
            const size_t spot = l->spots.size();
            l->spots.push_back(PieceSpot{offset, found_end(l), 0});
            HeldPiece& piece = hold_piece(l, spot, std::move(block), section);
            const int64_t size = stream_seek(section, 0, SeekEnd);
            if (size < 0 || stream_seek(section, 0, SeekStart) != 0) {
                // Not an empty piece: its data cannot be reached.
                report_damaged("Unreadable piece of a data list", offset);
                l->spots.pop_back();
                swap_buffers(piece.stream.get(), l->spare);
                l->held.pop_back();
                return false;
            }
            l->spots.back().size = static_cast<uint64_t>(size);
            l->ended = false;
            return true;
        }
        const uint64_t next = dl ? dl->next_list : l->first_list;
        if (next == kNil) {
            l->ended = true;
            l->list.reset();
            return false;
        }
        BlockRef list = l->lists_seen.insert(next).second ? load_alone(l, next) : BlockRef{};
        if (!block_as<DataListBlock>(list)) {
            report_damaged("Unreadable data list", next);
            l->ended = true;
            l->list.reset();
            return false;
        }
        l->list = std::move(list);
        l->next_piece = 0;
    }
    return false;
}

// Finds pieces until the section reaches past at (or ends).
void find_through(ListStream* l, uint64_t at) {
    while (found_end(l) <= at && find_next_piece(l)) {}
}

// The spot of the piece holding section offset at, or spots.size() when
// none found so far does.
size_t spot_holding(const ListStream* l, uint64_t at) {
    // The last piece that starts at or before at; empty pieces before it
    // share its start and come first.
    const auto after = std::upper_bound(l->spots.begin(), l->spots.end(), at,
                                        [](uint64_t a, const PieceSpot& p) { return a < p.start; });
    if (after == l->spots.begin()) return l->spots.size();
    const auto spot = static_cast<size_t>(after - l->spots.begin()) - 1;
    return at < l->spots[spot].start + l->spots[spot].size ? spot : l->spots.size();
}

// The open section of the piece at spot, opened again when it is not held.
Stream* piece_stream(ListStream* l, size_t spot) {
    for (size_t i = 0; i < l->held.size(); ++i) {
        if (l->held[i].spot != spot) continue;
        // The most recently used goes last.
        std::rotate(l->held.begin() + static_cast<std::ptrdiff_t>(i),
                    l->held.begin() + static_cast<std::ptrdiff_t>(i) + 1, l->held.end());
        return l->held.back().stream.get();
    }
    const uint64_t offset = l->spots[spot].block;
    BlockRef block = load_alone(l, offset);
    Stream* section = open_piece(l, block, offset);
    return section ? hold_piece(l, spot, std::move(block), section).stream.get() : nullptr;
}

// A piece that delivers less than its header says ends the section there:
// what follows would be misplaced.
void cut_at(ListStream* l, size_t spot, uint64_t into) {
    l->spots[spot].size = into;
    l->spots.resize(spot + 1);
    l->ended = true;
    l->list.reset();
}

int64_t list_read(Stream* s, void* buffer, uint64_t count) {
    auto* l = static_cast<ListStream*>(s);
    if (count == 0) return 0;
    find_through(l, l->position);
    const size_t spot = spot_holding(l, l->position);
    if (spot == l->spots.size()) return 0;
    const PieceSpot& p = l->spots[spot];
    const uint64_t into = l->position - p.start;
    Stream* piece = piece_stream(l, spot);
    if (!piece) {
        cut_at(l, spot, 0);
        return -1;
    }
    const int64_t n = stream_seek(piece, static_cast<int64_t>(into), SeekStart) == static_cast<int64_t>(into)
                          ? stream_read(piece, buffer, std::min(count, p.size - into))
                          : -1;
    note_damage(l, p.block);
    if (n <= 0) {
        cut_at(l, spot, into);
        return n;
    }
    l->position += static_cast<uint64_t>(n);
    return n;
}

int64_t list_tell(Stream* s) { return static_cast<int64_t>(static_cast<ListStream*>(s)->position); }

int64_t list_seek(Stream* s, int64_t offset, int32_t origin) {
    auto* l = static_cast<ListStream*>(s);
    // The size is known only after the last piece: find them all for it.
    if (origin == SeekEnd) find_through(l, UINT64_MAX);
    const int64_t target = section_seek_target(offset, origin, l->position, l->ended ? found_end(l) : kNil);
    if (target < 0) return target;
    const auto t = static_cast<uint64_t>(target);
    find_through(l, t);
    l->position = std::min(t, found_end(l));
    return static_cast<int64_t>(l->position);
}

constexpr StreamOps kListStreamOps{list_read, nullptr, list_tell, list_seek, nullptr, stream_delete<ListStream>};

// ---- one field of every record ---------------------------------------------------------------

// Hands the field of each whole record to the visitor as the section's
// bytes come, a record that runs on past the bytes at hand being carried
// to the next ones.
struct FieldWalker {
    uint64_t stride, offset, width;
    FieldVisit visit;
    void* context;
    std::vector<uint8_t> carry;
    std::vector<uint8_t> field;  // of a record taken from columns

    // False when the visitor asked to stop.
    bool take(const uint8_t* p, uint64_t n) {
        if (!carry.empty()) {
            const uint64_t need = std::min(n, stride - carry.size());
            carry.insert(carry.end(), p, p + need);
            p += need;
            n -= need;
            if (carry.size() < stride) return true;
            const bool go = visit(context, carry.data() + offset, 1, stride);
            carry.clear();
            if (!go) return false;
        }
        // The whole records at hand, at once.
        const uint64_t whole = n / stride;
        if (whole && !visit(context, p + offset, whole, stride)) return false;
        p += whole * stride;
        n -= whole * stride;
        carry.assign(p, p + n);
        return true;
    }

    // Reads stream from where it stands to its end. Ended when it ends
    // (damaged or not); *read gets the bytes it gave.
    FieldWalk take_stream(Stream* stream, uint64_t* read) {
        std::vector<uint8_t> buffer(kWindowSize);
        *read = 0;
        for (;;) {
            if (interrupt_requested()) return FieldWalk::Interrupted;
            const int64_t n = stream_read(stream, buffer.data(), buffer.size());
            if (n <= 0) return interrupt_pending() ? FieldWalk::Interrupted : FieldWalk::Ended;
            *read += static_cast<uint64_t>(n);
            if (!take(buffer.data(), static_cast<uint64_t>(n))) return FieldWalk::Stopped;
        }
    }

    // A compressed piece stored column by column, one column per byte of a
    // record, holds the field in its columns offset to offset + width - 1:
    // only the columns up to the field's last are decompressed, and no row
    // is put back together. For a field at the start of a record of tens of
    // bytes (a time stamp), that is a small part of the piece's work. Only
    // pieces that start and end at record boundaries qualify. Ended
    // (decompressed is false) when the piece does not qualify or its columns
    // cannot be read: the caller reads it as it is.
    FieldWalk take_columns(Stream* piece, bool* decompressed) {
        *decompressed = false;
        if (piece->ops != &kInflateOps || !carry.empty() || width == 0) return FieldWalk::Ended;
        auto* z = static_cast<InflateStream*>(piece);
        const CompressedDataBlock* dz = z->block;
        const uint64_t rows = stride ? dz->original_length / stride : 0;
        if (dz->zip_type % 2 != 1 || dz->zip_type > 5 || !holds_section(dz) || dz->zip_parameter != stride ||
            stride < 2 || rows < 2 || dz->original_length % stride != 0 || z->inflated)
            return FieldWalk::Ended;
        std::unique_ptr<Unpacker> u = unpacker_for(dz);
        ByteBuffer columns;
        if (!u || !unpack_prefix(*u, dz, (offset + width) * rows, columns))
            return interrupt_pending() ? FieldWalk::Interrupted : FieldWalk::Ended;
        *decompressed = true;
        field.resize(width);
        for (uint64_t r = 0; r < rows; ++r) {
            if (r % 65536 == 0 && interrupt_requested()) return FieldWalk::Interrupted;
            for (uint64_t k = 0; k < width; ++k) field[k] = columns[(offset + k) * rows + r];
            if (!visit(context, field.data(), 1, width)) return FieldWalk::Stopped;
        }
        return FieldWalk::Ended;
    }

    // One piece of a list, or a whole section of one block.
    FieldWalk take_piece(Stream* piece, uint64_t size, bool* whole) {
        bool decompressed = false;
        const FieldWalk walk = take_columns(piece, &decompressed);
        *whole = decompressed;
        if (decompressed || walk != FieldWalk::Ended) return walk;
        uint64_t read = 0;
        const FieldWalk rest = take_stream(piece, &read);
        *whole = read == size;
        return rest;
    }
};

}  // namespace

FieldWalk section_fields(Stream* section, uint64_t stride, uint64_t offset, uint64_t width, FieldVisit visit,
                         void* context) {
    if (!section || stride == 0 || offset > stride || width > stride - offset) return FieldWalk::Ended;
    stream_advise(section, 0, UINT64_MAX);  // a pass over the whole section, from its start
    try {
        FieldWalker walker{stride, offset, width, visit, context, {}, {}};
        bool whole = false;
        if (section->ops != &kListStreamOps) return walker.take_piece(section, kNil, &whole);
        // The pieces as the list's own reads find them, each read once from
        // its start; a piece that gives less than it claims ends the section,
        // as it does for the list's reads.
        auto* l = static_cast<ListStream*>(section);
        while (find_next_piece(l)) {
            const HeldPiece& piece = l->held.back();
            const uint64_t size = l->spots[piece.spot].size;
            const FieldWalk walk = walker.take_piece(piece.stream.get(), size, &whole);
            note_damage(l, l->spots[piece.spot].block);
            if (walk != FieldWalk::Ended) return walk;
            if (!whole) return FieldWalk::Ended;
        }
        return interrupt_pending() ? FieldWalk::Interrupted : FieldWalk::Ended;
    } catch (const std::bad_alloc&) {
        return FieldWalk::OutOfMemory;
    }
}

BlockRef compressed_data_block_create() { return block_make<CompressedDataBlock>(&kCompressedOps, 48, 0); }
BlockRef data_list_block_create() { return block_make<DataListBlock>(&kListOps, 40, 1); }
BlockRef header_list_block_create() { return block_make<HeaderListBlock>(&kHeaderListOps, 40, 1); }

Stream* open_plain_section(Block* block) {
    auto* d = as_data_section(block);
    if (!d) return nullptr;
    auto* s = stream_new<SpanStream>();
    if (!s) return nullptr;
    s->ops = &kSpanOps;
    s->source = d->source;
    s->start = d->data_start;
    s->size = std::min(data_section_size(d), d->readable);
    return s;
}

void span_stream_point(SpanStream* span, Stream* source, uint64_t start, uint64_t size) {
    span->ops = &kHeldSpanOps;
    span->source = source;
    span->start = start;
    span->size = size;
}

Stream* open_compressed_section(Block* block) {
    auto* dz = block_as<CompressedDataBlock>(block);
    if (!dz) return nullptr;
    auto* s = stream_new<InflateStream>();
    if (!s) return nullptr;
    s->ops = &kInflateOps;
    s->block = dz;
    return s;
}

Stream* open_list_section(Block* block) {
    uint64_t first = kNil;
    Stream* source = nullptr;
    uint64_t file_size = 0;
    std::unordered_set<uint64_t>* damaged = nullptr;
    if (auto* dl = block_as<DataListBlock>(block)) {
        first = dl->file_position;
        source = dl->source;
        file_size = dl->file_size;
        damaged = &dl->damaged_pieces;
    } else if (auto* hl = block_as<HeaderListBlock>(block)) {
        first = hl->first_list;
        source = hl->source;
        file_size = hl->file_size;
        damaged = &hl->damaged_pieces;
    } else {
        return nullptr;
    }
    auto* s = stream_new<ListStream>();
    if (!s) return nullptr;
    s->ops = &kListStreamOps;
    s->source = source;
    s->file_size = file_size;
    s->first_list = first;
    s->damaged = damaged;
    return s;
}

// ---- positions and read-ahead ------------------------------------------------------------------

int64_t section_seek_target(int64_t offset, int32_t origin, uint64_t here, uint64_t size) {
    uint64_t target;
    if (!stream_seek_target(offset, origin, here, size, &target)) return -1;
    target = std::min(target, size);
    return target > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(target);
}

void window_refill(ReadWindow& w, uint64_t at, uint64_t want) {
    // An exact window whose reads go straight on (values stored in the order
    // their records come, as writers store them) reads ahead like any other:
    // otherwise every value would cost the source a seek and a read.
    const bool straight_on = w.fill > 0 && at == w.start + w.fill;
    w.start = at;
    w.fill = 0;
    w.ended = true;
    Stream* s = w.stream;
    if (!s || at > static_cast<uint64_t>(INT64_MAX) ||
        stream_seek(s, static_cast<int64_t>(at), SeekStart) != static_cast<int64_t>(at))
        return;
    if (!w.exact || straight_on) want = std::max(want, kWindowSize);
    while (w.fill < want) {
        if (w.bytes.size() == w.fill)
            w.bytes.resize(std::min(want, std::max<uint64_t>(kWindowSize, w.bytes.size() * 2)));
        const uint64_t room = std::min<uint64_t>(w.bytes.size(), want) - w.fill;
        const int64_t n = stream_read(s, w.bytes.data() + w.fill, room);
        if (n <= 0) break;
        w.fill += static_cast<uint64_t>(n);
    }
    w.ended = w.fill < want;
}

uint64_t window_copy_through(ReadWindow& w, uint64_t at, uint64_t count, std::vector<uint8_t>& out,
                             uint64_t out_offset) {
    uint64_t copied = 0;
    while (copied < count) {
        const uint64_t piece = std::min(count - copied, kWindowSize);
        const uint8_t* p = window_fetch(w, at + copied, piece);
        uint64_t got = piece;
        if (!p) {
            // Fewer than piece bytes remain: take what there is (the failed
            // fetch has refilled the window from there).
            got = std::min(piece, w.start == at + copied ? w.fill : 0);
            if (got == 0) break;
            p = w.bytes.data();
        }
        std::memcpy(grow_to(out, out_offset + copied + got) + out_offset + copied, p, got);
        copied += got;
        if (got < piece) break;
    }
    return copied;
}

uint64_t data_list_piece(const DataListBlock* list, uint64_t i) {
    if (!list || i >= list->piece_count) return kNil;
    FieldCursor c(list->source, static_cast<int64_t>(list->file_position + 32 + 8 * i));
    uint64_t link;
    return c.read_u64(&link) && link != 0 ? link : kNil;
}

uint64_t compressed_claim(Stream* stream, uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX) - 32) return 0;
    FieldCursor head(stream, static_cast<int64_t>(offset));
    uint8_t tag[8];  // the tag and 4 reserved bytes
    uint64_t length, links, claimed;
    if (!(head.read(tag, 8) && std::memcmp(tag, "##DZ", 4) == 0 && head.read_u64(&length) && head.read_u64(&links)) ||
        links > (static_cast<uint64_t>(INT64_MAX) - offset - 32) / 8)
        return 0;
    // Its fields follow the links: types and zip parameter (8 bytes), then the decoded length.
    FieldCursor fields(stream, static_cast<int64_t>(offset + 32 + 8 * links));
    return fields.read_u64(&claimed) ? claimed : 0;
}

Stream* data_section_open(Block* block) {
    const BlockKind* kind = block ? block_kind(block->header.type) : nullptr;
    return kind && kind->open_section ? kind->open_section(block) : nullptr;
}

bool block_holds_data(const Block* block) {
    const BlockKind* kind = block ? block_kind(block->header.type) : nullptr;
    return kind && kind->open_section;
}

}  // namespace busrover
