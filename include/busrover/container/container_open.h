// Opening a data source: the one road from a byte stream to the stream the
// file model reads.
//
// container_open probes the source for a container header (20 bytes that
// start "Generic File") and replaces it, layer by layer, by the decoded
// content of each compressed or encrypted layer until the probe finds no
// magic; then it puts the read cache on top. The Python binding, the
// command line, a Dask worker, the fuzz targets and the tests all open files
// through here, so the limits on what an open may cost apply to every caller
// alike.
//
// An encrypted layer asks the caller for its password through a callback, by
// the layer's key id; the caller decides where passwords come from (a Python
// dictionary, a command-line option). Long work (key derivation, decryption,
// decompression) asks the interrupt check now and then.
//
// A caller without passwords or signals (a fuzz target, say) needs nothing
// but the source:
//
//   OpenReport report;
//   StreamPtr stream(container_open(source, /*owns_source=*/false, OpenSettings{}, &report));
//   if (!stream) ... report.status.cause, report.status.message ...
//   MdfModel* model = mdf_model_open(stream.get());  // borrows the stream
//
// Nothing here throws on its own: failure is a null result and a status in
// the report. An exception thrown by the source's or a callback's operations
// passes through, and everything opened so far is closed on the way out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "busrover/log/status.h"
#include "busrover/stream/stream.h"

namespace busrover {

// The kind byte of a container header: what a layer holds.
enum class ContainerKind : uint8_t { Encrypted = 0x11, Compressed = 0x22 };

// One peeled layer, as callers report what a file was wrapped in.
struct ContainerLayer {
    ContainerKind kind;
    uint32_t key_id;        // the header's key id (encrypted layers choose their password by it)
    uint64_t content_size;  // decoded bytes
};

// What opening one source may cost. The defaults accept every file a real
// logger writes and refuse the small files that ask for hours or gigabytes.
struct OpenLimits {
    // Largest PBKDF2 iteration count an encrypted layer may ask for.
    uint64_t max_pbkdf2_iterations = uint64_t{1} << 24;
    // Largest decoded size of any layer, in bytes per byte of the source:
    // every layer is bounded by the source's own size, so nested layers
    // cannot multiply their expansions.
    uint64_t max_expansion = 256;
    // Most container layers peeled off one source.
    uint64_t max_nesting = 16;
};

// Decoded content at or below this size is held in memory; larger content
// goes to an anonymous temporary file.
inline constexpr uint64_t kDefaultSpillThreshold = uint64_t{256} << 20;

// The read cache put over the innermost stream.
inline constexpr uint64_t kOpenCacheCapacity = 262144;

enum class PasswordAnswer : uint8_t {
    Given,    // *data and *length hold the password's bytes
    Missing,  // no password for this key id
    Failed,   // the callback itself failed; its own error stands (a Python exception, say)
};

// Asked once per encrypted layer: key_id is the layer's header field, layer
// its index (0 is the outermost). Given bytes must stay alive and unchanged
// until the callback is asked again or container_open returns, whichever
// comes first; they are never copied or logged here.
using PasswordCallback = PasswordAnswer (*)(void* context, uint32_t key_id, uint32_t layer, const uint8_t** data,
                                            size_t* length);

struct OpenSettings {
    OpenLimits limits;
    PasswordCallback password = nullptr;  // absent: every encrypted layer is Missing
    void* password_context = nullptr;
    // Asked during long work; true stops the open with Cause::Interrupted.
    bool (*interrupted)(void* context) = nullptr;
    void* interrupt_context = nullptr;
    uint64_t spill_threshold = kDefaultSpillThreshold;
    // Where decoded content above the threshold goes (an anonymous file);
    // empty: the system's temporary directory.
    std::string temporary_directory;
    uint64_t cache_capacity = kOpenCacheCapacity;
};

struct OpenReport {
    // The peeled layers, outermost first; filled as they are peeled, so on a
    // refusal it holds the layers above the one refused.
    std::vector<ContainerLayer> layers;
    // Why container_open returned nothing: Damaged (a layer that does not
    // decode), Unsupported (a container of no known kind), NoPassword,
    // WrongPassword, Limit (setting names the OpenLimits member, the message
    // its value), OutOfMemory, Io (a temporary file the disk did not take),
    // Interrupted, or CallerFailed (the password callback failed). One line
    // for people; ok on success.
    Status status;
};

// Peels every container layer off source and returns the cached stream the
// file model reads, or nothing with report->status set.
// source stands anywhere; it is borrowed unless owns_source, in which case it
// is taken over on every outcome: closed once a layer has been decoded from
// it or on failure, otherwise owned by the returned cache. report may be
// absent.
Stream* container_open(Stream* source, bool owns_source, const OpenSettings& settings, OpenReport* report);

}  // namespace busrover
