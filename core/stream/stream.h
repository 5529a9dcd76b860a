// Byte streams.
//
// Every byte the core reads passes through Stream: a plain record whose first
// member points to a constant table of five operations. Each kind appends its
// own members after that pointer (struct FileStream : Stream {...}). Filters
// (cache, window, checksum, decompressor) wrap an inner stream, so a source
// is opened by stacking streams.
//
// Callers go through the stream_* helpers, never the table directly: a
// missing operation then answers -2 instead of crashing.
//
// Results are signed 64-bit: a count or position, or negative on failure
// (-1 a failure of the kind, -2 an operation the kind does not have).
// A read that delivers fewer bytes than asked is not an error; 0 is the end
// of data. Callers that need an exact count compare.
//
// Ownership: a successful close (0) frees the stream and whatever it owns;
// the stream must not be used afterwards. A borrowed inner stream is never
// closed by its wrapper. No function here throws.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace busrover {

struct Stream;

enum SeekOrigin : int32_t { SeekStart = 0, SeekCurrent = 1, SeekEnd = 2 };

struct StreamOps {
    // Copies up to count bytes into buffer. Returns the bytes delivered,
    // 0 at the end of data, negative on failure.
    int64_t (*read)(Stream* stream, void* buffer, uint64_t count);
    // Accepts up to count bytes. Returns the bytes accepted, negative on failure.
    int64_t (*write)(Stream* stream, const void* buffer, uint64_t count);
    // Current position from the start of this stream, negative on failure.
    int64_t (*tell)(Stream* stream);
    // Moves to offset from origin (SeekOrigin). Returns the new position from
    // the start of this stream, negative on failure. Unknown origins give -1.
    int64_t (*seek)(Stream* stream, int64_t offset, int32_t origin);
    // 0 on success, after which the stream is freed with all it owns. A kind
    // whose close can fail keeps its record on failure.
    int32_t (*close)(Stream* stream);
};

struct Stream {
    const StreamOps* ops;
};

// Dispatch helpers. -2 when the kind lacks the operation. The stream must be present.
int64_t stream_read(Stream* stream, void* buffer, uint64_t count);
int64_t stream_write(Stream* stream, const void* buffer, uint64_t count);
int64_t stream_tell(Stream* stream);
int64_t stream_seek(Stream* stream, int64_t offset, int32_t origin);
// 0 for an absent stream or an absent close operation.
int32_t stream_close(Stream* stream);

// True when a seek from the start lands exactly on position.
bool stream_seek_to(Stream* stream, int64_t position);
// Size by seeking to the end and back; -1 for an absent stream.
int64_t stream_size(Stream* stream);
// Copies source to destination in 4096-byte pieces until a read gives 0 or
// less. Write results are not looked at; see stream_copy_checked.
void stream_copy(Stream* source, Stream* destination);
// As stream_copy, but fails (false) on a read error or when the destination
// does not accept every byte.
bool stream_copy_checked(Stream* source, Stream* destination);

// Reads exactly count bytes at the current position, going on after short
// reads; false at the end of data or on a failed read.
bool stream_read_exact(Stream* stream, void* buffer, uint64_t count);

// ---- file stream ---------------------------------------------------------

enum class FileAccess : int32_t { Read = 0, Write = 1, ReadWrite = 2 };

// Opens the file at path (NUL-terminated bytes, handed to the platform as they
// are). Read opens "rb", Write "wb", ReadWrite "r+b" (an existing file).
// Returns nothing for an absent path, an unknown access value or a failed open.
// Offsets are 64-bit.
Stream* file_stream_open(const char* path, FileAccess access);
Stream* file_stream_open(const char* path, int32_t access);

// ---- memory stream -------------------------------------------------------

// A growable buffer: all five operations. Capacity doubles from 2.
Stream* memory_stream_create();
// Capacity and size of a memory stream, for tests and for openers that hand
// the content on. Absent for a stream of another kind.
struct MemoryStreamInfo {
    uint64_t capacity;
    uint64_t size;
    uint64_t position;
    const uint8_t* data;
};
bool memory_stream_info(Stream* stream, MemoryStreamInfo* out);
// Grows a memory stream's capacity to at least capacity bytes in one step, for
// a writer that knows how much will come. False for another kind of stream or
// when memory runs out (the stream is then unchanged).
bool memory_stream_reserve(Stream* stream, uint64_t capacity);

// ---- cached stream -------------------------------------------------------

// A read cache of capacity bytes (rounded up to a multiple of 8) over inner.
// With owns_inner, close closes inner first. read, tell, seek and close only.
Stream* cached_stream_create(Stream* inner, bool owns_inner, uint64_t capacity);

// ---- window stream -------------------------------------------------------

// Shows bytes [start, end) of inner (end <= 0: to the end of inner) as a
// stream whose positions are relative to start. inner is borrowed.
// Creation seeks inner to start.
Stream* window_stream_create(Stream* inner, int64_t start, int64_t end);

// ---- ownership helpers ---------------------------------------------------

// Allocates a stream record without throwing; nothing on exhaustion.
template <class T, class... Args>
T* stream_new(Args&&... args) noexcept {
    return new (std::nothrow) T{std::forward<Args>(args)...};
}

// Frees a record made by stream_new from its close operation.
template <class T>
void stream_delete(Stream* stream) noexcept {
    std::unique_ptr<T> owned(static_cast<T*>(stream));
}

// Closes a stream when the owner goes out of scope.
struct StreamCloser {
    void operator()(Stream* stream) const noexcept { stream_close(stream); }
};
using StreamPtr = std::unique_ptr<Stream, StreamCloser>;

}  // namespace busrover
