// Byte streams.
//
// Every byte the core reads passes through Stream: a plain record whose first
// member points to a constant table of seven operations. Each kind appends its
// own members after that pointer (struct FileStream : Stream {...}). Filters
// (cache, window, checksum, decompressor) wrap an inner stream, so a source
// is opened by stacking streams.
//
// Callers go through the stream_* helpers, never the table directly: they
// are the one place that knows the contract below.
//
// - An operation a kind does not have is an absent slot, and the helpers
//   answer -2 for it. No kind fakes one with -1 or an exception.
// - Results are signed 64-bit: a count or position, or negative on failure
//   (-1 a failure of the kind, -2 an absent operation).
// - A read that delivers fewer bytes than asked is not an error; 0 is the
//   end of data and nothing else. A read that fails says so (negative), even
//   when the failure is at the end (a file that went away, an inner stream
//   that failed): a caller must never take a broken source for a short one.
// - Every seek result is checked by its caller: a failed seek leaves the
//   position unknown.
// - Close and free are two steps, as a file layer needs them apart: close
//   releases what the stream holds (the platform file, owned inner streams)
//   and reports whether that worked (buffered bytes may be lost at close);
//   free releases the record. stream_close_free does both, and is what
//   owners use (StreamPtr). A closed stream takes no operation but close
//   (which then does nothing) and free.
// - A borrowed inner stream is never closed by its wrapper.
//
// No function here throws. An exception thrown by a kind's own operation
// (a Python stream's, passed on by the binding) passes through unchanged.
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
    // Releases what the stream holds. 0 on success, non-zero when releasing
    // failed; the stream is closed either way. Closing a closed stream does
    // nothing and gives 0. Absent: the kind holds nothing to release.
    int32_t (*close)(Stream* stream);
    // Frees the record itself; called once, after close. Absent: the record
    // belongs to someone else (an object that embeds or frees it).
    void (*free)(Stream* stream);
    // A hint: bytes [offset, offset + length) are about to be read through,
    // front to back (a length past the end means to the end), so that a
    // kind that fetches from far away (an object over the network) may
    // start at once and in one piece. It never changes what a read
    // delivers. 0 when taken, negative when not (-1 the kind failed);
    // callers go on either way. Filters over an inner stream pass it on
    // with their offsets mapped, or leave it out where bytes do not map
    // one to one (decompressors). Absent: knowing gains the kind nothing.
    int64_t (*advise)(Stream* stream, uint64_t offset, uint64_t length) = nullptr;
};

struct Stream {
    const StreamOps* ops;
};

// Dispatch helpers. -2 when the kind lacks the operation. The stream must be present.
int64_t stream_read(Stream* stream, void* buffer, uint64_t count);
int64_t stream_write(Stream* stream, const void* buffer, uint64_t count);
int64_t stream_tell(Stream* stream);
int64_t stream_seek(Stream* stream, int64_t offset, int32_t origin);
int64_t stream_advise(Stream* stream, uint64_t offset, uint64_t length);
// Closes without freeing: 0, or the kind's non-zero failure. 0 for an absent
// stream or an absent close operation.
int32_t stream_close(Stream* stream);
// Frees the record, closing it first when that has not been done (a failure
// of that close is not seen: use stream_close_free). Absent stream: nothing.
void stream_free(Stream* stream);
// Closes and frees; the close's result. The stream is gone either way.
int32_t stream_close_free(Stream* stream);

// True when a seek from the start lands exactly on position.
bool stream_seek_to(Stream* stream, int64_t position);
// Size by seeking to the end and back to where the stream stood; negative
// when any of the three steps fails (-1 for an absent stream).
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

// An anonymous temporary file in directory (absent or empty: the system's
// temporary directory), open for reading and writing: it has no name, and
// the system removes it at close (or when the process ends, however it
// ends). For content too large to be held in memory. Nothing when the file
// cannot be made.
Stream* file_stream_temporary(const char* directory = nullptr);

// Creates the file at path for writing, exclusively: nothing when a file
// (or anything else) of that name exists already or it cannot be made.
// mode is the permission bits, less the process's umask.
Stream* file_stream_create_new(const char* path, uint32_t mode);

// Writes a file stream's buffered bytes and asks the system to put them on
// the disk (fsync). False for another kind of stream or a failure.
bool file_stream_sync(Stream* stream);

// ---- memory stream -------------------------------------------------------

// A growable buffer: read, write, tell, seek and free. Capacity doubles from 2.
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
// For a writer that produces its bytes in place (a decoder or a cipher), which
// saves copying them from a buffer of its own: memory_stream_space answers
// room for count bytes at the position (nothing for another kind of stream or
// when memory runs out), and memory_stream_commit then adds the first count
// bytes of that room to the stream as a write would. Commit answers false,
// changing nothing, for more bytes than there is room for.
uint8_t* memory_stream_space(Stream* stream, uint64_t count);
bool memory_stream_commit(Stream* stream, uint64_t count);

// ---- cached stream -------------------------------------------------------

// A read cache of capacity bytes (rounded up to a multiple of 8) over inner.
// With owns_inner, close closes and frees inner. read, tell, seek, close,
// free, and advise (passed on as it is).
Stream* cached_stream_create(Stream* inner, bool owns_inner, uint64_t capacity);

// ---- window stream -------------------------------------------------------

// Shows bytes [start, end) of inner (end <= 0: to the end of inner) as a
// stream whose positions are relative to start. inner is borrowed.
// Creation seeks inner to start; nothing when that seek fails. Advice is
// passed on moved by start, cut at end.
Stream* window_stream_create(Stream* inner, int64_t start, int64_t end);

// ---- for a kind's operations -----------------------------------------------

// Where a seek lands: offset from origin (SeekOrigin), here being the
// current position and end the size of the data. False for an unknown
// origin or a target before 0; a target past UINT64_MAX is UINT64_MAX. The
// kind then bounds it by what it holds (clamps, refuses, or grows).
bool stream_seek_target(int64_t offset, int32_t origin, uint64_t here, uint64_t end, uint64_t* target);

// ---- ownership helpers ---------------------------------------------------

// Allocates a stream record without throwing; nothing on exhaustion.
template <class T, class... Args>
T* stream_new(Args&&... args) noexcept {
    return new (std::nothrow) T{std::forward<Args>(args)...};
}

// Frees a record made by stream_new: the free operation of most kinds.
template <class T>
void stream_delete(Stream* stream) noexcept {
    std::unique_ptr<T> owned(static_cast<T*>(stream));
}

// Closes and frees a stream when the owner goes out of scope.
struct StreamCloser {
    void operator()(Stream* stream) const noexcept { stream_close_free(stream); }
};
using StreamPtr = std::unique_ptr<Stream, StreamCloser>;

}  // namespace busrover
