#include "busrover/stream/stream.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace busrover {

// ---- dispatch helpers ------------------------------------------------------

int64_t stream_read(Stream* s, void* buffer, uint64_t count) {
    return s->ops->read ? s->ops->read(s, buffer, count) : -2;
}

int64_t stream_write(Stream* s, const void* buffer, uint64_t count) {
    return s->ops->write ? s->ops->write(s, buffer, count) : -2;
}

int64_t stream_tell(Stream* s) { return s->ops->tell ? s->ops->tell(s) : -2; }

int64_t stream_seek(Stream* s, int64_t offset, int32_t origin) {
    return s->ops->seek ? s->ops->seek(s, offset, origin) : -2;
}

int64_t stream_advise(Stream* s, uint64_t offset, uint64_t length) {
    return s->ops->advise ? s->ops->advise(s, offset, length) : -2;
}

int32_t stream_close(Stream* s) {
    if (!s || !s->ops->close) return 0;
    return s->ops->close(s);
}

void stream_free(Stream* s) {
    if (!s) return;
    // Read before close: the table outlives the record, the record may not.
    void (*release)(Stream*) = s->ops->free;
    stream_close(s);
    if (release) release(s);
}

int32_t stream_close_free(Stream* s) {
    if (!s) return 0;
    const int32_t closed = stream_close(s);
    stream_free(s);  // close again is a no-op
    return closed;
}

bool stream_seek_target(int64_t offset, int32_t origin, uint64_t here, uint64_t end, uint64_t* target) {
    uint64_t base;
    switch (origin) {
        case SeekStart: base = 0; break;
        case SeekCurrent: base = here; break;
        case SeekEnd: base = end; break;
        default: return false;
    }
    if (offset < 0) {
        const uint64_t back = uint64_t{0} - static_cast<uint64_t>(offset);
        if (back > base) return false;
        *target = base - back;
    } else {
        *target = base + static_cast<uint64_t>(offset);
        if (*target < base) *target = UINT64_MAX;
    }
    return true;
}

bool stream_seek_to(Stream* s, int64_t position) { return s && stream_seek(s, position, SeekStart) == position; }

int64_t stream_size(Stream* s) {
    if (!s) return -1;
    const int64_t here = stream_tell(s);
    if (here < 0) return here;
    const int64_t size = stream_seek(s, 0, SeekEnd);
    if (size < 0) return size;
    // A size from a stream that cannot go back to where it stood would leave
    // the caller reading from the end.
    if (stream_seek(s, here, SeekStart) != here) return -1;
    return size;
}

void stream_copy(Stream* source, Stream* destination) {
    if (!source || !destination) return;
    uint8_t buffer[4096];
    for (;;) {
        const int64_t n = stream_read(source, buffer, sizeof buffer);
        if (n <= 0) return;
        stream_write(destination, buffer, static_cast<uint64_t>(n));
    }
}

bool stream_copy_checked(Stream* source, Stream* destination) {
    if (!source || !destination) return false;
    uint8_t buffer[4096];
    for (;;) {
        const int64_t n = stream_read(source, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) return false;
        if (stream_write(destination, buffer, static_cast<uint64_t>(n)) != n) return false;
    }
}

bool stream_read_exact(Stream* s, void* buffer, uint64_t count) {
    // Short reads are allowed by every kind: keep asking until the count is
    // complete or the stream ends.
    auto* out = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        const int64_t n = stream_read(s, out, count);
        if (n <= 0) return false;
        const auto got = static_cast<uint64_t>(n);
        if (got > count) return false;  // a stream that claims more than asked is broken
        out += got;
        count -= got;
    }
    return true;
}

// ---- file stream -----------------------------------------------------------

