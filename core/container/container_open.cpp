#include "busrover/container/container_open.h"

#include <algorithm>
#include <climits>
#include <new>
#include <string_view>

#include "core/container/compressed_container.h"
#include "core/container/encrypted_container.h"

namespace busrover {

namespace {

// A layer refused by a bound: the opener names its own bound, which is
// derived from the caller's (limits), and the caller is told of its own.
// spent_iterations: what the layers above the refused one took already, of
// the iteration limit that counts every layer of the file.
void name_caller_limit(Status* status, const OpenLimits& limits, uint64_t spent_iterations) {
    if (status->cause != Cause::Limit || !status->setting) return;
    const std::string_view setting = status->setting;
    if (setting == kMaxPbkdf2Iterations && spent_iterations == 0)
        status_limit(status, "max_pbkdf2_iterations",
                     "Encrypted container asks for more PBKDF2 iterations than limits.max_pbkdf2_iterations (%llu)",
                     static_cast<unsigned long long>(limits.max_pbkdf2_iterations));
    else if (setting == kMaxPbkdf2Iterations)
        status_limit(status, "max_pbkdf2_iterations",
                     "Encrypted containers ask for more PBKDF2 iterations in all than "
                     "limits.max_pbkdf2_iterations (%llu)",
                     static_cast<unsigned long long>(limits.max_pbkdf2_iterations));
    else if (setting == kMaxContentSize)
        status_limit(status, "max_expansion",
                     "Compressed container expands beyond limits.max_expansion (%llu bytes per byte of the file)",
                     static_cast<unsigned long long>(limits.max_expansion));
}

Stream* open_layers(Stream* source, bool owns_source, const OpenSettings& settings, OpenReport& report) {
    // current is the stream to read; owned holds it whenever this function
    // owns it, so that every way out closes what is open at that moment.
    StreamPtr owned(owns_source ? source : nullptr);
    Stream* current = source;
    Status* status = &report.status;
    if (!source) {
        status_fail(status, Cause::Invalid, "Could not load stream");
        return nullptr;
    }

    const OpenLimits& limits = settings.limits;
    const int64_t size = stream_size(source);
    const uint64_t source_size = static_cast<uint64_t>(std::max<int64_t>(size, 1));
    ContainerLimits bounds;
    bounds.max_content_size =
        limits.max_expansion <= UINT64_MAX / source_size ? limits.max_expansion * source_size : UINT64_MAX;
    bounds.interrupted = settings.interrupted;
    bounds.context = settings.interrupt_context;
    bounds.spill_threshold = settings.spill_threshold;
    bounds.temporary_directory = settings.temporary_directory.c_str();

    // The iteration limit is a budget for the whole open: layers nested in
    // layers would otherwise each take the most one layer may.
    uint64_t spent_iterations = 0;

    ContainerHeader header{};
    uint64_t depth = 0;
    while (probe_container(current, &header)) {
        if (++depth > limits.max_nesting) {
            status_limit(status, "max_nesting", "Containers are nested deeper than limits.max_nesting (%llu)",
                         static_cast<unsigned long long>(limits.max_nesting));
            return nullptr;
        }
        const auto layer = static_cast<uint32_t>(depth - 1);
        StreamPtr next;
        switch (static_cast<ContainerKind>(header.kind)) {
            case ContainerKind::Compressed:
                next.reset(open_compressed_container(current, &header, &bounds, status));
                break;
            case ContainerKind::Encrypted: {
                const uint8_t* password = nullptr;
                size_t length = 0;
                const PasswordAnswer answer =
                    settings.password
                        ? settings.password(settings.password_context, header.key_id, layer, &password, &length)
                        : PasswordAnswer::Missing;
                if (answer == PasswordAnswer::Failed) {
                    status_fail(status, Cause::CallerFailed, "Could not find key to decrypt stream");
                    return nullptr;
                }
                if (answer != PasswordAnswer::Given || (!password && length > 0)) {
                    status_fail(status, Cause::NoPassword, "Could not find key to decrypt stream");
                    return nullptr;
                }
                const uint64_t left = limits.max_pbkdf2_iterations - spent_iterations;
                bounds.max_pbkdf2_iterations = static_cast<uint32_t>(std::min<uint64_t>(left, UINT32_MAX));
                next.reset(open_encrypted_container(current, &header, password, length, &bounds, status));
                // The opener took the count it read (0 counts as 1), within what was left.
                if (next)
                    spent_iterations +=
                        std::max<uint64_t>(static_cast<ContainerStream*>(next.get())->pbkdf2_iterations, 1);
                break;
            }
            default: status_fail(status, Cause::Unsupported, "Could not load stream"); return nullptr;
        }
        if (!next) {
            name_caller_limit(status, limits, spent_iterations);
            return nullptr;
        }
        const int64_t content_size = stream_size(next.get());
        report.layers.push_back({static_cast<ContainerKind>(header.kind), header.key_id,
                                 static_cast<uint64_t>(std::max<int64_t>(content_size, 0))});
        // Each opener has read its whole input, so the layer below can go now.
        owned = std::move(next);
        current = owned.get();
    }

    const bool owns_inner = static_cast<bool>(owned);
    Stream* cache = cached_stream_create(current, owns_inner, settings.cache_capacity);
    if (!cache) {
        status_fail(status, Cause::OutOfMemory, "Could not allocate the read cache");
        return nullptr;
    }
    (void)owned.release();  // the cache owns it now
    return cache;
}

}  // namespace

Stream* container_open(Stream* source, bool owns_source, const OpenSettings& settings, OpenReport* report) {
    OpenReport scratch;
    OpenReport& out = report ? *report : scratch;
    out.layers.clear();
    status_clear(&out.status);
    try {
        return open_layers(source, owns_source, settings, out);
    } catch (const std::bad_alloc&) {
        // The layer list: the streams are closed by now.
        status_fail(&out.status, Cause::OutOfMemory, "Out of memory while opening the file");
        return nullptr;
    }
}

}  // namespace busrover
