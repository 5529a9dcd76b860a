#include "core/container/container_open.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <new>

#include "core/container/compressed_container.h"
#include "core/container/encrypted_container.h"

namespace busrover {

namespace {

std::string format_limit(const char* pattern, uint64_t value) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, static_cast<unsigned long long>(value));
    return text;
}

// Sets the refusal and its text; the opener's result.
std::nullptr_t refuse(OpenReport& report, OpenRefusal refusal, std::string message) {
    report.refusal = refusal;
    report.message = std::move(message);
    return nullptr;
}

// The report for an opener that returned nothing: a limit or the memory when
// the opener names one, otherwise the layer's own failure.
// spent_iterations: what the layers above the refused one took already.
std::nullptr_t refuse_layer(OpenReport& report, ContainerRefusal refusal, const OpenLimits& limits,
                            OpenRefusal failure, const char* failure_text, uint64_t spent_iterations = 0) {
    switch (refusal) {
        case ContainerRefusal::Iterations:
            return refuse(report, OpenRefusal::Iterations,
                          format_limit(spent_iterations == 0
                                           ? "Encrypted container asks for more PBKDF2 iterations than "
                                             "limits.max_pbkdf2_iterations (%llu); pass "
                                             "limits=busrover.Limits(max_pbkdf2_iterations=...) to accept it"
                                           : "Encrypted containers ask for more PBKDF2 iterations in all than "
                                             "limits.max_pbkdf2_iterations (%llu); pass "
                                             "limits=busrover.Limits(max_pbkdf2_iterations=...) to accept them",
                                       limits.max_pbkdf2_iterations));
        case ContainerRefusal::ContentSize:
            return refuse(report, OpenRefusal::Expansion,
                          format_limit("Compressed container expands beyond limits.max_expansion (%llu bytes per "
                                       "byte of the file); pass limits=busrover.Limits(max_expansion=...) to "
                                       "accept it",
                                       limits.max_expansion));
        case ContainerRefusal::OutOfMemory:
            return refuse(report, OpenRefusal::OutOfMemory, "Out of memory while decoding a container");
        case ContainerRefusal::TemporaryFile:
            return refuse(report, OpenRefusal::TemporaryFile,
                          "Could not write the decoded container to a temporary file (is the disk full?)");
        case ContainerRefusal::Interrupted:
            // The interrupt check's owner knows why (a Python exception, say);
            // the layer's text stands for callers that do not.
            return refuse(report, OpenRefusal::Interrupted, failure_text);
        case ContainerRefusal::None:
            break;
    }
    return refuse(report, failure, failure_text);
}

Stream* open_layers(Stream* source, bool owns_source, const OpenSettings& settings, OpenReport& report) {
    // current is the stream to read; owned holds it whenever this function
    // owns it, so that every way out closes what is open at that moment.
    StreamPtr owned(owns_source ? source : nullptr);
    Stream* current = source;
    if (!source) return refuse(report, OpenRefusal::Decompress, "Could not load stream");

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
        if (++depth > limits.max_nesting)
            return refuse(report, OpenRefusal::Nesting,
                          format_limit("Containers are nested deeper than limits.max_nesting (%llu); pass "
                                       "limits=busrover.Limits(max_nesting=...) to accept them",
                                       limits.max_nesting));
        const auto layer = static_cast<uint32_t>(depth - 1);
        StreamPtr next;
        ContainerRefusal refusal = ContainerRefusal::None;
        switch (static_cast<ContainerKind>(header.kind)) {
            case ContainerKind::Compressed:
                next.reset(open_compressed_container(current, &header, &bounds, &refusal));
                if (!next) return refuse_layer(report, refusal, limits, OpenRefusal::Decompress,
                                               "Could not decompress stream");
                break;
            case ContainerKind::Encrypted: {
                const uint8_t* password = nullptr;
                size_t length = 0;
                const PasswordAnswer answer =
                    settings.password ? settings.password(settings.password_context, header.key_id, layer,
                                                          &password, &length)
                                      : PasswordAnswer::Missing;
                if (answer == PasswordAnswer::Failed)
                    return refuse(report, OpenRefusal::PasswordFailed, "Could not find key to decrypt stream");
                if (answer != PasswordAnswer::Given || (!password && length > 0))
                    return refuse(report, OpenRefusal::NoPassword, "Could not find key to decrypt stream");
                const uint64_t left = limits.max_pbkdf2_iterations - spent_iterations;
                bounds.max_pbkdf2_iterations = static_cast<uint32_t>(std::min<uint64_t>(left, UINT32_MAX));
                next.reset(open_encrypted_container(current, &header, password, length, &bounds, &refusal));
                if (!next) return refuse_layer(report, refusal, limits, OpenRefusal::Decrypt,
                                               "Could not decrypt stream", spent_iterations);
                // The opener took the count it read (0 counts as 1), within what was left.
                spent_iterations += std::max<uint64_t>(static_cast<ContainerStream*>(next.get())->pbkdf2_iterations, 1);
                break;
            }
            default:
                return refuse(report, OpenRefusal::UnknownKind, "Could not load stream");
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
    if (!cache) return refuse(report, OpenRefusal::OutOfMemory, "Could not allocate the read cache");
    (void)owned.release();  // the cache owns it now
    return cache;
}

}  // namespace

Stream* container_open(Stream* source, bool owns_source, const OpenSettings& settings, OpenReport* report) {
    OpenReport scratch;
    OpenReport& out = report ? *report : scratch;
    out.layers.clear();
    out.refusal = OpenRefusal::None;
    out.message.clear();
    try {
        return open_layers(source, owns_source, settings, out);
    } catch (const std::bad_alloc&) {
        // The layer list or a message text: the streams are closed by now.
        out.refusal = OpenRefusal::OutOfMemory;
        return nullptr;
    }
}

}  // namespace busrover