namespace {

struct FileStream : Stream {
    std::FILE* file;
    int64_t position;  // follows every successful read, write and seek
};

FileStream* as_file(Stream* s) { return static_cast<FileStream*>(s); }

extern const StreamOps kFileReadWriteOps;

int64_t file_read(Stream* s, void* buffer, uint64_t count) {
    FileStream* f = as_file(s);
    if (!f->file) return -1;
    const auto n = static_cast<int64_t>(std::fread(buffer, 1, count, f->file));
    if (n > 0) f->position += n;
    // fread gives a short count both at the end and on an error: only the
    // error indicator tells them apart. Bytes that did arrive are delivered;
    // the error then answers the next read.
    if (n == 0 && count > 0 && std::ferror(f->file)) {
        std::clearerr(f->file);
        return -1;
    }
    return n;
}

int64_t file_write(Stream* s, const void* buffer, uint64_t count) {
    FileStream* f = as_file(s);
    if (!f->file) return -1;
    const auto n = static_cast<int64_t>(std::fwrite(buffer, 1, count, f->file));
    if (n > 0) f->position += n;
    return n;
}

int64_t file_tell(Stream* s) {
    FileStream* f = as_file(s);
    return f->file ? ftello(f->file) : -1;
}

int64_t file_seek(Stream* s, int64_t offset, int32_t origin) {
    FileStream* f = as_file(s);
    if (!f->file) return -1;
    // The block reader seeks before every field; consecutive fields then cost
    // no platform call. Not in read-write mode: C requires a seek between a
    // write and a following read on the same file.
    if (origin == SeekStart && offset == f->position && s->ops != &kFileReadWriteOps) return offset;
    int whence;
    switch (origin) {
        case SeekStart: whence = SEEK_SET; break;
        case SeekCurrent: whence = SEEK_CUR; break;
        case SeekEnd: whence = SEEK_END; break;
        default: return -1;
    }
    if (fseeko(f->file, static_cast<off_t>(offset), whence) != 0) return -1;
    f->position = ftello(f->file);
    return f->position;
}

// Buffered bytes are written here, so a full disk shows as a failed close.
// The handle is gone whatever fclose answers.
int32_t file_close(Stream* s) {
    FileStream* f = as_file(s);
    if (!f->file) return 0;
    const int r = std::fclose(f->file);
    f->file = nullptr;
    return r == 0 ? 0 : -1;
}

constexpr StreamOps kFileReadOps{file_read, nullptr, file_tell, file_seek, file_close, stream_delete<FileStream>};
constexpr StreamOps kFileWriteOps{nullptr, file_write, file_tell, file_seek, file_close, stream_delete<FileStream>};
const StreamOps kFileReadWriteOps{file_read, file_write, file_tell, file_seek, file_close, stream_delete<FileStream>};

}  // namespace

Stream* file_stream_open(const char* path, FileAccess access) {
    return file_stream_open(path, static_cast<int32_t>(access));
}

Stream* file_stream_open(const char* path, int32_t access) {
    if (!path) return nullptr;
    const StreamOps* ops;
    const char* mode;
    switch (access) {
        case 0:
            ops = &kFileReadOps;
            mode = "rb";
            break;
        case 1:
            ops = &kFileWriteOps;
            mode = "wb";
            break;
        case 2:
            ops = &kFileReadWriteOps;
            mode = "r+b";
            break;
        default: return nullptr;
    }
    std::FILE* file = std::fopen(path, mode);
    if (!file) return nullptr;
    auto* s = stream_new<FileStream>(Stream{ops}, file, int64_t{0});
    if (!s) {
        std::fclose(file);
        return nullptr;
    }
    return s;
}

namespace {

// A file stream over an open descriptor (taken over on every outcome).
Stream* file_stream_adopt(int fd, const StreamOps* ops, const char* mode) {
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, mode);
    if (!file) {
        ::close(fd);
        return nullptr;
    }
    auto* s = stream_new<FileStream>(Stream{ops}, file, int64_t{0});
    if (!s) std::fclose(file);
    return s;
}

// A nameless file in directory: O_TMPFILE where the file system has it,
// else a uniquely named one removed at once.
int anonymous_file(const char* directory) {
    const int fd = ::open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string name = std::string(directory) + "/busrover-XXXXXX";
    const int named = mkostemp(name.data(), O_CLOEXEC);
    if (named >= 0) ::unlink(name.c_str());
    return named;
}

}  // namespace

Stream* file_stream_temporary(const char* directory) {
    if (!directory || !*directory) {
        std::FILE* file = std::tmpfile();
        if (!file) return nullptr;
        auto* s = stream_new<FileStream>(Stream{&kFileReadWriteOps}, file, int64_t{0});
        if (!s) std::fclose(file);
        return s;
    }
    return file_stream_adopt(anonymous_file(directory), &kFileReadWriteOps, "w+b");
}

Stream* file_stream_create_new(const char* path, uint32_t mode) {
    if (!path) return nullptr;
    return file_stream_adopt(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode)),
                             &kFileWriteOps, "wb");
}

bool file_stream_sync(Stream* s) {
    if (!s || (s->ops != &kFileWriteOps && s->ops != &kFileReadWriteOps)) return false;
    FileStream* f = as_file(s);
    return f->file && std::fflush(f->file) == 0 && ::fsync(fileno(f->file)) == 0;
}

// ---- memory stream ---------------------------------------------------------

namespace {

struct FreeDeleter {
    void operator()(uint8_t* p) const noexcept { std::free(p); }
};

struct MemoryStream : Stream {
    uint64_t capacity = 0;
    uint64_t size = 0;  // the highest position ever written
    uint64_t position = 0;
    std::unique_ptr<uint8_t, FreeDeleter> buffer;  // realloc keeps large growth cheap
};

MemoryStream* as_memory(Stream* s) { return static_cast<MemoryStream*>(s); }

int64_t memory_read(Stream* s, void* buffer, uint64_t count) {
    MemoryStream* m = as_memory(s);
    const uint64_t available = m->position < m->size ? m->size - m->position : 0;
    const uint64_t k = std::min(count, available);
    if (k) std::memcpy(buffer, m->buffer.get() + m->position, k);
    m->position += k;
    return static_cast<int64_t>(k);
}

// Room for count bytes at the position, the capacity doubling as needed.
// A gap left by a seek past the size is zero-filled, so that no byte below
// the position is uninitialised. False when memory runs out or the size
// would wrap; the stream is then unchanged.
bool memory_make_room(MemoryStream* m, uint64_t count) {
    if (count > static_cast<uint64_t>(INT64_MAX)) return false;
    while (m->capacity < m->position || m->capacity - m->position < count) {
        const uint64_t grown = m->capacity == 0 ? 2 : m->capacity * 2;
        if (grown < m->capacity) return false;  // would wrap
        auto* p = static_cast<uint8_t*>(std::realloc(m->buffer.get(), grown));
        if (!p) return false;
        (void)m->buffer.release();
        m->buffer.reset(p);
        m->capacity = grown;
    }
    if (m->position > m->size) {
        std::memset(m->buffer.get() + m->size, 0, m->position - m->size);
        m->size = m->position;
    }
    return true;
}

int64_t memory_write(Stream* s, const void* buffer, uint64_t count) {
    MemoryStream* m = as_memory(s);
    if (!memory_make_room(m, count)) return -1;
    if (count) std::memcpy(m->buffer.get() + m->position, buffer, count);
    m->position += count;
    m->size = std::max(m->size, m->position);
    return static_cast<int64_t>(count);
}

int64_t memory_tell(Stream* s) { return static_cast<int64_t>(as_memory(s)->position); }

int64_t memory_seek(Stream* s, int64_t offset, int32_t origin) {
    MemoryStream* m = as_memory(s);
    uint64_t target;
    if (!stream_seek_target(offset, origin, m->position, m->size, &target) || target > static_cast<uint64_t>(INT64_MAX))
        return -1;
    if (origin == SeekEnd && target > m->size) {
        // Extending from the end fills the gap with zeros.
        static constexpr uint8_t zeros[512] = {};
        m->position = m->size;
        while (m->size < target) {
            const uint64_t piece = std::min<uint64_t>(sizeof zeros, target - m->size);
            if (memory_write(s, zeros, piece) < 0) return -1;
        }
    }
    if (target > m->capacity) return -1;
    m->position = target;
    return static_cast<int64_t>(target);
}

// Nothing to close: the buffer is memory, released with the record.
constexpr StreamOps kMemoryOps{memory_read, memory_write, memory_tell,
                               memory_seek, nullptr,      stream_delete<MemoryStream>};

}  // namespace

Stream* memory_stream_create() {
    auto* m = new (std::nothrow) MemoryStream{};
    if (m) m->ops = &kMemoryOps;
    return m;
}

bool memory_stream_reserve(Stream* stream, uint64_t capacity) {
    if (!stream || stream->ops != &kMemoryOps) return false;
    MemoryStream* m = as_memory(stream);
    if (capacity <= m->capacity) return true;
    auto* p = static_cast<uint8_t*>(std::realloc(m->buffer.get(), capacity));
    if (!p) return false;
    (void)m->buffer.release();
    m->buffer.reset(p);
    m->capacity = capacity;
    return true;
}

uint8_t* memory_stream_space(Stream* stream, uint64_t count) {
    if (!stream || stream->ops != &kMemoryOps) return nullptr;
    MemoryStream* m = as_memory(stream);
    return memory_make_room(m, count) ? m->buffer.get() + m->position : nullptr;
}

bool memory_stream_commit(Stream* stream, uint64_t count) {
    if (!stream || stream->ops != &kMemoryOps) return false;
    MemoryStream* m = as_memory(stream);
    if (m->position > m->capacity || count > m->capacity - m->position) return false;
    m->position += count;
    m->size = std::max(m->size, m->position);
    return true;
}

bool memory_stream_info(Stream* s, MemoryStreamInfo* out) {
    if (!s || s->ops != &kMemoryOps || !out) return false;
    MemoryStream* m = as_memory(s);
    *out = MemoryStreamInfo{m->capacity, m->size, m->position, m->buffer.get()};
    return true;
}

// ---- cached stream ---------------------------------------------------------

namespace {

struct CachedStream : Stream {
    uint64_t capacity = 0;
    uint64_t fill = 0;   // valid bytes in the buffer
    uint64_t index = 0;  // read position inside the buffer
    uint64_t base = 0;   // inner position of the buffer's first byte
    std::unique_ptr<uint8_t[]> buffer;
    Stream* inner = nullptr;
    bool owns_inner = false;
    uint64_t run = 0;  // bytes the next refill asks for
};

// A refill after a jump asks for this much; each refill that goes straight on
// doubles it up to the capacity. The loader jumps between the channel blocks
// at the front of a file and the data block headers at its end, and a full
// window on each jump would read far more than the file holds.
constexpr uint64_t kCacheFirstRead = 16384;

CachedStream* as_cached(Stream* s) { return static_cast<CachedStream*>(s); }

// Reads a new piece at position: its size (> 0), 0 when the inner stream
// has nothing there, negative when the seek or the read failed. The piece is
// unchanged unless bytes arrived.
int64_t cached_refill(CachedStream* c, uint64_t position) {
    // Reading after a failed seek would cache bytes from the wrong place.
    if (stream_seek(c->inner, static_cast<int64_t>(position), SeekStart) != static_cast<int64_t>(position)) {
        // Some kinds cannot stand past their end (a memory stream beyond its
        // capacity): there is nothing there, which is the end of data.
        const int64_t size = stream_seek(c->inner, 0, SeekEnd);
        return size >= 0 && position >= static_cast<uint64_t>(size) ? 0 : -1;
    }
    const bool straight_on = c->fill > 0 && position == c->base + c->fill;
    c->run = std::min(c->capacity, straight_on ? c->run * 2 : kCacheFirstRead);
    const int64_t n = stream_read(c->inner, c->buffer.get(), c->run);
    if (n <= 0) return n < 0 ? -1 : 0;
    c->fill = static_cast<uint64_t>(std::min<int64_t>(n, static_cast<int64_t>(c->run)));
    c->base = position;
    c->index = 0;
    return n;
}

int64_t cached_read(Stream* s, void* buffer, uint64_t count) {
    CachedStream* c = as_cached(s);
    if (!c->inner) return -1;  // closed
    if (count == 0) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t copied = 0;
    while (copied < count) {
        if (c->index == c->fill) {
            const int64_t refilled = cached_refill(c, c->base + c->index);
            // Bytes already copied are delivered; a failure then answers the
            // next read, which refills at the same place.
            if (refilled < 0 && copied == 0) return -1;
            if (refilled <= 0) return static_cast<int64_t>(copied);
        }
        const uint64_t k = std::min(c->fill - c->index, count - copied);
        std::memcpy(out + copied, c->buffer.get() + c->index, k);
        c->index += k;
        copied += k;
    }
    return static_cast<int64_t>(count);
}

int64_t cached_tell(Stream* s) {
    CachedStream* c = as_cached(s);
    return static_cast<int64_t>(c->base + c->index);
}

int64_t cached_seek(Stream* s, int64_t offset, int32_t origin) {
    CachedStream* c = as_cached(s);
    int64_t target;
    switch (origin) {
        case SeekStart: target = offset; break;
        case SeekCurrent: target = static_cast<int64_t>(c->base + c->index) + offset; break;
        case SeekEnd:
            if (!c->inner) return -1;
            target = stream_seek(c->inner, offset, SeekEnd);
            break;
        default: return -1;
    }
    if (target < 0 || !c->inner) return -1;
    const auto t = static_cast<uint64_t>(target);
    if (t >= c->base && t <= c->base + c->fill) {
        c->index = t - c->base;
        return target;
    }
    // A refill that finds nothing there (at or past the end of the inner
    // stream) or fails leaves the position standing at the target with an
    // empty piece, as every other kind lets the position stand at the end of
    // its data; the next read refills and then reports what it finds.
    if (cached_refill(c, t) <= 0) {
        c->base = t;
        c->fill = 0;
        c->index = 0;
    }
    return static_cast<int64_t>(c->base + c->index);
}

int32_t cached_close(Stream* s) {
    CachedStream* c = as_cached(s);
    Stream* inner = c->inner;
    c->inner = nullptr;
    return inner && c->owns_inner ? stream_close_free(inner) : 0;
}

// The cache holds one piece at most: a run through the inner stream's
// bytes is the inner stream's to prepare for.
int64_t cached_advise(Stream* s, uint64_t offset, uint64_t length) {
    CachedStream* c = as_cached(s);
    return c->inner ? stream_advise(c->inner, offset, length) : -1;
}

constexpr StreamOps kCachedOps{
    cached_read, nullptr, cached_tell, cached_seek, cached_close, stream_delete<CachedStream>, cached_advise};

}  // namespace

Stream* cached_stream_create(Stream* inner, bool owns_inner, uint64_t capacity) {
    capacity = (capacity + 7) & ~uint64_t{7};
    auto* c = new (std::nothrow) CachedStream{};
    if (!c) return nullptr;
    c->ops = &kCachedOps;
    c->buffer.reset(new (std::nothrow) uint8_t[capacity ? capacity : 8]());
    if (!c->buffer) {
        stream_delete<CachedStream>(c);
        return nullptr;
    }
    c->capacity = capacity;
    c->inner = inner;
    c->owns_inner = owns_inner;
    return c;
}

// ---- window stream ---------------------------------------------------------

namespace {

struct WindowStream : Stream {
    Stream* inner;
    int64_t start;
    int64_t end;  // 0 or negative: runs to the end of inner
};

WindowStream* as_window(Stream* s) { return static_cast<WindowStream*>(s); }

// Lowers count so that an access stays inside the window; false when the
// inner position cannot be told (the access then fails, it does not end).
bool window_bound(WindowStream* w, uint64_t* count) {
    if (w->end <= 0) return true;
    const int64_t here = stream_tell(w->inner);
    if (here < 0) return false;
    *count = std::min(*count, static_cast<uint64_t>(std::max<int64_t>(0, w->end - here)));
    return true;
}

int64_t window_read(Stream* s, void* buffer, uint64_t count) {
    WindowStream* w = as_window(s);
    if (!window_bound(w, &count)) return -1;
    return stream_read(w->inner, buffer, count);
}

int64_t window_write(Stream* s, const void* buffer, uint64_t count) {
    WindowStream* w = as_window(s);
    if (!window_bound(w, &count)) return -1;
    return stream_write(w->inner, buffer, count);
}

int64_t window_tell(Stream* s) {
    WindowStream* w = as_window(s);
    const int64_t inner = stream_tell(w->inner);
    if (inner < 0) return -1;
    const int64_t relative = inner - w->start;
    if (w->end > 0 && relative > w->end - w->start) return -1;
    return relative;
}

int64_t window_seek(Stream* s, int64_t offset, int32_t origin) {
    WindowStream* w = as_window(s);
    int64_t target;
    switch (origin) {
        case SeekStart: target = w->start + offset; break;
        case SeekCurrent: {
            const int64_t here = stream_tell(w->inner);
            if (here < 0) return -1;
            target = here + offset;
            break;
        }
        case SeekEnd: {
            const int64_t end = w->end > 0 ? w->end : stream_size(w->inner);
            if (end < 0) return -1;
            target = end + offset;
            break;
        }
        default: return -1;
    }
    if (w->end > 0 && target > w->end) target = w->end;
    if (target < w->start) target = w->start;
    if (stream_seek(w->inner, target, SeekStart) != target) return -1;
    return target - w->start;
}

int64_t window_advise(Stream* s, uint64_t offset, uint64_t length) {
    WindowStream* w = as_window(s);
    const auto start = static_cast<uint64_t>(w->start);
    const uint64_t limit = w->end > 0 ? static_cast<uint64_t>(w->end) - start : UINT64_MAX - start;
    if (offset >= limit) return -1;  // nothing of the window there
    return stream_advise(w->inner, start + offset, std::min(length, limit - offset));
}

// The inner stream is borrowed: nothing to close.
constexpr StreamOps kWindowOps{
    window_read, window_write, window_tell, window_seek, nullptr, stream_delete<WindowStream>, window_advise};

}  // namespace

Stream* window_stream_create(Stream* inner, int64_t start, int64_t end) {
    if (!inner) return nullptr;
    if (stream_seek(inner, start, SeekStart) != start) return nullptr;
    return stream_new<WindowStream>(Stream{&kWindowOps}, inner, start, end);
}

}  // namespace busrover
